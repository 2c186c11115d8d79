/*
 * Checks the command grants at three levels: the contents of the built table, the answers it gives
 * to callers, and the glob patterns and key splitting beneath them. The built table is compared
 * with a list written out by hand, and that same list then drives the check of each key against a
 * set of callers. Tests that only read share one table through authority(); those that need a
 * denial, a manifest flag or missing scopes change a copy of their own. The scope tests go through
 * resolve_command, because check_command reports only whether a call is refused.
 */
#include "zelvor/config/grants.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvor::config {
namespace {

// Every plugin command the page may call, written out independently of the
// builder so that a change to either shows here.
const std::vector<std::string>& expected_keys() {
  // Built once, on first use, by joining each plugin name with its commands; "event" and "listen"
  // become "plugin:event|listen".
  static const std::vector<std::string> keys = [] {
    const std::vector<std::pair<std::string, std::vector<std::string>>> by_plugin = {
        {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                 "version", "shell_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled",
                  "items", "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
                  "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                  "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                  "set_text", "text"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                  "resolve_directory"}},
        {"resources", {"close"}},
        {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                  "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title",
                  "set_tooltip", "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                     "webview_size"}},
        {"window", {"available_monitors", "current_monitor", "cursor_position",
                    "get_all_windows", "inner_position", "inner_size",
                    "internal_toggle_maximize", "is_always_on_top", "is_closable",
                    "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                    "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                    "is_resizable", "is_visible", "monitor_from_point", "outer_position",
                    "outer_size", "primary_monitor", "scale_factor", "theme", "title"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"shell", {"execute"}},
        {"vault", {"change_password", "create_client", "execute_procedure", "get_store_record",
                   "initialize", "load_client", "remove_store_record", "save", "save_secret",
                   "save_store_record"}},
    };
    std::vector<std::string> out;
    for (const auto& [plugin, cmds] : by_plugin)
      for (const auto& c : cmds) out.push_back("plugin:" + plugin + "|" + c);
    return out;
  }();
  return keys;
}

// Shared by the tests and const, so no test can alter what a later one sees. Build a separate
// table to try out changes.
const CommandAuthority& authority() {
  static const CommandAuthority a = build_command_authority();
  return a;
}

TEST(GrantTable, HoldsExactlyTheGrantedKeysEachForMainOnLocalPages) {
  const auto& a = authority();
  std::set<std::string> expected(expected_keys().begin(), expected_keys().end());
  // The set drops repeats, so a key listed twice above would bring the count below 101 and show up
  // here.
  ASSERT_EQ(expected.size(), 101u);
  std::set<std::string> actual;
  for (const auto& [key, entries] : a.allowed_commands) actual.insert(key);
  EXPECT_EQ(actual, expected);

  for (const auto& [key, entries] : a.allowed_commands) {
    SCOPED_TRACE(key);
    // The shell's execute command has two entries, one without a scope and one that names scope 1;
    // each other key has a single entry.
    const std::size_t want = key == "plugin:shell|execute" ? 2 : 1;
    ASSERT_EQ(entries.size(), want);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      EXPECT_EQ(e.context.kind, ExecutionContext::Kind::Local);
      ASSERT_EQ(e.windows.size(), 1u);
      EXPECT_EQ(e.windows[0].source(), "main");
      // No webview patterns: the window label alone decides whether the entry applies.
      EXPECT_TRUE(e.webviews.empty());
      // Index 1 is reached for the execute command only, so this fixes the order of its entries as
      // well: unscoped first, scoped second.
      if (i == 1) {
        EXPECT_EQ(e.scope, ScopeId{1});
      } else {
        EXPECT_FALSE(e.scope.has_value());
      }
    }
  }
  EXPECT_TRUE(a.denied_commands.empty());
  EXPECT_FALSE(a.has_app_manifest);

  ASSERT_EQ(a.command_scopes.size(), 1u);
  const Scope& tor = a.command_scopes.at(1);
  ASSERT_EQ(tor.allow.size(), 1u);
  // Json is the ordered variant of the library's type, so dump() writes the keys in the order they
  // were inserted, and this text depends on that order.
  EXPECT_EQ(tor.allow[0].dump(), R"({"args":true,"name":"binaries/tor","sidecar":true})");
  EXPECT_TRUE(tor.deny.empty());

  ASSERT_EQ(a.global_scopes.size(), 1u);
  const Scope& opener = a.global_scopes.find("opener")->second;
  // Wrapping the vector in one Json array lets a single text cover the number, order and content
  // of the URL patterns.
  EXPECT_EQ(Json(opener.allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_TRUE(opener.deny.empty());
}

// Runs all 101 keys for each of 8 callers. The near-miss labels show that the pattern "main" must
// fit the whole label and that case counts: "main2", "xmain" and "Main" are refused, as is the
// empty label.
TEST(GrantCheck, EveryGrantedKeyPassesFromMainOnALocalPageAndNowhereElse) {
  struct Caller {
    const char* what;
    std::string window;
    bool local;
    bool passes;
  };
  const std::vector<Caller> callers = {
      {"main window, own page", "main", true, true},
      {"main window, remote page", "main", false, false},
      {"other window, own page", "settings", true, false},
      {"label that only starts like main", "main2", true, false},
      {"label with main inside", "xmain", true, false},
      {"upper-case label", "Main", true, false},
      {"empty label", "", true, false},
      {"other window, remote page", "other", false, false},
  };
  for (const auto& c : callers) {
    for (const auto& key : expected_keys()) {
      SCOPED_TRACE(std::string(c.what) + ": " + key);
      const auto refusal = check_plugin_command(authority(), key, c.window, c.local);
      if (c.passes) {
        EXPECT_EQ(refusal, std::nullopt);
      } else {
        // A refusal must hold exactly this text; an empty optional compares unequal to a string,
        // so a call wrongly let through fails here too.
        EXPECT_EQ(refusal, "Command " + key + " not allowed by ACL");
      }
    }
  }
}

// Each key starts with "plugin:", including the malformed ones at the end. They must therefore be
// refused as plugin commands and not slip into the path for host commands, which need no grant. A
// granted neighbour does not help either: execute is granted for the shell plugin, spawn is not.
TEST(GrantCheck, CommandsOutsideTheTableAreRefusedWithTheExactText) {
  const std::vector<std::string> refused = {
      "plugin:window|set_title",
      "plugin:window|set_size",
      "plugin:window|set_fullscreen",
      "plugin:window|set_always_on_top",
      "plugin:window|close",
      "plugin:window|create",
      "plugin:window|destroy",
      "plugin:window|hide",
      "plugin:webview|create_webview",
      "plugin:webview|webview_close",
      "plugin:app|app_hide",
      "plugin:app|set_app_theme",
      "plugin:opener|open_path",
      "plugin:shell|spawn",
      "plugin:shell|kill",
      "plugin:shell|open",
      "plugin:shell|stdin_write",
      "plugin:vault|destroy",
      "plugin:vault|remove_secret",
      "plugin:unknown|anything",
      // Near misses of granted keys.
      "plugin:window|inner_size ",
      "plugin:Window|inner_size",
      "plugin:window|",
      "plugin:|inner_size",
      "plugin:window_inner_size",
      "plugin:",
  };
  for (const auto& key : refused) {
    SCOPED_TRACE(key);
    EXPECT_EQ(check_plugin_command(authority(), key, "main", true),
              "Command " + key + " not allowed by ACL");
  }
}

TEST(GrantCheck, HostCommandsNeedNoGrant) {
  for (const char* cmd : {"db_init", "vault_file_exists", "get_effective_data_dir", "greet"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(check_plugin_command(authority(), cmd, "main", true), std::nullopt);
    // An access with no entries means that no grant is needed, which differs from nullopt, the
    // sign of a refusal.
    auto access = resolve_command(authority(), cmd, CallOrigin{"main", "main", true, {}});
    ASSERT_TRUE(access.has_value());
    EXPECT_TRUE(access->entries.empty());
  }
}

TEST(GrantCheck, DeniedEntriesWinAndAppManifestSubjectsHostCommands) {
  CommandAuthority a = build_command_authority();
  // A default entry is for local pages and has no scope, so adding the window pattern is enough to
  // make it apply to the call below.
  GrantEntry deny;
  deny.windows.push_back(GlobPattern::compile("main"));
  a.denied_commands["plugin:window|title"].push_back(std::move(deny));
  // The title command is still in the allowed table for the same window; the denial takes
  // precedence.
  EXPECT_EQ(check_plugin_command(a, "plugin:window|title", "main", true),
            "Command plugin:window|title not allowed by ACL");
  // A denial touches its own key only.
  EXPECT_EQ(check_plugin_command(a, "plugin:window|inner_size", "main", true), std::nullopt);

  // With the flag set, a key without the "plugin:" prefix is looked up as well, and db_init has no
  // entry yet.
  a.has_app_manifest = true;
  EXPECT_EQ(check_plugin_command(a, "db_init", "main", true),
            "Command db_init not allowed by ACL");
  // Borrows a ready entry for "main" on local pages. Adding a key to a std::map leaves references
  // to other elements valid, so the source entry may come from the same map.
  a.allowed_commands["db_init"].push_back(a.allowed_commands.at("plugin:app|name").front());
  EXPECT_EQ(check_plugin_command(a, "db_init", "main", true), std::nullopt);
}

// The first grant names a webview and no window, so "panel-1" passes as a webview label but not as
// a window label; being a local grant, it also refuses a remote page. The second needs a remote
// page whose URL matches: another host fails, and so does a local page even when its URL would
// fit.
TEST(GrantCheck, WebviewPatternsAndRemoteContexts) {
  CommandAuthority a;
  GrantEntry by_webview;
  by_webview.webviews.push_back(GlobPattern::compile("panel-*"));
  a.allowed_commands["plugin:x|a"].push_back(std::move(by_webview));
  GrantEntry remote;
  remote.context = ExecutionContext::remote("https://example.org/*");
  remote.windows.push_back(GlobPattern::compile("*"));
  a.allowed_commands["plugin:x|b"].push_back(std::move(remote));

  struct Case {
    const char* key;
    CallOrigin origin;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"plugin:x|a", {"w", "panel-1", true, {}}, true},
      {"plugin:x|a", {"panel-1", "w", true, {}}, false},
      {"plugin:x|a", {"w", "panel-1", false, "https://example.org/"}, false},
      {"plugin:x|b", {"any", "any", false, "https://example.org/page"}, true},
      {"plugin:x|b", {"any", "any", false, "https://example.com/page"}, false},
      {"plugin:x|b", {"any", "any", true, "https://example.org/page"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::string(c.origin.webview_label));
    // The check returns the refusal text, so a value means refused and the expectation is negated.
    EXPECT_EQ(check_command(a, c.key, c.origin).has_value(), !c.passes);
  }
}

TEST(GrantScopes, ApplicableScopesComeWithTheCall) {
  const CallOrigin main{"main", "main", true, {}};
  // execute: the unscoped entry adds nothing; the scoped one adds the Tor entry.
  auto exec = resolve_command(authority(), "plugin:shell|execute", main);
  ASSERT_TRUE(exec.has_value());
  EXPECT_EQ(exec->entries.size(), 2u);
  ASSERT_EQ(exec->allowed_values().size(), 1u);
  // The values are pointers into the authority's scopes, so they stay usable after the temporary
  // vector is gone, for as long as the authority lives.
  EXPECT_EQ((*exec->allowed_values()[0])["name"], "binaries/tor");
  // The table has a global scope for the opener only, so the shell plugin gets a null pointer
  // here.
  EXPECT_EQ(exec->global_scope, nullptr);

  // open_url: no command scope, the opener's global scope.
  auto open = resolve_command(authority(), "plugin:opener|open_url", main);
  ASSERT_TRUE(open.has_value());
  EXPECT_TRUE(open->command_scopes.empty());
  ASSERT_NE(open->global_scope, nullptr);
  // All four come from the global scope, since the command's entry names no scope of its own.
  EXPECT_EQ(open->allowed_values().size(), 4u);
  EXPECT_TRUE(open->denied_values().empty());

  // Unscoped commands of other plugins see no scope at all.
  auto title = resolve_command(authority(), "plugin:window|title", main);
  ASSERT_TRUE(title.has_value());
  EXPECT_TRUE(title->allowed_values().empty());

  // A scope id without a scope widens nothing.
  CommandAuthority a = build_command_authority();
  // The second execute entry still names scope 1, but nothing is stored under that id now. The
  // call stays granted, yet with no allow value left a scoped command has nothing it may accept.
  a.command_scopes.clear();
  auto bare = resolve_command(a, "plugin:shell|execute", main);
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->allowed_values().empty());
}

TEST(GlobPattern, MatchesLikeAShellGlob) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const std::vector<Case> cases = {
      {"main", "main", true},
      {"main", "mai", false},
      {"main", "mainx", false},
      {"main", "", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything/at all", true},
      {"m*n", "mn", true},
      {"m*n", "main", true},
      {"m*n", "mainx", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"**", "x", true},
      {"?", "a", true},
      {"?", "", false},
      {"?", "\xc3\xa9", true},          // one code point, two bytes
      {"??", "\xc3\xa9", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "cx", true},
      {"[!a-c]x", "cx", false},
      {"[!a-c]x", "dx", true},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[a-]", "-", true},
      {"[*]", "*", true},
      {"[*]", "a", false},
      {"https://*", "https://example.org/a?b#c", true},
      {"https://*", "https:/example.org", false},
      {"https://*", "http://example.org", false},
      {"mailto:*", "mailto:someone@example.org", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(GlobPattern::compile(c.pattern).matches(c.text), c.match);
  }
  // In "[]" the bracket straight after the opening one is a literal member, so the set is never
  // closed; this is the counterpart of "[]]", which matches "]".
  for (const char* bad : {"[", "[abc", "a[!", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(GlobPattern::compile(bad), std::invalid_argument);
  }
}

// Both names must be non-empty and the prefix is case-sensitive. The returned names are views into
// the key, so the key has to outlive them; here it is a string literal.
TEST(PluginCommandName, SplitsOnlyWellFormedKeys) {
  auto ok = split_plugin_command("plugin:window|inner_size");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->plugin, "window");
  EXPECT_EQ(ok->command, "inner_size");
  for (const char* bad : {"db_init", "plugin:", "plugin:window", "plugin:|x", "plugin:x|",
                          "Plugin:x|y"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(split_plugin_command(bad).has_value());
  }
}

}  // namespace
}  // namespace zelvor::config
