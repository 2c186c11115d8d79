// The data-directory commands, each run in a child process (the probe) with
// its own environment, since ZELVOR_DATA_DIR is process-wide.
#include <zelvor/shell/app.hpp>

#include "proc_helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zelvor::shell::Json;
using zelvor::test::Running;
using zelvor::test::TempDir;
using zelvor::test::write_file;
namespace fs = std::filesystem;

// The surroundings of one probe run. An unset variable and one set to nothing are different cases,
// hence the optional; without cwd the probe keeps the test's own directory.
struct Env {
  std::optional<std::string> data_dir;  // nullopt: unset
  std::optional<fs::path> cwd;
};

// What one probe run printed, sorted by kind. Log lines of the commands share standard output with
// the results and are kept apart, so that tests can check both.
struct ProbeRun {
  std::vector<std::string> results;  // "OK <json>", "ERR <json>" or "NOTFOUND"
  std::vector<std::string> other;    // every other line on standard output
};

// Runs the commands in order in one probe process, so results[i] belongs to commands[i] and a
// later command sees what earlier ones left. State held in memory, such as an opened database,
// lasts for this one call; files last between calls.
ProbeRun probe(const Env& env, std::vector<std::string> probe_args,
               const std::vector<std::pair<std::string, std::string>>& commands) {
  std::vector<std::string> env_args;
  if (env.cwd) env_args.push_back("--chdir=" + env.cwd->string());
  // The variable is removed explicitly when not wanted, since the probe would otherwise inherit a
  // value from the shell that started the tests.
  if (env.data_dir) env_args.push_back("ZELVOR_DATA_DIR=" + *env.data_dir);
  else env_args.push_back("--unset=ZELVOR_DATA_DIR");
  // Ends the probe's own options; what follows is read as pairs of command and payload.
  probe_args.push_back("--");
  for (const auto& [cmd, payload] : commands) {
    probe_args.push_back(cmd);
    probe_args.push_back(payload);
  }
  Running r(zelvor::test::with_env(env_args, ZELVOR_DATA_DIR_PROBE, probe_args));
  r.close_stdin();
  r.finish();
  EXPECT_EQ(r.exit_code, 0);
  ProbeRun out;
  for (auto& l : r.out) {
    // A log line such as "[delete_vault_file] Deleting: ..." matches none of the three forms and
    // goes to other.
    if (l.rfind("OK ", 0) == 0 || l.rfind("ERR ", 0) == 0 || l == "NOTFOUND")
      out.results.push_back(l);
    else
      out.other.push_back(l);
  }
  // EXPECT and not ASSERT, because ASSERT works only in functions that return void. Callers that
  // index into results check the size themselves or compare the whole list.
  EXPECT_EQ(out.results.size(), commands.size());
  return out;
}

// Expected lines go through the same JSON printing as the replies, so quotes and escapes match:
// ok(false) is "OK false", while a path comes out in quotes.
std::string ok(const Json& v) { return "OK " + v.dump(); }
std::string err(const std::string& text) { return "ERR " + Json(text).dump(); }

// Queries that only look. Tests use them to show what resolving the directory does by itself,
// without a command that writes.
const std::vector<std::pair<std::string, std::string>> kQueries = {
    {"get_effective_data_dir", "{}"}, {"vault_file_exists", "{}"}, {"pin_flag_exists", "{}"}};

TEST(DataDir, WithoutTheVariableTheRoamingFolderIsUsedAndNotCreated) {
  TempDir tmp;
  fs::path roaming = tmp / "roaming" / "org.zelvor.desktop";
  // Unset, and set to bytes that are not UTF-8 (counts as unset).
  for (const auto& env : {Env{std::nullopt, {}}, Env{std::string("\xff\xfe/x"), {}}}) {
    auto run = probe(env, {"--roaming", roaming.string()}, kQueries);
    EXPECT_EQ(run.results,
              (std::vector<std::string>{ok(roaming.string()), ok(false), ok(false)}));
    // The folder's path is reported although it does not exist; asking for it must not create it.
    EXPECT_FALSE(fs::exists(roaming));
    EXPECT_FALSE(fs::exists(tmp / "\xff\xfe"));
  }
}

// Unlike the roaming folder, a directory named by the variable is created as soon as a command
// resolves it, with its missing parents.
TEST(DataDir, TheVariableNamesTheDirectoryAndItsChainIsCreated) {
  TempDir tmp;
  fs::create_directories(tmp / "exists");
  write_file(tmp / "exists" / "zelvor.hold", "v");
  struct Case {
    fs::path dir;
    bool vault;
  };
  // The case ending in "" is a path with a trailing slash. It is reported as it was given, slash
  // included, because the reply is compared with c.dir.string().
  for (const auto& c : {Case{tmp / "exists", true}, Case{tmp / "a" / "b" / "c", false},
                        Case{tmp / "trail" / "", false}, Case{tmp / "ünï" / "d", false}}) {
    SCOPED_TRACE(c.dir);
    // A roaming folder is offered too, to show that the variable wins and the other is left
    // untouched.
    auto run = probe(Env{c.dir.string(), {}}, {"--roaming", (tmp / "unused").string()}, kQueries);
    EXPECT_EQ(run.results, (std::vector<std::string>{ok(c.dir.string()), ok(c.vault), ok(false)}));
    EXPECT_TRUE(fs::is_directory(c.dir));
  }
  EXPECT_FALSE(fs::exists(tmp / "unused"));
}

TEST(DataDir, InvalidUtf8InTheRoamingPathIsShownWithReplacementCharacters) {
  TempDir tmp;
  // 0xC3 opens a two-byte sequence, but "(" cannot continue it. One replacement character stands
  // for the lone byte and the "(" is kept. Such a roaming path is still used, whereas a variable
  // with invalid bytes is ignored.
  fs::path roaming = tmp / "r\xc3(x";
  auto run = probe(Env{}, {"--roaming", roaming.string()}, {{"get_effective_data_dir", "{}"}});
  EXPECT_EQ(run.results, (std::vector<std::string>{ok((tmp / "r\xEF\xBF\xBD(x").string())}));
}

TEST(DataDir, EmptyVariableMeansTheCurrentDirectory) {
  TempDir tmp;
  // The probe starts in the temporary folder, so files named without a directory land there. The
  // bare "zelvor.hold" is accepted for deletion here because it equals the vault's own relative
  // path; with an absolute data directory it is refused.
  auto run = probe(Env{std::string(), tmp.path()}, {"--roaming", (tmp / "unused").string()},
                   {{"get_effective_data_dir", "{}"},
                    {"set_pin_flag", R"({"enabled":true})"},
                    {"pin_flag_exists", "{}"},
                    {"delete_vault_file", R"({"path":"zelvor.hold"})"}});
  EXPECT_EQ(run.results,
            (std::vector<std::string>{ok(""), ok(nullptr), ok(true), ok(nullptr)}));
  // Read through the absolute path, which proves that the flag went to the probe's working
  // directory.
  EXPECT_EQ(zelvor::test::read_file(tmp / "zelvor.pin"), "1");
  EXPECT_EQ(run.other,
            (std::vector<std::string>{"[delete_vault_file] Deleting: zelvor.hold (exists: false)"}));
}

// Commands resolve the data directory before anything else, so a failure there gives the same
// error from all of them, whatever their arguments are.
TEST(DataDir, ResolutionFailuresReachEveryCommand) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  const std::vector<std::pair<std::string, std::string>> all = {
      {"get_effective_data_dir", "{}"},
      {"vault_file_exists", "{}"},
      {"pin_flag_exists", "{}"},
      {"database_file_exists", "{}"},
      {"set_pin_flag", R"({"enabled":true})"},
      {"set_pin_flag", R"({"enabled":false})"},
      {"delete_vault_file", "{}"},
      {"db_init", R"({"encryptionKey":"00"})"}};
  struct Case {
    Env env;
    std::vector<std::string> probe_args;
    std::string error;
  };
  // A plain file as the parent gives error 20, and a plain file in the directory's own place gives
  // error 17. The last case has neither a variable nor a roaming folder, so there is no system
  // error to quote.
  const std::vector<Case> cases = {
      {Env{(tmp / "file" / "sub").string(), {}}, {"--roaming", tmp.path().string()},
       "Not a directory (os error 20)"},
      {Env{(tmp / "file").string(), {}}, {"--roaming", tmp.path().string()},
       "File exists (os error 17)"},
      {Env{}, {"--no-roaming"}, "unknown path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto run = probe(c.env, c.probe_args, all);
    // One copy of the same error is expected for each command in the list.
    EXPECT_EQ(run.results, std::vector<std::string>(all.size(), err(c.error)));
    // The delete command must fail before it logs what it is about to delete.
    EXPECT_TRUE(run.other.empty());
  }
}

TEST(PinFlag, WrittenAndRemoved) {
  TempDir tmp;
  fs::path dir = tmp / "data";
  // The folder does not exist yet, so resolving it has to create it before the flag can be
  // written. Clearing a flag that is not there succeeds, and setting it twice leaves "1", not
  // "11".
  auto run = probe(Env{dir.string(), {}}, {},
                   {{"set_pin_flag", R"({"enabled":false})"},
                    {"set_pin_flag", R"({"enabled":true})"},
                    {"set_pin_flag", R"({"enabled":true})"},
                    {"pin_flag_exists", "{}"}});
  EXPECT_EQ(run.results,
            (std::vector<std::string>{ok(nullptr), ok(nullptr), ok(nullptr), ok(true)}));
  EXPECT_EQ(zelvor::test::read_file(dir / "zelvor.pin"), "1");

  // Truncated, not appended to, when it held something else.
  write_file(dir / "zelvor.pin", "longer content");
  // Without truncation the old text would show through as "1onger content".
  run = probe(Env{dir.string(), {}}, {}, {{"set_pin_flag", R"({"enabled":true})"}});
  EXPECT_EQ(zelvor::test::read_file(dir / "zelvor.pin"), "1");

  // The flag is the file's presence, so clearing it removes the file; clearing it again is no
  // error.
  run = probe(Env{dir.string(), {}}, {},
              {{"set_pin_flag", R"({"enabled":false})"},
               {"pin_flag_exists", "{}"},
               {"set_pin_flag", R"({"enabled":false})"}});
  EXPECT_EQ(run.results, (std::vector<std::string>{ok(nullptr), ok(false), ok(nullptr)}));
  EXPECT_FALSE(fs::exists(dir / "zelvor.pin"));
}

TEST(DatabaseFile, ItsPresenceIsTold) {
  TempDir tmp;
  fs::path dir = tmp / "data";
  fs::create_directories(dir);
  auto run = probe(Env{dir.string(), {}}, {}, {{"database_file_exists", "{}"}});
  EXPECT_EQ(run.results, (std::vector<std::string>{ok(false)}));
  // The content is not a database. The command must answer from the file's presence alone, without
  // opening it.
  write_file(dir / "zelvor.db", "x");
  // The vault query stays false, so the two commands look at different files.
  run = probe(Env{dir.string(), {}}, {}, {{"database_file_exists", "{}"}, {"vault_file_exists", "{}"}});
  EXPECT_EQ(run.results, (std::vector<std::string>{ok(true), ok(false)}));
}

// The existence query does not ask for a regular file, while writing and removing both need one.
// The folder is empty, so a removal that also accepted folders would succeed; the error and the
// last check rule that out.
TEST(PinFlag, ADirectoryOfThatNameCountsAsPresentAndIsNotRemoved) {
  TempDir tmp;
  fs::create_directories(tmp / "zelvor.pin");
  auto run = probe(Env{tmp.path().string(), {}}, {},
                   {{"pin_flag_exists", "{}"},
                    {"set_pin_flag", R"({"enabled":true})"},
                    {"set_pin_flag", R"({"enabled":false})"}});
  EXPECT_EQ(run.results, (std::vector<std::string>{ok(true), err("Is a directory (os error 21)"),
                                                   err("Is a directory (os error 21)")}));
  EXPECT_TRUE(fs::is_directory(tmp / "zelvor.pin"));
}

// The path in the payload is a check and not a target: it must name the vault file in the data
// directory, or be absent or null. Otherwise the command refuses and deletes nothing.
TEST(DeleteVaultFile, RemovesOnlyTheVaultFileWhateverPathIsGiven) {
  struct Case {
    std::string payload_path;  // "<dir>" is replaced by the data directory; "-" means no key
    bool deletes;
  };
  // Spellings that differ in redundant slashes or a "." part are accepted. The form with ".." is
  // refused although it leads to the same file here, since the comparison works on the parts of
  // the path and does not follow them on disk.
  const std::vector<Case> cases = {
      {"-", true},
      {"null", true},
      {"<dir>/zelvor.hold", true},
      {"<dir>//zelvor.hold", true},
      {"<dir>/./zelvor.hold", true},
      {"<dir>/zelvor.hold/", true},
      {"<dir>/zelvor.pin", false},
      {"<dir>/zelvor.db", false},
      {"<dir>/other/zelvor.hold", false},
      {"<dir>/other/../zelvor.hold", false},
      {"<dir>/zelvor.hold.bak", false},
      {"<dir>", false},
      {"zelvor.hold", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload_path);
    // A fresh folder for each case, because an accepted case removes the vault file that the next
    // one needs.
    TempDir tmp;
    fs::path dir = tmp / "data";
    fs::create_directories(dir / "other");
    // Each file has its own name as content. The neighbours are there to show that nothing beside
    // the vault file is touched.
    for (const char* f : {"zelvor.hold", "zelvor.pin", "zelvor.db", "zelvor.hold.bak",
                          "other/zelvor.hold"})
      write_file(dir / f, f);
    std::string payload = "{}";
    // "-" leaves the payload as an empty object, which tests a missing key separately from a key
    // whose value is null.
    if (c.payload_path == "null") {
      payload = R"({"path":null})";
    } else if (c.payload_path != "-") {
      std::string p = c.payload_path;
      // 5 is the length of "<dir>". Entries without the marker are sent unchanged.
      if (auto at = p.find("<dir>"); at != std::string::npos) p.replace(at, 5, dir.string());
      payload = Json{{"path", p}}.dump();
    }
    auto run = probe(Env{dir.string(), {}}, {}, {{"delete_vault_file", payload}});
    // ASSERT, because the checks below read results[0].
    ASSERT_EQ(run.results.size(), 1u);
    if (c.deletes) {
      EXPECT_EQ(run.results[0], ok(nullptr));
      // The log shows the plain path even when the payload spelled it with "//" or "/./", so the
      // command uses the path it built itself.
      EXPECT_EQ(run.other, (std::vector<std::string>{"[delete_vault_file] Deleting: " +
                                                     (dir / "zelvor.hold").string() +
                                                     " (exists: true)"}));
      EXPECT_FALSE(fs::exists(dir / "zelvor.hold"));
    } else {
      // Only the kind of reply is checked, so the wording of the refusal is free to change.
      EXPECT_EQ(run.results[0].rfind("ERR ", 0), 0u) << run.results[0];
      // No log line on a refusal: the path is compared before the deletion is announced.
      EXPECT_TRUE(run.other.empty());
      EXPECT_TRUE(fs::exists(dir / "zelvor.hold"));
    }
    // Runs for accepted and refused cases alike, so a refused neighbour must also still be there.
    for (const char* f : {"zelvor.pin", "zelvor.db", "zelvor.hold.bak", "other/zelvor.hold"})
      EXPECT_TRUE(fs::exists(dir / f)) << f;
  }
}

TEST(DeleteVaultFile, AMissingVaultIsSuccess) {
  TempDir tmp;
  auto run = probe(Env{tmp.path().string(), {}}, {}, {{"delete_vault_file", "{}"}});
  // The wanted state is already reached, so the reply is a plain success; the log line alone tells
  // that there was no file.
  EXPECT_EQ(run.results, (std::vector<std::string>{ok(nullptr)}));
  EXPECT_EQ(run.other, (std::vector<std::string>{"[delete_vault_file] Deleting: " +
                                                 (tmp / "zelvor.hold").string() +
                                                 " (exists: false)"}));
}

// Names must match exactly: one differs in the case of its first letter, the other lacks the final
// "s". The dispatcher reports them as not handled instead of answering with an error.
TEST(DataDir, UnknownNamesAreLeftToTheShell) {
  TempDir tmp;
  auto run = probe(Env{tmp.path().string(), {}}, {},
                   {{"Get_effective_data_dir", "{}"}, {"vault_file_exist", "{}"}});
  EXPECT_EQ(run.results, (std::vector<std::string>{"NOTFOUND", "NOTFOUND"}));
}

// Goes from JSON arguments to stored rows and back. Arguments are named in camel case and reply
// fields in snake case, so publicKey comes back as public_key. db_init comes first in each
// process, because the database state starts empty.
TEST(DbInit, UsesTheResolvedDirectoryAndTheArgumentsReachTheirPlaces) {
  TempDir tmp;
  fs::path dir = tmp / "x" / "y";
  // Both runs use this same key, since the second opens the file that the first created.
  const std::string key(64, 'a');
  const std::string pk(64, 'b');
  auto run = probe(Env{dir.string(), {}}, {},
                   {{"db_init", Json{{"encryptionKey", key}}.dump()},
                    {"db_get_all_users", "{}"},
                    {"db_create_user", Json{{"publicKey", pk}, {"name", "Ann"}}.dump()},
                    {"db_create_group",
                     R"({"name":"Chat","recipientPubkey":null,"isGroup":true,"id":"g-1"})"}});
  ASSERT_EQ(run.results.size(), 4u);
  EXPECT_EQ(run.results[0], ok(nullptr));
  EXPECT_EQ(run.results[1], ok(Json::array()));
  EXPECT_TRUE(fs::exists(dir / "zelvor.db"));
  // Stops here with the reply's text if the command failed, as the lines below parse the rest as a
  // user.
  ASSERT_EQ(run.results[2].rfind("OK ", 0), 0u) << run.results[2];
  // Skips the three characters of "OK " to get at the JSON.
  Json user = Json::parse(run.results[2].substr(3));
  EXPECT_EQ(user["public_key"], pk);
  EXPECT_EQ(user["name"], "Ann");
  // The picture was left out of the request and comes back as null, not as a missing or empty
  // text.
  EXPECT_TRUE(user["picture"].is_null());
  ASSERT_EQ(run.results[3].rfind("OK ", 0), 0u) << run.results[3];
  Json group = Json::parse(run.results[3].substr(3));
  EXPECT_EQ(group["id"], "g-1");
  EXPECT_EQ(group["is_group"], true);

  // A second run on the same files: messages with a given time and kind.
  Json msg = {{"content", "hi"},   {"authorId", user["id"]}, {"groupId", "g-1"},
              {"status", "sent"},  {"kind", -3},             {"nostrEventId", "e1"},
              {"createdAt", 1700000000000}};
  auto run2 = probe(Env{dir.string(), {}}, {},
                    {{"db_init", Json{{"encryptionKey", key}}.dump()},
                     {"db_create_message", msg.dump()},
                     {"db_get_messages", R"({"groupId":"g-1","limit":null})"},
                     {"db_has_message_with_nostr_id", R"({"nostrEventId":"e1"})"}});
  // The user and the group were made by the first process, so this message can refer to them only
  // through what was stored in the file.
  ASSERT_EQ(run2.results.size(), 4u);
  ASSERT_EQ(run2.results[1].rfind("OK ", 0), 0u) << run2.results[1];
  Json stored = Json::parse(run2.results[1].substr(3));
  // A given time is kept as sent, in place of the time of the call, and a negative kind survives
  // as well.
  EXPECT_EQ(stored["created_at"], 1700000000000.0);
  EXPECT_EQ(stored["kind"], -3);
  EXPECT_EQ(stored["author_id"], user["id"]);
  EXPECT_EQ(stored["nostr_event_id"], "e1");
  Json list = Json::parse(run2.results[2].substr(3));
  ASSERT_EQ(list.size(), 1u);
  // The list holds the message just stored, under the same id, so creating and reading agree on
  // one row.
  EXPECT_EQ(list[0]["id"], stored["id"]);
  EXPECT_EQ(run2.results[3], ok(true));
}

}  // namespace
