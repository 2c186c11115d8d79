// The table compiled into the program, made from the built front-end.
#include <zelvor/config/embedded.hpp>
#include <zelvor/tools/embed.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace zelvor::config {
namespace {

bool ends_with(const std::string& s, const std::string& e) {
  // The size test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the ending.
  return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

TEST(FrontendTable, ScriptHashesAreTheDigestsOfTheDecompressedScripts) {
  EmbeddedFileTable t = embedded_frontend_table();
  // Filled in the map's key order, which is also the order the global list must have for the
  // comparison below to hold.
  std::vector<PolicyHash> expected;
  for (const auto& [key, file] : t.files()) {
    if (!ends_with(key, ".js")) continue;
    auto body = t.get(key);
    ASSERT_TRUE(body) << key;
    expected.push_back({PolicyHash::Kind::Script, tools::sha256_source(*body)});
  }
  // Without this, a table with no scripts would pass by comparing two empty lists.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(t.global_hashes(), expected);
  // policy_hashes appends the page's own list to the global one, so equality also means that the
  // page adds none.
  EXPECT_TRUE(t.policy_hashes("/index.html") == expected);
}

TEST(FrontendTable, PageCarriesTheStylePlaceholderAndNoPolicyOfItsOwn) {
  EmbeddedFileTable t = embedded_frontend_table();
  auto page = t.get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<style nonce=\"" + std::string(STYLE_NONCE_PLACEHOLDER) + "\""), std::string::npos);
  EXPECT_EQ(page->find(SCRIPT_NONCE_PLACEHOLDER), std::string::npos);
  EXPECT_EQ(page->find("Content-Security-Policy"), std::string::npos);
  EXPECT_NE(page->find("id=\"native-splash\""), std::string::npos);
  EXPECT_NE(page->find("id=\"root\""), std::string::npos);
  // Once style-src carries a nonce, browsers ignore 'unsafe-inline', and an attribute cannot carry
  // a nonce, so such styles would be blocked.
  EXPECT_EQ(page->find(" style=\""), std::string::npos);  // no style attributes
  // The page must have an entry even though its list is empty; at() would throw without one.
  ASSERT_TRUE(t.page_hashes().count("/index.html"));
  EXPECT_TRUE(t.page_hashes().at("/index.html").empty());
}

TEST(FrontendTable, EveryFileThePageNamesIsInTheTable) {
  EmbeddedFileTable t = embedded_frontend_table();
  // Kept in a named string because the regex iterators point into it.
  std::string page = *t.get("/index.html");
  std::regex ref("(?:src|href)=\"(/assets/[^\"]+)\"");
  std::set<std::string> kinds;
  for (std::sregex_iterator it(page.begin(), page.end(), ref), end; it != end; ++it) {
    std::string key = (*it)[1];
    EXPECT_TRUE(t.contains(key)) << key;
    kinds.insert(key.substr(key.rfind('.')));
  }
  // Also proves that the loop found something: a page whose references no longer fit the pattern
  // would leave this set empty.
  EXPECT_EQ(kinds, (std::set<std::string>{".css", ".js", ".svg"}));
}

}  // namespace
}  // namespace zelvor::config
