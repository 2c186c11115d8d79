#include <zelvor/vault/scrypt.hpp>

#include <zelvor/vault/secure.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include <sys/mman.h>

namespace zelvor::vault {
namespace {

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

constexpr std::uint64_t kPollEvery = 1024;  // iterations between looks at the cancel flag

bool cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }

// Memory for the whole run: the N blocks of V followed by the two working
// blocks X and Y, in one mapping of its own. It asks for huge pages: V is
// read at random, and with 4 KiB pages nearly every read of a block misses
// the TLB. Wiped as far as it was written before release.
class Work {
 public:
  std::uint32_t* v = nullptr;
  std::uint32_t* x = nullptr;
  std::uint32_t* y = nullptr;
  const std::size_t words;  // words in one block (32 r)

  Work(std::uint64_t n, std::size_t block_words) : words(block_words) {
    const std::size_t bytes = static_cast<std::size_t>((n + 2) * words * sizeof(std::uint32_t));
    // Room to start V on a huge-page boundary.
    size_ = bytes + kHugePage;
    map_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED) throw std::bad_alloc();
    const auto at = (reinterpret_cast<std::uintptr_t>(map_) + kHugePage - 1) & ~(kHugePage - 1);
    v = reinterpret_cast<std::uint32_t*>(at);
    // Without huge pages (none configured, or none free) it still works.
    madvise(v, bytes, MADV_HUGEPAGE);
    x = v + n * words;
    y = x + words;
  }
  ~Work() {
    wipe(v, written_ * sizeof(std::uint32_t));
    wipe(x, 2 * words * sizeof(std::uint32_t));
    munmap(map_, size_);
  }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  void mark(std::uint64_t blocks) { written_ = std::max(written_, static_cast<std::size_t>(blocks * words)); }

 private:
  static constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  void* map_ = nullptr;
  std::size_t size_ = 0;
  std::size_t written_ = 0;  // words of V that hold data
};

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

// BlockMix of `in` (of in ^ other when Xor: the XOR is never stored) into
// `out`, which must not overlap either: 2r blocks of 16 words, the running
// block kept in locals throughout.
template <bool Xor>
inline void block_mix(const std::uint32_t* in, const std::uint32_t* other, std::uint32_t* out, std::uint32_t r) {
  std::uint32_t x[16];
  const std::size_t last = (2 * std::size_t{r} - 1) * 16;
#pragma GCC unroll 16
  for (int k = 0; k < 16; ++k) x[k] = Xor ? in[last + k] ^ other[last + k] : in[last + k];
  for (std::size_t i = 0; i < 2 * std::size_t{r}; ++i) {
    const std::uint32_t* b = in + i * 16;
    // `other` is null without Xor: no offset is ever taken of it.
    const std::uint32_t* o = Xor ? other + i * 16 : b;
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) x[k] ^= Xor ? b[k] ^ o[k] : b[k];
    salsa20_8(x);
    // Even blocks go to the first half, odd ones to the second.
    std::memcpy(out + ((i & 1) * r + i / 2) * 16, x, sizeof x);
  }
}

// Integerify mod N: the first 64 bits of the last 64-byte block.
inline std::uint64_t integerify(const std::uint32_t* x, std::uint32_t r, std::uint64_t n) {
  const std::uint32_t* last = x + (2 * std::size_t{r} - 1) * 16;
  return (std::uint64_t{last[0]} | std::uint64_t{last[1]} << 32) & (n - 1);
}

// ROMix of one 128r-byte block in place; false when cancelled.
bool ro_mix(std::uint8_t* block, std::uint32_t r, std::uint64_t n, Work& w, const std::atomic<bool>* cancel) {
  const std::size_t words = w.words;
  for (std::size_t k = 0; k < words; ++k) w.v[k] = load_le32(block + 4 * k);
  w.mark(1);
  // V[i+1] = BlockMix(V[i]), written in place; the last one goes to X.
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % kPollEvery == 0 && cancelled(cancel)) return false;
    std::uint32_t* next = i + 1 < n ? w.v + (i + 1) * words : w.x;
    block_mix<false>(w.v + i * words, nullptr, next, r);
    w.mark(std::min(i + 2, n));
  }
  // N is a power of two of at least 2: the steps go in pairs, X to Y to X.
  for (std::uint64_t i = 0; i < n; i += 2) {
    if (i % kPollEvery == 0 && cancelled(cancel)) return false;
    block_mix<true>(w.x, w.v + integerify(w.x, r, n) * words, w.y, r);
    block_mix<true>(w.y, w.v + integerify(w.y, r, n) * words, w.x, r);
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
  const std::size_t words = 32 * std::size_t{r};
  std::optional<Work> w;
  try {
    w.emplace(n, words);
  } catch (const std::bad_alloc&) {
    throw VaultError("not enough memory for scrypt with work factor " + std::to_string(log_n));
  }
  SecureBytes b(std::size_t{128} * r * p);
  if (!pbkdf2_sha256(passphrase, salt, b)) throw VaultError("scrypt's key derivation failed");
  for (std::uint32_t i = 0; i < p; ++i)
    if (!ro_mix(b.data() + std::size_t{128} * r * i, r, n, *w, cancel)) {
      wipe(out.data(), out.size());
      return false;
    }
  if (!pbkdf2_sha256(passphrase, b, out)) throw VaultError("scrypt's key derivation failed");
  return true;
}

}  // namespace zelvor::vault
