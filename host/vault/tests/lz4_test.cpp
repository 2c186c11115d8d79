/*
 * Checks the LZ4 block decoder and encoder, first against blocks written by hand and then against
 * each other. The decoding table fixes which endings count as complete and which text each kind of
 * damage gives. The encoding test pins exact bytes, so a change in the encoder's choices shows
 * even when the result still decodes. The round trips cover sizes and repeats too large to write
 * out.
 */
#include <zelvor/vault/lz4.hpp>

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <random>

namespace zelvor::vault {
namespace {

using test::ByteVec;

struct DecodeCase {
  const char* name;
  ByteVec block;
  ByteVec expected;      // when `error` is empty
  const char* error;     // part of the error text, or "" for success
};

ByteVec rep(char c, std::size_t n) { return ByteVec(n, static_cast<std::uint8_t>(c)); }

TEST(Lz4Decode, BlockEndingsAndErrors) {
  // A token holds the literal count in its high half and the match length less 4 in its low half.
  // So 0x13 is one literal, then a match of 3 + 4 = 7 bytes at offset 1, which makes 8 in all.
  const std::vector<DecodeCase> cases = {
      {"empty input", {}, {}, ""},
      {"final lone 0x00 token", {0x00}, {}, ""},
      {"literals only", {0x30, 'a', 'b', 'c'}, test::bytes("abc"), ""},
      {"match running to the very end", {0x13, 'a', 0x01, 0x00}, rep('a', 8), ""},
      {"match to the end, then a lone 0x00 token", {0x13, 'a', 0x01, 0x00, 0x00}, rep('a', 8), ""},
      {"overlapping copy repeats a pattern", {0x22, 'a', 'b', 0x02, 0x00, 0x00}, test::bytes("abababab"), ""},
      {"match length extension", {0x1F, 'a', 0x01, 0x00, 0x01}, rep('a', 21), ""},
      {"literal length extension", [] {
         // A half of 15 means that length bytes follow: 15 + 1 = 16 literals.
         ByteVec b{0xF0, 0x01};
         ByteVec lit = rep('x', 16);
         b.insert(b.end(), lit.begin(), lit.end());
         return b;
       }(), rep('x', 16), ""},
      {"literal length of 15 + 255 + 0", [] {
         // A length byte of 255 asks for another, so 270 needs the closing 0.
         ByteVec b{0xF0, 0xFF, 0x00};
         ByteVec lit = rep('y', 270);
         b.insert(b.end(), lit.begin(), lit.end());
         return b;
       }(), rep('y', 270), ""},
      {"offset 0", {0x14, 'a', 0x00, 0x00}, {}, "offset of 0"},
      {"offset beyond the output", {0x14, 'a', 0x02, 0x00}, {}, "beyond its output"},
      {"offset with nothing produced", {0x00, 0x01, 0x00}, {}, "beyond its output"},
      {"input ends after literals despite a match nibble", {0x14, 'a'}, test::bytes("a"), ""},
      {"missing offset (one byte of two)", {0x14, 'a', 0x01}, {}, "match offset"},
      {"truncated literals", {0x30, 'a'}, {}, "inside literals"},
      {"truncated literal length", {0xF0}, {}, "inside a length"},
      {"literal length ends on 255", {0xF0, 0xFF}, {}, "inside a length"},
      {"truncated match length", {0x1F, 'a', 0x01, 0x00}, {}, "inside a length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.error == '\0') {
      EXPECT_EQ(test::plain(lz4::decompress(c.block, 1 << 20)), c.expected);
    } else {
      // The text is compared, not just the type, so a block refused for another reason than the
      // named one fails the test.
      try {
        lz4::decompress(c.block, 1 << 20);
        ADD_FAILURE() << "decoded without error";
      } catch (const VaultError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
  }
}

TEST(Lz4Decode, RefusesOutputAboveTheLimit) {
  const ByteVec block = {0x1F, 'a', 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x00};  // 1 + 15+765+4 bytes
  // The limit is inclusive: 785 bytes fit 785, and one less is refused.
  EXPECT_EQ(lz4::decompress(block, 785).size(), 785u);
  EXPECT_THROW(lz4::decompress(block, 784), VaultError);
  EXPECT_THROW(lz4::decompress(ByteVec{0x30, 'a', 'b', 'c'}, 2), VaultError);
}

TEST(Lz4Encode, ExactBlocks) {
  // Empty input still gives one byte, not an empty block.
  EXPECT_EQ(test::plain(lz4::compress({})), ByteVec{0x00});
  EXPECT_EQ(test::plain(lz4::compress(test::bytes("abc"))), (ByteVec{0x30, 'a', 'b', 'c'}));
  // The match runs to the very end; the block closes with a lone 0x00 token.
  EXPECT_EQ(test::plain(lz4::compress(test::bytes("abcdabcdabcdabcd"))),
            (ByteVec{0x48, 'a', 'b', 'c', 'd', 0x04, 0x00, 0x00}));
}

TEST(Lz4RoundTrip, RandomAndRepetitiveData) {
  std::mt19937_64 rng(20240611);
  std::vector<ByteVec> inputs;
  // The sizes lie around 4, the shortest match, and go past 65535, the farthest offset two bytes
  // can hold.
  for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 12u, 13u, 255u, 4096u, 70000u, 300000u}) {
    ByteVec random(n), small_alphabet(n), runs(n);
    for (std::size_t i = 0; i < n; ++i) {
      random[i] = static_cast<std::uint8_t>(rng());
      small_alphabet[i] = static_cast<std::uint8_t>('a' + rng() % 3);
      // Runs of 300 equal bytes; the value wraps after 256 runs, or 76800 bytes.
      runs[i] = static_cast<std::uint8_t>((i / 300) & 0xff);
    }
    inputs.push_back(random);
    inputs.push_back(small_alphabet);
    inputs.push_back(runs);
  }
  // Repeats farther apart than the largest offset.
  ByteVec far(200000);
  for (std::size_t i = 0; i < far.size(); ++i) far[i] = static_cast<std::uint8_t>(rng());
  // The copy lies 100000 bytes on, so the encoder must not refer back to it.
  std::copy(far.begin(), far.begin() + 1000, far.begin() + 100000);
  inputs.push_back(far);
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.size());
    const SecureBytes block = lz4::compress(in);
    EXPECT_EQ(test::plain(lz4::decompress(block, in.size())), in);
  }
}

}  // namespace
}  // namespace zelvor::vault
