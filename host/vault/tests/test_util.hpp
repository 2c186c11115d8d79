// Helpers shared by the vault tests: real temporary folders and files, and
// the plugin's answers to commands.
#pragma once

#include <zelvor/shell/app.hpp>
#include <zelvor/vault/secure.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::vault::test {

namespace fs = std::filesystem;
using ByteVec = std::vector<std::uint8_t>;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zelvor-vault-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline ByteVec read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  return ByteVec(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const fs::path& p, const ByteVec& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

inline ByteVec bytes(std::string_view s) { return ByteVec(s.begin(), s.end()); }
inline SecureBytes sbytes(std::string_view s) { return SecureBytes(s.begin(), s.end()); }
inline ByteVec plain(const SecureBytes& b) { return ByteVec(b.begin(), b.end()); }

// Files in `dir` other than those named.
inline std::vector<std::string> other_files(const fs::path& dir, const std::vector<std::string>& expected) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    bool known = false;
    for (const auto& x : expected) known = known || x == name;
    if (!known) out.push_back(name);
  }
  return out;
}

// A command's answer: whether it succeeded, and the JSON it carried.
struct Answer {
  bool ok = false;
  shell::Json value;
};

// Takes the one answer to a command; its future may be taken more than once.
class TestResponder : public shell::Responder {
 public:
  void ok(std::string json) override { done_.set_value(Answer{true, shell::Json::parse(json)}); }
  void fail(std::string json) override { done_.set_value(Answer{false, shell::Json::parse(json)}); }
  std::shared_future<Answer> future() { return future_; }

 private:
  std::promise<Answer> done_;
  std::shared_future<Answer> future_ = done_.get_future().share();
};

}  // namespace zelvor::vault::test
