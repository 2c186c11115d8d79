// Values computed by tests/golden/golden.mjs, an independent script written
// from the protocol text, held against the engine's own derivations.
#include <nlohmann/json.hpp>

#include <fstream>

#include "group.h"
#include "helpers.h"

namespace zmls::test {
namespace {

// Fixture that parses the golden JSON afresh before each test, so no test sees another's changes
// to g. A test indexes g by its own section and compares lowercase names in the file with hex of
// what the engine derives.
class Golden : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream f(std::string(ZMLS_REFERENCE_DIR) + "/golden.json");
    // A fatal failure here leaves SetUp before the parse, and GoogleTest then skips the test body,
    // so a missing file shows as this one failure.
    ASSERT_TRUE(f.good());
    g = nlohmann::json::parse(f);
  }
  nlohmann::json g;
};

TEST_F(Golden, KeySchedule) {
  const auto& ks = g["key_schedule"];
  GroupContext ctx;
  ctx.group_id = id_bytes("golden-group");
  ctx.epoch = 7;
  ctx.tree_hash = Bytes(32, 0x22);
  ctx.confirmed_transcript_hash = Bytes(32, 0x33);
  // The encoded context feeds the derivations below. Checking it first separates an encoding error
  // from an error in the key schedule.
  EXPECT_EQ(to_hex(ctx.encode()), ks["group_context"]);
  EpochKeys k = key_schedule(hex(ks["init_secret"]), Bytes(32, 0), ctx);
  // Pairs each JSON name with a pointer into k, so k must outlive this table. Note the last row:
  // k.init_secret is an output, compared with next_init_secret, while the init_secret in the file
  // was the input above.
  std::pair<const char*, const Bytes*> fields[] = {
      {"joiner_secret", &k.joiner_secret},
      {"welcome_secret", &k.welcome_secret},
      {"epoch_secret", &k.epoch_secret},
      {"sender_data_secret", &k.sender_data_secret},
      {"encryption_secret", &k.encryption_secret},
      {"exporter_secret", &k.exporter_secret},
      {"authentication_secret", &k.authentication_secret},
      {"external_secret", &k.external_secret},
      {"confirmation_key", &k.confirmation_key},
      {"membership_key", &k.membership_key},
      {"resumption_secret", &k.resumption_secret},
      {"next_init_secret", &k.init_secret},
  };
  for (const auto& [name, value] : fields) EXPECT_EQ(to_hex(*value), ks[name]) << name;
  // Starting from the joiner secret, as a member joining by Welcome does, must arrive at the same
  // epoch secret as the full schedule.
  EpochKeys j = key_schedule_from_joiner(k.joiner_secret, ctx);
  EXPECT_EQ(j.epoch_secret, k.epoch_secret);

  // The exporter of a group whose epoch holds this exporter secret.
  MlsGroup group;
  group.group.group_epoch_secrets.exporter_secret = k.exporter_secret;
  EXPECT_EQ(to_hex(export_secret(group, ks["export_label"], hex(ks["export_context"]), 48)), ks["exported_48"]);
}

TEST_F(Golden, SecretTreeRatchets) {
  const auto& st = g["secret_tree"];
  SenderRatchetConfiguration cfg{5, 1000};
  for (const auto& leaf : st["leaves"]) {
    uint32_t l = leaf["leaf"];
    // Both trees are rebuilt for each kind, since drawing keys advances a ratchet and the expected
    // values start from a fresh one.
    for (const char* kind : {"handshake", "application"}) {
      // Own leaf: the encryption ratchet gives the generations in order.
      SecretTree own = new_secret_tree(hex(st["encryption_secret"]), st["size"], l);
      // Another member's view: the decryption ratchet, read out of order.
      SecretTree other = new_secret_tree(hex(st["encryption_secret"]), st["size"], (l + 1) % 3);
      // The viewer's index (l + 1) % 3 always differs from l: leaf 2, for example, is read by leaf
      // 0.
      bool hs = std::string(kind) == "handshake";
      for (const auto& gen : leaf[kind]) {
        uint32_t got = 0;
        AeadKeyNonce kn = next_encryption_key(own, hs, &got);
        EXPECT_EQ(got, uint32_t(gen["generation"]));
        EXPECT_EQ(to_hex(kn.key), gen["key"]) << kind << l;
        EXPECT_EQ(to_hex(kn.nonce), gen["nonce"]) << kind << l;
      }
      // Asking for generation 2 first makes the ratchet skip 0 and 1. The two later requests pass
      // only if the keys it skipped were kept.
      for (int i : {2, 0, 1}) {
        const auto& gen = leaf[kind][size_t(i)];
        AeadKeyNonce kn = ratchet_key_for(other, l, hs, gen["generation"], cfg);
        EXPECT_EQ(to_hex(kn.key), gen["key"]);
        EXPECT_EQ(to_hex(kn.nonce), gen["nonce"]);
      }
    }
  }
}

TEST_F(Golden, SenderDataKeys) {
  const auto& sd = g["sender_data"];
  Bytes secret = hex(sd["sender_data_secret"]);
  for (const auto& c : sd["cases"]) {
    Bytes ct = hex(c["ciphertext"]);
    // The sample is the first 32 bytes, or the whole ciphertext when it is shorter: 20 bytes give
    // a sample of 20, 40 bytes give 32. Without the minimum the copy would run past the end.
    Bytes sample(ct.begin(), ct.begin() + long(std::min<size_t>(ct.size(), 32)));
    EXPECT_EQ(to_hex(expand_with_label(secret, "key", sample, 16)), c["key"]);
    EXPECT_EQ(to_hex(expand_with_label(secret, "nonce", sample, 12)), c["nonce"]);
  }
}

// Builds a key package from fixed bytes so that its encoding is the same on every run. Seed 0x61
// fills the init key with 0x61, the signature key with 0x62 and the signature with 0x63. The
// signature is filler, so the package suits encoding and hashing, not joining.
KeyPackage golden_key_package(uint8_t seed, const std::string& identity) {
  KeyPackage kp;
  kp.hpke_init_key = Bytes(32, seed);
  kp.credential.identity = id_bytes(identity);
  kp.credential.signature_key = Bytes(32, uint8_t(seed + 1));
  kp.extensions = {{kExtLifetime, Lifetime{1000, 2000}.encode()}};
  kp.signature = Bytes(64, uint8_t(seed + 2));
  return kp;
}

TEST_F(Golden, TreeHash) {
  const auto& th = g["tree_hash"];
  KeyPackage a = golden_key_package(0x61, "alice"), b = golden_key_package(0x71, "bob");
  EXPECT_EQ(to_hex(a.encode()), th["key_package_a"]);
  EXPECT_EQ(to_hex(b.encode()), th["key_package_b"]);

  TreeSync one;
  one.nodes.resize(1);
  one.nodes[0].node = TreeNode(LeafNode{std::nullopt, a, std::nullopt});
  EXPECT_EQ(to_hex(compute_tree_hash(one)), th["single_leaf_root"]);

  TreeSync t;
  // Leaves sit at even indexes and parents at odd ones, so five nodes hold three leaves: a at 0, b
  // at 2 and a blank one at 4.
  t.nodes.resize(5);
  t.nodes[0].node = TreeNode(LeafNode{std::nullopt, a, std::nullopt});
  t.nodes[2].node = TreeNode(LeafNode{std::nullopt, b, std::nullopt});
  EXPECT_EQ(to_hex(compute_tree_hash(t)), th["root_blank_parents"]);
  // compute_tree_hash stores a hash in the nodes as it goes, so these reads must follow the call.
  // The blank leaf has a hash as well.
  EXPECT_EQ(to_hex(*t.nodes[0].tree_hash), th["leaf_hashes"][0]);
  EXPECT_EQ(to_hex(*t.nodes[2].tree_hash), th["leaf_hashes"][1]);
  EXPECT_EQ(to_hex(*t.nodes[4].tree_hash), th["leaf_hashes"][2]);

  const auto& p = th["parent_1"];
  // The tree already carries hashes from the first call. The second must take the new parent into
  // account and not reuse the old root.
  t.nodes[1].node = TreeNode(ParentNodeState{hex(p["public_key"]), hex(p["parent_hash"]), {1}, std::nullopt});
  EXPECT_EQ(to_hex(compute_tree_hash(t)), th["root_with_parent_1"]);
}

TEST_F(Golden, Reference) {
  EXPECT_EQ(to_hex(make_reference(hex(g["reference"]["value"]))), g["reference"]["ref"]);
}

}  // namespace
}  // namespace zmls::test
