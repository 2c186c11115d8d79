/*
 * Pins the values the host is built from and the parsers behind them. The policy is checked twice,
 * as one exact text and as a sequence of directive names. The context tests each build a fresh
 * AppContext, from an empty file table except where the table itself is tested, and read its
 * fields, plugin settings and grant answers. The parser tests run good and bad texts through
 * parse_url and parse_semver, and the last test ties the bridge scripts to the constants that name
 * the binary route.
 */
#include <zelvor/config/context.hpp>

#include <gtest/gtest.h>

namespace zelvor::config {
namespace {

TEST(ContentSecurityPolicy, ExactText) {
  EXPECT_EQ(kContentSecurityPolicy,
            "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost wss: ws: https:; "
            "img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'wasm-unsafe-eval'");
}

TEST(ContentSecurityPolicy, FiveDirectivesInOrderWithoutTrailingSemicolon) {
  std::string_view p = kContentSecurityPolicy;
  EXPECT_NE(p.back(), ';');
  std::vector<std::string> names;
  std::size_t start = 0;
  // Cuts the policy at each "; ". The first part, "default-src 'self'", is 18 characters long, so
  // semi is 18 and the next search starts at 20, where "connect-src" begins.
  while (true) {
    auto semi = p.find("; ", start);
    // The last directive has no separator after it; a count of npos makes substr run to the end of
    // the text.
    auto part = p.substr(start, semi == std::string_view::npos ? p.npos : semi - start);
    names.emplace_back(part.substr(0, part.find(' ')));
    // Leaves only after the name is stored, so the final directive is in the list too.
    if (semi == std::string_view::npos) break;
    start = semi + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "connect-src", "img-src", "style-src",
                                             "script-src"}));
}

TEST(AppContext, FixedValues) {
  AppContext ctx = build_app_context(EmbeddedFileTable{});
  const HostConfig& c = ctx.config;
  EXPECT_EQ(c.product_name, "Zelvor");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.identifier, "org.zelvor.desktop");
  EXPECT_FALSE(c.main_binary_name);
  EXPECT_TRUE(c.windows.empty());
  EXPECT_EQ(c.security.csp, kContentSecurityPolicy);
  EXPECT_FALSE(c.security.dev_csp);
  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_TRUE(c.security.allow_csp_modification);
  EXPECT_FALSE(c.security.asset_protocol);
  EXPECT_FALSE(c.security.isolation_layer);
  EXPECT_TRUE(c.security.capabilities.empty());
  EXPECT_FALSE(c.security.headers);
  EXPECT_FALSE(c.tray_icon);
  EXPECT_TRUE(c.with_global_api);
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.dev_url.scheme, "http");
  EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                               "icons/128x128@2x.png", "icons/icon.icns",
                                               "icons/icon.ico"}));
  EXPECT_EQ(c.external_bin, std::vector<std::string>{"binaries/tor"});

  EXPECT_EQ(ctx.package.name, "Zelvor");
  // The package version is the parsed form of the "0.1.0" text checked above, with empty
  // pre-release and build parts.
  EXPECT_EQ(ctx.package.version, (SemVer{0, 1, 0, "", ""}));
  EXPECT_EQ(ctx.package.authors, "you");
  EXPECT_EQ(ctx.package.crate_name, "desktop");
  EXPECT_FALSE(ctx.package.description.empty());

  EXPECT_EQ(ctx.default_window_icon.width, 32u);
  EXPECT_EQ(ctx.default_window_icon.height, 32u);
  // 32 * 32 pixels at 4 bytes each give 4096.
  EXPECT_EQ(ctx.default_window_icon.size(), 4096u);
  EXPECT_FALSE(ctx.app_icon);
  EXPECT_FALSE(ctx.tray_icon);
  // Stops the test on a wrong count, since the next line indexes the first script.
  ASSERT_EQ(ctx.global_api_scripts.size(), 1u);
  EXPECT_NE(ctx.global_api_scripts[0].find("__ZELVOR_IPC__"), std::string_view::npos);
}

TEST(AppContext, PluginSettingsHoldTwoEntries) {
  AppContext ctx = build_app_context(EmbeddedFileTable{});
  EXPECT_EQ(ctx.config.plugins.size(), 2u);
  EXPECT_EQ(ctx.config.plugin_settings("devtools"), nlohmann::json({{"enabled", false}}));
  EXPECT_TRUE(ctx.config.plugin_settings("vault").is_null());
  // The vault entry exists but holds null, so plugin_settings alone cannot tell it from a missing
  // entry; contains() can, here and for the opener below.
  EXPECT_TRUE(ctx.config.plugins.contains("vault"));
  // A plugin without an entry is handed null.
  EXPECT_TRUE(ctx.config.plugin_settings("opener").is_null());
  EXPECT_FALSE(ctx.config.plugins.contains("opener"));
}

TEST(AppContext, TakesOwnershipOfTheTable) {
  // Static because EmbeddedFile is a bare pointer and size, and no storage owner is passed with
  // the table. The bytes need not be a brotli stream, as contains() looks at keys only.
  static const std::uint8_t bytes[] = {1, 2, 3};
  EmbeddedFileTable::Files files;
  files["/index.html"] = {bytes, sizeof bytes};
  AppContext ctx = build_app_context(EmbeddedFileTable(files, {}, {}));
  EXPECT_TRUE(ctx.assets.contains("/index.html"));
}

// One refusal for each condition of a grant: a command that is not in the table, a window other
// than "main", and a page that is not local.
TEST(AppContext, PluginCommandsPassTheGrantTable) {
  AppContext ctx = build_app_context(EmbeddedFileTable{});
  struct Case {
    const char* key;
    const char* window;
    bool local;
    bool allowed;
  } cases[] = {
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:window|inner_size", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:event|listen", "other", true, false},
      {"plugin:event|listen", "main", false, false},
  };
  for (const auto& c : cases) {
    auto r = ctx.check_plugin_command(c.key, c.window, c.local);
    EXPECT_EQ(!r.has_value(), c.allowed) << c.key << " " << c.window << " " << c.local;
    if (r) EXPECT_EQ(*r, std::string("Command ") + c.key + " not allowed by ACL");
  }
}

// The scheme is lower-cased, user info is dropped and an IPv6 host keeps its brackets. A colon
// with nothing after it counts as no port, while 90500 is refused because it exceeds the 16-bit
// limit of 65535. An empty host, a space in the host, a missing "://" and a scheme that is empty
// or starts with a digit are refused as well.
TEST(ParseUrl, Cases) {
  struct Case {
    const char* text;
    bool ok;
    const char* scheme;
    const char* host;
    int port;  // -1: none
  } cases[] = {
      {"socks5://127.0.0.1:9050", true, "socks5", "127.0.0.1", 9050},
      {"SOCKS5://localhost", true, "socks5", "localhost", -1},
      {"http://localhost:1420/path?q", true, "http", "localhost", 1420},
      {"http://user:pw@host:1", true, "http", "host", 1},
      {"http://[::1]:8080", true, "http", "[::1]", 8080},
      {"socks5://127.0.0.1:90500", false, "", "", -1},
      {"socks5://127.0.0.1:", true, "socks5", "127.0.0.1", -1},
      {"socks5://:9050", false, "", "", -1},
      {"127.0.0.1:9050", false, "", "", -1},
      {"socks5:127.0.0.1", false, "", "", -1},
      {"://host", false, "", "", -1},
      {"5ocks://host", false, "", "", -1},
      {"http://ho st", false, "", "", -1},
      {"", false, "", "", -1},
  };
  for (const auto& c : cases) {
    UrlParse r = parse_url(c.text);
    // Ends the test on a mismatch, because the checks below dereference the URL.
    ASSERT_EQ(r.url.has_value(), c.ok) << c.text << " " << r.error;
    if (!c.ok) {
      EXPECT_FALSE(r.error.empty());
      continue;
    }
    EXPECT_EQ(r.url->scheme, c.scheme) << c.text;
    EXPECT_EQ(r.url->host, c.host) << c.text;
    // -1 can stand for "no port" since no 16-bit port has that value.
    EXPECT_EQ(r.url->port ? int(*r.url->port) : -1, c.port) << c.text;
  }
}

TEST(ParseSemver, Cases) {
  EXPECT_EQ(parse_semver("0.1.0"), (SemVer{0, 1, 0, "", ""}));
  EXPECT_EQ(parse_semver("1.22.333-rc.1+b7"), (SemVer{1, 22, 333, "rc.1", "b7"}));
  // Refused here are missing or empty parts, a leading zero, a dash with no pre-release after it,
  // a letter for a number, and a fourth number.
  for (const char* bad : {"", "1", "1.2", "1.2.", "01.2.3", "1.2.3-", "1.2.x", "1.2.3.4"})
    EXPECT_THROW(parse_semver(bad), std::invalid_argument) << bad;
}

// The bridge channel's script names the binary route as the shell serves it.
TEST(BridgeChannel, NamesTheBinaryRouteAsTheShellServesIt) {
  const std::string_view channel = bridge_channel_script();
  // The quotes are part of the search, so the script must hold the path as a complete string
  // literal and not just as a piece of a longer one.
  EXPECT_NE(channel.find("\"" + std::string(kBinaryCallPath) + "\""), std::string_view::npos);
  EXPECT_NE(channel.find("\"" + std::string(kChannelTokenHeader) + "\""), std::string_view::npos);
  // One slot for the token, which the shell fills in.
  const auto slot = channel.find(kChannelTokenSlot);
  // Must stop here on npos: npos + 1 wraps to 0, and the next search would then start at the
  // beginning.
  ASSERT_NE(slot, std::string_view::npos);
  EXPECT_EQ(channel.find(kChannelTokenSlot, slot + 1), std::string_view::npos);
  // The page's own world never learns it.
  EXPECT_EQ(page_bridge_script().find(kChannelTokenSlot), std::string_view::npos);
}

}  // namespace
}  // namespace zelvor::config
