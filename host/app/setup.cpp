#include <zelvor/app/setup.hpp>

#include <zelvor/config/context.hpp>

#include <zelvor/app/data_dir.hpp>
#include <zelvor/app/instance_lock.hpp>
#include <zelvor/app/tor.hpp>
#include <zelvor/vault/plugin.hpp>

#include <chrono>
#include <iostream>
#include <thread>

namespace zelvor::app {

shell::WindowConfig main_window_config() {
  shell::WindowConfig w;
  w.label = "main";
  w.page = "index.html";
  w.title = std::string(config::kProductName);
  w.width = 1024;
  w.height = 768;
  w.min_size = {800.0, 600.0};
  return w;
}

namespace {

using R = shell::Result<shell::Unit>;

// How often a second start waiting for a closing program tries its folders.
constexpr std::chrono::milliseconds kLockRetry{250};
// How long a second start asks a running program before it says why it
// cannot start (a program that has just taken the lock makes its socket a
// moment later; one that is busy answers late).
constexpr std::chrono::milliseconds kAskFor{3000};
constexpr int kAskRetries = 20;

// The rest of the start, once the folders are this program's own.
R start_on_own_folders(shell::App& app, InstanceLock lock, std::shared_ptr<TorChildSlot> slot,
                       const std::filesystem::path& salt_path) {
  app.state().manage<InstanceLock>(std::make_shared<InstanceLock>(std::move(lock)));
  if (auto e = app.state().get<InstanceLock>()->listen([&app] {
        switch (app.present_window("main")) {
          case shell::Presented::Shown: return RaiseAnswer::Raised;
          case shell::Presented::Closing: return RaiseAnswer::Closing;
          case shell::Presented::NotNow: break;
        }
        return RaiseAnswer::Refused;
      }))
    std::cerr << "A second start cannot bring the window to the front: " << *e << std::endl;

  // 3. The vault plugin.
  try {
    shell::AppHandle* handle = &app;
    auto vault_plugin = vault::make_vault_plugin(salt_path, [handle] { return resolve_data_dir(*handle); });
    // Host commands on the vault file and the exit handler reach it here.
    app.state().manage<vault::VaultPlugin>(vault_plugin);
    app.register_plugin(std::move(vault_plugin));
  } catch (const std::exception& e) {
    return R::err(e.what());
  }

  // 4-5. The window, behind the Tor proxy.
  shell::WindowConfig w = main_window_config();
  const std::string proxy(kTorProxyUrl);
  config::UrlParse parsed = config::parse_url(proxy);
  if (parsed.url) {
    std::cout << "Configuring webview proxy: " << proxy << std::endl;
    w.proxy_url = proxy;
  } else {
    std::cerr << "Failed to parse Tor proxy URL: " << parsed.error << std::endl;
    // The page does not load without the proxy.
    w.require_proxy = true;
  }

  // 6. Build it; an error ends the setup step before Tor is touched.
  if (auto r = app.build_window(w); !r) return r;

  // 7. Tor; nothing that happens to it fails the setup step.
  start_tor(app, std::move(slot));
  return R::ok({});
}

}  // namespace

R setup_app(shell::App& app, std::shared_ptr<TorChildSlot> slot) {
  // 1-2. The salt file lies in the local data folder, whatever the data
  // directory is.
  auto local = app.paths().app_local_data_dir();
  if (!local) return R::err("could not resolve app local data path: " + local.error);
  std::filesystem::path salt_path = *local.value / std::string(kSaltFileName);

  // One program at a time on these folders, before anything in them is
  // read or written (the vault, the database, the Tor child's files).
  auto data = resolve_data_dir(app);
  if (!data) return R::err("could not resolve the data directory: " + data.error);
  const std::vector<std::filesystem::path> dirs{*data.value, *local.value};
  std::filesystem::path held;
  auto lock = InstanceLock::acquire(dirs, &held);
  if (lock) return start_on_own_folders(app, std::move(*lock.value), std::move(slot), salt_path);
  if (held.empty()) return R::err(lock.error);

  // Started again while running (a second click on the program's icon):
  // the running program brings its window to the front and this one ends.
  // One that is on its way out says so, and this one waits for it in a
  // window of its own, then starts.
  const std::string busy = lock.error;
  const auto give_up = std::chrono::steady_clock::now() + kAskFor;
  auto asked = ask_running_to_raise(held);
  for (int i = 0; i < kAskRetries && !asked && std::chrono::steady_clock::now() < give_up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // It may have ended meanwhile.
    if (auto again = InstanceLock::acquire(dirs, &held))
      return start_on_own_folders(app, std::move(*again.value), std::move(slot), salt_path);
    asked = ask_running_to_raise(held);
  }
  if (asked && *asked.value == RaiseAnswer::Raised) {
    std::cerr << busy << "; its window was brought to the front" << std::endl;
    app.exit();
    return R::ok({});
  }
  if (asked) {
    std::cerr << busy << ", which is closing; this start waits for it to end" << std::endl;
    auto taken = std::make_shared<std::optional<shell::Result<InstanceLock>>>();
    app.wait_in_window(
        std::string(config::kProductName), std::string(kStillClosingText), kLockRetry,
        [dirs, taken] {
          std::filesystem::path still;
          auto l = InstanceLock::acquire(dirs, &still);
          // Busy still, or free (or failing for another reason: the start
          // goes on and says so).
          if (!l && !still.empty()) return false;
          taken->emplace(std::move(l));
          return true;
        },
        [&app, taken, slot = std::move(slot), salt_path]() mutable -> R {
          auto& l = **taken;
          if (!l) return R::err(l.error);
          std::cerr << "The folders are free; starting" << std::endl;
          return start_on_own_folders(app, std::move(*l.value), std::move(slot), salt_path);
        });
    return R::ok({});
  }
  const std::string why = busy + ", and its window could not be brought to the front (" + asked.error + ").";
  app.show_notice(std::string(config::kProductName),
                  why + "\n\nOnly one Zelvor can use these folders at a time. Close the running one, or wait "
                        "until it has ended, and start Zelvor again.");
  return R::err(why);
}

}  // namespace zelvor::app
