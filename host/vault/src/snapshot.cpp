/*
 * Saves and loads the vault file and its salt, and derives the key from password and salt. A state
 * is encoded, compressed, encrypted and framed with a magic and a version, then moved into place
 * by a rename. Reading undoes these layers in reverse and checks sizes before the costly steps.
 * Both the vault and a new salt are first written under a temporary name, so their real names do
 * not show half-written contents.
 */
#include <zelvor/vault/snapshot.hpp>

#include <zelvor/vault/lz4.hpp>

#include <argon2.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace zelvor::vault {
namespace fs = std::filesystem;

namespace {

constexpr char kMagic[5] = {'P', 'A', 'R', 'T', 'I'};

std::string sys_error(const std::string& what, int err) {
  return what + ": " + std::error_code(err, std::generic_category()).message();
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor closes nothing. write_temp needs this to close by hand and
  // see the error.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// One write may take fewer bytes than asked, so the loop goes on from `done`; a call interrupted
// by a signal is repeated.
void write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& what) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw VaultError(sys_error("cannot write " + what, errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

// Reads a whole regular file of at most `max` bytes into `out`.
template <class Buf>
void read_all(int fd, Buf& out, std::size_t size, const std::string& what) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out.data() + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw VaultError(sys_error("cannot read " + what, errno));
    }
    // The callers take the size from fstat or check it there, so an early end means that the file
    // has become shorter since.
    if (n == 0) throw VaultError(what + " changed while it was read");
    done += static_cast<std::size_t>(n);
  }
}

// Flushes the folder itself, because a new or renamed entry may otherwise be lost in a crash even
// though the file's data was flushed. This is best effort: errors are ignored, and an empty path
// means the current folder.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void ensure_parent(const fs::path& path, const std::string& what) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  if (fs::is_directory(parent, ec)) return;
  fs::create_directories(parent, ec);
  if (ec) throw VaultError("cannot create the folder of " + what + ": " + ec.message());
}

// Appends a dot and 12 hex digits (6 random bytes), as in `name.0a1b2c3d4e5f`. The result stays in
// the same folder because rename and link cannot cross file systems. remove_leftover_temp_files
// recognises exactly this pattern, so change both together.
fs::path temp_name(const fs::path& path) {
  std::uint8_t rnd[6];
  randombytes_buf(rnd, sizeof rnd);
  char hex[13];
  sodium_bin2hex(hex, sizeof hex, rnd, sizeof rnd);
  fs::path tmp = path;
  tmp += ".";
  tmp += hex;
  return tmp;
}

// Creates `tmp` (mode 0600), writes and flushes `bytes`. Removes it on failure.
void write_temp(const fs::path& tmp, std::span<const std::uint8_t> bytes, const std::string& what) {
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) throw VaultError(sys_error("cannot create a temporary file for " + what, errno));
  try {
    // The mode given to open counts only for a new file and is cut by the umask; this sets exactly
    // 0600.
    if (::fchmod(fd.get(), 0600) != 0) throw VaultError(sys_error("cannot restrict " + what, errno));
    write_all(fd.get(), bytes, what);
    // The data must be on disk before the caller gives it the real name, or a crash could leave
    // that name on an incomplete file.
    if (::fsync(fd.get()) != 0) throw VaultError(sys_error("cannot flush " + what, errno));
    if (::close(fd.release()) != 0) throw VaultError(sys_error("cannot close " + what, errno));
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

}  // namespace

// Until the rename the old file stays untouched, so a failure up to that point loses nothing.
// libsodium must be ready first, as temp_name draws random bytes.
void write_file_atomically(const fs::path& path, std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  const std::string what = "the vault file";
  ensure_parent(path, what);
  const fs::path tmp = temp_name(path);
  write_temp(tmp, bytes, what);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may change errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    throw VaultError(sys_error("cannot replace the vault file", err));
  }
  sync_dir(path.parent_path());
}

// Cleans up after writes that were cut short. Do not run it during a write to the same path: that
// write's temporary file matches too, and its rename would then fail. A folder that cannot be
// listed gives an empty result, not an error.
std::vector<fs::path> remove_leftover_temp_files(const fs::path& path) {
  std::vector<fs::path> removed;
  const std::string prefix = path.filename().string() + ".";
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return removed;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // For `a.bin` the prefix `a.bin.` has 6 characters, so only names of 18 go on to the hex
    // check.
    if (name.size() != prefix.size() + 12 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos) continue;
    std::error_code st_ec;
    // Looks at the entry itself, so a symbolic link to a folder counts as a link and not as a
    // folder.
    const auto st = it->symlink_status(st_ec);
    if (st_ec || fs::is_directory(st)) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
  }
  if (!removed.empty()) sync_dir(dir);
  return removed;
}

namespace {
SecretBuffer read_salt(const fs::path& salt_path, bool create);
}  // namespace

SecretBuffer load_or_create_salt(const fs::path& salt_path) { return read_salt(salt_path, true); }

// Does not create a salt: a new one would give a different key, and the existing vault file would
// not open with it.
SecretBuffer load_salt(const fs::path& salt_path) { return read_salt(salt_path, false); }

namespace {
SecretBuffer read_salt(const fs::path& salt_path, bool create) {
  ensure_sodium();
  // The first round may find no salt and create one. If another process links its own in the
  // meantime, the second round reads that one, so both end up with the same salt.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Non-blocking, so that a named pipe is refused instead of waited on.
    Fd fd(::open(salt_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() >= 0) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) throw VaultError(sys_error("cannot read the salt file", errno));
      if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kSaltSize))
        throw VaultError("the salt file is not exactly 32 bytes");
      SecretBuffer salt(kSaltSize);
      read_all(fd.get(), salt, kSaltSize, "the salt file");
      return salt;
    }
    // Only a missing file may lead to a new salt; one that exists but cannot be opened is
    // reported.
    if (errno != ENOENT) throw VaultError(sys_error("cannot read the salt file", errno));
    if (!create)
      throw VaultError(std::string(kSaltMissingText) + " (" + salt_path.string() +
                       "): the vault file cannot be opened without it");
    if (attempt == 1) break;
    // Missing: write a new salt under a temporary name, then link it into
    // place without replacing a salt that appeared meanwhile.
    try {
      ensure_parent(salt_path, "the salt file");
      SecretBuffer salt(kSaltSize);
      randombytes_buf(salt.data(), salt.size());
      const fs::path tmp = temp_name(salt_path);
      write_temp(tmp, salt.span(), "the salt file");
      // Unlike rename, link fails with EEXIST when the name is taken, so it cannot replace a salt
      // already in use.
      const int rc = ::link(tmp.c_str(), salt_path.c_str());
      const int err = errno;
      ::unlink(tmp.c_str());
      if (rc != 0 && err != EEXIST) throw VaultError(sys_error("link", err));
      if (rc == 0) {
        sync_dir(salt_path.parent_path());
        return salt;
      }
    } catch (const VaultError& e) {
      throw VaultError(std::string("writing the salt file failed: ") + e.what());
    }
  }
  throw VaultError("the salt file could not be read after it was created");
}
}  // namespace

SecretBuffer derive_snapshot_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt) {
  if (salt.size() != kSaltSize) throw VaultError("the salt is not 32 bytes");
  SecretBuffer key(kSnapshotKeySize);
  static const std::uint8_t empty = 0;
  // Two passes over 19456 KiB (19 MiB) with one lane. Changing any of these numbers changes the
  // key, and vault files written before would no longer open. An empty password gets a non-null
  // pointer with length 0.
  const int rc = argon2id_hash_raw(2, 19456, 1, password.empty() ? &empty : password.data(), password.size(),
                                   salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) throw VaultError(std::string("vault key derivation failed: ") + argon2_error_message(rc));
  return key;
}

// Compression has to come before encryption, as encrypted bytes hardly compress.
SecureBytes pack_state(const SnapshotState& state) {
  SecureBytes encoded = encode_state(state);
  // The reader refuses larger states; writing one would lose the vault.
  if (encoded.size() > kMaxStateSize) throw VaultError("the vault is too large to be saved");
  return lz4::compress(encoded);  // `encoded` is wiped as it goes
}

namespace {

// "PARTI", the version, then the age file that `encrypt` makes.
std::vector<std::uint8_t> framed(const std::function<std::vector<std::uint8_t>()>& encrypt) {
  std::vector<std::uint8_t> out(kMagic, kMagic + sizeof kMagic);
  // Low byte first, as decode_snapshot reads it: 0x0102 would be stored as 02 01. Magic and
  // version together take 7 bytes, which is where the encrypted part starts.
  out.push_back(static_cast<std::uint8_t>(kSnapshotVersion & 0xff));
  out.push_back(static_cast<std::uint8_t>(kSnapshotVersion >> 8));
  const auto body = encrypt();
  out.insert(out.end(), body.begin(), body.end());
  // Likewise for the file itself (incompressible contents grow a little).
  if (out.size() > kMaxSnapshotFileSize) throw VaultError("the vault file would be too large to be saved");
  return out;
}

}  // namespace

std::vector<std::uint8_t> seal_snapshot(std::span<const std::uint8_t> packed, std::span<const std::uint8_t> key,
                                        unsigned work_factor) {
  return framed([&] { return age::encrypt(key, packed, work_factor); });
}

// The header is moved into the encryption, so one call uses it up; framed runs the function just
// once.
std::vector<std::uint8_t> seal_snapshot_with(std::span<const std::uint8_t> packed, age::PreparedHeader header) {
  return framed([&] { return age::encrypt_with(std::move(header), packed); });
}

std::vector<std::uint8_t> encode_snapshot(const SnapshotState& state, std::span<const std::uint8_t> key,
                                          unsigned work_factor) {
  const SecureBytes packed = pack_state(state);
  return seal_snapshot(packed, key, work_factor);
}

SnapshotState decode_snapshot(std::span<const std::uint8_t> file, std::span<const std::uint8_t> key,
                              const ReadLimits& limits) {
  // Must precede the reads of bytes 0 to 6 below, so kMinSnapshotSize may not drop under 7.
  if (file.size() < kMinSnapshotSize) throw VaultError("the vault file is too short");
  if (file.size() > limits.max_file_size) throw VaultError("the vault file is too large");
  if (std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) throw VaultError("the file is not a Zelvor vault file");
  const unsigned version = file[5] | (file[6] << 8);
  if (version != kSnapshotVersion)
    throw VaultError("unsupported vault file version " + std::to_string(version));
  // Stands outside the try blocks, so a decryption error keeps its own text and is not reported as
  // damaged contents.
  age::Decrypted d = age::decrypt(key, file.subspan(7), limits.max_work_factor);
  SecureBytes state_bytes;
  try {
    state_bytes = lz4::decompress(d.plaintext, limits.max_state_size);
  } catch (const VaultError& e) {
    throw VaultError(std::string("the vault file's contents are damaged: ") + e.what());
  }
  // The packed state is as secret as the state itself and is not needed once unpacked.
  wipe(d.plaintext.data(), d.plaintext.size());
  try {
    return decode_state(state_bytes);
  } catch (const VaultError& e) {
    throw VaultError(std::string("the vault file's contents are damaged: ") + e.what());
  }
}

SnapshotState read_snapshot(const fs::path& path, std::span<const std::uint8_t> key, const ReadLimits& limits) {
  // Non-blocking, so that a named pipe is refused instead of waited on.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    // A missing file reads as an empty state, which is how a new vault begins. Other errors must
    // throw, or an unreadable vault would look empty and could be overwritten by the next save.
    if (errno == ENOENT) return SnapshotState{};
    throw VaultError(sys_error("cannot open the vault file", errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw VaultError(sys_error("cannot read the vault file", errno));
  if (!S_ISREG(st.st_mode)) throw VaultError("the vault path is not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kMinSnapshotSize) throw VaultError("the vault file is too short");
  // Checked before the buffer is allocated, so an oversized file costs no memory. decode_snapshot
  // repeats it for callers that bring their own bytes.
  if (size > limits.max_file_size) throw VaultError("the vault file is too large");
  std::vector<std::uint8_t> file(static_cast<std::size_t>(size));
  read_all(fd.get(), file, file.size(), "the vault file");
  return decode_snapshot(file, key, limits);
}

// The file is complete in memory before the disk is touched, so an error in encoding or encrypting
// leaves the old vault as it was.
void write_snapshot(const SnapshotState& state, const fs::path& path, std::span<const std::uint8_t> key,
                    unsigned work_factor) {
  const auto bytes = encode_snapshot(state, key, work_factor);
  write_file_atomically(path, bytes);
}

}  // namespace zelvor::vault
