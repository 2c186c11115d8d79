// The application context the host is built from: identity, security
// settings with the content security policy, build and packaging settings,
// plugin settings, the package details, the default window icon, the page
// bridge scripts, the command authority and the embedded front-end files.
// Everything is fixed at build time; nothing here reads the disk, the
// environment or the network.
#pragma once

#include <zelvor/config/embedded.hpp>
#include <zelvor/config/grants.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::config {

inline constexpr std::string_view kProductName = "Zelvor";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "org.zelvor.desktop";
// Origin under which the shell's host calls could travel as network
// requests; admitted by connect-src beside "ipc:".
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";
// Scheme and origin under which the shell serves the embedded files.
inline constexpr std::string_view kAppScheme = "zelvor";
inline constexpr std::string_view kAppOrigin = "zelvor://localhost";
// Registered name of the vault plugin (its command keys are
// "plugin:vault|...").
inline constexpr std::string_view kVaultPluginName = "vault";

// The page's content security policy as configured; the serving layer adds
// nonces and hashes to it for every HTML answer.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "connect-src 'self' ipc: http://ipc.localhost wss: ws: https:; "
    "img-src 'self' data: https:; "
    "style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'wasm-unsafe-eval'";

// A URL split into the pieces the host needs. Only the generic form
// scheme "://" [userinfo "@"] host [":" port] [path] is accepted.
struct Url {
  std::string scheme;  // lower-case
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // may be empty
};
// nullopt and an error text when `text` is no such URL.
struct UrlParse {
  std::optional<Url> url;
  std::string error;
};
UrlParse parse_url(std::string_view text);

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release part, empty when none
  std::string build;  // build part, empty when none
  bool operator==(const SemVer&) const = default;
};
// Throws std::invalid_argument for a text that is no semantic version.
SemVer parse_semver(std::string_view text);

struct WindowSpec {
  std::string label;
};

struct SecurityConfig {
  std::string csp;
  std::optional<std::string> dev_csp;  // none: one policy for every build
  bool freeze_prototype = false;
  // Whether the serving layer may complete the page policy with nonces and
  // hashes.
  bool allow_csp_modification = true;
  bool asset_protocol = false;  // no local disk files for the page
  bool isolation_layer = false;
  std::vector<std::string> capabilities;  // none: grants come from the table
  std::optional<std::map<std::string, std::string>> headers;  // none
};

struct HostConfig {
  // identity
  std::string product_name;
  std::optional<std::string> main_binary_name;
  std::string version;
  std::string identifier;
  // application
  std::vector<WindowSpec> windows;  // empty: the setup step builds "main"
  SecurityConfig security;
  bool tray_icon = false;
  bool with_global_api = true;
  // build
  std::string frontend_dist;
  Url dev_url;
  // packaging
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
  // plugins: plugin name -> settings
  nlohmann::json plugins = nlohmann::json::object();
  // Settings handed to the plugin registered under `name`: its entry, or
  // null when it has none.
  nlohmann::json plugin_settings(std::string_view name) const;
};

struct PackageDetails {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // package name of the executable
};

// A square RGBA image (8 bits per channel), row by row.
struct Icon {
  std::uint32_t width = 0, height = 0;
  const std::uint8_t* rgba = nullptr;
  std::size_t size() const { return std::size_t(width) * height * 4; }
};

struct AppContext {
  HostConfig config;
  EmbeddedFileTable assets;
  Icon default_window_icon;
  std::optional<Icon> app_icon;
  std::optional<Icon> tray_icon;
  PackageDetails package;
  std::shared_ptr<const CommandAuthority> authority;
  // Scripts added to every page before its own scripts run.
  std::vector<std::string_view> global_api_scripts;

  // The grant check for a plugin command of a page: nullopt when the call
  // may run, else the refusal text. Without a grant table every plugin
  // command is refused.
  std::optional<std::string> check_plugin_command(std::string_view key,
                                                  std::string_view window_label,
                                                  bool local_page) const;
};

// Assembles the context; takes ownership of the file table. Throws when a
// fixed value does not parse (the development server address, the version,
// a window pattern of the grant table).
AppContext build_app_context(EmbeddedFileTable assets);

// The page bridge: the script every page of a window runs first. It defines
// window.__ZELVOR_IPC__ with invoke, listen and unlisten.
std::string_view page_bridge_script();

// The bridge channel: the script that carries the page bridge's messages to
// the host. The shell runs it in a script world of its own
// (kBridgeScriptWorld), which it gives to the program's own pages only; the
// host's message handler exists in that world alone.
std::string_view bridge_channel_script();
inline constexpr const char* kBridgeScriptWorld = "zelvor-bridge";
// The bridge channel's binary route: calls that carry bytes (a vault
// record) go as requests to this path of the program's own origin, with the
// channel's token in this header. The shell puts a token of its own run in
// place of kChannelTokenSlot in the channel's script; only that script
// world knows it. The path is no file of the embedded table.
inline constexpr std::string_view kBinaryCallPath = "/.zelvor/call";
inline constexpr const char* kChannelTokenHeader = "X-Zelvor-Channel";
inline constexpr std::string_view kChannelTokenSlot = "%%ZELVOR_CHANNEL_TOKEN%%";

// The program's own 32 by 32 RGBA window icon (4,096 bytes).
Icon default_window_icon();

}  // namespace zelvor::config
