// Joining from hand-built Welcomes: with a path secret, and the tree checks
// that a Welcome must pass.
#include "crypto.h"
#include "group.h"
#include "helpers.h"
#include "state_codec.h"

namespace zmls::test {
namespace {

// What build_welcome hands to a test: the Welcome, a store holding Bob's bundle, and the private
// key that Bob should derive for node 1.
struct Built {
  Welcome welcome;
  KeyStore store;
  Bytes node1_private;
};

// Alice committed with a path after adding Bob: node 1 holds a key from the
// path secret, Alice's leaf vouches for it with its parent hash.
struct Options {
  // With every option at its default the Welcome is one that join_group accepts. The cases below
  // set options by designated initializers, which C++ requires in the order of declaration.
  bool tamper_parent_hash = false;
  bool wrong_path_secret = false;
  bool tamper_confirmation = false;
  bool tamper_signature = false;
  // Bob is named as signer and his key signs, so the signature itself verifies and the join fails
  // at a later check.
  bool signed_by_joiner = false;
  // A byte after the encoded group information or group secrets.
  bool trailing_group_info = false;
  bool trailing_group_secrets = false;
  // Runs before Alice's key package is signed, so the edited extensions are covered by a valid
  // signature.
  std::function<void(std::vector<Extension>&)> edit_alice_extensions;
  std::vector<Extension> context_extensions;
};

// Builds the Welcome from the inside out, and the order matters: the parent hash goes into Alice's
// leaf, the signed leaves into the tree, the tree hash into the context, the context into the
// keys, and those keys make the tag and seal the group information. A step moved ahead of its
// input would break more than the one thing a test means to break.
Built build_welcome(const Options& o) {
  Built out;
  CredentialBundle alice = make_credential_bundle(id_bytes("alice"));
  CredentialBundle bob = make_credential_bundle(id_bytes("bob"));
  KeyPackageBundle bob_kpb = make_key_package_bundle(bob);
  out.store.key_packages[bob_kpb.key_package.reference()] = bob_kpb;

  Bytes path_secret = random_bytes(32);
  // The joiner repeats this derivation from the path secret, so its private key for node 1 can be
  // compared with the one kept here.
  HpkeKeyPair node1 = hpke_derive_key_pair(derive_secret(path_secret, "node"));
  out.node1_private = node1.private_key;

  // Parent hash of node 1 with co-path child 2 (Bob's leaf).
  Writer ph;
  // The hashed input is the node's public key, an empty parent hash because node 1 is the root of
  // three nodes, and a list of the co-path keys. With a 32-byte key the list's 4-byte length reads
  // 34, two for the inner length and 32 for the key.
  ph.vec(node1.public_key, 2);
  ph.vec({}, 1);
  size_t m = ph.begin_vec(4);
  ph.vec(bob_kpb.key_package.hpke_init_key, 2);
  ph.end_vec(m, 4);
  Bytes parent_hash = sha256(ph.bytes());
  // Flipped before the leaf is signed, so the signature still holds and the parent hash check is
  // what refuses the tree.
  if (o.tamper_parent_hash) parent_hash[0] ^= 1;

  KeyPackage alice_kp = make_key_package_bundle(alice).key_package;
  Writer ext;
  ext.vec(parent_hash, 1);
  alice_kp.extensions.push_back({kExtParentHash, ext.take()});
  // A key package lists every extension it carries among its capabilities.
  for (auto& e : alice_kp.extensions) {
    if (e.type != kExtCapabilities) continue;
    Capabilities c = Capabilities::decode(e.data);
    c.extensions.push_back(kExtParentHash);
    e.data = c.encode();
  }
  if (o.edit_alice_extensions) o.edit_alice_extensions(alice_kp.extensions);
  // The bundle came with a signature over the old extensions. It has to be made again after the
  // last change to them.
  alice_kp.signature = ed25519_sign(alice.signature_private_key, alice_kp.to_be_signed());

  TreeSync tree;
  tree.nodes.resize(3);
  tree.nodes[0].node = TreeNode(LeafNode{alice_kp.reference(), alice_kp, std::nullopt});
  tree.nodes[1].node = TreeNode(ParentNodeState{node1.public_key, {}, {}, std::nullopt});
  tree.nodes[2].node = TreeNode(LeafNode{bob_kpb.key_package.reference(), bob_kpb.key_package, std::nullopt});

  // The transcript hash can be random because the tag below is computed over the same value, which
  // reaches Bob in the group information.
  GroupContext ctx{id_bytes("group"), 1, compute_tree_hash(tree), random_bytes(32), o.context_extensions};
  EpochKeys k = key_schedule_from_joiner(random_bytes(32), ctx);

  GroupInfo gi = GroupInfo::for_context(ctx);
  gi.other_extensions.push_back(
      {kExtRatchetTree, encode_ratchet_tree({WireNode{alice_kp}, WireNode{ParentNode{node1.public_key, {}, {}}},
                                             WireNode{bob_kpb.key_package}})});
  gi.confirmation_tag.value = hmac_sha256(k.confirmation_key, ctx.confirmed_transcript_hash);
  // Changed before signing, so the signature covers the bad tag. The signature option is applied
  // after signing for the opposite effect.
  if (o.tamper_confirmation) gi.confirmation_tag.value[0] ^= 1;
  gi.signer = o.signed_by_joiner ? bob_kpb.key_package.reference() : alice_kp.reference();
  gi.signature = ed25519_sign((o.signed_by_joiner ? bob : alice).signature_private_key, gi.to_be_signed());
  if (o.tamper_signature) gi.signature[0] ^= 1;

  const Bytes key_label = id_bytes("key"), nonce_label = id_bytes("nonce");
  Bytes gi_bytes = gi.encode();
  // Added before sealing, so decryption succeeds and the decoder is what meets the extra byte. The
  // group secrets below are treated the same way.
  if (o.trailing_group_info) gi_bytes.push_back(0);
  out.welcome.encrypted_group_info = aead_seal(hkdf_expand(k.welcome_secret, key_label, 16),
                                               hkdf_expand(k.welcome_secret, nonce_label, 12), {}, gi_bytes);
  // A random path secret yields a key pair whose public key differs from the one in node 1 of the
  // tree.
  GroupSecrets gs{k.joiner_secret, o.wrong_path_secret ? random_bytes(32) : path_secret, {}};
  Bytes gs_bytes = gs.encode();
  if (o.trailing_group_secrets) gs_bytes.push_back(0);
  HpkeCiphertext c = hpke_seal(bob_kpb.key_package.hpke_init_key, {}, {}, gs_bytes);
  // The reference tells Bob which entry is his and which bundle in his store opens it.
  out.welcome.secrets.push_back({bob_kpb.key_package.reference(), {c.kem_output, c.ciphertext}});
  return out;
}

// Returns the detail of the MlsError, or an empty string if the join succeeds. Another type of
// exception passes through and fails the test. The join may take the bundle out of b.store, so a
// Built serves for one attempt.
std::string join_detail(Built& b) {
  try {
    join_group(fixed_group_config(), b.welcome, b.store);
  } catch (const MlsError& e) {
    return e.detail();
  }
  return "";
}

TEST(Join, WithPathSecretSetsTheNodeKey) {
  Built b = build_welcome({});
  MlsGroup g = join_group(fixed_group_config(), b.welcome, b.store);
  // Leaf index 1 is node 2, where Bob was placed.
  EXPECT_EQ(g.group.tree.own_leaf_index, 1u);
  EXPECT_EQ(g.group.group_context.epoch, 1u);
  const auto& p = std::get<ParentNodeState>(*g.group.tree.nodes[1].node);
  EXPECT_EQ(p.private_key, b.node1_private);
  EXPECT_TRUE(b.store.key_packages.empty());  // the bundle left the store
  EXPECT_EQ(member_count(g), 2u);
}

TEST(Join, TreeAndGroupInformationChecks) {
  // Each case departs from the good Welcome in one respect, and the detail names the check that
  // stops it. The required capabilities made of the single byte 1 end before they can be decoded,
  // hence EndOfStream.
  struct Case {
    Options o;
    std::string detail;
  } cases[] = {
      {{.tamper_parent_hash = true}, "PublicTreeError(InvalidParentHash)"},
      {{.wrong_path_secret = true}, "PublicTreeError(PathSecretMismatch)"},
      {{.tamper_confirmation = true}, "ConfirmationTagMismatch"},
      {{.tamper_signature = true}, "InvalidGroupInfoSignature"},
      // The joiner's own leaf has no common ancestor with itself on its
      // direct path: a path secret there belongs to no node.
      {{.signed_by_joiner = true}, "PublicTreeError(PathSecretMismatch)"},
      {{.trailing_group_info = true}, "MalformedWelcomeMessage(DecodingError(\"Trailing bytes\"))"},
      {{.trailing_group_secrets = true}, "MalformedWelcomeMessage(DecodingError(\"Trailing bytes\"))"},
      {{.context_extensions = {{kExtRequiredCapabilities, {1}}}}, "MalformedWelcomeMessage(EndOfStream)"},
  };
  for (auto& c : cases) {
    Built b = build_welcome(c.o);
    EXPECT_EQ(join_detail(b), c.detail);
    // A refused join uses up the bundle just as a successful one does.
    EXPECT_TRUE(b.store.key_packages.empty());
  }
  Built b = build_welcome({});
  b.welcome.cipher_suite = 2;
  EXPECT_EQ(join_detail(b), "CiphersuiteMismatch");
}

TEST(Join, WhatTheSavedStateCannotHoldIsRefused) {
  // Adds proposal type 0x7777 to the capabilities. They are stored encoded, so they are decoded,
  // extended and written back.
  auto unknown_proposal = [](std::vector<Extension>& x) {
    for (auto& e : x) {
      if (e.type != kExtCapabilities) continue;
      Capabilities c = Capabilities::decode(e.data);
      c.proposals.push_back(0x7777);
      e.data = c.encode();
    }
  };
  RequiredCapabilities unknown_required;
  unknown_required.proposals = {0x7777};
  // Start of the detail shared by the leaf cases, each of which adds the rest. The 30583 in them
  // is 0x7777 in decimal.
  const std::string refused = "PublicTreeError(DecodingError(\"Unsupported value: ";
  struct Case {
    const char* name;
    Options o;
    std::string detail;
  } cases[] = {
      {"a leaf with an unknown extension type",
       {.edit_alice_extensions =
            [](auto& x) {
              // The new type must also be listed in the capabilities, or the leaf would carry an
              // extension it does not declare. Pushing before the loop matters too, since growing
              // the vector would invalidate the references the loop holds.
              x.push_back({0x7777, {}});
              for (auto& e : x) {
                if (e.type != kExtCapabilities) continue;
                Capabilities c = Capabilities::decode(e.data);
                c.extensions.push_back(0x7777);
                e.data = c.encode();
              }
            }},
       refused + "no name for extension type 30583\"))"},
      {"a leaf with an unknown proposal type among its capabilities", {.edit_alice_extensions = unknown_proposal},
       refused + "no name for proposal type 30583\"))"},
      {"a context extension of an unknown type", {.context_extensions = {{0x7777, {}}}}, "UnsupportedExtensions"},
      {"required capabilities with an unknown proposal type",
       {.context_extensions = {{kExtRequiredCapabilities, unknown_required.encode()}}}, "UnsupportedCapability"},
  };
  for (auto& c : cases) {
    Built b = build_welcome(c.o);
    EXPECT_EQ(join_detail(b), c.detail) << c.name;

    // Through the engine: no group, and the state still saves.
    b = build_welcome(c.o);
    QuietConsole quiet;
    Engine e;
    must(e.init_mls(id_bytes("bob")));
    // The engine made its own identity in init_mls, so Bob's bundle is copied in for
    // process_welcome to find. The Built is a new one because the direct join above used up the
    // first.
    for (auto& [ref, bundle] : b.store.key_packages)
      e.mutable_state().crypto_provider.key_store.key_packages[ref] = bundle;
    EXPECT_EQ(must_fail(e.process_welcome("g", base64_encode(b.welcome.encode()))),
              "Failed to join group: " + c.detail) << c.name;
    EXPECT_FALSE(e.has_group("g")) << c.name;
    // Saving after the refusal shows that nothing the state format cannot express was left behind.
    must(e.save_state());
  }
  // A context with required capabilities that the joiner has is kept.
  RequiredCapabilities known;
  known.proposals = {kPropAdd};
  Built b = build_welcome({.context_extensions = {{kExtRequiredCapabilities, known.encode()}}});
  MlsGroup g = join_group(fixed_group_config(), b.welcome, b.store);
  // Encoding and decoding the joined group must give back the same context extensions, which shows
  // that accepted requirements survive a save.
  EXPECT_EQ(decode_group(encode_group(g)).group.group_context.extensions, g.group.group_context.extensions);
}

}  // namespace
}  // namespace zmls::test
