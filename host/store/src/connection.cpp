/*
 * Wraps SQLite for the store: an owning connection handle, the locked frame a command body runs
 * in, prepared statements, typed column reads, and the schema text. run_locked takes the state's
 * mutex and hands the body the open connection. Failures travel back as values, and last_error
 * also sets a thread flag when the code means damage. After a failed body run_locked looks at that
 * flag and, if it is set, has the files copied and the error text rewritten. The row readers work
 * by column position and give up at the first column that does not fit.
 */
#include "sql.hpp"

#include "damage.hpp"

#include <exception>
#include <iostream>
#include <utility>

namespace zelvor::store {

// ---- Connection ------------------------------------------------------------

Connection::Connection(sqlite3* db, std::filesystem::path path) noexcept
    : db_(db), path_(std::move(path)) {}

// The source is left with a null handle, so its destructor closes nothing and the handle keeps a
// single owner.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this test a self-move would close the handle and then take back the null that close()
  // left.
  if (this != &other) {
    // The handle held so far is closed first, or it would leak. Assigning an empty Connection is
    // thus a way to close early, which init_run uses before it renames the file.
    close();
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

Connection::~Connection() { close(); }

// May be called again at no cost, since the handle is nulled after the first close.
void Connection::close() noexcept {
  if (db_ != nullptr) {
    // With statements still unfinalized, the v2 call puts off the real close until the last of
    // them is gone, where plain sqlite3_close would refuse with SQLITE_BUSY.
    sqlite3_close_v2(db_);  // a failing close is of no use to anyone here
    db_ = nullptr;
  }
}

// ---- errors and the command frame --------------------------------------------

std::string db_error_text(DbError err) { return std::move(err.message); }

namespace {
// Set when the engine reports damage on this thread; commands run on one
// thread, and run_locked clears it before each body.
thread_local bool t_damage_seen = false;
}  // namespace

// Extended codes keep the primary code in their low byte: SQLITE_CORRUPT_INDEX is 779, and 779 &
// 0xFF is 11, SQLITE_CORRUPT.
bool is_damage_code(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Call it straight after the failing call: SQLite keeps one error state per connection, and a
// later call on it may overwrite both code and message.
DbError last_error(sqlite3* db) {
  // There is no connection to ask here; SQLite's open gives a null handle only when it could not
  // allocate one.
  if (db == nullptr) return {SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)};
  const int code = sqlite3_extended_errcode(db);
  if (is_damage_code(code)) t_damage_seen = true;
  return {code, sqlite3_errmsg(db)};
}

// Runs under the state's mutex, held by run_locked. One copy serves the whole state: once
// damaged_copy is set, by this function or by init_run, later errors name that same copy. If
// copying fails it stays empty, so the next damaged command tries again.
static std::string damage_text(DbState& state, const Connection& conn, const std::string& engine_text) {
  std::string text = std::string(kDamagedPrefix) + " (" + engine_text + ").";
  if (!state.damaged_copy) {
    auto kept = keep_damaged_copy(conn.path());
    if (auto* err = std::get_if<std::string>(&kept)) {
      std::cerr << "[DB] The database is damaged and no copy of it could be kept: " << *err << std::endl;
      return text + " No copy of the damaged files could be kept: " + *err;
    }
    state.damaged_copy = std::get<std::filesystem::path>(kept);
    std::cerr << "[DB] The database is damaged (" << engine_text << "); a copy was kept as "
              << display_path(*state.damaged_copy) << std::endl;
  }
  return text + " A copy of the damaged files was kept as " + display_path(*state.damaged_copy) + ".";
}

// The text is returned with the mutex already released. The ownership test matters because
// unlocking a unique_lock that owns nothing throws.
std::string lock_error_text(std::unique_lock<std::mutex>& lock) {
  if (lock.owns_lock()) lock.unlock();
  return kPoisonedLock;
}

// The mutex is held for the whole body and for any copying of damaged files. It is not recursive,
// so a body must not call run_locked or db_close on the same state. An error returned by the body
// leaves the state usable; an exception poisons it, and later calls are refused.
CmdResult run_locked(DbState& state, const std::function<CmdResult(Connection&)>& body) {
  std::unique_lock lock(state.mutex);
  if (state.poisoned) return CmdResult::err(lock_error_text(lock));
  if (!state.connection) return CmdResult::err(kNotInitialized);
  try {
    // The flag may be left over from a body that threw, or from a last_error call made outside
    // this frame, as in init_run.
    t_damage_seen = false;
    CmdResult r = body(*state.connection);
    // Only a failed result is rewritten. A body that met damage but still returned success keeps
    // its result.
    if (!r && t_damage_seen) r = CmdResult::err(damage_text(state, *state.connection, r.error));
    t_damage_seen = false;
    return r;
  } catch (const std::exception& e) {
    // A body that threw may have stopped halfway through its work. The lock was taken outside the
    // try block, so it is still held for this write.
    state.poisoned = true;
    return CmdResult::err(e.what());
  } catch (...) {
    state.poisoned = true;
    return CmdResult::err("command failed");
  }
}

// ---- statements ----------------------------------------------------------------

std::variant<Stmt, DbError> Stmt::prepare(sqlite3* db, std::string_view sql) {
  Stmt st;
  // The length is passed along, so the view need not end in NUL. With no tail pointer, anything
  // after the first statement is ignored without an error.
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st.s_, nullptr);
  if (rc != SQLITE_OK) return last_error(db);
  // Blank or comment-only text compiles to SQLITE_OK with no statement, which would otherwise
  // reach callers as a null handle.
  if (st.s_ == nullptr) return DbError{SQLITE_MISUSE, "empty statement"};
  return st;
}

namespace {
// Finds the connection through the statement, so the bind methods need no handle of their own. A
// parameter index outside the statement's range, which starts at 1, ends up here.
std::optional<DbError> bind_rc(sqlite3_stmt* s, int rc) {
  if (rc == SQLITE_OK) return std::nullopt;
  return last_error(sqlite3_db_handle(s));
}
}  // namespace

std::optional<DbError> Stmt::bind_text(int i, const std::string& v) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so `v` may be gone before the statement is
  // stepped. An empty string is bound as empty text, not as NULL.
  return bind_rc(s_, sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::optional<DbError> Stmt::bind_opt_text(int i, const std::optional<std::string>& v) {
  if (!v) return bind_rc(s_, sqlite3_bind_null(s_, i));
  return bind_text(i, *v);
}

std::optional<DbError> Stmt::bind_i64(int i, std::int64_t v) {
  return bind_rc(s_, sqlite3_bind_int64(s_, i, v));
}

// SQLite stores a NaN as NULL, so for a NOT NULL column such as created_at the failure shows only
// when the statement is stepped.
std::optional<DbError> Stmt::bind_f64(int i, double v) {
  return bind_rc(s_, sqlite3_bind_double(s_, i, v));
}

// Runs the statements in turn and stops at the first failure. Those before it stay in effect
// unless the text opens a transaction itself.
std::optional<DbError> exec_batch(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return std::nullopt;
  // The message is copied into the DbError before the engine's buffer is freed below.
  DbError err{sqlite3_extended_errcode(db), msg != nullptr ? msg : sqlite3_errstr(rc)};
  sqlite3_free(msg);
  return err;
}

// ---- text --------------------------------------------------------------------

bool is_valid_utf8(std::string_view s, std::size_t* bad_at, std::size_t* bad_len, bool* incomplete) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  // Reads `i` by reference, so the reported position is the start of the bad sequence. The out
  // parameters are optional and stay untouched when the text is valid.
  auto fail = [&](std::size_t len, bool inc) {
    if (bad_at) *bad_at = i;
    if (bad_len) *bad_len = len;
    if (incomplete) *incomplete = inc;
    return false;
  };
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) { ++i; continue; }
    int need;
    // Narrowed for the first continuation byte only: the raised `lo` after E0 and F0 shuts out
    // overlong forms, the lowered `hi` after ED shuts out surrogates, and after F4 code points
    // above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else return fail(1, false);
    // Count the valid continuation bytes that follow.
    for (int k = 1; k <= need; ++k) {
      // The text ends inside a sequence: for a final E2 82, k = 2 runs past the end, giving length
      // 2 and incomplete.
      if (i + k >= n) return fail(static_cast<std::size_t>(k), true);
      const unsigned char b = p[i + k];
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      // The offending byte is not counted: E2 82 41 gives length 2, and 41 can be read afresh.
      if (!ok) return fail(static_cast<std::size_t>(k), false);
    }
    i += static_cast<std::size_t>(need) + 1;
  }
  return true;
}

// For messages only: bad bytes are replaced, so the result may no longer name the file.
std::string display_path(const std::filesystem::path& p) {
  const std::string& raw = p.native();
  std::string out;
  out.reserve(raw.size());
  std::string_view rest(raw);
  while (!rest.empty()) {
    std::size_t at = 0, len = 0;
    bool inc = false;
    if (is_valid_utf8(rest, &at, &len, &inc)) {
      out.append(rest);
      break;
    }
    // For the bytes 61 FF 62, `at` and `len` are both 1: "a" is kept, U+FFFD stands in for FF, and
    // the loop goes on with "b".
    out.append(rest.substr(0, at));
    out.append("\xEF\xBF\xBD");
    rest.remove_prefix(at + (len == 0 ? 1 : len));
  }
  return out;
}

// ---- columns -------------------------------------------------------------------

namespace {

const char* type_name(int t) {
  switch (t) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

ColumnError mismatch(sqlite3_stmt* s, int i, int t) {
  // SQLite may return null here when memory runs out, and a std::string must not be built from
  // null.
  const char* name = sqlite3_column_name(s, i);
  return {std::string("Invalid column type ") + type_name(t) + " at index: " + std::to_string(i) +
          ", name: " + (name != nullptr ? name : "")};
}

Col<std::string> text_value(sqlite3_stmt* s, int i) {
  // The text is fetched before its length, so the byte count belongs to the UTF-8 form. The
  // pointer lasts only until the next step or conversion, hence the copy.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  const int n = sqlite3_column_bytes(s, i);
  std::string v(p != nullptr ? p : "", static_cast<std::size_t>(n));
  std::size_t at = 0, len = 0;
  bool inc = false;
  // SQLite does not check stored text for valid UTF-8, so it is done here. The reported index
  // counts bytes within the value.
  if (!is_valid_utf8(v, &at, &len, &inc)) {
    std::string desc = inc ? "incomplete utf-8 byte sequence from index " + std::to_string(at)
                           : "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " +
                                 std::to_string(at);
    return ColumnError{"Conversion error from type Text at index: " + std::to_string(i) + ", " + desc};
  }
  return v;
}

}  // namespace

// The type is asked for before any value, as SQLite leaves it undefined after a conversion.
// Without the test a number would silently come back as text.
Col<std::string> col_text(sqlite3_stmt* s, int i) {
  const int t = sqlite3_column_type(s, i);
  if (t != SQLITE_TEXT) return mismatch(s, i, t);
  return text_value(s, i);
}

Col<std::optional<std::string>> col_opt_text(sqlite3_stmt* s, int i) {
  const int t = sqlite3_column_type(s, i);
  // NULL becomes an empty optional, while empty text becomes an optional holding an empty string.
  if (t == SQLITE_NULL) return std::optional<std::string>{};
  if (t != SQLITE_TEXT) return mismatch(s, i, t);
  auto v = text_value(s, i);
  if (auto* e = std::get_if<ColumnError>(&v)) return *e;
  return std::optional<std::string>(std::move(std::get<std::string>(v)));
}

Col<double> col_f64(sqlite3_stmt* s, int i) {
  const int t = sqlite3_column_type(s, i);
  // Integers are accepted and widened, which is exact up to 2^53.
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(s, i));
  if (t == SQLITE_FLOAT) return sqlite3_column_double(s, i);
  return mismatch(s, i, t);
}

Col<std::optional<double>> col_opt_f64(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::optional<double>{};
  auto v = col_f64(s, i);
  if (auto* e = std::get_if<ColumnError>(&v)) return *e;
  return std::optional<double>(std::get<double>(v));
}

// A Real is refused even when whole, so 1.0 is a mismatch, not 1.
Col<std::int64_t> col_i64(sqlite3_stmt* s, int i) {
  const int t = sqlite3_column_type(s, i);
  if (t != SQLITE_INTEGER) return mismatch(s, i, t);
  return static_cast<std::int64_t>(sqlite3_column_int64(s, i));
}

// Any nonzero integer counts as true, so 2 does too; NULL is an error.
Col<bool> col_bool(sqlite3_stmt* s, int i) {
  auto v = col_i64(s, i);
  if (auto* e = std::get_if<ColumnError>(&v)) return *e;
  return std::get<std::int64_t>(v) != 0;
}

// ---- rows ------------------------------------------------------------------------

// Moves column `i` of `s` into `field`, or leaves the reader with the error.
#define ZELVOR_COL(field, conv, i)                                  \
  do {                                                              \
    auto v_ = conv(s, i);                                           \
    if (auto* e_ = std::get_if<ColumnError>(&v_)) return *e_;       \
    field = std::move(std::get<0>(v_));                             \
  } while (0)

// Columns are taken by position, so a query must select them in this order. Two swapped text
// columns would pass the type checks unnoticed.
Col<User> read_user(sqlite3_stmt* s) {
  User r;
  ZELVOR_COL(r.id, col_text, 0);
  ZELVOR_COL(r.public_key, col_text, 1);
  ZELVOR_COL(r.name, col_opt_text, 2);
  ZELVOR_COL(r.picture, col_opt_text, 3);
  ZELVOR_COL(r.created_at, col_f64, 4);
  return r;
}

// The order is that of the groups table, with is_group before created_at.
Col<Group> read_group(sqlite3_stmt* s) {
  Group r;
  ZELVOR_COL(r.id, col_text, 0);
  ZELVOR_COL(r.name, col_text, 1);
  ZELVOR_COL(r.recipient_pubkey, col_opt_text, 2);
  ZELVOR_COL(r.encrypted_state, col_opt_text, 3);
  ZELVOR_COL(r.is_group, col_bool, 4);
  ZELVOR_COL(r.created_at, col_f64, 5);
  return r;
}

Col<GroupMember> read_group_member(sqlite3_stmt* s) {
  GroupMember r;
  ZELVOR_COL(r.id, col_text, 0);
  ZELVOR_COL(r.group_id, col_text, 1);
  ZELVOR_COL(r.user_id, col_text, 2);
  ZELVOR_COL(r.role, col_text, 3);
  ZELVOR_COL(r.created_at, col_f64, 4);
  return r;
}

// Follows the column order of the messages table. Only nostr_event_id may be NULL; a NULL
// elsewhere fails the whole row.
Col<Message> read_message(sqlite3_stmt* s) {
  Message r;
  ZELVOR_COL(r.id, col_text, 0);
  ZELVOR_COL(r.content, col_text, 1);
  ZELVOR_COL(r.author_id, col_text, 2);
  ZELVOR_COL(r.group_id, col_text, 3);
  ZELVOR_COL(r.created_at, col_f64, 4);
  ZELVOR_COL(r.status, col_text, 5);
  ZELVOR_COL(r.kind, col_i64, 6);
  ZELVOR_COL(r.nostr_event_id, col_opt_text, 7);
  return r;
}

// Matches no single table: it expects group columns without encrypted_state, followed by two
// values that may each be NULL.
Col<ConversationRow> read_conversation_row(sqlite3_stmt* s) {
  ConversationRow r;
  ZELVOR_COL(r.id, col_text, 0);
  ZELVOR_COL(r.name, col_text, 1);
  ZELVOR_COL(r.recipient_pubkey, col_opt_text, 2);
  ZELVOR_COL(r.is_group, col_bool, 3);
  ZELVOR_COL(r.created_at, col_f64, 4);
  ZELVOR_COL(r.last_message_content, col_opt_text, 5);
  ZELVOR_COL(r.last_message_at, col_opt_f64, 6);
  return r;
}

#undef ZELVOR_COL

// ---- schema ------------------------------------------------------------------------

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY NOT NULL,
    public_key TEXT NOT NULL,
    name TEXT,
    picture TEXT,
    created_at REAL NOT NULL DEFAULT (strftime('%s','now') * 1000)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_users_pubkey ON users(public_key);
CREATE TABLE IF NOT EXISTS groups (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    recipient_pubkey TEXT,
    encrypted_state TEXT,
    is_group INTEGER NOT NULL DEFAULT 0,
    created_at REAL NOT NULL DEFAULT (strftime('%s','now') * 1000)
);
CREATE TABLE IF NOT EXISTS group_members (
    id TEXT PRIMARY KEY NOT NULL,
    group_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'member',
    created_at REAL NOT NULL DEFAULT (strftime('%s','now') * 1000),
    FOREIGN KEY (group_id) REFERENCES groups(id),
    FOREIGN KEY (user_id) REFERENCES users(id)
);
CREATE INDEX IF NOT EXISTS idx_gm_group ON group_members(group_id);
CREATE INDEX IF NOT EXISTS idx_gm_user ON group_members(user_id);
CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY NOT NULL,
    content TEXT NOT NULL,
    author_id TEXT NOT NULL,
    group_id TEXT NOT NULL,
    created_at REAL NOT NULL DEFAULT (strftime('%s','now') * 1000),
    status TEXT NOT NULL DEFAULT 'sent',
    kind INTEGER NOT NULL DEFAULT 0,
    nostr_event_id TEXT,
    FOREIGN KEY (author_id) REFERENCES users(id),
    FOREIGN KEY (group_id) REFERENCES groups(id)
);
CREATE INDEX IF NOT EXISTS idx_msg_group ON messages(group_id);
CREATE INDEX IF NOT EXISTS idx_msg_nostr ON messages(nostr_event_id);
CREATE INDEX IF NOT EXISTS idx_msg_group_time ON messages(group_id, created_at);
)sql";

}  // namespace zelvor::store
