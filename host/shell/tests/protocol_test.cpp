/*
 * Serves pages and assets from an embedded file table and checks the key, content type, body and
 * policy header of the answers. A request path is decoded, resolved to a key in the table, and for
 * HTML the policy is completed with nonces and hashes while the page's placeholders are replaced
 * by the same nonces. The fixture builds a small table for these steps; policy completion, percent
 * decoding and the random source are also tested alone. Where exact text matters, a counter takes
 * the place of the random source.
 */
#include <zelvor/config/context.hpp>
#include <zelvor/shell/protocol.hpp>

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace zelvor::shell {
namespace {

using testing::FixtureDist;

// The style element has no nonce attribute here, yet the tests below find one in the served body.
const char* kPage =
    "<!doctype html><html><head><style>body{background:#111827}</style>"
    "<script type=\"module\" src=\"/assets/app-AbC-1.js\"></script></head>"
    "<body><div id=\"root\"></div></body></html>";

struct ServingTest : ::testing::Test {
  FixtureDist dist;
  config::EmbeddedFileTable table;
  // The table is taken only after the last file has been added. The wasm content is given with its
  // length, because a plain literal would end at its first byte, which is zero.
  void SetUp() override {
    dist.add("index.html", kPage)
        .add("assets/app-AbC-1.js", "console.log('app')")
        .add("assets/site-Zz9.css", "p{}")
        .add("assets/logo-Q1.svg", "<svg/>")
        .add("assets/mod-Ww2.wasm", std::string("\0asm\1\0\0\0", 8))
        .add("assets/data.bin", "raw")
        .add("chat.html", "<p>chat page</p>")
        .add("docs/index.html", "<p>docs</p>")
        .add("caf\xC3\xA9.txt", "accent");
    table = dist.table();
  }
};

// A path finds a file by its own name, with .html added (/chat), or as a folder with an index page
// (/docs). The other paths listed here get the main page, so an address such as /chat/settings
// still loads the app. Decoding comes before the lookup: %2F acts as a slash, and %2e%2e becomes a
// plain ".." that matches no key.
TEST_F(ServingTest, PathsResolveToKeys) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},
      {"/chat/settings", "/index.html"},
      {"/chat/settings/", "/index.html"},
      {"/chat", "/chat.html"},
      {"/chat/", "/chat.html"},
      {"/docs", "/docs/index.html"},
      {"/assets/app-AbC-1.js", "/assets/app-AbC-1.js"},
      {"/assets/app-AbC-1.js/", "/assets/app-AbC-1.js"},
      {"/assets/%61pp-AbC-1.js", "/assets/app-AbC-1.js"},
      {"/assets%2Fsite-Zz9.css", "/assets/site-Zz9.css"},
      {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt"},
      {"/caf%E9.txt", "/index.html"},  // invalid UTF-8 becomes U+FFFD: no match
      {"//", "/index.html"},
      {"/assets/", "/index.html"},
      {"/../index.html", "/index.html"},
      {"/%2e%2e/etc/passwd", "/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_key(table, c.path), c.key) << "path " << c.path;
}

// A path that falls back to the main page is typed by the file found, not by the path asked for:
// /chat/settings is HTML and carries the policy.
TEST_F(ServingTest, ContentTypesAndThePolicyHeaderOnlyOnHtml) {
  struct Case {
    const char* path;
    const char* type;
    bool policy;
  } cases[] = {
      {"/", "text/html", true},
      {"/chat/settings", "text/html", true},
      {"/docs", "text/html", true},
      {"/assets/app-AbC-1.js", "text/javascript", false},
      {"/assets/site-Zz9.css", "text/css", false},
      {"/assets/logo-Q1.svg", "image/svg+xml", false},
      {"/assets/mod-Ww2.wasm", "application/wasm", false},
      {"/assets/data.bin", "application/octet-stream", false},
  };
  for (const auto& c : cases) {
    ProtocolResponse r = serve_embedded(table, config::kContentSecurityPolicy, c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    EXPECT_EQ(r.content_security_policy.has_value(), c.policy) << c.path;
  }
  EXPECT_EQ(serve_embedded(table, config::kContentSecurityPolicy, "/assets/mod-Ww2.wasm").body,
            std::string("\0asm\1\0\0\0", 8));
}

TEST_F(ServingTest, CompletedPolicyWithAFixedNonce) {
  // The first draw is the largest 64-bit value, so the nonce must be written as an unsigned
  // decimal with all 20 digits. A second draw would end in 614 and show up in the comparison.
  std::uint64_t next = 18446744073709551615ull;
  ProtocolResponse r =
      serve_embedded(table, config::kContentSecurityPolicy, "/", true, [&] { return next--; });
  // The style directive gains the nonce, and the script directive gains only the hash of the
  // script file, since the page has no placeholder for a script nonce.
  EXPECT_EQ(*r.content_security_policy,
            "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost wss: ws: https:; "
            "img-src 'self' data: https:; "
            "style-src 'self' 'unsafe-inline' 'nonce-18446744073709551615'; "
            "script-src 'self' 'wasm-unsafe-eval' " +
                tools::sha256_source("console.log('app')"));
  EXPECT_NE(r.body.find("<style nonce=\"18446744073709551615\">"), std::string::npos);
  EXPECT_EQ(r.body.find(config::STYLE_NONCE_PLACEHOLDER), std::string::npos);
}

TEST_F(ServingTest, EveryAnswerHasItsOwnNonceEqualInHeaderAndPage) {
  std::regex header_nonce("'nonce-([0-9]+)'");
  std::regex page_nonce("<style nonce=\"([0-9]+)\"");
  std::set<std::string> seen;
  for (const char* path : {"/", "/", "/chat/settings", "/index"}) {
    ProtocolResponse r = serve_embedded(table, config::kContentSecurityPolicy, path);
    // The matches point into the strings of the response, so they may be used only while it lives.
    std::smatch h, p;
    ASSERT_TRUE(std::regex_search(*r.content_security_policy, h, header_nonce)) << path;
    ASSERT_TRUE(std::regex_search(r.body, p, page_nonce)) << path;
    EXPECT_EQ(h[1], p[1]) << path;
    // The paths all lead to the same page, so a nonce stored with the page or reused between
    // answers would fail to insert here.
    EXPECT_TRUE(seen.insert(h[1]).second) << "nonce repeated: " << h[1];
  }
}

// With the flag off, header and body stay untouched together. Replacing the placeholder in the
// page alone would give it a nonce that the header doesn't name.
TEST_F(ServingTest, UnmodifiablePolicyIsSentAsConfigured) {
  ProtocolResponse r = serve_embedded(table, config::kContentSecurityPolicy, "/", false);
  EXPECT_EQ(*r.content_security_policy, config::kContentSecurityPolicy);
  EXPECT_NE(r.body.find(config::STYLE_NONCE_PLACEHOLDER), std::string::npos);
}

// A missing directive is created with 'self' and leaves default-src as it was, while an existing
// one is extended at its end, nonces before hashes. Script placeholders draw before style
// placeholders, so in the second case the script gets 1 and the style 2.
TEST(CompletePolicy, Cases) {
  using config::PolicyHash;
  const std::string S(config::SCRIPT_NONCE_PLACEHOLDER), T(config::STYLE_NONCE_PLACEHOLDER);
  struct Case {
    std::string policy, page;
    std::vector<PolicyHash> hashes;
    std::string expected_policy, expected_page;
  } cases[] = {
      // Nothing to add: the policy is only rewritten in its own form.
      {"default-src 'self' ;  img-src  data:", "<p></p>", {}, "default-src 'self'; img-src data:", "<p></p>"},
      // Directives are created when missing, with 'self' first.
      {"default-src 'none'", "<script nonce=\"" + S + "\"></script><style nonce=\"" + T + "\">",
       {{PolicyHash::Kind::Style, "'sha256-st'"}},
       "default-src 'none'; script-src 'self' 'nonce-1'; style-src 'self' 'nonce-2' 'sha256-st'",
       "<script nonce=\"1\"></script><style nonce=\"2\">"},
      // Each placeholder gets its own nonce, in the order they stand.
      {"script-src 'self'", S + S, {{PolicyHash::Kind::Script, "'sha256-a'"}},
       "script-src 'self' 'nonce-1' 'nonce-2' 'sha256-a'", "12"},
      // Hashes alone still extend the directive.
      {"script-src 'none'", "", {{PolicyHash::Kind::Script, "'sha256-a'"}},
       "script-src 'none' 'self' 'sha256-a'", ""},
  };
  for (auto& c : cases) {
    // The counter starts anew for each case, so the first nonce drawn is 1.
    std::uint64_t n = 0;
    // The page is rewritten in place, so each case works on a copy and compares it afterwards.
    std::string page = c.page;
    EXPECT_EQ(complete_policy(c.policy, page, c.hashes, [&] { return ++n; }), c.expected_policy)
        << c.policy;
    EXPECT_EQ(page, c.expected_page) << c.policy;
  }
}

// A percent sign without two hex digits stays as text. The decoded bytes are then read as UTF-8: a
// sequence cut short, such as E2 82, gives one replacement character, but in ED A0 80 no byte can
// join the one before it, so it gives three.
TEST(PercentDecode, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"%41b", "Ab"},
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%E2%82", "\xEF\xBF\xBD"},
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"a%20b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_lossy(c.in), c.out) << c.in;
}

TEST(Nonce, FromTheSystemRandomSource) {
  std::set<std::uint64_t> s;
  for (int i = 0; i < 16; ++i) s.insert(os_random_nonce());
  // With 16 draws, at least 15 must differ; a single repeat is tolerated.
  EXPECT_GT(s.size(), 14u);
}

}  // namespace
}  // namespace zelvor::shell
