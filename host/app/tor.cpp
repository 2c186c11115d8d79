#include <zelvor/app/data_dir.hpp>
#include <zelvor/app/tor.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace zelvor::app {

namespace fs = std::filesystem;
using zelvor::shell::AppHandle;
using zelvor::shell::Json;
using zelvor::shell::RunEvent;

namespace {

std::mutex g_out_mu;
// Set by the exit handler: the application is going away, so the watcher
// sends no more events through it.
std::atomic<bool> g_exiting{false};

void line_to(FILE* f, const std::string& text) {
  std::lock_guard lk(g_out_mu);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// Start time of a process in clock ticks since boot (field 22 of its stat
// file), and its state letter. Nothing when the process does not exist.
struct ProcInfo {
  unsigned long long start = 0;
  char state = '?';
};

std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string all;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return all;
}

std::optional<ProcInfo> proc_info(pid_t pid) {
  auto all = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!all) return std::nullopt;
  auto close = all->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(all->substr(close + 1));
  ProcInfo info;
  rest >> info.state;
  std::string skip;
  // Fields 4 to 21, then the start time.
  for (int i = 4; i <= 21 && rest; ++i) rest >> skip;
  rest >> info.start;
  if (!rest) return std::nullopt;
  return info;
}

bool is_gone(pid_t pid) {
  auto info = proc_info(pid);
  return !info || info->state == 'Z' || info->state == 'X';
}

// A process that still runs with the recorded start time (so its pid was
// not recycled).
bool same_live_process(pid_t pid, unsigned long long start) {
  auto info = proc_info(pid);
  return info && info->start == start && info->state != 'Z' && info->state != 'X';
}

struct PidRecord {
  pid_t tor_pid = -1;
  unsigned long long tor_start = 0;
  pid_t host_pid = -1;
  unsigned long long host_start = 0;
};

std::optional<PidRecord> read_pid_file(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  PidRecord r;
  long long tp = -1, hp = -1;
  if (!(in >> tp >> r.tor_start >> hp >> r.host_start)) return std::nullopt;
  if (tp <= 1 || hp <= 0) return std::nullopt;
  r.tor_pid = static_cast<pid_t>(tp);
  r.host_pid = static_cast<pid_t>(hp);
  return r;
}

void write_pid_file(const fs::path& dir, pid_t tor_pid) {
  auto tor = proc_info(tor_pid);
  auto host = proc_info(::getpid());
  if (!tor || !host) return;
  if (!create_dir_all(dir)) return;
  fs::path file = dir / kTorPidFileName;
  fs::path tmp = dir / (std::string(kTorPidFileName) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return;
    out << tor_pid << ' ' << tor->start << ' ' << ::getpid() << ' ' << host->start << '\n';
    if (!out) return;
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) fs::remove(tmp, ec);
}

void remove_pid_file_of(const fs::path& dir, pid_t tor_pid) {
  fs::path file = dir / kTorPidFileName;
  auto rec = read_pid_file(file);
  if (rec && rec->tor_pid == tor_pid && rec->host_pid == ::getpid()) {
    std::error_code ec;
    fs::remove(file, ec);
  }
}

std::optional<fs::path> local_dir(const AppHandle& app) {
  auto d = app.paths().app_local_data_dir();
  if (!d) return std::nullopt;
  return *d.value;
}

// "exit status N" or "killed by signal N" for the end of a child.
std::string end_status(const proc::Event& ev) {
  if (ev.code) return "exit status " + std::to_string(*ev.code);
  if (ev.signal) return "killed by signal " + std::to_string(*ev.signal);
  return "unknown exit status";
}

}  // namespace

bool is_bootstrap_line(std::string_view line) {
  return line.find("Bootstrapped 100%") != std::string_view::npos;
}

std::optional<pid_t> end_stale_tor(const fs::path& local_data_dir,
                                   const fs::path& sidecar_program) {
  fs::path file = local_data_dir / kTorPidFileName;
  auto rec = read_pid_file(file);
  if (!rec) return std::nullopt;
  std::error_code ec;
  // The recording instance still runs: its Tor is not stale.
  if (same_live_process(rec->host_pid, rec->host_start)) return std::nullopt;
  if (!same_live_process(rec->tor_pid, rec->tor_start)) {
    fs::remove(file, ec);
    return std::nullopt;
  }
  const std::string proc_dir = "/proc/" + std::to_string(rec->tor_pid);
  struct stat st;
  if (::stat(proc_dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  auto exe = fs::read_symlink(proc_dir + "/exe", ec);
  if (ec) return std::nullopt;
  fs::path ours = fs::weakly_canonical(sidecar_program, ec);
  if (ec) return std::nullopt;
  // A replaced program file shows as "<path> (deleted)".
  if (exe != ours && exe.native() != ours.native() + " (deleted)") return std::nullopt;
  if (::kill(rec->tor_pid, SIGKILL) != 0) return std::nullopt;
  // Wait (bounded) until the process has gone, so that its port is free.
  for (int i = 0; i < 200 && !is_gone(rec->tor_pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fs::remove(file, ec);
  return rec->tor_pid;
}

void watch_tor_output(AppHandle& app, proc::EventReceiver rx) {
  bool emitted = false;
  while (auto ev = rx.recv()) {
    const char* stream = nullptr;
    switch (ev->kind) {
      case proc::EventKind::Stderr: stream = "stderr"; break;
      case proc::EventKind::Stdout: stream = "stdout"; break;
      case proc::EventKind::Error: continue;
      case proc::EventKind::Terminated:
        // Tor ended before it bootstrapped (for example: another program
        // holds 127.0.0.1:9050, so it could not open its SOCKS port). The
        // page is told once, with false, never after a true; the end that
        // the exit handler's kill causes is no failure.
        if (!emitted && !g_exiting.load()) {
          emitted = true;
          app.emit_kept(kTorReadyEvent, Json(false));
          line_to(stderr, "Tor ended before it bootstrapped (" + end_status(*ev) +
                              ") - emitted tor-ready event (false)");
        }
        continue;
    }
    std::string line = utf8_lossy(ev->data);
    bool is_err = ev->kind == proc::EventKind::Stderr;
    line_to(is_err ? stderr : stdout, std::string("Tor ") + stream + ": " + line);
    if (!emitted && is_bootstrap_line(line)) {
      emitted = true;
      if (!g_exiting.load()) app.emit_kept(kTorReadyEvent, Json(true));
      line_to(stdout, std::string("Tor bootstrapped (") + stream + ") - emitted tor-ready event");
    }
  }
}

void start_tor(AppHandle& app, std::shared_ptr<TorChildSlot> slot) {
  auto cmd = proc::sidecar("tor");
  auto local = local_dir(app);

  // A Tor child that an earlier run of ours left behind (a crash, a kill)
  // would hold the SOCKS port; end it, and only it.
  if (cmd && local) end_stale_tor(*local, cmd.value->program);

  if (!cmd) {
    line_to(stderr, "Error loading Tor sidecar: " + cmd.error);
    app.emit_kept(kTorReadyEvent, Json(false));
    return;
  }
  // Tor ends with the host, however the host ends (a SIGKILL included), so
  // that it never holds the SOCKS port for nobody. The setup step runs on
  // the main thread, which lives as long as the host.
  cmd.value->end_with_host = true;
  auto spawned = proc::spawn(*cmd.value);
  if (!spawned) {
    line_to(stderr, "Error spawning Tor sidecar: " + spawned.error);
    app.emit_kept(kTorReadyEvent, Json(false));
    return;
  }
  proc::EventReceiver rx = std::move(spawned.value->rx);
  std::optional<proc::Child> child(std::move(spawned.value->child));
  pid_t pid = child->pid();
  {
    std::unique_lock lk(slot->mu);
    if (!slot->poisoned) {
      try {
        slot->child = std::move(child);  // an earlier handle is released, not killed
      } catch (...) {
        slot->poisoned = true;
        throw;
      }
    }
  }
  if (local) write_pid_file(*local, pid);
  AppHandle* handle = &app;
  std::thread([handle, rx = std::move(rx)]() mutable {
    watch_tor_output(*handle, std::move(rx));
  }).detach();
}

void on_app_exit(AppHandle& app, RunEvent ev, const std::shared_ptr<TorChildSlot>& slot) {
  if (ev != RunEvent::Exit) return;
  g_exiting.store(true);
  line_to(stdout, "App exiting, killing Tor sidecar...");
  std::unique_lock lk(slot->mu);
  if (slot->poisoned) return;
  try {
    std::optional<proc::Child> child = std::move(slot->child);
    slot->child.reset();
    if (child) {
      pid_t pid = child->pid();
      (void)std::move(*child).kill();
      line_to(stdout, "Tor sidecar killed.");
      if (auto local = local_dir(app)) remove_pid_file_of(*local, pid);
    }
  } catch (...) {
    slot->poisoned = true;
    throw;
  }
}

}  // namespace zelvor::app
