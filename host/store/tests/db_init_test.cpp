/*
 * Exercises opening the encrypted store end to end through db_init and the commands: creation,
 * reopening, wrong or odd keys, locked and unusable paths, schema upgrades and the command frame's
 * error states. Most tests build a profile in a temporary directory, open it through the capturing
 * helper, then check three things together: the command's result, the exact text on stdout and the
 * files left in the directory. Scopes and connection resets matter here, because closing the last
 * connection folds the log into the main file, and a file still open in this process is not moved
 * aside. Some tests read the file through the SQLCipher shell instead, so that the format is
 * checked without the store's own code.
 */
#include "fixture.hpp"

#include <fstream>
#include <functional>

namespace zelvor::store::testing {
namespace {
namespace fs = std::filesystem;

// Both lines are compared byte for byte with what db_init prints, so a change of wording there
// must be made here too.
const std::string kInitLinePrefix = "[DB] Encrypted database initialized at ";
// The three escaped bytes are the UTF-8 form of a long dash, spelled out so that the comparison
// does not depend on how the compiler reads the source file.
const std::string kMismatchLine = "[DB] Encryption key mismatch \xe2\x80\x94 deleting stale database and recreating";

// Runs db_init with stdout captured and returns the printed text; the command's own result goes
// out through `result`, since the capture yields only text. A caller that passes no `result` does
// not check the open here, and a failure then shows up in the next command it runs.
std::string init(DbState& st, const fs::path& dir, const std::string& key, CmdResult* result = nullptr) {
  return stdout_of([&] {
    auto r = db_init(st, dir, key);
    if (result) *result = r;
  });
}

// Names in the directory that start with the set-aside prefix; rfind with position 0 matches only
// at the start. A log or index kept beside a set-aside database would be listed as well, so a size
// of one means a single file was kept.
std::vector<std::string> stale_files(const TempDir& d) {
  std::vector<std::string> out;
  for (const auto& e : d.entries())
    if (e.rfind("zelvor.stale-", 0) == 0) out.push_back(e);
  return out;
}

// Users visible through a fresh state opened with `key`.
json users_after_reopen(const fs::path& dir, const std::string& key) {
  // A new state holds no connection, so the users can only come from the file. If the open fails,
  // the query below answers with the not-initialized error instead of a list.
  DbState st;
  init(st, dir, key);
  return value_of(db_get_all_users(st));
}

TEST(DbInit, CreatesAnEncryptedFileAndReopensItWithTheSameKey) {
  TempDir d;
  {
    // The inner scope closes the connection before the raw bytes are read and the file is opened
    // again.
    DbState st;
    CmdResult r;
    // Neither "nested" nor "dir" exists yet, so this also checks that db_init creates the missing
    // directories.
    const std::string out = init(st, d.path() / "nested" / "dir", kKey, &r);
    // A plain success carries a null JSON value; an open that found damage answers with an object
    // instead.
    EXPECT_EQ(value_of(r), json());
    EXPECT_EQ(out, kInitLinePrefix + (d.path() / "nested" / "dir" / "zelvor.db").string() + "\n");
    value_of(db_create_user(st, "aa", std::string("Alice"), std::nullopt));
  }
  const fs::path db = d.path() / "nested" / "dir" / "zelvor.db";
  std::ifstream f(db, std::ios::binary);
  std::string head(16, '\0');
  f.read(head.data(), 16);
  // The explicit length keeps the trailing NUL, which is part of the 16-byte header of a plain
  // SQLite file; without it the literal would be cut to 15 bytes and could never equal `head`.
  EXPECT_NE(head, std::string("SQLite format 3\0", 16)) << "the file must not be plain SQLite";
  const json users = users_after_reopen(d.path() / "nested" / "dir", kKey);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["name"], "Alice");
}

// The file uses the engine's default SQLCipher 4 settings: the shell built
// from the same source reads it with nothing but the key.
TEST(DbInit, TheSqlcipherShellReadsTheFileWithOnlyTheKey) {
  // The second key contains single quotes, which the store takes as they are but the shell can
  // only receive inside an SQL literal.
  for (const std::string& key : {kKey, std::string("it's a 'quoted' key")}) {
    TempDir d;
    {
      DbState st;
      init(st, d.path(), key);
      const json u = value_of(db_create_user(st, "bb", std::string("Bob"), std::nullopt));
      const json g = value_of(db_create_group(st, "Chat with Bob", std::string("bb"), false, std::nullopt));
      // The kind 21000 and the time 42.0 are the values looked for in the shell's row below, where
      // columns are joined by a bar and a REAL keeps its decimal: hello|21000|42.0.
      value_of(db_create_message(st, "hello", u["id"], g["id"], "sent", 21000, std::nullopt, 42.0));
    }
    std::string quoted;
    // Doubles each single quote as SQL literals require, so that it's becomes it''s and the shell
    // derives the same passphrase as the store.
    for (char c : key) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    const std::string out = run_shell(d.path() / "zelvor.db",
                                      "PRAGMA key = '" + quoted + "';\n"
                                      "SELECT name FROM users;\n"
                                      "SELECT content, kind, created_at FROM messages;\n");
    EXPECT_NE(out.find("Bob\n"), std::string::npos) << out;
    EXPECT_NE(out.find("hello|21000|42.0\n"), std::string::npos) << out;
    const std::string wrong = run_shell(d.path() / "zelvor.db", "PRAGMA key = 'other';\nSELECT name FROM users;\n");
    EXPECT_NE(wrong.find("file is not a database"), std::string::npos) << wrong;
  }
}

TEST(DbInit, KeysWithQuotesAreJustPassphrases) {
  // Each entry would break or change a statement that pasted the key into SQL text unescaped. The
  // last has the shape of SQLCipher's raw-key notation but far fewer hex digits than a raw key
  // needs, so it stays a passphrase.
  const std::string keys[] = {"'", "a'b", "x'; DROP TABLE users; --", "''''", "x'00112233'"};
  for (const auto& key : keys) {
    TempDir d;
    {
      DbState st;
      CmdResult r;
      const std::string out = init(st, d.path(), key, &r);
      ASSERT_EQ(value_of(r), json()) << key;
      // For the one-character key this also requires that the printed path holds no quote.
      EXPECT_EQ(out.find(key), std::string::npos) << "the key must not be printed";
      value_of(db_create_user(st, "cc", std::string("Carol"), std::nullopt));
    }
    // Had the key been understood differently on the second open, the file would have been set
    // aside and replaced, giving no users here and a stale file below.
    EXPECT_EQ(users_after_reopen(d.path(), key).size(), 1u) << key;
    EXPECT_TRUE(stale_files(d).empty()) << key;
  }
}

// A file the key does not open is replaced by a new empty database; the old
// files are kept aside under one timestamped name, never deleted.
TEST(DbInit, AnotherKeyOrAForeignFileIsSetAsideAndReplaced) {
  // One starting situation: how the old file is made, whether the shell can still read it
  // afterwards with the first key, and whether a log must lie beside it before the store opens it.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    bool old_opens_with_first_key;
    bool with_wal = false;
  };
  const Case cases[] = {
      {"made with another key",
       [](const fs::path& dir) {
         // The state is destroyed when the lambda returns, which closes the connection and removes
         // the log; hence with_wal stays false for this case.
         DbState st;
         init(st, dir, "first key");
         value_of(db_create_user(st, "dd", std::string("Dave"), std::nullopt));
       },
       true},
      {"made with another key, log still beside it",
       [](const fs::path& dir) {
         // A second process keeps the log alive while the store reopens.
         DbState st;
         init(st, dir, "first key");
         value_of(db_create_user(st, "dd", std::string("Dave"), std::nullopt));
         // The database and its log are copied while the connection is open, because closing the
         // last connection would copy the log into the main file and delete it. The copies are
         // then renamed into place, which leaves the pair as a program that never closed would
         // leave it.
         fs::copy_file(dir / "zelvor.db", dir / "copy.db");
         fs::copy_file(dir / "zelvor.db-wal", dir / "copy.db-wal");
         // Must come before the files are swapped: closing later would act on the database after
         // its name had passed to the copy.
         st.connection.reset();
         fs::remove(dir / "zelvor.db");
         fs::rename(dir / "copy.db", dir / "zelvor.db");
         fs::rename(dir / "copy.db-wal", dir / "zelvor.db-wal");
       },
       true, true},
      {"not a database at all",
       [](const fs::path& dir) { std::ofstream(dir / "zelvor.db") << std::string(8192, 'z'); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    c.prepare(d.path());
    // Checks the preparation itself, so that the log case cannot pass without a log.
    ASSERT_EQ(fs::exists(d.path() / "zelvor.db-wal"), c.with_wal);
    DbState st;
    CmdResult r;
    const std::string out = init(st, d.path(), kKey, &r);
    ASSERT_EQ(value_of(r), json());
    // The mismatch line has to be the very first output, ahead of the line that reports the new
    // database.
    EXPECT_EQ(out.rfind(kMismatchLine + "\n", 0), 0u) << out;
    EXPECT_NE(out.find(kInitLinePrefix), std::string::npos) << out;
    EXPECT_EQ(value_of(db_get_all_users(st)), json::array());
    // Written so that the reopen at the end can tell this replacement from yet another empty one:
    // it must find exactly this one user.
    value_of(db_create_user(st, "ee", std::nullopt, std::nullopt));

    const auto stale = stale_files(d);
    // Closing the connection that failed the key check checkpoints a log
    // left beside the file: its frames are copied still encrypted into the
    // old file, so the kept file alone holds everything.
    ASSERT_EQ(stale.size(), 1u) << ::testing::PrintToString(d.entries());
    const fs::path kept = d.path() / stale[0];
    EXPECT_EQ(kept.extension(), ".db");
    if (c.old_opens_with_first_key) {
      const std::string got = run_shell(kept, "PRAGMA key = 'first key';\nSELECT name FROM users;\n");
      EXPECT_NE(got.find("Dave\n"), std::string::npos) << got;
    } else {
      std::ifstream f(kept);
      // A file that was never a database has no key to test with, so it is compared byte for byte
      // with what was written.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), std::string(8192, 'z'));
    }
    // The replacement holds under the new key.
    st.connection.reset();
    EXPECT_EQ(users_after_reopen(d.path(), kKey).size(), 1u);
  }
}

// Only "not a database under this key" replaces the file: any other failure
// of the first read (here: another connection holds the file locked, so the
// read ends busy once the 5 s busy timeout has passed) is returned and every
// file is left as it was.
TEST(DbInit, ABusyFileIsLeftAlone) {
  TempDir d;
  {
    DbState st;
    init(st, d.path(), kKey);
    value_of(db_create_user(st, "ff", std::nullopt, std::nullopt));
  }
  // A connection made directly on the engine, outside any DbState, plays the other program. It
  // needs the right key, since it has to read the file before it can lock it.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((d.path() / "zelvor.db").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_key(holder, kKey.data(), static_cast<int>(kKey.size())), SQLITE_OK);
  // In WAL mode BEGIN EXCLUSIVE alone keeps out writers but still lets readers in. The exclusive
  // locking mode, set before the file is first read, is what makes the store's first read end
  // busy.
  ASSERT_FALSE(exec_batch(holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;"));
  const auto before = d.entries();

  DbState st;
  CmdResult r;
  // The key is wrong on purpose: the lock stops the read before the key can be judged, so a busy
  // file must not be mistaken for a mismatch and replaced.
  const std::string out = init(st, d.path(), "a different key", &r);
  EXPECT_EQ(error_of(r), "database is locked");
  EXPECT_EQ(out, "");
  EXPECT_EQ(d.entries(), before);
  EXPECT_FALSE(st.connection.has_value());

  // In exclusive locking mode the commit does not give up the file lock; the close after it does,
  // and the reopen below depends on that.
  ASSERT_FALSE(exec_batch(holder, "COMMIT;"));
  sqlite3_close(holder);
  EXPECT_EQ(users_after_reopen(d.path(), kKey).size(), 1u);
}

TEST(DbInit, OpenFailuresLeaveTheStateAsItWas) {
  TempDir d;
  DbState st;
  init(st, d.path() / "good", kKey);
  value_of(db_create_user(st, "gg", std::nullopt, std::nullopt));

  // A regular file where a directory is needed makes creating "sub" beneath it fail, and a
  // directory bearing the database's name, made next, cannot be opened as a file.
  std::ofstream(d.path() / "afile") << "x";
  fs::create_directories(d.path() / "dbdir" / "zelvor.db");
  struct Case {
    fs::path dir;
    std::string error;
  };
  const Case cases[] = {
      {d.path() / "afile" / "sub", "Not a directory (os error 20)"},
      {d.path() / "dbdir", "unable to open database file"},
      {fs::path(std::string("bad\xff") ), "database path is not valid Unicode"},
  };
  // All cases run against the same state, which already holds a working connection that each
  // failure must leave in place.
  for (const auto& c : cases) {
    CmdResult r;
    const std::string out = init(st, c.dir, kKey, &r);
    EXPECT_EQ(error_of(r), c.error) << c.dir;
    EXPECT_EQ(out, "");
  }
  // The invalid path is relative, so a directory made for it would lie in the working directory,
  // where the temporary directory's cleanup does not reach.
  fs::remove_all(fs::path(std::string("bad\xff")));
  EXPECT_EQ(value_of(db_get_all_users(st)).size(), 1u);
  EXPECT_TRUE(fs::exists(d.path() / "dbdir" / "zelvor.db"));
}

TEST(DbInit, ASecondInitReplacesTheConnection) {
  TempDir d;
  DbState st;
  init(st, d.path(), kKey);
  value_of(db_create_user(st, "hh", std::nullopt, std::nullopt));
  // Kept only to compare addresses; after the second init it must not be used, as the connection
  // it names has been replaced.
  sqlite3* first = st.connection->get();
  CmdResult r;
  init(st, d.path(), kKey, &r);
  EXPECT_EQ(value_of(r), json());
  EXPECT_NE(st.connection->get(), first);
  value_of(db_create_user(st, "ii", std::nullopt, std::nullopt));
  // The user added before the second init and the one added after it are both there, so the new
  // connection works on the same file.
  EXPECT_EQ(value_of(db_get_all_users(st)).size(), 2u);
}

// While this process still has the file open, a key that does not open it
// does not move it away under the live connection.
TEST(DbInit, ADatabaseInUseIsNotSetAside) {
  TempDir d;
  DbState st;
  init(st, d.path(), kKey);
  value_of(db_create_user(st, "jj", std::nullopt, std::nullopt));
  // Taken while the connection is open, so the list covers whatever log and index files lie beside
  // the database as well.
  const auto before = d.entries();
  CmdResult r;
  const std::string out = init(st, d.path(), "another key", &r);
  EXPECT_EQ(error_of(r), "Device or resource busy (os error 16)");
  // The mismatch is announced before the attempt to move the file is refused, so its line appears
  // but no initialized line follows.
  EXPECT_EQ(out, kMismatchLine + "\n");
  EXPECT_EQ(d.entries(), before);
  EXPECT_EQ(value_of(db_get_all_users(st)).size(), 1u);
}

TEST(DbInit, ForeignKeysAreEnforcedOnTheConnection) {
  TempDir d;
  DbState st;
  init(st, d.path(), kKey);
  sqlite3_stmt* s = nullptr;
  // SQLite leaves foreign keys off unless each connection turns them on, so the setting is read
  // from the store's own connection and not from a second one.
  ASSERT_EQ(sqlite3_prepare_v2(st.connection->get(), "PRAGMA foreign_keys", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 1);
  sqlite3_finalize(s);
  EXPECT_EQ(error_of(db_add_group_member(st, "nope", "nope", "member")), "FOREIGN KEY constraint failed");
}

TEST(DbInit, SchemaRunsAgainWithoutChange) {
  TempDir d;
  // The first pass creates the schema and the second runs it over the existing file; both must
  // give the same list and no error.
  for (int i = 0; i < 2; ++i) {
    DbState st;
    CmdResult r;
    init(st, d.path(), kKey, &r);
    ASSERT_EQ(value_of(r), json());
    sqlite3_stmt* s = nullptr;
    // The filter drops the indexes SQLite makes by itself for the TEXT primary keys. Ordering by
    // rowid gives the order of creation, so the expected text also fixes the order of the schema's
    // statements.
    sqlite3_prepare_v2(st.connection->get(),
                       "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid", -1, &s,
                       nullptr);
    std::string names;
    while (sqlite3_step(s) == SQLITE_ROW) {
      names += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      names += ':';
      names += reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      names += ' ';
    }
    sqlite3_finalize(s);
    EXPECT_EQ(names,
              "table:users index:idx_users_pubkey table:groups table:group_members index:idx_gm_group "
              "index:idx_gm_user table:messages index:idx_msg_group index:idx_msg_nostr index:idx_msg_group_time ");
    sqlite3_prepare_v2(st.connection->get(), "PRAGMA journal_mode", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    sqlite3_finalize(s);
  }
}

// The schema of the builds before the messages' time index, as they run it
// after every open.
const char* const kOlderSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (id TEXT PRIMARY KEY NOT NULL, public_key TEXT NOT NULL, name TEXT, picture TEXT,
    created_at REAL NOT NULL DEFAULT (strftime('%s','now') * 1000));
CREATE UNIQUE INDEX IF NOT EXISTS idx_users_pubkey ON users(public_key);
CREATE TABLE IF NOT EXISTS groups (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, recipient_pubkey TEXT,
    encrypted_state TEXT, is_group INTEGER NOT NULL DEFAULT 0,
    created_at REAL NOT NULL DEFAULT (strftime('%s','now') * 1000));
CREATE TABLE IF NOT EXISTS group_members (id TEXT PRIMARY KEY NOT NULL, group_id TEXT NOT NULL, user_id TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'member', created_at REAL NOT NULL DEFAULT (strftime('%s','now') * 1000),
    FOREIGN KEY (group_id) REFERENCES groups(id), FOREIGN KEY (user_id) REFERENCES users(id));
CREATE INDEX IF NOT EXISTS idx_gm_group ON group_members(group_id);
CREATE INDEX IF NOT EXISTS idx_gm_user ON group_members(user_id);
CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY NOT NULL, content TEXT NOT NULL, author_id TEXT NOT NULL,
    group_id TEXT NOT NULL, created_at REAL NOT NULL DEFAULT (strftime('%s','now') * 1000),
    status TEXT NOT NULL DEFAULT 'sent', kind INTEGER NOT NULL DEFAULT 0, nostr_event_id TEXT,
    FOREIGN KEY (author_id) REFERENCES users(id), FOREIGN KEY (group_id) REFERENCES groups(id));
CREATE INDEX IF NOT EXISTS idx_msg_group ON messages(group_id);
CREATE INDEX IF NOT EXISTS idx_msg_nostr ON messages(nostr_event_id);
)sql";

// Every line of EXPLAIN QUERY PLAN for `sql`.
std::string plan_of(DbState& st, const std::string& sql) {
  // The page query's parameters stay unbound, which is enough for a plan. If the statement cannot
  // be prepared, the engine's error is returned as the plan, so the caller's search for the index
  // name fails and shows the reason.
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(st.connection->get(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &s, nullptr) != SQLITE_OK)
    return std::string("cannot prepare: ") + sqlite3_errmsg(st.connection->get());
  std::string out;
  while (sqlite3_step(s) == SQLITE_ROW) out += reinterpret_cast<const char*>(sqlite3_column_text(s, 3)) + std::string("\n");
  sqlite3_finalize(s);
  return out;
}

TEST(DbInit, AnOlderFileGainsTheMessagesTimeIndexAndTheReadsSortNoHistory) {
  TempDir d;
  // This has to be the name db_init uses, so that the store opens the shell's file instead of
  // creating its own.
  const fs::path db = d.path() / "zelvor.db";
  // A file as an older build left it, with messages in it.
  const std::string made = run_shell(db, "PRAGMA key = '" + kKey + "';\nPRAGMA journal_mode = WAL;\n" + kOlderSchema +
                                             "INSERT INTO users (id, public_key) VALUES ('u', 'pk');\n"
                                             "INSERT INTO groups (id, name) VALUES ('g1', 'one'), ('g2', 'two');\n"
                                             "INSERT INTO messages (id, content, author_id, group_id, created_at) VALUES"
                                             " ('m1', 'a', 'u', 'g1', 10), ('m2', 'b', 'u', 'g1', 30),"
                                             " ('m3', 'c', 'u', 'g1', 20), ('m4', 'd', 'u', 'g2', 5);\n");
  // The shell reports a failed statement in its output, so this stops the test before it blames
  // the store for a badly made file.
  ASSERT_EQ(made.find("Error"), std::string::npos) << made;
  {
    DbState st;
    CmdResult r;
    init(st, d.path(), kKey, &r);
    ASSERT_EQ(value_of(r), json());
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(st.connection->get(), "SELECT sql FROM sqlite_master WHERE name = 'idx_msg_group_time'", -1,
                       &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW) << "the index was not added";
    // SQLite stores the statement without its IF NOT EXISTS, hence the shorter text here. The
    // column order matters: group first to find a conversation, then time to walk it in order.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                 "CREATE INDEX idx_msg_group_time ON messages(group_id, created_at)");
    sqlite3_finalize(s);
    // Both reads find their rows through it, and neither sorts the history.
    for (const std::string sql : {kMessagesPageSql, kConversationsSql}) {
      SCOPED_TRACE(sql);
      const std::string plan = plan_of(st, sql);
      EXPECT_NE(plan.find("idx_msg_group_time"), std::string::npos) << plan;
      // A temporary B-tree is how SQLite sorts rows that no index delivers in order. The lists are
      // put into their final order outside these statements, so neither should need one.
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
      EXPECT_EQ(plan.find("SCAN messages"), std::string::npos) << plan;
    }
    // What they give is unchanged.
    json page = value_of(db_get_messages(st, "g1", 2));
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0]["content"], "c");
    EXPECT_EQ(page[1]["content"], "b");
    // The latest message of g1 is b at 30 and that of g2 is d at 5; with the most recent
    // conversation first, the order is b, d.
    json list = value_of(db_get_groups_with_last_message(st));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["last_message_content"], "b");
    EXPECT_EQ(list[1]["last_message_content"], "d");
  }
  // An older build still opens the file, runs its schema and reads it.
  const std::string older = run_shell(db, "PRAGMA key = '" + kKey + "';\n" + kOlderSchema +
                                              "SELECT content FROM messages WHERE group_id = 'g1' ORDER BY created_at;\n"
                                              "PRAGMA integrity_check;\n");
  EXPECT_EQ(older, "ok\na\nc\nb\nok\n");
}

// Every command but db_init, called before the first successful db_init,
// and after a command body threw inside the frame.
std::vector<std::pair<const char*, std::function<CmdResult(DbState&)>>> all_commands() {
  // Captured by value in each lambda, because the returned functions outlive this local.
  const std::optional<std::string> none;
  // The arguments name nothing that exists and need not: both tests expect the frame's own error,
  // whatever the command is asked.
  return {
      {"db_create_user", [=](DbState& s) { return db_create_user(s, "k", none, none); }},
      {"db_get_user", [=](DbState& s) { return db_get_user(s, "x"); }},
      {"db_get_user_by_pubkey", [=](DbState& s) { return db_get_user_by_pubkey(s, "k"); }},
      {"db_get_all_users", [=](DbState& s) { return db_get_all_users(s); }},
      {"db_update_user", [=](DbState& s) { return db_update_user(s, "x", none, none); }},
      {"db_create_group", [=](DbState& s) { return db_create_group(s, "n", none, false, none); }},
      {"db_get_all_groups", [=](DbState& s) { return db_get_all_groups(s); }},
      {"db_get_group", [=](DbState& s) { return db_get_group(s, "x"); }},
      {"db_find_group_by_recipient", [=](DbState& s) { return db_find_group_by_recipient(s, "k"); }},
      {"db_update_group", [=](DbState& s) { return db_update_group(s, "x", none, none); }},
      {"db_delete_group", [=](DbState& s) { return db_delete_group(s, "x"); }},
      {"db_add_group_member", [=](DbState& s) { return db_add_group_member(s, "g", "u", "member"); }},
      {"db_get_group_members", [=](DbState& s) { return db_get_group_members(s, "g"); }},
      {"db_create_message",
       [=](DbState& s) { return db_create_message(s, "c", "u", "g", "sent", 0, none, std::nullopt); }},
      {"db_get_messages", [=](DbState& s) { return db_get_messages(s, "g", std::nullopt); }},
      {"db_has_message_with_nostr_id", [=](DbState& s) { return db_has_message_with_nostr_id(s, "e"); }},
      {"db_update_message", [=](DbState& s) { return db_update_message(s, "x", none, none); }},
      {"db_get_pending_messages", [=](DbState& s) { return db_get_pending_messages(s, "g"); }},
      {"db_get_groups_with_last_message", [=](DbState& s) { return db_get_groups_with_last_message(s); }},
  };
}

TEST(DbFrame, EveryCommandBeforeInitIsNotInitialized) {
  DbState st;
  const auto cmds = all_commands();
  // Guards the list itself: a command dropped from it would otherwise go untested without notice.
  EXPECT_EQ(cmds.size(), 19u);
  for (const auto& [name, run] : cmds) EXPECT_EQ(error_of(run(st)), "Database not initialized") << name;
}

// A body that throws inside the frame (here a body handed straight to the
// frame) poisons the state for good: every command, and db_init after its
// own open, answers with the poisoned-lock text.
TEST(DbFrame, AThrowingBodyPoisonsTheState) {
  TempDir d;
  DbState st;
  init(st, d.path(), kKey);
  // The frame catches the exception and returns its text as the error, so nothing is thrown into
  // the test; the lasting effect is the flag checked below.
  const auto thrown = run_locked(st, [](Connection&) -> CmdResult { throw std::runtime_error("boom"); });
  EXPECT_EQ(error_of(thrown), "boom");
  EXPECT_TRUE(st.poisoned);
  for (const auto& [name, run] : all_commands())
    EXPECT_EQ(error_of(run(st)), "poisoned lock: another task failed inside") << name;
  // Compared after the failed init to show that the newly opened connection did not take the place
  // of the one held.
  sqlite3* held = st.connection->get();
  CmdResult r;
  const std::string out = init(st, d.path(), kKey, &r);
  EXPECT_EQ(error_of(r), "poisoned lock: another task failed inside");
  // The open itself could succeed with this key, yet no initialized line may be printed for a
  // connection that is not installed.
  EXPECT_EQ(out, "");
  EXPECT_EQ(st.connection->get(), held);
  // Poisoning is a flag beside the mutex and not a lock left held: the throwing body must have
  // released the mutex. A successful try_lock takes it, so it is released again at once.
  EXPECT_TRUE(st.mutex.try_lock());
  st.mutex.unlock();
}

}  // namespace
}  // namespace zelvor::store::testing
