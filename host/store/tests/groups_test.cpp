/*
 * Tests the conversation commands of the store against a real database: creating, finding,
 * listing, updating and deleting groups and their members. Most tests write through a command and
 * read back through another one, comparing parsed JSON. Where a command cannot produce the needed
 * row, such as a chosen creation time or a value of the wrong type, the row is inserted with exec,
 * which bypasses the commands.
 */
#include "fixture.hpp"

namespace zelvor::store::testing {
namespace {

using GroupTest = StoreTest;

// The id argument decides the outcome: without one a 36-character id is generated and a new row is
// made, while an id that is already stored gives back that row and ignores the other arguments.
TEST_F(GroupTest, CreateWithAndWithoutAnId) {
  const json a = value_of(db_create_group(st, "Chat with Bob", std::string("bob"), false, std::nullopt));
  EXPECT_EQ(a["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(a["encrypted_state"].is_null());
  EXPECT_EQ(a["is_group"], false);
  // The raw result texts are compared here, not the parsed values, so key order and number format
  // must match as well.
  EXPECT_EQ(*db_get_group(st, a["id"]).value,
            *db_create_group(st, "ignored", std::nullopt, true, a["id"].get<std::string>()).value);

  // Same name and recipient without an id: a second conversation.
  const json b = value_of(db_create_group(st, "Chat with Bob", std::string("bob"), false, std::nullopt));
  EXPECT_NE(a["id"], b["id"]);

  // A caller's id, the empty text included, is used as given.
  const json c = value_of(db_create_group(st, "Group: abc", std::nullopt, true, std::string("mls-group-1")));
  EXPECT_EQ(c["id"], "mls-group-1");
  EXPECT_EQ(c["is_group"], true);
  EXPECT_EQ(value_of(db_create_group(st, "empty", std::nullopt, false, std::string("")))["id"], "");

  // An existing id: the stored row, unchanged, even with its state set.
  ASSERT_EQ(value_of(db_update_group(st, "mls-group-1", std::nullopt, std::string("state"))), json());
  const json again = value_of(db_create_group(st, "Other", std::string("x"), false, std::string("mls-group-1")));
  // The expected row is the one first returned with just the state replaced, so a change to the
  // name, recipient, flag or creation time by the second create would show.
  json want = c;
  want["encrypted_state"] = "state";
  EXPECT_EQ(again, want);
  // The four rows are the two with generated ids, mls-group-1 and the one with the empty id; the
  // repeated creates added none.
  EXPECT_EQ(value_of(db_get_all_groups(st)).size(), 4u);
}

TEST_F(GroupTest, LookupsGiveTheRowOrNull) {
  const json a = value_of(db_create_group(st, "A", std::string("peer-a"), false, std::string("ga")));
  expect_lookups({
      {db_get_group(st, "ga"), a},
      {db_get_group(st, "gx"), nullptr},
      {db_find_group_by_recipient(st, "peer-a"), a},
      {db_find_group_by_recipient(st, "peer-b"), nullptr},
  });
}

TEST_F(GroupTest, AllGroupsNewestFirst) {
  EXPECT_EQ(value_of(db_get_all_groups(st)), json::array());
  // The rows are inserted out of time order, so the expected 300, 200, 100 sequence cannot come
  // from insertion order.
  exec(st,
       "INSERT INTO groups (id, name, is_group, created_at) VALUES ('old', 'o', 0, 100.0);"
       "INSERT INTO groups (id, name, is_group, created_at) VALUES ('new', 'n', 1, 300.0);"
       "INSERT INTO groups (id, name, is_group, created_at) VALUES ('mid', 'm', 2, 200.0);");
  const json all = value_of(db_get_all_groups(st));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["id"], "new");
  EXPECT_EQ(all[1]["id"], "mid");
  EXPECT_EQ(all[1]["is_group"], true);  // 2 reads as true
  EXPECT_EQ(all[2]["id"], "old");
  EXPECT_EQ(all[2]["is_group"], false);
}

TEST_F(GroupTest, UpdateKeepsWhatIsNotGiven) {
  group("G", std::string("g1"));
  struct Step {
    std::optional<std::string> name, state;
    json want_name, want_state;
  };
  // The steps build on one another: each starts from the row that the step before it left. A
  // missing argument keeps the stored value, while an empty text replaces it, as the last step
  // shows for both columns.
  const Step steps[] = {
      {std::nullopt, std::nullopt, "G", nullptr},
      {std::string("Renamed"), std::nullopt, "Renamed", nullptr},
      {std::nullopt, std::string("s1"), "Renamed", "s1"},
      {std::string(""), std::string(""), "", ""},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(value_of(db_update_group(st, "g1", s.name, s.state)), json());
    const json g = value_of(db_get_group(st, "g1"));
    EXPECT_EQ(g["name"], s.want_name);
    EXPECT_EQ(g["encrypted_state"], s.want_state);
  }
  // Updating an unknown id is a success with a null result, not an error.
  EXPECT_EQ(value_of(db_update_group(st, "nope", std::string("x"), std::nullopt)), json());
}

TEST_F(GroupTest, MembersNeedAStoredConversationAndUser) {
  const std::string u = user("pk");
  group("G", std::string("g1"));
  struct Case {
    std::string group_id, user_id;
    std::optional<std::string> error;
  };
  // An empty error marks a case that must succeed. The two failing cases break one reference each,
  // so both the group and the user reference are shown to be enforced.
  const Case cases[] = {
      {"g1", u, std::nullopt},
      {"g1", u, std::nullopt},  // the same pair again is a second row
      {"missing", u, "FOREIGN KEY constraint failed"},
      {"g1", "missing", "FOREIGN KEY constraint failed"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    const auto r = db_add_group_member(st, c.group_id, c.user_id, "admin");
    if (c.error) {
      EXPECT_EQ(error_of(r), *c.error);
      continue;
    }
    const json m = value_of(r);
    EXPECT_EQ(m["group_id"], c.group_id);
    EXPECT_EQ(m["user_id"], c.user_id);
    EXPECT_EQ(m["role"], "admin");
    // Failed cases skip this line, so ids holds just the two rows made for the same pair, which
    // must differ in id.
    ids.push_back(m["id"]);
  }
  const json members = value_of(db_get_group_members(st, "g1"));
  // Four inserts were tried and two were refused, so a count of two also shows that a refused
  // insert leaves no row behind.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(value_of(db_get_group_members(st, "missing")), json::array());
  // Any role text is stored as given.
  EXPECT_EQ(value_of(db_add_group_member(st, "g1", u, "owner?"))["role"], "owner?");
}

TEST_F(GroupTest, DeleteRemovesMessagesThenMembersThenTheConversation) {
  const std::string me = user("me"), peer = user("peer");
  group("G", std::string("g1"));
  group("Other", std::string("g2"));
  // value_of is called for its check alone: a setup command that fails is reported here and not as
  // a puzzling result later.
  value_of(db_add_group_member(st, "g1", me, "admin"));
  value_of(db_add_group_member(st, "g1", peer, "member"));
  value_of(db_create_message(st, "mine", me, "g1", "sent", 0, std::nullopt, std::nullopt));
  value_of(db_create_message(st, "theirs", peer, "g1", "received", 0, std::nullopt, std::nullopt));
  value_of(db_create_message(st, "kept", peer, "g2", "received", 0, std::nullopt, std::nullopt));

  // Without the command's order the conversation cannot go first.
  EXPECT_EQ(error_of(run_locked(st, [](Connection& c) -> CmdResult {
              // Members and messages still refer to g1 at this point, so deleting its row directly
              // breaks their foreign keys. This shows that db_delete_group has to remove the
              // dependent rows before the conversation.
              if (auto e = exec_batch(c.get(), "DELETE FROM groups WHERE id = 'g1'")) return CmdResult::err(e->message);
              return CmdResult::ok("null");
            })),
            "FOREIGN KEY constraint failed");

  EXPECT_EQ(value_of(db_delete_group(st, "g1")), json());
  EXPECT_EQ(value_of(db_get_group(st, "g1")), json());
  EXPECT_EQ(value_of(db_get_group_members(st, "g1")), json::array());
  EXPECT_EQ(value_of(db_get_messages(st, "g1", std::nullopt)), json::array());
  // The message in g2 has the same author as one deleted from g1, so the deletion must go by
  // conversation and not by author.
  EXPECT_EQ(value_of(db_get_messages(st, "g2", std::nullopt)).size(), 1u);
  EXPECT_EQ(value_of(db_get_all_users(st)).size(), 2u);  // users stay
  EXPECT_EQ(value_of(db_delete_group(st, "never existed")), json());
}

TEST_F(GroupTest, UnreadableRowsAreLeftOut) {
  group("Good", std::string("good"));
  // SQLite lets a column hold a value of another type, so these inserts succeed and the trouble
  // appears when the row is read: a word in is_group, and a blob in recipient_pubkey.
  exec(st,
       "INSERT INTO groups (id, name, is_group, created_at) VALUES ('word', 'W', 'yes', 1.0);"
       "INSERT INTO groups (id, name, recipient_pubkey, is_group, created_at) VALUES ('blob-peer', 'N', x'07', 0, 1.0);");
  const json all = value_of(db_get_all_groups(st));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["id"], "good");
  EXPECT_EQ(value_of(db_get_group(st, "word")), json());
  // The lookup above turns the unreadable row into null, but create finds the id taken, has to
  // return the stored row and so reports why it cannot be read. The index counts from zero.
  EXPECT_EQ(error_of(db_create_group(st, "x", std::nullopt, false, std::string("word"))),
            "Invalid column type Text at index: 4, name: is_group");

  const std::string u = user("pk");
  value_of(db_add_group_member(st, "good", u, "member"));
  // The fourth value, the role, is a blob, so the list keeps just the readable member added above.
  exec(st, "INSERT INTO group_members VALUES ('bad', 'good', '" + u + "', x'01', 1.0);");
  EXPECT_EQ(value_of(db_get_group_members(st, "good")).size(), 1u);
}

}  // namespace
}  // namespace zelvor::store::testing
