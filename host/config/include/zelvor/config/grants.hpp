// Command permission grants: which plugin commands ("plugin:<plugin>|<command>")
// a page may call, from which window, and within which scopes.
//
// The table is fixed when the program is built and is immutable afterwards:
// the context builder calls build_command_authority() once and the shell
// consults the result for every plugin command of a page before any plugin
// code runs. The host's own commands (names without "plugin:") carry no
// permissions; the shell hands them straight to the command dispatcher.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::config {

using Json = nlohmann::ordered_json;

// Prefix of every plugin command key.
inline constexpr std::string_view kPluginCommandPrefix = "plugin:";

// A compiled glob pattern over labels and URLs. Syntax: `*` matches any run
// of characters (including none), `?` matches one character, `[abc]`,
// `[a-z]` and `[!abc]` match one character of (or not of) a set; every other
// character matches itself. Characters are Unicode code points of UTF-8 text.
// A `[` inside a set, or a `]` right after `[` or `[!`, is literal.
class GlobPattern {
 public:
  // Throws std::invalid_argument for a pattern with an unclosed `[` set.
  static GlobPattern compile(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& source() const { return source_; }

 private:
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun, Set } kind = Kind::Literal;
    char32_t ch = 0;                                   // Literal
    bool negated = false;                              // Set
    std::vector<std::pair<char32_t, char32_t>> ranges;  // Set, inclusive
  };
  std::string source_;
  std::vector<Token> tokens_;
};

// Where a page comes from: one of the application's own pages (served by the
// shell from the embedded files), or a remote page whose URL matches a glob.
struct ExecutionContext {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::optional<GlobPattern> url;  // Remote only

  static ExecutionContext local() { return {}; }
  static ExecutionContext remote(std::string_view url_glob) {
    return {Kind::Remote, GlobPattern::compile(url_glob)};
  }
};

using ScopeId = std::uint64_t;

// One grant of one command key.
struct GrantEntry {
  ExecutionContext context;
  std::vector<GlobPattern> windows;   // over window labels
  std::vector<GlobPattern> webviews;  // over webview labels
  std::optional<ScopeId> scope;       // key into CommandAuthority::command_scopes
};

// Allow and deny lists of JSON values, in the form the plugin defines.
struct Scope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

using CommandGrants = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

// The grant table the shell enforces.
struct CommandAuthority {
  CommandGrants allowed_commands;
  CommandGrants denied_commands;
  std::map<ScopeId, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;  // by plugin name
  // Set when the application declares permissions for its own commands;
  // only then are commands without the "plugin:" prefix checked.
  bool has_app_manifest = false;
};

// The table in force at run time: 100 plugin command keys, each granted to
// the window "main" on local pages only; nothing denied; command scope 1
// (the shipped Tor program) and the opener's global URL scope.
CommandAuthority build_command_authority();

// Who is calling. In this shell every window has one webview, labelled like
// the window; `page_url` matters only for grants to remote pages.
struct CallOrigin {
  std::string_view window_label;
  std::string_view webview_label;
  bool local_page = true;
  std::string_view page_url;
};

// The text a refused call fails with: "Command <key> not allowed by ACL".
std::string refusal_text(std::string_view key);

// The grants that apply to one call, with the scopes a scoped plugin reads:
// the command scopes named by the applicable entries (an entry without a
// scope id adds none) and the plugin's global scope.
struct CommandAccess {
  std::vector<const GrantEntry*> entries;
  std::vector<const Scope*> command_scopes;
  const Scope* global_scope = nullptr;

  // Every allow value of the command scopes and the global scope, and
  // likewise every deny value. A value is admitted when it matches one allow
  // value and no deny value; with no allow value at all nothing is admitted,
  // so a grant without a scope never widens what a scoped command accepts.
  std::vector<const Json*> allowed_values() const;
  std::vector<const Json*> denied_values() const;
};

// Resolves a plugin command for a caller: the applicable grants, or nullopt
// when the call is refused (denied, not granted, or granted to neither this
// window, this webview nor this kind of page). A key without the "plugin:"
// prefix is resolved against the table only when has_app_manifest is set;
// otherwise it yields an empty access (no grants needed).
std::optional<CommandAccess> resolve_command(const CommandAuthority& authority,
                                             std::string_view key,
                                             const CallOrigin& origin);

// The check the shell runs before every command of a page: nullopt when the
// call may run, else the refusal text.
std::optional<std::string> check_command(const CommandAuthority& authority,
                                         std::string_view key,
                                         const CallOrigin& origin);

// The same for a caller whose webview carries the window's label.
std::optional<std::string> check_plugin_command(const CommandAuthority& authority,
                                                std::string_view key,
                                                std::string_view window_label,
                                                bool local_page);

// Splits "plugin:<plugin>|<command>" into its two names; nullopt when the
// key has another form.
struct PluginCommandName {
  std::string_view plugin;
  std::string_view command;
};
std::optional<PluginCommandName> split_plugin_command(std::string_view key);

}  // namespace zelvor::config
