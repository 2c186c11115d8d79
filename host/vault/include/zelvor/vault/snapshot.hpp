// The vault's files: the salt file `salt.txt` (32 raw bytes), the snapshot
// key derived from the vault password with Argon2id, and the vault file:
//   "PARTI" | u16 LE version 3 | age v1 file (one scrypt stanza) whose
//   plaintext is the LZ4 block of the encoded state.
#pragma once

#include <zelvor/vault/age.hpp>
#include <zelvor/vault/secure.hpp>
#include <zelvor/vault/state.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

namespace zelvor::vault {

constexpr std::size_t kSaltSize = 32;
constexpr std::size_t kSnapshotKeySize = 32;
constexpr std::uint16_t kSnapshotVersion = 3;
constexpr std::size_t kMinSnapshotSize = 173;
// Bounds on what a vault file may make the reader allocate.
constexpr std::size_t kMaxSnapshotFileSize = std::size_t{256} << 20;
constexpr std::size_t kMaxStateSize = std::size_t{256} << 20;

// Reads the salt file (exactly 32 bytes), or creates it with 32 random bytes
// (and its missing parent folders) when it does not exist. The file is
// written to a temporary name, flushed and linked into place, so a crash
// never leaves a short salt, and two creators agree on one salt.
SecretBuffer load_or_create_salt(const std::filesystem::path& salt_path);

// Reads the salt file of an existing vault; never makes one, since a vault
// file opens only with the salt it was made with. A missing salt file fails
// with a text that begins with `kSaltMissingText`.
SecretBuffer load_salt(const std::filesystem::path& salt_path);
inline constexpr const char* kSaltMissingText = "the salt file is missing";

// Argon2id v0x13, 19,456 KiB, 2 passes, 1 lane, 32-byte output.
SecretBuffer derive_snapshot_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt);

struct ReadLimits {
  unsigned max_work_factor = age::kMaxReadWorkFactor;
  std::size_t max_file_size = kMaxSnapshotFileSize;
  std::size_t max_state_size = kMaxStateSize;
};

// Decodes a vault file's bytes.
SnapshotState decode_snapshot(std::span<const std::uint8_t> file, std::span<const std::uint8_t> key,
                              const ReadLimits& limits = {});
// The compressed encoding of a state (the age plaintext), and the vault file
// bytes made from it. Together they are `encode_snapshot`.
SecureBytes pack_state(const SnapshotState& state);
std::vector<std::uint8_t> seal_snapshot(std::span<const std::uint8_t> packed, std::span<const std::uint8_t> key,
                                        unsigned work_factor = age::kWriteWorkFactor);
// The same under a header made ahead (used up).
std::vector<std::uint8_t> seal_snapshot_with(std::span<const std::uint8_t> packed, age::PreparedHeader header);
// Encodes a vault file's bytes.
std::vector<std::uint8_t> encode_snapshot(const SnapshotState& state, std::span<const std::uint8_t> key,
                                          unsigned work_factor = age::kWriteWorkFactor);

// A missing file gives the empty state. Throws VaultError.
SnapshotState read_snapshot(const std::filesystem::path& path, std::span<const std::uint8_t> key,
                            const ReadLimits& limits = {});

// Writes the state to `path` through a temporary file in the same folder
// (flushed, then renamed into place; mode 0600). On any failure the previous
// file stays as it was and the temporary file is removed.
void write_snapshot(const SnapshotState& state, const std::filesystem::path& path,
                    std::span<const std::uint8_t> key, unsigned work_factor = age::kWriteWorkFactor);

// Writes `bytes` to `path` atomically, as `write_snapshot` does.
void write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Removes the temporary files that saves of `path` killed before their
// rename left beside it (`path`, a full stop and 12 lower-case hex digits;
// each may hold a whole vault). Only for a caller that holds the folder, so
// that no save of another program is under way there. Gives the names
// removed; a file that cannot be removed is passed over.
std::vector<std::filesystem::path> remove_leftover_temp_files(const std::filesystem::path& path);

}  // namespace zelvor::vault
