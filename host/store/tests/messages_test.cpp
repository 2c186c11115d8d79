/*
 * Tests the message commands: storing, listing with a limit, looking up event ids, updating, and
 * the conversation list with its latest messages. The fixture prepares one author and two
 * conversations, since a message needs both to exist. Tests pass explicit times to add so that the
 * expected order is fixed and independent of the clock, and use the second conversation to show
 * that results do not leak between conversations.
 */
#include "fixture.hpp"

#include <chrono>
#include <cmath>

namespace zelvor::store::testing {
namespace {

class MessageTest : public StoreTest {
 protected:
  // The base SetUp has to run first, because user and group need the opened store. The member me
  // is filled here and is the author of what add stores.
  void SetUp() override {
    StoreTest::SetUp();
    me = user("me");
    group("G", std::string("g1"));
    group("Other", std::string("g2"));
  }
  // Leaving out the time lets the store use its own clock, so tests that depend on order pass one.
  // A failed create is reported by value_of.
  json add(const std::string& content, std::optional<double> at, const std::string& status = "sent",
           const std::string& gid = "g1", std::optional<std::string> event = std::nullopt) {
    return value_of(db_create_message(st, content, me, gid, status, 21000, event, at));
  }
  std::vector<std::string> contents(const CmdResult& r) {
    std::vector<std::string> out;
    for (const auto& m : value_of(r)) out.push_back(m["content"]);
    return out;
  }
  std::string me;
};

TEST_F(MessageTest, CreateReturnsWhatIsStored) {
  struct Case {
    std::optional<double> at;
    std::int64_t kind;
    std::optional<std::string> event;
  };
  // Zero and negative times are included to show that a given time is kept even when it is zero or
  // before 1970. The kinds run from -1 to the largest 64-bit signed value, and an empty event id
  // must stay an empty text and not become null.
  const Case cases[] = {
      {std::nullopt, 21000, std::nullopt}, {0.0, -1, std::string("ev1")},
      {-5.0, 0, std::nullopt},             {1700000000123.75, 9223372036854775807, std::string("")},
  };
  for (const auto& c : cases) {
    // The clock is read before the create and again after it, so a time chosen by the store must
    // lie between the two readings, ends included.
    const auto before = now_millis();
    const auto r = db_create_message(st, "hi", me, "g1", "pending", c.kind, c.event, c.at);
    const json m = value_of(r);
    EXPECT_EQ(m["kind"], c.kind);
    EXPECT_EQ(m["nostr_event_id"], c.event ? json(*c.event) : json());
    const double t = m["created_at"];
    if (c.at) {
      EXPECT_EQ(t, *c.at);
    } else {
      EXPECT_EQ(t, std::floor(t));
      EXPECT_GE(t, *before);
      EXPECT_LE(t, *now_millis());
    }
    // The stored row, written back, is the same text as the returned record.
    std::string stored;
    // A limit of -1 asks for the whole conversation, which also holds the messages of earlier
    // cases, so the row is picked by id.
    for (const auto& row : value_of(db_get_messages(st, "g1", -1)))
      if (row["id"] == m["id"]) stored = row.dump();
    EXPECT_EQ(stored, m.dump());
    // This looks at the raw text because a numeric comparison cannot tell 0 from 0.0. A zero time
    // must be written as 0.0; for the other cases it is enough that the key is there.
    EXPECT_NE(r.value->find(c.at && *c.at == 0.0 ? "\"created_at\":0.0" : "\"created_at\":"), std::string::npos);
  }
}

TEST_F(MessageTest, CreateNeedsAStoredAuthorAndConversation) {
  struct Case {
    std::string author, group;
  };
  // The cases break the author reference, the conversation reference and then both; the lists
  // below show that nothing was stored.
  const Case cases[] = {{"nobody", "g1"}, {me, "nowhere"}, {"nobody", "nowhere"}};
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(db_create_message(st, "x", c.author, c.group, "sent", 0, std::nullopt, std::nullopt)),
              "FOREIGN KEY constraint failed");
  }
  EXPECT_EQ(value_of(db_get_messages(st, "g1", -1)), json::array());
  EXPECT_EQ(value_of(db_get_messages(st, "nowhere", -1)), json::array());
}

// The limit keeps the newest messages, oldest of them first.
TEST_F(MessageTest, LimitKeepsTheNewestInAscendingOrder) {
  // The default limit is 500, so 501 messages are one too many. Their times run from 1000 to 1500,
  // and m0, the oldest, is the one that drops out.
  for (int i = 0; i < 501; ++i) add("m" + std::to_string(i), 1000.0 + i);
  // This message is newer than those in g1, so a limit applied before filtering by conversation
  // would give it one of the 500 places.
  add("elsewhere", 5000.0, "sent", "g2");
  const auto dflt = contents(db_get_messages(st, "g1", std::nullopt));
  ASSERT_EQ(dflt.size(), 500u);
  EXPECT_EQ(dflt.front(), "m1");
  EXPECT_EQ(dflt.back(), "m500");

  struct Case {
    std::optional<std::int64_t> limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, {}},
      {1, {"m500"}},
      {3, {"m498", "m499", "m500"}},
  };
  // With a limit of 3 the newest three are chosen and then put in ascending order, giving m498,
  // m499, m500 and not m0, m1, m2.
  for (const auto& c : cases) EXPECT_EQ(contents(db_get_messages(st, "g1", c.limit)), c.want);
  const auto all = contents(db_get_messages(st, "g1", -1));
  ASSERT_EQ(all.size(), 501u);
  EXPECT_EQ(all.front(), "m0");
}

TEST_F(MessageTest, OrderIsByTimeNotByInsertion) {
  add("late", 300.0);
  add("early", 100.0);
  add("middle", 200.5);
  EXPECT_EQ(contents(db_get_messages(st, "g1", std::nullopt)), (std::vector<std::string>{"early", "middle", "late"}));
  // The limit cuts from the old end: of the times 100, 200.5 and 300 it drops 100.
  EXPECT_EQ(contents(db_get_messages(st, "g1", 2)), (std::vector<std::string>{"middle", "late"}));
}

TEST_F(MessageTest, NostrEventIds) {
  add("a", 1.0, "received", "g1", std::string("ev"));
  add("b", 2.0, "received", "g2", std::string("ev"));
  add("c", 3.0);
  struct Case {
    std::string id;
    bool want;
  };
  // The comparison is exact, so another letter case does not match. The empty id gives false
  // although message c has no event id, so a missing id is not treated as an empty one.
  const Case cases[] = {{"ev", true}, {"EV", false}, {"other", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(value_of(db_has_message_with_nostr_id(st, c.id)), c.want) << c.id;
  EXPECT_EQ(value_of(db_get_messages(st, "g1", -1)).size(), 2u);  // two rows, one event id each
}

TEST_F(MessageTest, UpdateAndPendingList) {
  const json p1 = add("cipher-1", 20.0, "decryption_pending");
  add("cipher-0", 10.0, "decryption_pending");
  add("failed", 15.0, "decryption_failed");
  add("plain", 5.0, "received");
  add("other-conv", 1.0, "decryption_pending", "g2");
  // The pending list filters by status and conversation and sorts by time: cipher-0 at 10 comes
  // before cipher-1 at 20, although it was stored later.
  EXPECT_EQ(contents(db_get_pending_messages(st, "g1")), (std::vector<std::string>{"cipher-0", "cipher-1"}));

  struct Step {
    std::optional<std::string> content, status;
    std::string want_content, want_status;
  };
  // The steps are cumulative on the same message. Content and status change independently, and an
  // empty content is stored as a value, while a missing one keeps what was there.
  const Step steps[] = {
      {std::nullopt, std::nullopt, "cipher-1", "decryption_pending"},
      {std::string("hello"), std::nullopt, "hello", "decryption_pending"},
      {std::nullopt, std::string("received"), "hello", "received"},
      {std::string(""), std::nullopt, "", "received"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(value_of(db_update_message(st, p1["id"], s.content, s.status)), json());
    json row;
    for (const auto& m : value_of(db_get_messages(st, "g1", -1)))
      if (m["id"] == p1["id"]) row = m;
    EXPECT_EQ(row["content"], s.want_content);
    EXPECT_EQ(row["status"], s.want_status);
  }
  // The steps left cipher-1 with the status received, so it has dropped out of the pending list.
  EXPECT_EQ(contents(db_get_pending_messages(st, "g1")), (std::vector<std::string>{"cipher-0"}));
  EXPECT_EQ(value_of(db_update_message(st, "no such message", std::string("x"), std::nullopt)), json());
}

TEST_F(MessageTest, UpdateWithATimeMovesTheMessageWithinTheConversation) {
  // Two messages of one second, stored in the order they arrived; the first
  // to arrive was written second.
  const double second = 1700000000000.0;
  // Adding 1/1024 gives an exact double here: values near 1.7e12 are spaced 1/4096 apart. The
  // equality check on the time below relies on that.
  json late = add("late", second, "decryption_pending");
  add("early", second + 1.0 / 1024, "received");
  // Before this call late is at the full second and early 1/1024 after it. The new time of 2/1024
  // puts late behind early, so the list order changes without any row being stored again.
  EXPECT_EQ(value_of(db_update_message(st, late["id"], std::string("late"), std::string("received"),
                                       second + 2.0 / 1024)),
            json());
  std::vector<std::string> order;
  for (const auto& m : value_of(db_get_messages(st, "g1", -1))) order.push_back(m["content"]);
  EXPECT_EQ(order, (std::vector<std::string>{"early", "late"}));
  for (const auto& m : value_of(db_get_messages(st, "g1", -1)))
    if (m["id"] == late["id"]) EXPECT_EQ(m["created_at"].get<double>(), second + 2.0 / 1024);
}

TEST_F(MessageTest, ConversationListShowsEachConversationOnceWithItsLatestMessage) {
  // The list is ordered by the latest message time or, without messages, by the creation time,
  // newest first. That gives g1 4000, g3 2500, g2 2000 and g4 500; g4 comes last although it was
  // created at 9000.
  exec(st,
       "UPDATE groups SET created_at = 1000.0 WHERE id = 'g1';"
       "UPDATE groups SET created_at = 2000.0 WHERE id = 'g2';"
       "INSERT INTO groups (id, name, recipient_pubkey, is_group, created_at) VALUES ('g3', 'Empty', 'peer', 0, 2500.0);"
       "INSERT INTO groups (id, name, is_group, created_at) VALUES ('g4', 'Made now, old message', 1, 9000.0);");
  add("first", 3000.0, "sent", "g1");
  add("latest of g1", 4000.0, "sent", "g1");
  // Stored after the message at 4000 but with an older time, so taking the last inserted row as
  // the latest would give the wrong content.
  add("stored last, older", 3500.0, "sent", "g1");
  add("old", 500.0, "sent", "g4");

  const json rows = value_of(db_get_groups_with_last_message(st));
  struct Want {
    const char* id;
    json content, at;
  };
  const Want want[] = {
      {"g1", "latest of g1", 4000.0},
      {"g3", nullptr, nullptr},
      {"g2", nullptr, nullptr},
      {"g4", "old", 500.0},
  };
  // The loop indexes want by the number of rows, so a different count has to end the test here.
  ASSERT_EQ(rows.size(), std::size(want)) << rows.dump();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["id"], want[i].id) << i;
    EXPECT_EQ(rows[i]["last_message_content"], want[i].content) << i;
    EXPECT_EQ(rows[i]["last_message_at"], want[i].at) << i;
    EXPECT_EQ(rows[i].size(), 7u);
  }
  EXPECT_EQ(rows[0]["created_at"], 1000.0);
  EXPECT_EQ(rows[1]["recipient_pubkey"], "peer");
  EXPECT_EQ(rows[3]["is_group"], true);
  EXPECT_EQ(value_of(db_get_groups_with_last_message(st)), rows);
}

TEST_F(MessageTest, UnreadableRowsAreLeftOut) {
  add("good", 1.0, "decryption_pending");
  // Each row has one value that does not convert: a word as time, a fractional kind, and a blob as
  // event id. Their status is pending, so they would appear in both lists if they were readable.
  exec(st,
       "INSERT INTO messages VALUES ('w', 'word time', '" + me + "', 'g1', 'soon', 'decryption_pending', 0, NULL);"
       "INSERT INTO messages VALUES ('k', 'real kind', '" + me + "', 'g1', 2.0, 'decryption_pending', 1.5, NULL);"
       "INSERT INTO messages VALUES ('e', 'blob event', '" + me + "', 'g1', 3.0, 'decryption_pending', 0, x'00');");
  EXPECT_EQ(contents(db_get_messages(st, "g1", std::nullopt)), (std::vector<std::string>{"good"}));
  EXPECT_EQ(contents(db_get_pending_messages(st, "g1")), (std::vector<std::string>{"good"}));
  // A conversation whose latest message time is a word is left out of the list.
  exec(st, "INSERT INTO groups (id, name, is_group, created_at) VALUES ('g5', 'bad', 0, 'x');");
  for (const auto& r : value_of(db_get_groups_with_last_message(st))) EXPECT_NE(r["id"], "g5");
}

}  // namespace
}  // namespace zelvor::store::testing
