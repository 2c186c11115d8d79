/*
 * Takes page messages from their raw form to an answer: reading JSON text or a binary body into an
 * invocation, routing it by name, and encoding the reply. The router sends names starting with
 * "plugin:" through a gate and then to the named plugin, and other names to the host handler; in
 * each case tested, the page gets exactly one answer. The text reader is compared with the JSON
 * library on accepted and refused input, with its own rules for lone surrogates and nesting depth.
 * The last tests build binary bodies by hand and damage them one property at a time.
 */
#include <zelvor/shell/events.hpp>
#include <zelvor/shell/router.hpp>

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace zelvor::shell {
namespace {

using testing::RecordingResponder;

// A plugin that answers its one command with its name, and refuses others.
struct EchoPlugin : Plugin {
  std::string plugin_name, command;
  // Counts only the commands answered, not those refused.
  int calls = 0;
  EchoPlugin(std::string n, std::string c) : plugin_name(std::move(n)), command(std::move(c)) {}
  std::string name() const override { return plugin_name; }
  bool handle(const std::string& c, Invocation&& inv) override {
    // Refusing comes before the responder is touched; otherwise the router's own answer would be a
    // second one.
    if (c != command) return false;
    ++calls;
    inv.responder->ok(Json(plugin_name + "|" + c).dump());
    return true;
  }
};

struct Answer {
  bool ok;
  std::string text;
};

// Routes one command as a page of the given window and returns what the page would see. The
// responder is also held here, because the invocation is moved away, and the answer is read as
// soon as route returns. The check for one answer covers unknown and forbidden commands too: a
// page must not be left waiting.
Answer call(const CommandRouter& r, const std::string& cmd, std::string label = "main", bool local = true,
            Json payload = Json::object()) {
  auto resp = std::make_shared<RecordingResponder>();
  Invocation inv;
  inv.cmd = cmd;
  inv.payload.value = std::move(payload);
  inv.window_label = std::move(label);
  inv.local_page = local;
  inv.responder = resp;
  r.route(std::move(inv));
  EXPECT_EQ(resp->answers, 1) << cmd;
  return {resp->ok_flag.value_or(false), resp->text};
}

TEST(CommandRouter, RoutesHostAndPluginCommands) {
  std::vector<std::string> checked;
  // The gate returns the refusal text, or no value to let the command pass. It records the key
  // first, so commands it refuses are counted as well.
  PluginGate gate = [&](std::string_view key, std::string_view label, bool local) -> std::optional<std::string> {
    checked.emplace_back(key);
    if (label != "main" || !local || key == "plugin:echo|secret")
      return "Command " + std::string(key) + " not allowed by ACL";
    return std::nullopt;
  };
  // Returning false means the command isn't the host's, and the router then answers "not found"
  // itself.
  CommandHandler host = [](Invocation&& inv) {
    if (inv.cmd != "greet") return false;
    inv.responder->ok(Json("Hello").dump());
    return true;
  };
  CommandRouter r(gate, host);
  // The test keeps its own pointer to the plugin to read the call count at the end.
  auto echo = std::make_shared<EchoPlugin>("echo", "ping");
  r.add_plugin(echo);

  struct Case {
    std::string cmd, label;
    bool local;
    bool ok;
    std::string text;
  } cases[] = {
      {"greet", "main", true, true, "\"Hello\""},
      {"GREET", "main", true, false, "\"Command GREET not found\""},
      {"greet ", "main", true, false, "\"Command greet  not found\""},
      {"plugin:echo|ping", "main", true, true, "\"echo|ping\""},
      {"plugin:echo|ping", "other", true, false, "\"Command plugin:echo|ping not allowed by ACL\""},
      {"plugin:echo|ping", "main", false, false, "\"Command plugin:echo|ping not allowed by ACL\""},
      {"plugin:echo|secret", "main", true, false, "\"Command plugin:echo|secret not allowed by ACL\""},
      {"plugin:echo|pong", "main", true, false,
       "\"Command plugin:echo|pong is not offered by any plugin of this shell\""},
      {"plugin:nobody|ping", "main", true, false,
       "\"Command plugin:nobody|ping is not offered by any plugin of this shell\""},
      {"plugin:echo", "main", true, false, "\"Command plugin:echo is not offered by any plugin of this shell\""},
  };
  // Names must match exactly: a different letter case or a trailing space makes another command.
  // The gate is asked before a plugin is looked up, so "pong" and "nobody" pass it and fail later
  // with the other text. A plugin name without a bar still takes the plugin way and never reaches
  // the host handler.
  for (const auto& c : cases) {
    Answer a = call(r, c.cmd, c.label, c.local);
    EXPECT_EQ(a.ok, c.ok) << c.cmd;
    EXPECT_EQ(a.text, c.text) << c.cmd;
  }
  // The check saw every plugin command and no host command.
  EXPECT_EQ(checked.size(), 7u);
  for (auto& k : checked) EXPECT_EQ(k.rfind("plugin:", 0), 0u);
  // Of the seven plugin commands, the gate stops three. Of the remaining four, "nobody" and the
  // name without a bar find no plugin command to run, and "pong" is refused by the plugin before
  // it counts.
  EXPECT_EQ(echo->calls, 1);
}

// A missing gate refuses plugin commands instead of letting them through, even when the plugin is
// registered. A missing host handler counts as one that knows no command.
TEST(CommandRouter, WithoutGateOrHandlerNothingRuns) {
  CommandRouter r(nullptr, nullptr);
  r.add_plugin(std::make_shared<EchoPlugin>("echo", "ping"));
  EXPECT_EQ(call(r, "db_init").text, "\"Command db_init not found\"");
  EXPECT_EQ(call(r, "plugin:echo|ping").text, "\"Command plugin:echo|ping not allowed by ACL\"");
}

// The later plugin takes over the whole name and the two are not merged: "ping", which only the
// first one knew, is gone.
TEST(CommandRouter, LaterPluginOfTheSameNameReplacesTheEarlier) {
  CommandRouter r([](auto, auto, bool) { return std::optional<std::string>(); }, nullptr);
  r.add_plugin(std::make_shared<EchoPlugin>("echo", "ping"));
  r.add_plugin(std::make_shared<EchoPlugin>("echo", "pong"));
  EXPECT_FALSE(call(r, "plugin:echo|ping").ok);
  EXPECT_TRUE(call(r, "plugin:echo|pong").ok);
}

TEST(PageMessage, Parsing) {
  auto m = parse_page_message(R"({"cmd":"db_get_user","payload":{"id":"x"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m.value->cmd, "db_get_user");
  EXPECT_EQ(m.value->payload.json(), Json({{"id", "x"}}));

  // The "bytes" field carries base64 and yields a raw byte payload instead of JSON: AAEC gives 0,
  // 1, 2 and /w== gives 255.
  auto b = parse_page_message(R"({"cmd":"x","bytes":"AAEC/w=="})");
  ASSERT_TRUE(b);
  ASSERT_TRUE(b.value->payload.is_bytes());
  EXPECT_EQ(std::get<Bytes>(b.value->payload.value), (Bytes{0, 1, 2, 255}));

  // A message without a payload reads as an empty object, not as null, so a handler can look up
  // arguments in it.
  auto empty = parse_page_message(R"({"cmd":"x"})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value->payload.json(), Json::object());

  auto arr = parse_page_message(R"({"cmd":"x","payload":[1]})");
  ASSERT_TRUE(arr);
  EXPECT_TRUE(arr.value->payload.json().is_array());

  // The base64 cases fail for different reasons: a length that is no multiple of four, padding in
  // the middle, and characters outside the alphabet. A command that is missing or not text is
  // refused too.
  for (const char* bad : {"", "nope", "[]", R"({"payload":{}})", R"({"cmd":1})",
                          R"({"cmd":"x","bytes":"AA="})", R"({"cmd":"x","bytes":"A=AA"})",
                          R"({"cmd":"x","bytes":"@@@@"})", R"({"cmd":"x","bytes":5})"})
    EXPECT_FALSE(parse_page_message(bad)) << bad;
}

// A page can post any text; a payload nested far deeper than any real one
// is refused instead of exhausting the stack of whoever copies or writes it.
TEST(PageMessage, DeeplyNestedPayloadIsRefused) {
  // Builds a well-formed message with the given number of levels around a 1, so depth is the only
  // reason it can be refused.
  auto nested = [](std::size_t depth, const std::string& open, const std::string& close) {
    std::string s = R"({"cmd":"x","payload":)";
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s + "}";
  };
  // Arrays and objects are both tried, since a limit applied to one kind alone would let the other
  // through.
  for (const auto& deep : {nested(200000, "[", "]"), nested(200000, R"({"a":)", "}")}) {
    auto r = parse_page_message(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error, "malformed IPC message");
  }
  // Ordinary nesting still passes, payload intact.
  auto ok = parse_page_message(nested(100, "[", "]"));
  ASSERT_TRUE(ok);
  // The pointer walks inside the payload held by the result, so the result has to stay alive until
  // the last check.
  const Json* v = &ok.value->payload.json();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(v->is_array() && v->size() == 1);
    v = &(*v)[0];
  }
  EXPECT_EQ(*v, Json(1));
}

// JSON.stringify in the page writes a lone UTF-16 surrogate as an escape
// ("\ud83d"); such a text arrives as U+FFFD instead of failing the whole
// message, and a valid pair is the character it encodes.
TEST(PageMessage, LoneSurrogatesArriveAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* json_string;  // the escaped string as the page writes it
    std::string text;         // what the host reads
  };
  // A high surrogate that finds no partner must not swallow what follows it. In the fourth case
  // the first d83d is replaced, and the second is read anew and joins de00: 0x10000 + (0x3d << 10)
  // + 0x200 is U+1F600. In the last case the raw bytes ED A0 BD give one replacement character,
  // not one per byte as in the percent decoder. Its literal is split in two because the letter b
  // would otherwise be read as another hex digit.
  const std::vector<Case> cases = {
      {R"("a\ud83db")", "a" + fffd + "b"},                     // lone high
      {R"("a\ude00b")", "a" + fffd + "b"},                     // lone low
      {R"("\ud83d")", fffd},                                   // high at the end
      {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},  // high, then a pair
      {R"("\ude00\ud83d")", fffd + fffd},                      // low then high
      {R"("\ud83d\u0041")", fffd + "A"},                       // high before a non-surrogate
      {R"("\ud83d\n")", fffd + "\n"},                          // high before another escape
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},               // a valid pair: U+1F600
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},               // upper-case hex
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},               // U+10FFFF
      {"\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},            // the pair as raw UTF-8
      // A surrogate written as raw (CESU-style) bytes, as a lenient UTF-16
      // to UTF-8 conversion writes it.
      {"\"a\xED\xA0\xBD" "b\"", "a" + fffd + "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_string);
    // The case text brings its own quotes and goes into the message unchanged, so the escapes
    // reach the reader as the page wrote them.
    auto m = parse_page_message(std::string(R"({"cmd":"greet","payload":{"name":)") + c.json_string + "}}");
    ASSERT_TRUE(m) << m.error;
    EXPECT_EQ(m.value->payload.json()["name"].get<std::string>(), c.text);
  }
  // Keys and the command name too.
  auto k = parse_page_message(R"({"cmd":"x\udc00","payload":{"k\ud800":[1]}})");
  ASSERT_TRUE(k) << k.error;
  EXPECT_EQ(k.value->cmd, "x" + fffd);
  EXPECT_TRUE(k.value->payload.json().contains("k" + fffd));
}

// The page message reader is a strict JSON reader (RFC 8259): the same
// values as the library reader of the rest of the host, the same refusals.
TEST(PageMessage, ReadsJsonLikeTheLibraryReader) {
  // Covers the edges where two readers could part ways. 18446744073709551615 still fits an
  // unsigned integer and the number after it becomes a float; 1e-400 becomes zero and is not an
  // error. Of a repeated key the last value counts, also for the command itself. A byte order mark
  // at the start is skipped. The long strings make plain runs of thousands of characters end at an
  // escape, a multi-byte character and the closing quote.
  const std::vector<std::string> good = {
      R"({"cmd":"x","payload":{"a":1,"b":-2,"c":1.5,"d":-0,"e":1e3,"f":1E-3,"g":0.25e+2}})",
      R"({"cmd":"x","payload":[18446744073709551615,-9223372036854775808,18446744073709551616,-9223372036854775809]})",
      R"({"cmd":"x","payload":[1e-400,123456789012345678901234567890,0.1,5e-324]})",
      R"({"cmd":"x","payload":[true,false,null,"",[],{},[[]],{"a":{}}]})",
      " \t\r\n{ \"cmd\" : \"x\" , \"payload\" : [ 1 , 2 ] } \n",
      R"({"cmd":"x","payload":"\"\\\/\b\f\n\r\t\u0000\u001f\u00e9\u20ac"})",
      "{\"cmd\":\"x\",\"payload\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"}",
      R"({"cmd":"x","payload":{"a":1,"b":2,"a":3}})",
      R"({"cmd":"y","cmd":"x"})",
      R"({"cmd":"x","payload":{"":0}})",
      "\xEF\xBB\xBF{\"cmd\":\"x\"}",
      // Long runs of plain characters between escapes and other characters.
      "{\"cmd\":\"x\",\"payload\":[\"" + std::string(5000, 'A') + "\\\"" + std::string(3000, '/') + "\xC3\xA9+=\\u0041" +
          std::string(70, 'z') + "\"]}",
  };
  for (const auto& text : good) {
    SCOPED_TRACE(text);
    auto m = parse_page_message(text);
    ASSERT_TRUE(m) << m.error;
    // The expected values come from the library at run time, so an accepted text can be added to
    // the list without writing its result by hand.
    Json expected = Json::parse(text);
    EXPECT_EQ(m.value->cmd, expected["cmd"].get<std::string>());
    Json payload = expected.contains("payload") ? expected["payload"] : Json::object();
    EXPECT_EQ(m.value->payload.json(), payload);
    // Comparing the written text as well catches what equality lets pass: the library treats 1 and
    // 1.0 as equal, but writes them differently.
    EXPECT_EQ(m.value->payload.json().dump(), payload.dump());
    // Number kinds as the library gives them: unsigned without a sign,
    // signed with one, float when it does not fit or has a point or exponent.
    std::function<void(const Json&, const Json&)> same_types = [&](const Json& a, const Json& b) {
      // The kind is compared before going deeper, so a list is never walked alongside a plain
      // value. A failed ASSERT ends only this call of the lambda, not the whole test.
      ASSERT_EQ(a.type(), b.type()) << a.dump() << " / " << b.dump();
      if (a.is_structured())
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) same_types(*ia, *ib);
    };
    same_types(m.value->payload.json(), payload);
  }
  // A few entries mark limits that are easy to move by accident. 1e400 is too large for a double
  // and is refused, although 1e-400 passes. Vertical tab and form feed are not JSON white space.
  // Overlong, cut off and too large UTF-8 sequences are refused; only surrogates are replaced. The
  // entries with 5000 letters put the fault behind a long plain run, where a reader that skips
  // ahead in blocks could miss it.
  const std::vector<std::string> bad = {
      R"({"cmd":"x",})",         R"({"cmd":"x","payload":[1,]})", R"({"cmd":"x" "payload":1})",
      R"({"cmd":"x","payload":01})", R"({"cmd":"x","payload":1.})",  R"({"cmd":"x","payload":.5})",
      R"({"cmd":"x","payload":1e})", R"({"cmd":"x","payload":+1})",  R"({"cmd":"x","payload":-})",
      R"({"cmd":"x","payload":1e400})", R"({"cmd":"x","payload":-1e400})",
      R"({"cmd":"x","payload":NaN})",  R"({"cmd":"x","payload":tru})", R"({"cmd":"x","payload":nulls})",
      R"({"cmd":"x","payload":'a'})",  R"({"cmd":"x","payload":"\x"})", R"({"cmd":"x","payload":"\u12"})",
      R"({"cmd":"x","payload":"\u12g4"})", "{\"cmd\":\"x\",\"payload\":\"a\tb\"}",
      "{\"cmd\":\"x\",\"payload\":\"a\nb\"}", std::string("{\"cmd\":\"x\",\"payload\":\"a") + '\0' + "b\"}",
      "{\"cmd\":\"x\",\"payload\":\"\xFF\"}", "{\"cmd\":\"x\",\"payload\":\"\xC0\xAF\"}",
      "{\"cmd\":\"x\",\"payload\":\"\xE0\x80\xAF\"}", "{\"cmd\":\"x\",\"payload\":\"\xF4\x90\x80\x80\"}",
      "{\"cmd\":\"x\",\"payload\":\"\xC3\"}",  "{\"cmd\":\"x\",\"payload\":\"\xE2\x82\"}",
      R"({"cmd":"x","payload":"abc)", R"({"cmd":"x")",  R"({"cmd":"x"}})", R"({"cmd":"x"} x)",
      R"({"cmd":"x"}{})", R"({cmd:"x"})", R"({"cmd":"x",/*c*/"payload":1})", "{\"cmd\":\"x\"}\v",
      R"("text")", "1", "null", "{\"cmd\":\"x\",\"payload\":\f1}",
      "{\"cmd\":\"x\",\"payload\":\"" + std::string(5000, 'A') + "\n\"}",
      "{\"cmd\":\"x\",\"payload\":\"" + std::string(5000, 'A') + "\xFF\"}",
      "{\"cmd\":\"x\",\"payload\":\"" + std::string(5000, 'A'),
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    // Makes sure that the list itself is right. Without exceptions the library returns a discarded
    // value for broken text; a bare string, a number and null are valid JSON, but a message must
    // be an object.
    EXPECT_TRUE(Json::parse(text, nullptr, false).is_discarded() || !Json::parse(text, nullptr, false).is_object());
    auto m = parse_page_message(text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error, "malformed IPC message");
  }
}

// The text of a message may hold secrets (the database key, vault
// records): the reader leaves no copy of it behind.
TEST(PageMessage, ReadingWipesTheReceivedText) {
  std::string text = R"({"cmd":"db_init","payload":{"encryptionKey":"k-0123456789abcdef"}})";
  // The reader overwrites its input, so it gets a writable copy and the original text stays
  // intact.
  std::vector<char> buf(text.begin(), text.end());
  auto m = read_and_wipe_page_message(buf.data(), buf.size());
  ASSERT_TRUE(m) << m.error;
  // Read after the buffer was wiped, so the payload has to own its text and not point into the
  // buffer.
  EXPECT_EQ(m.value->payload.json()["encryptionKey"], "k-0123456789abcdef");
  // Each byte has to be zero, including braces and names, not just the value of the key.
  EXPECT_EQ(std::count(buf.begin(), buf.end(), '\0'), static_cast<long>(buf.size()));
  // Also when the message is refused.
  std::string bad = R"({"cmd":"db_init","payload":{"encryptionKey":"k-0123)";
  std::vector<char> buf2(bad.begin(), bad.end());
  // The text breaks off inside a string, so reading stops with an error, and the wipe has to
  // happen on that way out too.
  EXPECT_FALSE(read_and_wipe_page_message(buf2.data(), buf2.size()));
  EXPECT_EQ(std::count(buf2.begin(), buf2.end(), '\0'), static_cast<long>(buf2.size()));
}

TEST(PageMessage, ReplyEncoding) {
  // The first character tells success from failure, and the JSON text follows unchanged, so a
  // reply can be split without parsing it.
  EXPECT_EQ(encode_reply(true, "null"), "1null");
  EXPECT_EQ(encode_reply(false, "\"boom\""), "0\"boom\"");
}

// A body of the binary route: the framed JSON text, then the given bytes.
Bytes binary_call(std::string_view text, const Bytes& tail = {}, std::optional<std::uint32_t> stated = {}) {
  // A stated length replaces the true one, which lets a test build a frame that lies about its
  // text. The length takes four bytes, lowest first: a text of 300 bytes starts with 2C 01 00 00.
  const std::uint32_t n = stated.value_or(std::uint32_t(text.size()));
  Bytes out{std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(BinaryCall, FieldsBecomeBinaryValuesOfThePayload) {
  // Holds each byte value once, so a reader that stops at zero or changes bytes above 127 would be
  // noticed.
  Bytes every(256);
  for (int i = 0; i < 256; ++i) every[i] = std::uint8_t(i);
  Bytes tail = every;
  tail.insert(tail.end(), {9, 8});
  // Fields take their bytes from the tail in the order of the list: "value" gets the first 256 and
  // "extra" the 2 behind them. Together they use up the tail of 258 exactly.
  auto m = parse_binary_call(binary_call(
      R"({"cmd":"plugin:vault|save_store_record","payload":{"key":"k"},"binary":[["value",256],["extra",2]]})", tail));
  ASSERT_TRUE(m) << m.error;
  EXPECT_EQ(m.value->cmd, "plugin:vault|save_store_record");
  const Json& p = m.value->payload.json();
  EXPECT_EQ(p["key"], "k");
  ASSERT_TRUE(p["value"].is_binary());
  EXPECT_EQ(Bytes(p["value"].get_binary().begin(), p["value"].get_binary().end()), every);
  EXPECT_EQ(Bytes(p["extra"].get_binary().begin(), p["extra"].get_binary().end()), (Bytes{9, 8}));

  // No fields, and an empty one.
  auto plain = parse_binary_call(binary_call(R"({"cmd":"greet","payload":{"name":"a"},"binary":[]})"));
  ASSERT_TRUE(plain) << plain.error;
  EXPECT_EQ(plain.value->payload.json(), (Json{{"name", "a"}}));
  // A field of length zero still appears in the payload as an empty binary value; it isn't left
  // out.
  auto empty = parse_binary_call(binary_call(R"({"cmd":"x","payload":{},"binary":[["v",0]]})"));
  ASSERT_TRUE(empty) << empty.error;
  EXPECT_TRUE(empty.value->payload.json()["v"].get_binary().empty());
}

TEST(BinaryCall, MalformedBodiesAreRefused) {
  // This text is valid when two bytes follow it, so the cases that use it fail only because of the
  // stated length or the number of bytes.
  const std::string ok = R"({"cmd":"x","payload":{},"binary":[["v",2]]})";
  // Some numbers are chosen to slip past a careless sum. A length of 0xffffffff plus the four
  // bytes of the frame wraps to 3 in 32 bits. 18446744073709551615 plus 3 wraps to 2 in 64 bits,
  // which is just the size of the tail, so each length has to be checked against the bytes that
  // are left. In the case of the repeated name the lengths add up correctly, and only the
  // repetition is wrong.
  struct Case {
    const char* what;
    Bytes body;
  } cases[] = {
      {"empty", {}},
      {"shorter than its length", {1, 0, 0}},
      {"text longer than the body", binary_call(ok, {1, 2}, std::uint32_t(ok.size() + 3))},
      {"a length of 4 GiB", binary_call(ok, {1, 2}, 0xffffffffu)},
      {"fewer bytes than named", binary_call(ok, {1})},
      {"more bytes than named", binary_call(ok, {1, 2, 3})},
      {"not JSON", binary_call("{\"cmd\":", {1, 2})},
      {"no command", binary_call(R"({"payload":{},"binary":[["v",2]]})", {1, 2})},
      {"no payload", binary_call(R"({"cmd":"x","binary":[["v",2]]})", {1, 2})},
      {"a payload that is no object", binary_call(R"({"cmd":"x","payload":[1],"binary":[["v",2]]})", {1, 2})},
      {"no field list", binary_call(R"({"cmd":"x","payload":{}})")},
      {"a field the payload holds", binary_call(R"({"cmd":"x","payload":{"v":1},"binary":[["v",2]]})", {1, 2})},
      {"a field named twice", binary_call(R"({"cmd":"x","payload":{},"binary":[["v",1],["v",1]]})", {1, 2})},
      {"a negative length", binary_call(R"({"cmd":"x","payload":{},"binary":[["v",-2]]})", {1, 2})},
      {"a fractional length", binary_call(R"({"cmd":"x","payload":{},"binary":[["v",1.5]]})", {1, 2})},
      {"a field without its length", binary_call(R"({"cmd":"x","payload":{},"binary":[["v"]]})", {1, 2})},
      {"a field name that is no text", binary_call(R"({"cmd":"x","payload":{},"binary":[[1,2]]})", {1, 2})},
      {"lengths that overflow together",
       binary_call(R"({"cmd":"x","payload":{},"binary":[["a",18446744073709551615],["b",3]]})", {1, 2})},
  };
  // The label says which property is broken, since the body would be hard to recognise in a
  // failure report.
  for (const auto& c : cases) EXPECT_FALSE(parse_binary_call(c.body)) << c.what;
}

// A responder that can only send text turns bytes into a quoted base64 string through its normal
// ok answer. The first three bytes give AAEC, and the last two, FE and FF, give /v8 with one
// padding sign.
TEST(BinaryCall, ABytesAnswerOnATextRouteIsItsBase64Text) {
  RecordingResponder r;
  const Bytes b{0, 1, 2, 0xfe, 0xff};
  r.ok_bytes(b);
  EXPECT_EQ(r.answers, 1);
  EXPECT_EQ(r.ok_flag, true);
  EXPECT_EQ(r.text, "\"AAEC/v8=\"");
  // No bytes give an empty JSON string and not null, so the page still receives text it can
  // decode.
  r.ok_bytes({});
  EXPECT_EQ(r.text, "\"\"");
}

}  // namespace
}  // namespace zelvor::shell
