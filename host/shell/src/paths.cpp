/*
 * Finds the per-application data directories: an absolute XDG variable wins, then an absolute
 * HOME, then the home directory of the user database, with the identifier as the last part of the
 * path. With HOME=/home/u, no XDG_DATA_HOME and the identifier "app", app_data_dir gives
 * /home/u/.local/share/app.
 */
#include <zelvor/shell/paths.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zelvor::shell {

std::optional<std::string> XdgPaths::process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

XdgPaths::XdgPaths(std::string identifier, Env env)
    : identifier_(std::move(identifier)), env_(std::move(env)) {}

Result<std::filesystem::path> XdgPaths::base(const char* var, const char* fallback) const {
  // A relative XDG value is invalid and ignored, as the XDG rules say.
  if (auto v = env_(var); v && !v->empty() && std::filesystem::path(*v).is_absolute())
    return Result<std::filesystem::path>::ok(std::filesystem::path(*v) / identifier_);
  std::optional<std::string> home = env_("HOME");
  // An empty or relative HOME counts as unset, since a path built on it would depend on the
  // working directory.
  if (!home || home->empty() || !std::filesystem::path(*home).is_absolute()) {
    home.reset();
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // The entry's strings live in buf, so pw_dir is copied into home before buf goes.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
      home = std::string(found->pw_dir);
  }
  if (!home) return Result<std::filesystem::path>::err("unknown path: no home directory");
  return Result<std::filesystem::path>::ok(std::filesystem::path(*home) / fallback / identifier_);
}

Result<std::filesystem::path> XdgPaths::app_data_dir() const {
  return base("XDG_DATA_HOME", ".local/share");
}

Result<std::filesystem::path> XdgPaths::app_local_data_dir() const {
  return base("XDG_STATE_HOME", ".local/state");
}

}  // namespace zelvor::shell
