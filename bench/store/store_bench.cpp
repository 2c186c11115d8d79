// Times the store's commands against the same statements run straight on the
// engine (statement prepared once, rows read without building JSON), and
// prints the ratio. Run by hand; not part of the test suite.
//
//   zelvor_store_bench [messages=10000] [conversations=1000] [per_conversation=20]
#include "sql.hpp"
#include "zelvor/store/store.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

namespace fs = std::filesystem;
using namespace zelvor::store;

namespace {

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

double seconds(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void must(const CmdResult& r) {
  if (!r) {
    std::cerr << "command failed: " << r.error << "\n";
    std::exit(1);
  }
}

// Call it straight after the engine call it judges: sqlite3_errmsg describes the connection's most
// recent failure, and a later call may replace it.
void must(bool ok, sqlite3* db) {
  if (!ok) {
    std::cerr << "engine failed: " << sqlite3_errmsg(db) << "\n";
    std::exit(1);
  }
}

struct Store {
  fs::path dir;
  DbState st;
  // The folder depends on the name alone, so two Stores alive together need different names, as
  // "cmd" and "raw" have.
  explicit Store(const std::string& name) : dir(fs::temp_directory_path() / ("zelvor-bench-" + name)) {
    // A run ended by must() leaves its folder behind, since std::exit does not destroy local
    // objects; the next run clears it here.
    fs::remove_all(dir);
    std::cout.setstate(std::ios::failbit);  // keep the "[DB] " lines out of the report
    auto r = db_init(st, dir, kKey);
    // Restored before the result is looked at, so std::cout works again whether or not db_init
    // succeeded.
    std::cout.clear();
    must(r);
  }
  ~Store() {
    // Gives up the connection before the files under it are deleted.
    st.connection.reset();
    fs::remove_all(dir);
  }
  sqlite3* db() { return st.connection->get(); }
};

void report(const char* what, int n, double cmd, double raw) {
  std::printf("%-44s n=%-6d command %9.3f ms  engine %9.3f ms  ratio %6.2f\n", what, n, cmd * 1e3, raw * 1e3,
              raw > 0 ? cmd / raw : 0.0);
}

// The raw insert in bench_messages binds its values by these numbers, so a change of column order
// must be made in both places.
constexpr const char* kInsert =
    "INSERT INTO messages (id, content, author_id, group_id, created_at, status, kind, nostr_event_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// Steps `sql` to the end, reading every column as the record readers do.
std::size_t raw_read(sqlite3* db, const char* sql, const std::function<void(sqlite3_stmt*)>& bind) {
  sqlite3_stmt* s = nullptr;
  must(sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK, db);
  // An empty function means the statement has no parameters to bind.
  if (bind) bind(s);
  std::size_t bytes = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      // A text adds its length and any other column 1 or 0, so a row of 'abc', 5 and NULL adds 3 +
      // 1 + 0 = 4. The total matters only as a reason to touch each value.
      if (sqlite3_column_type(s, i) == SQLITE_TEXT) bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, i));
      else bytes += static_cast<std::size_t>(sqlite3_column_double(s, i) != 0);
    }
  }
  sqlite3_finalize(s);
  return bytes;
}

void bench_messages(int n) {
  Store cmd("cmd"), raw("raw");
  std::string author, author_raw;
  // Both stores get the same conversation and a user of their own, so the two insert loops start
  // from like contents.
  for (Store* s : {&cmd, &raw}) {
    must(db_create_group(s->st, "G", std::nullopt, false, std::string("g1")));
    auto u = db_create_user(s->st, "pk", std::nullopt, std::nullopt);
    // Checked before the value is used. The id is cut out by position: {"id":" takes 7 characters
    // and the id the next 36.
    must(u);
    (s == &cmd ? author : author_raw) = u.value->substr(7, 36);
  }
  const std::string text = "a message of ordinary length, about sixty bytes of text.";

  const double t_cmd = seconds([&] {
    for (int i = 0; i < n; ++i)
      must(db_create_message(cmd.st, text, author, "g1", "sent", 21000, std::nullopt, 1e12 + i));
  });
  // The single prepare is inside the timing and is spread over all n inserts. No transaction is
  // opened here, so each insert commits by itself.
  const double t_raw = seconds([&] {
    sqlite3_stmt* s = nullptr;
    must(sqlite3_prepare_v2(raw.db(), kInsert, -1, &s, nullptr) == SQLITE_OK, raw.db());
    for (int i = 0; i < n; ++i) {
      const std::string id = new_record_id();
      // The id dies with this pass of the loop, so SQLite is told to copy it; the text and author
      // outlive the statement and are bound without a copy.
      sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, text.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 3, author_raw.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 4, "g1", -1, SQLITE_STATIC);
      sqlite3_bind_double(s, 5, 1e12 + i);
      sqlite3_bind_text(s, 6, "sent", -1, SQLITE_STATIC);
      sqlite3_bind_int64(s, 7, 21000);
      sqlite3_bind_null(s, 8);
      must(sqlite3_step(s) == SQLITE_DONE, raw.db());
      // A stepped statement must be reset before it accepts new bindings in the next pass.
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
  });
  report("db_create_message (one conversation)", n, t_cmd, t_raw);

  const char* q = kMessagesPageSql;
  // A limit of -1 asks for the whole conversation; each such call reads far more rows when n is
  // large, hence 20 repetitions instead of 200.
  for (std::int64_t limit : {DEFAULT_MESSAGE_LIMIT, std::int64_t{-1}}) {
    const int reps = limit < 0 ? 20 : 200;
    const double c = seconds([&] {
      for (int i = 0; i < reps; ++i) must(db_get_messages(cmd.st, "g1", limit));
    });
    const double r = seconds([&] {
      for (int i = 0; i < reps; ++i)
        raw_read(cmd.db(), q, [&](sqlite3_stmt* s) {  // same file as the command
          sqlite3_bind_text(s, 1, "g1", -1, SQLITE_STATIC);
          sqlite3_bind_int64(s, 2, limit);
        });
    });
    report(limit < 0 ? "db_get_messages (all), per call" : "db_get_messages (limit 500), per call", reps,
           c / reps, r / reps);
  }
}

void bench_conversations(int groups, int per_group) {
  Store s("list");
  auto u = db_create_user(s.st, "pk", std::nullopt, std::nullopt);
  must(u);
  const std::string author = u.value->substr(7, 36);
  // With the defaults this set-up writes 1000 groups and 20000 messages, which would otherwise
  // each pay for a commit. It works because the commands use the same connection as s.db().
  must(exec_batch(s.db(), "BEGIN") == std::nullopt, s.db());  // set-up only: one transaction
  for (int g = 0; g < groups; ++g) {
    const std::string gid = "g" + std::to_string(g);
    must(db_create_group(s.st, "Conversation " + std::to_string(g), std::string("peer"), false, gid));
    // Times rise within a conversation and from one to the next: g = 2, m = 3 gives 1e12 + 2003.
    // The ranges stay apart up to 1000 messages per conversation.
    for (int m = 0; m < per_group; ++m)
      must(db_create_message(s.st, "message " + std::to_string(m), author, gid, "sent", 21000, std::nullopt,
                             1e12 + g * 1000.0 + m));
  }
  // Committed before the timing starts, so the reads below run outside the set-up transaction.
  must(exec_batch(s.db(), "COMMIT") == std::nullopt, s.db());

  const char* q = kConversationsSql;
  const int reps = 20;
  const double c = seconds([&] {
    for (int i = 0; i < reps; ++i) must(db_get_groups_with_last_message(s.st));
  });
  const double r = seconds([&] {
    for (int i = 0; i < reps; ++i) raw_read(s.db(), q, nullptr);
  });
  char what[96];
  std::snprintf(what, sizeof what, "db_get_groups_with_last_message %dx%d", groups, per_group);
  report(what, reps, c / reps, r / reps);
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments go by position, so setting the third means giving the first two; text that is not a
  // number counts as 0.
  const int messages = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int groups = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int per_group = argc > 3 ? std::atoi(argv[3]) : 20;
  bench_messages(messages);
  bench_conversations(groups, per_group);
  return 0;
}
