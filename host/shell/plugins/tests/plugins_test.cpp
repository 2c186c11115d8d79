/*
 * Drives the app, path, window and opener plugins through the shell's router and its grant check,
 * and compares the JSON text of the answers. `Harness::call` builds an invocation, routes it and
 * returns what the responder recorded, so a test needs little more than a command key and
 * arguments. Behind the plugins stand fakes: fixed paths, a sample set of windows and a launcher
 * that notes URLs instead of opening them. Each harness has its own authority, fakes and plugin
 * list, so changing one of them affects only later calls on that harness.
 */
#include "zelvor/shell/plugins.hpp"

#include <zelvor/shell/router.hpp>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zelvor::shell {
namespace {

// ------------------------------------------------------------ fixtures

struct Answer {
  // Counted rather than flagged, so a call that is answered twice or not at all shows up as a
  // value other than 1.
  int calls = 0;
  bool ok = false;
  std::string text;  // JSON text
};

// Writes into an `Answer` owned by the caller and holds only a reference to it, so the `Answer`
// must outlive the last use of the responder.
class RecordingResponder final : public Responder {
 public:
  explicit RecordingResponder(Answer& a) : a_(a) {}
  void ok(std::string json_text) override { record(true, std::move(json_text)); }
  void fail(std::string json_text) override { record(false, std::move(json_text)); }

 private:
  void record(bool ok, std::string text) {
    // The later answer overwrites the earlier one; the count is the one trace a second answer
    // leaves.
    ++a_.calls;
    a_.ok = ok;
    a_.text = std::move(text);
  }
  Answer& a_;
};

class FixedPaths final : public PathResolver {
 public:
  // Public and held as results, so a test can put an error in place of a path and see how a plugin
  // passes it on.
  Result<std::filesystem::path> data = Result<std::filesystem::path>::ok("/home/u/.local/share/org.zelvor.desktop");
  Result<std::filesystem::path> local = Result<std::filesystem::path>::ok("/home/u/.local/state/org.zelvor.desktop");
  Result<std::filesystem::path> app_data_dir() const override { return data; }
  Result<std::filesystem::path> app_local_data_dir() const override { return local; }
};

class TestApp final : public AppHandle {
 public:
  bool emit(const std::string&, const Json&) override { return true; }
  bool emit_kept(const std::string&, const Json&) override { return true; }
  const PathResolver& paths() const override { return paths_; }
  ManagedState& state() override { return state_; }
  // Public so that tests can reach the concrete type and change its results; `paths()` exposes it
  // only as a const `PathResolver`.
  FixedPaths paths_;

 private:
  ManagedState state_;
};

// Takes every command of its plugin name and records it; stands in for the
// plugins that other parts of the shell provide (events, the vault).
class SpyPlugin final : public Plugin {
 public:
  explicit SpyPlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  // Answers at once and returns true for any command name, so a command that gets this far is
  // never reported as unavailable. The fixed text "spy" lets a test tell this answer from a real
  // plugin's.
  bool handle(const std::string& command, Invocation&& inv) override {
    seen.push_back(command);
    inv.responder->ok("\"spy\"");
    return true;
  }
  // Commands in the order they arrived, without the plugin prefix: `plugin:event|listen` is
  // recorded as `listen`.
  std::vector<std::string> seen;

 private:
  std::string name_;
};

class FakeWindows final : public WindowQueries {
 public:
  // A sorted map, so `window_labels` lists labels alphabetically whatever the order of insertion;
  // the expected `["main","other"]` relies on this.
  std::map<std::string, WindowSnapshot> windows;
  std::vector<Monitor> screens;
  // The second coordinate is given as a whole number but answered as `40.0`, which pins that both
  // are sent as floating-point values.
  Result<CursorPosition> cursor = Result<CursorPosition>::ok({12.5, 40});

  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows) out.push_back(label);
    return out;
  }
  std::optional<WindowSnapshot> window(std::string_view label) const override {
    auto it = windows.find(std::string(label));
    if (it == windows.end()) return std::nullopt;
    return it->second;
  }
  std::vector<Monitor> monitors() const override { return screens; }
  // The first screen counts as the primary one, so the order of `screens` matters; with no screens
  // there is no primary monitor.
  std::optional<Monitor> primary_monitor() const override {
    if (screens.empty()) return std::nullopt;
    return screens.front();
  }
  Result<CursorPosition> cursor_position() const override { return cursor; }
};

// Places a monitor at height 0 and takes a strip of 32 off the top for the work area: a height of
// 1080 gives a work area at y 32 that is 1048 high. The subtraction is unsigned, so `h` must be at
// least 32.
Monitor monitor(std::string name, std::int32_t x, std::uint32_t w, std::uint32_t h, double scale) {
  Monitor m;
  m.name = std::move(name);
  m.size = {w, h};
  m.position = {x, 0};
  m.scale_factor = scale;
  m.work_area_position = {x, 32};
  m.work_area_size = {w, h - 32};
  return m;
}

// Position and size values are chosen so that inner and outer cannot be confused: the frame adds
// 37 on top, giving an outer height of 768 + 37 = 805 and an inner y of 100 + 37 = 137.
std::shared_ptr<FakeWindows> sample_windows() {
  auto w = std::make_shared<FakeWindows>();
  WindowSnapshot main;
  main.title = "Zelvor";
  main.inner_size = {1024, 768};
  main.outer_size = {1024, 805};
  main.inner_position = {100, 137};
  main.outer_position = {100, 100};
  main.scale_factor = 1.0;
  main.theme = Theme::Dark;
  main.focused = true;
  main.current_monitor = monitor("DP-1", 0, 1920, 1080, 1.0);
  w->windows["main"] = main;
  // Leaves theme and current monitor unset, so the getters have a window for which they must
  // answer null, and is hidden so that `is_visible` has a false case.
  WindowSnapshot other;
  other.title = "Other";
  other.inner_size = {640, 480};
  other.visible = false;
  w->windows["other"] = other;
  // The second screen starts at x 1920, exactly where the first one ends, so points near that edge
  // show which screen owns it.
  w->screens = {monitor("DP-1", 0, 1920, 1080, 1.0), monitor("HDMI-1", 1920, 2560, 1440, 2.0)};
  return w;
}

// Holds everything one test needs. The launcher given to the opener plugin captures `this`, so a
// harness must stay where it was built: a copy or move would leave that launcher writing to the
// old object.
struct Harness {
  std::shared_ptr<config::CommandAuthority> authority;
  TestApp app;
  std::shared_ptr<FakeWindows> windows = sample_windows();
  std::vector<std::string> launched;
  // What the launcher returns: empty means the URL was opened, a text is the reason it was not.
  // The URL is added to `launched` in both cases.
  std::optional<std::string> launch_error;
  std::vector<std::shared_ptr<Plugin>> plugins;
  std::shared_ptr<SpyPlugin> event = std::make_shared<SpyPlugin>("event");
  std::shared_ptr<SpyPlugin> vault = std::make_shared<SpyPlugin>("vault");

  explicit Harness(void (*change)(config::CommandAuthority&) = nullptr)
      : authority(std::make_shared<config::CommandAuthority>(config::build_command_authority())) {
    // Runs before the plugins are built. The opener plugin and the router's check share this one
    // authority object, so a change reaches both the grants and the URL scope.
    if (change) change(*authority);
    plugins = {std::make_shared<AppPlugin>(), std::make_shared<PathPlugin>(),
               std::make_shared<WindowPlugin>(windows),
               std::make_shared<OpenerPlugin>(authority,
                                              [this](const std::string& url) {
                                                launched.push_back(url);
                                                return launch_error;
                                              }),
               event, vault};
  }

  // The shell's own router over these plugins, behind the grant check.
  std::unique_ptr<CommandRouter> router() const {
    // Built anew for each call from the current `plugins`, so a test may clear or replace that
    // list on an existing harness and the next call uses the new one.
    auto r = std::make_unique<CommandRouter>(
        [a = authority](std::string_view key, std::string_view window, bool local) {
          // The lambda keeps its own shared pointer to the authority, so the check does not depend
          // on the harness staying alive.
          return config::check_plugin_command(*a, key, window, local);
        },
        nullptr);
    for (const auto& p : plugins) r->add_plugin(p);
    return r;
  }

  // Sends one command as the page would. The defaults describe the ordinary case, a local page in
  // the window `main` with an empty argument object; refusal tests change the window or the local
  // flag.
  Answer call(std::string key, Json args = Json::object(), std::string window = "main",
              bool local = true) {
    Answer a;
    Invocation inv;
    inv.cmd = std::move(key);
    inv.payload.value = std::move(args);
    inv.window_label = std::move(window);
    inv.local_page = local;
    inv.app = &app;
    // The responder refers to the local `a`, so the answer has to arrive before this function
    // returns. The plugins used here must therefore answer during `route`, not later from another
    // thread.
    inv.responder = std::make_shared<RecordingResponder>(a);
    // The temporary router lives until the end of this statement, which covers the whole
    // synchronous call.
    router()->route(std::move(inv));
    return a;
  }
};

// Answers are compared as JSON text, so an expected message needs the same quotes and escapes; a
// line break in a refused URL, for example, becomes a backslash and an `n`.
std::string json_string(const std::string& s) { return Json(s).dump(); }

// ------------------------------------------------------------ routing

TEST(PluginRouting, EveryGrantedKeyReachesItsPluginOrIsNotOffered) {
  // Granted keys that this shell answers (the event and vault plugins are
  // stood in for by spies here).
  const std::set<std::string> offered = {
      "plugin:app|name", "plugin:app|version", "plugin:app|identifier", "plugin:app|bundle_type",
      "plugin:app|shell_version", "plugin:path|join", "plugin:path|resolve_directory",
      "plugin:window|available_monitors", "plugin:window|current_monitor",
      "plugin:window|cursor_position", "plugin:window|get_all_windows",
      "plugin:window|inner_position", "plugin:window|inner_size",
      "plugin:window|is_always_on_top", "plugin:window|is_closable", "plugin:window|is_decorated",
      "plugin:window|is_enabled", "plugin:window|is_focused", "plugin:window|is_fullscreen",
      "plugin:window|is_maximizable", "plugin:window|is_maximized",
      "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
      "plugin:window|is_visible", "plugin:window|monitor_from_point",
      "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
      "plugin:window|scale_factor", "plugin:window|theme", "plugin:window|title",
      "plugin:opener|open_url"};
  Harness h;
  // Walks the real grants instead of a fixed list, so a newly granted key is tested without
  // editing this loop. A key outside `offered` and the two spied plugins must then answer with the
  // unavailable text, and one that starts being answered fails here until it is added to
  // `offered`.
  for (const auto& [key, entries] : h.authority->allowed_commands) {
    SCOPED_TRACE(key);
    // No arguments are sent, so an offered command may still fail: `plugin:path|join` complains
    // about missing `paths`. That is why offered keys are only checked for not giving the
    // unavailable text, and `ok` is left alone.
    const Answer a = h.call(key);
    ASSERT_EQ(a.calls, 1);
    // A granted key must get past the grant check, whatever the plugin then answers.
    EXPECT_NE(a.text, json_string(config::refusal_text(key)));
    const auto name = config::split_plugin_command(key);
    ASSERT_TRUE(name.has_value());
    if (name->plugin == "event" || name->plugin == "vault") {
      EXPECT_TRUE(a.ok);
      EXPECT_EQ(a.text, "\"spy\"");
    } else if (offered.count(key)) {
      EXPECT_NE(a.text, json_string(unavailable_text(key)));
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.text, json_string(unavailable_text(key)));
    }
  }
  // The spies saw one call per granted key, in the order in which the grants are walked. This pins
  // the exact event commands and, for the vault, their number, so a changed grant has to be
  // acknowledged here.
  EXPECT_EQ(h.event->seen, (std::vector<std::string>{"emit", "emit_to", "listen", "unlisten"}));
  EXPECT_EQ(h.vault->seen.size(), 10u);
  // The page's execute grant starts nothing: the shell offers no such command.
  EXPECT_EQ(h.call("plugin:shell|execute", {{"program", "binaries/tor"}, {"sidecar", true}}).text,
            json_string("Command plugin:shell|execute is not offered by any plugin of this shell"));
}

// Replaces the real plugins with spies, so a refused command that slipped past the grant check
// would be recorded and not merely fail for some other reason.
TEST(PluginRouting, RefusedCallsReachNoPlugin) {
  Harness h;
  std::vector<std::shared_ptr<SpyPlugin>> spies;
  h.plugins.clear();
  for (const char* name : {"app", "event", "path", "window", "webview", "opener", "shell", "vault"}) {
    spies.push_back(std::make_shared<SpyPlugin>(name));
    h.plugins.push_back(spies.back());
  }
  struct Case {
    std::string key;
    std::string window;
    bool local;
  };
  // Two groups: keys refused even to the local main page, and keys that are granted there but must
  // be refused when the window or the origin is wrong.
  std::vector<Case> cases;
  for (const char* key :
       {"plugin:window|set_title", "plugin:window|set_size", "plugin:window|close",
        "plugin:window|create", "plugin:webview|create_webview", "plugin:opener|open_path",
        "plugin:shell|spawn", "plugin:shell|kill", "plugin:shell|open", "plugin:shell|stdin_write",
        "plugin:vault|destroy", "plugin:vault|remove_secret", "plugin:nothing|here"}) {
    cases.push_back({key, "main", true});
  }
  // Each key is tried with one condition broken at a time, first the window and then the local
  // flag, so a failure tells which of the two checks is missing.
  for (const char* key : {"plugin:event|listen", "plugin:vault|get_store_record",
                          "plugin:window|inner_size", "plugin:opener|open_url"}) {
    cases.push_back({key, "other", true});
    cases.push_back({key, "main", false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " from " + c.window + (c.local ? " (local)" : " (remote)"));
    const Answer a = h.call(c.key, Json::object(), c.window, c.local);
    ASSERT_EQ(a.calls, 1);
    EXPECT_FALSE(a.ok);
    // The same wording is expected for every cause, so the page cannot tell an unknown plugin such
    // as `nothing` from a command that is known but not granted.
    EXPECT_EQ(a.text, json_string("Command " + c.key + " not allowed by ACL"));
  }
  // Checked after all the cases, since a spy keeps what it saw across calls; the trace names the
  // plugin that was reached.
  for (const auto& s : spies) {
    SCOPED_TRACE(s->name());
    EXPECT_TRUE(s->seen.empty());
  }
}

// An exception thrown by a plugin must not escape `route`, or the call would stay unanswered. The
// router is expected to turn its message into one failing answer.
TEST(PluginRouting, PluginExceptionsBecomeTheCallsFailure) {
  class Throwing final : public Plugin {
   public:
    // Named `app` so that the granted key `plugin:app|name` leads here; a name without a grant
    // would be refused before `handle` runs.
    std::string name() const override { return "app"; }
    bool handle(const std::string&, Invocation&&) override { throw std::runtime_error("broken"); }
  };
  Harness h;
  h.plugins = {std::make_shared<Throwing>()};
  const Answer a = h.call("plugin:app|name");
  EXPECT_EQ(a.calls, 1);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, json_string("broken"));
}

// ------------------------------------------------------------ app

TEST(AppPlugin, AnswersTheApplicationsIdentity) {
  Harness h;
  // The wanted values are JSON text, so texts carry their own quotes while the bundle type is a
  // bare `null`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name", R"("Zelvor")"},
      {"version", R"("0.1.0")"},
      {"identifier", R"("org.zelvor.desktop")"},
      {"bundle_type", "null"},
      {"shell_version", R"("0.1.0")"},
  };
  for (const auto& [cmd, want] : cases) {
    SCOPED_TRACE(cmd);
    const Answer a = h.call("plugin:app|" + cmd);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, want);
  }
}

// ------------------------------------------------------------ path

TEST(PathPlugin, JoinsAndResolves) {
  struct Case {
    const char* what;
    std::string cmd;
    Json args;
    bool ok;
    std::string want;  // JSON text
  };
  // Joining follows path rules, not plain text: `/x/` and `y` give one separator, and an absolute
  // part drops what came before, so `/a` and `/b` give `/b`. An empty list is valid and gives an
  // empty text, while a missing or mixed list fails. For directories, 14 and 15 are the two
  // accepted kinds; 3 is a well-formed number and gets its own message, unlike the text `"14"`,
  // which is a wrong type. The non-ASCII case uses an ordinary literal because raw strings do not
  // process `\x` escapes.
  const std::vector<Case> cases = {
      {"vault file in the data directory", "join",
       {{"paths", {"/home/u/.local/share/org.zelvor.desktop", "zelvor.hold"}}}, true,
       R"("/home/u/.local/share/org.zelvor.desktop/zelvor.hold")"},
      {"relative parts", "join", {{"paths", {"a", "b", "c"}}}, true, R"("a/b/c")"},
      {"trailing separator kept once", "join", {{"paths", {"/x/", "y"}}}, true, R"("/x/y")"},
      {"absolute part starts anew", "join", {{"paths", {"/a", "/b"}}}, true, R"("/b")"},
      {"non-ASCII names", "join", {{"paths", {"/d\xc3\xa9j\xc3\xa0", "f"}}}, true,
       "\"/d\xc3\xa9j\xc3\xa0/f\""},
      {"no parts", "join", {{"paths", Json::array()}}, true, R"("")"},
      {"missing paths", "join", Json::object(), false,
       R"("invalid argument `paths` of join: expected a list of texts")"},
      {"paths not a list", "join", {{"paths", "a/b"}}, false,
       R"("invalid argument `paths` of join: expected a list of texts")"},
      {"a part not a text", "join", {{"paths", {"a", 3}}}, false,
       R"("invalid argument `paths` of join: expected a list of texts")"},
      {"application data", "resolve_directory", {{"directory", 14}}, true,
       R"("/home/u/.local/share/org.zelvor.desktop")"},
      {"application local data", "resolve_directory", {{"directory", 15}}, true,
       R"("/home/u/.local/state/org.zelvor.desktop")"},
      {"with a path below", "resolve_directory", {{"directory", 14}, {"path", "zelvor.hold"}},
       true, R"("/home/u/.local/share/org.zelvor.desktop/zelvor.hold")"},
      {"null path", "resolve_directory", {{"directory", 14}, {"path", nullptr}}, true,
       R"("/home/u/.local/share/org.zelvor.desktop")"},
      {"unknown kind", "resolve_directory", {{"directory", 3}}, false,
       R"("unsupported directory kind 3")"},
      {"kind as text", "resolve_directory", {{"directory", "14"}}, false,
       R"("invalid argument `directory` of resolve_directory: expected an integer")"},
      {"kind missing", "resolve_directory", Json::object(), false,
       R"("invalid argument `directory` of resolve_directory: expected an integer")"},
  };
  Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = h.call("plugin:path|" + c.cmd, c.args);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.text, c.want);
  }
}

TEST(PathPlugin, ResolverFailuresPassThrough) {
  Harness h;
  // Only the data directory fails here, and the kind 14 asks for that one. The resolver's text
  // must come back unchanged, with nothing put in front.
  h.app.paths_.data = Result<std::filesystem::path>::err("no home directory");
  const Answer a = h.call("plugin:path|resolve_directory", {{"directory", 14}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, R"("no home directory")");
}

// ------------------------------------------------------------ window

TEST(WindowPlugin, GettersReportTheWindow) {
  // The exact text is compared, so the order of keys and number forms such as `1.0` are pinned
  // too. The heights follow from the 32 taken off the top: 1080 - 32 = 1048 here and 1440 - 32 =
  // 1408 for the second screen.
  const std::string dp1 =
      R"({"name":"DP-1","size":{"width":1920,"height":1080},"position":{"x":0,"y":0},)"
      R"("scaleFactor":1.0,"workArea":{"position":{"x":0,"y":32},"size":{"width":1920,"height":1048}}})";
  const std::string hdmi =
      R"({"name":"HDMI-1","size":{"width":2560,"height":1440},"position":{"x":1920,"y":0},)"
      R"("scaleFactor":2.0,"workArea":{"position":{"x":1920,"y":32},"size":{"width":2560,"height":1408}}})";
  struct Case {
    std::string cmd;
    Json args;
    bool ok;
    std::string want;
  };
  // A call without `label` asks about the calling window `main`. For points, the far edges lie
  // outside a screen: x 1919.9 is still on DP-1, x 2000 is on HDMI-1, and y 1080 is below DP-1,
  // whose last row is 1079. A point on no screen is a successful null, whereas a coordinate given
  // as text is an error. An unset theme or monitor is likewise null, but an unknown label fails.
  const std::vector<Case> cases = {
      {"title", Json::object(), true, R"("Zelvor")"},
      {"inner_size", Json::object(), true, R"({"width":1024,"height":768})"},
      {"outer_size", Json::object(), true, R"({"width":1024,"height":805})"},
      {"inner_position", Json::object(), true, R"({"x":100,"y":137})"},
      {"outer_position", Json::object(), true, R"({"x":100,"y":100})"},
      {"scale_factor", Json::object(), true, "1.0"},
      {"theme", Json::object(), true, R"("dark")"},
      {"is_focused", Json::object(), true, "true"},
      {"is_visible", Json::object(), true, "true"},
      {"is_maximized", Json::object(), true, "false"},
      {"is_resizable", Json::object(), true, "true"},
      {"current_monitor", Json::object(), true, dp1},
      {"primary_monitor", Json::object(), true, dp1},
      {"available_monitors", Json::object(), true, "[" + dp1 + "," + hdmi + "]"},
      {"monitor_from_point", {{"x", 2000}, {"y", 10.5}}, true, hdmi},
      {"monitor_from_point", {{"x", 1919.9}, {"y", 1079}}, true, dp1},
      {"monitor_from_point", {{"x", -1}, {"y", 0}}, true, "null"},
      {"monitor_from_point", {{"x", 0}, {"y", 1080}}, true, "null"},
      {"monitor_from_point", {{"x", "0"}, {"y", 0}}, false,
       R"("invalid argument `x` and `y` of monitor_from_point: expected numbers")"},
      {"cursor_position", Json::object(), true, R"({"x":12.5,"y":40.0})"},
      {"get_all_windows", Json::object(), true, R"(["main","other"])"},
      // Another window by label.
      {"title", {{"label", "other"}}, true, R"("Other")"},
      {"inner_size", {{"label", "other"}}, true, R"({"width":640,"height":480})"},
      {"is_visible", {{"label", "other"}}, true, "false"},
      {"theme", {{"label", "other"}}, true, "null"},
      {"current_monitor", {{"label", "other"}}, true, "null"},
      {"title", {{"label", "gone"}}, false, R"("window not found: gone")"},
      {"title", {{"label", 7}}, false, R"("invalid argument `label` of title: expected a text")"},
  };
  Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args.dump());
    const Answer a = h.call("plugin:window|" + c.cmd, c.args);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.text, c.want);
  }
  // Changed only after the loop, since the table expects a working cursor from the same harness.
  h.windows->cursor = Result<CursorPosition>::err("no pointer");
  EXPECT_EQ(h.call("plugin:window|cursor_position").text, R"("no pointer")");
  // Granted but not a getter: not offered.
  EXPECT_EQ(h.call("plugin:window|internal_toggle_maximize").text,
            json_string(unavailable_text("plugin:window|internal_toggle_maximize")));
}

// ------------------------------------------------------------ opener

TEST(OpenerPlugin, OpensOnlyUrlsInItsScope) {
  struct Case {
    std::string url;
    bool opens;
    std::string launched;  // the URL handed to the system when it opens
  };
  // The schemes that open are http, https, mailto and tel. An upper-case scheme is accepted but
  // launched in lower case, so `launched` can differ from `url`. A single slash after `https:`, a
  // missing scheme, or white space inside or around the URL is enough for a refusal.
  const std::vector<Case> cases = {
      {"https://example.org/profile?id=1#top", true, "https://example.org/profile?id=1#top"},
      {"mailto:someone@example.org", true, "mailto:someone@example.org"},
      {"http://example.org", true, "http://example.org"},
      {"tel:+15550100", true, "tel:+15550100"},
      {"HTTPS://example.org", true, "https://example.org"},
      {"file:///etc/passwd", false, ""},
      {"ftp://example.org/file", false, ""},
      {"javascript:alert(1)", false, ""},
      {"data:text/html,hi", false, ""},
      {"https:/example.org", false, ""},
      {"example.org", false, ""},
      {"//example.org", false, ""},
      {"", false, ""},
      {"https://example.org/a b", false, ""},
      {"https://example.org/\n", false, ""},
      {" https://example.org", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A new harness per case, so `launched` holds at most the URL of this case.
    Harness h;
    const Answer a = h.call("plugin:opener|open_url", {{"url", c.url}});
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.ok, c.opens);
    if (c.opens) {
      EXPECT_EQ(a.text, "null");
      EXPECT_EQ(h.launched, std::vector<std::string>{c.launched});
    } else {
      // The message repeats the URL as the page sent it, not a normalised form.
      EXPECT_EQ(a.text, json_string("URL not allowed by the opener's scope: " + c.url));
      EXPECT_TRUE(h.launched.empty());
    }
  }
}

TEST(OpenerPlugin, ArgumentsAndLauncherFailures) {
  Harness h;
  EXPECT_EQ(h.call("plugin:opener|open_url", Json::object()).text,
            R"("invalid argument `url` of open_url: expected a text")");
  // A number gets the same message as a missing argument.
  EXPECT_EQ(h.call("plugin:opener|open_url", {{"url", 5}}).text,
            R"("invalid argument `url` of open_url: expected a text")");
  EXPECT_EQ(h.call("plugin:opener|open_url", {{"url", "https://example.org"}, {"with", "firefox"}}).text,
            R"("opening a URL with a chosen program is not offered")");
  // None of the three failures above may reach the launcher, so this has to come before the first
  // call that succeeds.
  EXPECT_TRUE(h.launched.empty());
  // An explicit null for `with` counts as no chosen program, unlike `"firefox"` above.
  EXPECT_TRUE(h.call("plugin:opener|open_url", {{"url", "https://example.org"}, {"with", nullptr}}).ok);

  // From here on the launcher reports a failure; its text becomes the failure of the call,
  // although the URL is within the scope.
  h.launch_error = "no handler for https";
  const Answer a = h.call("plugin:opener|open_url", {{"url", "https://example.org"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, R"("no handler for https")");
  // Revealing files is granted but not offered.
  EXPECT_EQ(h.call("plugin:opener|reveal_item_in_dir", {{"path", "/etc"}}).text,
            json_string(unavailable_text("plugin:opener|reveal_item_in_dir")));
}

TEST(OpenerPlugin, GrantsWithoutAScopeNeverWidenIt) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything and work only
    // on the authority they are given.
    void (*change)(config::CommandAuthority&);
    std::string url;
    bool opens;
  };
  // Each case changes the default authority in one way. Without scopes nothing opens, even though
  // the command itself is still granted, and a deny entry beats the general permission for https
  // URLs.
  const std::vector<Case> cases = {
      {"no URL scope at all", [](config::CommandAuthority& a) { a.global_scopes.clear(); },
       "https://example.org", false},
      {"an extra unscoped grant for any window",
       [](config::CommandAuthority& a) {
         // The entry matches any window but names no scope, so it may let the command through
         // without adding any URL that could be opened.
         config::GrantEntry e;
         e.windows.push_back(config::GlobPattern::compile("*"));
         a.allowed_commands["plugin:opener|open_url"].push_back(std::move(e));
       },
       "file:///etc/passwd", false},
      {"a command scope adds to the global one",
       [](config::CommandAuthority& a) {
         // The number only links the two lines: the scope is stored under 7 and the grant entry
         // refers to 7. Without the second line the scope would belong to no grant.
         a.command_scopes[7] = config::Scope{{Json{{"url", "ftp://mirror.example/*"}}}, {}};
         a.allowed_commands["plugin:opener|open_url"].front().scope = 7;
       },
       "ftp://mirror.example/file", true},
      {"a deny value wins",
       [](config::CommandAuthority& a) {
         // Needs an existing `opener` entry, as the result of `find` is used directly.
         a.global_scopes.find("opener")->second.deny.push_back(Json{{"url", "https://blocked.example/*"}});
       },
       "https://blocked.example/x", false},
      {"a malformed pattern admits nothing",
       [](config::CommandAuthority& a) {
         // Replaces the whole allow list, so the pattern with its unclosed bracket is the only one
         // left and no other entry can admit the URL.
         a.global_scopes.find("opener")->second.allow = {Json{{"url", "[https://*"}}};
       },
       "https://example.org", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(c.change);
    const Answer a = h.call("plugin:opener|open_url", {{"url", c.url}});
    EXPECT_EQ(a.ok, c.opens);
    // Checks the launcher as well as the answer, so a URL that was opened and then reported as
    // refused would still be caught.
    EXPECT_EQ(h.launched.size(), c.opens ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zelvor::shell
