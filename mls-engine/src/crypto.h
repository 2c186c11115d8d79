// The ciphersuite's primitives (X25519, Ed25519, AES-128-GCM, SHA-256, HMAC,
// HKDF) over Botan, HPKE in base mode, and the platform hooks for random
// bytes and the clock.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "codec.h"

namespace zmls {

constexpr size_t kHashLen = 32;   // SHA-256
constexpr size_t kAeadKeyLen = 16;  // AES-128-GCM
constexpr size_t kAeadNonceLen = 12;
constexpr size_t kMaxHkdfLen = 255 * kHashLen;

// ----- platform -----
struct Platform {
  std::function<void(uint8_t*, size_t)> random;
  std::function<uint64_t()> now_ms;
};
Platform& platform();
Bytes random_bytes(size_t n);
uint64_t now_seconds();

// ----- hash, MAC, KDF -----
Bytes sha256(const Bytes& data);
Bytes hmac_sha256(const Bytes& key, const Bytes& data);
Bytes hkdf_extract(const Bytes& salt, const Bytes& ikm);
// Fails with KeyLengthTooLong above 255 hash lengths.
Bytes hkdf_expand(const Bytes& prk, const Bytes& info, size_t len);
Bytes expand_with_label(const Bytes& secret, const std::string& label, const Bytes& context, size_t len);
Bytes derive_secret(const Bytes& secret, const std::string& label);
// 16-byte reference: Expand(Extract("", value), "MLS 1.0 ref", 16).
Bytes make_reference(const Bytes& encoded);

// ----- AEAD -----
Bytes aead_seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& pt);
// Empty optional when authentication fails.
std::optional<Bytes> aead_open(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& ct);

// ----- X25519 -----
Bytes x25519_public(const Bytes& sk);
// Fails (empty) on a low-order result.
std::optional<Bytes> x25519(const Bytes& sk, const Bytes& pk);

// ----- Ed25519 -----
struct SignatureKeyPair {
  Bytes public_key;   // 32 bytes
  Bytes private_key;  // 64 bytes: seed then public key
};
SignatureKeyPair ed25519_from_seed(const Bytes& seed);
Bytes ed25519_sign(const Bytes& private_key, const Bytes& msg);
bool ed25519_verify(const Bytes& public_key, const Bytes& msg, const Bytes& sig);

// ----- HPKE (RFC 9180, base mode, DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM) -----
struct HpkeKeyPair {
  Bytes private_key;
  Bytes public_key;
};
HpkeKeyPair hpke_derive_key_pair(const Bytes& ikm);

class HpkeContext {
 public:
  HpkeContext(Bytes key, Bytes base_nonce, Bytes exporter_secret)
      : key_(std::move(key)), base_nonce_(std::move(base_nonce)), exporter_(std::move(exporter_secret)) {}
  Bytes seal(const Bytes& aad, const Bytes& pt);
  std::optional<Bytes> open(const Bytes& aad, const Bytes& ct);
  Bytes export_secret(const Bytes& context, size_t len) const;
  const Bytes& key() const { return key_; }
  const Bytes& base_nonce() const { return base_nonce_; }
  const Bytes& exporter_secret() const { return exporter_; }

 private:
  Bytes nonce() const;
  Bytes key_, base_nonce_, exporter_;
  uint64_t seq_ = 0;
};

struct HpkeSender {
  Bytes enc;
  Bytes shared_secret;
  HpkeContext ctx;
};
// ikm_e: the ephemeral key's seed; empty means fresh random.
HpkeSender hpke_setup_base_s(const Bytes& pk_r, const Bytes& info, const Bytes& ikm_e = {});
// Empty optional when decapsulation fails.
std::optional<HpkeContext> hpke_setup_base_r(const Bytes& enc, const Bytes& sk_r, const Bytes& info);

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
};
HpkeCiphertext hpke_seal(const Bytes& pk_r, const Bytes& info, const Bytes& aad, const Bytes& pt);
std::optional<Bytes> hpke_open(const HpkeCiphertext& ct, const Bytes& sk_r, const Bytes& info, const Bytes& aad);

bool ct_equal(const Bytes& a, const Bytes& b);

}  // namespace zmls
