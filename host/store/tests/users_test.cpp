/*
 * Tests the user commands: create, lookup by id or public key, update and the full list. The
 * public key identifies a user, so creating with a stored key returns the existing row instead of
 * a second one. Tests compare what a command returns with what a later lookup reads, and use exec
 * to plant rows whose values have the wrong type, which the commands themselves would not store.
 */
#include "fixture.hpp"

#include <cmath>

namespace zelvor::store::testing {
namespace {

using UserTest = StoreTest;

TEST_F(UserTest, CreateReturnsTheNewRowOrTheStoredOne) {
  const json a = value_of(db_create_user(st, "pk1", std::nullopt, std::nullopt));
  EXPECT_EQ(a.size(), 5u);
  EXPECT_TRUE(a["name"].is_null());
  EXPECT_TRUE(a["picture"].is_null());
  EXPECT_EQ(a["id"].get<std::string>().size(), 36u);
  const double t = a["created_at"].get<double>();
  EXPECT_EQ(t, std::floor(t));
  // Creating with the stored key and looking the user up by id must give the same text byte for
  // byte, not just equal values.
  EXPECT_EQ(*db_create_user(st, "pk1", std::nullopt, std::nullopt).value,
            *db_get_user(st, a["id"]).value);  // what create returned is what is stored

  // Same key again, other name and picture: the stored row, unchanged.
  const json again = value_of(db_create_user(st, "pk1", std::string("Eve"), std::string("p.png")));
  EXPECT_EQ(again, a);
  // Keys are compared as stored text: another case is another user.
  const json upper = value_of(db_create_user(st, "PK1", std::string("Upper"), std::nullopt));
  EXPECT_NE(upper["id"], a["id"]);
  // Four creates were made, three with pk1 and one with PK1, and they leave two rows.
  EXPECT_EQ(value_of(db_get_all_users(st)).size(), 2u);
}

TEST_F(UserTest, LookupsGiveTheRowOrNull) {
  const json a = value_of(db_create_user(st, "pk1", std::string("Ann"), std::string("pic")));
  // The last case differs from the stored key in letter case alone and must not match. A nullptr
  // in the table becomes a JSON null, the result of a lookup that finds nothing.
  expect_lookups({
      {db_get_user(st, a["id"]), a},
      {db_get_user(st, "no such id"), nullptr},
      {db_get_user_by_pubkey(st, "pk1"), a},
      {db_get_user_by_pubkey(st, "pk2"), nullptr},
      {db_get_user_by_pubkey(st, "PK1"), nullptr},
  });
}

TEST_F(UserTest, UpdateKeepsWhatIsNotGiven) {
  const std::string id = user("pk1");
  struct Step {
    std::optional<std::string> name, picture;
    json want_name, want_picture;
  };
  // The steps apply to one user in turn, so each expected pair includes what earlier steps set. A
  // missing argument means keep, which is why the fourth step changes nothing; an empty text is a
  // value and replaces the name.
  const Step steps[] = {
      {std::nullopt, std::nullopt, nullptr, nullptr},
      {std::string("Ann"), std::nullopt, "Ann", nullptr},
      {std::nullopt, std::string("a.png"), "Ann", "a.png"},
      {std::nullopt, std::nullopt, "Ann", "a.png"},  // a name cannot be cleared
      {std::string(""), std::string("b.png"), "", "b.png"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(value_of(db_update_user(st, id, s.name, s.picture)), json());
    const json u = value_of(db_get_user(st, id));
    EXPECT_EQ(u["name"], s.want_name);
    EXPECT_EQ(u["picture"], s.want_picture);
  }
  // An update of an unknown id succeeds with null, and the count below shows that it does not
  // create the user.
  EXPECT_EQ(value_of(db_update_user(st, "missing", std::string("X"), std::nullopt)), json());
  EXPECT_EQ(value_of(db_get_all_users(st)).size(), 1u);
}

TEST_F(UserTest, AllUsersOrderedByNameWithUnnamedFirst) {
  EXPECT_EQ(value_of(db_get_all_users(st)), json::array());
  user("k1", std::string("bob"));
  user("k2", std::string("Bob"));
  user("k3", std::nullopt);
  user("k4", std::string("alice"));
  user("k5", std::string("\xc3\x89mile"));
  std::vector<json> names;
  for (const auto& u : value_of(db_get_all_users(st))) names.push_back(u["name"]);
  // Names are ordered by their bytes, not by language rules: B is 42 hex, a is 61, b is 62, and
  // the accented É starts with c3. SQLite sorts null before any text.
  EXPECT_EQ(names, (std::vector<json>{nullptr, "Bob", "alice", "bob", "\xc3\x89mile"}));
}

// Rows whose columns do not convert: left out of the list, null from the
// lookups, and their conversion text from create with the same key.
TEST_F(UserTest, UnreadableRowsAreLeftOut) {
  user("good", std::string("Good"));
  // The inserts go around the commands to get a word as time, a blob as name and a text that is
  // not UTF-8; the cast turns the bytes into text without checking them. The fourth row holds an
  // integer time, which does convert.
  exec(st,
       "INSERT INTO users VALUES ('w', 'word-time', 'W', NULL, 'a word');"
       "INSERT INTO users VALUES ('b', 'blob-name', x'00ff', NULL, 1.0);"
       "INSERT INTO users VALUES ('u', 'bad-utf8', CAST(x'41ff42' AS TEXT), NULL, 2.0);"
       "INSERT INTO users VALUES ('i', 'int-time', 'I', NULL, 5);");
  const json all = value_of(db_get_all_users(st));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["name"], "Good");
  EXPECT_EQ(all[1]["created_at"], 5.0);  // an INTEGER time reads as a float

  struct Case {
    const char* pubkey;
    const char* id;
    std::string create_error;
  };
  // Column indexes count from zero, so created_at, the fifth column, is index 4. In the bytes 41
  // ff 42 the first is a valid A and ff can never occur in UTF-8, hence one bad byte from index 1.
  const Case cases[] = {
      {"word-time", "w", "Invalid column type Text at index: 4, name: created_at"},
      {"blob-name", "b", "Invalid column type Blob at index: 2, name: name"},
      {"bad-utf8", "u", "Conversion error from type Text at index: 2, invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_of(db_get_user(st, c.id)), json()) << c.id;
    EXPECT_EQ(value_of(db_get_user_by_pubkey(st, c.pubkey)), json()) << c.id;
    // The key is already stored, so create has to return the existing row and reports the
    // conversion failure that the two lookups above turn into null.
    EXPECT_EQ(error_of(db_create_user(st, c.pubkey, std::nullopt, std::nullopt)), c.create_error);
  }
}

TEST_F(UserTest, TextsRoundTripExactly) {
  // The length of 10 is needed for the text with a zero byte inside: built from the literal alone,
  // the string would end after nul. It counts 3 letters, the zero byte and 6 more letters.
  const std::string texts[] = {"it's \"quoted\"", "line\nbreak\ttab", std::string("nul\0inside", 10),
                               "\xf0\x9f\x94\x92 caf\xc3\xa9", "'); DROP TABLE users; --"};
  for (const auto& t : texts) {
    // The text is part of the key as well as the name and picture, so it has to survive both as a
    // stored value and as a search value. Quotes and SQL inside it must remain plain data.
    const json u = value_of(db_create_user(st, "key " + t, t, t));
    const json back = value_of(db_get_user_by_pubkey(st, "key " + t));
    EXPECT_EQ(back, u);
    EXPECT_EQ(back["name"], t);
  }
}

}  // namespace
}  // namespace zelvor::store::testing
