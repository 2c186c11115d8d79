// Shared helpers of the store tests: temporary data directories, result
// checks, and a fixture with an initialised store on a real database file.
#pragma once

#include "sql.hpp"
#include "zelvor/store/store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace zelvor::store::testing {

using nlohmann::json;

inline const std::string kKey = "3f7a0c9e8b1d2e4f5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b";

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Names of the entries, sorted.
  std::vector<std::string> entries() const;

 private:
  std::filesystem::path path_;
};

// The parsed JSON of a successful result; fails the test otherwise.
json value_of(const CmdResult& r);
// The error text of a failed result; fails the test otherwise.
std::string error_of(const CmdResult& r);

// A lookup's result and the value it should give (null: no row).
struct Lookup {
  CmdResult got;
  json want;
};
template <std::size_t N>
void expect_lookups(const Lookup (&cases)[N]) {
  for (const auto& c : cases) EXPECT_EQ(value_of(c.got), c.want);
}

// Runs SQL directly on the connection that the state holds.
void exec(DbState& st, const std::string& sql);

// Runs the sqlcipher shell on `db` with `script` on standard input and gives
// what it printed (standard output and standard error).
std::string run_shell(const std::filesystem::path& db, const std::string& script);

// Standard output written while `fn` runs.
template <class F>
std::string stdout_of(F&& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

// A store opened on a new data directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Creates a user / a conversation and gives its id.
  std::string user(const std::string& pubkey, const std::optional<std::string>& name = std::nullopt);
  std::string group(const std::string& name, const std::optional<std::string>& id = std::nullopt);

  TempDir dir;
  DbState st;
};

}  // namespace zelvor::store::testing
