// The dispatcher at its own level: names, argument decoding and its error
// texts, and the value forms in those texts. The database is left
// uninitialised here, so every db_* command that gets past its arguments
// answers "Database not initialized"; the data-directory commands run in
// child processes (data_dir_test.cpp).
#include <zelvor/app/dispatch.hpp>

#include "fake_app.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using zelvor::shell::Json;
using zelvor::test::CaptureResponder;
using zelvor::test::FakeApp;

// One command's outcome: `handled` is what dispatch_command returned, and the rest is copied from
// the responder. `answers` counts replies, so a test can tell no reply from one reply or a doubled
// one. With no reply, `value` keeps its default of JSON null.
struct Answer {
  bool handled = false;
  int answers = 0;
  bool success = false;
  Json value;
};

// Sends one command through the dispatcher and reads the responder as soon as dispatch_command
// returns. An answer delivered later would not be seen here, so these tests depend on commands
// answering before the call returns.
Answer call(FakeApp& app, const std::string& cmd, zelvor::shell::Payload payload) {
  zelvor::shell::Invocation inv;
  inv.cmd = cmd;
  inv.payload = std::move(payload);
  inv.app = &app;
  auto r = std::make_shared<CaptureResponder>();
  // `r` keeps a second reference to the responder, because `inv` is moved into the dispatcher on
  // the next lines and its own reference goes with it.
  inv.responder = r;
  Answer a;
  a.handled = zelvor::app::dispatch_command(std::move(inv));
  a.answers = r->answers;
  a.success = r->success;
  // Answers are JSON text for failures as well as successes, so an error arrives as a quoted JSON
  // string. The guard matters because parsing an empty text throws.
  if (r->answers) a.value = Json::parse(r->text);
  return a;
}

// Takes the payload as JSON text. The text need not be an object: `["id"]` and `null` go through
// as they are. Malformed JSON throws here, before the dispatcher is reached.
Answer call(FakeApp& app, const std::string& cmd, const std::string& json_payload) {
  zelvor::shell::Payload p;
  p.value = Json::parse(json_payload);
  return call(app, cmd, std::move(p));
}

// Sends a raw byte payload in place of JSON. The expectations depend only on the payload's kind,
// so the two byte values are arbitrary.
Answer call_bytes(FakeApp& app, const std::string& cmd) {
  zelvor::shell::Payload p;
  p.value = zelvor::shell::Bytes{0x01, 0x02};
  return call(app, cmd, std::move(p));
}

// Compared as Json(kNoDb), since `call` has already parsed the quoted answer into a JSON string.
constexpr const char* kNoDb = "Database not initialized";

// Every db_* command but db_init, with arguments that decode.
struct DbCase {
  const char* cmd;
  const char* payload;
};
// A new database command needs a row here, as the routing test sees only what is listed. Optional
// arguments are mostly left out: db_update_user passes with just its id, and db_create_group
// without a recipientPubkey. A row that lacked a required key would get an "invalid args" text and
// fail the test.
const std::vector<DbCase> kDbCommands = {
    {"db_create_user", R"({"publicKey":"ab","name":null})"},
    {"db_get_user", R"({"id":"u"})"},
    {"db_get_user_by_pubkey", R"({"publicKey":"ab"})"},
    {"db_get_all_users", R"({})"},
    {"db_update_user", R"({"id":"u"})"},
    {"db_create_group", R"({"name":"g","isGroup":false})"},
    {"db_get_all_groups", R"({})"},
    {"db_get_group", R"({"id":"g"})"},
    {"db_find_group_by_recipient", R"({"recipientPubkey":"ab"})"},
    {"db_update_group", R"({"id":"g","encryptedState":"x"})"},
    {"db_delete_group", R"({"id":"g"})"},
    {"db_add_group_member", R"({"groupId":"g","userId":"u","role":"admin"})"},
    {"db_get_group_members", R"({"groupId":"g"})"},
    {"db_create_message",
     R"({"content":"hi","authorId":"u","groupId":"g","status":"sent","kind":1})"},
    {"db_get_messages", R"({"groupId":"g","limit":5})"},
    {"db_has_message_with_nostr_id", R"({"nostrEventId":"e"})"},
    {"db_update_message", R"({"id":"m","status":"sent"})"},
    {"db_get_pending_messages", R"({"groupId":"g"})"},
    {"db_get_groups_with_last_message", R"({})"},
};

// The database text tells three outcomes apart. An unknown name would give handled == false and no
// answer, a bad argument would give an "invalid args" text, and only a command that got past both
// replies that there is no database.
TEST(Dispatch, EveryDbCommandIsRoutedToItsBody) {
  FakeApp app;
  for (const auto& c : kDbCommands) {
    // All rows share the same assertion lines, so the trace is what names the failing command.
    SCOPED_TRACE(c.cmd);
    auto a = call(app, c.cmd, c.payload);
    EXPECT_TRUE(a.handled);
    EXPECT_EQ(a.answers, 1);
    EXPECT_FALSE(a.success);
    EXPECT_EQ(a.value, Json(kNoDb));
  }
}

// The wording of the greeting is left open: only the name inside it and the absence of a newline
// are fixed. The third name checks that non-ASCII letters and quotes survive the trip through JSON
// in both directions.
TEST(Dispatch, GreetAnswersOneLineWithTheName) {
  FakeApp app;
  for (const char* name : {"Ada", "", "Zoë \"Z\""}) {
    // Building the payload with dump() escapes the quotes in the third name; pasting the name into
    // JSON text by hand would break the parse.
    auto a = call(app, "greet", Json{{"name", name}}.dump());
    ASSERT_TRUE(a.handled);
    ASSERT_TRUE(a.success);
    // Has to be an ASSERT, because get<std::string>() on the next line throws for a value that is
    // not a string.
    ASSERT_TRUE(a.value.is_string());
    auto text = a.value.get<std::string>();
    // For the empty name find() returns 0, so that row only checks that an empty name is accepted
    // and answered on one line.
    EXPECT_NE(text.find(name), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

// Near misses of real names: other case, a trailing space or newline, one character too few or too
// many. Matching has to be exact over the full length. The longest real name here,
// db_get_groups_with_last_message, has 31 bytes, and it is tried with 30 and 32.
TEST(Dispatch, NamesOutsideTheTableAreNotHandled) {
  FakeApp app;
  for (const char* name :
       {"DB_INIT", "db_init ", "db_ini", "db_get_user_", "Greet", "", "gree", "greetx",
        "plugin:event|listen", "db_get_groups_with_last_message_",  // 32 bytes
        "db_get_groups_with_last_messag", "get_effective_data_dir\n"}) {
    SCOPED_TRACE(name);
    auto a = call(app, name, "{}");
    EXPECT_FALSE(a.handled);
    // A name that is not handled must leave the responder unused as well as return false.
    EXPECT_EQ(a.answers, 0);
  }
  // A name with an embedded NUL after a real name is not that name.
  auto a = call(app, std::string("greet\0", 6), "{}");
  // The explicit length 6 keeps the NUL in the string. Without it the constructor would stop at
  // the NUL and send plain "greet", which is handled.
  EXPECT_FALSE(a.handled);
}

struct ArgCase {
  const char* cmd;
  const char* payload;  // JSON text
  const char* reason;   // after "invalid args `key` for command `cmd`: "
  const char* key;
};

// Absent and null differ for a required key: without `enabled` the key is reported missing, while
// null is an invalid type. Keys are case-sensitive, so "ID" does not supply `id`. For i64
// arguments a number written as a float is refused even when whole: 2.0 fails, and 1e3 is reported
// as `1000.0`. 9223372036854775808 is one above the i64 maximum; it is an integer, so the text
// says "invalid value" and not "invalid type".
const std::vector<ArgCase> kArgErrors = {
    // missing keys, first in table order
    {"db_create_group", R"({"name":"n"})", "command db_create_group missing required key isGroup",
     "isGroup"},
    {"db_get_user", R"({"ID":"x"})", "command db_get_user missing required key id", "id"},
    {"db_add_group_member", R"({"userId":"u"})",
     "command db_add_group_member missing required key groupId", "groupId"},
    {"db_create_user", R"({})", "command db_create_user missing required key publicKey",
     "publicKey"},
    {"db_create_message", R"({"content":"c","authorId":"a","groupId":"g","status":"s"})",
     "command db_create_message missing required key kind", "kind"},
    {"set_pin_flag", R"({})", "command set_pin_flag missing required key enabled", "enabled"},
    {"db_init", R"({})", "command db_init missing required key encryptionKey", "encryptionKey"},
    {"greet", R"({})", "command greet missing required key name", "name"},
    // a payload that is not an object has no keys
    {"db_get_user", R"(["id"])", "command db_get_user missing required key id", "id"},
    {"db_get_user", R"("id")", "command db_get_user missing required key id", "id"},
    // wrong types, with the found-value forms
    {"set_pin_flag", R"({"enabled":1})", "invalid type: integer `1`, expected a boolean",
     "enabled"},
    {"set_pin_flag", R"({"enabled":"true"})",
     "invalid type: string \"true\", expected a boolean", "enabled"},
    {"set_pin_flag", R"({"enabled":null})", "invalid type: null, expected a boolean", "enabled"},
    {"set_pin_flag", R"({"enabled":[]})", "invalid type: sequence, expected a boolean",
     "enabled"},
    {"set_pin_flag", R"({"enabled":{}})", "invalid type: map, expected a boolean", "enabled"},
    {"db_create_user", R"({"publicKey":null})", "invalid type: null, expected a string",
     "publicKey"},
    {"db_create_user", R"({"publicKey":false})",
     "invalid type: boolean `false`, expected a string", "publicKey"},
    {"db_create_user", R"({"publicKey":"k","name":true})",
     "invalid type: boolean `true`, expected a string", "name"},
    {"db_create_user", R"({"publicKey":"k","name":"n","picture":7})",
     "invalid type: integer `7`, expected a string", "picture"},
    {"greet", R"({"name":42})", "invalid type: integer `42`, expected a borrowed string", "name"},
    {"greet", R"({"name":-42})", "invalid type: integer `-42`, expected a borrowed string",
     "name"},
    {"delete_vault_file", R"({"path":3.5})", "invalid type: floating point `3.5`, expected a string",
     "path"},
    {"db_create_message",
     R"({"content":"c","authorId":"a","groupId":"g","status":"s","kind":1.5})",
     "invalid type: floating point `1.5`, expected i64", "kind"},
    {"db_create_message",
     R"({"content":"c","authorId":"a","groupId":"g","status":"s","kind":2.0})",
     "invalid type: floating point `2.0`, expected i64", "kind"},
    {"db_create_message",
     R"({"content":"c","authorId":"a","groupId":"g","status":"s","kind":1e3})",
     "invalid type: floating point `1000.0`, expected i64", "kind"},
    {"db_create_message",
     R"({"content":"c","authorId":"a","groupId":"g","status":"s","kind":null})",
     "invalid type: null, expected i64", "kind"},
    {"db_create_message",
     R"({"content":"c","authorId":"a","groupId":"g","status":"s","kind":"1"})",
     "invalid type: string \"1\", expected i64", "kind"},
    {"db_create_message",
     R"({"content":"c","authorId":"a","groupId":"g","status":"s","kind":9223372036854775808})",
     "invalid value: integer `9223372036854775808`, expected i64", "kind"},
    {"db_create_message",
     R"({"content":"c","authorId":"a","groupId":"g","status":"s","kind":18446744073709551615})",
     "invalid value: integer `18446744073709551615`, expected i64", "kind"},
    {"db_create_message",
     R"({"content":"c","authorId":"a","groupId":"g","status":"s","kind":1,"createdAt":"now"})",
     "invalid type: string \"now\", expected f64", "createdAt"},
    {"db_create_message",
     R"({"content":"c","authorId":"a","groupId":"g","status":"s","kind":1,"nostrEventId":1})",
     "invalid type: integer `1`, expected a string", "nostrEventId"},
    {"db_get_messages", R"({"groupId":"g","limit":2.5})",
     "invalid type: floating point `2.5`, expected i64", "limit"},
    {"db_get_messages", R"({"groupId":"g","limit":9223372036854775808})",
     "invalid value: integer `9223372036854775808`, expected i64", "limit"},
    {"db_get_messages", R"({"groupId":"g","limit":true})",
     "invalid type: boolean `true`, expected i64", "limit"},
    // the first failing argument decides, even when a later one is wrong too
    {"db_update_user", R"({"id":1,"name":2})", "invalid type: integer `1`, expected a string",
     "id"},
    {"db_create_group", R"({"name":"n","recipientPubkey":5,"isGroup":"x"})",
     "invalid type: integer `5`, expected a string", "recipientPubkey"},
    // escaping inside the string form
    {"set_pin_flag", R"({"enabled":"a\"b\\c\nd\te\u0001f\u007f"})",
     "invalid type: string \"a\\\"b\\\\c\\nd\\te\\u{1}f\\u{7f}\", expected a boolean", "enabled"},
    {"set_pin_flag", R"({"enabled":"ünï"})", "invalid type: string \"ünï\", expected a boolean",
     "enabled"},
};

TEST(Dispatch, ArgumentErrorsHaveTheirExactTexts) {
  FakeApp app;
  for (const auto& c : kArgErrors) {
    // Many rows share a command, so the trace needs the payload too.
    SCOPED_TRACE(std::string(c.cmd) + " " + c.payload);
    auto a = call(app, c.cmd, c.payload);
    ASSERT_TRUE(a.handled);
    EXPECT_EQ(a.answers, 1);
    EXPECT_FALSE(a.success);
    // For the first row this gives: invalid args `isGroup` for command `db_create_group`: command
    // db_create_group missing required key isGroup.
    std::string expected = std::string("invalid args `") + c.key + "` for command `" + c.cmd +
                           "`: " + c.reason;
    EXPECT_EQ(a.value, Json(expected));
  }
}

// The accepting side of the rules in kArgErrors. `kind` takes the whole i64 range, both ends
// included. `createdAt` is an f64 and takes integers too, even 18446744073709551615, which `kind`
// refuses. Optional arguments may be null or absent, unknown keys are ignored whatever their type,
// and a command without arguments accepts an array or null as its payload.
TEST(Dispatch, ArgumentsThatDecodeReachTheBody) {
  // Each payload decodes; the body then answers for the missing database.
  const std::vector<DbCase> ok = {
      {"db_create_message",
       R"({"content":"","authorId":"a","groupId":"g","status":"s","kind":-3})"},
      {"db_create_message",
       R"({"content":"c","authorId":"a","groupId":"g","status":"s","kind":9223372036854775807,"createdAt":1700000000000})"},
      {"db_create_message",
       R"({"content":"c","authorId":"a","groupId":"g","status":"s","kind":-9223372036854775808,"createdAt":1.5,"nostrEventId":null})"},
      {"db_create_message",
       R"({"content":"c","authorId":"a","groupId":"g","status":"s","kind":0,"createdAt":18446744073709551615})"},
      {"db_get_messages", R"({"groupId":"g","limit":null})"},
      {"db_get_messages", R"({"groupId":"g"})"},
      {"db_create_user", R"({"publicKey":"k","name":null})"},
      {"db_get_user", R"({"id":"x","picture":"ignored","ID":5})"},
      {"db_get_all_users", R"([1,2,3])"},
      {"db_get_all_users", R"(null)"},
      {"db_update_group", R"({"id":"g","name":null,"encryptedState":null})"},
  };
  FakeApp app;
  for (const auto& c : ok) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.payload);
    auto a = call(app, c.cmd, c.payload);
    ASSERT_TRUE(a.handled);
    EXPECT_EQ(a.answers, 1);
    EXPECT_EQ(a.value, Json(kNoDb));
  }
}

// A byte payload has no keys to look up, so the outcome depends on whether the command asks for
// one.
TEST(Dispatch, BytesPayloads) {
  FakeApp app;
  // Commands without arguments never look at the payload.
  for (const char* cmd : {"db_get_all_users", "db_get_all_groups", "db_get_groups_with_last_message"}) {
    auto a = call_bytes(app, cmd);
    EXPECT_TRUE(a.handled);
    EXPECT_EQ(a.value, Json(kNoDb)) << cmd;
  }
  struct Case {
    const char* cmd;
    const char* key;
  };
  // Keyed arguments fail on raw bytes, optional ones included.
  for (const auto& c : std::vector<Case>{{"db_get_user", "id"},
                                         {"greet", "name"},
                                         {"set_pin_flag", "enabled"},
                                         {"delete_vault_file", "path"},
                                         {"db_init", "encryptionKey"},
                                         {"db_create_message", "content"}}) {
    SCOPED_TRACE(c.cmd);
    auto a = call_bytes(app, c.cmd);
    ASSERT_TRUE(a.handled);
    EXPECT_FALSE(a.success);
    // The command name appears twice, once in the common prefix and once in the reason.
    // db_create_message reports only `content`, although none of its other keys could be read
    // either: decoding stops at the first failure.
    EXPECT_EQ(a.value, Json(std::string("invalid args `") + c.key + "` for command `" + c.cmd +
                            "`: command " + c.cmd + " expected a value for key " + c.key +
                            " but the IPC call used a bytes payload"));
  }
}

TEST(Dispatch, MissingDatabaseStateIsAnsweredNotACrash) {
  // No DbState registered: the db commands answer instead of crashing.
  FakeApp bare;
  // Hands over a null state pointer, where the other tests have a state that was never
  // initialised. Both cases must give the same text.
  bare.managed.manage<zelvor::store::DbState>(nullptr);
  auto a = call(bare, "db_get_all_users", "{}");
  EXPECT_TRUE(a.handled);
  EXPECT_EQ(a.answers, 1);
  EXPECT_EQ(a.value, Json(kNoDb));
}

// `text` is null for the two values whose expected form is too long to write out; the test builds
// those.
struct FloatCase {
  double v;
  const char* text;
};

// The form never uses an exponent, has at least one digit after the point and keeps the sign of
// negative zero. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself
// already rounds to ...992.
TEST(FloatDisplay, ShortestPlainFormWithPointZero) {
  const std::vector<FloatCase> cases = {
      {2.0, "2.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-3.25, "-3.25"},
      {1e3, "1000.0"},
      {1e21, "1000000000000000000000.0"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {1700000000000.5, "1700000000000.5"},
      {9007199254740993.0, "9007199254740992.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.7976931348623157e308, nullptr},  // 17976931348623157 and 292 zeros
      {5e-324, nullptr},                  // 323 zeros after the point, then 5
  };
  // The largest double has 309 digits before the point: 17 significant ones and 292 zeros. The
  // smallest positive one, 5e-324, has its 5 in the 324th decimal place.
  const std::string max_text = "17976931348623157" + std::string(292, '0') + ".0";
  const std::string min_text = "0." + std::string(323, '0') + "5";
  for (const auto& c : cases) {
    // Among the rows without a text, a value above 1 takes max_text and any other takes min_text.
    // A further row with a null text would need its own branch.
    std::string expected = c.text ? c.text : c.v > 1 ? max_text : min_text;
    std::string got = zelvor::app::float_display(c.v);
    EXPECT_EQ(got, expected);
    // Reading the text back must give the same double, so the short form may not drop a digit that
    // matters. -0.0 and 0.0 compare equal here; their sign is checked by the text comparison
    // above.
    EXPECT_EQ(std::strtod(got.c_str(), nullptr), c.v) << expected;
  }
}

// Calls the formatter directly, without a command around it. Integers keep their form from the i64
// minimum to the u64 maximum. One more, 18446744073709551616, is read as a double and printed with
// its shortest digits padded by zeros, hence ...552000.0. Arrays and objects are named by kind
// only, without their contents.
TEST(DescribeUnexpected, ValueFormsOfTheJsonReader) {
  struct Case {
    const char* json;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"0", "integer `0`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"2.0", "floating point `2.0`"},
      {"1E2", "floating point `100.0`"},
      {"-1.25e-3", "floating point `-0.00125`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"\"\"", "string \"\""},
      {"\"\\u0000\"", "string \"\\0\""},
      {"\"\\r\"", "string \"\\r\""},
      {"\"\\u001b[\"", "string \"\\u{1b}[\""},
      {"\"\\u0085\"", "string \"\\u{85}\""},
      {"\"'\"", "string \"'\""},
      {"[]", "sequence"},
      {"{\"a\":1}", "map"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zelvor::app::describe_unexpected(Json::parse(c.json)), c.text) << c.json;
}

}  // namespace
