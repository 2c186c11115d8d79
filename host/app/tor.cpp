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
#include <future>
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

namespace {

// What the page was last told of Tor ("tor-ready"): each change is told once,
// and nothing after the exit has begun.
class ReadyTeller {
 public:
  explicit ReadyTeller(AppHandle& app) : app_(app) {}
  // True when the page was told `ready` now.
  bool tell(bool ready) {
    std::lock_guard lk(mu_);
    if (told_ == ready || g_exiting.load()) return false;
    told_ = ready;
    app_.emit_kept(kTorReadyEvent, Json(ready));
    return true;
  }

 private:
  AppHandle& app_;
  std::mutex mu_;
  std::optional<bool> told_;
};

struct ChildEnd {
  bool bootstrapped = false;
  std::string status = "unknown exit status";
};

// Echoes one child's output until its channel ends; reports its bootstrap.
ChildEnd watch_child(ReadyTeller& teller, proc::EventReceiver rx) {
  ChildEnd end;
  while (auto ev = rx.recv()) {
    const char* stream = nullptr;
    switch (ev->kind) {
      case proc::EventKind::Stderr: stream = "stderr"; break;
      case proc::EventKind::Stdout: stream = "stdout"; break;
      case proc::EventKind::Error: continue;
      case proc::EventKind::Terminated: end.status = end_status(*ev); continue;
    }
    std::string line = utf8_lossy(ev->data);
    bool is_err = ev->kind == proc::EventKind::Stderr;
    line_to(is_err ? stderr : stdout, std::string("Tor ") + stream + ": " + line);
    if (!end.bootstrapped && is_bootstrap_line(line)) {
      end.bootstrapped = true;
      teller.tell(true);
      line_to(stdout, std::string("Tor bootstrapped (") + stream + ") - emitted tor-ready event");
    }
  }
  return end;
}

// The page learns that Tor is down, and why, on the program's output.
void report_end(ReadyTeller& teller, const ChildEnd& end) {
  if (g_exiting.load()) return;
  const bool told = teller.tell(false);
  const std::string suffix = told ? " - emitted tor-ready event (false)" : "";
  if (end.bootstrapped)
    line_to(stderr, "Tor ended (" + end.status + ")" + suffix);
  else
    line_to(stderr, "Tor ended before it bootstrapped (" + end.status + ")" + suffix);
}

struct Supervisor {
  AppHandle* app;
  std::shared_ptr<TorChildSlot> slot;
  proc::Command cmd;
  std::optional<fs::path> local;
  TorRestartPolicy policy;
  ReadyTeller teller;

  Supervisor(AppHandle& a, std::shared_ptr<TorChildSlot> s, proc::Command c, std::optional<fs::path> l,
             TorRestartPolicy p)
      : app(&a), slot(std::move(s)), cmd(std::move(c)), local(std::move(l)), policy(p), teller(a) {}

  // Spawns the child and stores it in the slot, unless the exit has begun.
  // Nothing when it could not be started (the reason on standard error).
  std::optional<proc::EventReceiver> spawn_one() {
    std::unique_lock lk(slot->mu);
    // The exit handler takes the slot's lock after it set the flag: a child
    // spawned under the lock is either killed by it or never made.
    if (g_exiting.load()) return std::nullopt;
    auto spawned = proc::spawn(cmd);
    if (!spawned) {
      lk.unlock();
      line_to(stderr, "Error spawning Tor sidecar: " + spawned.error);
      return std::nullopt;
    }
    proc::EventReceiver rx = std::move(spawned.value->rx);
    std::optional<proc::Child> child(std::move(spawned.value->child));
    pid_t pid = child->pid();
    if (!slot->poisoned) {
      try {
        slot->child = std::move(child);  // an earlier handle is released, not killed
      } catch (...) {
        slot->poisoned = true;
        throw;
      }
    }
    lk.unlock();
    if (local) write_pid_file(*local, pid);
    return rx;
  }

  // Watches the child, and starts Tor again each time it ends, within the
  // policy's bound. Runs on a thread that outlives every child it spawns:
  // the children are tied to the life of the thread that spawned them.
  void run(proc::EventReceiver first) {
    std::optional<proc::EventReceiver> rx(std::move(first));
    int failed_in_a_row = 0;
    auto wait = policy.first_delay;
    for (;;) {
      // A start that could not spawn at all (the reason is on standard
      // error) counts as one that ended before its bootstrap.
      ChildEnd end;
      if (rx) {
        end = watch_child(teller, std::move(*rx));
        if (g_exiting.load()) return;
        report_end(teller, end);
      }
      if (end.bootstrapped) {
        failed_in_a_row = 0;
        wait = policy.first_delay;
      } else {
        ++failed_in_a_row;
      }
      if (failed_in_a_row >= policy.max_failed_starts) {
        line_to(stderr, "Tor ended " + std::to_string(failed_in_a_row) +
                            " times in a row before it bootstrapped; it is not started again");
        return;
      }
      line_to(stderr, "Tor is started again in " + std::to_string(wait.count()) + " ms");
      // The wait ends early at the exit.
      auto due = std::chrono::steady_clock::now() + wait;
      while (std::chrono::steady_clock::now() < due) {
        if (g_exiting.load()) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(20), due - std::chrono::steady_clock::now()));
      }
      if (!end.bootstrapped) wait = std::min(wait * 2, policy.max_delay);
      rx = spawn_one();
      if (!rx && g_exiting.load()) return;
    }
  }
};

}  // namespace

void start_tor(AppHandle& app, std::shared_ptr<TorChildSlot> slot, TorRestartPolicy policy) {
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
  // that it never holds the SOCKS port for nobody. The kernel ties a child to
  // the thread that spawned it; the supervisor's thread spawns every Tor
  // child and lives as long as the last one.
  cmd.value->end_with_host = true;
  if (policy.max_failed_starts < 1) policy.max_failed_starts = 1;
  auto sup = std::make_shared<Supervisor>(app, slot, *cmd.value, local, policy);
  // The first start is made on the supervisor's thread while this one
  // waits, so that the setup step ends with the child stored (or the page
  // told that there is none).
  std::promise<bool> first;
  auto started = first.get_future();
  std::thread([sup, first = std::move(first)]() mutable {
    auto rx = sup->spawn_one();
    first.set_value(rx.has_value());
    if (!rx) return;
    sup->run(std::move(*rx));
  }).detach();
  if (!started.get()) sup->teller.tell(false);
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
