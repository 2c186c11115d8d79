// Plain-object stand-ins for the shell: an application handle whose paths
// are fixed directories and whose events are recorded, and a responder that
// records its one answer.
#pragma once

#include <zelvor/shell/app.hpp>
#include <zelvor/store/store.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvor::test {

using zelvor::shell::Json;
using zelvor::shell::Result;

class FakePaths : public zelvor::shell::PathResolver {
 public:
  // An unset path makes its getter return the "no home directory" error. The fields are read on
  // each call, so a test can set or clear one between calls.
  std::optional<std::filesystem::path> roaming, local;
  Result<std::filesystem::path> app_data_dir() const override {
    if (!roaming) return Result<std::filesystem::path>::err("no home directory");
    return Result<std::filesystem::path>::ok(*roaming);
  }
  Result<std::filesystem::path> app_local_data_dir() const override {
    if (!local) return Result<std::filesystem::path>::err("no home directory");
    return Result<std::filesystem::path>::ok(*local);
  }
};

class FakeApp : public zelvor::shell::AppHandle {
 public:
  FakePaths path_resolver;
  zelvor::shell::ManagedState managed;
  // Called for every event; `kept` tells an outcome kept for later listeners.
  std::function<void(const std::string&, const Json&, bool kept)> on_emit;

  // Puts a fresh DbState into the managed state at once, so code that looks it up through state()
  // finds one without setup by the test.
  FakeApp() { managed.manage(std::make_shared<zelvor::store::DbState>()); }

  bool emit(const std::string& event, const Json& payload) override { return record(event, payload, false); }
  bool emit_kept(const std::string& event, const Json& payload) override { return record(event, payload, true); }
  const zelvor::shell::PathResolver& paths() const override { return path_resolver; }
  zelvor::shell::ManagedState& state() override { return managed; }

  // Gives a copy made under the lock, so a test can walk the list while other threads go on
  // emitting.
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  bool record(const std::string& event, const Json& payload, bool kept) {
    {
      // The lock ends with this block, before on_emit runs: mu_ is not recursive, so a callback
      // that calls events() or emits again would otherwise deadlock. Callbacks from several
      // threads can therefore overlap and must guard their own data.
      std::lock_guard lk(mu_);
      events_.emplace_back(event, payload);
    }
    if (on_emit) on_emit(event, payload, kept);
    return true;
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
};

class CaptureResponder : public zelvor::shell::Responder {
 public:
  // Counts both kinds of answer: 0 tells "not answered yet" from a failure, since success is false
  // in both cases, and 2 shows a second answer, whose text replaced the first.
  int answers = 0;
  bool success = false;
  std::string text;
  void ok(std::string json_text) override {
    ++answers;
    success = true;
    text = std::move(json_text);
  }
  void fail(std::string json_text) override {
    ++answers;
    success = false;
    text = std::move(json_text);
  }
};

}  // namespace zelvor::test
