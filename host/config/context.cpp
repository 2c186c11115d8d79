/*
 * Puts together the application context the host starts with: configuration, embedded files,
 * window icon, package details and command authority. Fixed values pass through the URL and
 * version parsers on the way, and a malformed one stops the build of the context with an
 * exception. The URL parser itself reports errors in its result, while the version parser throws.
 * Once built, the context answers plugin command checks by handing them to its authority.
 */
#include <zelvor/config/context.hpp>

#include <cctype>
#include <charconv>

extern "C" {
// The two symbols mark the start and the end of the icon bytes; their distance is the only source
// of the length.
extern const std::uint8_t zelvor_window_icon_rgba[];
extern const std::uint8_t zelvor_window_icon_rgba_end[];
}

namespace zelvor::config {

namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

UrlParse url_error(std::string e) { return UrlParse{std::nullopt, std::move(e)}; }

// Development server of the front-end on the developer's machine; a release
// build never loads it.
constexpr std::string_view kDevUrl = "http://localhost:1420";

}  // namespace

UrlParse parse_url(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return url_error("relative URL without a base");
  std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return url_error("invalid scheme");
  for (char c : scheme)
    if (!is_scheme_char(c)) return url_error("invalid scheme");
  std::string_view rest = text.substr(colon + 1);
  // Forms without an authority, such as "mailto:a", are refused here.
  if (rest.substr(0, 2) != "//") return url_error("URL has no authority");
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // User information is dropped, up to the last '@', so that its colon isn't taken for the port
  // separator.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::optional<std::uint16_t> port;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return url_error("invalid IPv6 address");
    // The brackets stay part of the host. "[::1]:80" gives host "[::1]" and port text "80";
    // searching for a colon first would cut inside the address.
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return url_error("invalid port number");
      port_text = after.substr(1);
    }
  } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port_text = authority.substr(pc + 1);
  }
  if (host.empty()) return url_error("empty host");
  for (char c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || c == '%' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '|' ||
        u == 0x7f)
      return url_error("invalid domain character");
  }
  // A missing port and a bare trailing colon, as in "host:", both leave the port unset.
  if (!port_text.empty()) {
    // Parsed wider than 16 bits so that 70000 is read in full and then refused by the range check,
    // not cut down to a wrong port.
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || p != port_text.data() + port_text.size() || value > 65535)
      return url_error("invalid port number");
    port = static_cast<std::uint16_t>(value);
  }
  Url url;
  for (char c : scheme) url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  url.host = std::string(host);
  url.port = port;
  url.path = std::string(path);
  return UrlParse{std::move(url), {}};
}

// Splits off the build metadata first, because it may itself contain '-'. "1.2.3-rc.1+a-b" gives
// build "a-b", then pre-release "rc.1", then the numbers 1, 2 and 3. Malformed text throws
// std::invalid_argument.
SemVer parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (v.build.empty()) throw std::invalid_argument("empty build metadata");
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (v.pre.empty()) throw std::invalid_argument("empty pre-release");
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    std::string_view num = i < 2 ? rest.substr(0, dot) : rest;
    if (i < 2 && dot == std::string_view::npos)
      throw std::invalid_argument("unexpected end of input while parsing version");
    // A single 0 is valid, but a leading zero as in "01" is not.
    if (num.empty() || (num.size() > 1 && num[0] == '0'))
      throw std::invalid_argument("invalid version number");
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), *parts[i]);
    if (ec != std::errc{} || p != num.data() + num.size())
      throw std::invalid_argument("invalid version number");
    if (i < 2) rest.remove_prefix(dot + 1);
  }
  return v;
}

// Returns null both for an unknown plugin and for one whose stored settings are null, so callers
// can't tell these apart.
nlohmann::json HostConfig::plugin_settings(std::string_view name) const {
  auto it = plugins.find(std::string(name));
  return it == plugins.end() ? nlohmann::json(nullptr) : *it;
}

std::optional<std::string> AppContext::check_plugin_command(std::string_view key,
                                                            std::string_view window_label,
                                                            bool local_page) const {
  // Without an authority every command is refused, so a context that isn't fully built grants
  // nothing.
  if (authority) return zelvor::config::check_plugin_command(*authority, key, window_label, local_page);
  return "Command " + std::string(key) + " not allowed by ACL";
}

Icon default_window_icon() {
  Icon icon{32, 32, zelvor_window_icon_rgba};
  // A replaced icon of another size is caught here, before its bytes are used with the fixed width
  // and height.
  if (std::size_t(zelvor_window_icon_rgba_end - zelvor_window_icon_rgba) != icon.size())
    throw std::logic_error("window icon is not 32 by 32 RGBA");
  return icon;
}

AppContext build_app_context(EmbeddedFileTable assets) {
  HostConfig cfg;
  // 1. identity
  cfg.product_name = std::string(kProductName);
  cfg.version = std::string(kVersion);
  cfg.identifier = std::string(kIdentifier);
  // 2. application: no configured window, the page policy and its settings
  cfg.security.csp = std::string(kContentSecurityPolicy);
  // 3. build
  UrlParse dev = parse_url(kDevUrl);
  // The parser doesn't throw, so its result must be tested before the URL is taken out of it.
  if (!dev.url) throw std::invalid_argument("development server address: " + dev.error);
  cfg.dev_url = *dev.url;
  cfg.frontend_dist = "../dist";
  // 4. packaging
  cfg.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
               "icons/icon.ico"};
  cfg.external_bin = {"binaries/tor"};
  // 5. plugins
  cfg.plugins = nlohmann::json::object();
  cfg.plugins["devtools"] = nlohmann::json{{"enabled", false}};
  // The entry records the plugin as present without giving it settings.
  cfg.plugins[std::string(kVaultPluginName)] = nullptr;

  AppContext ctx;
  // cfg is moved from here on; later changes must go through ctx.config.
  ctx.config = std::move(cfg);
  // 6. the embedded files
  ctx.assets = std::move(assets);
  ctx.default_window_icon = default_window_icon();
  // 7. package details
  ctx.package.name = std::string(kProductName);
  ctx.package.version = parse_semver(kVersion);
  ctx.package.authors = "you";
  ctx.package.description = "An end-to-end encrypted messenger over Nostr";
  ctx.package.crate_name = "desktop";
  // 8. command authority
  ctx.authority = std::make_shared<const CommandAuthority>(build_command_authority());
  ctx.global_api_scripts = {page_bridge_script()};
  return ctx;
}

}  // namespace zelvor::config
