// Published vectors for the primitives and the tree math.
#include <nlohmann/json.hpp>

#include <fstream>

#include "helpers.h"
#include "tree_math.h"

namespace zmls::test {
namespace {

// Reads one JSON file from ZMLS_REFERENCE_DIR. A missing file is first reported by name, which
// does not stop the test; the parse of the empty stream then throws, so the calling test ends
// there instead of passing with no vectors.
nlohmann::json load(const std::string& name) {
  std::ifstream f(std::string(ZMLS_REFERENCE_DIR) + "/" + name);
  EXPECT_TRUE(f.good()) << name;
  return nlohmann::json::parse(f);
}

TEST(Hpke, Rfc9180A11InFull) {
  auto v = load("hpke-rfc9180-A.1.1-x25519-sha256-aes128gcm-base.json");
  Bytes info = hex(v["info"]);
  HpkeKeyPair e = hpke_derive_key_pair(hex(v["ikmE"]));
  EXPECT_EQ(to_hex(e.private_key), v["skEm"]);
  EXPECT_EQ(to_hex(e.public_key), v["pkEm"]);
  HpkeKeyPair r = hpke_derive_key_pair(hex(v["ikmR"]));
  EXPECT_EQ(to_hex(r.private_key), v["skRm"]);
  EXPECT_EQ(to_hex(r.public_key), v["pkRm"]);

  // The last argument fixes the ephemeral key material. The same ikmE went through
  // hpke_derive_key_pair above, so every output of the setup can be compared with the vector.
  HpkeSender s = hpke_setup_base_s(r.public_key, info, hex(v["ikmE"]));
  EXPECT_EQ(to_hex(s.enc), v["enc"]);
  EXPECT_EQ(to_hex(s.shared_secret), v["shared_secret"]);
  EXPECT_EQ(to_hex(s.ctx.key()), v["key"]);
  EXPECT_EQ(to_hex(s.ctx.base_nonce()), v["base_nonce"]);
  EXPECT_EQ(to_hex(s.ctx.exporter_secret()), v["exporter_secret"]);

  // The receiver gets only enc, its own private key and info, and must arrive at the same context.
  // ASSERT is needed because rc is dereferenced below.
  auto rc = hpke_setup_base_r(s.enc, r.private_key, info);
  ASSERT_TRUE(rc.has_value());
  // The vector's sequence numbers skip ahead; both sides step through the
  // skipped ones with throwaway messages.
  uint64_t seq = 0;
  // seq mirrors the message counter inside both contexts, so each seal must be matched by one
  // open. If the vector lists 2 and then 4, seq stands at 3 after the first, and one throwaway
  // message brings both sides to 4.
  for (const auto& enc : v["encryptions"]) {
    uint64_t want = enc["sequence_number"];
    for (; seq < want; ++seq) ASSERT_TRUE(rc->open({}, s.ctx.seal({}, {})).has_value());
    Bytes ct = s.ctx.seal(hex(enc["aad"]), hex(enc["pt"]));
    EXPECT_EQ(to_hex(ct), enc["ct"]) << want;
    auto pt = rc->open(hex(enc["aad"]), ct);
    ASSERT_TRUE(pt.has_value());
    EXPECT_EQ(to_hex(*pt), enc["pt"]);
    // Counts the message just sealed and opened. Without it the next round would send one
    // throwaway message too many, and the nonces would no longer match the vector.
    ++seq;
  }
  // Exports depend on the exporter secret and not on the message counter, so they may be taken
  // after the messages.
  for (const auto& x : v["exports"]) {
    EXPECT_EQ(to_hex(s.ctx.export_secret(hex(x["exporter_context"]), x["L"])), x["exported_value"]);
  }

  // A new receiver context is needed here: rc has moved past the first message and would reject it
  // for its sequence number, whatever the flipped bit did.
  Bytes bad = hex(v["encryptions"][0]["ct"]);
  bad[0] ^= 1;
  EXPECT_FALSE(hpke_setup_base_r(hex(v["enc"]), r.private_key, info)->open(hex(v["encryptions"][0]["aad"]), bad));
}

TEST(Hpke, SealOpenRoundTripAndWrongKey) {
  HpkeKeyPair r = hpke_derive_key_pair(Bytes(32, 7));
  HpkeKeyPair other = hpke_derive_key_pair(Bytes(32, 8));
  HpkeCiphertext c = hpke_seal(r.public_key, id_bytes("info"), id_bytes("aad"), id_bytes("secret"));
  EXPECT_EQ(hpke_open(c, r.private_key, id_bytes("info"), id_bytes("aad")), id_bytes("secret"));
  // The private key and info both feed the key derivation, so changing either gives another AEAD
  // key and the tag check fails. The failure comes back as an empty optional, not as an exception.
  EXPECT_FALSE(hpke_open(c, other.private_key, id_bytes("info"), id_bytes("aad")).has_value());
  EXPECT_FALSE(hpke_open(c, r.private_key, id_bytes("other"), id_bytes("aad")).has_value());
  EXPECT_FALSE(hpke_open({Bytes(32, 0), c.ciphertext}, r.private_key, {}, {}).has_value());  // low order
}

TEST(TreeMath, PublishedVectors) {
  auto cases = load("tree-math-draft11-12.json");
  // Keeps a cut or empty vector file from passing through a loop that never runs.
  ASSERT_GT(cases.size(), 10u);
  for (const auto& c : cases) {
    uint32_t n = c["n_leaves"];
    EXPECT_EQ(tree_math::node_width(n), uint32_t(c["n_nodes"]));
    // Entry i of the root list belongs to a tree of i + 1 leaves, as a tree has at least one leaf.
    for (uint32_t i = 0; i < c["root"].size(); ++i) EXPECT_EQ(tree_math::root(i + 1), uint32_t(c["root"][i]));
    for (uint32_t x = 0; x < c["left"].size(); ++x) {
      // Takes a callable instead of a value, because a null in the vector means the node has no
      // such relative and the call itself must throw Fault inside EXPECT_THROW. A leaf has no
      // children, for example, and the root has no parent.
      auto expect = [&](const char* key, auto fn) {
        const auto& want = c[key][x];
        if (want.is_null()) {
          EXPECT_THROW(fn(), Fault) << key << " " << x << " n=" << n;
        } else {
          EXPECT_EQ(fn(), uint32_t(want)) << key << " " << x << " n=" << n;
        }
      };
      // Only left works without the leaf count. The tree need not be full: with 3 leaves there are
      // 5 nodes, and the right child of root 3 is 4, since 5 would lie outside.
      expect("left", [&] { return tree_math::left(x); });
      expect("right", [&] { return tree_math::right(x, n); });
      expect("parent", [&] { return tree_math::parent(x, n); });
      expect("sibling", [&] { return tree_math::sibling(x, n); });
    }
  }
}

TEST(Kdf, Rfc5869Cases) {
  struct Case {
    std::string ikm, salt, info, prk, okm;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    Bytes prk = hkdf_extract(hex(c.salt), hex(c.ikm));
    EXPECT_EQ(to_hex(prk), c.prk);
    // The output length comes from the expected hex text: 84 digits make 42 bytes. That is more
    // than one 32-byte SHA-256 block, so joining and cutting blocks is covered too.
    EXPECT_EQ(to_hex(hkdf_expand(prk, hex(c.info), c.okm.size() / 2)), c.okm);
  }
  // The limit itself is still allowed; one byte more must throw.
  EXPECT_EQ(hkdf_expand(Bytes(32, 1), {}, kMaxHkdfLen).size(), kMaxHkdfLen);
  // A plain try block lets the test read the error's detail. ADD_FAILURE reports the case where
  // nothing is thrown.
  try {
    hkdf_expand(Bytes(32, 1), {}, kMaxHkdfLen + 1);
    ADD_FAILURE();
  } catch (const MlsError& e) {
    EXPECT_EQ(e.detail(), "KeyLengthTooLong");
  }
}

TEST(X25519, Rfc7748Section6) {
  Bytes a = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes b = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(to_hex(x25519_public(a)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(x25519_public(b)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(to_hex(*x25519(a, x25519_public(b))), shared);
  EXPECT_EQ(to_hex(*x25519(b, x25519_public(a))), shared);
  EXPECT_FALSE(x25519(a, Bytes(32, 0)).has_value());
}

TEST(Ed25519, Rfc8032Section7_1) {
  struct Case {
    std::string seed, pub, msg, sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    SignatureKeyPair kp = ed25519_from_seed(hex(c.seed));
    EXPECT_EQ(to_hex(kp.public_key), c.pub);
    // The 64-byte private key is the 32-byte seed followed by the 32-byte public key.
    EXPECT_EQ(to_hex(Bytes(kp.private_key.begin(), kp.private_key.begin() + 32)), c.seed);
    EXPECT_EQ(to_hex(Bytes(kp.private_key.begin() + 32, kp.private_key.end())), c.pub);
    // Ed25519 signing is deterministic, so the signature can be compared byte for byte.
    Bytes sig = ed25519_sign(kp.private_key, hex(c.msg));
    EXPECT_EQ(to_hex(sig), c.sig);
    EXPECT_TRUE(ed25519_verify(kp.public_key, hex(c.msg), sig));
    sig[10] ^= 1;
    EXPECT_FALSE(ed25519_verify(kp.public_key, hex(c.msg), sig));
  }
  EXPECT_THROW(ed25519_sign(Bytes(32, 1), {}), MlsError);  // a private key must be 64 bytes
}

TEST(Aead, Aes128GcmRoundTripAndTamper) {
  Bytes key(16, 3), nonce(12, 4);
  Bytes ct = aead_seal(key, nonce, id_bytes("aad"), id_bytes("plaintext"));
  // Nine bytes of plaintext plus the 16-byte tag at the end.
  EXPECT_EQ(ct.size(), 9u + 16u);
  EXPECT_EQ(aead_open(key, nonce, id_bytes("aad"), ct), id_bytes("plaintext"));
  EXPECT_FALSE(aead_open(key, nonce, id_bytes("aaX"), ct).has_value());
  ct[0] ^= 1;
  EXPECT_FALSE(aead_open(key, nonce, id_bytes("aad"), ct).has_value());
  // Five bytes cannot even hold a tag; this must be an empty result, not a length that wraps below
  // zero.
  EXPECT_FALSE(aead_open(key, nonce, {}, Bytes(5)).has_value());
}

// The AEAD object is reused from call to call: whatever came before (another
// key, associated data, a failed tag check, a cut input), each call answers
// as a fresh one would. The reference is test case 2 of the published GCM
// test vectors (zero key, nonce and block).
TEST(Aead, EachCallAnswersAsAFreshOne) {
  const Bytes zero_key(16, 0), zero_nonce(12, 0), block(16, 0);
  // The first 16 bytes are the encrypted block and the last 16 are the tag, so flipping the last
  // byte below damages only the tag.
  const Bytes expected = hex("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
  EXPECT_EQ(aead_seal(zero_key, zero_nonce, {}, block), expected);
  // Puts another key, nonce and associated data through the object between two identical calls.
  // The result is opened near the end, after several failed opens, to show that those leave
  // nothing behind either.
  Bytes other = aead_seal(Bytes(16, 7), Bytes(12, 8), id_bytes("aad"), id_bytes("other"));
  EXPECT_EQ(aead_seal(zero_key, zero_nonce, {}, block), expected);
  Bytes bad = expected;
  bad.back() ^= 1;
  EXPECT_FALSE(aead_open(zero_key, zero_nonce, {}, bad).has_value());
  EXPECT_FALSE(aead_open(zero_key, zero_nonce, {}, Bytes(expected.begin(), expected.begin() + 10)).has_value());
  EXPECT_EQ(aead_open(zero_key, zero_nonce, {}, expected), block);
  EXPECT_FALSE(aead_open(zero_key, zero_nonce, id_bytes("aad"), expected).has_value());
  EXPECT_EQ(aead_open(Bytes(16, 7), Bytes(12, 8), id_bytes("aad"), other), id_bytes("other"));
  EXPECT_EQ(aead_seal(zero_key, zero_nonce, {}, block), expected);
}

}  // namespace
}  // namespace zmls::test
