/*
 * Seals and opens whole files in the age version 1 format with a single scrypt passphrase stanza.
 * Scrypt turns the passphrase and a random salt into a wrapping key, which seals a random 16-byte
 * file key into a text header; HKDF on that file key yields the header's MAC key and, with a
 * random nonce, the payload key. Writing is split so that the slow scrypt step can run ahead:
 * prepare_header makes a header and encrypt_with uses it up on one plaintext. Reading runs in a
 * fixed order: parse, scrypt, unwrap, MAC check, payload; the AgeError thrown names the kind of
 * step that failed.
 */
#include <zelvor/vault/age.hpp>

#include <zelvor/vault/scrypt.hpp>

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

namespace zelvor::vault::age {
namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1\n";
constexpr std::string_view kStanzaPrefix = "-> scrypt ";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
// Plaintext bytes per chunk. Each chunk also carries its own tag, so a full one takes 65,552 bytes
// in the file.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kTag = crypto_aead_chacha20poly1305_ietf_ABYTES;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;

using Key32 = std::array<std::uint8_t, 32>;

std::string b64_encode(std::span<const std::uint8_t> in) {
  // The length sodium gives counts a terminating NUL, which the resize below cuts off: 16 bytes
  // become 22 characters and 32 bytes become 43.
  std::string s(sodium_base64_encoded_len(in.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(s.data(), s.size(), in.data(), in.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  s.resize(std::strlen(s.c_str()));
  return s;
}

// Decodes exactly `out.size()` bytes from canonical unpadded base64.
bool b64_decode(std::string_view in, std::span<std::uint8_t> out) {
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), in.data(), in.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
    return false;
  // Given an end pointer, sodium stops at the first character outside the alphabet and still
  // reports success, so the stopping place and the decoded length have to be checked here.
  if (end != in.data() + in.size() || len != out.size()) return false;
  return b64_encode(out) == in;  // no stray low bits
}

// MACs `a` followed by `b` as one message. An empty key still needs a valid pointer, hence the
// dummy byte; its length stays 0, and HMAC pads it with zeros, which is what HKDF asks for when
// there is no salt.
void hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a,
                 std::span<const std::uint8_t> b, std::uint8_t out[32]) {
  static const std::uint8_t no_key = 0;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.empty() ? &no_key : key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, a.data(), a.size());
  crypto_auth_hmacsha256_update(&st, b.data(), b.size());
  crypto_auth_hmacsha256_final(&st, out);
  wipe(&st, sizeof st);
}

// HKDF-SHA256 with a 32-byte output (one expand block).
Key32 hkdf(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt, std::string_view info) {
  Key32 prk{}, okm{};
  // Extract step: the salt is the HMAC key and the input key material is the message.
  hmac_sha256(salt, ikm, {}, prk.data());
  const std::uint8_t one = 1;
  std::vector<std::uint8_t> msg(info.begin(), info.end());
  // Expand step: the first block is the HMAC of the info text followed by the byte 1. One block is
  // exactly 32 bytes, so no further one is chained. The caller wipes the returned key.
  msg.push_back(one);
  hmac_sha256(prk, msg, {}, okm.data());
  wipe(prk.data(), prk.size());
  return okm;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Working memory of scrypt with these parameters: N blocks of 128 r bytes,
// two more to work in, and p for the derived input.
std::uint64_t scrypt_memory(unsigned work_factor) {
  // Example: work factor 18 gives 1024 * (262,144 + 2) + 1024 = 268,438,528 bytes.
  return 128 * kScryptR * ((std::uint64_t{1} << work_factor) + 2) + 128 * kScryptR * kScryptP;
}

std::uint64_t available_memory() {
  std::ifstream f("/proc/meminfo");
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  while (f >> key >> value) {
    // Takes the rest of the line, unit included, so that the next read starts at a key. The
    // figures are in kB, hence the factor of 1024.
    std::getline(f, unit);
    if (key == "MemAvailable:") return value * 1024;
  }
  return UINT64_MAX;  // unknown: let the allocation decide
}

SecretBuffer scrypt_key(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t, 16> salt,
                        unsigned work_factor) {
  const std::uint64_t mem = scrypt_memory(work_factor);
  // Files this program writes use the default work factor and always get
  // their chance; a higher one (at most 8 GiB at 23) is refused up front
  // when the machine plainly lacks the memory, instead of risking the
  // out-of-memory killer.
  if (work_factor > kWriteWorkFactor && mem > available_memory())
    throw AgeError(Failure::Resources, "not enough memory for the vault file's scrypt work factor " +
                                           std::to_string(work_factor));
  // The salt scrypt sees is the label followed by the 16 random bytes. prepare_header builds the
  // same sequence; if the two ever differed, files written through one path could not be opened by
  // decrypt.
  std::vector<std::uint8_t> full_salt(kScryptLabel.begin(), kScryptLabel.end());
  full_salt.insert(full_salt.end(), salt.begin(), salt.end());
  SecretBuffer key(32);
  try {
    scrypt(passphrase, full_salt, work_factor, kScryptR, kScryptP, key.span());
  } catch (const VaultError&) {
    // Reported as Resources so that a caller can tell a failed scrypt run from a wrong password,
    // which decrypt reports as NoMatch.
    throw AgeError(Failure::Resources,
                   "scrypt failed for work factor " + std::to_string(work_factor) + " (out of memory?)");
  }
  return key;
}

// Bytes 0 to 10 are the chunk number, big-endian, and byte 11 marks the final chunk. Chunk 258 as
// the last one has 1, 2, 1 in bytes 9, 10 and 11. Because the mark is part of the nonce, a file
// cut off at a chunk boundary fails to authenticate: its new last chunk was sealed without the
// mark.
std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t counter, bool last) {
  std::array<std::uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  n[11] = last ? 1 : 0;
  return n;
}

struct Header {
  std::array<std::uint8_t, 16> salt{};
  unsigned work_factor = 0;
  // The 16-byte file key sealed under the scrypt key, followed by its 16-byte tag.
  std::array<std::uint8_t, 32> body{};
  std::array<std::uint8_t, 32> mac{};
  std::size_t mac_input_len = 0;  // bytes covered by the MAC: through "---"
  std::size_t length = 0;         // the whole header
};

// Reads one line ending in '\n' from `pos`; returns it without the newline.
bool next_line(std::string_view text, std::size_t& pos, std::string_view& line) {
  // Without a newline `pos` and `line` stay as they were. On success `pos` is just past the
  // newline, so repeated calls walk through the header.
  const std::size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) return false;
  line = text.substr(pos, nl - pos);
  pos = nl + 1;
  return true;
}

// Checks only the form of the header and accepts one spelling of each field. Nothing here is
// authenticated yet; decrypt does that once it has the file key.
Header parse_header(std::span<const std::uint8_t> file) {
  // The header is at most ~160 bytes; look no further than that.
  const std::string_view text(reinterpret_cast<const char*>(file.data()), std::min<std::size_t>(file.size(), 256));
  auto bad = [](const std::string& why) { return AgeError(Failure::Header, "invalid vault file header: " + why); };
  // substr shortens instead of throwing on a short file, so an empty or tiny one simply fails this
  // comparison.
  if (text.substr(0, kVersionLine.size()) != kVersionLine) throw bad("not an age version 1 file");
  std::size_t pos = kVersionLine.size();
  std::string_view line;
  Header h;
  if (!next_line(text, pos, line)) throw bad("truncated stanza");
  if (line.substr(0, kStanzaPrefix.size()) != kStanzaPrefix) throw bad("the recipient is not a single scrypt stanza");
  const std::string_view args = line.substr(kStanzaPrefix.size());
  const std::size_t sp = args.find(' ');
  if (sp == std::string_view::npos) throw bad("scrypt stanza lacks a work factor");
  const std::string_view salt64 = args.substr(0, sp);
  // Anything after a second space stays in `wf` and is refused by the length or digit test below.
  const std::string_view wf = args.substr(sp + 1);
  if (salt64.size() != 22 || !b64_decode(salt64, h.salt)) throw bad("scrypt salt is not 16 bytes of canonical base64");
  if (wf.empty() || wf.size() > 2 || wf[0] == '0') throw bad("scrypt work factor is not a decimal from 1 to 99");
  for (char c : wf)
    if (c < '0' || c > '9') throw bad("scrypt work factor is not a decimal from 1 to 99");
  // One or two digits are left at this point, so stoul can neither throw nor overflow.
  h.work_factor = static_cast<unsigned>(std::stoul(std::string(wf)));
  if (!next_line(text, pos, line)) throw bad("truncated stanza body");
  if (line.size() != 43 || !b64_decode(line, h.body)) throw bad("scrypt stanza body is not a 32-byte wrapped key");
  const std::size_t mac_line = pos;
  if (!next_line(text, pos, line)) throw bad("truncated MAC line");
  if (line.substr(0, 4) != "--- ") throw bad("expected the MAC line after one scrypt stanza");
  if (line.size() != 4 + 43 || !b64_decode(line.substr(4), h.mac)) throw bad("header MAC is not 32 bytes of base64");
  // The MAC covers the three dashes but not the space after them. With a two-digit work factor the
  // MAC line starts at 102, so 105 bytes are covered and the whole header is 150 bytes long.
  h.mac_input_len = mac_line + 3;
  h.length = pos;
  return h;
}

}  // namespace

// Finds the end of the header by the look of its MAC line alone, without validating any field.
// Returns 0 when the searched part holds no complete MAC line.
std::size_t header_length(std::span<const std::uint8_t> file) {
  const std::string_view text(reinterpret_cast<const char*>(file.data()), std::min<std::size_t>(file.size(), 4096));
  std::size_t at = text.find("\n--- ");
  if (at == std::string_view::npos) return 0;
  const std::size_t nl = text.find('\n', at + 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

namespace {

// The header text for `salt` and a file key already wrapped under the
// scrypt key, with its MAC.
std::string header_text(std::span<const std::uint8_t, 16> salt, unsigned work_factor, const SecretBuffer& file_key,
                        const SecretBuffer& wrap_key) {
  std::array<std::uint8_t, 32> body{};
  // A fixed nonce relies on each wrapping key sealing just one file key. Both callers draw a new
  // random salt before deriving the key.
  const std::array<std::uint8_t, 12> zero_nonce{};
  crypto_aead_chacha20poly1305_ietf_encrypt(body.data(), nullptr, file_key.data(), file_key.size(), nullptr, 0,
                                            nullptr, zero_nonce.data(), wrap_key.data());
  std::string header(kVersionLine);
  header += kStanzaPrefix;
  header += b64_encode(salt) + " " + std::to_string(work_factor) + "\n";
  // The text must stop at the dashes while the MAC is computed, matching mac_input_len on the
  // reading side; the space and the MAC are appended afterwards.
  header += b64_encode(body) + "\n---";
  Key32 mac_key = hkdf(file_key.span(), {}, "header");
  std::array<std::uint8_t, 32> mac{};
  hmac_sha256(mac_key, as_bytes(header), {}, mac.data());
  wipe(mac_key.data(), mac_key.size());
  header += " " + b64_encode(mac) + "\n";
  return header;
}

void check_work_factor(unsigned work_factor) {
  // The same range that parse_header can read back.
  if (work_factor < 1 || work_factor > 99) throw VaultError("scrypt work factor out of range");
}

}  // namespace

// Calls scrypt directly rather than through scrypt_key, so the run can be cancelled, no memory
// check is made first, and a VaultError from scrypt reaches the caller unchanged. An empty result
// means scrypt returned false.
std::optional<PreparedHeader> prepare_header(std::span<const std::uint8_t> passphrase, unsigned work_factor,
                                             const std::atomic<bool>* cancel) {
  ensure_sodium();
  check_work_factor(work_factor);
  std::array<std::uint8_t, 16> salt{};
  randombytes_buf(salt.data(), salt.size());
  std::vector<std::uint8_t> full_salt(kScryptLabel.begin(), kScryptLabel.end());
  full_salt.insert(full_salt.end(), salt.begin(), salt.end());
  SecretBuffer wrap_key(32);
  if (!scrypt(passphrase, full_salt, work_factor, kScryptR, kScryptP, wrap_key.span(), cancel)) return std::nullopt;
  PreparedHeader h;
  // Drawn only after scrypt has succeeded, so an abandoned run never creates a file key.
  h.file_key = SecretBuffer(16);
  randombytes_buf(h.file_key.data(), h.file_key.size());
  h.text = header_text(salt, work_factor, h.file_key, wrap_key);
  return h;
}

std::vector<std::uint8_t> encrypt_with(PreparedHeader header, std::span<const std::uint8_t> plaintext) {
  ensure_sodium();
  // Refuses a default-made header or one whose file key is already gone.
  if (header.file_key.size() != 16 || header.text.empty()) throw VaultError("the prepared vault header is empty");
  std::array<std::uint8_t, 16> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  // Rounds up: 65,536 bytes make one chunk and 65,537 make two. Empty plaintext still gets one
  // chunk, because the reader needs a final chunk to authenticate.
  const std::size_t chunks = plaintext.empty() ? 1 : (plaintext.size() + kChunk - 1) / kChunk;
  std::vector<std::uint8_t> out;
  out.reserve(header.text.size() + nonce.size() + plaintext.size() + chunks * kTag);
  out.insert(out.end(), header.text.begin(), header.text.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  // The nonce is the HKDF salt, so the payload key belongs to this payload and the chunk numbers
  // can start at 0.
  Key32 payload_key = hkdf(header.file_key.span(), nonce, "payload");
  // The file key serves this one file: it goes with the header (wiped as
  // `header` is destroyed on return).
  header.file_key = SecretBuffer();
  // Example: 150,000 bytes become chunks of 65,536, 65,536 and 18,928 bytes, and only the third
  // has the final mark in its nonce.
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t off = i * kChunk;
    const std::size_t len = std::min(kChunk, plaintext.size() - off);
    const auto n = chunk_nonce(i, i + 1 == chunks);
    const std::size_t at = out.size();
    out.resize(at + len + kTag);
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + at, nullptr, plaintext.data() + off, len, nullptr, 0,
                                              nullptr, n.data(), payload_key.data());
  }
  wipe(payload_key.data(), payload_key.size());
  return out;
}

std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> plaintext,
                                  unsigned work_factor) {
  ensure_sodium();
  check_work_factor(work_factor);
  std::array<std::uint8_t, 16> salt{};
  randombytes_buf(salt.data(), salt.size());
  PreparedHeader h;
  h.file_key = SecretBuffer(16);
  randombytes_buf(h.file_key.data(), h.file_key.size());
  // Goes through scrypt_key, so a lack of memory surfaces as a Resources failure.
  SecretBuffer wrap_key = scrypt_key(passphrase, salt, work_factor);
  h.text = header_text(salt, work_factor, h.file_key, wrap_key);
  return encrypt_with(std::move(h), plaintext);
}

SecureBytes decrypt_payload(std::span<const std::uint8_t, 16> file_key, std::span<const std::uint8_t> payload) {
  ensure_sodium();
  // The smallest payload is the 16-byte nonce plus the tag of one empty chunk, 32 bytes.
  if (payload.size() < 16 + kTag) throw AgeError(Failure::Payload, "vault file payload is truncated");
  Key32 key = hkdf(file_key, payload.first(16), "payload");
  const auto body = payload.subspan(16);
  SecureBytes out;
  // The body is longer than its plaintext by the tags, so this one reservation suffices and
  // plaintext already written is not moved by growth.
  out.reserve(body.size());
  std::size_t pos = 0;
  std::uint64_t counter = 0;
  try {
    for (;;) {
      const std::size_t len = std::min(kChunk + kTag, body.size() - pos);
      if (len < kTag) throw AgeError(Failure::Payload, "vault file payload ends inside a chunk");
      // The final chunk is recognised by position alone, and the nonce then proves it: a wrong
      // guess fails authentication.
      const bool last = pos + len == body.size();
      // An empty chunk is valid only as the sole chunk. A plaintext of exactly 65,536 bytes
      // therefore has one encoding, not a second with an empty chunk behind it.
      if (last && len == kTag && counter != 0)
        throw AgeError(Failure::Payload, "vault file payload ends with an empty chunk");
      const auto n = chunk_nonce(counter, last);
      const std::size_t at = out.size();
      out.resize(at + len - kTag);
      if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data() + at, nullptr, nullptr, body.data() + pos, len,
                                                    nullptr, 0, n.data(), key.data()) != 0)
        throw AgeError(Failure::Payload, "vault file payload fails authentication");
      pos += len;
      ++counter;
      if (last) break;
    }
  } catch (...) {
    wipe(key.data(), key.size());
    throw;
  }
  wipe(key.data(), key.size());
  return out;
}

Decrypted decrypt(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> file,
                  unsigned max_work_factor) {
  ensure_sodium();
  const Header h = parse_header(file);
  // Checked before scrypt runs, since the file itself sets the cost and its header is not
  // authenticated yet.
  if (h.work_factor > max_work_factor)
    throw AgeError(Failure::Header, "vault file's scrypt work factor " + std::to_string(h.work_factor) +
                                        " exceeds the maximum of " + std::to_string(max_work_factor));
  SecretBuffer wrap_key = scrypt_key(passphrase, h.salt, h.work_factor);
  Decrypted d;
  const std::array<std::uint8_t, 12> zero_nonce{};
  // The body must open as exactly 16 bytes (32 with the tag).
  if (crypto_aead_chacha20poly1305_ietf_decrypt(d.file_key.data(), nullptr, nullptr, h.body.data(), h.body.size(),
                                                nullptr, 0, zero_nonce.data(), wrap_key.data()) != 0)
    throw AgeError(Failure::NoMatch, "wrong password or damaged vault file");
  // The MAC key comes from the file key, so the header can be checked only after unwrapping. This
  // must still precede the payload, so that no plaintext is produced under an altered header.
  Key32 mac_key = hkdf(d.file_key, {}, "header");
  std::array<std::uint8_t, 32> mac{};
  hmac_sha256(mac_key, file.first(h.mac_input_len), {}, mac.data());
  wipe(mac_key.data(), mac_key.size());
  // Compares in constant time.
  if (sodium_memcmp(mac.data(), h.mac.data(), mac.size()) != 0) {
    throw AgeError(Failure::HeaderMac, "vault file header fails authentication");
  }
  d.plaintext = decrypt_payload(d.file_key, file.subspan(h.length));
  return d;
}

}  // namespace zelvor::vault::age
