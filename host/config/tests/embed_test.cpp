/*
 * Tests the step that turns a front-end build directory into the embedded table, from the small
 * helpers up to the generated sources. The helpers come first: policy hashes, style nonces, inline
 * script hashes and the brotli round trip. The later tests write small front-ends into a temporary
 * directory, run prepare_table on them, and then either load the result through to_runtime_table
 * or write it out with write_sources. Expected values there are built with the same helpers, so
 * the helper tests are what anchors them.
 */
#include <zelvor/config/embedded.hpp>
#include <zelvor/tools/embed.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <random>

namespace zelvor::tools {
namespace {

namespace fs = std::filesystem;
using config::PolicyHash;
using config::STYLE_NONCE_PLACEHOLDER;

// Starts with a space so that it can be placed directly behind the tag name "<style".
std::string placeholder_attr() {
  return " nonce=\"" + std::string(STYLE_NONCE_PLACEHOLDER) + "\"";
}

// A directory that lives as long as the test's scope. The random number in its name keeps
// concurrent runs apart, and the destructor removes the whole tree, also when an ASSERT leaves the
// test early.
struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("zelvor-embed-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories((path / rel).parent_path());
    // Binary mode keeps line ends as given, which matters because hashes are taken over the exact
    // bytes. The stream is a temporary, so the file is flushed and closed at the end of this
    // statement.
    std::ofstream(path / rel, std::ios::binary) << content;
  }
};

// Literal digests, not a second computation, fix the whole form: single quotes, the "sha256-"
// prefix and padded base64 in the standard alphabet with "+" and "/".
TEST(Sha256Source, KnownAnswers) {
  EXPECT_EQ(sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

// The tag name matches in either case and keeps its spelling, and the nonce goes in front of the
// other attributes. A tag that already has a nonce stays as it is, and "<stylex>" shows that a
// mere prefix is no match.
TEST(AddStyleNonces, Cases) {
  const std::string n = placeholder_attr();
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<style>a{}</style>", "<style" + n + ">a{}</style>"},
      {"<STYLE media=\"x\">a{}</STYLE>", "<STYLE" + n + " media=\"x\">a{}</STYLE>"},
      {"<style nonce=\"k\">a{}</style>", "<style nonce=\"k\">a{}</style>"},
      {"<style>a</style><p></p><style>b</style>",
       "<style" + n + ">a</style><p></p><style" + n + ">b</style>"},
      {"<link rel=\"stylesheet\" href=\"/x.css\"><stylex>", "<link rel=\"stylesheet\" href=\"/x.css\"><stylex>"},
      {"no styles", "no styles"},
  };
  for (const auto& c : cases) EXPECT_EQ(add_style_nonces(c.in), c.out) << c.in;
}

// A script counts as inline when it has no src attribute; data-src is a different attribute, so
// the fourth script is hashed. The hash covers just the text between the tags, and results follow
// page order.
TEST(InlineScriptHashes, OnlyScriptsWithoutSrc) {
  auto h = inline_script_hashes(
      "<script type=\"module\" src=\"/assets/a.js\"></script>"
      "<script>one()</script>"
      "<SCRIPT type='text/javascript'>two()</SCRIPT>"
      "<script data-src=\"x\">three()</script>");
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0], (PolicyHash{PolicyHash::Kind::Script, sha256_source("one()")}));
  EXPECT_EQ(h[1], (PolicyHash{PolicyHash::Kind::Script, sha256_source("two()")}));
  EXPECT_EQ(h[2], (PolicyHash{PolicyHash::Kind::Script, sha256_source("three()")}));
  EXPECT_TRUE(inline_script_hashes("<p>no scripts</p>").empty());
}

TEST(BrotliDecompress, RejectsWhatIsNoWholeStream) {
  std::string data(100000, 'x');
  // Steps of 7 cut down to one byte run through all 256 values, since 7 and 256 share no factor,
  // so zero bytes and high bytes take part in the round trip.
  for (std::size_t i = 0; i < data.size(); i += 7) data[i] = char(i);
  std::string c = brotli_compress(data);
  EXPECT_EQ(config::brotli_decompress(c), data);
  // Half a stream, a whole stream with bytes after it, and plain text must each give nullopt
  // rather than partial data.
  EXPECT_FALSE(config::brotli_decompress(c.substr(0, c.size() / 2)));
  EXPECT_FALSE(config::brotli_decompress(c + "junk"));
  EXPECT_FALSE(config::brotli_decompress("not brotli at all"));
}

TEST(PrepareTable, FixtureDirectory) {
  TempDir d;
  const std::string page =
      "<!doctype html><html><head><style>body{}</style>"
      "<script type=\"module\" src=\"/assets/app-x1.js\"></script></head>"
      "<body><script>inline()</script></body></html>";
  d.write("index.html", page);
  d.write("assets/app-x1.js", "console.log(1)");
  d.write("assets/loader-y2.js", "export {}");
  d.write("assets/site.css", "p{}");
  d.write("nested/page.html", "<p>plain</p>");

  PreparedTable t = prepare_table(d.path);
  std::vector<std::string> keys;
  for (auto& f : t.files) keys.push_back(f.key);
  // The keys come out sorted, not in the order written: index.html was written first and stands
  // fourth.
  EXPECT_EQ(keys, (std::vector<std::string>{"/assets/app-x1.js", "/assets/loader-y2.js",
                                            "/assets/site.css", "/index.html", "/nested/page.html"}));
  // Only the two .js files count, in key order; the style sheet adds no hash.
  EXPECT_EQ(t.global_hashes,
            (std::vector<PolicyHash>{{PolicyHash::Kind::Script, sha256_source("console.log(1)")},
                                     {PolicyHash::Kind::Script, sha256_source("export {}")}}));
  EXPECT_EQ(t.page_hashes["/index.html"],
            (std::vector<PolicyHash>{{PolicyHash::Kind::Script, sha256_source("inline()")}}));
  EXPECT_TRUE(t.page_hashes["/nested/page.html"].empty());

  auto runtime = to_runtime_table(std::move(t));
  // The stored page is the one with style nonces added, not the file as read from disk.
  EXPECT_EQ(runtime.get("/index.html"), add_style_nonces(page));
  EXPECT_EQ(runtime.get("/assets/site.css"), "p{}");
  EXPECT_FALSE(runtime.get("/missing"));
  // Two global hashes and the page's own one make 3; the style sheet has no page list and gets the
  // 2 global ones.
  EXPECT_EQ(runtime.policy_hashes("/index.html").size(), 3u);
  EXPECT_EQ(runtime.policy_hashes("/assets/site.css").size(), 2u);
}

TEST(PrepareTable, NeedsThePage) {
  TempDir d;
  d.write("assets/app.js", "1");
  EXPECT_THROW(prepare_table(d.path), std::runtime_error);
  EXPECT_THROW(prepare_table(d.path / "absent"), std::runtime_error);
}

TEST(WriteSources, GeneratedFilesNameEveryFileAndAreStableOnRerun) {
  TempDir d;
  d.write("dist/index.html", "<style>x</style>");
  d.write("dist/assets/a.js", "a");
  PreparedTable t = prepare_table(d.path / "dist");
  fs::path out = d.path / "gen";
  write_sources(t, out);
  std::ifstream cpp_in(out / "embedded_table.cpp");
  std::string cpp((std::istreambuf_iterator<char>(cpp_in)), {});
  EXPECT_NE(cpp.find("\"/index.html\""), std::string::npos);
  EXPECT_NE(cpp.find("\"/assets/a.js\""), std::string::npos);
  EXPECT_NE(cpp.find(sha256_source("a")), std::string::npos);
  // Blobs are numbered from 0 in key order, so "/assets/a.js" is 0 and "/index.html" is 1.
  std::ifstream blob(out / "blobs" / "1.br", std::ios::binary);
  std::string compressed((std::istreambuf_iterator<char>(blob)), {});
  EXPECT_EQ(config::brotli_decompress(compressed), add_style_nonces("<style>x</style>"));

  // A second run with the same table must leave the file's time alone, or a build that goes by
  // timestamps would assemble the blobs again.
  auto before = fs::last_write_time(out / "embedded_blobs.S");
  write_sources(t, out);
  EXPECT_EQ(fs::last_write_time(out / "embedded_blobs.S"), before);
}

}  // namespace
}  // namespace zelvor::tools
