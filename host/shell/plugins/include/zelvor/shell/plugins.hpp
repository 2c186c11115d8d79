// The shell's page plugins.
//
// Every plugin command of a page passes the shell's CommandRouter: the grant
// check first (a refused call fails with "Command <key> not allowed by ACL"
// and no plugin sees it), then the plugin registered under the key's plugin
// name. A granted command that no plugin offers fails with the router's
// unavailable_text(key). Host commands (no "plugin:" prefix) never come here.
//
// Wire format. Arguments are the JSON object the page sent; answers are JSON
// text through the Responder; every failure is a JSON string.
//
//   app (AppPlugin), no arguments:
//     name -> "Zelvor"          version -> "0.1.0"
//     identifier -> "org.zelvor.desktop"
//     bundle_type -> null (the program is not run from an installer bundle)
//     shell_version -> "0.1.0"  (the version of this shell)
//
//   path (PathPlugin):
//     resolve_directory {directory: integer, path?: text|null}
//       directory 14: the roaming application data folder,
//       directory 15: the local application data folder; any other kind
//       fails. A non-empty `path` is joined onto the folder. -> text
//     join {paths: [text, ...]} -> text: the components joined with "/"; an
//       absolute part starts the path anew. Touches no file.
//
//   window (WindowPlugin): every command takes an optional {label: text}
//   naming the window (default: the calling window); an unknown label fails.
//     title -> text              theme -> "light" | "dark" | null
//     inner_size, outer_size -> {width, height}           (physical pixels)
//     inner_position, outer_position -> {x, y}            (physical pixels)
//     scale_factor -> number
//     is_always_on_top, is_closable, is_decorated, is_enabled, is_focused,
//     is_fullscreen, is_maximizable, is_maximized, is_minimizable,
//     is_minimized, is_resizable, is_visible -> boolean
//     get_all_windows -> [label, ...]
//     cursor_position -> {x, y} (numbers, physical pixels)
//     current_monitor, primary_monitor -> Monitor | null
//     monitor_from_point {x: number, y: number} -> Monitor | null
//     available_monitors -> [Monitor, ...]
//     Monitor = {name: text|null, size: {width, height}, position: {x, y},
//                scaleFactor: number, workArea: {position: {x, y},
//                size: {width, height}}}
//
//   opener (OpenerPlugin):
//     open_url {url: text, with?: null} -> null once the system handler was
//       asked to open the URL. Only URLs that match the opener's URL scope
//       (mailto:, tel:, http://, https://) are opened; choosing the program
//       (`with`) is not offered.
#pragma once

#include "zelvor/config/grants.hpp"
#include "zelvor/shell/app.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::shell {

// ---------------------------------------------------------------- app

struct AppInfo {
  std::string name = "Zelvor";
  std::string version = "0.1.0";
  std::string identifier = "org.zelvor.desktop";
  std::string shell_version = "0.1.0";
  std::optional<std::string> bundle_type;  // none: not run from a bundle
};

class AppPlugin final : public Plugin {
 public:
  explicit AppPlugin(AppInfo info = {}) : info_(std::move(info)) {}
  std::string name() const override { return "app"; }
  bool handle(const std::string& command, Invocation&& inv) override;

 private:
  AppInfo info_;
};

// ---------------------------------------------------------------- path

// Folder kinds of resolve_directory, numbered as the page's path API sends
// them.
enum class BaseDirectory : int { AppData = 14, AppLocalData = 15 };

// Resolves folders through the calling application's PathResolver.
class PathPlugin final : public Plugin {
 public:
  std::string name() const override { return "path"; }
  bool handle(const std::string& command, Invocation&& inv) override;
};

// ---------------------------------------------------------------- window

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct Monitor {
  std::optional<std::string> name;
  PhysicalSize size;
  PhysicalPosition position;
  double scale_factor = 1.0;
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
};
enum class Theme { Light, Dark };

// What the window getters report of one window, read in one go.
struct WindowSnapshot {
  std::string title;
  PhysicalSize inner_size;
  PhysicalSize outer_size;
  PhysicalPosition inner_position;
  PhysicalPosition outer_position;
  double scale_factor = 1.0;
  std::optional<Theme> theme;
  bool always_on_top = false;
  bool closable = true;
  bool decorated = true;
  bool enabled = true;
  bool focused = false;
  bool fullscreen = false;
  bool maximizable = true;
  bool maximized = false;
  bool minimizable = true;
  bool minimized = false;
  bool resizable = true;
  bool visible = true;
  std::optional<Monitor> current_monitor;
};

struct CursorPosition {
  double x = 0;
  double y = 0;
};

// Read-only view of the windows and monitors; the GTK backend implements it
// and is called on the main loop's thread.
class WindowQueries {
 public:
  virtual ~WindowQueries() = default;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual std::optional<WindowSnapshot> window(std::string_view label) const = 0;
  virtual std::vector<Monitor> monitors() const = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;
  // The pointer's position on the screen, or an error text.
  virtual Result<CursorPosition> cursor_position() const = 0;
};

class WindowPlugin final : public Plugin {
 public:
  explicit WindowPlugin(std::shared_ptr<const WindowQueries> windows)
      : windows_(std::move(windows)) {}
  std::string name() const override { return "window"; }
  bool handle(const std::string& command, Invocation&& inv) override;

 private:
  std::shared_ptr<const WindowQueries> windows_;
};

// The monitor whose area holds the point, or none.
std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, double x, double y);

// ---------------------------------------------------------------- opener

// Asks the system to open a URL with its default handler; returns an error
// text on failure.
using UrlLauncher = std::function<std::optional<std::string>(const std::string& url)>;

// The URL as it is matched and launched: its scheme in lower case; nullopt
// for text that is not an absolute URL (no scheme, or blanks or control
// characters anywhere).
std::optional<std::string> normalize_url(std::string_view url);

// Whether a (normalized) URL is admitted by scope values of the form
// {"url": "<glob>"}: it matches an allowed glob and no denied one.
bool url_in_scope(const config::CommandAccess& access, std::string_view url);

class OpenerPlugin final : public Plugin {
 public:
  // `authority`: the application context's grant table.
  OpenerPlugin(std::shared_ptr<const config::CommandAuthority> authority, UrlLauncher launcher)
      : authority_(std::move(authority)), launcher_(std::move(launcher)) {}
  std::string name() const override { return "opener"; }
  bool handle(const std::string& command, Invocation&& inv) override;

 private:
  std::shared_ptr<const config::CommandAuthority> authority_;
  UrlLauncher launcher_;
};

}  // namespace zelvor::shell
