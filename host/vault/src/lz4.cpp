/*
 * Converts byte strings to and from LZ4 sequences, each made of literals followed by a match
 * copied from earlier output. compress looks for matches greedily through a hash table with one
 * position per slot and ends with a sequence of literals alone. decompress replays the sequences
 * and tests lengths and offsets before copying, throwing VaultError when one does not fit. The
 * block does not record its expanded size, so the caller supplies a limit.
 */
#include <zelvor/vault/lz4.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zelvor::vault::lz4 {
namespace {

constexpr std::size_t kMinMatch = 4;
// The largest distance that the two offset bytes can hold.
constexpr std::size_t kMaxOffset = 65535;
constexpr unsigned kHashBits = 14;

// memcpy allows unaligned positions. The values are only hashed and compared with each other, so
// the host's byte order does not matter.
std::uint32_t read32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::uint32_t hash4(std::uint32_t v) { return (v * 2654435761u) >> (32 - kHashBits); }

// Writes 255 until less remains, then the remainder, which is needed even when it is 0: 255
// becomes 255, 0 and 300 becomes 255, 45.
void put_length(SecureBytes& out, std::size_t rest) {
  while (rest >= 255) {
    out.push_back(255);
    rest -= 255;
  }
  out.push_back(static_cast<std::uint8_t>(rest));
}

void put_sequence(SecureBytes& out, const std::uint8_t* lit, std::size_t lit_len, std::size_t offset,
                  std::size_t match_len) {
  // A match length of 0 marks the closing sequence. Example: 20 literals and a match of 9 at
  // offset 300 give token 0xF5, length byte 5, the literals, then 0x2C 0x01.
  const std::size_t ml = match_len == 0 ? 0 : match_len - kMinMatch;
  std::uint8_t token = static_cast<std::uint8_t>((lit_len >= 15 ? 15 : lit_len) << 4);
  if (match_len != 0) token |= static_cast<std::uint8_t>(ml >= 15 ? 15 : ml);
  out.push_back(token);
  if (lit_len >= 15) put_length(out, lit_len - 15);
  out.insert(out.end(), lit, lit + lit_len);
  if (match_len == 0) return;
  out.push_back(static_cast<std::uint8_t>(offset & 0xff));
  out.push_back(static_cast<std::uint8_t>(offset >> 8));
  if (ml >= 15) put_length(out, ml - 15);
}

}  // namespace

SecureBytes compress(std::span<const std::uint8_t> in) {
  SecureBytes out;
  out.reserve(in.size() + in.size() / 255 + 16);
  const std::uint8_t* src = in.data();
  const std::size_t n = in.size();
  std::size_t anchor = 0;
  if (n >= kMinMatch) {
    // Positions + 1 of the last place each 4-byte hash was seen (0: none).
    std::vector<std::uint32_t> table(std::size_t{1} << kHashBits, 0);
    std::size_t i = 0;
    while (i + kMinMatch <= n) {
      const std::uint32_t v = read32(src + i);
      std::uint32_t& slot = table[hash4(v)];
      const std::size_t cand = slot;
      slot = static_cast<std::uint32_t>(i + 1);
      // Different values can share a slot, so the bytes themselves are compared.
      if (cand != 0 && i - (cand - 1) <= kMaxOffset && read32(src + cand - 1) == v) {
        const std::size_t from = cand - 1;
        std::size_t len = kMinMatch;
        while (i + len < n && src[from + len] == src[i + len]) ++len;
        put_sequence(out, src + anchor, i - anchor, i - from, len);
        i += len;
        anchor = i;
      } else {
        ++i;
      }
    }
  }
  // Written even when nothing is left, so empty input yields a single zero byte.
  put_sequence(out, src + anchor, n - anchor, 0, 0);
  return out;
}

SecureBytes decompress(std::span<const std::uint8_t> in, std::size_t max_output) {
  SecureBytes out;
  const std::uint8_t* p = in.data();
  const std::size_t n = in.size();
  std::size_t ip = 0;
  auto read_length = [&](std::size_t len) {
    for (;;) {
      if (ip >= n) throw VaultError("compressed block truncated inside a length");
      const std::uint8_t b = p[ip++];
      len += b;
      // A coarse stop for long runs of 255; the exact limits are tested after the length is
      // returned.
      if (len > max_output + n) throw VaultError("compressed block expands beyond the size limit");
      if (b != 255) return len;
    }
  };
  while (ip < n) {
    const std::uint8_t token = p[ip++];
    std::size_t lit = token >> 4;
    if (lit == 15) lit = read_length(lit);
    if (lit > n - ip) throw VaultError("compressed block truncated inside literals");
    // The output never exceeds the limit, so this subtraction cannot wrap.
    if (lit > max_output - out.size()) throw VaultError("compressed block expands beyond the size limit");
    out.insert(out.end(), p + ip, p + ip + lit);
    ip += lit;
    if (ip == n) break;  // the block may end right after literals
    if (n - ip < 2) throw VaultError("compressed block truncated inside a match offset");
    const std::size_t offset = static_cast<std::size_t>(p[ip]) | (static_cast<std::size_t>(p[ip + 1]) << 8);
    ip += 2;
    if (offset == 0) throw VaultError("compressed block has a match offset of 0");
    if (offset > out.size()) throw VaultError("compressed block has a match offset beyond its output");
    std::size_t len = token & 15;
    if (len == 15) len = read_length(len);
    len += kMinMatch;
    if (len > max_output - out.size()) throw VaultError("compressed block expands beyond the size limit");
    const std::size_t from = out.size() - offset;
    // Growing at least twofold keeps many short matches from each causing a reallocation.
    if (out.capacity() < out.size() + len) out.reserve(std::max(out.size() + len, out.capacity() * 2));
    // Byte by byte: an offset below the length repeats what was just written.
    for (std::size_t k = 0; k < len; ++k) out.push_back(out[from + k]);
  }
  return out;
}

}  // namespace zelvor::vault::lz4
