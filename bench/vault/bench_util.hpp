// Helpers shared by the vault benchmarks: commands sent to the vault plugin
// as the page sends them, and a plugin over a folder of its own.
#pragma once

#include <zelvor/vault/plugin.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

namespace vault_bench {

namespace fs = std::filesystem;
using zelvor::shell::Json;

// Resolves with whether the command succeeded (and says why it did not).
class Waiter : public zelvor::shell::Responder {
 public:
  void ok(std::string) override { p_.set_value(true); }
  void fail(std::string e) override {
    std::fprintf(stderr, "command failed: %s\n", e.c_str());
    p_.set_value(false);
  }
  std::future<bool> future() { return p_.get_future(); }

 private:
  std::promise<bool> p_;
};

inline std::future<bool> send(zelvor::vault::VaultPlugin& p, const std::string& cmd, Json args) {
  auto w = std::make_shared<Waiter>();
  auto f = w->future();
  zelvor::shell::Invocation inv;
  inv.payload.value = std::move(args);
  inv.responder = w;
  p.handle(cmd, std::move(inv));
  return f;
}

// A vault plugin over a new folder under /tmp (removed with it), its vault
// file there; open() makes the vault and its client "zelvor".
class BenchVault {
 public:
  // `prefix`: the start of the folder's name.
  BenchVault(const std::string& prefix, zelvor::vault::VaultPluginOptions options) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir_ = tmpl;
    at_ = {{"snapshotPath", (dir_ / "zelvor.hold").string()}};
    const fs::path dir = dir_;
    plugin = zelvor::vault::make_vault_plugin(
        dir_ / "salt.txt", [dir] { return zelvor::shell::Result<fs::path>::ok(dir); }, std::move(options));
  }
  ~BenchVault() {
    plugin.reset();
    fs::remove_all(dir_);
  }
  BenchVault(const BenchVault&) = delete;
  BenchVault& operator=(const BenchVault&) = delete;

  bool open() {
    return send(*plugin, "initialize", with({{"password", "123456"}})).get() &&
           send(*plugin, "create_client", with({{"client", "zelvor"}})).get();
  }
  // A command's arguments: the vault file's place, and `extra`.
  const Json& at() const { return at_; }
  Json with(const Json& extra) const {
    Json j = at_;
    j.update(extra);
    return j;
  }

  std::shared_ptr<zelvor::vault::VaultPlugin> plugin;

 private:
  fs::path dir_;
  Json at_;
};

}  // namespace vault_bench
