// age version 1 encryption with a single scrypt recipient stanza, in the one
// header shape the vault file uses:
//   age-encryption.org/v1\n
//   -> scrypt <salt, 22 base64 chars> <work factor, 1-2 digits>\n
//   <wrapped file key, 43 base64 chars>\n
//   --- <header MAC, 43 base64 chars>\n
// followed by the 16-byte payload nonce and ChaCha20-Poly1305 chunks of
// 64 KiB (the last one flagged).
#pragma once

#include <zelvor/vault/secure.hpp>

#include <array>
#include <atomic>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zelvor::vault::age {

constexpr unsigned kWriteWorkFactor = 19;
constexpr unsigned kMaxReadWorkFactor = 23;

// Why a decryption failed, in the terms of the age format.
enum class Failure { Header, NoMatch, HeaderMac, Payload, Resources };

class AgeError : public VaultError {
 public:
  AgeError(Failure f, const std::string& what) : VaultError(what), failure(f) {}
  Failure failure;
};

// A header made ahead of its file: a fresh random salt and file key, the
// file key wrapped under the passphrase (one scrypt run) and the header MAC.
// It serves one file only; the file key lives in guarded memory and is wiped
// when the header is used or dropped.
struct PreparedHeader {
  std::string text;       // through the MAC line
  SecretBuffer file_key;  // 16 bytes
};

// Makes a header; the scrypt run stops early, and nothing is returned, once
// `*cancel` becomes true.
std::optional<PreparedHeader> prepare_header(std::span<const std::uint8_t> passphrase,
                                             unsigned work_factor = kWriteWorkFactor,
                                             const std::atomic<bool>* cancel = nullptr);

// Encrypts `plaintext` under a prepared header with a fresh payload nonce;
// the header is used up.
std::vector<std::uint8_t> encrypt_with(PreparedHeader header, std::span<const std::uint8_t> plaintext);

// Encrypts `plaintext` to `passphrase` (any bytes) with a fresh random salt,
// file key and payload nonce.
std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> passphrase,
                                  std::span<const std::uint8_t> plaintext,
                                  unsigned work_factor = kWriteWorkFactor);

struct Decrypted {
  SecureBytes plaintext;
  std::array<std::uint8_t, 16> file_key{};
  Decrypted() = default;
  Decrypted(Decrypted&&) = default;
  Decrypted& operator=(Decrypted&&) = default;
  ~Decrypted() { wipe(file_key.data(), file_key.size()); }
};

// Throws AgeError. Work factors above `max_work_factor` are refused before
// scrypt runs, and so is one whose working memory the machine does not have.
Decrypted decrypt(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> file,
                  unsigned max_work_factor = kMaxReadWorkFactor);

// The payload layer alone (nonce + chunks), given the file key.
SecureBytes decrypt_payload(std::span<const std::uint8_t, 16> file_key,
                            std::span<const std::uint8_t> payload);

// Length of the header (through the MAC line) at the start of `file`, or 0
// when no "--- " line is found. For tests of the payload layer.
std::size_t header_length(std::span<const std::uint8_t> file);

}  // namespace zelvor::vault::age
