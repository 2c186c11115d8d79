/*
 * Tests the parts of the store that need no open database: the JSON text of records, the
 * generation of ids, the clock and the UTF-8 check. These are plain TEST cases without the
 * fixture, and they compare exact texts or check each character, because the store's results are
 * built from these pieces.
 */
#include "fixture.hpp"

#include "zelvor/common/json_write.hpp"

#include <cmath>
#include <set>

namespace zelvor::store::testing {
namespace {

TEST(Records, JsonFormOfEveryRecord) {
  struct Case {
    std::string got;
    std::string want;
  };
  std::string u, g, m, gm, c1, c2;
  serialize_user({"u1", "ab", std::nullopt, std::nullopt, 1700000000000.0}, u);
  serialize_group({"g1", "Chat \"x\"", std::string("ab"), std::nullopt, true, 1.5}, g);
  // The content mixes characters that JSON must escape, a quote, a backslash, a newline and the
  // control byte 1, with ones that pass through unchanged, the two-byte é and the slash.
  serialize_message({"m1", "q\"\\\n\x01 caf\xc3\xa9/", "u1", "g1", 1700000000123.25, "pending", -1, std::nullopt}, m);
  serialize_group_member({"gm1", "g1", "u1", "admin", 0.0}, gm);
  serialize_conversation_row({"g1", "n", std::nullopt, false, 2.0, std::nullopt, std::nullopt}, c1);
  serialize_conversation_row({"g1", "n", std::string("pk"), true, 2.0, std::string("hi"), 3.0}, c2);
  const Case cases[] = {
      {u, R"({"id":"u1","public_key":"ab","name":null,"picture":null,"created_at":1700000000000.0})"},
      {g, R"({"id":"g1","name":"Chat \"x\"","recipient_pubkey":"ab","encrypted_state":null,"is_group":true,"created_at":1.5})"},
      {m, "{\"id\":\"m1\",\"content\":\"q\\\"\\\\\\n\\u0001 caf\xc3\xa9/\",\"author_id\":\"u1\",\"group_id\":\"g1\","
          "\"created_at\":1700000000123.25,\"status\":\"pending\",\"kind\":-1,\"nostr_event_id\":null}"},
      {gm, R"({"id":"gm1","group_id":"g1","user_id":"u1","role":"admin","created_at":0.0})"},
      {c1, R"({"id":"g1","name":"n","recipient_pubkey":null,"is_group":false,"created_at":2.0,"last_message_content":null,"last_message_at":null})"},
      {c2, R"({"id":"g1","name":"n","recipient_pubkey":"pk","is_group":true,"created_at":2.0,"last_message_content":"hi","last_message_at":3.0})"},
  };
  // The texts are compared unparsed, so the order of keys, null for a missing value and the .0
  // after a whole time are all part of the expected form.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Records, NewRecordIdsAreRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = new_record_id();
    ASSERT_EQ(id.size(), 36u) << id;
    for (int k : {8, 13, 18, 23}) ASSERT_EQ(id[k], '-') << id;
    // In the text form of a UUID, position 14 holds the version digit and position 19 the variant,
    // whose two top bits are 10; that leaves 8, 9, a or b.
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) continue;
      ASSERT_NE(std::string("0123456789abcdef").find(id[k]), std::string::npos) << id;
    }
    // insert gives false in second for an id that is already in the set, so a repeat stops the
    // test at once.
    ASSERT_TRUE(seen.insert(id).second) << "repeated id " << id;
  }
}

TEST(Records, NowMillisIsWholeMillisecondsSince1970) {
  const auto a = now_millis();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, std::floor(*a));
  EXPECT_GT(*a, 1.6e12);  // after 2020
  std::string out;
  zelvor::json::append_f64(out, *a);
  // The time is a whole number, yet its text must end in .0 so that a reader still sees a
  // floating-point value.
  EXPECT_EQ(out.substr(out.size() - 2), ".0");
}

TEST(Records, Utf8ValidationMatchesTheStandardRules) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The invalid sequences have the right shape but a forbidden value, or the wrong shape. For
  // example, c0 af would decode to a slash that fits in one byte, ed a0 80 to U+D800, and f4 90 80
  // 80 to U+110000, one past the last code point.
  const Case cases[] = {
      {"", true},
      {"ascii", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92", true},
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xff", false},
      {"ok\x80", false},            // lone continuation byte
  };
  // The length is printed instead of the text, because the invalid cases are not readable output.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text.size();
}

}  // namespace
}  // namespace zelvor::store::testing
