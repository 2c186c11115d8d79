// Thin helpers over the SQLCipher C interface used inside the store.
#pragma once

#include "zelvor/store/records.hpp"
#include "zelvor/store/store.hpp"

#include <sqlcipher/sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zelvor::store {

// An error raised by the engine (code and message) or by this layer.
struct DbError {
  int code = SQLITE_ERROR;
  std::string message;
};

// The display text of a database error: the engine's message.
std::string db_error_text(DbError err);

// The connection's current error. An error that tells of damaged files
// (corrupt pages, a page the cipher does not authenticate) is noted for the
// command frame, which then keeps a copy of the files and says so.
DbError last_error(sqlite3* db);

// Whether an engine result code tells of damaged files.
bool is_damage_code(int code);

// A prepared statement, finalised when destroyed.
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  ~Stmt() { sqlite3_finalize(s_); }

  // Prepares `sql` on `db`.
  static std::variant<Stmt, DbError> prepare(sqlite3* db, std::string_view sql);

  sqlite3_stmt* get() const { return s_; }

  // Positional binders, 1-based; an error is the connection's error.
  std::optional<DbError> bind_text(int i, const std::string& v);
  std::optional<DbError> bind_opt_text(int i, const std::optional<std::string>& v);
  std::optional<DbError> bind_i64(int i, std::int64_t v);
  std::optional<DbError> bind_f64(int i, double v);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(s_); }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// Column conversions; a failure carries its text.
struct ColumnError {
  std::string message;
};
template <class T>
using Col = std::variant<T, ColumnError>;

Col<std::string> col_text(sqlite3_stmt* s, int i);
Col<std::optional<std::string>> col_opt_text(sqlite3_stmt* s, int i);
Col<double> col_f64(sqlite3_stmt* s, int i);
Col<std::optional<double>> col_opt_f64(sqlite3_stmt* s, int i);
Col<std::int64_t> col_i64(sqlite3_stmt* s, int i);
Col<bool> col_bool(sqlite3_stmt* s, int i);

// Row readers: the current row of `s` as a record, columns in field order.
Col<User> read_user(sqlite3_stmt* s);
Col<Group> read_group(sqlite3_stmt* s);
Col<GroupMember> read_group_member(sqlite3_stmt* s);
Col<Message> read_message(sqlite3_stmt* s);
Col<ConversationRow> read_conversation_row(sqlite3_stmt* s);

// Runs one or more statements without results; an error is the engine's.
std::optional<DbError> exec_batch(sqlite3* db, const char* sql);

// Text of a path for diagnostics: invalid UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& p);
bool is_valid_utf8(std::string_view s, std::size_t* bad_at = nullptr, std::size_t* bad_len = nullptr,
                   bool* incomplete = nullptr);

// The ten schema statements, run after every open (a database made by an
// earlier build gains the indexes added since).
extern const char* const kSchema;

// The newest ?2 messages of conversation ?1, newest first (db_get_messages
// answers them oldest first).
extern const char* const kMessagesPageSql;
// Every conversation with its latest message (db_get_groups_with_last_message
// answers them most recent first).
extern const char* const kConversationsSql;

}  // namespace zelvor::store
