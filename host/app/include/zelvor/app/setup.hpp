// The setup step the shell runs once when its event loop is ready: the vault
// plugin with its salt file, the window "main" on the embedded page behind
// the Tor proxy, then the start of Tor.
#pragma once

#include <zelvor/shell/builder.hpp>

#include <memory>
#include <string_view>

namespace zelvor::app {

struct TorChildSlot;

// Tor's SOCKS endpoint, through which the webview sends all its traffic.
inline constexpr std::string_view kTorProxyUrl = "socks5://127.0.0.1:9050";
inline constexpr std::string_view kSaltFileName = "salt.txt";
// What a second start shows while the running program is still closing.
inline constexpr std::string_view kStillClosingText =
    "Zelvor is still closing. It opens here as soon as it has finished.";

// The attributes of the main window.
shell::WindowConfig main_window_config();

shell::Result<shell::Unit> setup_app(shell::App& app, std::shared_ptr<TorChildSlot> slot);

}  // namespace zelvor::app
