// Helpers for tests that run real child processes: a temporary directory,
// and a running program whose output lines are collected as they come.
#pragma once

#include <zelvor/app/child_process.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelvor::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zelvor-app-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& s) const { return path_ / s; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void copy_executable(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
}

// The text of /proc/<pid>/stat, empty when the process is gone.
inline std::string proc_stat(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string all;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : all;
}

// True while the process exists and is not a zombie.
inline bool process_alive(pid_t pid) {
  std::string all = proc_stat(pid);
  auto close = all.rfind(')');
  if (close == std::string::npos || close + 2 >= all.size()) return false;
  char state = all[close + 2];
  return state != 'Z' && state != 'X';
}

// Waits (bounded, as a guard only) until the process has gone; true if it has.
inline bool wait_gone(pid_t pid) {
  for (int i = 0; i < 2000 && process_alive(pid); ++i) ::usleep(5000);
  return !process_alive(pid);
}

// A running program with its output lines collected.
class Running {
 public:
  explicit Running(app::proc::Command cmd) {
    auto sp = app::proc::spawn(cmd);
    if (!sp) throw std::runtime_error("spawn failed: " + sp.error);
    rx_ = std::move(sp.value->rx);
    child_.emplace(std::move(sp.value->child));
  }

  std::vector<std::string> out, err;
  std::optional<int> exit_code;

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  bool send(const std::string& s) { return child_ && child_->write_stdin(s); }
  void close_stdin() { child_.reset(); }
  void kill() {
    if (child_) (void)std::move(*child_).kill();
    child_.reset();
  }

  // Reads events until `done` holds for the output so far; false when the
  // program's output ended first.
  bool wait_until(const std::function<bool(Running&)>& done) {
    while (!done(*this)) {
      if (!step()) return false;
    }
    return true;
  }
  bool wait_for_out(const std::string& line) {
    return wait_until([&](Running& r) { return has(r.out, line); });
  }
  bool wait_for_err(const std::string& line) {
    return wait_until([&](Running& r) { return has(r.err, line); });
  }
  // Reads to the end of the output.
  void finish() {
    while (step()) {
    }
  }

  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static long count(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
  }

 private:
  bool step() {
    auto ev = rx_.recv();
    if (!ev) return false;
    switch (ev->kind) {
      case app::proc::EventKind::Stdout: out.push_back(ev->data); break;
      case app::proc::EventKind::Stderr: err.push_back(ev->data); break;
      case app::proc::EventKind::Terminated: exit_code = ev->code; break;
      case app::proc::EventKind::Error: break;
    }
    return true;
  }

  app::proc::EventReceiver rx_;
  std::optional<app::proc::Child> child_;
};

// A command through env(1), which sets or unsets variables and the working
// directory of the program it starts.
inline app::proc::Command with_env(std::vector<std::string> env_args, const fs::path& program,
                                   std::vector<std::string> args) {
  app::proc::Command c{"/usr/bin/env", std::move(env_args)};
  c.args.push_back(program.string());
  for (auto& a : args) c.args.push_back(std::move(a));
  return c;
}

}  // namespace zelvor::test
