#include "sql.hpp"

#include "damage.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

#include <nlohmann/json.hpp>
#include <system_error>

namespace zelvor::store {
namespace fs = std::filesystem;

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX;  // 0x8046
constexpr int kBusyTimeoutMs = 5000;

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}


// The name under which a stale database is kept: zelvor.stale-<stamp>.db in
// the same directory, so that its -wal and -shm companions keep matching
// names and the set stays openable with its old key.
fs::path stale_name(const fs::path& db_path) {
  const std::string base = "zelvor.stale-" + stamp_now();
  fs::path candidate = db_path.parent_path() / (base + ".db");
  std::error_code ec;
  for (int n = 1; fs::exists(candidate, ec) || fs::exists(candidate.string() + "-wal", ec); ++n) {
    candidate = db_path.parent_path() / (base + "-" + std::to_string(n) + ".db");
  }
  return candidate;
}

// Whether the connection held in `state` has `db_path` open.
bool held_open(DbState& state, const fs::path& db_path) {
  std::lock_guard lock(state.mutex);
  if (!state.connection) return false;
  std::error_code ec;
  return fs::equivalent(state.connection->path(), db_path, ec);
}

// Moves the stale database and its companions out of the way. Nothing is
// deleted. Returns an error text on failure.
std::optional<std::string> set_aside(DbState& state, const fs::path& db_path) {
  // An earlier connection of this process still uses the file: moving it
  // would leave that connection writing into a file nobody opens again.
  if (held_open(state, db_path)) return os_error_text(std::make_error_code(std::errc::device_or_resource_busy));
  const fs::path target = stale_name(db_path);
  std::error_code ec;
  fs::rename(db_path, target, ec);
  if (ec) return os_error_text(ec);
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path from = db_path.string() + suffix;
    fs::rename(from, target.string() + suffix, ec);
    // A missing companion is the usual case. Any other failure would leave a
    // stale log beside the new database, so it is reported.
    if (ec && ec != std::errc::no_such_file_or_directory) return os_error_text(ec);
  }
  std::cout << "[DB] Stale database kept as " << display_path(target) << std::endl;
  return std::nullopt;
}

CmdResult init_run(DbState& state, const fs::path& data_dir, const std::string& key, bool may_recover) {
  const fs::path db_path = data_dir / "zelvor.db";

  std::error_code ec;
  if (db_path.has_parent_path()) {
    fs::create_directories(db_path.parent_path(), ec);
    if (ec) return CmdResult::err(os_error_text(ec));
  }

  const std::string& native = db_path.native();
  if (native.find('\0') != std::string::npos)
    return CmdResult::err("database path contains a NUL character");
  if (!is_valid_utf8(native)) return CmdResult::err("database path is not valid Unicode");

  // The log is read before the engine opens it: the engine would rebuild its
  // index from what it can read and write over the rest.
  std::optional<std::string> damage;
  std::optional<fs::path> kept;
  if (may_recover) damage = find_log_damage(db_path);
  if (damage) {
    auto copy = keep_damaged_copy(db_path);
    if (auto* err = std::get_if<std::string>(&copy)) {
      std::cerr << "[DB] " << kDamagedPrefix << ": " << *damage << "; no copy of it could be kept: " << *err << std::endl;
      return CmdResult::err(std::string(kDamagedPrefix) + ": " + *damage +
                            ". It was not opened, so that nothing is written over it: no copy of the damaged files "
                            "could be kept (" + *err + ").");
    }
    kept = std::get<fs::path>(copy);
    std::cerr << "[DB] " << kDamagedPrefix << ": " << *damage << "; the files were kept as " << display_path(*kept) << std::endl;
  }

  sqlite3* raw = nullptr;
  const int orc = sqlite3_open_v2(native.c_str(), &raw, kOpenFlags, nullptr);
  if (orc != SQLITE_OK) {
    std::string text = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(orc);
    sqlite3_close_v2(raw);
    return CmdResult::err(std::move(text));
  }
  Connection conn(raw, db_path);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // The engine is built with foreign keys on; this keeps them on with any build.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr);

  // The key goes to the engine as bytes, never through SQL text, so a quote
  // or any other character in it has no meaning beyond being part of the
  // passphrase (the same as "PRAGMA key = '<key>'" with quotes doubled).
  if (sqlite3_key_v2(raw, "main", key.data(), static_cast<int>(key.size())) != SQLITE_OK)
    return CmdResult::err("Failed to set encryption key: " + db_error_text(last_error(raw)));

  // Key check: the first read of the file.
  std::optional<DbError> check;
  {
    auto prepared = Stmt::prepare(raw, "SELECT count(*) FROM sqlite_master;");
    if (auto* e = std::get_if<DbError>(&prepared)) {
      check = *e;
    } else {
      auto& st = std::get<Stmt>(prepared);
      const int rc = st.step();
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) check = last_error(raw);
    }
  }
  if (check) {
    // Only "not a database under this key" replaces the file. Busy, I/O,
    // out-of-memory and other failures leave it alone.
    if ((check->code & 0xFF) != SQLITE_NOTADB || !may_recover) return CmdResult::err(db_error_text(*check));
    conn = Connection{};
    std::cout << "[DB] Encryption key mismatch \u2014 deleting stale database and recreating" << std::endl;
    if (auto err = set_aside(state, db_path)) return CmdResult::err(*err);
    return init_run(state, data_dir, key, false);
  }

  if (auto err = exec_batch(raw, "PRAGMA journal_mode = WAL;")) return CmdResult::err(db_error_text(*err));
  if (auto err = exec_batch(raw, kSchema)) return CmdResult::err(db_error_text(*err));
  // What an earlier run left in the log goes into the main file now, and
  // from here on each time a write leaves more than a few pages in the log.
  const std::string autockpt = "PRAGMA wal_autocheckpoint = " + std::to_string(kCheckpointPages) + ";";
  if (auto err = exec_batch(raw, autockpt.c_str())) return CmdResult::err(db_error_text(*err));
  if (auto err = exec_batch(raw, "PRAGMA wal_checkpoint(TRUNCATE);")) return CmdResult::err(db_error_text(*err));

  std::unique_lock lock(state.mutex);
  if (state.poisoned) return CmdResult::err(lock_error_text(lock));
  state.connection = std::move(conn);
  state.damaged_copy = kept;
  std::cout << "[DB] Encrypted database initialized at " << display_path(db_path) << std::endl;
  if (!damage) return CmdResult::ok("null");
  nlohmann::json report = {{"damage", *damage}, {"kept_as", display_path(*kept)}};
  return CmdResult::ok(report.dump());
}

}  // namespace

void db_close(DbState& state) {
  std::unique_lock lock(state.mutex);
  if (!state.connection) return;
  sqlite3* db = state.connection->get();
  int logged = -1, copied = -1;
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logged, &copied);
  if (rc != SQLITE_OK)
    std::cerr << "[DB] The log could not be copied into the database file at exit: " << sqlite3_errmsg(db)
              << std::endl;
  state.connection.reset();
  std::cout << "[DB] Database closed" << std::endl;
}

CmdResult db_init(DbState& state, const fs::path& data_dir, const std::string& encryption_key) {
  return init_run(state, data_dir, encryption_key, true);
}

}  // namespace zelvor::store
