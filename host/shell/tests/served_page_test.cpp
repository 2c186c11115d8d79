// Serving of the table compiled into the program.
#include <zelvor/config/context.hpp>
#include <zelvor/shell/protocol.hpp>

#include <gtest/gtest.h>

#include <regex>

namespace zelvor::shell {
namespace {

// The index page's nonce differs from answer to answer as far as the test knows, so it reads the
// digits out of the served body and builds the expected policy around them. The policy is then
// compared as one whole string, so order and spacing count.
TEST(ServedPage, PolicyOfThePageCarriesTheScriptHashesAndOneStyleNonce) {
  config::EmbeddedFileTable t = config::embedded_frontend_table();
  ProtocolResponse r = serve_embedded(t, config::kContentSecurityPolicy, "/");
  ASSERT_EQ(r.key, "/index.html");
  EXPECT_EQ(r.content_type, "text/html");
  // The match keeps iterators into r.body, so r has to stay unchanged until m[1] has been read.
  std::smatch m;
  std::regex nonce("<style nonce=\"([0-9]+)\"");
  ASSERT_TRUE(std::regex_search(r.body, m, nonce));
  std::string script_src = "script-src 'self' 'wasm-unsafe-eval'";
  // Hashes follow in the table's own order, each after one space.
  for (const auto& h : t.global_hashes()) script_src += " " + h.source;
  EXPECT_EQ(*r.content_security_policy,
            "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost wss: ws: https:; "
            "img-src 'self' data: https:; style-src 'self' 'unsafe-inline' 'nonce-" +
                m[1].str() + "'; " + script_src);
}

TEST(ServedPage, EveryFileAnswersWithItsTypeAndScriptsWithoutPolicy) {
  config::EmbeddedFileTable t = config::embedded_frontend_table();
  for (const auto& [key, file] : t.files()) {
    ProtocolResponse r = serve_embedded(t, config::kContentSecurityPolicy, key);
    EXPECT_EQ(r.key, key);
    EXPECT_EQ(r.content_type, content_type_for(key));
    EXPECT_NE(r.content_type, "application/octet-stream") << key;
    // A key such as "/index.html" must carry a policy, "/app.js" must not.
    EXPECT_EQ(r.content_security_policy.has_value(), key.ends_with(".html")) << key;
  }
}

}  // namespace
}  // namespace zelvor::shell
