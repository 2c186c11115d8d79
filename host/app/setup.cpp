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

shell::Result<shell::Unit> setup_app(shell::App& app, std::shared_ptr<TorChildSlot> slot) {
  using R = shell::Result<shell::Unit>;
  // 1-2. The salt file lies in the local data folder, whatever the data
  // directory is.
  auto local = app.paths().app_local_data_dir();
  if (!local) return R::err("could not resolve app local data path: " + local.error);
  std::filesystem::path salt_path = *local.value / std::string(kSaltFileName);

  // One program at a time on these folders, before anything in them is
  // read or written (the vault, the database, the Tor child's files).
  auto data = resolve_data_dir(app);
  if (!data) return R::err("could not resolve the data directory: " + data.error);
  std::filesystem::path held;
  auto lock = InstanceLock::acquire({*data.value, *local.value}, &held);
  if (!lock) {
    if (held.empty()) return R::err(lock.error);
    // Started again while running (a second click on the program's icon):
    // the running program brings its window to the front and this one ends.
    auto raised = ask_running_to_raise(held);
    // A program that has just taken the lock makes its socket a moment later.
    for (int i = 0; i < 20 && !raised; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      raised = ask_running_to_raise(held);
    }
    if (raised) {
      std::cerr << lock.error << "; its window was brought to the front" << std::endl;
      app.exit();
      return R::ok({});
    }
    const std::string why = lock.error + ", and its window could not be brought to the front (" + raised.error + ").";
    app.show_notice(std::string(config::kProductName),
                    why + "\n\nOnly one Zelvor can use these folders at a time. Close the running one, or wait "
                          "until it has ended, and start Zelvor again.");
    return R::err(why);
  }
  app.state().manage<InstanceLock>(std::make_shared<InstanceLock>(std::move(*lock.value)));
  if (auto e = app.state().get<InstanceLock>()->listen([&app] { return app.present_window("main"); }))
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

}  // namespace zelvor::app
