// The effective data directory (the environment variable ZELVOR_DATA_DIR, or
// the per-user roaming application data folder) and the host commands over
// the flag files in it: the PIN flag `zelvor.pin` and the vault file
// `zelvor.hold`.
#pragma once

#include <zelvor/shell/app.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zelvor::app {

using Unit = std::monostate;

inline constexpr const char* kDataDirEnv = "ZELVOR_DATA_DIR";
inline constexpr const char* kPinFlagName = "zelvor.pin";
inline constexpr const char* kVaultFileName = "zelvor.hold";
inline constexpr const char* kDatabaseFileName = "zelvor.db";

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// A path as shown in results and diagnostics (invalid UTF-8 → U+FFFD).
std::string display_path(const std::filesystem::path& p);

// Creates `dir` and every missing ancestor; an existing directory is no
// failure. Errors: the operating-system error text, or "failed to create
// whole tree" when not even the chain's root exists. `mkdir_fn` (default
// ::mkdir with mode 0777) returns 0 or an errno value.
zelvor::shell::Result<Unit> create_dir_all(
    const std::filesystem::path& dir,
    const std::function<int(const std::filesystem::path&)>& mkdir_fn = {});

// The effective data directory, resolved anew on every call.
zelvor::shell::Result<std::filesystem::path> resolve_data_dir(
    const zelvor::shell::PathResolver& paths);
zelvor::shell::Result<std::filesystem::path> resolve_data_dir(
    const zelvor::shell::AppHandle& app);

// Bodies of the host's data-directory commands.
zelvor::shell::Result<std::string> get_effective_data_dir(
    const zelvor::shell::PathResolver& paths);
zelvor::shell::Result<bool> vault_file_exists(const zelvor::shell::PathResolver& paths);
// Whether the data directory holds a database (of an earlier run): with the
// vault file gone, the page says the vault is missing before it offers a new
// identity.
zelvor::shell::Result<bool> database_file_exists(const zelvor::shell::PathResolver& paths);
zelvor::shell::Result<bool> pin_flag_exists(const zelvor::shell::PathResolver& paths);
zelvor::shell::Result<Unit> set_pin_flag(const zelvor::shell::PathResolver& paths,
                                         bool enabled);
zelvor::shell::Result<Unit> delete_vault_file(const zelvor::shell::PathResolver& paths,
                                              const std::optional<std::string>& path);

// Component-wise path equality: repeated separators, "." components after
// the first and a trailing separator do not count; ".." is not resolved.
bool same_path_components(const std::filesystem::path& a,
                          const std::filesystem::path& b);

}  // namespace zelvor::app
