/*
 * Drives the vault plugin through its command entry point, against real files in a temporary
 * folder, and checks answers, order and what reaches the disk. send() posts a command and hands
 * back its pending answer, call() also waits for it, and Folders supplies the paths and the
 * plugin's options. Where timing matters, gates passed in as hooks stop a file write or a header
 * run until the test lets it go on. What was saved is read back by another plugin or straight from
 * the file, so that state held in memory cannot stand in for a missing write.
 */
#include <zelvor/vault/plugin.hpp>
#include <zelvor/vault/snapshot.hpp>

#include "test_util.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <condition_variable>
#include <future>
#include <optional>
#include <set>
#include <mutex>
#include <thread>

namespace zelvor::vault {
namespace {

using shell::Json;
using test::Answer;
using test::TempDir;
using test::TestResponder;
namespace fs = std::filesystem;

struct Pending {
  // Shared, so that one answer can be read more than once and copies of a Pending see the same
  // one; a plain future gives its value up on the first get().
  std::shared_future<Answer> f;
  Answer get() const { return f.get(); }
  // A wait of zero only polls, so a test can show that an answer is still outstanding without
  // blocking on it.
  bool ready() const { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

// Returns once handle() has taken the command, without waiting for the answer. Several sends in a
// row therefore queue up in the order they are made, which the ordering tests build on.
Pending send(VaultPlugin& p, const std::string& cmd, Json args) {
  auto r = std::make_shared<TestResponder>();
  shell::Invocation inv;
  // The invocation carries the prefixed name, such as plugin:vault|save, while handle() is given
  // the bare one, save.
  inv.cmd = "plugin:vault|" + cmd;
  inv.payload.value = std::move(args);
  inv.window_label = "main";
  inv.responder = r;
  EXPECT_TRUE(p.handle(cmd, std::move(inv))) << cmd;
  return Pending{r->future()};
}

// Blocks until the answer is there. A command that cannot be answered before this same thread
// opens a gate must go through send() instead, or the test hangs.
Answer call(VaultPlugin& p, const std::string& cmd, Json args) { return send(p, cmd, std::move(args)).get(); }

Json bytes_json(const std::string& s) {
  Json a = Json::array();
  // The unsigned type matters: a byte of 0x80 or more must become 128 to 255, where a signed char
  // could give a negative number, which the plugin refuses. "v1" becomes [118,49], and an empty
  // string an empty array, not null.
  for (unsigned char c : s) a.push_back(c);
  return a;
}

// Holds a plugin's first vault write, made with `hook()` as its before-write
// step, until `release()`; `wait_started()` returns once that write has begun.
class FirstWriteGate {
 public:
  // The function keeps a pointer to this gate, so the gate has to outlive the plugin. Tests
  // declare it before the plugin, which destroys it after.
  std::function<void()> hook() {
    return [this] {
      // Later writes pass straight through. The count also keeps set_value() to one call, since a
      // second on the same promise throws.
      if (writes_++ == 0) {
        started_.set_value();
        released_.wait();
      }
    };
  }
  // Good for one call per gate: get_future() throws when asked a second time. A write that began
  // before this call is still noticed, because the promise keeps its state.
  void wait_started() { started_.get_future().wait(); }
  void release() { release_.set_value(); }

 private:
  std::promise<void> started_, release_;
  // Initialised from release_, which must therefore stay declared above it.
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<int> writes_{0};
};

// A data folder, a fallback folder and a salt file in a fresh temp folder.
struct Folders {
  // First on purpose: the paths below are built from it in the order of declaration. They are only
  // names at this point; no folder or file is made for them here.
  TempDir dir;
  fs::path data = dir.path() / "roaming" / "data";
  fs::path fallback = dir.path() / "fallback";
  fs::path salt = dir.path() / "local" / "salt.txt";
  fs::path vault = data / "zelvor.hold";
  // Read each time the data folder is resolved, so a test can switch it on and off under a running
  // plugin.
  bool data_dir_fails = false;

  // Each call makes a separate plugin over the same paths, which is how tests reopen a vault. The
  // default work factor of 2^10 keeps key derivation quick; tests that need slow runs pass 14 or
  // 19. The resolvers refer to this object, so it must outlive the plugin.
  std::shared_ptr<VaultPlugin> plugin(unsigned log_n = 10, std::function<void()> before_write = {},
                                      std::optional<std::size_t> prepared_headers = {},
                                      std::function<void()> before_header = {}) {
    VaultPluginOptions o;
    o.scrypt_log_n = log_n;
    // Zero is a real choice here, a plugin without a stock, so only an absent value leaves the
    // option at its default.
    if (prepared_headers) o.prepared_headers = *prepared_headers;
    o.before_write = std::move(before_write);
    o.before_header = std::move(before_header);
    o.fallback_dir_resolver = [this] { return shell::Result<fs::path>::ok(fallback); };
    return make_vault_plugin(
        salt,
        [this] {
          return data_dir_fails ? shell::Result<fs::path>::err("no data folder")
                                : shell::Result<fs::path>::ok(data);
        },
        o);
  }
  Json at(std::initializer_list<std::pair<const std::string, Json>> extra = {}) const {
    Json j = {{"snapshotPath", vault.string()}};
    // Extra entries are set after the path, so one named snapshotPath would replace it.
    // at({{"password", "1"}}) gives an object with both the path and the password.
    for (const auto& [k, v] : extra) j[k] = v;
    return j;
  }
};

// Record `key` of the client "zelvor" as a fresh plugin reads it from the
// vault file under `password` (null when the file does not open with it).
Json reread(Folders& s, const std::string& key, const std::string& password = "1") {
  auto q = s.plugin();
  if (!call(*q, "initialize", s.at({{"password", password}})).ok) return nullptr;
  // An absent record is also answered with null, so null alone does not tell a wrong password from
  // a missing key. Callers compare with the value they expect. The client needs no load_client
  // before it is read.
  return call(*q, "get_store_record", s.at({{"client", "zelvor"}, {"key", key}})).value;
}

TEST(VaultPlugin, CreatesSavesAndReopensTheVaultWithTheProductionWorkFactor) {
  Folders s;
  const std::vector<std::pair<std::string, std::string>> records = {
      {"zelvor_sk", std::string(64, 'a')},
      {"zelvor_db_encryption_key", std::string(64, 'b')},
      {"zelvor_mls_state", R"({"groups":{}})"},
      {"zelvor_deleted_groups", "[]"},
  };
  {
    // This plugin lives only inside the block. It is closed before the second one opens the file,
    // so the later checks see what was written and not what was held.
    auto p = s.plugin(19);
    EXPECT_TRUE(call(*p, "initialize", s.at({{"password", "111222"}})).ok);
    EXPECT_TRUE(fs::exists(s.salt));
    // A new vault has no clients: loading one fails until it has been created.
    EXPECT_FALSE(call(*p, "load_client", s.at({{"client", "zelvor"}})).ok);
    EXPECT_TRUE(call(*p, "create_client", s.at({{"client", "zelvor"}})).ok);
    // Creating a client that exists is an error and does not empty it.
    const Answer again = call(*p, "create_client", s.at({{"client", "zelvor"}}));
    EXPECT_FALSE(again.ok);
    // Asking for a record that does not exist succeeds with null; only a missing client or a bad
    // request is a failure.
    EXPECT_EQ(call(*p, "get_store_record", s.at({{"client", "zelvor"}, {"key", "zelvor_sk"}})).value, Json());
    for (const auto& [k, v] : records)
      EXPECT_TRUE(call(*p, "save_store_record",
                       s.at({{"client", "zelvor"}, {"key", k}, {"value", bytes_json(v)}})).ok);
    EXPECT_FALSE(fs::exists(s.vault));  // nothing is written before `save`
    EXPECT_TRUE(call(*p, "save", s.at()).ok);
    ASSERT_TRUE(fs::exists(s.vault));
    struct stat st {};
    ::stat(s.vault.c_str(), &st);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  auto p = s.plugin(19);
  const Answer wrong = call(*p, "initialize", s.at({{"password", "999999"}}));
  EXPECT_FALSE(wrong.ok);
  EXPECT_TRUE(wrong.value.is_string());
  // The error text travels back to the caller, so it must not repeat the password that was tried.
  EXPECT_EQ(wrong.value.get<std::string>().find("999999"), std::string::npos);
  // A failed open does not block the plugin: the right password works on the next try.
  EXPECT_TRUE(call(*p, "initialize", s.at({{"password", "111222"}})).ok);
  EXPECT_TRUE(call(*p, "load_client", s.at({{"client", "zelvor"}})).ok);
  for (const auto& [k, v] : records)
    EXPECT_EQ(call(*p, "get_store_record", s.at({{"client", "zelvor"}, {"key", k}})).value, bytes_json(v)) << k;
  EXPECT_EQ(call(*p, "get_store_record", s.at({{"client", "zelvor"}, {"key", "zelvor_none"}})).value, Json());
}

TEST(VaultPlugin, AcceptsOnlyTheApplicationsOwnVaultPath) {
  Folders s;
  auto p = s.plugin();
  // Made beforehand, so that no path is refused merely because the folder is missing, and so that
  // it can be listed afterwards.
  fs::create_directories(s.data);
  // Each entry differs from the accepted path in its own way. The one through .. leads to the very
  // same file and is still refused, so a caller has to send the path in its plain form.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"another file in the data folder", (s.data / "other.hold").string()},
      {"the vault name in another folder", (s.dir.path() / "zelvor.hold").string()},
      {"the salt file", s.salt.string()},
      {"a relative path", "zelvor.hold"},
      {"a path through ..", (s.data / ".." / "data" / "zelvor.hold").string()},
      {"a system file", "/etc/passwd"},
      {"the data folder itself", s.data.string()},
  };
  for (const auto& [name, path] : refused) {
    SCOPED_TRACE(name);
    const Answer a = call(*p, "initialize", {{"snapshotPath", path}, {"password", "1"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(call(*p, "save", {{"snapshotPath", path}}).ok, false);
  }
  EXPECT_FALSE(fs::exists(s.salt));  // refused before anything was touched
  // The data folder was empty at the start and must still be: no lock, temporary or vault file may
  // come from a refused request.
  EXPECT_TRUE(test::other_files(s.data, {}).empty());
  EXPECT_FALSE(fs::exists(s.dir.path() / "zelvor.hold"));

  // The fallback folder is accepted, also when the data folder cannot be
  // resolved; the data folder's path then is not.
  s.data_dir_fails = true;
  const std::string fallback = (s.fallback / "zelvor.hold").string();
  EXPECT_TRUE(call(*p, "initialize", {{"snapshotPath", fallback}, {"password", "1"}}).ok);
  EXPECT_FALSE(call(*p, "initialize", s.at({{"password", "1"}})).ok);
  // The failure is not remembered: once the folder resolves again, the same plugin takes its path.
  s.data_dir_fails = false;
  EXPECT_TRUE(call(*p, "initialize", s.at({{"password", "1"}})).ok);
}

// The first write takes r0 and is held at the gate. Saves 1 to 9 arrive meanwhile and cannot join
// it, since it has already begun, but one further write holds all their changes. Ten saves thus
// cost two writes.
TEST(VaultPlugin, SavesRequestedDuringAWriteShareOneLaterWrite) {
  Folders s;
  FirstWriteGate gate;
  auto p = s.plugin(10, gate.hook());
  ASSERT_TRUE(call(*p, "initialize", s.at({{"password", "1"}})).ok);
  ASSERT_TRUE(call(*p, "create_client", s.at({{"client", "zelvor"}})).ok);
  std::vector<Pending> writes, saves;
  // The record goes before its save, so each save has a change of its own to cover. Both are sent
  // without waiting, because the save's answer comes only after the gate opens.
  auto write_and_save = [&](int i) {
    writes.push_back(send(*p, "save_store_record",
                          s.at({{"client", "zelvor"}, {"key", "r" + std::to_string(i)},
                                {"value", bytes_json("v" + std::to_string(i))}})));
    saves.push_back(send(*p, "save", s.at()));
  };
  write_and_save(0);
  gate.wait_started();  // the first write has begun and is held
  for (int i = 1; i < 10; ++i) write_and_save(i);
  // Commands run in order: once this read is answered, all twenty ran.
  EXPECT_EQ(call(*p, "get_store_record", s.at({{"client", "zelvor"}, {"key", "r9"}})).value, bytes_json("v9"));
  // Changes to records are answered while the file write is held: only the saves wait for the
  // disk.
  for (auto& w : writes) EXPECT_TRUE(w.ready() && w.get().ok);
  // A save is answered when its data is in the file and not when the request is taken. An early
  // answer here would promise something not yet written.
  for (auto& sv : saves) EXPECT_FALSE(sv.ready());
  gate.release();
  for (auto& sv : saves) EXPECT_TRUE(sv.get().ok);
  EXPECT_EQ(p->snapshot_writes(), 2u);  // not ten
  // Closed first, so that the next plugin opens a file nobody is still writing.
  p.reset();

  auto q = s.plugin();
  ASSERT_TRUE(call(*q, "initialize", s.at({{"password", "1"}})).ok);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(call(*q, "get_store_record", s.at({{"client", "zelvor"}, {"key", "r" + std::to_string(i)}})).value,
              bytes_json("v" + std::to_string(i)));
}

TEST(VaultPlugin, RecordsAreRemovedAndBadArgumentsFail) {
  Folders s;
  auto p = s.plugin();
  // Without an initialize there is no vault for the path, and commands fail instead of opening one
  // themselves.
  EXPECT_FALSE(call(*p, "load_client", s.at({{"client", "zelvor"}})).ok);  // before initialize
  EXPECT_FALSE(call(*p, "save", s.at()).ok);
  ASSERT_TRUE(call(*p, "initialize", s.at({{"password", "1"}})).ok);
  EXPECT_FALSE(call(*p, "get_store_record", s.at({{"client", "zelvor"}, {"key", "k"}})).ok);  // no such client
  ASSERT_TRUE(call(*p, "create_client", s.at({{"client", "zelvor"}})).ok);
  const Json rec = s.at({{"client", "zelvor"}, {"key", "k"}});
  ASSERT_TRUE(call(*p, "save_store_record", s.at({{"client", "zelvor"}, {"key", "k"}, {"value", bytes_json("x")}})).ok);
  EXPECT_TRUE(call(*p, "remove_store_record", rec).ok);
  EXPECT_EQ(call(*p, "get_store_record", rec).value, Json());
  EXPECT_TRUE(call(*p, "remove_store_record", rec).ok);  // absent: no failure
  ASSERT_TRUE(call(*p, "save_store_record", s.at({{"client", "zelvor"}, {"key", "e"}, {"value", Json::array()}})).ok);
  // An empty value is a record like others and comes back as an empty array, distinct from the
  // null of an absent one.
  EXPECT_EQ(call(*p, "get_store_record", s.at({{"client", "zelvor"}, {"key", "e"}})).value, Json::array());

  // Apart from the last, each entry is a valid request with one thing wrong. Numbers must be
  // refused and not squeezed into a byte, where 256 would turn into 0, -1 into 255 and 1.5 into 1.
  // A lifetime is refused too, not silently dropped. The entry without a path is written out
  // because at() would add one.
  const std::vector<std::pair<std::string, Json>> bad = {
      {"value above 255", s.at({{"client", "zelvor"}, {"key", "k"}, {"value", {1, 256}}})},
      {"negative value", s.at({{"client", "zelvor"}, {"key", "k"}, {"value", {-1}}})},
      {"fractional value", s.at({{"client", "zelvor"}, {"key", "k"}, {"value", {1.5}}})},
      {"text value", s.at({{"client", "zelvor"}, {"key", "k"}, {"value", "abc"}})},
      {"no value", s.at({{"client", "zelvor"}, {"key", "k"}})},
      {"a lifetime", s.at({{"client", "zelvor"}, {"key", "k"}, {"value", {1}}, {"lifetime", {{"secs", 1}}}})},
      {"no key", s.at({{"client", "zelvor"}, {"value", {1}}})},
      {"no client", s.at({{"key", "k"}, {"value", {1}}})},
      {"no path", {{"client", "zelvor"}, {"key", "k"}, {"value", {1}}}},
      {"not an object", Json::array()},
  };
  for (const auto& [name, args] : bad) {
    SCOPED_TRACE(name);
    const Answer a = call(*p, "save_store_record", args);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.value.is_string());
  }
  // The entries with a key all use this one, so even a value stored in part, such as the 1 before
  // the 256, would show here.
  EXPECT_EQ(call(*p, "get_store_record", rec).value, Json());  // nothing was stored by them

  shell::Invocation inv;
  inv.responder = std::make_shared<TestResponder>();
  for (const char* unknown : {"destroy", "remove_secret", "execute_procedure", "save_secret", "nope"})
    EXPECT_FALSE(p->handle(unknown, std::move(inv))) << unknown;
}

// The client was never saved, so it existed only in the held vault. The second initialize drops
// that vault without writing it; a caller that wants to keep changes must save before initialising
// again.
TEST(VaultPlugin, ASecondInitializeReplacesTheVaultHeldForThePath) {
  Folders s;
  auto p = s.plugin();
  ASSERT_TRUE(call(*p, "initialize", s.at({{"password", "1"}})).ok);
  ASSERT_TRUE(call(*p, "create_client", s.at({{"client", "zelvor"}})).ok);
  ASSERT_TRUE(call(*p, "initialize", s.at({{"password", "2"}})).ok);  // no file yet: empty vault
  EXPECT_FALSE(call(*p, "load_client", s.at({{"client", "zelvor"}})).ok);
}

TEST(VaultPlugin, AFailedWriteIsReportedAndTheNextSaveWritesTheChanges) {
  Folders s;
  auto p = s.plugin();
  ASSERT_TRUE(call(*p, "initialize", s.at({{"password", "1"}})).ok);
  ASSERT_TRUE(call(*p, "create_client", s.at({{"client", "zelvor"}})).ok);
  ASSERT_TRUE(call(*p, "save_store_record", s.at({{"client", "zelvor"}, {"key", "k"}, {"value", {7}}})).ok);
  // The data folder's parent is a regular file: the folder cannot be made.
  fs::create_directories(s.data.parent_path().parent_path());
  // The file takes the place of the "roaming" folder, so creating "data" below it fails for root
  // as well, which a permission bit would not achieve.
  test::write_file(s.data.parent_path(), {1});
  const Answer failed = call(*p, "save", s.at());
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.value.is_string());
  fs::remove(s.data.parent_path());
  // No record changes between the two saves. The failed one must therefore have left the changes
  // marked as unsaved, or this one would succeed without writing them.
  EXPECT_TRUE(call(*p, "save", s.at()).ok);
  p.reset();
  EXPECT_EQ(reread(s, "k"), Json({7}));
}

TEST(VaultPlugin, ClosingRunsQueuedCommandsAndSaves) {
  Folders s;
  // Declared outside the block so that the answers can be looked at after the plugin is gone.
  std::vector<Pending> all;
  {
    // Nothing waits for the four commands. Leaving the block drops the plugin while some may still
    // be queued, and closing it has to work through them.
    auto p = s.plugin();
    all.push_back(send(*p, "initialize", s.at({{"password", "1"}})));
    all.push_back(send(*p, "create_client", s.at({{"client", "zelvor"}})));
    all.push_back(send(*p, "save_store_record", s.at({{"client", "zelvor"}, {"key", "k"}, {"value", {9}}})));
    all.push_back(send(*p, "save", s.at()));
  }
  // Asks ready() first and does not wait: closing has returned, so the answers must already be
  // there. A command dropped by the close would fail here instead of hanging.
  for (auto& a : all) EXPECT_TRUE(a.ready() && a.get().ok);
  EXPECT_EQ(reread(s, "k"), Json({9}));
}

// ---- change of password --------------------------------------------------------

const std::vector<std::pair<std::string, std::string>> kFourRecords = {
    {"zelvor_sk", std::string(64, 'a')},
    {"zelvor_db_encryption_key", std::string(64, 'b')},
    {"zelvor_mls_state", R"({"groups":{"g":1}})"},
    {"zelvor_deleted_groups", R"(["x"])"},
};

// ASSERT_TRUE needs a void function and leaves only this one when it fails. The caller runs on, so
// one that depends on the records has to check for a fatal failure, as hold_a_save does.
void store_four(VaultPlugin& p, const Folders& s) {
  for (const auto& [k, v] : kFourRecords)
    ASSERT_TRUE(call(p, "save_store_record", s.at({{"client", "zelvor"}, {"key", k}, {"value", bytes_json(v)}})).ok);
}

// Opens the vault file in a fresh plugin: whether `password` opens it, and
// then whether it holds the four records.
std::pair<bool, bool> opens_with(Folders& s, const std::string& password) {
  // A fresh plugin sees only the file. The second value means something only when the first is
  // true: {true, false} is a vault that opened but lacks the client or has a different record.
  auto q = s.plugin();
  if (!call(*q, "initialize", s.at({{"password", password}})).ok) return {false, false};
  if (!call(*q, "load_client", s.at({{"client", "zelvor"}})).ok) return {true, false};
  bool all = true;
  for (const auto& [k, v] : kFourRecords)
    all = all && call(*q, "get_store_record", s.at({{"client", "zelvor"}, {"key", k}})).value == bytes_json(v);
  return {true, all};
}

TEST(VaultPlugin, AChangeOfPasswordReplacesTheFileAtOnceAndLaterSavesUseTheNewPassword) {
  Folders s;
  auto p = s.plugin();
  ASSERT_TRUE(call(*p, "initialize", s.at({{"password", "old"}})).ok);
  ASSERT_TRUE(call(*p, "create_client", s.at({{"client", "zelvor"}})).ok);
  store_four(*p, s);
  ASSERT_TRUE(call(*p, "save", s.at()).ok);
  const Answer changed = call(*p, "change_password", s.at({{"password", "new"}}));
  ASSERT_TRUE(changed.ok) << changed.value;
  // Checked before any further save, so it is change_password itself that has replaced the file.
  EXPECT_EQ(opens_with(s, "old"), std::make_pair(false, false));
  EXPECT_EQ(opens_with(s, "new"), std::make_pair(true, true));
  // The new file must have taken the old one's place with no temporary file left beside it.
  EXPECT_TRUE(test::other_files(s.data, {"zelvor.hold"}).empty());
  // The held vault goes on under the new password.
  ASSERT_TRUE(call(*p, "save_store_record", s.at({{"client", "zelvor"}, {"key", "later"}, {"value", {5}}})).ok);
  ASSERT_TRUE(call(*p, "save", s.at()).ok);
  EXPECT_EQ(reread(s, "later", "new"), Json({5}));
}

TEST(VaultPlugin, AChangeOfPasswordWritesAVaultNeverSavedBefore) {
  Folders s;
  auto p = s.plugin();
  ASSERT_TRUE(call(*p, "initialize", s.at({{"password", "old"}})).ok);
  ASSERT_TRUE(call(*p, "create_client", s.at({{"client", "zelvor"}})).ok);
  store_four(*p, s);
  // There is no save before or after this: the change alone must put the records held in memory on
  // disk, although there is no older file to replace.
  ASSERT_TRUE(call(*p, "change_password", s.at({{"password", "new"}})).ok);
  EXPECT_EQ(opens_with(s, "new"), std::make_pair(true, true));
}

// Each case breaks one step of the change, expects an error, undoes the damage and then looks at
// the vault twice: the file as the failure left it, and the file after one more save by the same
// plugin. The second look shows that the held key went back to the old one as well.
TEST(VaultPlugin, AFailedChangeOfPasswordLeavesTheOldVaultInPlaceAndInUse) {
  struct Case {
    std::string name;
    std::function<void(Folders&)> breaks, mends;
    bool write_fails = false;  // the file write itself fails (at its start)
  };
  std::vector<Case> cases = {
      {"the salt file is damaged", [](Folders& s) { test::write_file(s.salt, {1, 2, 3}); }, [](Folders&) {}},
      {"the vault file cannot be written", [](Folders&) {}, [](Folders&) {}, true},
  };
  // Mode 0500 lets the folder be listed and entered, but no file can be created in it.
  if (::geteuid() != 0)  // root writes into a read-only folder anyway
    cases.push_back({"the data folder is read-only", [](Folders& s) { ::chmod(s.data.c_str(), 0500); },
                     [](Folders& s) { ::chmod(s.data.c_str(), 0700); }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folders s;
    // Atomic because the hook runs on another thread than the test. It is declared before the
    // plugin that refers to it, so it is still there while the plugin closes.
    std::atomic<bool> fail_write{false};
    auto p = s.plugin(10, [&] {
      if (fail_write) throw VaultError("cannot write the vault file: No space left on device");
    });
    ASSERT_TRUE(call(*p, "initialize", s.at({{"password", "old"}})).ok);
    ASSERT_TRUE(call(*p, "create_client", s.at({{"client", "zelvor"}})).ok);
    store_four(*p, s);
    ASSERT_TRUE(call(*p, "save", s.at()).ok);
    // Taken before the damage, as the vault opens only with exactly these bytes. They are written
    // back below in each case, which is also why the damaged salt needs no mending step of its
    // own.
    const auto salt = test::read_file(s.salt);
    c.breaks(s);
    // Set only now, so that the save above, which makes the old vault, goes through.
    fail_write = c.write_fails;
    const Answer a = call(*p, "change_password", s.at({{"password", "new"}}));
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.value.is_string());
    EXPECT_EQ(a.value.get<std::string>().find("new"), std::string::npos);
    fail_write = false;
    c.mends(s);
    test::write_file(s.salt, salt);
    EXPECT_EQ(opens_with(s, "old"), std::make_pair(true, true));
    // A change that fails halfway must also clear away the temporary file it may have begun.
    EXPECT_TRUE(test::other_files(s.data, {"zelvor.hold"}).empty());
    // The held vault still saves under the old password.
    ASSERT_TRUE(call(*p, "save", s.at()).ok);
    EXPECT_EQ(opens_with(s, "old"), std::make_pair(true, true));
    EXPECT_EQ(opens_with(s, "new").first, false);
  }
}

// Three refusals: no vault held for the path, no password given, and a number where text is
// expected. None of them may create the file.
TEST(VaultPlugin, AChangeOfPasswordFailsForAVaultNotHeldOrWithoutPassword) {
  Folders s;
  auto p = s.plugin();
  EXPECT_FALSE(call(*p, "change_password", s.at({{"password", "new"}})).ok);
  ASSERT_TRUE(call(*p, "initialize", s.at({{"password", "old"}})).ok);
  EXPECT_FALSE(call(*p, "change_password", s.at()).ok);
  EXPECT_FALSE(call(*p, "change_password", s.at({{"password", 5}})).ok);
  EXPECT_FALSE(fs::exists(s.vault));
}

// A vault under "old" with the four records, and a save of it that `gate`
// holds in its write; false when a step before the save fails.
bool hold_a_save(VaultPlugin& p, const Folders& s, FirstWriteGate& gate, Pending& save) {
  if (!call(p, "initialize", s.at({{"password", "old"}})).ok) return false;
  if (!call(p, "create_client", s.at({{"client", "zelvor"}})).ok) return false;
  store_four(p, s);
  // A failed assertion in store_four does not throw, so it has to be asked for. Without this the
  // test would go on with records missing.
  if (::testing::Test::HasFatalFailure()) return false;
  // Sent and not called: the answer cannot come before the gate opens, and the caller opens it
  // only after this function has returned.
  save = send(p, "save", s.at());
  gate.wait_started();
  return true;
}

TEST(VaultPlugin, AChangeOfPasswordWaitsForASaveInFlight) {
  Folders s;
  FirstWriteGate gate;
  auto p = s.plugin(10, gate.hook());
  Pending save;
  ASSERT_TRUE(hold_a_save(*p, s, gate, save));
  Pending change = send(*p, "change_password", s.at({{"password", "new"}}));
  // Gives a change that does not wait the time to finish and be caught. A slow machine cannot make
  // the check below fail wrongly, since the gate stays shut.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(change.ready());
  gate.release();
  EXPECT_TRUE(save.get().ok);
  EXPECT_TRUE(change.get().ok);
  // The new password opens the file, so the change was written last. Had the save finished after
  // it, the file would be back under the old one.
  EXPECT_EQ(opens_with(s, "new"), std::make_pair(true, true));
}

// ---- the vault file's deletion, in turn ------------------------------------------

TEST(VaultPlugin, ADeletionAfterASaveInFlightIsNotUndoneAndTheNewPasswordOpens) {
  Folders s;
  FirstWriteGate gate;
  auto p = s.plugin(10, gate.hook());
  Pending save;
  ASSERT_TRUE(hold_a_save(*p, s, gate, save));  // the old vault's write is in flight
  std::promise<bool> deleted;
  // Queued behind the held write. The function refers to locals of this test, which stay alive
  // until its result has been read below.
  p->run_after_saves([&] { deleted.set_value(fs::remove(s.vault)); });
  auto deleted_f = deleted.get_future();
  // The re-key that follows: a new vault under the new password.
  Pending init = send(*p, "initialize", s.at({{"password", "new"}}));
  Pending create = send(*p, "create_client", s.at({{"client", "zelvor"}}));
  Pending write = send(*p, "save_store_record", s.at({{"client", "zelvor"}, {"key", "zelvor_sk"}, {"value", {1, 2}}}));
  Pending save2 = send(*p, "save", s.at());
  // Neither the deletion nor the commands behind it may overtake the write: a file deleted too
  // early would be put back when the old save finishes.
  EXPECT_EQ(deleted_f.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  gate.release();
  EXPECT_TRUE(save.get().ok);
  EXPECT_TRUE(deleted_f.get());  // the old file was there to delete: the write had ended
  EXPECT_TRUE(init.get().ok);
  EXPECT_TRUE(create.get().ok);
  EXPECT_TRUE(write.get().ok);
  EXPECT_TRUE(save2.get().ok);
  p.reset();
  auto q = s.plugin();
  // The old password failing shows that the old vault did not come back, and the record read below
  // shows that the new one was saved after the deletion.
  EXPECT_FALSE(call(*q, "initialize", s.at({{"password", "old"}})).ok);
  ASSERT_TRUE(call(*q, "initialize", s.at({{"password", "new"}})).ok);
  EXPECT_EQ(call(*q, "get_store_record", s.at({{"client", "zelvor"}, {"key", "zelvor_sk"}})).value, Json({1, 2}));
}

// With no save to wait for, the function still takes its place in the queue between the two
// commands and does not run at once on the calling thread.
TEST(VaultPlugin, AnOperationAfterSavesRunsInTheOrderOfTheCommands) {
  Folders s;
  auto p = s.plugin();
  std::vector<std::string> order;
  // The function runs on the plugin's side while the test reads the list, so both take this lock.
  std::mutex mu;
  Pending init = send(*p, "initialize", s.at({{"password", "1"}}));
  p->run_after_saves([&] {
    std::lock_guard lk(mu);
    order.push_back(init.ready() ? "after initialize" : "before initialize");
  });
  Pending create = send(*p, "create_client", s.at({{"client", "zelvor"}}));
  // Commands and such functions share one order, so this answer also means that the function has
  // run.
  EXPECT_TRUE(create.get().ok);
  std::lock_guard lk(mu);
  EXPECT_EQ(order, std::vector<std::string>{"after initialize"});
}

// ---- exit ------------------------------------------------------------------------

TEST(VaultPlugin, FinishWritesTheSavesRequestedBeforeIt) {
  Folders s;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds each write and not just the first; a shared future can be waited on any number of times
  // and lets all through once released.
  auto p = s.plugin(10, [&] { released.wait(); });
  send(*p, "initialize", s.at({{"password", "1"}}));
  send(*p, "create_client", s.at({{"client", "zelvor"}}));
  send(*p, "save_store_record", s.at({{"client", "zelvor"}, {"key", "k"}, {"value", {3}}}));
  Pending save = send(*p, "save", s.at());
  // This thread is about to block inside finish(), so the release has to come from another. The
  // 300 ms leave finish() time to find the save unfinished and print that it waits.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release.set_value();
  });
  testing::internal::CaptureStdout();
  const bool done = p->finish(std::chrono::seconds(20));
  const std::string out = testing::internal::GetCapturedStdout();
  later.join();
  EXPECT_TRUE(done);
  // finish() returning true means that the save has been answered as well as written.
  EXPECT_TRUE(save.ready() && save.get().ok);
  EXPECT_NE(out.find("[vault] Waiting for vault saves to finish before exit"), std::string::npos) << out;
  EXPECT_NE(out.find("[vault] Vault saves finished"), std::string::npos) << out;
  // Nothing new is taken after it.
  EXPECT_FALSE(call(*p, "get_store_record", s.at({{"client", "zelvor"}, {"key", "k"}})).ok);
  EXPECT_EQ(reread(s, "k"), Json({3}));
}

TEST(VaultPlugin, FinishIsBoundedAndQuietWhenIdle) {
  Folders s;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto p = s.plugin(10, [&] { released.wait(); });
  {
    // A second plugin with no saves pending: finishing it prints nothing and succeeds at once, so
    // an ordinary exit stays silent.
    auto idle = s.plugin();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(idle->finish(std::chrono::seconds(1)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  send(*p, "initialize", s.at({{"password", "1"}}));
  send(*p, "create_client", s.at({{"client", "zelvor"}}));
  Pending save = send(*p, "save", s.at());
  testing::internal::CaptureStdout();
  const auto t0 = std::chrono::steady_clock::now();
  // The hook blocks the write, so the save cannot end in the 200 ms allowed. finish() has to give
  // up and return false.
  EXPECT_FALSE(p->finish(std::chrono::milliseconds(200)));
  const auto waited = std::chrono::steady_clock::now() - t0;
  const std::string out = testing::internal::GetCapturedStdout();
  // Far above the 200 ms asked for, so that a busy machine does not fail the test, yet low enough
  // to catch a wait without a limit.
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_NE(out.find("[vault] Gave up waiting for vault saves"), std::string::npos) << out;
  // Must come before the plugin is closed, which would otherwise wait for a write that cannot end.
  // The save that finish() gave up on was not cancelled: it still completes and is answered.
  release.set_value();
  EXPECT_TRUE(save.get().ok);
}

// ---- headers made ahead ---------------------------------------------------------

// Waits until `p` holds `n` ready headers; false after a minute.
bool stocked(const VaultPlugin& p, std::size_t n) {
  for (int i = 0; i < 6000 && p.prepared_headers() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Counted afresh, so the result tells what is ready now and not merely how the loop ended.
  return p.prepared_headers() >= n;
}

// The vault file as it is now: its scrypt salt (as written), its file key
// and whether it opens under `password` with the four records.
struct FileLook {
  std::string salt, file_key;
  bool opens = false;
};
FileLook look(const Folders& s, const std::string& password) {
  FileLook out;
  const auto file = test::read_file(s.vault);
  // Two salts are at work. This one, from the salt file, turns the password into the key and stays
  // the same; the one read from the vault file below belongs to its header and must differ with
  // each save.
  const auto salt = load_or_create_salt(s.salt);
  const SecretBuffer key =
      derive_snapshot_key(std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()), salt.span());
  // The age data begins at byte 7. Its version line takes 22 bytes and the "-> scrypt " after it
  // 10, which gives the 32. The 16-byte salt follows as 22 base64 characters and so ends at 54. It
  // is read before decryption, so it is filled even when the password is wrong.
  out.salt = std::string(file.begin() + 7 + 32, file.begin() + 7 + 54);
  try {
    // A wrong password throws here, which leaves `opens` false and the file key empty.
    const auto d = age::decrypt(key.span(), std::span(file).subspan(7));
    out.file_key = std::string(d.file_key.begin(), d.file_key.end());
    const SnapshotState st = read_snapshot(s.vault, key.span());
    // at() throws std::out_of_range for a missing client, which the handler below does not take.
    // Callers therefore create "zelvor" before they look at a vault that opens.
    const auto& records = st.clients.at(client_id("zelvor")).store.records;
    out.opens = true;
    for (const auto& [k, v] : kFourRecords) {
      auto it = records.find(test::sbytes(k));
      out.opens = out.opens && it != records.end() && test::plain(it->second.value) == test::bytes(v);
    }
  } catch (const VaultError&) {
  }
  return out;
}

TEST(VaultPluginHeaders, SavesTakeHeadersMadeAheadEachWithItsOwnSaltAndFileKey) {
  Folders s;
  auto p = s.plugin();
  ASSERT_TRUE(call(*p, "initialize", s.at({{"password", "pw"}})).ok);
  ASSERT_TRUE(call(*p, "create_client", s.at({{"client", "zelvor"}})).ok);
  store_four(*p, s);
  ASSERT_TRUE(stocked(*p, 6));  // made after initialize, before any save
  std::set<std::string> salts, keys;
  const int saves = 12;  // more than the stock holds: some are made while saves go on
  for (int i = 0; i < saves; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(call(*p, "save", s.at()).ok);
    const FileLook f = look(s, "pw");
    EXPECT_TRUE(f.opens);
    salts.insert(f.salt);
    keys.insert(f.file_key);
  }
  // A set keeps equal entries once, so twelve entries from twelve saves prove that no salt was
  // used twice. The file keys are counted in the same way.
  EXPECT_EQ(salts.size(), static_cast<std::size_t>(saves));
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(saves));
  // Six were ready before the first save, so at least those must have been used. How many more
  // were made in time depends on the machine, hence no exact number.
  EXPECT_GE(p->prepared_header_writes(), 6u);
  // Each save was answered before the next was sent, so none could share a write.
  EXPECT_EQ(p->snapshot_writes(), static_cast<std::uint64_t>(saves));
  EXPECT_TRUE(stocked(*p, 6));  // refilled after the saves
  EXPECT_EQ(opens_with(s, "pw"), std::make_pair(true, true));
}

// Holds every header run, made with `hook()` as the before-header step,
// until `release()`; `wait_held(n)` returns once n runs are held.
class HeaderGate {
 public:
  std::function<void()> hook() {
    return [this] {
      std::unique_lock lk(mu_);
      ++held_;
      // Held runs and wait_held() sleep on the same condition variable. Waking just one could pick
      // a held run, and the test would not learn of the new count.
      cv_.notify_all();
      // Waiting gives up the mutex, so further runs can enter and be counted. After the release
      // the flag stays set, and later runs pass without stopping.
      cv_.wait(lk, [&] { return open_; });
    };
  }
  bool wait_held(int n) {
    std::unique_lock lk(mu_);
    // The minute bounds a test whose runs never start. held_ only grows, so a run that arrived
    // before this call counts too.
    return cv_.wait_for(lk, std::chrono::minutes(1), [&] { return held_ >= n; });
  }
  void release() {
    {
      // Set under the mutex: otherwise a run could test the flag, miss the change and fall asleep
      // after the wake-up had gone by.
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool open_ = false;
};

TEST(VaultPluginHeaders, SavesAskedWhileAWriteWaitsForItsHeaderShareThatWrite) {
  // With no stock the first save starts its own header run, so one run is held. With a stock of
  // two, both runs that fill it are held and the save waits for one of them.
  struct Case {
    const char* name;
    std::size_t stock;
    int held;  // header runs under way while the first save waits
  };
  for (const Case c : {Case{"the save makes its own header", 0, 1}, Case{"the stock's makers are busy", 2, 2}}) {
    SCOPED_TRACE(c.name);
    Folders s;
    HeaderGate gate;
    auto p = s.plugin(10, {}, c.stock, gate.hook());
    // Opens the gate on each way out, a failed assertion included. Declared after the plugin, it
    // is destroyed before it, so the plugin never closes with its runs still held. Releasing twice
    // does no harm, as it only sets a flag.
    struct Release {
      HeaderGate& g;
      ~Release() { g.release(); }
    } release_at_end{gate};
    ASSERT_TRUE(call(*p, "initialize", s.at({{"password", "1"}})).ok);
    ASSERT_TRUE(call(*p, "create_client", s.at({{"client", "zelvor"}})).ok);
    std::vector<Pending> saves;
    auto write_and_save = [&](int i) {
      // Waits for the answer each time, which shows that records can be changed while a save waits
      // for its header.
      EXPECT_TRUE(call(*p, "save_store_record",
                       s.at({{"client", "zelvor"}, {"key", "r" + std::to_string(i)},
                             {"value", bytes_json("v" + std::to_string(i))}}))
                      .ok);
      saves.push_back(send(*p, "save", s.at()));
    };
    write_and_save(0);
    ASSERT_TRUE(gate.wait_held(c.held));  // no header can be had now
    for (int i = 1; i < 10; ++i) write_and_save(i);
    for (auto& sv : saves) EXPECT_FALSE(sv.ready());
    gate.release();
    for (auto& sv : saves) EXPECT_TRUE(sv.get().ok);
    // Unlike a save whose file write has begun, one still waiting for its header can take later
    // saves in. The file holds all ten records, so its contents were gathered after the header was
    // there and not when the first save came.
    EXPECT_EQ(p->snapshot_writes(), 1u);  // one header for the ten
    p.reset();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(reread(s, "r" + std::to_string(i)), bytes_json("v" + std::to_string(i)));
  }
}

TEST(VaultPluginHeaders, WithoutAStockEverySaveMakesItsOwnHeader) {
  Folders s;
  // A stock of zero turns making ahead off: the counts below stay at zero, and each save still
  // gets a salt of its own.
  auto p = s.plugin(10, {}, 0);
  ASSERT_TRUE(call(*p, "initialize", s.at({{"password", "pw"}})).ok);
  ASSERT_TRUE(call(*p, "create_client", s.at({{"client", "zelvor"}})).ok);
  store_four(*p, s);
  std::set<std::string> salts;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(call(*p, "save", s.at()).ok);
    salts.insert(look(s, "pw").salt);
  }
  EXPECT_EQ(salts.size(), 3u);
  EXPECT_EQ(p->prepared_headers(), 0u);
  EXPECT_EQ(p->prepared_header_writes(), 0u);
  EXPECT_EQ(opens_with(s, "pw"), std::make_pair(true, true));
}

TEST(VaultPluginHeaders, AfterAChangeOfPasswordNoHeaderOfTheOldKeyIsUsed) {
  // Slow enough runs that some are in progress when the password changes.
  for (const bool wait_for_stock : {true, false}) {
    SCOPED_TRACE(wait_for_stock ? "full stock" : "stock being made");
    Folders s;
    // 2^14 is 16 times the work of the default 2^10.
    auto p = s.plugin(14);
    ASSERT_TRUE(call(*p, "initialize", s.at({{"password", "old"}})).ok);
    ASSERT_TRUE(call(*p, "create_client", s.at({{"client", "zelvor"}})).ok);
    store_four(*p, s);
    if (wait_for_stock) ASSERT_TRUE(stocked(*p, 6));
    ASSERT_TRUE(call(*p, "save", s.at()).ok);
    ASSERT_TRUE(call(*p, "change_password", s.at({{"password", "new"}})).ok);
    // Read after the change, so that headers used by the save before it do not count towards the
    // check at the end.
    const auto taken_before = p->prepared_header_writes();
    // Eight saves are more than the six of a full stock, so a header left over from the old key
    // would be taken by one of them and show up.
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(call(*p, "save", s.at()).ok);
      EXPECT_TRUE(look(s, "new").opens);
      // A header decides which key opens the file, so one made under the old key would let the old
      // password in and keep the new one out.
      EXPECT_FALSE(look(s, "old").opens);
    }
    // New headers, under the new key, serve the saves.
    ASSERT_TRUE(stocked(*p, 6));
    ASSERT_TRUE(call(*p, "save", s.at()).ok);
    EXPECT_GT(p->prepared_header_writes(), taken_before);
    EXPECT_TRUE(look(s, "new").opens);
  }
}

TEST(VaultPluginHeaders, TheVaultFilesDeletionDropsTheHeadersMadeForIt) {
  Folders s;
  auto p = s.plugin();
  ASSERT_TRUE(call(*p, "initialize", s.at({{"password", "old"}})).ok);
  ASSERT_TRUE(call(*p, "create_client", s.at({{"client", "zelvor"}})).ok);
  ASSERT_TRUE(call(*p, "save", s.at()).ok);
  ASSERT_TRUE(stocked(*p, 6));
  std::promise<std::size_t> during;
  // Reads the count inside the function, at the very moment of the deletion: the stock must be
  // gone by then and not only some time later.
  p->run_after_saves([&] {
    fs::remove(s.vault);
    during.set_value(p->prepared_headers());
  });
  EXPECT_EQ(during.get_future().get(), 0u);
  // A run that was under way at the deletion could still deliver its header; the pause gives it
  // time to do so.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(p->prepared_headers(), 0u);  // and none are made for it afterwards
  // The re-key's new vault gets its own.
  ASSERT_TRUE(call(*p, "initialize", s.at({{"password", "new"}})).ok);
  EXPECT_TRUE(stocked(*p, 6));
}

TEST(VaultPluginHeaders, AfterTheDeletionAndANewPasswordNoHeaderOfTheOldKeyIsUsed) {
  // The page's order: a save of the old vault, the file's deletion and the
  // new vault under a new password, sent back to back; header runs under
  // the old key are still going (or done) when the deletion comes.
  for (const bool wait_for_stock : {true, false}) {
    SCOPED_TRACE(wait_for_stock ? "full stock" : "stock being made");
    Folders s;
    auto p = s.plugin(14);
    ASSERT_TRUE(call(*p, "initialize", s.at({{"password", "old"}})).ok);
    ASSERT_TRUE(call(*p, "create_client", s.at({{"client", "zelvor"}})).ok);
    ASSERT_TRUE(call(*p, "save", s.at()).ok);
    if (wait_for_stock) ASSERT_TRUE(stocked(*p, 6));
    // Not waited for, so the deletion and the new initialize are queued while this save may still
    // be running.
    Pending old_save = send(*p, "save", s.at());
    std::promise<bool> deleted;
    p->run_after_saves([&] { deleted.set_value(fs::remove(s.vault)); });
    Pending init = send(*p, "initialize", s.at({{"password", "new"}}));
    EXPECT_TRUE(old_save.get().ok);
    // True means that there was a file to delete, which the saves above had written.
    EXPECT_TRUE(deleted.get_future().get());
    ASSERT_TRUE(init.get().ok);
    // Succeeds only because the new vault is empty. Had the old one lived on, "zelvor" would exist
    // and creating it again would fail.
    ASSERT_TRUE(call(*p, "create_client", s.at({{"client", "zelvor"}})).ok);
    store_four(*p, s);
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(call(*p, "save", s.at()).ok);
      EXPECT_TRUE(look(s, "new").opens);
      EXPECT_FALSE(look(s, "old").opens);
    }
    ASSERT_TRUE(stocked(*p, 6));
    ASSERT_TRUE(call(*p, "save", s.at()).ok);
    EXPECT_TRUE(look(s, "new").opens);
  }
}

TEST(VaultPluginHeaders, ExitWhileHeadersAreMadeIsPrompt) {
  // The program's work factor: each run needs 512 MiB and seconds of work.
  Folders s;
  auto p = s.plugin(19);
  ASSERT_TRUE(call(*p, "initialize", s.at({{"password", "1"}})).ok);
  ASSERT_TRUE(call(*p, "create_client", s.at({{"client", "zelvor"}})).ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // two runs under way
  testing::internal::CaptureStdout();
  auto t0 = std::chrono::steady_clock::now();
  // Runs that only fill the stock are not saves: finish() must neither wait for them nor print
  // that it does.
  EXPECT_TRUE(p->finish(std::chrono::seconds(30)));
  const auto finishing = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing to wait for
  t0 = std::chrono::steady_clock::now();
  // Closing has to stop the runs under way instead of letting them reach their end, so it is timed
  // apart from finish().
  p.reset();
  const auto closing = std::chrono::steady_clock::now() - t0;
  // A run at this work factor takes seconds; a stopped one ends within a
  // few thousand block mixes and the wipe of what it wrote.
  EXPECT_LT(finishing, std::chrono::milliseconds(1500));
  EXPECT_LT(closing, std::chrono::milliseconds(1500));
}

TEST(VaultPluginHeaders, ASaveRequestedAtExitIsWrittenThoughHeaderMakingStops) {
  Folders s;
  auto p = s.plugin(14);
  ASSERT_TRUE(call(*p, "initialize", s.at({{"password", "pw"}})).ok);
  ASSERT_TRUE(call(*p, "create_client", s.at({{"client", "zelvor"}})).ok);
  store_four(*p, s);
  // Not waited for: finish() comes while this save may still need a header. Stopping the runs for
  // the stock must not take away the one that the save depends on.
  Pending save = send(*p, "save", s.at());
  EXPECT_TRUE(p->finish(std::chrono::seconds(60)));
  EXPECT_TRUE(save.ready() && save.get().ok);
  // finish() leaves no ready headers behind, whether or not the save used one.
  EXPECT_EQ(p->prepared_headers(), 0u);
  p.reset();
  EXPECT_TRUE(look(s, "pw").opens);
}


// ---- leftovers of killed saves ---------------------------------------------------

namespace leftovers {

// A save that dies while it writes its temporary file: the file size limit
// kills the process (SIGXFSZ) inside the write, after the first save
// finished, as a kill or a power cut in the middle of a save would.
void save_killed_in_its_temporary_file(Folders& s) {
  // A fork copies only the calling thread, so the child makes its own plugin afterwards, and the
  // caller runs this before it has one. The child leaves through _exit or by the signal, never by
  // returning into the test.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto p = s.plugin();
    // Value 5 is saved and value 6 only set. The dying save would write the 6, so reading 5 later
    // proves that the first file was left whole.
    bool ok = call(*p, "initialize", s.at({{"password", "1"}})).ok &&
              call(*p, "create_client", s.at({{"client", "zelvor"}})).ok &&
              call(*p, "save_store_record", s.at({{"client", "zelvor"}, {"key", "k"}, {"value", {5}}})).ok &&
              call(*p, "save", s.at()).ok &&
              call(*p, "save_store_record", s.at({{"client", "zelvor"}, {"key", "k"}, {"value", {6}}})).ok;
    if (!ok) ::_exit(3);
    // The signal would otherwise be allowed to leave a core file behind.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // No file may grow past 100 bytes from here on, which the vault file exceeds. Set after the
    // first save, which needs the room.
    const rlimit small{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &small);
    call(*p, "save", s.at());
    ::_exit(4);  // the save was not killed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The signal number means something only when a signal ended the child. Status 3 says that a
  // step before the killed save failed, and 4 that the save survived the limit.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGXFSZ);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

bool is_temp_name(const std::string& n) {
  static const std::string prefix = "zelvor.hold.";
  // The name must be the prefix and exactly 12 more characters, 24 in all. Searching backwards
  // from position 0 can match only at the start.
  if (n.size() != prefix.size() + 12 || n.rfind(prefix, 0) != 0) return false;
  // Only lower-case hex digits count: 0123456789ab fits, while 0123456789AB does not.
  return n.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

}  // namespace leftovers

TEST(VaultPlugin, TheOpenRemovesTemporaryFilesThatKilledSavesLeft) {
  Folders s;
  leftovers::save_killed_in_its_temporary_file(s);
  std::set<std::string> temps;
  for (const auto& n : leftovers::names_in(s.data))
    if (leftovers::is_temp_name(n)) temps.insert(n);
  // Exactly one, so the killed save did leave a file and the clearing below has something to
  // remove.
  ASSERT_EQ(temps.size(), 1u) << ::testing::PrintToString(leftovers::names_in(s.data));
  // A whole copy, as a kill between the flush and the rename leaves it, and
  // names that are not the vault's temporary files.
  fs::copy_file(s.vault, s.data / "zelvor.hold.0123456789ab");
  // Near misses that must stay: an ending that is not hex, capitals, 13 digits instead of 12,
  // another file's name, and the salt's own prefix.
  const std::vector<std::string> others = {"zelvor.hold.bak", "zelvor.hold.0123456789AB", "zelvor.hold.0123456789abc",
                                           "zelvor.lock", "salt.txt.0123456789ab"};
  for (const auto& n : others) test::write_file(s.data / n, {1});
  // The name fits but it is a folder, which the clearing has to leave alone.
  fs::create_directory(s.data / "zelvor.hold.abcdefabcdef");

  auto p = s.plugin();
  ASSERT_TRUE(call(*p, "initialize", s.at({{"password", "1"}})).ok);
  std::set<std::string> want = {"zelvor.hold", "zelvor.hold.abcdefabcdef"};
  want.insert(others.begin(), others.end());
  // Comparing the whole listing shows both things at once: the two temporary files are gone and
  // nothing else is.
  EXPECT_EQ(leftovers::names_in(s.data), want);
  // The vault is the one the killed save left in place.
  EXPECT_EQ(call(*p, "get_store_record", s.at({{"client", "zelvor"}, {"key", "k"}})).value, Json({5}));
}

// Only the open that holds the vault's folder clears it: a second plugin on
// the same folder, while the first holds it open, leaves every file alone.
TEST(VaultPlugin, AnOpenWithoutTheFoldersLockLeavesTemporaryFilesAlone) {
  Folders s;
  fs::create_directories(s.data);  // the program's lock file is made there first
  auto first = s.plugin();
  ASSERT_TRUE(call(*first, "initialize", s.at({{"password", "1"}})).ok);
  ASSERT_TRUE(call(*first, "create_client", s.at({{"client", "zelvor"}})).ok);
  ASSERT_TRUE(call(*first, "save", s.at()).ok);
  // Made after the first plugin's open, which therefore cannot have cleared it. The name has the
  // form of a temporary file, so only the lock protects it.
  test::write_file(s.data / "zelvor.hold.00000000beef", {1});
  {
    auto second = s.plugin();
    // The answer is left unchecked: whether this open succeeds is not the point here, only that it
    // removes nothing.
    call(*second, "initialize", s.at({{"password", "1"}}));
    EXPECT_TRUE(fs::exists(s.data / "zelvor.hold.00000000beef"));
  }
  // The holder's own next open clears it.
  ASSERT_TRUE(call(*first, "initialize", s.at({{"password", "1"}})).ok);
  EXPECT_FALSE(fs::exists(s.data / "zelvor.hold.00000000beef"));
}

// A vault file opens only with the salt it was made with: with the salt file
// gone, the open says so and makes no new salt (which would make the loss
// look like a wrong PIN for ever).
TEST(VaultPlugin, AMissingSaltBesideAVaultFileIsToldAndNoNewSaltIsMade) {
  Folders s;
  {
    auto p = s.plugin();
    ASSERT_TRUE(call(*p, "initialize", s.at({{"password", "123456"}})).ok);
    ASSERT_TRUE(call(*p, "create_client", s.at({{"client", "zelvor"}})).ok);
    ASSERT_TRUE(call(*p, "save", s.at()).ok);
  }
  const auto salt = test::read_file(s.salt);
  fs::remove(s.salt);
  auto p = s.plugin();
  // Tried twice, because a salt created by the first attempt would make the second one fail as a
  // wrong password instead.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Answer a = call(*p, "initialize", s.at({{"password", "123456"}}));
    ASSERT_FALSE(a.ok);
    const std::string text = a.value.get<std::string>();
    // The text must begin with the constant; what follows it has to name the missing file, so that
    // the user knows what to put back.
    EXPECT_EQ(text.rfind(kSaltMissingText, 0), 0u) << text;
    EXPECT_NE(text.find(s.salt.string()), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong password"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(s.salt));
  }
  // Put back, the same salt opens the vault again.
  test::write_file(s.salt, salt);
  // The same plugin opens the vault after its two failures, so nothing about the missing salt was
  // kept.
  EXPECT_TRUE(call(*p, "initialize", s.at({{"password", "123456"}})).ok);
  EXPECT_TRUE(call(*p, "load_client", s.at({{"client", "zelvor"}})).ok);
}

}  // namespace
}  // namespace zelvor::vault
