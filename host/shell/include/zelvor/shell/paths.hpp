// Per-user application folders on this platform: the roaming application
// data folder is the XDG data home, the local one the XDG state home, each
// joined with the application identifier.
#pragma once

#include <zelvor/shell/app.hpp>

#include <functional>
#include <optional>
#include <string>

namespace zelvor::shell {

class XdgPaths : public PathResolver {
 public:
  // Reads an environment variable; nullopt when unset.
  using Env = std::function<std::optional<std::string>(const char*)>;
  static std::optional<std::string> process_env(const char* name);

  explicit XdgPaths(std::string identifier, Env env = process_env);

  Result<std::filesystem::path> app_data_dir() const override;
  Result<std::filesystem::path> app_local_data_dir() const override;

 private:
  Result<std::filesystem::path> base(const char* var, const char* fallback) const;
  std::string identifier_;
  Env env_;
};

}  // namespace zelvor::shell
