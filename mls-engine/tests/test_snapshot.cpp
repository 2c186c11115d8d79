// save_state and load_state over real engines: the outer form, the load
// steps and their failures, and conversations that go on across a reload.
#include <nlohmann/json.hpp>

#include <regex>
#include <set>

#include "helpers.h"
#include "state_codec.h"

namespace zmls::test {
namespace {

using json = nlohmann::ordered_json;

// Collects the log lines for the life of the object.
class LogCapture {
 public:
  // The console is copied before the body replaces its functions, so the destructor can put the
  // earlier ones back.
  LogCapture() : saved_(console()) {
    console().log = [this](const std::string& s) { lines.push_back(s); };
    // Error lines are dropped, so has() sees only what went through log.
    console().error = [](const std::string&) {};
  }
  // The new log function points at this object. The body runs before lines is destroyed, so the
  // console stops using it in time.
  ~LogCapture() { console() = saved_; }
  bool has(const std::string& part) const {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;

 private:
  Console saved_;
};

// Inner documents are stored in a snapshot as arrays of byte values. This turns such an array back
// into its text; bytes_of does the reverse.
std::string text_of(const json& bytes) {
  std::string s;
  for (const auto& v : bytes) s += char(v.get<int>());
  return s;
}

json bytes_of(const std::string& s) {
  // Starting from an explicit array makes an empty text give [] and not null.
  json a = json::array();
  // Going through unsigned char matters: where char is signed, the byte 0xff would otherwise be
  // written as -1 and not 255.
  for (unsigned char c : s) a.push_back(int(c));
  return a;
}

// Joins `to` to the group: its new key package goes to `from`, and the welcome that comes back is
// processed under to_gid. Nobody else is told, so a third engine already in the group stays in its
// old epoch. The welcome is returned so that a test can replay it.
std::string add_and_welcome(Engine& from, const std::string& gid, Engine& to, const std::string& to_gid) {
  auto add = json::parse(must(from.add_member(gid, must(to.generate_key_package()))));
  std::string w = add["welcome"];
  must(to.process_welcome(to_gid, w));
  return w;
}

// A broken group document under `id`, followed by the snapshot's others.
std::string with_group_pair(const std::string& snapshot, const json& pair, bool at_front = true) {
  json j = json::parse(snapshot);
  auto& groups = j["serialized_groups"];
  if (at_front) groups.insert(groups.begin(), pair);
  else groups.push_back(pair);
  return j.dump();
}

// The fixture installs a log capture before each test body and restores the console after it.
class Snapshot : public ::testing::Test {
 protected:
  LogCapture log;
};

TEST_F(Snapshot, SaveNeedsACredential) {
  Engine e;
  EXPECT_EQ(must_fail(e.save_state()), "No credential to save");
  must(e.init_mls(id_bytes("alice")));
  must(e.save_state());
}

TEST_F(Snapshot, FreshStateIsCredentialAndFourEmptyMembers) {
  Engine e;
  must(e.init_mls(id_bytes("alice")));
  std::string s = must(e.save_state());
  // 123 and 34 are the characters {" because the credential is itself a JSON text, stored byte by
  // byte. Searching backwards from position 0 is a test for a prefix.
  EXPECT_EQ(s.rfind("{\"credential_bytes\":[123,34,", 0), 0u) << s.substr(0, 40);
  // The leading bracket closes credential_bytes, so the tail fixes everything after the
  // credential, including member order and the lack of spaces.
  const std::string tail = "],\"signature_keypair_bytes\":[],\"groups_bytes\":[],\"key_package_bundles\":[],"
                           "\"serialized_groups\":[]}";
  // Without this check the subtraction below could wrap around for a short snapshot.
  ASSERT_GT(s.size(), tail.size());
  EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
  EXPECT_EQ(s.find(' '), std::string::npos);
  json j = json::parse(s);
  // The ordered JSON type keeps keys as they stood in the text, so this compares the written order
  // and not a sorted one.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"credential_bytes", "signature_keypair_bytes", "groups_bytes",
                                            "key_package_bundles", "serialized_groups"}));
  std::string cred = text_of(j["credential_bytes"]);
  EXPECT_EQ(cred, encode_credential_bundle(*e.state().credential_bundle));
  json c = json::parse(cred);
  std::vector<std::string> ckeys;
  for (auto& [k, v] : c.items()) ckeys.push_back(k);
  EXPECT_EQ(ckeys, (std::vector<std::string>{"credential", "signature_private_key"}));
}

TEST_F(Snapshot, KeyPackageBundlesStayInEverySnapshot) {
  Engine e;
  must(e.init_mls(id_bytes("alice")));
  std::string k1 = must(e.generate_key_package()), k2 = must(e.generate_key_package());
  // The expected references are computed from the public key packages, independently of what the
  // snapshot says.
  std::set<Bytes> refs = {make_reference(base64_decode(k1)), make_reference(base64_decode(k2))};
  std::string s = must(e.save_state());
  // The first round reads the snapshot of the engine that made the bundles, the second the one
  // written after a load. A load that dropped or consumed bundles would show in the second.
  for (int round = 0; round < 2; ++round) {
    json j = json::parse(s);
    ASSERT_EQ(j["key_package_bundles"].size(), 2u);
    std::set<Bytes> got;
    for (auto& pair : j["key_package_bundles"]) {
      ASSERT_EQ(pair.size(), 2u);
      ASSERT_EQ(pair[0].size(), 16u);
      got.insert(pair[0].get<Bytes>());
      KeyPackageBundle b = decode_key_package_bundle(text_of(pair[1]));
      // The reference filed in the pair must be the one computed from the bundle stored beside it.
      EXPECT_EQ(b.key_package.reference(), pair[0].get<Bytes>());
    }
    EXPECT_EQ(got, refs);
    Engine next;
    must(next.load_state(s));
    // A load files each bundle in two places, the engine's own map and the key store, and both
    // must be filled.
    EXPECT_EQ(next.state().key_packages.size(), 2u);
    EXPECT_EQ(next.state().crypto_provider.key_store.key_packages.size(), 2u);
    s = must(next.save_state());
  }
  EXPECT_TRUE(log.has("[MLS DEBUG] restoring 2 key package bundles"));
}

TEST_F(Snapshot, OuterReadingRules) {
  Engine src;
  must(src.init_mls(id_bytes("alice")));
  json base = json::parse(must(src.save_state()));
  // Each helper edits its own copy of base, so no case sees the change of another.
  auto without = [&](const char* key) {
    json j = base;
    j.erase(key);
    return j.dump();
  };
  auto with = [&](const char* key, const json& v) {
    json j = base;
    j[key] = v;
    return j.dump();
  };
  auto without2 = [&](const char* k1, const char* k2) {
    json j = base;
    j.erase(k1);
    j.erase(k2);
    return j.dump();
  };
  // The duplicate-key case needs raw text, as a JSON object cannot hold one key twice. It drops
  // the opening brace with substr(1) and puts a second groups_bytes in front.
  std::string dumped = base.dump();
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: loads
  } cases[] = {
      {"no bundle and no group lists", without2("key_package_bundles", "serialized_groups"), ""},
      {"an extra key", with("version", json{{"x", {1, 2}}}), ""},
      {"ignored members with content", with("groups_bytes", {1, 2, 255}), ""},
      {"keys in another order",
       "{\"serialized_groups\":[],\"groups_bytes\":[],\"credential_bytes\":" + base["credential_bytes"].dump() +
           ",\"signature_keypair_bytes\":[]}",
       ""},
      {"no credential_bytes", without("credential_bytes"), "Invalid JSON: Error(\"missing field `credential_bytes`\""},
      {"no groups_bytes", without("groups_bytes"), "Invalid JSON: Error(\"missing field `groups_bytes`\""},
      {"no signature_keypair_bytes", without("signature_keypair_bytes"),
       "Invalid JSON: Error(\"missing field `signature_keypair_bytes`\""},
      {"a key twice", "{\"groups_bytes\":[]," + dumped.substr(1), "Invalid JSON: Error(\"duplicate field `groups_bytes`\""},
      {"an element above 255", with("signature_keypair_bytes", {256}),
       "Invalid JSON: Error(\"invalid value: integer `256`, expected u8\""},
      {"a pair of three", with("key_package_bundles", json::array({json::array({json::array(), json::array(), 1})})),
       "Invalid JSON: Error(\"trailing characters in a tuple of 2 elements\""},
      {"a pair of one", with("serialized_groups", json::array({json::array({"g"})})),
       "Invalid JSON: Error(\"invalid length 1, expected a tuple of 2 elements\""},
      {"a group id that is no text", with("serialized_groups", json::array({json::array({1, json::array()})})),
       "Invalid JSON: Error(\"invalid type: integer `1`, expected a string\""},
      {"no JSON", "not json", "Invalid JSON: Error(\"expected ident\", line: 1, column: 2)"},
      {"empty text", "", "Invalid JSON: Error(\"EOF while parsing a value\", line: 1, column: 0)"},
      {"a credential that is no document", with("credential_bytes", bytes_of("{}")),
       "Failed to deserialize credential bundle: Error(\"missing field `credential`\", line: 1, column: 2)"},
      {"a bundle that is no document",
       with("key_package_bundles", json::array({json::array({json::array(), bytes_of("[]")})})),
       "Failed to deserialize KeyPackageBundle: Error(\"invalid type: sequence, expected struct KeyPackageBundle\""},
  };
  for (const auto& c : cases) {
    Engine e;
    // Every case loads over an engine that already has a credential and a group. That way a
    // success must replace both and a failure must leave both.
    must(e.init_mls(id_bytes("before")));
    must(e.create_group("kept"));
    Bytes before = e.state().credential_bundle->credential.identity;
    MlsResult r = e.load_state(c.text);
    if (c.error.empty()) {
      must(r);
      EXPECT_EQ(e.state().credential_bundle->credential.identity, id_bytes("alice")) << c.name;
      EXPECT_FALSE(e.has_group("kept")) << c.name;
      EXPECT_TRUE(e.state().key_packages.empty()) << c.name;
    } else {
      std::string err = must_fail(r);
      // Only the start of the message is compared. Most cases leave out the line and column, which
      // shift with the length of the snapshot.
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.name << ": " << err;
      // The engine keeps its earlier state.
      EXPECT_EQ(e.state().credential_bundle->credential.identity, before) << c.name;
      EXPECT_TRUE(e.has_group("kept")) << c.name;
    }
  }
}

TEST_F(Snapshot, LoadWithoutInitAndOverOtherGroups) {
  Engine a;
  must(a.init_mls(id_bytes("alice")));
  must(a.create_group("g1"));
  must(a.create_group("g2"));
  std::string kp = must(a.generate_key_package());
  std::string s = must(a.save_state());

  Engine fresh;
  EXPECT_FALSE(fresh.is_initialized());
  EXPECT_EQ(must(fresh.load_state(s)), "State loaded successfully");
  EXPECT_TRUE(fresh.is_initialized());
  EXPECT_TRUE(fresh.has_group("g1"));
  EXPECT_TRUE(fresh.has_group("g2"));

  // This engine has a group of its own under an id the snapshot also uses, one the snapshot lacks,
  // and a key package. After the load the groups and the key package map are those of the snapshot
  // alone.
  Engine busy;
  must(busy.init_mls(id_bytes("bob")));
  must(busy.create_group("other"));
  must(busy.create_group("g1"));
  std::string own_kp = must(busy.generate_key_package());
  Bytes own_ref = make_reference(base64_decode(own_kp));
  must(busy.load_state(s));
  EXPECT_FALSE(busy.has_group("other"));
  EXPECT_TRUE(busy.has_group("g1"));
  EXPECT_TRUE(busy.has_group("g2"));
  EXPECT_EQ(busy.state().key_packages.size(), 1u);
  EXPECT_EQ(busy.state().key_packages.count(make_reference(base64_decode(kp))), 1u);
  // The key store keeps what it had and gains the snapshot's entries.
  EXPECT_EQ(busy.state().crypto_provider.key_store.key_packages.count(own_ref), 1u);
  // Bob's credential stays in the store beside Alice's, though the engine now acts as Alice.
  EXPECT_EQ(busy.state().crypto_provider.key_store.credentials.size(), 2u);
  EXPECT_EQ(busy.state().credential_bundle->credential.identity, id_bytes("alice"));
  EXPECT_EQ(must(busy.get_group_epoch("g1")), "0");
}

TEST_F(Snapshot, SaveLoadSaveKeepsTheMembers) {
  Engine a, b, c;
  must(a.init_mls(id_bytes("alice")));
  must(b.init_mls(id_bytes("bob")));
  must(c.init_mls(id_bytes("carol")));
  must(a.create_group("g"));
  must(a.create_group("solo"));
  add_and_welcome(a, "g", b, "g");
  add_and_welcome(a, "g", c, "g");
  // An unused key package, so that Alice's bundle list is not empty when the snapshots are
  // compared.
  must(a.generate_key_package());
  // Covers both ways into a group: Alice created hers, Bob came in through a welcome.
  for (Engine* e : {&a, &b}) {
    std::string s1 = must(e->save_state());
    Engine next;
    must(next.load_state(s1));
    std::string s2 = must(next.save_state());
    // Flattens a snapshot into comparable entries. The two lists are split into their pairs, so
    // pair order does not count here, while the multiset still notices a pair written twice. The
    // key in front keeps entries of different members apart.
    auto members = [](const std::string& s) {
      json j = json::parse(s);
      std::multiset<std::string> out;
      for (auto& [k, v] : j.items()) {
        if (k == "key_package_bundles" || k == "serialized_groups")
          for (auto& p : v) out.insert(k + p.dump());
        else
          out.insert(k + v.dump());
      }
      return out;
    };
    EXPECT_EQ(members(s1), members(s2));
    EXPECT_EQ(s1, s2);  // the maps are ordered, so even the pair order holds
  }
}

TEST_F(Snapshot, ConversationGoesOnAcrossReloads) {
  Engine a, b;
  must(a.init_mls(id_bytes("alice")));
  must(b.init_mls(id_bytes("bob")));
  must(a.create_group("conv"));
  add_and_welcome(a, "conv", b, "conv");
  // Encrypted first but not delivered yet. Bob reads the second message before it, so he has to
  // hold back the key of the first, and that key must survive his reload.
  std::string late = must(a.encrypt_message("conv", "late"));
  std::string read = must(a.encrypt_message("conv", "read"));
  EXPECT_EQ(must(b.decrypt_message("conv", read)), "read");
  // Read by Alice before any reload; every round below checks that she cannot read it again.
  std::string to_a = must(b.encrypt_message("conv", "to a"));
  EXPECT_EQ(must(a.decrypt_message("conv", to_a)), "to a");

  struct Case {
    // The cases build on each other: a reloaded engine takes its side's place for the following
    // rounds, so the ratchets run on and never start over.
    bool reload_a, reload_b;
  } cases[] = {{true, false}, {false, true}, {true, true}};
  Engine* sides[2] = {&a, &b};
  // Owns the reloaded engines. sides holds raw pointers to them, which stay valid when the vector
  // grows because only the unique_ptrs move.
  std::vector<std::unique_ptr<Engine>> keep;
  for (const auto& c : cases) {
    for (int i = 0; i < 2; ++i) {
      // Index 0 is Alice's side, index 1 Bob's; a side that is not reloaded in this round keeps
      // its engine.
      if (!(i == 0 ? c.reload_a : c.reload_b)) continue;
      std::string s = must(sides[i]->save_state());
      keep.push_back(std::make_unique<Engine>());
      must(keep.back()->load_state(s));
      sides[i] = keep.back().get();
    }
    Engine& x = *sides[0];
    Engine& y = *sides[1];
    // True in the second case alone, the first time Bob is reloaded. The message can be read just
    // once, so this must not run again in the third case.
    if (c.reload_b && !c.reload_a) {
      // B kept the key of a message it has not read yet.
      EXPECT_EQ(must(y.decrypt_message("conv", late)), "late");
      // Reading it used up the key that was held back.
      EXPECT_NE(must_fail(y.decrypt_message("conv", late)).find("UnableToDecrypt"), std::string::npos);
    }
    for (const std::string text : {"after reload", "ünïcødé ✓"}) {
      // Messages go both ways in every round, so each side's sending and receiving ratchets are
      // both tried after the reload.
      EXPECT_EQ(must(y.decrypt_message("conv", must(x.encrypt_message("conv", text)))), text);
      EXPECT_EQ(must(x.decrypt_message("conv", must(y.encrypt_message("conv", text)))), text);
    }
    // A message read before the reload still fails; one kept back still reads once.
    EXPECT_NE(must_fail(y.decrypt_message("conv", read)).find("UnableToDecrypt"), std::string::npos);
    EXPECT_NE(must_fail(x.decrypt_message("conv", to_a)).find("UnableToDecrypt"), std::string::npos);
    // The one add moved the group from epoch 0 to 1; application messages and reloads do not
    // change the epoch.
    EXPECT_EQ(must(x.get_group_epoch("conv")), "1");
    EXPECT_EQ(must(y.get_group_member_count("conv")), "2");
  }
}

// The snapshot with every leaf's reference in every group document written
// as null, as the format allows.
std::string without_references(const std::string& snapshot) {
  // Matches the reference object as it stands in a group document, whose value is a plain list of
  // byte numbers. The pattern runs on the decoded inner text, because in the snapshot itself the
  // document is only numbers.
  static const std::regex ref("\"key_package_ref\":\\{\"value\":\\[[0-9,]*\\]\\}");
  json j = json::parse(snapshot);
  for (auto& pair : j["serialized_groups"]) {
    std::string doc = text_of(pair[1]);
    std::string edited = std::regex_replace(doc, ref, "\"key_package_ref\":null");
    // Fails if nothing was replaced; otherwise a change in the document's form would let the test
    // pass on unedited snapshots.
    EXPECT_NE(edited, doc);
    pair[1] = bytes_of(edited);
  }
  return j.dump();
}

TEST_F(Snapshot, LeavesSavedWithoutReferencesWorkAfterALoad) {
  Engine a, b, c;
  must(a.init_mls(id_bytes("alice")));
  must(b.init_mls(id_bytes("bob")));
  must(c.init_mls(id_bytes("carol")));
  must(a.create_group("g"));
  add_and_welcome(a, "g", b, "g");
  // Both members are saved in the same epoch, so the reloaded pair can go on talking to each
  // other.
  const std::string sa = without_references(must(a.save_state()));
  const std::string sb = without_references(must(b.save_state()));
  Engine a2, b2;
  must(a2.load_state(sa));
  must(b2.load_state(sb));
  // The documents write back as they were read.
  EXPECT_EQ(must(a2.save_state()), sa);
  EXPECT_EQ(must(b2.save_state()), sb);

  // Comes after the comparison of the saved texts, because each message moves the ratchets and
  // with them the saved documents.
  EXPECT_EQ(must(b2.decrypt_message("g", must(a2.encrypt_message("g", "to bob")))), "to bob");
  EXPECT_EQ(must(a2.decrypt_message("g", must(b2.encrypt_message("g", "to alice")))), "to alice");
  // An add signed by a leaf without a stored reference, and the newcomer
  // reading and writing in the new epoch.
  add_and_welcome(a2, "g", c, "g");
  EXPECT_EQ(must(a2.get_group_member_count("g")), "3");
  EXPECT_EQ(must(c.decrypt_message("g", must(a2.encrypt_message("g", "to carol")))), "to carol");
  EXPECT_EQ(must(a2.decrypt_message("g", must(c.encrypt_message("g", "to alice")))), "to alice");
}

TEST_F(Snapshot, AWelcomeDoesNotJoinAgainAfterAReload) {
  Engine a, b;
  must(a.init_mls(id_bytes("alice")));
  must(b.init_mls(id_bytes("bob")));
  must(a.create_group("g"));
  std::string w = add_and_welcome(a, "g", b, "g");
  // Uses up the first key of Bob's sending ratchet on both sides. Had the replayed welcome rebuilt
  // his group, he would send with that key again and Alice could not read the last message.
  EXPECT_EQ(must(a.decrypt_message("g", must(b.encrypt_message("g", "first")))), "first");
  // Joining consumed the key package bundle, so the same welcome no longer finds one.
  EXPECT_EQ(must_fail(b.process_welcome("g", w)), "Failed to join group: NoMatchingKeyPackageBundle");
  // Bob loads his own snapshot over himself. Entries already in the key store stay there on a
  // load, so the used bundle must be missing from both the store and the snapshot.
  must(b.load_state(must(b.save_state())));
  EXPECT_EQ(must_fail(b.process_welcome("g", w)), "Failed to join group: NoMatchingKeyPackageBundle");
  // The group goes on with its ratchets where they were.
  EXPECT_EQ(must(a.decrypt_message("g", must(b.encrypt_message("g", "hi")))), "hi");
}

TEST_F(Snapshot, UnreadableGroupIsSkippedAndKeptAsStored) {
  Engine a;
  must(a.init_mls(id_bytes("alice")));
  must(a.create_group("good1"));
  must(a.create_group("good2"));
  std::string s = must(a.save_state());
  std::string doc = encode_group(a.state().mls_groups.at("good1"));
  // Takes a real group document and swaps only the state name at its end for one this build does
  // not know. Everything before it stays readable, so the state alone must make the load refuse
  // it.
  std::string later_build = doc.substr(0, doc.rfind("\"Operational\"}")) + "\"Suspended\"}";

  struct Case {
    const char* name;
    std::string document;
  } cases[] = {
      {"not JSON", "garbage"},
      {"a newer group state", later_build},
      {"not UTF-8", std::string("{\"x\":\"\xff\"}")},
  };
  for (const auto& c : cases) {
    // The broken pair is placed in front of the good ones, so skipping it must not end the reading
    // of the list.
    json pair = json::array({"bad", bytes_of(c.document)});
    std::string text = with_group_pair(s, pair);
    Engine e;
    // The capture lasts for the whole test. Without the clear, lines from an earlier case could
    // satisfy the checks below.
    log.lines.clear();
    EXPECT_EQ(must(e.load_state(text)), "State loaded successfully") << c.name;
    EXPECT_FALSE(e.has_group("bad")) << c.name;
    EXPECT_TRUE(e.has_group("good1") && e.has_group("good2")) << c.name;
    EXPECT_TRUE(log.has("[MLS WARN] Failed to restore group 'bad': Error(\"")) << c.name;
    EXPECT_TRUE(log.has("[MLS DEBUG] restored group 'good2'")) << c.name;
    // The stored document is kept for saving only; to callers the group does not exist.
    EXPECT_EQ(must_fail(e.get_group_epoch("bad")), "Group not found");

    // The next saves write its pair again, byte for byte.
    for (int round = 0; round < 2; ++round) {
      json again = json::parse(must(e.save_state()));
      bool found = false;
      for (auto& p : again["serialized_groups"]) found = found || p == pair;
      EXPECT_TRUE(found) << c.name << " round " << round;
      // The two good groups and the kept pair, with nothing doubled by the reload.
      EXPECT_EQ(again["serialized_groups"].size(), 3u);
      // Loads the engine's own output back, so in the second round the pair has to survive a
      // further load over the same engine.
      must(e.load_state(again.dump()));
    }
    // A group made under that id takes its place for good.
    must(e.create_group("bad"));
    json replaced = json::parse(must(e.save_state()));
    // Still three and not four: the new group is written in place of the unreadable document, not
    // beside it.
    EXPECT_EQ(replaced["serialized_groups"].size(), 3u);
    must(e.remove_group("bad"));
    json gone = json::parse(must(e.save_state()));
    // The old document must not come back once the group that replaced it is removed.
    EXPECT_EQ(gone["serialized_groups"].size(), 2u) << c.name;
  }
}

TEST_F(Snapshot, RemovingAGroupDropsItsUnreadableDocument) {
  Engine a;
  must(a.init_mls(id_bytes("alice")));
  must(a.create_group("keep"));
  json pair = json::array({"bad", bytes_of("garbage")});
  std::string text = with_group_pair(must(a.save_state()), pair);

  struct Case {
    const char* name;
    bool live_group_first;  // a group made under the id before the removal
    // A function pointer, which lambdas without captures convert to; the result is built when the
    // case runs.
    MlsResult (*expected)();
  } cases[] = {
      {"only the unreadable document", false, [] { return MlsResult::err("Group not found"); }},
      {"a live group over the document", true, [] { return MlsResult::ok("Group 'bad' removed"); }},
  };
  for (const auto& c : cases) {
    Engine e;
    must(e.load_state(text));
    if (c.live_group_first) must(e.create_group("bad"));
    // With only the unreadable document the call reports that no such group exists, and yet it
    // must drop the document. The result alone does not show this, so the saves below are checked
    // as well.
    MlsResult r = e.remove_group("bad"), want = c.expected();
    EXPECT_EQ(r.success, want.success) << c.name;
    EXPECT_EQ(r.data, want.data) << c.name;
    EXPECT_EQ(r.error, want.error) << c.name;
    EXPECT_EQ(must_fail(e.remove_group("bad")), "Group not found") << c.name;

    // Neither the next save nor a load of it brings the group back.
    json saved = json::parse(must(e.save_state()));
    // Just the pair of "keep" is left, in both cases.
    ASSERT_EQ(saved["serialized_groups"].size(), 1u) << c.name;
    EXPECT_EQ(saved["serialized_groups"][0][0], "keep") << c.name;
    Engine next;
    must(next.load_state(saved.dump()));
    EXPECT_FALSE(next.has_group("bad")) << c.name;
    EXPECT_TRUE(next.has_group("keep")) << c.name;
    // Unreadable documents wait in unread_groups until the next save; an empty map shows that none
    // came along with the snapshot.
    EXPECT_TRUE(next.state().crypto_provider.key_store.unread_groups.empty()) << c.name;
  }
}

TEST_F(Snapshot, DuplicateGroupIdsTakeTheLaterPair) {
  Engine a, b;
  must(a.init_mls(id_bytes("alice")));
  must(b.init_mls(id_bytes("bob")));
  must(a.create_group("g"));
  // The same group is captured twice, before and after Bob is added, which gives two readable
  // pairs with one id that can be told apart by their epoch.
  json epoch0 = json::parse(must(a.save_state()))["serialized_groups"][0];
  add_and_welcome(a, "g", b, "g");
  json epoch1 = json::parse(must(a.save_state()))["serialized_groups"][0];
  // Valid JSON but no group document, so it fails on its content and not on its syntax.
  json broken = json::array({"g", bytes_of("{}")});

  struct Case {
    std::vector<json> pairs;
    std::string epoch;
    // The number of pairs the next save writes. It is 1 in the cases with a broken pair too: an
    // unreadable document is not kept once a readable pair has the same id.
    size_t written;
  } cases[] = {
      {{epoch0, epoch1}, "1", 1},
      {{epoch1, epoch0}, "0", 1},
      {{broken, epoch1}, "1", 1},  // a later readable pair wins
      {{epoch0, broken}, "0", 1},  // and so does an earlier one over a broken one
  };
  std::string base = must(a.save_state());
  for (const auto& c : cases) {
    json j = json::parse(base);
    // Replaces the whole list, so the order of the pairs is exactly that of the case.
    j["serialized_groups"] = c.pairs;
    Engine e;
    must(e.load_state(j.dump()));
    EXPECT_EQ(must(e.get_group_epoch("g")), c.epoch);
    EXPECT_EQ(json::parse(must(e.save_state()))["serialized_groups"].size(), c.written);
  }
}

TEST_F(Snapshot, FailuresOfTheBundleStepLeaveTheStateButKeepWhatWasFiled) {
  Engine a;
  must(a.init_mls(id_bytes("alice")));
  must(a.generate_key_package());
  json j = json::parse(must(a.save_state()));
  json good = j["key_package_bundles"][0];
  // The readable bundle comes first and is filed before the second one fails, which is what lets
  // the test see how far the load got.
  j["key_package_bundles"] = json::array({good, json::array({json::array({1, 2}), bytes_of("{\"key_package\":1}")})});

  Engine e;
  must(e.init_mls(id_bytes("bob")));
  must(e.create_group("mine"));
  std::string err = must_fail(e.load_state(j.dump()));
  // Column 16 is where the 1 stands in the inner document: one brace, 13 characters for the quoted
  // key, a colon, then the value. The position counts within the bundle's text, not within the
  // snapshot.
  EXPECT_EQ(err.rfind("Failed to deserialize KeyPackageBundle: Error(\"invalid type: integer `1`, expected struct "
                      "KeyPackage\", line: 1, column: 16)",
                      0),
            0u)
      << err;
  EXPECT_TRUE(e.has_group("mine"));
  EXPECT_EQ(e.state().credential_bundle->credential.identity, id_bytes("bob"));
  // The bundle read before the failure is not in the engine's own map, as that belongs to the
  // state a failed load leaves alone.
  EXPECT_TRUE(e.state().key_packages.empty());
  // The key store is filled as the bundles are read and is not rolled back, so the first one
  // remains there.
  EXPECT_EQ(e.state().crypto_provider.key_store.key_packages.count(good[0].get<Bytes>()), 1u);
}

TEST_F(Snapshot, GroupIdsAreTextsWithEscapes) {
  Engine a;
  must(a.init_mls(id_bytes("alice")));
  // Covers what JSON must escape (quote, backslash, control characters), what it may write as it
  // is (characters beyond ASCII), and the empty id.
  for (const std::string id : {"quote\" back\\slash", "tab\tnew\nline\x01", "ünï ✓ 😀", ""}) must(a.create_group(id));
  std::string s = must(a.save_state());
  EXPECT_NE(s.find("[\"quote\\\" back\\\\slash\","), std::string::npos);
  EXPECT_NE(s.find("[\"tab\\tnew\\nline\\u0001\","), std::string::npos);
  Engine e;
  must(e.load_state(s));
  for (const std::string id : {"quote\" back\\slash", "tab\tnew\nline\x01", "ünï ✓ 😀", ""})
    EXPECT_TRUE(e.has_group(id)) << id;
  // Escaped forms that a writer may choose read the same.
  std::string escaped = s;
  escaped.replace(escaped.find("\"ünï ✓ 😀\""), std::string("\"ünï ✓ 😀\"").size(),
                  "\"\\u00fcn\\u00ef \\u2713 \\ud83d\\ude00\"");
  Engine f;
  must(f.load_state(escaped));
  EXPECT_TRUE(f.has_group("ünï ✓ 😀"));

  // A group id that is not UTF-8 cannot be written as a JSON text.
  Engine g;
  must(g.init_mls(id_bytes("alice")));
  must(g.create_group(std::string("bad\xff")));
  // Creating the group works; only the save refuses it, and it refuses the whole snapshot and not
  // just this group. Line and column are 0 because the error arises in writing, where there is no
  // text to point into.
  EXPECT_EQ(must_fail(g.save_state()),
            "Failed to serialize group 'bad\xff': Error(\"group id is not valid UTF-8\", line: 0, column: 0)");
}

TEST_F(Snapshot, PendingCommitFailsTheSave) {
  Engine a;
  must(a.init_mls(id_bytes("alice")));
  must(a.create_group("g"));
  // Sets the state by hand through mutable_state, so the test does not depend on an operation that
  // leaves a commit pending.
  a.mutable_state().mls_groups.at("g").group_state = GroupState::PendingCommit;
  EXPECT_EQ(must_fail(a.save_state()),
            "Failed to serialize group 'g': Error(\"key must be a string\", line: 0, column: 0)");
  // With the group gone, the rest of the state can be saved again, so the failed save left nothing
  // behind that blocks a later one.
  must(a.remove_group("g"));
  must(a.save_state());
}

}  // namespace
}  // namespace zmls::test
