/*
 * Opens a URL after a chain of checks: the grant is resolved for the calling window, the argument
 * is normalized, and the result is matched against that grant's allowed and denied globs. The
 * launcher receives the same normalized text that was matched, so the two cannot differ. Once the
 * command is recognised, each outcome is answered and returns true.
 */
#include "reply.hpp"
#include "zelvor/shell/plugins.hpp"

#include <cctype>
#include <stdexcept>

namespace zelvor::shell {

std::optional<std::string> normalize_url(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
  std::string out(url);
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    out[i] = static_cast<char>(std::tolower(c));
  }
  return out;
}

namespace {

bool matches_any(const std::vector<const Json*>& values, std::string_view url) {
  for (const Json* v : values) {
    if (!v->is_object()) continue;
    auto glob = v->find("url");
    if (glob == v->end() || !glob->is_string()) continue;
    try {
      if (config::GlobPattern::compile(glob->get<std::string>()).matches(url)) return true;
    } catch (const std::invalid_argument&) {
      // A malformed pattern admits nothing.
    }
  }
  return false;
}

}  // namespace

// A denied match outweighs an allowed one, and an empty allowed list admits nothing.
bool url_in_scope(const config::CommandAccess& access, std::string_view url) {
  return matches_any(access.allowed_values(), url) && !matches_any(access.denied_values(), url);
}

bool OpenerPlugin::handle(const std::string& command, Invocation&& inv) {
  if (command != "open_url") return false;
  const std::string key = "plugin:opener|open_url";
  if (!authority_) {
    detail::fail(inv, config::refusal_text(key));
    return true;
  }
  // Resolved here because the scope values of this grant are needed further down to judge the URL.
  const auto access = config::resolve_command(
      *authority_, key, config::CallOrigin{inv.window_label, inv.window_label, inv.local_page, {}});
  if (!access) {
    detail::fail(inv, config::refusal_text(key));
    return true;
  }
  const Json* url_arg = detail::arg(inv, "url");
  if (!url_arg || !url_arg->is_string()) {
    detail::fail(inv, detail::invalid_arg(command, "url", "a text"));
    return true;
  }
  // A null `with` counts as absent and passes; any other value, of whatever type, is refused.
  if (detail::arg(inv, "with")) {
    detail::fail(inv, "opening a URL with a chosen program is not offered");
    return true;
  }
  const std::string& raw = url_arg->get_ref<const std::string&>();
  const auto url = normalize_url(raw);
  // The order matters: `*url` may be read only once it is known to hold a value.
  if (!url || !url_in_scope(*access, *url)) {
    detail::fail(inv, "URL not allowed by the opener's scope: " + raw);
    return true;
  }
  if (!launcher_) {
    detail::fail(inv, "no system handler to open URLs with");
    return true;
  }
  if (auto error = launcher_(*url)) {
    detail::fail(inv, *error);
  } else {
    detail::answer(inv, nullptr);
  }
  return true;
}

}  // namespace zelvor::shell
