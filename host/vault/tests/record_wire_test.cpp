// The forms of a record's value between the page and the vault plugin: the
// array of byte numbers, the base64 text and the bytes themselves (the
// bridge's binary route).
#include <zelvor/vault/plugin.hpp>
#include <zelvor/vault/record_wire.hpp>

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <future>

namespace zelvor::vault {
namespace {

using shell::Json;
using test::Answer;
using test::TempDir;
namespace fs = std::filesystem;

// Sends one command to the plugin and waits for its answer. The invocation carries the name with
// the "plugin:vault|" prefix, while handle() gets the bare command. The wait at the end has no
// timeout, so a command that keeps its responder without answering hangs the test.
Answer call(VaultPlugin& p, const std::string& cmd, Json args) {
  auto r = std::make_shared<test::TestResponder>();
  // Taken before the responder moves into the invocation, since r is null from then on.
  auto f = r->future();
  shell::Invocation inv;
  inv.cmd = "plugin:vault|" + cmd;
  inv.payload.value = std::move(args);
  inv.window_label = "main";
  inv.responder = std::move(r);
  EXPECT_TRUE(p.handle(cmd, std::move(inv))) << cmd;
  return f.get();
}

// Gives the text form of a value. The view's length is passed on, so NUL bytes inside the value
// are encoded like the others.
std::string b64(std::string_view s) {
  std::string out;
  append_base64(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), out);
  return out;
}

// Gives the array form of a value. The loop variable is unsigned so that bytes from 0x80 up become
// 128 to 255 where plain char is signed: "\xFF" gives [255], not [-1]. Starting from Json::array()
// makes an empty value [] instead of null.
Json array_of(std::string_view s) {
  Json a = Json::array();
  for (unsigned char c : s) a.push_back(c);
  return a;
}

// Every byte value, then bytes that are no UTF-8 text (a lone continuation
// byte, a truncated sequence, a surrogate's encoding, 0xFF).
std::string binary_value() {
  // The result has 256 + 7 = 263 bytes. The appended literal holds no NUL, which would cut it
  // short.
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(char(i));
  s += "\x80\xE2\x82\xED\xA0\x80\xFF";
  return s;
}

TEST(RecordWire, Base64MatchesTheStandardVectorsAndRoundTripsEveryLength) {
  // The vectors cover both padding lengths and no padding. FB FF BF splits into the six-bit groups
  // 62, 63, 62, 63, which reaches the last two letters of the alphabet, "+/+/". Values with bytes
  // outside plain text get an explicit length, without which "\0\0" would become an empty string.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"}, {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& [plain, text] : vectors) {
    SCOPED_TRACE(text);
    EXPECT_EQ(b64(plain), text);
    auto back = decode_base64_bytes(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  const std::string all = binary_value();
  // Prefixes of 0 to 263 bytes pass through each remainder modulo three many times, and the
  // longest ones end inside the bytes that are no UTF-8.
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const std::string part = all.substr(0, n);
    auto back = decode_base64_bytes(b64(part));
    ASSERT_TRUE(back) << n;
    ASSERT_EQ(std::string(back->begin(), back->end()), part) << n;
  }
}

TEST(RecordWire, RefusesTextsThatAreNotCanonicalBase64) {
  // Besides wrong padding, blanks and the URL letters "-" and "_", two cases have leftover bits
  // that are not zero. "Zg==" is "f", and "Zh==" would decode to the same byte with a stray low
  // bit in its second letter. "Zm9=" does the same to "Zm8=".
  for (const char* text : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "=Zm9", "Z===", "====", "Zm9v\n", " Zm9v",
                           "Zm-v", "Zm_v", "Zm9vYg==Zm9v", "Zm=v", "Zg==Zg==", "\xC3\xA9Zm9"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode_base64_bytes(text));
  }
}

// A vault folder that several plugins can open in turn. The paths are initialised from dir, so dir
// must stay the first member. The resolvers capture this, so a Vault must stay in place and
// outlive the plugins it makes.
struct Vault {
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path vault = data / "zelvor.hold";
  std::shared_ptr<VaultPlugin> plugin() {
    VaultPluginOptions o;
    o.scrypt_log_n = 10;
    o.fallback_dir_resolver = [this] { return shell::Result<fs::path>::ok(dir.path() / "fallback"); };
    return make_vault_plugin(dir.path() / "salt.txt", [this] { return shell::Result<fs::path>::ok(data); }, o);
  }
  // Builds a command's arguments. Entries of extra are written last, so they replace a default of
  // the same name.
  Json at(Json extra = Json::object()) const {
    Json j = {{"snapshotPath", vault.string()}, {"client", "zelvor"}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j;
  }
  // Works on a new vault and on a saved one: when the client cannot be loaded it is created. The
  // password is the same each time, so a later call can open what an earlier one saved.
  std::shared_ptr<VaultPlugin> open() {
    auto p = plugin();
    EXPECT_TRUE(call(*p, "initialize", {{"snapshotPath", vault.string()}, {"password", "1"}}).ok);
    if (!call(*p, "load_client", at()).ok) EXPECT_TRUE(call(*p, "create_client", at()).ok);
    return p;
  }
};

TEST(RecordWire, AValueSentAsBase64IsStoredAsTheSameBytesAsTheArrayForm) {
  Vault v;
  // 5242897 bytes leave a remainder of one modulo three, so the base64 text is 6990532 characters
  // long and ends in "==".
  const std::string big(5 * 1024 * 1024 + 17, 'x');  // the size of a large MLS state
  const std::vector<std::pair<std::string, std::string>> values = {
      {"binary", binary_value()}, {"empty", ""}, {"one byte", "\x01"}, {"large", big}};
  {
    auto p = v.open();
    for (const auto& [name, value] : values) {
      SCOPED_TRACE(name);
      // Each form goes under its own key prefix, so one form's record cannot overwrite and hide
      // another's.
      ASSERT_TRUE(call(*p, "save_store_record", v.at({{"key", "b64 " + name}, {"value", b64(value)}})).ok);
      ASSERT_TRUE(call(*p, "save_store_record", v.at({{"key", "arr " + name}, {"value", array_of(value)}})).ok);
      ASSERT_TRUE(call(*p, "save_store_record",
                       v.at({{"key", "bin " + name}, {"value", Json::binary({value.begin(), value.end()})}}))
                      .ok);
    }
    ASSERT_TRUE(call(*p, "save", {{"snapshotPath", v.vault.string()}}).ok);
  }
  // Read back from the file by a fresh plugin, in both answer forms.
  auto q = v.open();
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    // Crosses each stored form with each way of asking: 4 values, 3 prefixes and 4 reads make 48
    // answers.
    for (const char* form : {"b64 ", "arr ", "bin "}) {
      const Json key = std::string(form) + name;
      const Answer as_array = call(*q, "get_store_record", v.at({{"key", key}}));
      ASSERT_TRUE(as_array.ok);
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both values, megabytes long, on
      // a failure.
      EXPECT_TRUE(as_array.value == array_of(value));
      // A null encoding counts as an encoding left out.
      const Answer as_null = call(*q, "get_store_record", v.at({{"key", key}, {"encoding", nullptr}}));
      EXPECT_TRUE(as_null.value == array_of(value));
      const Answer as_text = call(*q, "get_store_record", v.at({{"key", key}, {"encoding", "base64"}}));
      ASSERT_TRUE(as_text.ok);
      ASSERT_TRUE(as_text.value.is_string());
      EXPECT_TRUE(as_text.value.get<std::string>() == b64(value));
      // Asked for bytes by a caller whose route carries texts: the base64 text.
      const Answer as_bytes = call(*q, "get_store_record", v.at({{"key", key}, {"encoding", "bytes"}}));
      ASSERT_TRUE(as_bytes.ok);
      EXPECT_TRUE(as_bytes.value == as_text.value);
    }
  }
  // An absent record is null in either form.
  EXPECT_EQ(call(*q, "get_store_record", v.at({{"key", "none"}, {"encoding", "base64"}})).value, Json());
}

TEST(RecordWire, RefusesBrokenValuesAndUnknownEncodingsWithoutStoringAnything) {
  Vault v;
  auto p = v.open();
  // The record that each refused save below must leave as it is.
  ASSERT_TRUE(call(*p, "save_store_record", v.at({{"key", "k"}, {"value", b64("kept")}})).ok);
  // The right text for "kept" is "a2VwdA==". The first three cases lack a padding sign, carry a
  // stray bit and hold a space. Among the others, 256 is one more than a byte can hold.
  for (const Json& value : {Json("a2VwdA="), Json("a2VwdB=="), Json("a2Vw dA=="), Json("!!!!"), Json(42),
                            Json({{"base64", "a2VwdA=="}}), Json({1, 256}), Json({"a"}), Json(nullptr)}) {
    SCOPED_TRACE(value.dump());
    const Answer a = call(*p, "save_store_record", v.at({{"key", "k"}, {"value", value}}));
    EXPECT_FALSE(a.ok);
    ASSERT_TRUE(a.value.is_string());
    EXPECT_EQ(a.value.get<std::string>(), "`value` must be an array of bytes or a base64 text");
  }
  EXPECT_EQ(call(*p, "get_store_record", v.at({{"key", "k"}, {"encoding", "base64"}})).value, Json(b64("kept")));
  // The accepted names are matched by exact case, so "Base64" and "Bytes" are refused although
  // "base64" and "bytes" work.
  for (const Json& encoding : {Json("Base64"), Json("Bytes"), Json("hex"), Json(true), Json(Json::array())}) {
    SCOPED_TRACE(encoding.dump());
    const Answer a = call(*p, "get_store_record", v.at({{"key", "k"}, {"encoding", encoding}}));
    EXPECT_FALSE(a.ok);
  }
}

// A caller on the binary route: an answer of bytes arrives as they are.
struct BytesResponder : shell::Responder {
  std::promise<std::optional<std::string>> done;  // the bytes, or nothing for a JSON answer
  // A JSON answer or a failure still fulfils the promise, so the test fails on has_value() instead
  // of waiting forever.
  void ok(std::string) override { done.set_value(std::nullopt); }
  void fail(std::string) override { done.set_value(std::nullopt); }
  // The span does not own its bytes, so they are copied before they go to the waiting test.
  void ok_bytes(std::span<const std::uint8_t> b) override {
    done.set_value(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};

TEST(RecordWire, ABytesReadAnswersTheBytesThemselves) {
  Vault v;
  auto p = v.open();
  std::string big(5 * 1024 * 1024 + 17, '\0');
  // 131 is odd, so the bytes run through all 256 values before repeating: 0, 131, 6 and so on.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131);
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"binary", binary_value()}, {"empty", ""}, {"large", big}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(call(*p, "save_store_record", v.at({{"key", name}, {"value", Json::binary({value.begin(), value.end()})}})).ok);
    // The invocation is built here because call() brings its own responder, which would not show
    // whether the bytes route was taken.
    auto r = std::make_shared<BytesResponder>();
    auto f = r->done.get_future();
    shell::Invocation inv;
    inv.cmd = "plugin:vault|get_store_record";
    inv.payload.value = v.at({{"key", name}, {"encoding", "bytes"}});
    inv.responder = std::move(r);
    ASSERT_TRUE(p->handle("get_store_record", std::move(inv)));
    const auto got = f.get();
    // An empty record arrives as a present but empty string, which this tells apart from a JSON
    // answer.
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == value);
  }
}

}  // namespace
}  // namespace zelvor::vault
