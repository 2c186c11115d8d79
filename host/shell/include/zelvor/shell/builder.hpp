// Building and running the application: the builder collects plugins, the
// setup hook, managed state and the command handler; the built application
// runs the event loop on the main thread, calls the setup hook once when the
// loop is ready and reports its run events. Windows are built by the setup
// hook through App::build_window.
#pragma once

#include <zelvor/config/context.hpp>
#include <zelvor/shell/app.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zelvor::shell {

using Unit = std::monostate;

// A window and its one webview (labelled like the window).
struct WindowConfig {
  std::string label;
  std::string page = "index.html";  // a page of the embedded files
  std::string title;
  double width = 800, height = 600;  // inner size, logical pixels
  std::optional<std::pair<double, double>> min_size;
  // Proxy of every network request of the webview. A text that is no URL is
  // refused: the window is then built without loading its page.
  std::optional<std::string> proxy_url;
  // The page must not load without a proxy (set when `proxy_url` is
  // missing because its text did not parse).
  bool require_proxy = false;
};

// What bringing a window to the front for a second start came to.
enum class Presented { Shown, Closing, NotNow };

// The running application as the setup hook and run-event handler see it.
class App : public AppHandle {
 public:
  virtual Result<Unit> build_window(const WindowConfig& cfg) = 0;
  virtual void register_plugin(std::shared_ptr<Plugin> plugin) = 0;
  virtual const config::AppContext& context() const = 0;
  // Ends the event loop (from the main thread).
  virtual void exit() = 0;
  // Brings the window to the front, as a desktop does for a program started
  // again (from a thread other than the main loop's, which it waits for
  // briefly). Closing once the program has begun to end (its windows are
  // gone or going; it may still be writing out what it holds), NotNow when
  // the loop did not get to it in time.
  virtual Presented present_window(const std::string& label) = 0;
  // Shows `text` in a small dialog titled `title` and returns once it is
  // closed, or once the program is asked to end (main thread; for what
  // ends the program before it has a window).
  virtual void show_notice(const std::string& title, const std::string& text) = 0;
  // Shows `text` in a small window titled `title` while `ready` says no,
  // asking it again every `every` on the main loop (main thread; for a start
  // that must wait before it can open its window). Once `ready` says yes the
  // window closes and `then` runs; its error ends the program as an error of
  // the setup hook does. Closing the window, or the program being asked to
  // end, ends the wait and the program without `then`.
  virtual void wait_in_window(const std::string& title, const std::string& text, std::chrono::milliseconds every,
                              std::function<bool()> ready, std::function<Result<Unit>()> then) = 0;
};

using SetupHook = std::function<Result<Unit>(App&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;

class Application {
 public:
  virtual ~Application() = default;
  // Runs the event loop until it ends. An error of the setup hook ends the
  // loop and is returned.
  virtual Result<Unit> run(RunEventHandler on_event) = 0;
};

struct BuilderParts {
  std::vector<std::shared_ptr<Plugin>> plugins;
  SetupHook setup;
  std::shared_ptr<ManagedState> state = std::make_shared<ManagedState>();
  CommandHandler handler;
  // Allows WebKitWebDriver to drive the program (only when started for it).
  bool automation = false;
};

class Builder {
 public:
  Builder& plugin(std::shared_ptr<Plugin> p) {
    parts_.plugins.push_back(std::move(p));
    return *this;
  }
  Builder& setup(SetupHook hook) {
    parts_.setup = std::move(hook);
    return *this;
  }
  template <class T>
  Builder& manage(std::shared_ptr<T> v) {
    parts_.state->manage<T>(std::move(v));
    return *this;
  }
  Builder& invoke_handler(CommandHandler h) {
    parts_.handler = std::move(h);
    return *this;
  }
  Builder& automation(bool on) {
    parts_.automation = on;
    return *this;
  }
  const BuilderParts& parts() const { return parts_; }
  // Builds the application on the WebKitGTK backend (fails without a
  // display).
  Result<std::unique_ptr<Application>> build(config::AppContext ctx) &&;

 private:
  BuilderParts parts_;
};

}  // namespace zelvor::shell
