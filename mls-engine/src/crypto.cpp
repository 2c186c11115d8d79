/*
 * Supplies the hashing, key derivation, AEAD, X25519, Ed25519 and HPKE operations of the engine on
 * top of Botan. Randomness and time go through the table returned by platform(). The layers build
 * on each other: HMAC carries HKDF, HKDF carries the labelled derivations, and HPKE joins these
 * with X25519 and the AEAD. Input that a peer may have got wrong mostly comes back as nullopt or
 * false, while wrong sizes of own keys and excessive lengths go to fail(). An HPKE context counts
 * its messages, so both ends must process them in the same order.
 */
#include "crypto.h"

#include <botan/aead.h>
#include <botan/hash.h>
#include <botan/kdf.h>
#include <botan/mac.h>
#include <botan/mem_ops.h>
#include <botan/x25519.h>

#include <chrono>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <botan/ed25519.h>

#if defined(__EMSCRIPTEN__)
#include <emscripten.h>
// The subarray is a view of the module's memory, so the random bytes land directly at p.
EM_JS(void, zmls_js_random, (uint8_t * p, size_t n), {
  globalThis.crypto.getRandomValues(HEAPU8.subarray(p, p + n));
});
EM_JS(double, zmls_js_now, (), { return Date.now(); });
#else
#include <unistd.h>
#endif

namespace zmls {

namespace {
void default_random(uint8_t* p, size_t n) {
  while (n > 0) {
    // getentropy refuses requests above 256 bytes, so 600 bytes are fetched as 256, 256 and 88.
    size_t chunk = n < 256 ? n : 256;
#if defined(__EMSCRIPTEN__)
    zmls_js_random(p, chunk);
#else
    if (getentropy(p, chunk) != 0) throw Fault("random source failed");
#endif
    p += chunk;
    n -= chunk;
  }
}
uint64_t default_now_ms() {
#if defined(__EMSCRIPTEN__)
  return uint64_t(zmls_js_now());
#else
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
#endif
}
}  // namespace

// Returns a mutable reference: replacing a function here changes the random source or clock for
// every later caller in the process.
Platform& platform() {
  static Platform p{default_random, default_now_ms};
  return p;
}

Bytes random_bytes(size_t n) {
  Bytes out(n);
  if (n) platform().random(out.data(), n);
  return out;
}

// Rounds down: 1999 ms gives 1.
uint64_t now_seconds() { return platform().now_ms() / 1000; }

namespace {
// Botan's lookup by name parses the name and builds the object from its
// parts on every call; each primitive is looked up once per thread and then
// copied (new_object) or, for the AEAD, reused with its key wiped after
// every use.
std::unique_ptr<Botan::HashFunction> new_sha256() {
  // The prototype itself is never fed data; callers get a fresh object, so no hash state passes
  // between them.
  thread_local const std::unique_ptr<Botan::HashFunction> proto = Botan::HashFunction::create_or_throw("SHA-256");
  return proto->new_object();
}

std::unique_ptr<Botan::MessageAuthenticationCode> new_hmac_sha256() {
  thread_local const std::unique_ptr<Botan::MessageAuthenticationCode> proto =
      Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
  // The copy carries no key, so each caller must call set_key before update.
  return proto->new_object();
}

// The thread's AES-128-GCM object for one direction; the key and the
// running state are cleared when the lease ends, however the use ended.
class AeadLease {
 public:
  // Leases of one direction on one thread share one object. A second one taken while the first is
  // alive would disturb its key and state, so hold a lease only for a single operation.
  explicit AeadLease(Botan::Cipher_Dir dir) : mode_(slot(dir)) {}
  ~AeadLease() {
    mode_.reset();
    mode_.clear();
  }
  AeadLease(const AeadLease&) = delete;
  AeadLease& operator=(const AeadLease&) = delete;
  Botan::AEAD_Mode* operator->() const { return &mode_; }

 private:
  static Botan::AEAD_Mode& slot(Botan::Cipher_Dir dir) {
    thread_local const std::unique_ptr<Botan::AEAD_Mode> enc =
        Botan::AEAD_Mode::create_or_throw("AES-128/GCM", Botan::Cipher_Dir::Encryption);
    thread_local const std::unique_ptr<Botan::AEAD_Mode> dec =
        Botan::AEAD_Mode::create_or_throw("AES-128/GCM", Botan::Cipher_Dir::Decryption);
    return dir == Botan::Cipher_Dir::Encryption ? *enc : *dec;
  }
  Botan::AEAD_Mode& mode_;
};
}  // namespace

Bytes sha256(const Bytes& data) {
  auto h = new_sha256();
  h->update(data.data(), data.size());
  Bytes out(kHashLen);
  h->final(out.data());
  return out;
}

Bytes hmac_sha256(const Bytes& key, const Bytes& data) {
  auto m = new_hmac_sha256();
  m->set_key(key.data(), key.size());
  m->update(data.data(), data.size());
  Bytes out(kHashLen);
  m->final(out.data());
  return out;
}

Bytes hkdf_extract(const Bytes& salt, const Bytes& ikm) {
  // HMAC-Hash(salt, IKM); an empty salt is a string of zeros of hash length.
  Bytes s = salt.empty() ? Bytes(kHashLen, 0) : salt;
  return hmac_sha256(s, ikm);
}

// Each round computes HMAC(prk, previous block, info, counter) and appends 32 bytes; the first
// round has an empty previous block. For len 48 two rounds give 64 bytes, which are cut to 48.
Bytes hkdf_expand(const Bytes& prk, const Bytes& info, size_t len) {
  // The counter is one byte and starts at 1, so at most 255 blocks can be told apart.
  if (len > kMaxHkdfLen) fail("KeyLengthTooLong");
  auto m = new_hmac_sha256();
  m->set_key(prk.data(), prk.size());
  Bytes out;
  Bytes t;
  for (uint8_t i = 1; out.size() < len; ++i) {
    m->update(t.data(), t.size());
    m->update(info.data(), info.size());
    m->update(i);
    t.assign(kHashLen, 0);
    // final also readies the object for the next message under the same key, so set_key is needed
    // only once.
    m->final(t.data());
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

Bytes expand_with_label(const Bytes& secret, const std::string& label, const Bytes& context, size_t len) {
  // The length is written as 16 bits; a larger one would be cut silently and no longer match the
  // output.
  if (len > 0xffff) fail("KeyLengthTooLong");
  // Reserves the exact size: length, label prefix, "mls10 ", label, context prefix, context. For
  // len 32, label "key" and an empty context the bytes are 00 20, 09, "mls10 key", 00 00 00 00.
  Writer w(2 + 1 + 6 + label.size() + 4 + context.size());
  w.u16(uint16_t(len));
  std::string full = "mls10 " + label;
  w.vec(Bytes(full.begin(), full.end()), 1);
  w.vec(context, 4);
  return hkdf_expand(secret, w.bytes(), len);
}

Bytes derive_secret(const Bytes& secret, const std::string& label) {
  return expand_with_label(secret, label, {}, kHashLen);
}

Bytes make_reference(const Bytes& encoded) {
  static const std::string label = "MLS 1.0 ref";
  // Depends on the encoded bytes alone, so equal encodings give equal 16-byte references.
  return hkdf_expand(hkdf_extract({}, encoded), Bytes(label.begin(), label.end()), 16);
}

// The result is the ciphertext with the 16-byte tag appended. Key and nonce must not be used
// together twice.
Bytes aead_seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& pt) {
  AeadLease enc(Botan::Cipher_Dir::Encryption);
  enc->set_key(key.data(), key.size());
  // Associated data must be set after the key and before start.
  enc->set_associated_data(aad.data(), aad.size());
  enc->start(nonce.data(), nonce.size());
  Botan::secure_vector<uint8_t> buf(pt.begin(), pt.end());
  enc->finish(buf);
  return Bytes(buf.begin(), buf.end());
}

std::optional<Bytes> aead_open(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& ct) {
  // Anything shorter than the tag cannot be a ciphertext, and finish expects at least the tag.
  if (ct.size() < 16) return std::nullopt;
  AeadLease dec(Botan::Cipher_Dir::Decryption);
  dec->set_key(key.data(), key.size());
  dec->set_associated_data(aad.data(), aad.size());
  dec->start(nonce.data(), nonce.size());
  Botan::secure_vector<uint8_t> buf(ct.begin(), ct.end());
  try {
    dec->finish(buf);
  } catch (const Botan::Invalid_Authentication_Tag&) {
    return std::nullopt;
  }
  return Bytes(buf.begin(), buf.end());
}

Bytes x25519_public(const Bytes& sk) {
  if (sk.size() != 32) fail("LibraryError");
  Bytes pk(32);
  Botan::curve25519_basepoint(pk.data(), sk.data());
  return pk;
}

std::optional<Bytes> x25519(const Bytes& sk, const Bytes& pk) {
  if (sk.size() != 32 || pk.size() != 32) return std::nullopt;
  Bytes out(32);
  Botan::curve25519_donna(out.data(), sk.data(), pk.data());
  // An all-zero result means the peer's key is a low-order point and the secret would not depend
  // on sk. All bytes are combined before the test, so it does not stop early at a non-zero byte.
  uint8_t acc = 0;
  for (uint8_t b : out) acc |= b;
  if (acc == 0) return std::nullopt;
  return out;
}

SignatureKeyPair ed25519_from_seed(const Bytes& seed) {
  if (seed.size() != 32) fail("LibraryError");
  // The 64-byte private key is the seed followed by the public key, which is the form ed25519_sign
  // expects.
  SignatureKeyPair kp{Bytes(32), Bytes(64)};
  Botan::ed25519_gen_keypair(kp.public_key.data(), kp.private_key.data(), seed.data());
  return kp;
}

Bytes ed25519_sign(const Bytes& private_key, const Bytes& msg) {
  if (private_key.size() != 64) fail("LibraryError");
  Bytes sig(64);
  Botan::ed25519_sign(sig.data(), msg.data(), msg.size(), private_key.data(), nullptr, 0);
  return sig;
}

bool ed25519_verify(const Bytes& public_key, const Bytes& msg, const Bytes& sig) {
  // Botan reads fixed sizes through bare pointers, so the lengths must be checked first.
  if (public_key.size() != 32 || sig.size() != 64) return false;
  return Botan::ed25519_verify(msg.data(), msg.size(), sig.data(), public_key.data(), nullptr, 0);
}

// ----- HPKE -----
namespace {
// The suite identifiers keep derivations inside the KEM apart from those of the HPKE key schedule.
const Bytes kKemSuite = {'K', 'E', 'M', 0x00, 0x20};
const Bytes kHpkeSuite = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};

Bytes cat(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (auto* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}
Bytes str(const char* s) { return Bytes(s, s + strlen(s)); }

Bytes labeled_extract(const Bytes& suite, const Bytes& salt, const char* label, const Bytes& ikm) {
  Bytes v1 = str("HPKE-v1"), l = str(label);
  return hkdf_extract(salt, cat({&v1, &suite, &l, &ikm}));
}
Bytes labeled_expand(const Bytes& suite, const Bytes& prk, const char* label, const Bytes& info, size_t len) {
  // The output length is part of the input, high byte first: 32 becomes 00 20. The same secret and
  // label thus give unrelated output for different lengths.
  Bytes lenb = {uint8_t(len >> 8), uint8_t(len)};
  Bytes v1 = str("HPKE-v1"), l = str(label);
  return hkdf_expand(prk, cat({&lenb, &v1, &suite, &l, &info}), len);
}

Bytes extract_and_expand(const Bytes& dh, const Bytes& kem_context) {
  Bytes prk = labeled_extract(kKemSuite, {}, "eae_prk", dh);
  return labeled_expand(kKemSuite, prk, "shared_secret", kem_context, kHashLen);
}

// Base mode: the mode byte is 0 and both the PSK and its id are empty. The context is 1 + 32 + 32
// = 65 bytes.
HpkeContext key_schedule(const Bytes& shared_secret, const Bytes& info) {
  Bytes mode = {0x00};
  Bytes psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", {});
  Bytes info_hash = labeled_extract(kHpkeSuite, {}, "info_hash", info);
  Bytes ctx = cat({&mode, &psk_id_hash, &info_hash});
  // The shared secret goes in as the salt, and the empty PSK takes the place of the key material.
  Bytes secret = labeled_extract(kHpkeSuite, shared_secret, "secret", {});
  return HpkeContext(labeled_expand(kHpkeSuite, secret, "key", ctx, kAeadKeyLen),
                     labeled_expand(kHpkeSuite, secret, "base_nonce", ctx, kAeadNonceLen),
                     labeled_expand(kHpkeSuite, secret, "exp", ctx, kHashLen));
}
}  // namespace

HpkeKeyPair hpke_derive_key_pair(const Bytes& ikm) {
  Bytes prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  Bytes sk = labeled_expand(kKemSuite, prk, "sk", {}, 32);
  return {sk, x25519_public(sk)};
}

Bytes HpkeContext::nonce() const {
  Bytes n = base_nonce_;
  // XORs the counter, big-endian, into the last eight bytes. Counter 0 leaves the base nonce as it
  // is; 258 (0x0102) changes the last byte by 02 and the one before by 01.
  for (int i = 0; i < 8; ++i) n[n.size() - 1 - size_t(i)] ^= uint8_t(seq_ >> (8 * i));
  return n;
}

Bytes HpkeContext::seal(const Bytes& aad, const Bytes& pt) {
  Bytes ct = aead_seal(key_, nonce(), aad, pt);
  // Advancing after each message gives the next one a new nonce under the same key.
  ++seq_;
  return ct;
}

std::optional<Bytes> HpkeContext::open(const Bytes& aad, const Bytes& ct) {
  auto pt = aead_open(key_, nonce(), aad, ct);
  // A failed open leaves the counter alone, so the context can still open the genuine message at
  // this position.
  if (pt) ++seq_;
  return pt;
}

Bytes HpkeContext::export_secret(const Bytes& context, size_t len) const {
  return labeled_expand(kHpkeSuite, exporter_, "sec", context, len);
}

HpkeSender hpke_setup_base_s(const Bytes& pk_r, const Bytes& info, const Bytes& ikm_e) {
  // A given ikm_e makes the ephemeral key, and so the whole context, repeatable; an empty one
  // draws 32 random bytes.
  HpkeKeyPair eph = hpke_derive_key_pair(ikm_e.empty() ? random_bytes(32) : ikm_e);
  auto dh = x25519(eph.private_key, pk_r);
  if (!dh) fail("LibraryError");
  Bytes kem_context = cat({&eph.public_key, &pk_r});
  Bytes shared = extract_and_expand(*dh, kem_context);
  return HpkeSender{eph.public_key, shared, key_schedule(shared, info)};
}

std::optional<HpkeContext> hpke_setup_base_r(const Bytes& enc, const Bytes& sk_r, const Bytes& info) {
  // Checked here because x25519_public answers a wrong length with fail() instead of nullopt.
  if (sk_r.size() != 32) return std::nullopt;
  auto dh = x25519(sk_r, enc);
  if (!dh) return std::nullopt;
  Bytes pk_r = x25519_public(sk_r);
  // Must have the sender's order, encapsulated key and then recipient key, or the two sides derive
  // different secrets.
  Bytes kem_context = cat({&enc, &pk_r});
  return key_schedule(extract_and_expand(*dh, kem_context), info);
}

HpkeCiphertext hpke_seal(const Bytes& pk_r, const Bytes& info, const Bytes& aad, const Bytes& pt) {
  // Each call sets up a new context, so the message is sealed at counter 0 under a key of its own.
  auto s = hpke_setup_base_s(pk_r, info);
  return {s.enc, s.ctx.seal(aad, pt)};
}

std::optional<Bytes> hpke_open(const HpkeCiphertext& ct, const Bytes& sk_r, const Bytes& info, const Bytes& aad) {
  auto ctx = hpke_setup_base_r(ct.kem_output, sk_r, info);
  if (!ctx) return std::nullopt;
  return ctx->open(aad, ct.ciphertext);
}

bool ct_equal(const Bytes& a, const Bytes& b) {
  // The lengths are compared first because the comparison reads a.size() bytes from both; only the
  // contents are compared in constant time.
  return a.size() == b.size() && Botan::constant_time_compare(a.data(), b.data(), a.size());
}

}  // namespace zmls
#pragma GCC diagnostic pop
