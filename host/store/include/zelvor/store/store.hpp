// The encrypted local store: one SQLCipher database, `zelvor.db`, in the data
// directory, and the bodies of the db_* host commands over it.
//
// Every command body returns a CmdResult: on success the result's JSON text
// ("null", a record object, an array, true/false), on failure the error text
// itself (not JSON-quoted). Every body but db_init runs under the DbState
// mutex for its whole run.
#pragma once

#include "zelvor/shell/app.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

struct sqlite3;

namespace zelvor::store {

using CmdResult = zelvor::shell::Result<std::string>;

// One open engine connection; closes the handle when destroyed.
class Connection {
 public:
  Connection() = default;
  Connection(sqlite3* db, std::filesystem::path path) noexcept;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const noexcept { return db_; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  void close() noexcept;
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
};

// The host's one database state: empty until db_init succeeds and again
// after db_close. `poisoned` is set when a command body throws while it
// holds `mutex`, and is never cleared. `damaged_copy` is the copy of the
// damaged files kept this run, once a read found damage.
struct DbState {
  std::mutex mutex;
  bool poisoned = false;
  std::optional<Connection> connection;
  std::optional<std::filesystem::path> damaged_copy;
};

inline constexpr const char* kNotInitialized = "Database not initialized";
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::int64_t DEFAULT_MESSAGE_LIMIT = 500;

// The display text of a poisoned DbState; releases `lock`.
std::string lock_error_text(std::unique_lock<std::mutex>& lock);

// The command frame shared by every db_* body but db_init: takes the lock,
// answers a poisoned state and a missing connection, runs `body` on the
// connection while holding the lock. When `body` throws, the state is marked
// poisoned and the command fails with the exception's text.
CmdResult run_locked(DbState& state, const std::function<CmdResult(Connection&)>& body);

// Opens (creating when missing) `data_dir`/zelvor.db, keys it with
// `encryption_key` as passphrase, checks the key, switches to WAL, applies the
// schema, copies what the log holds into the main file and makes the
// connection the one every other command uses. A file that the key does not
// open is set aside under a timestamped name and replaced by a new empty
// database.
//
// Before the engine touches the files, their log is read for losses the
// engine would pass over (find_log_damage): when one shows, the files are
// first copied aside as they are (keep_damaged_copy), then opened with what
// can be read; the result is then {"damage": <what was found>, "kept_as":
// <path of the copy>} instead of null. When the copy cannot be made, nothing
// is opened and the result is an error that says why.
//
// While the program runs the engine copies the log into the main file each
// time a write leaves more than kCheckpointPages pages in it, and db_close
// does it whole at exit: what was stored lives in the main file, whose every
// page the cipher authenticates.
CmdResult db_init(DbState& state, const std::filesystem::path& data_dir,
                  const std::string& encryption_key);

inline constexpr int kCheckpointPages = 16;

// Copies the whole log into the main file and closes the connection (the
// engine then removes the log and its index). Commands after it fail with
// "Database not initialized". Says on standard output how it went.
void db_close(DbState& state);

// The text of a command that found the database damaged begins with this.
inline constexpr const char* kDamagedPrefix = "The database is damaged";

// Users.
CmdResult db_create_user(DbState& state, const std::string& public_key,
                         const std::optional<std::string>& name,
                         const std::optional<std::string>& picture);
CmdResult db_get_user(DbState& state, const std::string& id);
CmdResult db_get_user_by_pubkey(DbState& state, const std::string& public_key);
CmdResult db_get_all_users(DbState& state);
CmdResult db_update_user(DbState& state, const std::string& id,
                         const std::optional<std::string>& name,
                         const std::optional<std::string>& picture);

// Conversations and members.
CmdResult db_create_group(DbState& state, const std::string& name,
                          const std::optional<std::string>& recipient_pubkey, bool is_group,
                          const std::optional<std::string>& id);
CmdResult db_get_all_groups(DbState& state);
CmdResult db_get_group(DbState& state, const std::string& id);
CmdResult db_find_group_by_recipient(DbState& state, const std::string& recipient_pubkey);
CmdResult db_update_group(DbState& state, const std::string& id,
                          const std::optional<std::string>& name,
                          const std::optional<std::string>& encrypted_state);
CmdResult db_delete_group(DbState& state, const std::string& id);
CmdResult db_add_group_member(DbState& state, const std::string& group_id,
                              const std::string& user_id, const std::string& role);
CmdResult db_get_group_members(DbState& state, const std::string& group_id);

// Messages and the conversation list.
CmdResult db_create_message(DbState& state, const std::string& content,
                            const std::string& author_id, const std::string& group_id,
                            const std::string& status, std::int64_t kind,
                            const std::optional<std::string>& nostr_event_id,
                            const std::optional<double>& created_at);
CmdResult db_get_messages(DbState& state, const std::string& group_id,
                          const std::optional<std::int64_t>& limit);
CmdResult db_has_message_with_nostr_id(DbState& state, const std::string& nostr_event_id);
// `created_at`, when given, replaces the message's time (ms).
CmdResult db_update_message(DbState& state, const std::string& id,
                            const std::optional<std::string>& content,
                            const std::optional<std::string>& status,
                            const std::optional<double>& created_at = std::nullopt);
CmdResult db_get_pending_messages(DbState& state, const std::string& group_id);
CmdResult db_get_groups_with_last_message(DbState& state);

}  // namespace zelvor::store
