// The codec, base64, UTF-8 positions, and the sender-ratchet bookkeeping.
#include "group.h"
#include "helpers.h"

namespace zmls::test {
namespace {

// An empty result means that nothing was thrown. Exceptions of other types pass through and fail
// the test.
std::string detail_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const MlsError& e) {
    return e.detail();
  }
  return "";
}

TEST(Codec, VectorsAndBounds) {
  Writer w;
  // The second argument is the width of the length prefix in bytes, so three bytes with width 1
  // give 03 010203, one byte with width 2 gives 0001 04, and an empty vector with width 4 is four
  // zero bytes.
  w.vec(Bytes{1, 2, 3}, 1);
  w.vec(Bytes{4}, 2);
  w.vec(Bytes{}, 4);
  w.u64(0x0102030405060708ULL);
  EXPECT_EQ(to_hex(w.bytes()), "03010203" "000104" "00000000" "0102030405060708");
  Reader r(w.bytes());
  EXPECT_EQ(r.vec(1), (Bytes{1, 2, 3}));
  EXPECT_EQ(r.vec(2), (Bytes{4}));
  EXPECT_EQ(r.vec(4), Bytes{});
  EXPECT_EQ(r.u64(), 0x0102030405060708ULL);
  EXPECT_TRUE(r.empty());

  // A one-byte prefix counts to 255 at most, so 256 bytes must be refused when writing rather than
  // wrap to length 0.
  EXPECT_EQ(detail_of([] { Writer x; x.vec(Bytes(256), 1); }), "InvalidVectorLength");
  struct Case {
    std::string hex_in;
    std::string detail;
  } cases[] = {
      {"05010203", "EndOfStream"},          // prefix beyond the buffer
      {"", "EndOfStream"},
      {"0001", "EndOfStream"},
      {"0000000000000000000000", "DecodingError(\"Trailing bytes\")"},
  };
  for (const auto& c : cases) {
    Bytes in = hex(c.hex_in);
    // Each input is read as a vector with a one-byte prefix and then a u64. "0001" gives an empty
    // vector and leaves one byte where eight are needed; the last input is longer than the nine
    // bytes read, which decode_all reports.
    EXPECT_EQ(detail_of([&] {
                decode_all<int>(in, [](Reader& rd) {
                  rd.vec(1);
                  rd.u64();
                  return 0;
                });
              }),
              c.detail)
        << c.hex_in;
  }
}

TEST(Codec, KeyPackageRoundTripAndTrailingBytes) {
  CredentialBundle cb = make_credential_bundle(id_bytes("alice"));
  KeyPackageBundle b = make_key_package_bundle(cb);
  Bytes enc = b.key_package.encode();
  KeyPackage back = KeyPackage::decode(enc);
  EXPECT_EQ(back, b.key_package);
  EXPECT_TRUE(back.verify_signature());
  EXPECT_EQ(back.encode(), enc);
  // Layout: version, suite, init key, credential, then the two extensions in order.
  EXPECT_EQ(enc[0], 1);
  // The suite is two bytes, high byte first: 00 01.
  EXPECT_EQ(enc[1], 0);
  EXPECT_EQ(enc[2], 1);
  ASSERT_EQ(back.extensions.size(), 2u);
  EXPECT_EQ(back.extensions[0].type, kExtCapabilities);
  EXPECT_EQ(back.extensions[1].type, kExtLifetime);
  Capabilities caps = *back.capabilities();
  EXPECT_EQ(caps.versions, std::vector<uint8_t>{1});
  EXPECT_EQ(caps.ciphersuites, std::vector<uint16_t>{1});
  EXPECT_EQ(caps.extensions, (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(caps.proposals, (std::vector<uint16_t>{1, 2, 3, 4, 5, 8}));
  Lifetime lt = *back.lifetime();
  // The window opens 3600 seconds before the time of making and closes 7257600 seconds (84 days)
  // after it.
  EXPECT_EQ(lt.not_after - lt.not_before, 3600u + 7257600u);

  Bytes longer = enc;
  longer.push_back(0);
  EXPECT_EQ(detail_of([&] { KeyPackage::decode(longer); }), "DecodingError(\"Trailing bytes\")");
  Bytes bad_sig = enc;
  // The signature is the last field, so this flip leaves the structure readable and breaks the
  // signature check alone.
  bad_sig.back() ^= 1;
  EXPECT_EQ(detail_of([&] { decode_key_package_for_add(bad_sig); }), "DecodingError(\"Invalid signature\")");
  // Another credential type is refused by the decoder.
  Bytes x509 = enc;
  // Version and suite take 3 bytes, the init key's length prefix 2 and the key 32, so the
  // credential starts at 37. The next line changes the low byte of its two-byte type, at 38.
  size_t cred_at = 3 + 2 + 32;
  x509[cred_at + 1] = 2;
  EXPECT_NE(detail_of([&] { KeyPackage::decode(x509); }).find("DecodingError"), std::string::npos);
}

TEST(Base64, CanonicalOnly) {
  struct Case {
    std::string in;
    std::string detail;  // empty: decodes
    std::string hex_out;
  } cases[] = {
      {"", "", ""},
      {"Zg==", "", "66"},
      {"Zm8=", "", "666f"},
      {"Zm9v", "", "666f6f"},
      {"Zg", "InvalidPadding", ""},
      {"Zm8", "InvalidPadding", ""},
      {"Z", "InvalidLength", ""},
      {"Zm9vY", "InvalidLength", ""},
      {"Zh==", "InvalidLastSymbol(1, 104)", ""},
      {"Zm9=", "InvalidLastSymbol(2, 57)", ""},
      {"Zm 9", "InvalidByte(2, 32)", ""},
      {"Zm9v-A==", "InvalidByte(4, 45)", ""},
      {"Zg=a", "InvalidByte(2, 61)", ""},
      {"Zg===", "InvalidPadding", ""},
  };
  for (const auto& c : cases) {
    // An error names the symbol's position and its byte value. "Zh==" fails since h stands for 33
    // (100001), whose low four bits belong to no output byte and must be zero; g, 32, passes. In
    // "Zm9=" the symbol 9 stands for 61 and leaves a one in the two spare bits.
    std::string d = detail_of([&] { base64_decode(c.in); });
    EXPECT_EQ(d, c.detail) << c.in;
    if (c.detail.empty()) {
      EXPECT_EQ(to_hex(base64_decode(c.in)), c.hex_out);
      EXPECT_EQ(base64_encode(hex(c.hex_out)), c.in);
    }
  }
}

TEST(Utf8, FirstBadPosition) {
  struct Case {
    std::string hex_in;
    long pos;
  } cases[] = {
      {"", -1},       {"616263", -1},   {"c3a9", -1},     {"f09f9880", -1},   {"ff", 0},
      {"61c3", 1},    {"6180", 1},      {"c0af", 0},      {"eda080", 0},      {"f4908080", 0},
      {"e282ac41ff", 4},
  };
  // The position is where the bad sequence starts, not the byte that breaks it: 61c3 gives 1.
  // Overlong forms (c0af), surrogates (eda080) and values above U+10FFFF (f4908080) count as bad;
  // -1 means valid.
  for (const auto& c : cases) EXPECT_EQ(utf8_error_position(hex(c.hex_in)), c.pos) << c.hex_in;
}

// The bound over many ratchets: under it nothing changes; over it the
// largest holdings give up their oldest keys first, down to one level, and
// what the level leaves of the bound goes to the first holdings above it.
TEST(SenderRatchet, HeldKeysBoundOverRatchets) {
  // Holdings of 3, 4 and 4 under limit 7 come down to level 2, which uses 6; the one left over
  // lets the first keep 3. Keys go from the back, with the empty slots around them, so "k__k__k__"
  // becomes "k__k". A ratchet without keys keeps its slots even at limit 0.
  struct Case {
    std::vector<std::string> before;  // past_secrets from the front: k = key kept, _ = none
    size_t limit;
    std::vector<std::string> after;
  } cases[] = {
      {{"kk_k", "kkkkkk"}, 10, {"kk_k", "kkkkkk"}},
      {{"kk_k", "kkkkkk"}, 9, {"kk_k", "kkkkkk"}},
      {{"_kkk", "_kkkkkkk"}, 6, {"_kkk", "_kkk"}},
      {{"k_k_k", "kkkk", "kkkk"}, 7, {"k_k_k", "kk", "kk"}},
      {{"k__k__k__", "k"}, 3, {"k__k", "k"}},
      {{"_k_k", "", "_"}, 0, {"", "", "_"}},
  };
  for (const auto& c : cases) {
    std::vector<DecryptionRatchet> rs;
    for (const std::string& slots : c.before) {
      DecryptionRatchet d;
      d.ratchet_head = {Bytes(32, 1), 40};
      for (char ch : slots) d.past_secrets.push_back(ch == 'k' ? std::optional(AeadKeyNonce{Bytes(16), Bytes(12)}) : std::nullopt);
      rs.push_back(d);
    }
    std::vector<DecryptionRatchet*> ptrs;
    // The pointers are taken once `rs` is complete, because a later push_back could move the
    // elements.
    for (auto& d : rs) ptrs.push_back(&d);
    bound_held_keys(ptrs, c.limit);
    std::vector<std::string> got;
    for (const auto& d : rs) {
      std::string slots;
      for (const auto& p : d.past_secrets) slots += p ? 'k' : '_';
      got.push_back(slots);
      EXPECT_EQ(d.ratchet_head.generation, 40u);
    }
    EXPECT_EQ(got, c.after) << "limit " << c.limit;
  }
}

// Bookkeeping of a receiving ratchet: after each step, the generation of the
// head and which past generations still hold a key.
TEST(SenderRatchet, DecryptionBookkeeping) {
  // A tolerance of 5 generations back and at most 1000 forward.
  SenderRatchetConfiguration cfg{5, 1000};
  SecretTree st = new_secret_tree(Bytes(32, 9), 2, 0);
  struct Step {
    uint32_t generation;
    std::string fails;  // empty: a key is given
    uint32_t head;
    // Slot i stands for generation head - 1 - i. Reading 3 moves the head to 4, with 3 and 0 used
    // and 2 and 1 kept. At head 10 the five slots reach back to 5, so 4 is refused; 1011 lies 1001
    // ahead and is refused, while 1010 is just in reach. A refused step changes nothing.
    std::string slots;  // past_secrets from the front: k = key kept, _ = none
  } steps[] = {
      {0, "", 1, "_"},
      {3, "", 4, "_kk_"},
      {1, "", 4, "_k__"},
      {1, "SecretTreeError(SecretReuseError)", 4, "_k__"},
      {9, "", 10, "_kkkk"},
      {4, "SecretTreeError(TooDistantInThePast)", 10, "_kkkk"},
      {5, "", 10, "_kkk_"},
      {1011, "SecretTreeError(TooDistantInTheFuture)", 10, "_kkk_"},
      {1010, "", 1011, "_kkkk"},
  };
  for (const auto& s : steps) {
    std::string d = detail_of([&] { ratchet_key_for(st, 1, false, s.generation, cfg); });
    EXPECT_EQ(d, s.fails) << s.generation;
    const auto& dr = std::get<DecryptionRatchet>(*st.application_sender_ratchets[1]);
    EXPECT_EQ(dr.ratchet_head.generation, s.head) << s.generation;
    std::string slots;
    for (const auto& p : dr.past_secrets) slots += p ? 'k' : '_';
    EXPECT_EQ(slots, s.slots) << s.generation;
  }
  // The sender side derives the same keys in order.
  SecretTree sender = new_secret_tree(Bytes(32, 9), 2, 1);
  SecretTree receiver = new_secret_tree(Bytes(32, 9), 2, 0);
  for (uint32_t g = 0; g < 3; ++g) {
    // A starting value that no round expects, so an output left unwritten shows.
    uint32_t gen = 99;
    AeadKeyNonce k = next_encryption_key(sender, false, &gen);
    EXPECT_EQ(gen, g);
    AeadKeyNonce r = ratchet_key_for(receiver, 1, false, g, cfg);
    EXPECT_EQ(k.key, r.key);
    EXPECT_EQ(k.nonce, r.nonce);
  }
  // Node secrets on the way down are gone once used; the sibling's remains.
  EXPECT_FALSE(receiver.nodes[1].has_value());
  // With two leaves, node 1 is the root and node 2 is leaf 1, whose ratchets were derived; node 0
  // belongs to leaf 0.
  EXPECT_FALSE(receiver.nodes[2].has_value());
  EXPECT_TRUE(receiver.nodes[0].has_value());
  EXPECT_EQ(detail_of([&] { ratchet_key_for(receiver, 2, false, 0, cfg); }), "SecretTreeError(IndexOutOfBounds)");
}

}  // namespace
}  // namespace zmls::test
