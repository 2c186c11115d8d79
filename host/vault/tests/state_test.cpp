/*
 * Pins the byte layout of the encoded vault state and the kinds of input its decoder must refuse.
 * Some tests compare with bytes laid out by hand, others encode a state, decode it and compare,
 * and the refusal tests cut or overwrite a valid encoding. The offsets they overwrite come from
 * the 70-byte layout spelled out in the one-client test, so a change of layout must be carried
 * through to them and to the hand-built input.
 */
#include <zelvor/vault/state.hpp>

#include "test_util.hpp"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

namespace zelvor::vault {
namespace {

using test::ByteVec;
using test::sbytes;

Id id_of(std::uint8_t b) {
  Id id{};
  id.fill(b);
  return id;
}

SnapshotState several_records() {
  // Covers both sides of the optional parts: store records with and without an expiry, an empty
  // value, and vault records with and without their optional field. The round-trip and truncation
  // tests are only as thorough as this state.
  SnapshotState s;
  // 999'999'999 is the largest nanosecond part allowed; a full second is refused in the malformed
  // cases.
  ClientState c = empty_client(Timestamp{1'700'000'000, 999'999'999});
  for (const char* name : {"zelvor_sk", "zelvor_db_encryption_key", "zelvor_mls_state", "zelvor_deleted_groups"})
    c.store.records[sbytes(name)] = StoreValue{sbytes(std::string("value of ") + name), std::nullopt};
  c.store.records[sbytes("empty")] = StoreValue{};
  c.store.records[sbytes("expiring")] = StoreValue{sbytes("x"), Timestamp{5, 6}};
  c.store.scan_interval = Duration{60, 0};
  c.store.last_scan = Timestamp{1'700'000'100, 1};
  c.key_store[id_of(1)] = sbytes("key one");
  VaultEntry v;
  v.key = sbytes("vault key");
  v.records[id_of(3)] = VaultRecord{id_of(4), sbytes("data"), sbytes("revoked"), sbytes("blob")};
  v.records[id_of(5)] = VaultRecord{id_of(6), {}, std::nullopt, {}};
  c.vault_view[id_of(2)] = std::move(v);
  s.clients[client_id("zelvor")] = std::move(c);
  s.clients[client_id("other")] = empty_client(Timestamp{0, 0});
  return s;
}

TEST(StateCodec, EmptyStateIsEightZeroBytes) {
  // The eight bytes are the client count alone, a 64-bit zero.
  EXPECT_EQ(test::plain(encode_state(SnapshotState{})), ByteVec(8, 0));
  EXPECT_EQ(decode_state(ByteVec(8, 0)), SnapshotState{});
}

TEST(StateCodec, OneEmptyClientIsSeventyBytes) {
  SnapshotState s;
  // All twelve bytes differ, so a wrong byte order or a swapped field shows up in the comparison.
  const Timestamp created{0x0102030405060708ull, 0x0a0b0c0du};
  s.clients[client_id("zelvor")] = empty_client(created);
  const ByteVec enc = test::plain(encode_state(s));
  // 8 for the client count, 24 for the id, 24 for three empty counts, 1 for the absent scan
  // interval, 12 for the creation time and 1 for the absent last scan.
  ASSERT_EQ(enc.size(), 70u);
  ByteVec expected = {1, 0, 0, 0, 0, 0, 0, 0};
  const Id cid = client_id("zelvor");
  expected.insert(expected.end(), cid.begin(), cid.end());
  expected.insert(expected.end(), 8 + 8 + 8, 0);  // key store, vault view, store records
  expected.push_back(0);                          // no scan interval
  for (std::uint8_t b : {8, 7, 6, 5, 4, 3, 2, 1, 0x0d, 0x0c, 0x0b, 0x0a}) expected.push_back(b);
  expected.push_back(0);  // no last scan
  EXPECT_EQ(enc, expected);
  EXPECT_EQ(decode_state(enc).clients.at(cid).store.created, created);
}

TEST(StateCodec, ClientIdIsTruncatedHmacSha512OfTheName) {
  for (const std::string name : {"zelvor", "", "another client"}) {
    unsigned char mac[64];
    unsigned len = 0;
    // The name serves as both key and message; the id keeps the first 24 of the 64 bytes.
    HMAC(EVP_sha512(), name.data(), static_cast<int>(name.size()),
         reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &len);
    const Id id = client_id(name);
    EXPECT_EQ(ByteVec(id.begin(), id.end()), ByteVec(mac, mac + 24)) << name;
  }
}

TEST(StateCodec, RoundTripKeepsEveryFieldAndTheCreationTime) {
  const SnapshotState s = several_records();
  const SecureBytes enc = encode_state(s);
  const SnapshotState back = decode_state(enc);
  EXPECT_EQ(back, s);
  EXPECT_EQ(back.clients.at(client_id("zelvor")).store.created, (Timestamp{1'700'000'000, 999'999'999}));
  // Encoding the decoded state again must give identical bytes, which also catches a difference
  // that state equality might not look at.
  EXPECT_EQ(test::plain(encode_state(back)), test::plain(enc));
}

TEST(StateCodec, MapPairsInAnyOrderDecodeToTheSameState) {
  // Two store records written in the reverse of sorted order.
  ByteVec b = {1, 0, 0, 0, 0, 0, 0, 0};
  const Id cid = client_id("zelvor");
  b.insert(b.end(), cid.begin(), cid.end());
  // Zero counts for the key store and the vault view.
  b.insert(b.end(), 16, 0);
  b.insert(b.end(), {2, 0, 0, 0, 0, 0, 0, 0});
  for (const char* name : {"b", "a"}) {
    b.insert(b.end(), {1, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(name[0])});
    // A one-byte value "v" behind its 64-bit length, then tag 0 for no expiry.
    b.insert(b.end(), {1, 0, 0, 0, 0, 0, 0, 0, 'v', 0});
  }
  b.push_back(0);
  // Seconds and nanoseconds of the creation time, between the two absent scan options.
  b.insert(b.end(), 12, 0);
  b.push_back(0);
  const SnapshotState s = decode_state(b);
  const auto& recs = s.clients.at(cid).store.records;
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(test::plain(recs.at(sbytes("a")).value), test::bytes("v"));
  EXPECT_EQ(test::plain(recs.at(sbytes("b")).value), test::bytes("v"));
}

TEST(StateCodec, EveryTruncationIsRefused) {
  const ByteVec enc = test::plain(encode_state(several_records()));
  // Starts with the empty input and stops one byte short of the whole encoding, which is valid.
  for (std::size_t n = 0; n < enc.size(); ++n)
    EXPECT_THROW(decode_state(std::span(enc).first(n)), VaultError) << "prefix of " << n << " bytes";
}

TEST(StateCodec, MalformedEncodingsAreRefused) {
  const ByteVec one_client = [] {
    SnapshotState s;
    s.clients[client_id("zelvor")] = empty_client(Timestamp{1, 2});
    return test::plain(encode_state(s));
  }();
  // Overwrites bytes in place without changing the length, so the offset plus the new bytes must
  // fit in the 70.
  auto with = [&](std::size_t at, std::initializer_list<std::uint8_t> b) {
    ByteVec v = one_client;
    std::copy(b.begin(), b.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
    return v;
  };
  struct Case {
    const char* name;
    ByteVec bytes;
    const char* error;
  };
  ByteVec trailing = one_client;
  trailing.push_back(0);
  // A count of 2 followed by the same 62-byte client twice: the count is honest, so only the
  // repeated id can be at fault.
  ByteVec dup = {2, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 2; ++i) dup.insert(dup.end(), one_client.begin() + 8, one_client.end());
  // Offset 0 is the client count, 48 the store count, 56 the scan interval's tag and 65 the
  // nanoseconds of the creation time. The bytes 00 ca 9a 3b are 1,000,000,000 in little-endian
  // order.
  const std::vector<Case> cases = {
      {"trailing byte", trailing, "trailing"},
      {"client count larger than the data", with(0, {2}), "oversized count"},
      {"huge client count", with(0, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "oversized count"},
      {"huge store count", with(48, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}), "oversized count"},
      {"option tag 2", with(56, {2}), "option tag"},
      {"nanoseconds of a full second", with(65, {0x00, 0xca, 0x9a, 0x3b}), "nanoseconds"},
      {"duplicate client", dup, "duplicate"},
      {"huge byte length", [] {
         SnapshotState s;
         ClientState c = empty_client(Timestamp{});
         c.store.records[sbytes("k")] = StoreValue{sbytes("v"), std::nullopt};
         s.clients[client_id("zelvor")] = std::move(c);
         ByteVec v = test::plain(encode_state(s));
         // The record name's length field follows the store's count.
         std::fill(v.begin() + 56, v.begin() + 64, 0xff);
         return v;
       }(), "oversized length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Caught by hand because the message matters too: a refusal for another reason than the
    // intended one must fail the case.
    try {
      decode_state(c.bytes);
      ADD_FAILURE() << "decoded without error";
    } catch (const VaultError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace zelvor::vault
