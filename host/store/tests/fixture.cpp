/*
 * Backs the store tests with temporary directories, result checks, direct SQL and shell access,
 * and a fixture whose store is opened on a new directory. SetUp calls db_init before a test body
 * runs, and user and group then create the rows that other records refer to. Failed checks are
 * reported through gtest, so the helpers that return a value go on after a failed check.
 */
#include "fixture.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace zelvor::store::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zelvor-store-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner access is added back first, because remove_all cannot empty a directory that a test left
  // read-only. Both calls take an error_code, so the destructor does not throw on a failed
  // removal.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

json value_of(const CmdResult& r) {
  EXPECT_TRUE(r.value.has_value()) << "error: " << r.error;
  // EXPECT_TRUE does not leave the function, so this return keeps the next line from reading an
  // empty optional.
  if (!r.value) return json();
  return json::parse(*r.value);
}

std::string error_of(const CmdResult& r) {
  EXPECT_FALSE(r.value.has_value()) << "value: " << *r.value;
  return r.error;
}

void exec(DbState& st, const std::string& sql) {
  ASSERT_TRUE(st.connection.has_value());
  auto err = exec_batch(st.connection->get(), sql.c_str());
  ASSERT_FALSE(err.has_value()) << err->message << " in " << sql;
}

std::string run_shell(const fs::path& db, const std::string& script) {
  // The script goes through a file beside the database, which has to stay until pclose has waited
  // for the shell.
  const fs::path in = db.parent_path() / "shell-input.sql";
  { std::ofstream(in) << script; }
  const std::string cmd = std::string("'") + ZELVOR_SQLCIPHER_SHELL + "' -batch '" + db.string() + "' < '" +
                          in.string() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  fs::remove(in);
  return out;
}

void StoreTest::SetUp() {
  std::string out = stdout_of([&] { ASSERT_EQ(value_of(db_init(st, dir.path(), kKey)), json()); });
}

std::string StoreTest::user(const std::string& pubkey, const std::optional<std::string>& name) {
  return value_of(db_create_user(st, pubkey, name, std::nullopt))["id"].get<std::string>();
}

std::string StoreTest::group(const std::string& name, const std::optional<std::string>& id) {
  return value_of(db_create_group(st, name, std::nullopt, false, id))["id"].get<std::string>();
}

}  // namespace zelvor::store::testing
