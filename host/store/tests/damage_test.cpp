// The database's files after a clean exit, after a program that was killed,
// and damaged between runs: what was stored lives in the main file, and the
// damage that the engine would pass over in silence is told and kept.
#include "fixture.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace zelvor::store::testing {
namespace {
namespace fs = std::filesystem;

constexpr int kMessages = 30;

std::string bytes_of(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void put_bytes(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

CmdResult quiet_init(DbState& st, const fs::path& dir) {
  CmdResult r;
  stdout_of([&] { r = db_init(st, dir, kKey); });
  return r;
}

// One conversation with `n` messages of about a kilobyte each.
void store_messages(DbState& st, int n) {
  const json u = value_of(db_create_user(st, std::string(64, 'b'), std::string("Bob"), std::nullopt));
  const json g = value_of(db_create_group(st, "Chat with Bob", std::string(64, 'b'), false, std::string("g1")));
  for (int i = 0; i < n; ++i)
    value_of(db_create_message(st, "message " + std::to_string(i) + " " + std::string(1000, 'x'), u["id"], g["id"],
                               "received", 0, "ev" + std::to_string(i), 1000.0 + i));
}

std::size_t message_count(DbState& st) {
  const json rows = value_of(db_get_messages(st, "g1", std::nullopt));
  return rows.is_array() ? rows.size() : 0;
}

// The files of a program that stored `n` messages and was then killed: the
// connection is never closed, so the log and its index stay. `everything_in_log`
// keeps every change in the log, as builds that never copied it did.
void killed_profile(const fs::path& dir, int n, bool everything_in_log) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto* st = new DbState;  // never destroyed: the process ends as a kill would end it
    if (!quiet_init(*st, dir)) _exit(2);
    if (everything_in_log) exec_batch(st->connection->get(), "PRAGMA wal_autocheckpoint = 0;");
    store_messages(*st, n);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(fs::exists(dir / "zelvor.db-wal"));
}

std::vector<std::string> damaged_copies(const TempDir& d) {
  std::vector<std::string> out;
  for (const auto& e : d.entries())
    if (e.rfind("zelvor.damaged-", 0) == 0) out.push_back(e);
  return out;
}

TEST(DbFiles, AtCloseTheMainFileAloneHoldsEverything) {
  TempDir d;
  DbState st;
  ASSERT_TRUE(quiet_init(st, d.path()));
  store_messages(st, kMessages);
  const std::string out = stdout_of([&] { db_close(st); });
  EXPECT_NE(out.find("[DB] Database closed"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(d.path() / "zelvor.db-wal"));
  EXPECT_FALSE(fs::exists(d.path() / "zelvor.db-shm"));
  EXPECT_EQ(error_of(db_get_all_users(st)), kNotInitialized);

  TempDir copy;
  fs::copy_file(d.path() / "zelvor.db", copy.path() / "zelvor.db");
  DbState again;
  ASSERT_EQ(value_of(quiet_init(again, copy.path())), json());
  EXPECT_EQ(message_count(again), static_cast<std::size_t>(kMessages));
}

// While the program runs, the log is copied into the main file every few
// writes: a copy of the main file taken at any moment (or left after a kill
// with its log lost) misses only the last few messages, never the history.
TEST(DbFiles, WhileRunningTheLogIsCopiedIntoTheMainFile) {
  TempDir d;
  DbState st;
  ASSERT_TRUE(quiet_init(st, d.path()));
  store_messages(st, kMessages);
  EXPECT_LT(fs::file_size(d.path() / "zelvor.db-wal"), std::uintmax_t{(kCheckpointPages + 8) * 4120});

  TempDir copy;
  fs::copy_file(d.path() / "zelvor.db", copy.path() / "zelvor.db");
  DbState again;
  ASSERT_TRUE(quiet_init(again, copy.path()));
  EXPECT_GE(message_count(again), static_cast<std::size_t>(kMessages - 6));
}

// A killed program's files, damaged before the next start.
TEST(DbFiles, DamageOfTheLogIsToldAndTheFilesAreKeptAsTheyWere) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    bool damaged;
  };
  const auto wal = [](const fs::path& dir) { return dir / "zelvor.db-wal"; };
  const Case cases[] = {
      {"left as it was", [](const fs::path&) {}, false},
      {"a byte flipped in the middle of the log",
       [&](const fs::path& dir) {
         std::string b = bytes_of(wal(dir));
         b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x20);
         put_bytes(wal(dir), b);
       },
       true},
      {"a byte flipped in the middle of the log, its index gone",
       [&](const fs::path& dir) {
         std::string b = bytes_of(wal(dir));
         b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x01);
         put_bytes(wal(dir), b);
         fs::remove(dir / "zelvor.db-shm");
       },
       true},
      {"the log cut to half",
       [&](const fs::path& dir) { fs::resize_file(wal(dir), fs::file_size(wal(dir)) / 2); },
       true},
      {"the log cut at a frame's end",
       [&](const fs::path& dir) {
         const auto frames = (fs::file_size(wal(dir)) - 32) / (24 + 4096);
         fs::resize_file(wal(dir), 32 + (frames / 2) * (24 + 4096));
       },
       true},
      {"the log missing", [&](const fs::path& dir) { fs::remove(wal(dir)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    killed_profile(d.path(), kMessages, /*everything_in_log=*/true);
    c.damage(d.path());
    std::map<std::string, std::string> before;
    for (const char* s : {"zelvor.db", "zelvor.db-wal", "zelvor.db-shm"})
      if (fs::exists(d.path() / s)) before[s] = bytes_of(d.path() / s);

    DbState st;
    const CmdResult r = quiet_init(st, d.path());
    const json v = value_of(r);
    const auto copies = damaged_copies(d);
    if (!c.damaged) {
      EXPECT_EQ(v, json());
      EXPECT_TRUE(copies.empty());
      EXPECT_EQ(message_count(st), static_cast<std::size_t>(kMessages));
      continue;
    }
    ASSERT_TRUE(v.is_object()) << v.dump();
    EXPECT_FALSE(v["damage"].get<std::string>().empty());
    ASSERT_EQ(v["kept_as"], (d.path() / copies.front()).string()) << ::testing::PrintToString(copies);
    // Every file is kept byte for byte as the damage left it.
    for (const auto& [name, bytes] : before) {
      const fs::path kept = d.path() / (copies.front() + name.substr(std::string("zelvor.db").size()));
      ASSERT_TRUE(fs::exists(kept)) << kept;
      EXPECT_TRUE(bytes_of(kept) == bytes) << kept;
    }
    EXPECT_EQ(copies.size(), before.size()) << ::testing::PrintToString(copies);
    // The database goes on with what could be read.
    EXPECT_LT(message_count(st), static_cast<std::size_t>(kMessages));
    value_of(db_create_user(st, std::string(64, 'c'), std::nullopt, std::nullopt));
  }
}

// The main file of a cleanly closed profile with a damaged page: the read
// that meets it fails and says so, and a copy of the damaged file is kept
// before anything is written again.
TEST(DbFiles, AReadThatMeetsADamagedPageSaysSoAndKeepsACopy) {
  TempDir d;
  {
    DbState st;
    ASSERT_TRUE(quiet_init(st, d.path()));
    store_messages(st, kMessages);
    db_close(st);
  }
  const fs::path db = d.path() / "zelvor.db";
  std::string b = bytes_of(db);
  const std::size_t pages = b.size() / 4096;
  ASSERT_GT(pages, 8u);
  // One byte in each page after the first (which the open reads to check
  // the key): whichever pages the messages live on are damaged.
  for (std::size_t page = 1; page < pages; ++page) b[page * 4096 + 2000] = static_cast<char>(b[page * 4096 + 2000] ^ 0x04);
  put_bytes(db, b);

  DbState st;
  ASSERT_TRUE(quiet_init(st, d.path()));
  const CmdResult read = db_get_messages(st, "g1", std::nullopt);
  const std::string err = error_of(read);
  EXPECT_EQ(err.rfind(kDamagedPrefix, 0), 0u) << err;
  std::vector<std::string> copies;
  for (const auto& n : damaged_copies(d))
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".db") == 0) copies.push_back(n);
  ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(d.entries());
  EXPECT_NE(err.find((d.path() / copies[0]).string()), std::string::npos) << err;
  EXPECT_TRUE(bytes_of(d.path() / copies[0]) == b);
  // A second damaged read keeps no second copy.
  const auto kept = damaged_copies(d);
  error_of(db_get_messages(st, "g1", std::nullopt));
  EXPECT_EQ(damaged_copies(d), kept);
}

}  // namespace
}  // namespace zelvor::store::testing
