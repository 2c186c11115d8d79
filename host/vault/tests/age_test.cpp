/*
 * Checks the age file format and the scrypt function beneath it from several sides: published
 * vectors, OpenSSL as a second implementation, round trips, and damaged files. The vector tests
 * share one list, loaded on first use from a directory named by an environment variable, and they
 * fail if it is empty. The other tests build their own files, mostly at work factor 10 to stay
 * quick, and rely on the header being exactly 150 bytes, so their byte offsets hold only for
 * two-digit work factors.
 */
#include <zelvor/vault/age.hpp>
#include <zelvor/vault/scrypt.hpp>

#include "test_util.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <random>
#include <thread>

namespace zelvor::vault {
namespace {

using test::ByteVec;
namespace fs = std::filesystem;

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

std::string sha256_hex(std::span<const std::uint8_t> b) {
  unsigned char h[32];
  SHA256(b.data(), b.size(), h);
  return hex(h);
}

// Inflates through a 64 KiB buffer until zlib reports the end of the stream. Input cut short
// cannot loop forever: once no progress is possible inflate returns Z_BUF_ERROR, which throws
// here.
ByteVec inflate_all(const ByteVec& in) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit");
  ByteVec out;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    std::uint8_t buf[65536];
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) throw std::runtime_error("inflate failed");
    // avail_out is what inflate left unused, so the difference is what this pass produced; the
    // last pass is usually a partial buffer.
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  }
  inflateEnd(&z);
  return out;
}

// One file of the age project's test vector suite: "key: value" lines, a
// blank line, then the (possibly zlib-compressed) age file.
struct Vector {
  std::string name;
  std::multimap<std::string, std::string> fields;
  ByteVec file;
  // A missing field reads as an empty string, which the tests use to skip vectors that lack a
  // passphrase or payload.
  std::string get(const std::string& k) const {
    auto it = fields.find(k);
    return it == fields.end() ? "" : it->second;
  }
};

// Splits at the first blank line and keeps everything after it as raw bytes, since the body may
// itself contain newlines. The line "expect: success" has its colon at 6, so the key is the first
// 6 characters and the value starts at 8.
Vector load_vector(const fs::path& p) {
  const ByteVec raw = test::read_file(p);
  Vector v;
  v.name = p.filename().string();
  std::size_t pos = 0;
  for (;;) {
    const auto nl = std::find(raw.begin() + static_cast<std::ptrdiff_t>(pos), raw.end(), '\n');
    if (nl == raw.end()) throw std::runtime_error("bad vector " + v.name);
    std::string line(raw.begin() + static_cast<std::ptrdiff_t>(pos), nl);
    pos = static_cast<std::size_t>(nl - raw.begin()) + 1;
    if (line.empty()) break;
    const auto colon = line.find(": ");
    v.fields.emplace(line.substr(0, colon), line.substr(colon + 2));
  }
  v.file.assign(raw.begin() + static_cast<std::ptrdiff_t>(pos), raw.end());
  // Must follow the header loop, which supplies the field that says whether the body is
  // compressed.
  if (v.get("compressed") == "zlib") v.file = inflate_all(v.file);
  return v;
}

fs::path vectors_dir() {
  const char* d = std::getenv("ZELVOR_AGE_VECTORS");
  // A path cannot be built from a null pointer, so an unset variable becomes an empty path, which
  // load_vectors turns into an empty list.
  return d ? fs::path(d) : fs::path();
}

std::vector<Vector> load_vectors() {
  std::vector<Vector> out;
  const fs::path dir = vectors_dir();
  if (dir.empty() || !fs::is_directory(dir)) return out;
  // Every entry in the directory is parsed as a vector, so a stray file there can make loading
  // throw.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(load_vector(e.path()));
  // Directory order is unspecified; sorting by name keeps runs and their traces in the same order.
  std::sort(out.begin(), out.end(), [](const Vector& a, const Vector& b) { return a.name < b.name; });
  return out;
}

const std::vector<Vector>& vectors() {
  // Initialised on the first call and then shared, so the files are read and inflated once for
  // both vector tests.
  static const std::vector<Vector> v = load_vectors();
  return v;
}

// The age suite's scrypt vectors: successes decrypt to their payload, the
// rest fail. One deliberate difference: the suite expects a work factor of
// 23 to be refused ("would take a long time"), but vault files written with
// any work factor up to 23 must open, so here that vector must decrypt to
// its file key.
TEST(AgeVectors, ScryptRecipient) {
  ASSERT_FALSE(vectors().empty()) << "age test vectors not found; set ZELVOR_AGE_VECTORS (ctest fetches them)";
  int checked = 0;
  for (const auto& v : vectors()) {
    const std::string pass = v.get("passphrase");
    if (pass.empty() || v.get("armored") == "yes") continue;  // other recipients, or ASCII armor
    SCOPED_TRACE(v.name);
    ++checked;
    const ByteVec passphrase = test::bytes(pass);
    // The named vector is overridden here, so its file key is still compared below like that of a
    // success.
    const bool expect_success = v.get("expect") == "success" || v.name == "scrypt_work_factor_23";
    try {
      const age::Decrypted d = age::decrypt(passphrase, v.file);
      EXPECT_TRUE(expect_success) << "decrypted, but the suite expects: " << v.get("expect");
      EXPECT_EQ(hex(d.file_key), v.get("file key"));
      if (!v.get("payload").empty()) EXPECT_EQ(sha256_hex(d.plaintext), v.get("payload"));
    } catch (const age::AgeError& e) {
      EXPECT_FALSE(expect_success) << "failed: " << e.what();
    }
  }
  // Guards the filter above: if renamed fields made the loop skip nearly everything, the test
  // would otherwise pass having checked nothing.
  EXPECT_GE(checked, 24);
}

// The payload layer against every vector whose outcome rests on the payload
// alone, decrypted with the vector's file key.
TEST(AgeVectors, PayloadStream) {
  ASSERT_FALSE(vectors().empty()) << "age test vectors not found; set ZELVOR_AGE_VECTORS (ctest fetches them)";
  int checked = 0;
  for (const auto& v : vectors()) {
    const std::string expect = v.get("expect");
    // Header failures are left out because this test bypasses the header's checks: it uses
    // header_length only to find where the payload starts, and takes the key from the vector.
    if (v.get("armored") == "yes" || (expect != "success" && expect != "payload failure")) continue;
    const std::string key_hex = v.get("file key");
    if (key_hex.size() != 32) continue;
    SCOPED_TRACE(v.name);
    std::array<std::uint8_t, 16> key{};
    // Two hex digits make one byte, so "0a" at position 2 * i gives 10. The length check above
    // ensures there are 16 pairs.
    for (std::size_t i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(std::stoi(key_hex.substr(2 * i, 2), nullptr, 16));
    const std::size_t hl = age::header_length(v.file);
    ASSERT_GT(hl, 0u);
    ++checked;
    try {
      const SecureBytes pt = age::decrypt_payload(key, std::span(v.file).subspan(hl));
      EXPECT_EQ(expect, "success");
      EXPECT_EQ(sha256_hex(pt), v.get("payload"));
    } catch (const age::AgeError& e) {
      EXPECT_EQ(expect, "payload failure") << e.what();
    }
  }
  EXPECT_GE(checked, 20);
}

ByteVec pass32() {
  ByteVec p(32);
  // The product wraps modulo 256, giving 200, 237, 18 and so on: a fixed binary passphrase that is
  // not valid UTF-8.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 37 + 200);  // not text
  return p;
}

TEST(AgeScrypt, RoundTripAcrossChunkBoundaries) {
  std::mt19937 rng(7);
  // The sizes sit on and either side of the 65536-byte chunk boundary, with empty input and
  // several chunks as well.
  for (std::size_t n : {0u, 1u, 65535u, 65536u, 65537u, 131072u, 200000u}) {
    SCOPED_TRACE(n);
    ByteVec pt(n);
    for (auto& b : pt) b = static_cast<std::uint8_t>(rng());
    const ByteVec file = age::encrypt(pass32(), pt, 10);
    // Rounds up, except that an empty plaintext still takes one chunk. 65536 bytes need one chunk
    // and 65537 need two.
    const std::size_t chunks = n == 0 ? 1 : (n + 65535) / 65536;
    // Header, 16-byte nonce, plaintext, and a 16-byte tag per chunk. For n = 65537 that is 150 +
    // 16 + 65537 + 32 = 65735, and for n = 0 it is 182.
    EXPECT_EQ(file.size(), 150 + 16 + n + 16 * chunks);
    EXPECT_EQ(test::plain(age::decrypt(pass32(), file).plaintext), pt);
  }
}

// The offsets add up from the parts: 32 bytes of fixed text, a 22-character salt to 54, " 10" and
// a newline to 58, a 43-character wrapped key and newline to 102, "--- " to 106, then a
// 43-character MAC and newline to 150.
TEST(AgeScrypt, HeaderHasTheExpectedShape) {
  const ByteVec file = age::encrypt(pass32(), test::bytes("x"), 10);
  const std::string head(file.begin(), file.begin() + 150);
  EXPECT_EQ(head.substr(0, 32), "age-encryption.org/v1\n-> scrypt ");
  EXPECT_EQ(head.substr(54, 4), " 10\n");
  EXPECT_EQ(head[58 + 43], '\n');
  EXPECT_EQ(head.substr(102, 4), "--- ");
  EXPECT_EQ(head[149], '\n');
  EXPECT_EQ(age::header_length(file), 150u);
  // Fresh salt, file key and nonce for every file.
  EXPECT_NE(age::encrypt(pass32(), test::bytes("x"), 10), file);
}

TEST(AgeScrypt, FailuresAreReportedByKind) {
  const ByteVec file = age::encrypt(pass32(), test::bytes("payload"), 10);
  // Overwrites in place without changing the length, so each edit must be as long as the text it
  // replaces. Offset 55 is the two-digit work factor, and 3 + 22 is the word "scrypt", six
  // characters like "X25519".
  auto edited = [&](std::size_t at, const std::string& s) {
    ByteVec f = file;
    std::copy(s.begin(), s.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
    return f;
  };
  ByteVec wrong = pass32();
  wrong[0] ^= 1;
  ByteVec flipped_payload = file;
  flipped_payload.back() ^= 1;
  ByteVec flipped_mac = file;
  // Offset 110 lies inside the MAC, which runs from 106 to 148. Swapping one base64 letter for
  // another keeps the header well formed, so the failure comes from the MAC comparison and not
  // from parsing.
  flipped_mac[110] = flipped_mac[110] == 'A' ? 'B' : 'A';
  // Drops the last byte of the final tag; header_only goes further and leaves not even the payload
  // nonce.
  ByteVec truncated(file.begin(), file.end() - 1);
  ByteVec header_only(file.begin(), file.begin() + 150);
  ByteVec extra = file;
  extra.push_back(0);
  struct Case {
    const char* name;
    ByteVec pass, file;
    age::Failure failure;
  };
  const std::vector<Case> cases = {
      {"wrong passphrase", wrong, file, age::Failure::NoMatch},
      {"work factor 24", pass32(), edited(55, "24"), age::Failure::Header},
      {"work factor 99", pass32(), edited(55, "99"), age::Failure::Header},
      {"leading zero", pass32(), edited(55, "09"), age::Failure::Header},
      {"other recipient type", pass32(), edited(3 + 22, "X25519"), age::Failure::Header},
      {"not age v1", pass32(), edited(0, "agf"), age::Failure::Header},
      {"header MAC", pass32(), flipped_mac, age::Failure::HeaderMac},
      {"payload tag", pass32(), flipped_payload, age::Failure::Payload},
      {"truncated payload", pass32(), truncated, age::Failure::Payload},
      {"no payload", pass32(), header_only, age::Failure::Payload},
      {"trailing byte", pass32(), extra, age::Failure::Payload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      age::decrypt(c.pass, c.file);
      ADD_FAILURE() << "decrypted";
    } catch (const age::AgeError& e) {
      // Cast to int so that a mismatch prints as numbers.
      EXPECT_EQ(static_cast<int>(e.failure), static_cast<int>(c.failure)) << e.what();
    }
  }
}

// The limit is inclusive: a file written at 12 is refused with a limit of 11 and opens with a
// limit of 12.
TEST(AgeScrypt, WorkFactorAboveTheCallersLimitIsRefusedBeforeScrypt) {
  const ByteVec file = age::encrypt(pass32(), test::bytes("p"), 12);
  EXPECT_THROW(age::decrypt(pass32(), file, 11), age::AgeError);
  EXPECT_EQ(test::plain(age::decrypt(pass32(), file, 12).plaintext), test::bytes("p"));
}

// ---- headers made ahead ------------------------------------------------------------

TEST(Scrypt, GivesRfc7914sTestVectors) {
  struct Case {
    std::string pass, salt;
    // The cost is given as a base-2 logarithm, so the cases' 4, 10 and 14 mean N = 16, 1024 and
    // 16384.
    unsigned log_n;
    std::uint32_t r, p;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "", 4, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
       "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
      {"password", "NaCl", 10, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
       "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", 14, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
       "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pass);
    ByteVec got(64);
    ASSERT_TRUE(scrypt(test::bytes(c.pass), test::bytes(c.salt), c.log_n, c.r, c.p, got));
    EXPECT_EQ(hex(got), c.want);
  }
}

TEST(Scrypt, AgreesWithOpenSsl) {
  struct Case {
    std::string pass, salt;
    unsigned log_n;
    std::uint32_t r, p;
    std::size_t out;
  };
  std::vector<Case> cases = {
      {std::string(32, '\xff'), "age-encryption.org/v1/scryptSALTSALTSALTSALT", 10, 8, 1, 32},
      {std::string("pass\0word", 9), "salt", 12, 8, 1, 32},  // a zero byte in the passphrase
      {"k", "s", 14, 2, 3, 100},
      {"n", "two", 1, 1, 1, 16},  // the smallest N
      {"r", "odd", 6, 5, 2, 65},  // an odd r
      {"r", "large", 5, 64, 1, 33},
  };
  // And random ones: every length, N, r and p small enough to be quick.
  std::mt19937 rng(1979);
  auto text = [&](std::size_t max) {
    // Lengths run from 0 to max inclusive, and the characters may be any byte value, zero
    // included.
    std::string s(rng() % (max + 1), '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    return s;
  };
  for (int i = 0; i < 150; ++i) {
    const unsigned log_n = 1 + rng() % 11;
    // r is capped lower once N passes 256, which bounds the work: scrypt needs about 128 * N * r
    // bytes, at most 2 MiB here for N = 2048 and r = 8.
    const std::uint32_t r = 1 + rng() % (log_n > 8 ? 8 : 17);
    // A braced list evaluates its items left to right, so the fixed seed yields the same cases on
    // every run.
    cases.push_back({text(80), text(80), log_n, r, 1 + static_cast<std::uint32_t>(rng() % 3), 1 + rng() % 130});
  }
  for (const auto& c : cases) {
    // Passphrase and salt are shown in hex because the random ones may hold unprintable bytes.
    SCOPED_TRACE(hex(test::bytes(c.pass)) + "/" + hex(test::bytes(c.salt)) + " N=2^" + std::to_string(c.log_n) +
                 " r=" + std::to_string(c.r) + " p=" + std::to_string(c.p) + " out=" + std::to_string(c.out));
    ByteVec want(c.out);
    // The 1 GiB argument is OpenSSL's memory ceiling, far above the roughly 4 MiB that the largest
    // case needs.
    ASSERT_EQ(EVP_PBE_scrypt(c.pass.data(), c.pass.size(), reinterpret_cast<const unsigned char*>(c.salt.data()),
                             c.salt.size(), std::uint64_t{1} << c.log_n, c.r, c.p, std::uint64_t{1} << 30, want.data(),
                             want.size()),
              1);
    ByteVec got(c.out);
    ASSERT_TRUE(scrypt(test::bytes(c.pass), test::bytes(c.salt), c.log_n, c.r, c.p, got));
    EXPECT_EQ(hex(got), hex(want));
  }
}

TEST(Scrypt, StopsSoonWhenCancelledAndClearsItsOutput) {
  std::atomic<bool> cancel{true};
  // Filled with 0xaa so that the zeros expected below must have been written by scrypt.
  ByteVec out(32, 0xaa);
  EXPECT_FALSE(scrypt(pass32(), test::bytes("salt"), 19, 8, 1, out, &cancel));
  EXPECT_EQ(out, ByteVec(32, 0));
  // Cancelled while it runs (at the work factor of the vault's files).
  cancel = false;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  const bool done = scrypt(pass32(), test::bytes("salt"), 21, 8, 1, out, &cancel);
  // Measured before the join, so it covers only the scrypt call. At 2^21 with r = 8 that call
  // needs about 2 GiB of memory.
  const auto took = std::chrono::steady_clock::now() - t0;
  stopper.join();
  EXPECT_FALSE(done);
  // A whole run at 2^21 takes many seconds; a stop is noticed within a few
  // thousand block mixes.
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(AgePreparedHeader, FilesMadeWithPreparedHeadersOpenWithTheReader) {
  for (unsigned wf : {10u, age::kWriteWorkFactor}) {
    SCOPED_TRACE(wf);
    auto h = age::prepare_header(pass32(), wf);
    ASSERT_TRUE(h.has_value());
    ASSERT_EQ(h->text.size(), 150u);
    // Copied because the header is moved into encrypt_with, after which h->text can no longer be
    // relied on.
    const std::string text = h->text;
    const ByteVec pt = test::bytes("state");
    const ByteVec file = age::encrypt_with(std::move(*h), pt);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 150), text);
    const auto d = age::decrypt(pass32(), file);
    EXPECT_EQ(test::plain(d.plaintext), pt);
    // The wrong-passphrase check costs another scrypt run, so it is made only at the cheap work
    // factor.
    if (wf == 10) {
      ByteVec other = pass32();
      other[5] ^= 1;
      EXPECT_THROW(age::decrypt(other, file), age::AgeError);
    }
  }
}

TEST(AgePreparedHeader, EachHeaderHasItsOwnSaltAndFileKeyAndACancelledOneIsNone) {
  std::set<std::string> salts, keys;
  for (int i = 0; i < 8; ++i) {
    auto h = age::prepare_header(pass32(), 10);
    ASSERT_TRUE(h.has_value());
    // The 22 base64 characters at offset 32 are the salt. A set drops duplicates, so a size of 8
    // after eight inserts shows that all of them differ.
    salts.insert(h->text.substr(32, 22));
    const ByteVec file = age::encrypt_with(std::move(*h), test::bytes("x"));
    // The file key does not appear in the header text in the clear, so it is recovered by
    // decrypting the finished file.
    keys.insert(hex(age::decrypt(pass32(), file).file_key));
  }
  EXPECT_EQ(salts.size(), 8u);
  EXPECT_EQ(keys.size(), 8u);
  std::atomic<bool> cancel{true};
  EXPECT_FALSE(age::prepare_header(pass32(), 10, &cancel).has_value());
  // A default-constructed header was never prepared, and encrypt_with must refuse it rather than
  // write a file from it.
  EXPECT_THROW(age::encrypt_with(age::PreparedHeader{}, test::bytes("x")), VaultError);
}

}  // namespace
}  // namespace zelvor::vault
