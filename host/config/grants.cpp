/*
 * Decides whether a window or webview may call a command, and with which scopes. The authority is
 * built from a fixed table into entries per command key; resolving a call tests the denied entries
 * first, then gathers the allowed entries that fit the caller's labels and page, with their
 * scopes. Labels and page addresses are compared through glob patterns, compiled once into tokens
 * and matched on code points. The check functions turn a failed resolution into a refusal text and
 * a granted one into an empty optional.
 */
#include "zelvor/config/grants.hpp"

#include <stdexcept>
#include <utility>

namespace zelvor::config {
namespace {

// Decodes UTF-8 leniently: a byte that does not start a well-formed sequence
// stands for itself (as a code point in U+DC80..U+DCFF), so every input has
// one decoding and no two different inputs decode alike.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Stays 0 for bytes that can't start a sequence: continuation bytes, 0xC0 and 0xC1 (overlong
    // forms) and those above 0xF4.
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
    }
    // The length is tested before the loop so that a sequence cut off at the end of the input is
    // never read past it.
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are refused. Letting surrogates through
    // would make them collide with the code points that stand for single bad bytes.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    if (!ok) {
      out.push_back(0xDC00 + b0);
      // Only the first byte is used up; the next one gets its own chance to start a sequence.
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

}  // namespace

// Turns the pattern into tokens that each take one code point, except for a star, which takes any
// number. Decoding first makes '?' and set ranges work on characters, not on bytes. There is no
// escape character; a literal star has to be written as "[*]". An unclosed set throws
// std::invalid_argument.
GlobPattern GlobPattern::compile(std::string_view pattern) {
  GlobPattern g;
  g.source_ = std::string(pattern);
  const std::u32string p = decode_utf8(pattern);
  for (std::size_t i = 0; i < p.size(); ++i) {
    Token t;
    switch (p[i]) {
      case U'*':
        // A run of stars is one star.
        if (!g.tokens_.empty() && g.tokens_.back().kind == Token::Kind::AnyRun) continue;
        t.kind = Token::Kind::AnyRun;
        break;
      case U'?':
        t.kind = Token::Kind::AnyOne;
        break;
      case U'[': {
        t.kind = Token::Kind::Set;
        std::size_t j = i + 1;
        // Only '!' negates a set; '^' is an ordinary member.
        if (j < p.size() && p[j] == U'!') {
          t.negated = true;
          ++j;
        }
        bool first = true;
        bool closed = false;
        while (j < p.size()) {
          // A ']' in first place is a member, so "[]a]" holds ']' and 'a', while "[]" counts as
          // unclosed.
          if (p[j] == U']' && !first) {
            closed = true;
            break;
          }
          first = false;
          char32_t lo = p[j];
          char32_t hi = lo;
          // A '-' forms a range only with a character on both sides: "[a-c]" is a range, "[a-]"
          // holds 'a' and '-'.
          if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
            hi = p[j + 2];
            j += 2;
          }
          // Reversed bounds are accepted, so "[c-a]" equals "[a-c]".
          if (hi < lo) std::swap(lo, hi);
          t.ranges.emplace_back(lo, hi);
          ++j;
        }
        if (!closed) throw std::invalid_argument("unclosed character set in glob pattern: " + g.source_);
        // Leaves i on the closing bracket; the loop's own step moves past it.
        i = j;
        break;
      }
      default:
        t.kind = Token::Kind::Literal;
        t.ch = p[i];
    }
    g.tokens_.push_back(std::move(t));
  }
  return g;
}

// The pattern must cover the whole text, not just a part of it. Matching is case-sensitive.
bool GlobPattern::matches(std::string_view text) const {
  const std::u32string s = decode_utf8(text);
  auto one = [&](const Token& t, char32_t c) {
    switch (t.kind) {
      case Token::Kind::Literal:
        return t.ch == c;
      case Token::Kind::AnyOne:
        return true;
      case Token::Kind::Set: {
        bool in = false;
        for (const auto& [lo, hi] : t.ranges) {
          if (c >= lo && c <= hi) {
            in = true;
            break;
          }
        }
        return in != t.negated;
      }
      case Token::Kind::AnyRun:
        break;
    }
    return false;
  };
  // Single-character tokens and star runs: greedy matching with backtracking
  // to the latest star is complete and linear in practice.
  std::size_t ti = 0, si = 0;
  std::optional<std::size_t> star_t;
  std::size_t star_s = 0;
  while (si < s.size()) {
    if (ti < tokens_.size() && tokens_[ti].kind == Token::Kind::AnyRun) {
      // The star first takes nothing; its place and the text position are kept for a later retry.
      star_t = ti++;
      star_s = si;
    } else if (ti < tokens_.size() && one(tokens_[ti], s[si])) {
      ++ti;
      ++si;
    } else if (star_t) {
      // On a mismatch the latest star takes one more character and matching resumes after it. With
      // "a*bc" on "abbc", 'c' fails against the second 'b', so the star takes the first 'b' and
      // the rest fits. Earlier stars need no retry.
      ti = *star_t + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (ti < tokens_.size() && tokens_[ti].kind == Token::Kind::AnyRun) ++ti;
  // Tokens left over after trailing stars mean the text ended too early.
  return ti == tokens_.size();
}

namespace {

// The granted commands by plugin. Every key gets one entry for the window
// "main" on local pages, without a scope; "plugin:shell|execute" gets a
// second entry with command scope 1 (see build_command_authority).
struct PluginGrants {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

const std::vector<PluginGrants>& granted_commands() {
  // Built once, on the first call; the views in it point to string literals, which live as long as
  // the program.
  static const std::vector<PluginGrants> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
        "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
        "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "scale_factor", "theme", "title"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"shell", {"execute"}},
      {"vault",
       {"change_password", "create_client", "execute_procedure", "get_store_record", "initialize",
        "load_client", "remove_store_record", "save", "save_secret", "save_store_record"}},
  };
  return table;
}

// The webview list stays empty, so the entry can apply only through the window label.
GrantEntry main_window_entry(std::optional<ScopeId> scope = std::nullopt) {
  GrantEntry e;
  e.context = ExecutionContext::local();
  e.windows.push_back(GlobPattern::compile("main"));
  e.scope = scope;
  return e;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr shortens the count to what is there, so a text shorter than the prefix compares unequal
  // and doesn't throw.
  return s.substr(0, prefix.size()) == prefix;
}

// The page must fit first: a local entry needs a local page, any other needs a non-local page and
// a URL pattern that matches it. After that one matching window or webview label is enough. An
// entry with no labels at all never applies.
bool entry_applies(const GrantEntry& e, const CallOrigin& origin) {
  const bool context_ok =
      e.context.kind == ExecutionContext::Kind::Local
          ? origin.local_page
          : (!origin.local_page && e.context.url && e.context.url->matches(origin.page_url));
  if (!context_ok) return false;
  for (const auto& w : e.windows) {
    if (w.matches(origin.window_label)) return true;
  }
  for (const auto& w : e.webviews) {
    if (w.matches(origin.webview_label)) return true;
  }
  return false;
}

}  // namespace

// Builds keys such as "plugin:event|listen" from the table; these must have the same form as the
// keys callers pass to resolve_command, which looks them up unchanged.
CommandAuthority build_command_authority() {
  CommandAuthority a;
  for (const auto& pg : granted_commands()) {
    for (std::string_view cmd : pg.commands) {
      std::string key = std::string(kPluginCommandPrefix);
      key.append(pg.plugin).append("|").append(cmd);
      std::vector<GrantEntry> entries;
      entries.push_back(main_window_entry());
      // Both entries apply to the same callers, so the command itself is granted by either, and
      // the second adds the scope.
      if (key == "plugin:shell|execute") entries.push_back(main_window_entry(ScopeId{1}));
      a.allowed_commands.emplace(std::move(key), std::move(entries));
    }
  }
  // The shipped Tor program, started as the bundled sidecar, any arguments.
  Json tor = Json::object();
  tor["args"] = true;
  tor["name"] = "binaries/tor";
  tor["sidecar"] = true;
  // The id must equal the one given to the second shell entry above, or the command would be
  // granted without its scope.
  a.command_scopes.emplace(ScopeId{1}, Scope{{std::move(tor)}, {}});

  Scope urls;
  for (const char* glob : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    urls.allow.push_back(Json{{"url", glob}});
  }
  // Keyed by plugin name, so resolve_command attaches it to every granted command of that plugin,
  // not to a single one.
  a.global_scopes.emplace("opener", std::move(urls));
  // With this false, resolve_command lets keys without the plugin prefix through without looking
  // at the tables.
  a.has_app_manifest = false;
  return a;
}

std::string refusal_text(std::string_view key) {
  std::string s = "Command ";
  s.append(key).append(" not allowed by ACL");
  return s;
}

// Splits at the first bar: "plugin:shell|execute" gives "shell" and "execute". A missing bar or an
// empty part on either side gives an empty optional.
std::optional<PluginCommandName> split_plugin_command(std::string_view key) {
  if (!starts_with(key, kPluginCommandPrefix)) return std::nullopt;
  std::string_view rest = key.substr(kPluginCommandPrefix.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return PluginCommandName{rest.substr(0, bar), rest.substr(bar + 1)};
}

namespace {

// One list of every scope of the command, then of the global scope.
std::vector<const Json*> scope_values(const CommandAccess& access, std::vector<Json> Scope::*list) {
  std::vector<const Json*> out;
  for (const Scope* s : access.command_scopes)
    for (const Json& v : s->*list) out.push_back(&v);
  if (access.global_scope)
    for (const Json& v : access.global_scope->*list) out.push_back(&v);
  return out;
}

}  // namespace

std::vector<const Json*> CommandAccess::allowed_values() const { return scope_values(*this, &Scope::allow); }

std::vector<const Json*> CommandAccess::denied_values() const { return scope_values(*this, &Scope::deny); }

// An empty optional means refused; a value means granted, even if it carries no scopes. The access
// holds pointers into the authority, which must stay alive and unchanged while the access is used.
std::optional<CommandAccess> resolve_command(const CommandAuthority& authority,
                                             std::string_view key,
                                             const CallOrigin& origin) {
  const bool plugin = starts_with(key, kPluginCommandPrefix);
  if (!plugin && !authority.has_app_manifest) return CommandAccess{};

  // Denials come first: one that fits the caller refuses the call whatever the allowed entries
  // say.
  if (auto denied = authority.denied_commands.find(key);
      denied != authority.denied_commands.end()) {
    for (const auto& e : denied->second) {
      if (entry_applies(e, origin)) return std::nullopt;
    }
  }
  auto allowed = authority.allowed_commands.find(key);
  if (allowed == authority.allowed_commands.end()) return std::nullopt;

  CommandAccess access;
  for (const auto& e : allowed->second) {
    if (!entry_applies(e, origin)) continue;
    // The loop doesn't stop at the first fit, as later entries may bring further scopes.
    access.entries.push_back(&e);
    if (e.scope) {
      // An entry naming a missing scope grants nothing beyond the command.
      if (auto s = authority.command_scopes.find(*e.scope); s != authority.command_scopes.end()) {
        access.command_scopes.push_back(&s->second);
      }
    }
  }
  // The command is known, but none of its entries fits this window and page.
  if (access.entries.empty()) return std::nullopt;
  if (auto name = split_plugin_command(key)) {
    if (auto g = authority.global_scopes.find(name->plugin); g != authority.global_scopes.end()) {
      access.global_scope = &g->second;
    }
  }
  return access;
}

std::optional<std::string> check_command(const CommandAuthority& authority,
                                         std::string_view key,
                                         const CallOrigin& origin) {
  if (resolve_command(authority, key, origin)) return std::nullopt;
  return refusal_text(key);
}

// Uses the one label for both window and webview, and passes no page address.
std::optional<std::string> check_plugin_command(const CommandAuthority& authority,
                                                std::string_view key,
                                                std::string_view window_label,
                                                bool local_page) {
  return check_command(authority, key, CallOrigin{window_label, window_label, local_page, {}});
}

}  // namespace zelvor::config
