// Helpers of the shell's tests: a responder that records its one answer and
// a table built from a small front-end directory.
#pragma once

#include <zelvor/shell/app.hpp>
#include <zelvor/tools/embed.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace zelvor::shell::testing {

// Both overrides count the answer and overwrite the text, so a test can check that exactly one
// answer came and which kind it was.
struct RecordingResponder : Responder {
  int answers = 0;
  // Empty until the first answer, which keeps "not answered yet" apart from a failure.
  std::optional<bool> ok_flag;
  std::string text;
  void ok(std::string t) override {
    ++answers;
    ok_flag = true;
    text = std::move(t);
  }
  void fail(std::string t) override {
    ++answers;
    ok_flag = false;
    text = std::move(t);
  }
};

struct FixtureDist {
  std::filesystem::path dir;
  FixtureDist() {
    std::random_device rd;
    // The random number keeps fixtures of separate tests in separate directories.
    dir = std::filesystem::temp_directory_path() / ("zelvor-dist-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
  }
  ~FixtureDist() { std::filesystem::remove_all(dir); }
  // Creates missing parent directories first, since ofstream does not, and returns the fixture for
  // chaining.
  FixtureDist& add(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel, std::ios::binary) << content;
    return *this;
  }
  config::EmbeddedFileTable table() const { return tools::to_runtime_table(tools::prepare_table(dir)); }
};

}  // namespace zelvor::shell::testing
