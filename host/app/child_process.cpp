#include <zelvor/app/child_process.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace zelvor::app::proc {

using zelvor::shell::Result;

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message (possibly not in buf).
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

// ---- LineSplitter ---------------------------------------------------------

static std::string strip_line_end(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::vector<std::string> LineSplitter::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto nl = chunk.find('\n', start);
    if (nl == std::string_view::npos) break;
    pending_.append(chunk.substr(start, nl - start));
    lines.push_back(strip_line_end(std::move(pending_)));
    pending_.clear();
    start = nl + 1;
  }
  pending_.append(chunk.substr(start));
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty()) return std::nullopt;
  std::string rest = std::move(pending_);
  pending_.clear();
  return rest;
}

// ---- Channel --------------------------------------------------------------

void Channel::send(Event ev) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(ev));
  }
  cv_.notify_one();
}

void Channel::close_sender() {
  {
    std::lock_guard lk(mu_);
    if (senders_ > 0) --senders_;
  }
  cv_.notify_all();
}

std::optional<Event> Channel::recv() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !queue_.empty() || senders_ == 0; });
  if (queue_.empty()) return std::nullopt;
  Event ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

// ---- Child ----------------------------------------------------------------

Child::Child(std::shared_ptr<ProcessState> st, int stdin_fd)
    : st_(std::move(st)), stdin_fd_(stdin_fd) {}

Child::Child(Child&& o) noexcept : st_(std::move(o.st_)), stdin_fd_(o.stdin_fd_) {
  o.stdin_fd_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    st_ = std::move(o.st_);
    stdin_fd_ = o.stdin_fd_;
    o.stdin_fd_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

pid_t Child::pid() const { return st_ ? st_->pid : -1; }

bool Child::write_stdin(std::string_view bytes) {
  if (stdin_fd_ < 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<bool> Child::kill() && {
  Child self = std::move(*this);
  if (!self.st_) return Result<bool>::err("no process");
  std::lock_guard lk(self.st_->mu);
  if (self.st_->reaped) return Result<bool>::err(os_error_text(ESRCH));
  if (::kill(self.st_->pid, SIGKILL) != 0) return Result<bool>::err(os_error_text(errno));
  return Result<bool>::ok(true);
}

// ---- lookup and spawn -------------------------------------------------------

Result<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Result<std::filesystem::path>::err(os_error_text(ec.value()));
  auto dir = exe.parent_path();
  if (dir.empty()) return Result<std::filesystem::path>::err("executable has no parent directory");
  return Result<std::filesystem::path>::ok(dir);
}

Result<Command> sidecar(const std::string& name) {
  auto dir = executable_dir();
  if (!dir) return Result<Command>::err(dir.error);
  return Result<Command>::ok(Command{*dir.value / name, {}});
}

namespace {

struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  void close_all() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

void read_stream(int fd, EventKind kind, std::shared_ptr<Channel> ch) {
  LineSplitter split;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ch->send(Event{EventKind::Error, os_error_text(errno), {}, {}});
      break;
    }
    if (n == 0) break;
    for (auto& line : split.feed(std::string_view(buf, static_cast<std::size_t>(n))))
      ch->send(Event{kind, std::move(line), {}, {}});
  }
  if (auto rest = split.finish()) ch->send(Event{kind, std::move(*rest), {}, {}});
  ::close(fd);
}

// In the child between fork and exec: async-signal-safe calls only. Reports
// a failure through `report` (the errno value) and ends.
[[noreturn]] void child_fail(int report) {
  int e = errno;
  ssize_t w;
  do {
    w = ::write(report, &e, sizeof e);
  } while (w < 0 && errno == EINTR);
  ::_exit(127);
}

// Moves `fd` to a number of at least 3 (keeping it close-on-exec), so that
// it never stands where a standard stream of the child goes.
bool above_std_streams(int& fd) {
  if (fd >= 3) return true;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

}  // namespace

Result<Spawned> spawn(const Command& cmd) {
  Pipe in, out, err, report;
  auto close_all = [&] {
    in.close_all();
    out.close_all();
    err.close_all();
    report.close_all();
  };
  if (!in.open() || !out.open() || !err.open() || !report.open()) {
    int e = errno;
    close_all();
    return Result<Spawned>::err(os_error_text(e));
  }
  for (int* fd : {&in.r, &in.w, &out.r, &out.w, &err.r, &err.w, &report.r, &report.w}) {
    if (!above_std_streams(*fd)) {
      int e = errno;
      close_all();
      return Result<Spawned>::err(os_error_text(e));
    }
  }

  // Everything the child needs is made before the fork: after it, the child
  // of a threaded process may only make async-signal-safe calls.
  std::string prog = cmd.program.string();
  std::vector<std::string> argv_s;
  argv_s.push_back(prog);
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t host = ::getpid();
  const bool tie = cmd.end_with_host;
  struct rlimit files {};
  const int max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
                             files.rlim_cur < 65536
                         ? static_cast<int>(files.rlim_cur)
                         : 65536;

  // No signal handler of the host may run in the child before it has reset
  // them all; the mask is restored in both afterwards.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (tie) {
      // Killed when the host ends; and if the host ended before this line
      // (the child then belongs to another parent), it does not start.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report.w);
      if (::getppid() != host) ::_exit(127);
    }
    if (::dup2(in.r, 0) < 0 || ::dup2(out.w, 1) < 0 || ::dup2(err.w, 2) < 0) child_fail(report.w);
    // Nothing else of the host's (database, sockets) leaks into the child:
    // every other descriptor is closed, the report pipe at exec.
    const int keep = report.w;
    if ((keep > 3 && ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) != 0) ||
        ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) != 0) {
      for (int fd = 3; fd < max_fd; ++fd)
        if (fd != keep) ::close(fd);
    }
    // The child starts with default signal handling and an empty mask,
    // whatever the host has set for itself.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(prog.c_str(), argv.data(), environ);
    child_fail(report.w);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(in.r);
  ::close(out.w);
  ::close(err.w);
  ::close(report.w);
  in.r = out.w = err.w = report.w = -1;
  if (pid < 0) {
    close_all();
    return Result<Spawned>::err(os_error_text(fork_errno));
  }
  // The report pipe closes at the exec; before that, the child writes the
  // errno value of what failed.
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report.r, &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got != 0) {
    if (got < 0) ::kill(pid, SIGKILL);  // unknown state: it must not run on
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    // A child that found its host gone ends without a report.
    return Result<Spawned>::err(os_error_text(got == static_cast<ssize_t>(sizeof child_errno) ? child_errno : ECHILD));
  }
  ::close(report.r);
  report.r = -1;

  auto st = std::make_shared<ProcessState>();
  st->pid = pid;
  auto ch = std::make_shared<Channel>(1);

  // One thread per stream splits it into lines; a third waits for both to
  // reach their end, reaps the process, reports its end and closes the
  // channel.
  std::thread t_out(read_stream, out.r, EventKind::Stdout, ch);
  std::thread t_err(read_stream, err.r, EventKind::Stderr, ch);
  std::thread([st, ch, t_out = std::move(t_out), t_err = std::move(t_err)]() mutable {
    t_out.join();
    t_err.join();
    // Wait for the end without reaping, then reap under the lock so that a
    // concurrent kill never reaches a recycled pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(st->pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    Event ev{EventKind::Terminated, {}, {}, {}};
    {
      std::lock_guard lk(st->mu);
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(st->pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      st->reaped = true;
      if (r == st->pid) {
        if (WIFEXITED(status)) ev.code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) ev.signal = WTERMSIG(status);
      }
    }
    ch->send(std::move(ev));
    ch->close_sender();
  }).detach();

  return Result<Spawned>::ok(Spawned{EventReceiver(ch), Child(st, in.w)});
}

}  // namespace zelvor::app::proc
