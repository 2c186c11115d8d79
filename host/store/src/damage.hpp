// Damage of the database's files found by the store itself, and the copies
// of damaged files that it keeps.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace zelvor::store {

// Reads the write-ahead log and its index beside `db_path` (before the
// engine opens them, which would rebuild the index and go on from what it
// can read) and tells what the engine would lose without a word: changes
// after a damaged part of the log, or changes that the index names but the
// log no longer holds (cut short or missing). Nothing when no loss shows.
std::optional<std::string> find_log_damage(const std::filesystem::path& db_path);

// Copies the database at `db_path` and whichever of its `-wal` and `-shm`
// companions exist to `zelvor.damaged-<UTC stamp>.db` (and the same name
// with those endings) in the same folder, owner-only. Gives the copy's
// path, or the operating system's error text; a failed copy leaves nothing.
std::variant<std::filesystem::path, std::string> keep_damaged_copy(const std::filesystem::path& db_path);

// A UTC stamp with milliseconds for the names of set-aside files.
std::string stamp_now();

}  // namespace zelvor::store
