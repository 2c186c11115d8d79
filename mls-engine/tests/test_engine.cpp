// Scenarios over real engines: two or more independent states talking
// through the encoded messages only.
#include <nlohmann/json.hpp>

#include "group.h"
#include "helpers.h"
#include "state_codec.h"

namespace zmls::test {
namespace {

// One independent participant. The constructor runs init_mls, so a Peer can make key packages and
// groups at once; two Peers with the same id still have separate states and keys.
struct Peer {
  Engine e;
  explicit Peer(const std::string& id) { must(e.init_mls(id_bytes(id))); }
};

struct AddOut {
  std::string welcome, commit;
};
AddOut parse_add(const std::string& data) {
  auto j = nlohmann::ordered_json::parse(data);
  // Checks the raw text, since callers may depend on `welcome` coming first with no spaces, which
  // the parsed object would not show. Searching backwards from position 0 can match at the start
  // alone, so this is a prefix test.
  EXPECT_EQ(data.rfind("{\"welcome\":\"", 0), 0u);
  EXPECT_EQ(j.size(), 2u);
  return {j["welcome"], j["commit"]};
}

// The guard is a fixture member, so the console stays silent for the whole test body and comes
// back when the fixture is destroyed, also after a fatal assertion.
class EngineTest : public ::testing::Test {
 protected:
  QuietConsole quiet;
};

// Each engine files the group under a name of its own choice, "g1" for one and "conv" for the
// other; messages and exported secrets still match, so that name is not what binds the two sides.
TEST_F(EngineTest, CreateAddJoinAndMessagesBothWays) {
  Peer a("alice"), b("bob");
  EXPECT_EQ(must(a.e.create_group("g1")), "Group 'g1' created");
  EXPECT_EQ(must(a.e.get_group_epoch("g1")), "0");
  EXPECT_EQ(must(a.e.get_group_member_count("g1")), "1");
  std::string kp = must(b.e.generate_key_package());
  // The order is fixed: the newcomer makes a key package, the member adds it and the newcomer
  // takes the Welcome. The adder is in epoch 1 as soon as add_member returns, with no separate
  // step to apply its own commit.
  AddOut add = parse_add(must(a.e.add_member("g1", kp)));
  EXPECT_EQ(must(a.e.get_group_epoch("g1")), "1");
  EXPECT_EQ(must(a.e.get_group_member_count("g1")), "2");
  EXPECT_EQ(must(b.e.process_welcome("conv", add.welcome)), "Joined group 'conv'");
  EXPECT_EQ(must(b.e.get_group_epoch("conv")), "1");
  EXPECT_EQ(must(b.e.get_group_member_count("conv")), "2");

  for (const std::string text : {"hello bob", "", "ünïcødé ✓ 😀"}) {
    // Reads from the inside out: one side encrypts and the other decrypts at once. Each direction
    // uses its own sender's ratchet, so the two lines do not affect each other's keys.
    EXPECT_EQ(must(b.e.decrypt_message("conv", must(a.e.encrypt_message("g1", text)))), text);
    EXPECT_EQ(must(a.e.decrypt_message("g1", must(b.e.encrypt_message("conv", text)))), text);
  }
  // Both sides export the same secret in the same epoch.
  EXPECT_EQ(must(a.e.export_group_secret("g1", "label", id_bytes("ctx"), 32)),
            must(b.e.export_group_secret("conv", "label", id_bytes("ctx"), 32)));
}

TEST_F(EngineTest, BatchAddOfThree) {
  Peer a("alice"), b("bob"), c("carol"), d("dave");
  must(a.e.create_group("g"));
  // A braced list of plain strings becomes a JSON array, which is the input form of
  // add_members_batch.
  nlohmann::json arr = {must(b.e.generate_key_package()), must(c.e.generate_key_package()),
                        must(d.e.generate_key_package())};
  AddOut add = parse_add(must(a.e.add_members_batch("g", arr.dump())));
  // Three additions share one commit, so the epoch rises by one and not by three, and the single
  // Welcome below serves all three newcomers.
  EXPECT_EQ(must(a.e.get_group_epoch("g")), "1");
  EXPECT_EQ(must(a.e.get_group_member_count("g")), "4");
  for (Peer* p : {&b, &c, &d}) {
    must(p->e.process_welcome("g", add.welcome));
    EXPECT_EQ(must(p->e.get_group_member_count("g")), "4");
  }
  // The sender is a newcomer, which shows that members who joined together can read each other.
  // One ciphertext serves all receivers, because each engine uses up the key in its own state.
  std::string ct = must(c.e.encrypt_message("g", "from carol"));
  for (Peer* p : {&a, &b, &d}) EXPECT_EQ(must(p->e.decrypt_message("g", ct)), "from carol");
}

// The sender of a decrypted message is its leaf's credential identity; a
// caller that names the sender it expects gets a failure for any other
// member's message, and the key stays unused for the genuine reading.
TEST_F(EngineTest, DecryptNamesTheSenderAndChecksTheExpectedOne) {
  Peer a("alice"), b("bob"), c("carol");
  must(a.e.create_group("g"));
  nlohmann::json arr = {must(b.e.generate_key_package()), must(c.e.generate_key_package())};
  AddOut add = parse_add(must(a.e.add_members_batch("g", arr.dump())));
  for (Peer* p : {&b, &c}) must(p->e.process_welcome("g", add.welcome));
  // Identities are passed and returned as hex of their bytes, here of "alice" and "carol".
  const std::string alice = "616c696365", carol = "6361726f6c";

  // The same ciphertext goes through every failing case and is then read for real, so a case that
  // spent the key would make the later reading fail with a reuse error.
  std::string ct = must(c.e.encrypt_message("g", "from carol"));
  struct Case {
    const char* name;
    std::string expected;
    std::string answer;
  };
  // The mismatch is known only after the message has been opened, the two malformed values from
  // the argument alone. An odd number of digits is refused here, unlike in the tests' own hex(),
  // which drops the last one.
  for (const Case& cs : std::vector<Case>{
           {"another member", alice, "Failed to process message: SenderMismatch"},
           {"not hex", "carol", "Invalid sender: not a hex text"},
           {"odd length", "6361726f6", "Invalid sender: not a hex text"},
       })
    EXPECT_EQ(must_fail(b.e.decrypt_message("g", ct, cs.expected)), cs.answer) << cs.name;
  // Upper-case digits are accepted as the expected sender, while the answer is given in lower
  // case.
  MlsResult r = b.e.decrypt_message("g", ct, "6361726F6C");
  EXPECT_EQ(must(r), "from carol");
  EXPECT_EQ(r.sender.value_or(""), carol);

  // Without an expected sender the answer still names it.
  MlsResult plain = a.e.decrypt_message("g", ct);
  // This engine has its own copy of the sender's ratchet, so the reading by the other member did
  // not use up its key.
  EXPECT_EQ(must(plain), "from carol");
  EXPECT_EQ(plain.sender.value_or(""), carol);
  // Failures name nobody.
  EXPECT_FALSE(a.e.decrypt_message("g", ct).sender.has_value());
}

TEST_F(EngineTest, BatchAddInputFailures) {
  Peer a("alice"), b("bob"), c("carol");
  must(a.e.create_group("g"));
  std::string kb = must(b.e.generate_key_package()), kc = must(c.e.generate_key_package());
  // Package numbers in the answers count from 0, so "package 1" is the second. "AAAA" is valid
  // base64 for three zero bytes, which end long before a key package does, and the space in "not
  // base64!" is byte 32 at offset 3. The last case lists one package twice, so its identity is
  // added twice in one commit.
  struct Case {
    std::string input, prefix;
  } cases[] = {
      {"[]", "No key packages provided"},
      {"{\"a\":1}", "Invalid JSON array: Error("},
      {"[1,2]", "Invalid JSON array: Error("},
      {"[\"x\"", "Invalid JSON array: Error("},
      {nlohmann::json({kb, "not base64!", kc}).dump(), "Invalid base64 for package 1: InvalidByte(3, 32)"},
      {nlohmann::json({kb, "AAAA", kc}).dump(), "Invalid key package 1: EndOfStream"},
      {nlohmann::json({kb, kb}).dump(),
       "Failed to add members: CreateCommitError(ProposalValidationError(DuplicateIdentityAddProposal))"},
  };
  // All cases share one group, so each must leave it untouched. A good first package must not be
  // added when a later one fails: a batch is taken whole or refused whole.
  for (const auto& c : cases) {
    std::string err = must_fail(a.e.add_members_batch("g", c.input));
    EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << c.input << " -> " << err;
    EXPECT_EQ(must(a.e.get_group_epoch("g")), "0");
    EXPECT_EQ(must(a.e.get_group_member_count("g")), "1");
  }
  EXPECT_EQ(must_fail(a.e.add_members_batch("nope", nlohmann::json({kb}).dump())), "Group not found");
}

TEST_F(EngineTest, OutOfOrderWithinToleranceAndRefusedBeyond) {
  Peer a("alice"), b("bob");
  must(a.e.create_group("g"));
  must(b.e.process_welcome("g", parse_add(must(a.e.add_member("g", must(b.e.generate_key_package())))).welcome));
  std::vector<std::string> m;
  // The group is new, so message i takes generation i of the sender's ratchet.
  for (int i = 0; i < 260; ++i) m.push_back(must(a.e.encrypt_message("g", "m" + std::to_string(i))));
  // Generation 255 first, then 0..254 late, newest first: the tolerance of 256
  // generations holds the one read and the 255 before it.
  EXPECT_EQ(must(b.e.decrypt_message("g", m[255])), "m255");
  // Late readings do not move the head, which stays at 256. Generation 0 therefore remains exactly
  // 256 back, at the edge of the tolerance, until it is read last.
  for (int i = 254; i >= 0; --i) EXPECT_EQ(must(b.e.decrypt_message("g", m[size_t(i)])), "m" + std::to_string(i));
  // A key already used.
  EXPECT_NE(must_fail(b.e.decrypt_message("g", m[2])).find("UnableToDecrypt(SecretTreeError(SecretReuseError))"),
            std::string::npos);
  // This moves the head to 260 and keeps keys for the skipped 256, 257 and 258, so 256 can still
  // be read next.
  EXPECT_EQ(must(b.e.decrypt_message("g", m[259])), "m259");
  EXPECT_EQ(must(b.e.decrypt_message("g", m[256])), "m256");

  // A second pair gives an unused ratchet for the case beyond the tolerance.
  Peer c("carol"), d("dave");
  must(c.e.create_group("h"));
  must(d.e.process_welcome("h", parse_add(must(c.e.add_member("h", must(d.e.generate_key_package())))).welcome));
  std::vector<std::string> n;
  for (int i = 0; i < 258; ++i) n.push_back(must(c.e.encrypt_message("h", "n" + std::to_string(i))));
  // The head is now 258 and the window holds the 256 generations from 2 to 257. Generation 1 lies
  // 257 back and is refused, while 2 is the oldest that still reads.
  EXPECT_EQ(must(d.e.decrypt_message("h", n[257])), "n257");
  EXPECT_EQ(must_fail(d.e.decrypt_message("h", n[1])),
            "Failed to parse message: ValidationError(UnableToDecrypt(SecretTreeError(TooDistantInThePast)))");
  EXPECT_EQ(must(d.e.decrypt_message("h", n[2])), "n2");
}

TEST_F(EngineTest, DecryptionGivesEpochAndGeneration) {
  Peer a("alice"), b("bob");
  must(a.e.create_group("g"));
  must(b.e.process_welcome("g", parse_add(must(a.e.add_member("g", must(b.e.generate_key_package())))).welcome));
  std::vector<std::string> m;
  for (int i = 0; i < 3; ++i) m.push_back(must(a.e.encrypt_message("g", "m" + std::to_string(i))));
  // Reading out of order shows that the reported generation comes from the message and not from a
  // count of arrivals. The epoch is 1, since the one addition moved the group on from 0.
  for (int i : {2, 0, 1}) {
    MlsResult r = b.e.decrypt_message("g", m[size_t(i)]);
    // Fatal, so a failed reading stops the test here instead of going on to compare values that
    // were not set.
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.epoch, 1u);
    EXPECT_EQ(r.generation, uint32_t(i));
  }
}

TEST_F(EngineTest, GroupSavedWithEarlierToleranceIsGivenTheNewOne) {
  Peer a("alice"), b("bob");
  must(a.e.create_group("g"));
  must(b.e.process_welcome("g", parse_add(must(a.e.add_member("g", must(b.e.generate_key_package())))).welcome));
  // A state as an earlier build saved it: tolerance 5.
  b.e.mutable_state().mls_groups.at("g").mls_group_config.sender_ratchet_configuration = {5, 1000};
  Engine reloaded;
  // Loading is the step that raises the tolerance: the state is saved with 5 and the group comes
  // back with 256, while the forward distance keeps its saved 1000.
  must(reloaded.load_state(must(b.e.save_state())));
  const auto& cfg = reloaded.state().mls_groups.at("g").mls_group_config.sender_ratchet_configuration;
  EXPECT_EQ(cfg.out_of_order_tolerance, 256u);
  EXPECT_EQ(cfg.maximum_forward_distance, 1000u);
  std::vector<std::string> m;
  for (int i = 0; i < 40; ++i) m.push_back(must(a.e.encrypt_message("g", "m" + std::to_string(i))));
  // Reading generation 39 first puts the head at 40. With a tolerance of 5 only 35 to 39 would
  // have stayed in reach, so the loop below succeeds for 0 to 34 only if the new value is in use
  // and not merely stored.
  EXPECT_EQ(must(reloaded.decrypt_message("g", m[39])), "m39");
  for (int i = 0; i < 39; ++i) EXPECT_EQ(must(reloaded.decrypt_message("g", m[size_t(i)])), "m" + std::to_string(i));
  // The saved configuration carries it.
  EXPECT_NE(encode_group(reloaded.state().mls_groups.at("g")).find("\"out_of_order_tolerance\":256,"), std::string::npos);
}

TEST_F(EngineTest, TooDistantInTheFuture) {
  Peer a("alice"), b("bob");
  must(a.e.create_group("g"));
  must(b.e.process_welcome("g", parse_add(must(a.e.add_member("g", must(b.e.generate_key_package())))).welcome));
  std::string last;
  // Sends generations 0 to 1001 and keeps the last. The receiver's head is still at 0, so the jump
  // is 1001, one more than the allowed 1000.
  for (int i = 0; i <= 1001; ++i) last = must(a.e.encrypt_message("g", "x"));
  EXPECT_EQ(must_fail(b.e.decrypt_message("g", last)),
            "Failed to parse message: ValidationError(UnableToDecrypt(SecretTreeError(TooDistantInTheFuture)))");
}

TEST_F(EngineTest, WrongEpochTamperAndFraming) {
  Peer a("alice"), b("bob"), c("carol");
  must(a.e.create_group("g"));
  must(b.e.process_welcome("g", parse_add(must(a.e.add_member("g", must(b.e.generate_key_package())))).welcome));
  // Encrypted before the next addition on purpose: it belongs to epoch 1, while the third member
  // joins at epoch 2 and has no secrets for anything earlier.
  std::string old_epoch = must(a.e.encrypt_message("g", "epoch 1"));
  AddOut add_c = parse_add(must(a.e.add_member("g", must(c.e.generate_key_package()))));
  must(c.e.process_welcome("g", add_c.welcome));
  EXPECT_EQ(must_fail(c.e.decrypt_message("g", old_epoch)), "Failed to parse message: ValidationError(WrongEpoch)");
  // B is still in epoch 1: the commit reads as a commit, and B stays there.
  EXPECT_EQ(must_fail(b.e.decrypt_message("g", add_c.commit)), "Received commit, not application message");
  EXPECT_EQ(must(b.e.get_group_epoch("g")), "1");
  // Handing the commit to decrypt_message reported it without applying it, so the receiver still
  // has the secrets of epoch 1. An engine that had moved on would fail here.
  EXPECT_EQ(must(b.e.decrypt_message("g", old_epoch)), "epoch 1");

  std::string fresh = must(a.e.encrypt_message("g", "epoch 2"));
  Bytes raw = base64_decode(fresh);
  Bytes tampered = raw;
  tampered.back() ^= 1;  // inside the content's authentication tag
  EXPECT_EQ(must_fail(c.e.decrypt_message("g", base64_encode(tampered))),
            "Failed to parse message: ValidationError(UnableToDecrypt(AeadError))");
  // The damaged copy used up nothing; the genuine message reads once.
  EXPECT_EQ(must(c.e.decrypt_message("g", fresh)), "epoch 2");
  EXPECT_NE(must_fail(c.e.decrypt_message("g", fresh)).find("UnableToDecrypt(SecretTreeError(SecretReuseError))"),
            std::string::npos);

  Bytes plain = raw;
  // Changes the wire format alone. The bytes that follow are laid out as a ciphertext, so reading
  // them as a plaintext frame fails while decoding, before any policy applies.
  plain[0] = kWirePlaintext;
  EXPECT_EQ(must_fail(c.e.decrypt_message("g", base64_encode(plain))).rfind("Invalid ciphertext: ", 0), 0u);

  // A well-formed plaintext frame is refused by the incoming policy.
  MlsMessage pm;
  // Unlike the relabelled bytes above, this frame decodes, so the answer comes from the later
  // check on the wire format. Group and epoch match the receiver's; the 16-byte sender reference
  // and the 64-byte signature are fillers of the right length.
  pm.wire_format = kWirePlaintext;
  pm.plaintext.group_id = id_bytes("g");
  pm.plaintext.epoch = 2;
  pm.plaintext.sender = Sender{kSenderMember, Bytes(16, 1)};
  pm.plaintext.content.application_data = id_bytes("hi");
  pm.plaintext.signature = Bytes(64, 0);
  EXPECT_EQ(must_fail(c.e.decrypt_message("g", base64_encode(pm.encode()))),
            "Failed to parse message: IncompatibleWireFormat");
  EXPECT_EQ(must_fail(c.e.decrypt_message("nope", fresh)), "Group not found");
}

TEST_F(EngineTest, AddingACurrentMemberNamesExistingIdentity) {
  Peer a("alice"), b("bob");
  must(a.e.create_group("g"));
  must(a.e.add_member("g", must(b.e.generate_key_package())));
  Peer a2("alice");  // another installation with the creator's identity
  struct Case {
    // One case is the member added just before, with a second key package, the other a separate
    // installation that shares the creator's identity but not its keys. Both are refused, so the
    // comparison is by identity and not by key.
    Peer* who;
  } cases[] = {{&b}, {&a2}};
  for (auto& c : cases) {
    EXPECT_EQ(must_fail(a.e.add_member("g", must(c.who->e.generate_key_package()))),
              "Failed to add member: CreateCommitError(ProposalValidationError(ExistingIdentityAddProposal))");
    EXPECT_EQ(must(a.e.get_group_epoch("g")), "1");
    EXPECT_EQ(must(a.e.get_group_member_count("g")), "2");
  }
}

// The peer's next key package with its extensions edited and signed again;
// with `file`, its bundle is filed as generate_key_package files one.
std::string edited_key_package(Peer& p, const std::function<void(std::vector<Extension>&)>& edit,
                               bool file = false) {
  // Going through generate_key_package gives real private keys, and the reference computed from
  // the encoding finds the bundle that the engine filed.
  Bytes ref = make_reference(base64_decode(must(p.e.generate_key_package())));
  // A copy: the bundle as generated stays filed under its old reference, and the edits below do
  // not reach it.
  KeyPackageBundle b = p.e.state().key_packages.at(ref);
  edit(b.key_package.extensions);
  // The signed bytes include the extensions, so an edited package needs a new signature; otherwise
  // a test would meet a signature error instead of the rule it aims at.
  b.key_package.signature =
      ed25519_sign(p.e.state().credential_bundle->signature_private_key, b.key_package.to_be_signed());
  Bytes encoded = b.key_package.encode();
  // Without filing, the peer cannot join with this package, which is enough for tests in which the
  // addition is refused.
  if (!file) return base64_encode(encoded);
  // The reference is derived from the encoding, so the edited package has a new one. The bundle
  // goes into both maps, as generate_key_package does; a Welcome finds it by this reference.
  p.e.mutable_state().crypto_provider.key_store.key_packages[make_reference(encoded)] = b;
  p.e.mutable_state().key_packages[make_reference(encoded)] = b;
  return base64_encode(encoded);
}

void edit_capabilities(std::vector<Extension>& exts, const std::function<void(Capabilities&)>& edit) {
  // The capabilities sit in an extension as encoded bytes, so a change means decoding, editing and
  // encoding again. Without such an extension `edit` is not called and nothing changes.
  for (auto& e : exts) {
    if (e.type != kExtCapabilities) continue;
    Capabilities c = Capabilities::decode(e.data);
    edit(c);
    e.data = c.encode();
  }
}

// The extension's data is one vector with a two-byte length, so "k" becomes 00 01 6b. The bad
// sample {0, 5, 1} in the test below announces five bytes and brings one.
Bytes external_key_id(const Bytes& id) {
  Writer w;
  w.vec(id, 2);
  return w.take();
}

TEST_F(EngineTest, KeyPackagesTheSavedStateCannotHoldAreRefused) {
  Peer a("alice"), b("bob"), c("carol");
  must(a.e.create_group("g"));
  // The whole encoded group serves as a snapshot: comparing the text catches a change in any saved
  // field, not just in the epoch or the member count.
  const std::string before = encode_group(a.e.state().mls_groups.at("g"));
  const std::string refused = "DecodingError(\"Unsupported value: ";
  struct Case {
    const char* name;
    std::function<void(std::vector<Extension>&)> edit;
    std::string reason;
  } cases[] = {
      {"an unknown extension type, listed among the capabilities",
       [](auto& x) {
         // The type is also put among the capabilities, so the rule about unlisted extensions
         // cannot be what refuses it. The answers give numbers in decimal: 0x7777 is 30583 and,
         // further down, 0x0a0a is 2570.
         x.push_back({0x7777, {}});
         edit_capabilities(x, [](Capabilities& c) { c.extensions.push_back(0x7777); });
       },
       "no name for extension type 30583"},
      {"an unknown version among the capabilities",
       [](auto& x) { edit_capabilities(x, [](Capabilities& c) { c.versions.push_back(7); }); },
       "no name for protocol version 7"},
      {"an unknown ciphersuite among the capabilities",
       [](auto& x) { edit_capabilities(x, [](Capabilities& c) { c.ciphersuites.push_back(0x0a0a); }); },
       "no name for ciphersuite 2570"},
      {"an unknown extension type among the capabilities",
       [](auto& x) { edit_capabilities(x, [](Capabilities& c) { c.extensions.push_back(0x7777); }); },
       "no name for extension type 30583"},
      {"an unknown proposal type among the capabilities",
       [](auto& x) { edit_capabilities(x, [](Capabilities& c) { c.proposals.push_back(0x7777); }); },
       "no name for proposal type 30583"},
      {"a known extension whose data does not read", [](auto& x) { x.push_back({kExtExternalKeyId, {0, 5, 1}}); },
       "extension of type 3 does not decode"},
  };
  for (const auto& cs : cases) {
    std::string kp = edited_key_package(b, cs.edit);
    std::string want = refused + cs.reason + "\")";
    EXPECT_EQ(must_fail(a.e.add_member("g", kp)), "Invalid key package: " + want) << cs.name;
    // The good package comes first, so the answer names number 1 and the comparison below shows
    // that the good one was not added by itself.
    nlohmann::json batch = {must(c.e.generate_key_package()), kp};
    EXPECT_EQ(must_fail(a.e.add_members_batch("g", batch.dump())), "Invalid key package 1: " + want) << cs.name;
    // The group is as it was and the state still saves.
    EXPECT_EQ(encode_group(a.e.state().mls_groups.at("g")), before) << cs.name;
    EXPECT_EQ(must(a.e.get_group_member_count("g")), "1") << cs.name;
    // The point of refusing at intake: a value without a name in the saved form, once in the tree,
    // would make every later save of this group fail.
    must(a.e.save_state());
  }

  // Extensions and values that the saved state has names for are taken.
  std::string kp = edited_key_package(b, [](auto& x) {
    // The external key id needs no extra listing, because a generated key package already names
    // extension types 1, 2 and 3 among its capabilities.
    x.push_back({kExtExternalKeyId, external_key_id(id_bytes("bob's key"))});
    edit_capabilities(x, [](Capabilities& c) { c.proposals.push_back(kPropAppAck); });
  }, true);
  // The bundle was filed with `file` set to true, since here the peer must find it again to join
  // from the Welcome.
  AddOut add = parse_add(must(a.e.add_member("g", kp)));
  must(b.e.process_welcome("g", add.welcome));
  // Both sides hold the unusual leaf, one by adding it and the other from the Welcome, so both
  // must be able to write and read it.
  for (Engine* e : {&a.e, &b.e}) {
    Engine reloaded;
    must(reloaded.load_state(must(e->save_state())));
    EXPECT_EQ(must(reloaded.get_group_member_count("g")), "2");
  }
}

TEST_F(EngineTest, KeyPackageLifetimeBoundaries) {
  const uint64_t t0 = 1'700'000'000;
  Peer a("alice"), b("bob");
  std::string kp;
  {
    // The inner scope ends the fixed time once the package is made, so its window runs from t0 -
    // 3600 to t0 + 7257600. The loop then sets a time of its own for each case.
    FixedClock at(t0);
    kp = must(b.e.generate_key_package());
    must(a.e.create_group("g"));
  }
  struct Case {
    uint64_t now;
    bool ok;
  } cases[] = {
      {t0 - 3600, false},          // not_before itself
      {t0 - 3599, true},           // one second after not_before
      {t0 + 7257599, true},        // one second before not_after
      {t0 + 7257600, false},       // not_after itself
  };
  for (const auto& c : cases) {
    // Set before the engine is made, so that its own leaf is valid at this time too. Both bounds
    // are exclusive: the package counts as valid only strictly between not_before and not_after.
    FixedClock at(c.now);
    Engine fresh;
    must(fresh.init_mls(id_bytes("carol")));
    must(fresh.create_group("g"));
    // A fresh creator leaf lives around `now`, so only the newcomer's bounds matter.
    MlsResult r = fresh.add_member("g", kp);
    if (c.ok) {
      must(r);
    } else {
      EXPECT_EQ(must_fail(r), "Invalid key package: DecodingError(\"Invalid\")") << c.now;
    }
  }
}

TEST_F(EngineTest, AddIntoGroupWithExpiredLeafFailsBeforeCommitting) {
  const uint64_t t0 = 1'700'000'000;
  Peer a("alice");
  {
    // Gives the creator's leaf a lifetime that ends at t0 + 7257600. The scope closes before the
    // next clock is set, so `later` saves the real clock and not this one.
    FixedClock at(t0);
    must(a.e.create_group("g"));
  }
  // Ten seconds past the creator's not_after. The newcomer's package is made after this point and
  // is valid, so the refusal can only concern the leaf already in the group.
  FixedClock later(t0 + 7257600 + 10);
  Peer b("bob");
  std::string kp = must(b.e.generate_key_package());
  EXPECT_EQ(must_fail(a.e.add_member("g", kp)), "Failed to add member: CreateCommitError(LeafLifetimeExpired)");
  // The lifetimes are checked before the commit takes effect, so the group keeps epoch 0 and its
  // single member.
  EXPECT_EQ(must(a.e.get_group_epoch("g")), "0");
  EXPECT_EQ(must(a.e.get_group_member_count("g")), "1");
}

TEST_F(EngineTest, WelcomeWithExpiredLeafFailsToJoin) {
  const uint64_t t0 = 1'700'000'000;
  Peer a("alice"), b("bob");
  std::string welcome;
  {
    FixedClock at(t0);
    must(a.e.create_group("g"));
    // Both leaves are made at t0, so adding works here and both expire at the same second.
    welcome = parse_add(must(a.e.add_member("g", must(b.e.generate_key_package())))).welcome;
  }
  // Exactly not_after, which already counts as expired. The joiner checks the lifetimes in the
  // tree it receives, so a Welcome that lies unread for too long can no longer be used.
  FixedClock later(t0 + 7257600);
  std::string err = must_fail(b.e.process_welcome("g", welcome));
  EXPECT_EQ(err.rfind("Failed to join group: ", 0), 0u);
  EXPECT_NE(err.find("DecodingError(\"Invalid\")"), std::string::npos) << err;
}

TEST_F(EngineTest, KeyPackageReferenceMatchesWelcome) {
  Peer a("alice"), b("bob");
  must(a.e.create_group("g"));
  std::string kp = must(b.e.generate_key_package());
  // The reference is 16 bytes computed from the encoded package. Both sides derive it alone: the
  // owner files its bundle under it, and the adder writes it into the Welcome to say which entry
  // belongs to whom.
  Bytes ref = make_reference(base64_decode(kp));
  EXPECT_EQ(ref.size(), 16u);
  EXPECT_EQ(b.e.state().key_packages.count(ref), 1u);
  EXPECT_EQ(b.e.state().crypto_provider.key_store.key_packages.count(ref), 1u);
  Welcome w = Welcome::decode(base64_decode(parse_add(must(a.e.add_member("g", kp))).welcome));
  ASSERT_EQ(w.secrets.size(), 1u);
  // This entry is the link that process_welcome needs: if the two references differed, the join
  // would end with NoMatchingKeyPackageBundle.
  EXPECT_EQ(w.secrets[0].new_member, ref);
  EXPECT_EQ(KeyPackage::decode(base64_decode(kp)).reference(), ref);
}

TEST_F(EngineTest, WelcomeConsumesItsBundle) {
  Peer a("alice"), b("bob"), c("carol");
  must(a.e.create_group("g"));
  std::string welcome = parse_add(must(a.e.add_member("g", must(b.e.generate_key_package())))).welcome;
  // A member of another installation has no bundle that the Welcome names, so it gets the same
  // answer as one that has already used its bundle up.
  EXPECT_EQ(must_fail(c.e.process_welcome("g", welcome)), "Failed to join group: NoMatchingKeyPackageBundle");
  must(b.e.process_welcome("g", welcome));
  EXPECT_EQ(must_fail(b.e.process_welcome("g", welcome)), "Failed to join group: NoMatchingKeyPackageBundle");
  // The join used the bundle up in the saved state too: a replay of the
  // Welcome after a reload still finds no bundle.
  EXPECT_TRUE(b.e.state().key_packages.empty());
  {
    Engine reloaded;
    must(reloaded.load_state(must(b.e.save_state())));
    // The refused replay must also leave the group that was joined in place, which the epoch check
    // after it confirms.
    EXPECT_EQ(must_fail(reloaded.process_welcome("g", welcome)), "Failed to join group: NoMatchingKeyPackageBundle");
    EXPECT_EQ(must(reloaded.get_group_epoch("g")), "1");
  }

  // A broken group information still uses up the bundle.
  Peer d("dave");
  std::string w2 = parse_add(must(a.e.add_member("g", must(d.e.generate_key_package())))).welcome;
  Welcome broken = Welcome::decode(base64_decode(w2));
  // Damages the group information only. The part that names the newcomer stays intact, so the
  // bundle is found and used before the decryption fails.
  broken.encrypted_group_info[5] ^= 0xff;
  EXPECT_EQ(must_fail(d.e.process_welcome("g", base64_encode(broken.encode()))),
            "Failed to join group: GroupInfoDecryptionFailure");
  // Even the undamaged Welcome comes too late now. After such a failure the newcomer has to make a
  // new key package and be added with that one.
  EXPECT_EQ(must_fail(d.e.process_welcome("g", w2)), "Failed to join group: NoMatchingKeyPackageBundle");
}

TEST_F(EngineTest, OnlyTheUsedBundleLeavesAndOlderStatesStillLoad) {
  Peer a("alice"), b("bob");
  must(a.e.create_group("g"));
  // The spare package is made first and not used for the addition, so two bundles are filed and
  // the join must pick the one that the Welcome names, not simply the first or the last.
  std::string spare = must(b.e.generate_key_package());
  std::string welcome = parse_add(must(a.e.add_member("g", must(b.e.generate_key_package())))).welcome;
  // Taken before the join, so this text still has both bundles. It is loaded below as a state from
  // which the Welcome has not been used.
  std::string before_join = must(b.e.save_state());
  must(b.e.process_welcome("g", welcome));
  ASSERT_EQ(b.e.state().key_packages.size(), 1u);
  EXPECT_EQ(b.e.state().key_packages.count(make_reference(base64_decode(spare))), 1u);

  // A state saved by a build that kept used bundles still loads with them,
  // and its Welcome joins from it once.
  Engine older;
  must(older.load_state(before_join));
  EXPECT_EQ(older.state().key_packages.size(), 2u);
  must(older.process_welcome("g", welcome));
  EXPECT_EQ(older.state().key_packages.size(), 1u);
  EXPECT_EQ(must_fail(older.process_welcome("g", welcome)), "Failed to join group: NoMatchingKeyPackageBundle");
}

TEST_F(EngineTest, JoinReplacesGroupUnderCallersId) {
  Peer a("alice"), b("bob");
  must(b.e.create_group("mine"));
  must(a.e.create_group("other"));
  // The name under which the sender keeps the group plays no part on the joining side: the joined
  // group is filed under the caller's "mine" and takes the place of the group already there. The
  // epoch going from 0 to 1 and the second member tell the two apart.
  std::string w = parse_add(must(a.e.add_member("other", must(b.e.generate_key_package())))).welcome;
  must(b.e.process_welcome("mine", w));
  EXPECT_EQ(must(b.e.get_group_epoch("mine")), "1");
  EXPECT_EQ(must(b.e.get_group_member_count("mine")), "2");
}

// Without a credential or groups, each call must return a failure. The answers also fix the order
// of the checks: making keys and groups asks for the credential first, and the calls on an
// existing group look up the group first.
TEST_F(EngineTest, BeforeInitialisation) {
  Engine e;
  EXPECT_FALSE(e.is_initialized());
  EXPECT_EQ(must_fail(e.generate_key_package()), "MLS not initialized");
  EXPECT_EQ(must_fail(e.create_group("g")), "MLS not initialized");
  EXPECT_EQ(must_fail(e.save_state()), "No credential to save");
  EXPECT_FALSE(e.has_group("g"));
  EXPECT_EQ(must_fail(e.get_group_epoch("g")), "Group not found");
  EXPECT_EQ(must_fail(e.get_group_member_count("g")), "Group not found");
  EXPECT_EQ(must_fail(e.remove_group("g")), "Group not found");
  EXPECT_EQ(must_fail(e.encrypt_message("g", "x")), "Group not found");
  EXPECT_EQ(must_fail(e.export_group_secret("g", "l", {}, 32)), "Group not found");
  // The key package is decoded before the group is looked up, so the answer concerns the package
  // although no group "g" exists. In the same way the Welcome's base64 is checked before the
  // missing credential; "AAA" lacks its padding.
  EXPECT_EQ(must_fail(e.add_member("g", "AAAA")), "Invalid key package: EndOfStream");
  EXPECT_EQ(must_fail(e.process_welcome("g", "AAA")), "Invalid base64: InvalidPadding");
}

TEST_F(EngineTest, InitTwiceReplacesCredentialKeepsGroups) {
  Engine e;
  must(e.init_mls(id_bytes("alice")));
  // Kept to tell the two credentials apart: a second init with the same identity makes a new key
  // pair, so the identity alone would look unchanged.
  Bytes first = e.state().credential_bundle->credential.signature_key;
  must(e.create_group("g"));
  std::string kp1 = must(e.generate_key_package());
  must(e.init_mls(id_bytes("alice")));
  EXPECT_NE(e.state().credential_bundle->credential.signature_key, first);
  EXPECT_TRUE(e.has_group("g"));
  // The bundle made under the first credential survives the second init, and its package still
  // carries the first key. A Welcome for a package already handed out can therefore find its
  // bundle.
  EXPECT_EQ(e.state().key_packages.size(), 1u);
  EXPECT_EQ(KeyPackage::decode(base64_decode(kp1)).credential.signature_key, first);
  // The group still signs with the credential under its own leaf's key.
  must(e.encrypt_message("g", "still works"));
}

TEST_F(EngineTest, GroupLifecycle) {
  Engine e;
  must(e.init_mls(id_bytes("alice")));
  std::string k1 = must(e.generate_key_package()), k2 = must(e.generate_key_package());
  EXPECT_NE(k1, k2);
  EXPECT_EQ(e.state().key_packages.size(), 2u);
  must(e.create_group("g"));
  // Adding a member brings the group to epoch 1 with two members, so the replacement below is
  // visible as a return to epoch 0 with one.
  Peer b("bob");
  must(e.add_member("g", must(b.e.generate_key_package())));
  must(e.create_group("g"));  // replaces
  EXPECT_EQ(must(e.get_group_epoch("g")), "0");
  EXPECT_EQ(must(e.get_group_member_count("g")), "1");
  EXPECT_EQ(must(e.remove_group("g")), "Group 'g' removed");
  EXPECT_EQ(must_fail(e.remove_group("g")), "Group not found");
  EXPECT_FALSE(e.has_group("g"));
  // A group id too long for the wire is a failure, not a fault.
  EXPECT_EQ(must_fail(e.create_group(std::string(256, 'x'))), "Failed to create group: InvalidVectorLength");
  EXPECT_FALSE(e.has_group(std::string(256, 'x')));
  // The group id has a one-byte length on the wire, so 255 bytes is the longest that works. The
  // refused 256-byte name must not leave a half-made group behind, which has_group checks.
  must(e.create_group(std::string(255, 'x')));
}

TEST_F(EngineTest, ExporterLengths) {
  Engine e;
  must(e.init_mls(id_bytes("alice")));
  must(e.create_group("g"));
  struct Case {
    uint32_t length;
    bool ok;
  } cases[] = {{0, true}, {32, true}, {8160, true}, {8161, false}, {65535, false}, {65536, false}};
  for (const auto& c : cases) {
    MlsResult r = e.export_group_secret("g", "label", id_bytes("context"), c.length);
    if (c.ok) {
      EXPECT_EQ(base64_decode(must(r)).size(), c.length);
    } else {
      EXPECT_EQ(must_fail(r), "Failed to export: KeyLengthTooLong") << c.length;
    }
  }
  // Thirty-two bytes are eleven groups of up to three, so the base64 text has 44 characters. An
  // empty context is allowed.
  EXPECT_EQ(must(e.export_group_secret("g", "label", {}, 32)).size(), 44u);
}

TEST_F(EngineTest, InvalidUtf8NamesThePositionOnly) {
  Peer a("alice"), b("bob");
  must(a.e.create_group("g"));
  must(b.e.process_welcome("g", parse_add(must(a.e.add_member("g", must(b.e.generate_key_package())))).welcome));
  // Goes below the engine's text interface to send bytes that are not UTF-8. It works on the
  // mutable state, because encrypting moves the sender's ratchet on.
  MlsMessage m = encrypt_application(a.e.mutable_state().mls_groups.at("g"), Bytes{'o', 'k', 0xff, 's', 'e', 'c'},
                                     a.e.state().crypto_provider.key_store);
  std::string err = must_fail(b.e.decrypt_message("g", base64_encode(m.encode())));
  // Two good bytes come before 0xff, hence position 2. The whole answer is compared, so any piece
  // of the decrypted content in the text, such as the letters after the bad byte, would fail the
  // test.
  EXPECT_EQ(err, "Invalid UTF-8 in message: invalid utf-8 sequence at position 2");
}

TEST_F(EngineTest, OwnMessageIsNotReadable) {
  Engine e;
  must(e.init_mls(id_bytes("alice")));
  must(e.create_group("g"));
  std::string ct = must(e.encrypt_message("g", "self"));
  // A member's own leaf has a ratchet for encrypting, which keeps no keys for reading. A caller
  // that wants to show its own messages has to keep the text itself.
  EXPECT_EQ(must_fail(e.decrypt_message("g", ct)),
            "Failed to parse message: ValidationError(UnableToDecrypt(SecretTreeError(RatchetTypeError)))");
}

TEST_F(EngineTest, GreetAndDecodingNeverFaults) {
  EXPECT_NE(Engine::greet().find("MLS"), std::string::npos);
  Peer a("alice");
  must(a.e.create_group("g"));
  // Truncations of real messages give failures, never faults.
  std::string kp = must(a.e.generate_key_package());
  Bytes raw = base64_decode(kp);
  // Each cut is shorter than the full package, so none may succeed; a step of 7 lets the cuts fall
  // inside different fields. The same bytes go to three entry points, of which two expect another
  // structure altogether.
  for (size_t n = 0; n < raw.size(); n += 7) {
    Bytes cut(raw.begin(), raw.begin() + long(n));
    EXPECT_FALSE(a.e.add_member("g", base64_encode(cut)).success);
    EXPECT_FALSE(a.e.process_welcome("g", base64_encode(cut)).success);
    EXPECT_FALSE(a.e.decrypt_message("g", base64_encode(cut)).success);
  }
}


// ----- key packages from peers: the intake rules -----

void set_lifetime(std::vector<Extension>& exts, uint64_t not_before, uint64_t not_after) {
  for (auto& e : exts)
    if (e.type == kExtLifetime) e.data = Lifetime{not_before, not_after}.encode();
}

void drop_extension(std::vector<Extension>& exts, uint16_t type) {
  // The type stays listed among the capabilities, so the only thing wrong with the result is the
  // missing extension.
  std::erase_if(exts, [&](const Extension& e) { return e.type == type; });
}

// Puts `ext` into the key package and lists its type among the capabilities.
void add_listed(std::vector<Extension>& exts, const Extension& ext) {
  // With the type listed, a refusal has to come from the rule on which types a key package may
  // carry.
  exts.push_back(ext);
  edit_capabilities(exts, [&](Capabilities& c) { c.extensions.push_back(ext.type); });
}

TEST_F(EngineTest, KeyPackageIntakeRules) {
  const uint64_t t0 = 1'700'000'000;
  // The lifetimes in the cases are written relative to t0, so the time must stand still for the
  // whole test.
  FixedClock at(t0);
  Peer a("alice"), b("bob"), c("carol");
  must(a.e.create_group("g"));
  const std::string before = encode_group(a.e.state().mls_groups.at("g"));
  // A genuine package, so that the ratchet tree built from it is well formed and is refused for
  // its place and not for its content.
  KeyPackage inner = KeyPackage::decode(base64_decode(must(c.e.generate_key_package())));
  struct Case {
    const char* name;
    std::function<void(std::vector<Extension>&)> edit;
    std::string detail;  // empty: accepted
  } cases[] = {
      {"a ratchet tree (a group-information extension)",
       [&](auto& x) { add_listed(x, {kExtRatchetTree, encode_ratchet_tree({WireNode{inner}})}); },
       "Extension type 5 is not for key packages"},
      {"required capabilities (a group-context extension)",
       [](auto& x) { add_listed(x, {kExtRequiredCapabilities, RequiredCapabilities{}.encode()}); },
       "Extension type 6 is not for key packages"},
      {"the reserved type", [](auto& x) { add_listed(x, {0, {}}); }, "Extension type 0 is not for key packages"},
      {"an extension that the capabilities do not list",
       [](auto& x) {
         // Generated capabilities already list this type, so it has to be taken out before the
         // extension is added.
         edit_capabilities(x, [](Capabilities& c) { std::erase(c.extensions, uint16_t(kExtExternalKeyId)); });
         x.push_back({kExtExternalKeyId, external_key_id(id_bytes("k"))});
       },
       "Extension type 3 is not among the capabilities"},
      {"capabilities that leave out the lifetime",
       [](auto& x) { edit_capabilities(x, [](Capabilities& c) { std::erase(c.extensions, uint16_t(kExtLifetime)); }); },
       "Extension type 2 is not among the capabilities"},
      {"no capabilities", [](auto& x) { drop_extension(x, kExtCapabilities); }, "Missing capabilities"},
      {"no lifetime", [](auto& x) { drop_extension(x, kExtLifetime); }, "Missing lifetime"},
      {"a lifetime that never ends", [](auto& x) { set_lifetime(x, t0 - 10, UINT64_MAX); }, "Lifetime too long"},
      {"one second longer than the engine's own",
       [](auto& x) { set_lifetime(x, t0 - 3600, t0 - 3600 + kMaxKeyPackageLifetime + 1); }, "Lifetime too long"},
      {"exactly the engine's own", [](auto& x) { set_lifetime(x, t0 - 3600, t0 - 3600 + kMaxKeyPackageLifetime); },
       ""},
      {"a short one", [](auto& x) { set_lifetime(x, t0 - 1, t0 + 1); }, ""},
  };
  for (const auto& cs : cases) {
    std::string kp = edited_key_package(b, cs.edit);
    if (cs.detail.empty()) {
      // An accepted package changes the group it joins. A separate engine takes it, so the shared
      // group stays equal to `before` for the remaining cases.
      Engine fresh;
      must(fresh.init_mls(id_bytes("dave")));
      must(fresh.create_group("g"));
      must(fresh.add_member("g", kp));
      continue;
    }
    std::string want = "DecodingError(\"" + cs.detail + "\")";
    EXPECT_EQ(must_fail(a.e.add_member("g", kp)), "Invalid key package: " + want) << cs.name;
    nlohmann::json batch = {must(c.e.generate_key_package()), kp};
    EXPECT_EQ(must_fail(a.e.add_members_batch("g", batch.dump())), "Invalid key package 1: " + want) << cs.name;
    EXPECT_EQ(encode_group(a.e.state().mls_groups.at("g")), before) << cs.name;
  }
}

// Replaces the engine's own leaf key package in group `gid` by `edit`'s
// version of it, signed again with the engine's key: what a peer that
// builds its own leaf can put into the Welcomes it sends.
void edit_own_leaf(Engine& e, const std::string& gid, const std::function<void(std::vector<Extension>&)>& edit) {
  MlsGroup& g = e.mutable_state().mls_groups.at(gid);
  // Leaf n sits at node 2n in the array, hence the doubled index.
  LeafNode& own = std::get<LeafNode>(*g.group.tree.nodes[g.group.tree.own_leaf_index * 2].node);
  edit(own.key_package.extensions);
  // The steps depend on each other: the signature covers the edited extensions, the reference is
  // computed from the signed package, and the tree hash comes last because it takes in the changed
  // leaf. The engine's current credential must be the one this leaf was made with.
  own.key_package.signature =
      ed25519_sign(e.state().credential_bundle->signature_private_key, own.key_package.to_be_signed());
  own.key_package_ref = own.key_package.reference();
  compute_tree_hash(g.group.tree);
}

TEST_F(EngineTest, NestedTreeInALeafIsRefusedAndAHeldOneSavesWhateverTheTime) {
  const uint64_t t0 = 1'700'000'000;
  Peer a("alice"), b("bob"), c("carol");
  KeyPackage inner;
  {
    // A key package whose lifetime ends 100 seconds after t0.
    FixedClock made(t0 + 100 - kLifetimeAfter);
    // The clock stands kLifetimeAfter before t0 + 100, so the package is still valid at t0 and has
    // expired at t0 + 200, the two times at which the group is saved.
    inner = KeyPackage::decode(base64_decode(must(c.e.generate_key_package())));
  }
  FixedClock at(t0);
  must(a.e.create_group("g"));
  // The leaf is changed in the creator's own state, where no intake check runs; the next addition
  // carries it to the newcomer in the Welcome.
  edit_own_leaf(a.e, "g", [&](auto& x) { add_listed(x, {kExtRatchetTree, encode_ratchet_tree({WireNode{inner}})}); });
  std::string welcome = parse_add(must(a.e.add_member("g", must(b.e.generate_key_package())))).welcome;
  // The rule for key packages also holds for leaves in a received tree. The prefix PublicTreeError
  // shows that the refusal comes from reading the tree, and no group is left behind.
  EXPECT_EQ(must_fail(b.e.process_welcome("g", welcome)),
            "Failed to join group: PublicTreeError(DecodingError(\"Extension type 5 is not for key packages\"))");
  EXPECT_FALSE(b.e.has_group("g"));

  // The group that holds such a leaf (as a build that took it in stored it)
  // saves and loads before and after the inner lifetime, with the same text.
  std::string first = must(a.e.save_state());
  // Laid over the clock set above, and destroyed before it, so the clocks are put back in the
  // right order.
  FixedClock later(t0 + 200);
  // Equal text shows that saving does not look at the time: a check of the inner lifetime while
  // writing or loading would make a stored group unusable once that lifetime ends.
  EXPECT_EQ(must(a.e.save_state()), first);
  Engine reloaded;
  must(reloaded.load_state(first));
  EXPECT_EQ(must(reloaded.save_state()), first);
  must(b.e.save_state());
}

// A key package whose ratchet-tree extension holds the next one, `depth`
// times over (signatures left as they were). Level k is the base key package
// with one more extension around level k - 1: a head, the inner bytes and
// the signature, so the whole is built in one pass.
Bytes nested_key_package(Engine& e, int depth) {
  KeyPackage base = KeyPackage::decode(base64_decode(must(e.generate_key_package())));
  // Each level carries a ratchet tree, so the type is listed, and the rule on unlisted extensions
  // does not apply. The base is not signed again.
  edit_capabilities(base.extensions, [](Capabilities& c) { c.extensions.push_back(kExtRatchetTree); });
  Writer head_w;  // the payload up to the extensions' length
  head_w.u8(base.version);
  head_w.u16(base.cipher_suite);
  head_w.vec(base.hpke_init_key, 2);
  base.credential.write(head_w);
  Bytes head = head_w.take();
  Writer ext_w;
  for (const auto& x : base.extensions) {
    ext_w.u16(x.type);
    ext_w.vec(x.data, 4);
  }
  Bytes exts = ext_w.take();
  Writer sig_w;
  sig_w.vec(base.signature, 2);
  Bytes sig = sig_w.take();

  std::vector<Bytes> heads;  // heads[k]: what comes before level k's inner key package
  // Size of everything inside the level being built; it starts as the bare base package and grows
  // with each round.
  size_t inner = base.encode().size();
  for (int k = 0; k < depth; ++k) {
    Writer w;
    w.raw(head);
    // Behind the base's extensions come the new type (2), its data length (4), the tree's length
    // (4) and two marker bytes, 12 in all, and then the inner package. For an inner package of 300
    // bytes the extension's data is 306 bytes long and the tree's vector 302, as written below.
    w.u32(uint32_t(exts.size() + 2 + 4 + 4 + 2 + inner));
    w.raw(exts);
    w.u16(kExtRatchetTree);
    w.u32(uint32_t(4 + 2 + inner));
    w.u32(uint32_t(2 + inner));
    w.u8(1);  // present
    w.u8(1);  // a leaf
    heads.push_back(w.take());
    // A level is its head, the inner package and one signature. After the last round this is the
    // exact size of the whole, which the reserve below uses.
    inner += heads.back().size() + sig.size();
  }
  Bytes out;
  out.reserve(inner);
  // Heads go out from the outermost level inwards, since the last one built encloses all others.
  // The signatures close the levels from the inside out and are all the same, so their order does
  // not matter.
  for (int k = depth; k-- > 0;) out.insert(out.end(), heads[size_t(k)].begin(), heads[size_t(k)].end());
  Bytes core = base.encode();
  out.insert(out.end(), core.begin(), core.end());
  for (int k = 0; k < depth; ++k) out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

TEST_F(EngineTest, DeeplyNestedKeyPackageIsAFailureNotACrash) {
  Peer a("alice"), b("bob");
  must(a.e.create_group("g"));
  // The answer is the same at each depth, so the outer package is refused for the extension's
  // type. At 3000 levels a reader that went down first would risk running out of stack.
  for (int depth : {1, 2, 3000}) {
    Bytes kp = nested_key_package(b.e, depth);
    EXPECT_EQ(must_fail(a.e.add_member("g", base64_encode(kp))),
              "Invalid key package: DecodingError(\"Extension type 5 is not for key packages\")")
        << depth;
  }
  EXPECT_EQ(must(a.e.get_group_member_count("g")), "1");
  must(a.e.save_state());
}

TEST_F(EngineTest, HeldNestingIsWrittenUpToABoundAndNeverOverflows) {
  Peer a("alice"), b("bob");
  // Whatever depth the reader takes back, the writer writes: the reader's
  // nesting limit is met first.
  bool reader_refused = false;
  for (int depth = 1; depth <= 40; ++depth) {
    // Replaces the group of the round before, so each depth starts from a leaf without nesting.
    must(a.e.create_group("g"));
    // Reads the structure alone, since add_member refuses such a package; only the bytes of its
    // tree extension are wanted here.
    KeyPackage nested = decode_all<KeyPackage>(nested_key_package(b.e, depth), KeyPackage::read_structure);
    Bytes tree_ext = find_extension(nested.extensions, kExtRatchetTree)->data;
    edit_own_leaf(a.e, "g", [&](auto& x) { add_listed(x, {kExtRatchetTree, tree_ext}); });
    MlsResult saved = a.e.save_state();
    // The writer may refuse only after some smaller depth has already failed to load. Otherwise
    // there would be a depth that could be held and read, but not saved.
    if (!saved.success) {
      EXPECT_TRUE(reader_refused) << "the writer refused depth " << depth << " before the reader did";
      EXPECT_EQ(*saved.error,
                "Failed to serialize group 'g': Error(\"ratchet trees nested too deeply\", line: 0, column: 0)");
      break;
    }
    Engine reloaded;
    must(reloaded.load_state(*saved.data));
    // Loading still succeeds when a group nests too deeply: the group is absent afterwards and the
    // rest of the state is there. Success of load_state alone therefore does not prove that each
    // group came back.
    if (!reloaded.has_group("g")) reader_refused = true;
  }
  // Makes sure that the 40 rounds got as far as the reader's limit; without this the loop could
  // pass without testing it.
  EXPECT_TRUE(reader_refused);
}


// ----- message keys are used up only by genuine messages -----

// A message framed by a member other than its claimed sender could be:
// every member holds every sender's keys. It is sealed with a copy of the
// sender's group, so the sender's next own message takes the same key.
std::string insider_message(const Engine& sender, const std::string& gid, const Content& content,
                            std::optional<Mac> confirmation_tag, bool break_signature) {
  // A copy by value: sealing moves the copy's ratchet on and leaves the sender's where it was.
  MlsGroup copy = sender.state().mls_groups.at(gid);
  const LeafNode& own = std::get<LeafNode>(*copy.group.tree.nodes[copy.group.tree.own_leaf_index * 2].node);
  MlsPlaintext pt;
  pt.group_id = copy.group.group_context.group_id;
  pt.epoch = copy.group.group_context.epoch;
  pt.sender = Sender{kSenderMember, *own.key_package_ref};
  pt.content = content;
  // The signature takes in the group context and the wire format, so it holds for this epoch and
  // this framing only.
  pt.signature = ed25519_sign(sender.state().credential_bundle->signature_private_key,
                              pt.to_be_signed(&copy.group.group_context, kWireCiphertext));
  // Done after signing and before sealing, so the AEAD still opens and the signature check is what
  // fails.
  if (break_signature) pt.signature[0] ^= 1;
  pt.confirmation_tag = std::move(confirmation_tag);
  MlsMessage m;
  m.wire_format = kWireCiphertext;
  m.ciphertext = seal_content(copy, pt);
  return base64_encode(m.encode());
}

Content application(const std::string& text) {
  Content c;
  c.content_type = kContentApplication;
  c.application_data = id_bytes(text);
  return c;
}

Content remove_proposal() {
  Content c;
  c.content_type = kContentProposal;
  c.proposal.type = kPropRemove;
  // A filler of the right length that names no real member; the tests expect the receiver to
  // recognise the content as a proposal and stop there.
  c.proposal.body = Bytes(kRefLen, 9);
  return c;
}

std::string flip_content_byte(const std::string& b64, size_t from_end) {
  MlsMessage m = MlsMessage::decode(base64_decode(b64));
  // Counts from the end of the content itself, so the message is decoded first. `from_end` must be
  // smaller than the content's size, and small enough to stay clear of the first 32 bytes.
  m.ciphertext.ciphertext[m.ciphertext.ciphertext.size() - 1 - from_end] ^= 1;
  return base64_encode(m.encode());
}

TEST_F(EngineTest, AForgedOrDamagedCopyLeavesTheGenuineMessageReadable) {
  const std::string aead = "Failed to parse message: ValidationError(UnableToDecrypt(AeadError))";
  const std::string malformed = "Failed to parse message: ValidationError(UnableToDecrypt(MalformedContent))";
  struct Case {
    const char* name;
    std::function<std::string(const Engine& sender, const std::string& genuine)> copy;  // runs before `genuine`
    // Says that the message is a proposal, which takes its key from the handshake ratchet. The
    // genuine message must be of the same kind, or the two would not compete for one key.
    bool handshake;
    std::string answer;
  } cases[] = {
      // The first 32 bytes of the content are the sender-data sample; the
      // sender data still opens when any later byte changes.
      {"the content's last byte flipped", [](const Engine&, const std::string& g) { return flip_content_byte(g, 0); },
       false, aead},
      {"a byte in the middle of the content flipped",
       [](const Engine&, const std::string& g) { return flip_content_byte(g, 30); }, false, aead},
      {"a content whose signature does not hold",
       [](const Engine& a, const std::string&) { return insider_message(a, "g", application("forged"), {}, true); },
       false, "Failed to process message: InvalidSignature"},
      {"an application content with a confirmation tag",
       [](const Engine& a, const std::string&) {
         return insider_message(a, "g", application("tagged"), Mac{Bytes(32, 1)}, false);
       },
       false, malformed},
      {"a proposal with a confirmation tag",
       [](const Engine& a, const std::string&) {
         return insider_message(a, "g", remove_proposal(), Mac{Bytes(32, 1)}, false);
       },
       true, malformed},
  };
  for (const auto& cs : cases) {
    Peer a("alice"), b("bob");
    must(a.e.create_group("g"));
    must(b.e.process_welcome("g", parse_add(must(a.e.add_member("g", must(b.e.generate_key_package())))).welcome));
    // Byte flips need the genuine message first; the others are made with
    // the key that the genuine message takes next.
    std::string genuine, copy;
    // The word "flipped" in a case's name chooses this branch, so a new case that alters the
    // genuine message needs it in its name, and one that builds its own message must not have it.
    if (std::string(cs.name).find("flipped") != std::string::npos) {
      genuine = must(a.e.encrypt_message("g", "genuine"));
      copy = cs.copy(a.e, genuine);
    } else {
      copy = cs.copy(a.e, "");
      // The proposal is sealed by the helper as well. It works on a fresh copy of the same state,
      // so it takes the same handshake generation as the bad message before it.
      genuine = cs.handshake ? insider_message(a.e, "g", remove_proposal(), {}, false)
                             : must(a.e.encrypt_message("g", "genuine"));
    }
    // The order matters: the bad copy arrives first, and the genuine message can be read
    // afterwards only if the refusal left the key for that generation in place.
    EXPECT_EQ(must_fail(b.e.decrypt_message("g", copy)), cs.answer) << cs.name;
    MlsResult r = b.e.decrypt_message("g", genuine);
    // This failure is the good outcome for a proposal: it was opened and recognised. Its key is
    // spent by that, as the reuse error below shows.
    if (cs.handshake) EXPECT_EQ(must_fail(r), "Received proposal, not application message") << cs.name;
    else EXPECT_EQ(must(r), "genuine") << cs.name;
    // Read once, the key is gone.
    EXPECT_EQ(must_fail(b.e.decrypt_message("g", genuine)),
              "Failed to parse message: ValidationError(UnableToDecrypt(SecretTreeError(SecretReuseError)))")
        << cs.name;
  }
}

// Keys held for skipped generations, over every group and sender of a state.
size_t held_keys(const Engine& e) {
  size_t n = 0;
  for (const auto& [id, g] : e.state().mls_groups) {
    // Covers both ratchet lists of each group. Leaves whose ratchets have not been derived yet are
    // unset, and a member's own ratchet is of the encrypting kind, so neither adds to the count.
    const SecretTree& st = g.group.message_secrets_store.message_secrets.secret_tree;
    for (const auto* list : {&st.application_sender_ratchets, &st.handshake_sender_ratchets})
      for (const auto& r : *list)
        if (r)
          if (const auto* d = std::get_if<DecryptionRatchet>(&*r))
            for (const auto& k : d->past_secrets) n += k.has_value();
  }
  return n;
}

// A sender that skips `count` generations of its own ratchet (a member
// needs no message for it): its next message lies that far ahead.
void skip_generations(Engine& sender, const std::string& group_id, uint32_t count) {
  SecretTree& st = sender.mutable_state().mls_groups.at(group_id).group.message_secrets_store.message_secrets.secret_tree;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t g = 0;
    // The keys are thrown away; only the move of the sender's application ratchet counts. The
    // receiver learns of the gap from the generation in the next message it reads.
    next_encryption_key(st, false, &g);
  }
}

// One member's jumps of 999 generations in sixteen groups: the receiver's
// state holds no more keys for them than about four full windows of one sender,
// a member of another group with a small gap keeps its keys, and the keys
// given up are the oldest of the largest holdings.
TEST_F(EngineTest, KeysForSkippedGenerationsAreBoundedOverTheWholeState) {
  Peer m("mallory"), b("bob"), a("alice");
  const int groups = 16;
  for (int i = 0; i < groups; ++i) {
    std::string id = "g" + std::to_string(i);
    must(m.e.create_group(id));
    must(b.e.process_welcome(id, parse_add(must(m.e.add_member(id, must(b.e.generate_key_package())))).welcome));
  }
  must(a.e.create_group("h"));
  must(b.e.process_welcome("h", parse_add(must(a.e.add_member("h", must(b.e.generate_key_package())))).welcome));
  // Alice's message 2 arrives before 0 and 1.
  std::vector<std::string> honest;
  // Reading the third message leaves the receiver with two kept keys in this group, a small
  // holding that the later trimming must not touch.
  for (int i = 0; i < 3; ++i) honest.push_back(must(a.e.encrypt_message("h", "h" + std::to_string(i))));
  EXPECT_EQ(must(b.e.decrypt_message("h", honest[2])), "h2");
  // Measured before the jumps, so that the growth caused by them can be told apart from the size
  // of seventeen groups.
  const size_t baseline = must(b.e.save_state()).size();

  // Per group: generations 800 (within one sender's window of 256) and 998.
  std::vector<std::string> older, newest;
  size_t one_window = 0;
  for (int i = 0; i < groups; ++i) {
    std::string id = "g" + std::to_string(i);
    // Generations 0 to 799 are skipped, so the next message is 800. Another 197 skips cover 801 to
    // 997, and the messages after them are 998 and 999.
    skip_generations(m.e, id, 800);
    older.push_back(must(m.e.encrypt_message(id, "800")));
    skip_generations(m.e, id, 197);
    newest.push_back(must(m.e.encrypt_message(id, "998")));
    // Reading 999 puts the head at 1000 and the window at 744 to 999, so 255 skipped keys are
    // kept, those of 800 and 998 among them. The jump of 999 is just within the forward limit of
    // 1000.
    EXPECT_EQ(must(b.e.decrypt_message(id, must(m.e.encrypt_message(id, "999")))), "999");
    // Taken after the first group alone, as the measure of what one full window adds to the saved
    // text.
    if (i == 0) one_window = must(b.e.save_state()).size() - baseline;
  }
  EXPECT_GT(one_window, 255u * 100u);  // a window of 255 keys is this dear
  // Sixteen full windows would be 4080 keys. The size is compared relative to one window, so the
  // test does not depend on how a key is written.
  const size_t after = must(b.e.save_state()).size();
  // The bound is four windows and a few keys; without it, sixteen.
  EXPECT_LE(after - baseline, 5 * one_window) << "state: " << baseline << " -> " << after << " characters";
  EXPECT_LE(held_keys(b.e), kMaxHeldSkippedKeys);

  // Written out and read back, the bound holds and the same keys read.
  Engine reloaded;
  must(reloaded.load_state(must(b.e.save_state())));
  // Loading applies the bound as well, and a state that already meets it must lose nothing more.
  EXPECT_EQ(held_keys(reloaded), held_keys(b.e));
  for (Engine* e : {&b.e, &reloaded}) {
    // The two keys of the small holding survive, because keys are taken from the largest holdings
    // first.
    for (int i : {0, 1}) EXPECT_EQ(must(e->decrypt_message("h", honest[size_t(i)])), "h" + std::to_string(i));
    for (int i = 0; i < groups; ++i) {
      std::string id = "g" + std::to_string(i);
      // Each ratchet gives up its oldest keys first, so the one just behind the head is still
      // there in every group.
      EXPECT_EQ(must(e->decrypt_message(id, newest[size_t(i)])), "998") << id;
      // The cost: a message older than what is kept is unreadable.
      EXPECT_EQ(must_fail(e->decrypt_message(id, older[size_t(i)])),
                "Failed to parse message: ValidationError(UnableToDecrypt(SecretTreeError(TooDistantInThePast)))")
          << id;
    }
  }
}

// A state written by an earlier build, with more keys than the bound,
// loads; it is trimmed to the bound and its newest keys still read.
TEST_F(EngineTest, AnEarlierStateHoldingMoreKeysLoadsTrimmed) {
  Peer m("mallory"), b("bob");
  const int groups = 8;
  std::vector<std::string> newest;
  for (int i = 0; i < groups; ++i) {
    std::string id = "g" + std::to_string(i);
    must(m.e.create_group(id));
    must(b.e.process_welcome(id, parse_add(must(m.e.add_member(id, must(b.e.generate_key_package())))).welcome));
    // Generations 0 to 499 are skipped, so the message kept here is generation 500.
    skip_generations(m.e, id, 500);
    newest.push_back(must(m.e.encrypt_message(id, "500")));
    // As an earlier build read generation 501: the ratchet alone, with no
    // bound over the state.
    SecretTree& st = b.e.mutable_state().mls_groups.at(id).group.message_secrets_store.message_secrets.secret_tree;
    // Asks for the key of generation 501 of leaf 0, the group's creator, without any message. The
    // head moves to 502 and the window covers 246 to 501, which leaves 255 keys per group, 246 to
    // 500.
    ratchet_key_for(st, 0, false, 501, b.e.state().mls_groups.at(id).mls_group_config.sender_ratchet_configuration);
  }
  // Fatal, because the rest means nothing unless the state really is over the bound: eight groups
  // with 255 keys each are 2040.
  ASSERT_EQ(held_keys(b.e), size_t(groups) * 255);
  Engine reloaded;
  must(reloaded.load_state(must(b.e.save_state())));
  EXPECT_LE(held_keys(reloaded), kMaxHeldSkippedKeys);
  // Trimming must not overshoot either: at most one key per group may be missing from a full use
  // of the bound.
  EXPECT_GE(held_keys(reloaded), kMaxHeldSkippedKeys - groups);
  // Generation 500 is the newest key kept in each group, so it must be the last to go; reading it
  // everywhere shows that no group was emptied to make room for another.
  for (int i = 0; i < groups; ++i)
    EXPECT_EQ(must(reloaded.decrypt_message("g" + std::to_string(i), newest[size_t(i)])), "500");
}

}  // namespace
}  // namespace zmls::test
