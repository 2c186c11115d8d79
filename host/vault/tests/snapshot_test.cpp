/*
 * Checks the chain that opens a vault: a password and a salt file give a key, and that key seals
 * or opens a snapshot file. The key is compared with libargon2's own result, reading is tried on a
 * committed fixture, and writing on files in temporary folders. Refusals are checked by catching
 * the VaultError and looking for a phrase in its message, so changing the wording of those
 * messages can break tests here. A file opens only with the key it was sealed with, so tests that
 * write and read back must keep both the password and the salt file.
 */
#include <zelvor/vault/lz4.hpp>
#include <zelvor/vault/snapshot.hpp>

#include "fixture_records.hpp"
#include "reference_argon2.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace zelvor::vault {
namespace {

using test::ByteVec;
using test::TempDir;
namespace fs = std::filesystem;

// The macro must expand to a string literal, as it is joined to "/v3" by the compiler.
const fs::path kFixtureDir = VAULT_FIXTURE_DIR "/v3";
constexpr unsigned kFast = 10;  // work factor for files this test writes itself

// Returns a view into s, so the string must outlive each use of the span.
std::span<const std::uint8_t> text_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The first call for a path creates the salt file and later calls read it, so the same password
// gives the same key until that file is removed.
SecretBuffer key_for(const std::string& password, const fs::path& salt_path) {
  SecretBuffer salt = load_or_create_salt(salt_path);
  return derive_snapshot_key(text_bytes(password), salt.span());
}

// The mask drops the file type bits: 0100600 for a regular file becomes 0600. A failed stat gives
// 0, which does not match the modes expected here.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Returns the message of a VaultError, or an empty text when f throws nothing, in which no
// expected phrase can be found. Another kind of exception passes through and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const VaultError& e) {
    return e.what();
  }
  return "";
}

TEST(SnapshotKey, IsArgon2idV13With19456KiBTwoPassesOneLane) {
  const auto salt = fixture::salt();
  SecretBuffer key = derive_snapshot_key(text_bytes(fixture::kPassword), salt);
  std::uint8_t expected[32];
  // Checked before the bytes are compared, so that a fixture salt of another length stops the test
  // here.
  ASSERT_EQ(salt.size(), 32u);
  ASSERT_TRUE(test::reference_key(fixture::kPassword, salt, expected));
  EXPECT_EQ(ByteVec(key.data(), key.data() + 32), ByteVec(expected, expected + 32));
  // Password bytes are taken exactly as given.
  const std::string spaced = fixture::kPassword + " ";
  // One trailing space must change the key, which shows that the password is not trimmed.
  SecretBuffer other = derive_snapshot_key(text_bytes(spaced), salt);
  EXPECT_NE(ByteVec(key.data(), key.data() + 32), ByteVec(other.data(), other.data() + 32));
}

TEST(SaltFile, IsCreatedOnceWithThirtyTwoBytesReadableByTheUserOnly) {
  TempDir dir;
  // Neither parent folder exists yet, so the call has to make both.
  const fs::path salt = dir.path() / "not" / "yet" / "salt.txt";
  SecretBuffer first = load_or_create_salt(salt);
  ASSERT_EQ(fs::file_size(salt), 32u);
  EXPECT_EQ(mode_of(salt), 0600u);
  EXPECT_EQ(test::read_file(salt), ByteVec(first.data(), first.data() + 32));
  // The second call must return the stored bytes; a fresh salt here would lock the user out of an
  // existing vault.
  SecretBuffer again = load_or_create_salt(salt);
  EXPECT_EQ(ByteVec(again.data(), again.data() + 32), ByteVec(first.data(), first.data() + 32));
  // No temporary file may stay behind next to the salt.
  EXPECT_TRUE(test::other_files(salt.parent_path(), {"salt.txt"}).empty());
}

TEST(SaltFile, WrongSizesAndUnwritablePlacesFail) {
  TempDir dir;
  struct Case {
    const char* name;
    // Run inside the loop, so each case sets up its path just before it is tried. The cases use
    // different names in one folder and so do not disturb each other.
    std::function<fs::path()> make;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty", [&] { test::write_file(dir / "a", {}); return dir / "a"; }, "exactly 32 bytes"},
      {"31 bytes", [&] { test::write_file(dir / "b", ByteVec(31, 1)); return dir / "b"; }, "exactly 32 bytes"},
      {"33 bytes", [&] { test::write_file(dir / "c", ByteVec(33, 1)); return dir / "c"; }, "exactly 32 bytes"},
      {"a folder", [&] { fs::create_directory(dir / "d"); return dir / "d"; }, "exactly 32 bytes"},
      // Opening a named pipe would wait for a writer that never comes.
      {"a named pipe", [&] { ::mkfifo((dir / "f").c_str(), 0600); return dir / "f"; }, "exactly 32 bytes"},
      {"under a regular file", [&] { test::write_file(dir / "e", ByteVec(1, 1)); return dir / "e" / "salt.txt"; },
       "salt file"},
      // Even root cannot create files in /proc.
      {"in a folder that takes no files", [] { return fs::path("/proc/zelvor-salt.txt"); },
       "writing the salt file failed"},
      {"in a folder that cannot be made", [] { return fs::path("/proc/zelvor-none/salt.txt"); },
       "writing the salt file failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = c.make();
    const std::string err = error_of([&] { load_or_create_salt(p); });
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

TEST(SnapshotFile, CommittedFixtureOpensWithItsPasswordAndSalt) {
  // The committed salt file must be present, as another salt would give a key that cannot open the
  // fixture.
  SecretBuffer key = key_for(fixture::kPassword, kFixtureDir / "salt.txt");
  const SnapshotState s = read_snapshot(kFixtureDir / "zelvor.hold", key.span());
  EXPECT_EQ(s, fixture::state());
  EXPECT_EQ(s.clients.at(client_id("zelvor")).store.created, fixture::kCreated);
  // The fixture is the production shape: "PARTI", version 3, work factor 19.
  const ByteVec file = test::read_file(kFixtureDir / "zelvor.hold");
  // The version is two bytes with the low one first, so 3 is 03 00. The length 7 is given because
  // the literal's last byte is a NUL.
  EXPECT_EQ(std::string(file.begin(), file.begin() + 7), std::string("PARTI\x03\x00", 7));
  EXPECT_EQ(std::string(file.begin() + 7 + 54, file.begin() + 7 + 58), " 19\n");
}

TEST(SnapshotFile, CommittedFixtureRefusesAWrongPassword) {
  SecretBuffer key = key_for("123456", kFixtureDir / "salt.txt");
  const std::string err = error_of([&] { read_snapshot(kFixtureDir / "zelvor.hold", key.span()); });
  EXPECT_NE(err.find("wrong password"), std::string::npos) << err;
}

TEST(SnapshotFile, MalformedFilesAreRefusedBeforeDecryption) {
  const ByteVec good = test::read_file(kFixtureDir / "zelvor.hold");
  const ByteVec key(32, 0);  // never reached: each case fails before scrypt
  // Overwrites bytes in place and keeps the length, so an edited file cannot fail for being too
  // short. The edit must end within the file.
  auto edited = [&](std::size_t at, const std::string& s) {
    ByteVec f = good;
    std::copy(s.begin(), s.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
    return f;
  };
  struct Case {
    const char* name;
    ByteVec file;
    const char* error;
  };
  // The digits of the work factor start at 7 + 55, after the space at 7 + 54. Writing "24" swaps
  // the two digits, while "190" also overwrites the newline that ends them. The bytes 03 01 read
  // as 0x0103, which a check of the low byte alone would take for version 3.
  const std::vector<Case> cases = {
      {"172 bytes", ByteVec(good.begin(), good.begin() + 172), "too short"},
      {"empty", {}, "too short"},
      {"version 2", edited(5, std::string("\x02\x00", 2)), "version 2"},
      {"version 0x0103", edited(5, std::string("\x03\x01", 2)), "version"},
      {"wrong magic", edited(0, "parti"), "not a Zelvor vault"},
      {"work factor 24", edited(7 + 55, "24"), "work factor 24"},
      {"work factor of three digits", edited(7 + 55, "190"), "header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = error_of([&] { decode_snapshot(c.file, key); });
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

TEST(SnapshotFile, DamagedContentsAreRefused) {
  const ByteVec key(32, 7);
  struct Case {
    const char* name;
    ByteVec packed;
  };
  // These contents are sealed with the right key, so decryption succeeds and the damage shows only
  // afterwards. In the second block the token 0x14 announces one literal, 'a', and a match of 4 +
  // 4 = 8 bytes; its offset of 0 is invalid in LZ4.
  const std::vector<Case> cases = {
      {"empty block", {}},
      {"offset 0", {0x14, 'a', 0x00, 0x00}},
      {"state too short", test::plain(lz4::compress(ByteVec{1, 2, 3}))},
      {"state with trailing bytes", test::plain(lz4::compress(ByteVec(9, 0)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteVec file = seal_snapshot(c.packed, key, kFast);
    const std::string err = error_of([&] { decode_snapshot(file, key); });
    EXPECT_NE(err.find("damaged"), std::string::npos) << err;
  }
  // 5000 equal bytes compress to a small block, so the state limit of 4096 has to be applied to
  // the unpacked size.
  const ByteVec big = seal_snapshot(test::plain(lz4::compress(ByteVec(5000, 0))), key, kFast);
  ReadLimits limits;
  limits.max_state_size = 4096;
  EXPECT_NE(error_of([&] { decode_snapshot(big, key, limits); }).find("size limit"), std::string::npos);
  // Back to the defaults, so that only the file limit, one byte below the real size, can cause the
  // next refusal.
  limits = {};
  limits.max_file_size = big.size() - 1;
  EXPECT_NE(error_of([&] { decode_snapshot(big, key, limits); }).find("too large"), std::string::npos);
}

TEST(SnapshotFile, SaveAndOpenRoundTripThroughARealFile) {
  TempDir dir;
  // The "data" folder does not exist yet, so the first save must create it.
  const fs::path path = dir.path() / "data" / "zelvor.hold";
  SecretBuffer key = key_for("246810", dir / "salt.txt");
  EXPECT_EQ(read_snapshot(path, key.span()), SnapshotState{});  // missing file: empty vault
  // Reading a missing vault must not create one.
  EXPECT_FALSE(fs::exists(path));
  write_snapshot(fixture::state(), path, key.span(), kFast);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(test::other_files(path.parent_path(), {"zelvor.hold"}).empty());
  EXPECT_EQ(read_snapshot(path, key.span()), fixture::state());
  // A second save replaces the file whole.
  SnapshotState more = fixture::state();
  more.clients.begin()->second.store.records[test::sbytes("zelvor_sk")].value = test::sbytes("new");
  write_snapshot(more, path, key.span(), kFast);
  EXPECT_EQ(read_snapshot(path, key.span()), more);
  EXPECT_TRUE(test::other_files(path.parent_path(), {"zelvor.hold"}).empty());
  // A folder in place of the vault file is an error, unlike a missing file, which reads as an
  // empty vault.
  EXPECT_NE(error_of([&] { read_snapshot(dir.path(), key.span()); }), "");
}

TEST(SnapshotFile, AVaultPathThatIsANamedPipeIsRefused) {
  TempDir dir;
  const fs::path path = dir.path() / "zelvor.hold";
  // With no writer on the pipe, an ordinary blocking open for reading would hang, so the refusal
  // must come without waiting for one.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const ByteVec key(32, 7);
  const std::string err = error_of([&] { read_snapshot(path, key); });
  EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
}

// The fixture's state saved to a vault file in a fresh folder.
struct SavedVault {
  // The path and the key are initialised from dir, so dir must be declared before them.
  TempDir dir;
  fs::path path = dir.path() / "zelvor.hold";
  SecretBuffer key = key_for("246810", dir / "salt.txt");
  ByteVec saved;

  SavedVault() {
    write_snapshot(fixture::state(), path, key.span(), kFast);
    saved = test::read_file(path);
  }
  // The file is still byte for byte the one saved, with no other file left beside it.
  void expect_unchanged() const {
    EXPECT_TRUE(test::read_file(path) == saved);  // not printed: it may be megabytes
    // The salt file is listed as well because making the key put it in the same folder.
    EXPECT_TRUE(test::other_files(dir.path(), {"zelvor.hold", "salt.txt"}).empty());
  }
};

TEST(SnapshotFile, ASaveThatFailsMidwayLeavesTheOldFileByteIdentical) {
  SavedVault v;

  // The child writes under a file size limit: the write stops partway as
  // it would on a full disk.
  SnapshotState bigger = fixture::state();
  bigger.clients.begin()->second.store.records[test::sbytes("big")].value = SecureBytes(4096, 1);
  // The size limit is set in a child process so that the test process can go on writing files. The
  // child leaves through _exit, which skips destructors, so its copy of the TempDir does not
  // delete the folder the parent still needs.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal kills the process at the limit. When it is ignored, the write returns
    // an error that the save can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{200, 200};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The exit code carries the result to the parent: 0 for the expected error, 3 for another
    // VaultError, 4 if the save went through.
    try {
      write_snapshot(bigger, v.path, v.key.span(), kFast);
    } catch (const VaultError& e) {
      ::_exit(std::string(e.what()).find("cannot write the vault file") != std::string::npos ? 0 : 3);
    }
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code means something only when the child ended normally and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  v.expect_unchanged();
  EXPECT_EQ(read_snapshot(v.path, v.key.span()), fixture::state());
}

// A save never writes a file that the reader refuses for its size: the
// previous file stays, and the save fails.
TEST(SnapshotFile, AVaultTooLargeToOpenAgainIsNotSaved) {
  SavedVault v;
  struct Case {
    const char* name;
    std::size_t size;
    bool random;
  };
  // In the first case the value alone fills the state limit, so the fixture's other records push
  // it over. In the second, 4096 bytes are left for those records, and random data does not
  // compress, so the file stays about as large as the state.
  const std::vector<Case> cases = {
      {"state above the state limit", kMaxStateSize, false},
      {"state within its limit, file above the file limit", kMaxStateSize - 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotState big = fixture::state();
    SecureBytes value(c.size, 0);
    if (c.random) randombytes_buf(value.data(), value.size());
    big.clients.begin()->second.store.records[test::sbytes("big")].value = std::move(value);
    const std::string err = error_of([&] { write_snapshot(big, v.path, v.key.span(), kFast); });
    EXPECT_NE(err.find("too large"), std::string::npos) << err;
    v.expect_unchanged();
  }
}

TEST(SnapshotFile, ANewSaltMakesTheOldVaultUnopenable) {
  TempDir dir;
  const fs::path salt = dir / "salt.txt";
  const fs::path path = dir / "zelvor.hold";
  {
    SecretBuffer key = key_for("135790", salt);
    write_snapshot(fixture::state(), path, key.span(), kFast);
    EXPECT_EQ(read_snapshot(path, key.span()), fixture::state());
  }
  // Kept before the removal, to show below that the new salt really differs.
  const ByteVec old_salt = test::read_file(salt);
  fs::remove(salt);
  // The password is the same as before, so the new salt alone changes the key. The reader reports
  // this as a wrong password.
  SecretBuffer key = key_for("135790", salt);
  EXPECT_TRUE(fs::exists(salt));
  EXPECT_NE(test::read_file(salt), old_salt);
  const std::string err = error_of([&] { read_snapshot(path, key.span()); });
  EXPECT_NE(err.find("wrong password"), std::string::npos) << err;
}

}  // namespace
}  // namespace zelvor::vault
