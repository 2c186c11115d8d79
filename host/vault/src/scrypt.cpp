#include <zelvor/vault/scrypt.hpp>

#include <zelvor/vault/secure.hpp>

#include <openssl/evp.h>

#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace zelvor::vault {
namespace {

constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Salsa20/8 core on one 16-word block, in place.
inline void salsa20_8(std::uint32_t b[16]) {
  std::uint32_t x[16];
  std::memcpy(x, b, sizeof x);
  for (int i = 0; i < 8; i += 2) {
    x[4] ^= rotl(x[0] + x[12], 7);   x[8] ^= rotl(x[4] + x[0], 9);
    x[12] ^= rotl(x[8] + x[4], 13);  x[0] ^= rotl(x[12] + x[8], 18);
    x[9] ^= rotl(x[5] + x[1], 7);    x[13] ^= rotl(x[9] + x[5], 9);
    x[1] ^= rotl(x[13] + x[9], 13);  x[5] ^= rotl(x[1] + x[13], 18);
    x[14] ^= rotl(x[10] + x[6], 7);  x[2] ^= rotl(x[14] + x[10], 9);
    x[6] ^= rotl(x[2] + x[14], 13);  x[10] ^= rotl(x[6] + x[2], 18);
    x[3] ^= rotl(x[15] + x[11], 7);  x[7] ^= rotl(x[3] + x[15], 9);
    x[11] ^= rotl(x[7] + x[3], 13);  x[15] ^= rotl(x[11] + x[7], 18);
    x[1] ^= rotl(x[0] + x[3], 7);    x[2] ^= rotl(x[1] + x[0], 9);
    x[3] ^= rotl(x[2] + x[1], 13);   x[0] ^= rotl(x[3] + x[2], 18);
    x[6] ^= rotl(x[5] + x[4], 7);    x[7] ^= rotl(x[6] + x[5], 9);
    x[4] ^= rotl(x[7] + x[6], 13);   x[5] ^= rotl(x[4] + x[7], 18);
    x[11] ^= rotl(x[10] + x[9], 7);  x[8] ^= rotl(x[11] + x[10], 9);
    x[9] ^= rotl(x[8] + x[11], 13);  x[10] ^= rotl(x[9] + x[8], 18);
    x[12] ^= rotl(x[15] + x[14], 7); x[13] ^= rotl(x[12] + x[15], 9);
    x[14] ^= rotl(x[13] + x[12], 13); x[15] ^= rotl(x[14] + x[13], 18);
  }
  for (int i = 0; i < 16; ++i) b[i] += x[i];
}

// BlockMix of `in` (2r blocks of 16 words) into `out`.
void block_mix(const std::uint32_t* in, std::uint32_t* out, std::uint32_t r) {
  std::uint32_t x[16];
  std::memcpy(x, in + (2 * r - 1) * 16, sizeof x);
  for (std::uint32_t i = 0; i < 2 * r; ++i) {
    for (int k = 0; k < 16; ++k) x[k] ^= in[i * 16 + k];
    salsa20_8(x);
    // Even blocks go to the first half, odd ones to the second.
    std::memcpy(out + ((i & 1) * r + i / 2) * 16, x, sizeof x);
  }
}

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Memory for the whole run, wiped as far as it was written before release.
struct Work {
  std::unique_ptr<std::uint32_t[]> v;
  std::size_t written = 0;  // words of `v` that hold data
  std::vector<std::uint32_t> x, y;
  ~Work() {
    if (v) wipe(v.get(), written * sizeof(std::uint32_t));
    wipe(x.data(), x.size() * sizeof(std::uint32_t));
    wipe(y.data(), y.size() * sizeof(std::uint32_t));
  }
};

constexpr std::uint64_t kPollEvery = 1024;  // iterations between looks at the cancel flag

bool cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }

// ROMix of one 128r-byte block in place; false when cancelled.
bool ro_mix(std::uint8_t* block, std::uint32_t r, std::uint64_t n, Work& w, const std::atomic<bool>* cancel) {
  const std::size_t words = 32 * r;
  for (std::size_t k = 0; k < words; ++k) w.x[k] = load_le32(block + 4 * k);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % kPollEvery == 0 && cancelled(cancel)) return false;
    std::uint32_t* slot = w.v.get() + i * words;
    std::memcpy(slot, w.x.data(), words * sizeof(std::uint32_t));
    w.written = std::max(w.written, static_cast<std::size_t>((i + 1) * words));
    block_mix(slot, w.x.data(), r);
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % kPollEvery == 0 && cancelled(cancel)) return false;
    // Integerify: the first 64 bits of the last 64-byte block, mod N.
    const std::uint64_t last = (2 * r - 1) * 16;
    const std::uint64_t j = (std::uint64_t{w.x[last]} | std::uint64_t{w.x[last + 1]} << 32) & (n - 1);
    const std::uint32_t* vj = w.v.get() + j * words;
    for (std::size_t k = 0; k < words; ++k) w.y[k] = w.x[k] ^ vj[k];
    block_mix(w.y.data(), w.x.data(), r);
  }
  for (std::size_t k = 0; k < words; ++k) store_le32(block + 4 * k, w.x[k]);
  return true;
}

bool pbkdf2_sha256(std::span<const std::uint8_t> pass, std::span<const std::uint8_t> salt, std::span<std::uint8_t> out) {
  static const char empty = 0;
  return PKCS5_PBKDF2_HMAC(pass.empty() ? &empty : reinterpret_cast<const char*>(pass.data()),
                           static_cast<int>(pass.size()), salt.data(), static_cast<int>(salt.size()), 1,
                           EVP_sha256(), static_cast<int>(out.size()), out.data()) == 1;
}

}  // namespace

bool scrypt(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt, unsigned log_n,
            std::uint32_t r, std::uint32_t p, std::span<std::uint8_t> out, const std::atomic<bool>* cancel) {
  if (log_n < 1 || log_n > 30 || r < 1 || r > 64 || p < 1 || p > 64 || out.empty())
    throw VaultError("scrypt parameters out of range");
  const std::uint64_t n = std::uint64_t{1} << log_n;
  const std::size_t words = 32 * r;
  Work w;
  try {
    w.v.reset(new std::uint32_t[n * words]);  // left uninitialised: every word is written before it is read
    w.x.resize(words);
    w.y.resize(words);
  } catch (const std::bad_alloc&) {
    throw VaultError("not enough memory for scrypt with work factor " + std::to_string(log_n));
  }
  SecureBytes b(std::size_t{128} * r * p);
  if (!pbkdf2_sha256(passphrase, salt, b)) throw VaultError("scrypt's key derivation failed");
  for (std::uint32_t i = 0; i < p; ++i)
    if (!ro_mix(b.data() + std::size_t{128} * r * i, r, n, w, cancel)) {
      wipe(out.data(), out.size());
      return false;
    }
  if (!pbkdf2_sha256(passphrase, b, out)) throw VaultError("scrypt's key derivation failed");
  return true;
}

}  // namespace zelvor::vault
