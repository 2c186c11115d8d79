#include <zelvor/app/instance_lock.hpp>

#include <zelvor/app/data_dir.hpp>
#include <zelvor/app/child_process.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

namespace zelvor::app {

namespace fs = std::filesystem;

namespace {

// The one request and its answers. Nothing else is ever read or written.
constexpr std::string_view kRaiseRequest = "zelvor: bring the window to the front\n";
constexpr std::string_view kRaiseAnswer = "zelvor: done\n";
// The running program is on its way out (its window is gone, it is writing
// out what it holds): the second start waits for it.
constexpr std::string_view kClosingAnswer = "zelvor: closing\n";
// How long either side waits for the other's few bytes.
constexpr int kExchangeMs = 2000;

// The socket's address inside the folder open as `dir_fd`, by way of the
// descriptor, so that a folder path of any length fits.
bool socket_address(int dir_fd, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  int n = std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dir_fd, kInstanceSocketName);
  return n > 0 && std::size_t(n) < sizeof addr.sun_path;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
         cred.uid == ::geteuid();
}

// Reads exactly `want.size()` bytes equal to `want` within the exchange
// time; false on anything else (more bytes, other bytes, silence).
bool read_exactly(int fd, std::string_view want) {
  char buf[64];
  std::size_t got = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExchangeMs);
  while (got < want.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want.size() - got), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    if (want.substr(got, std::size_t(n)) != std::string_view(buf, std::size_t(n))) return false;
    got += std::size_t(n);
  }
  return true;
}

// Reads one line of at most 64 bytes within the exchange time; nothing on
// anything else (silence, no newline, more bytes after it).
std::optional<std::string> read_line(int fd) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExchangeMs);
  while (got.empty() || got.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf - got.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    got.append(buf, std::size_t(n));
    if (got.size() >= sizeof buf && got.back() != '\n') return std::nullopt;
  }
  return got;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(std::size_t(n));
  }
  return true;
}

}  // namespace

struct InstanceLock::Listener {
  std::vector<int> dir_fds;     // the folders, to remove the sockets at the end
  std::vector<int> socket_fds;  // listening
  int stop_pipe[2] = {-1, -1};
  std::function<RaiseAnswer()> on_raise;
  std::thread thread;

  ~Listener() {
    if (stop_pipe[1] >= 0) {
      char c = 0;
      (void)!::write(stop_pipe[1], &c, 1);
    }
    if (thread.joinable()) thread.join();
    for (int fd : socket_fds) ::close(fd);
    for (int fd : dir_fds) {
      ::unlinkat(fd, kInstanceSocketName, 0);
      ::close(fd);
    }
    for (int fd : stop_pipe)
      if (fd >= 0) ::close(fd);
  }

  void run() {
    std::vector<pollfd> polls;
    polls.push_back({stop_pipe[0], POLLIN, 0});
    for (int fd : socket_fds) polls.push_back({fd, POLLIN, 0});
    for (;;) {
      for (auto& p : polls) p.revents = 0;
      int r = ::poll(polls.data(), polls.size(), -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || polls[0].revents) return;
      for (std::size_t i = 1; i < polls.size(); ++i) {
        if (!(polls[i].revents & POLLIN)) continue;
        int c = ::accept4(polls[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) continue;
        // Another user's process never gets as far as the request.
        if (same_user(c) && read_exactly(c, kRaiseRequest)) {
          switch (on_raise()) {
            case RaiseAnswer::Raised: (void)write_all(c, kRaiseAnswer); break;
            case RaiseAnswer::Closing: (void)write_all(c, kClosingAnswer); break;
            case RaiseAnswer::Refused: break;
          }
        }
        ::close(c);
      }
    }
  }
};

InstanceLock::InstanceLock() = default;

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fds_(std::exchange(other.fds_, {})),
      dirs_(std::exchange(other.dirs_, {})),
      listener_(std::move(other.listener_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    listener_.reset();
    for (int fd : fds_) ::close(fd);
    fds_ = std::exchange(other.fds_, {});
    dirs_ = std::exchange(other.dirs_, {});
    listener_ = std::move(other.listener_);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  // The sockets go while the locks are still held.
  listener_.reset();
  for (int fd : fds_) ::close(fd);
}

shell::Result<InstanceLock> InstanceLock::acquire(const std::vector<fs::path>& dirs, fs::path* held) {
  using R = shell::Result<InstanceLock>;
  InstanceLock lock;
  std::vector<fs::path> done;
  for (const auto& dir : dirs) {
    bool seen = false;
    for (const auto& d : done) seen = seen || same_path_components(d, dir);
    if (seen) continue;
    done.push_back(dir);
    if (auto made = create_dir_all(dir); !made) return R::err(made.error);
    fs::path file = dir / kInstanceLockName;
    // The lock lives with the open file, never with its contents; the file
    // stays behind when the program ends.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return R::err(display_path(file) + ": " + proc::os_error_text(errno));
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) {
        if (held) *held = dir;
        return R::err("Zelvor is already running with the folder " + display_path(dir));
      }
      return R::err(display_path(file) + ": " + proc::os_error_text(e));
    }
    lock.fds_.push_back(fd);
    lock.dirs_.push_back(dir);
  }
  return R::ok(std::move(lock));
}

void InstanceLock::stop_listening() { listener_.reset(); }

std::optional<std::string> InstanceLock::listen(std::function<RaiseAnswer()> on_raise) {
  if (listener_) return std::string("already listening");
  auto l = std::make_unique<Listener>();
  l->on_raise = std::move(on_raise);
  if (::pipe2(l->stop_pipe, O_CLOEXEC) != 0) return proc::os_error_text(errno);
  std::optional<std::string> error;
  for (const auto& dir : dirs_) {
    auto fail = [&](const char* what, int e) {
      if (!error) error = display_path(dir / kInstanceSocketName) + ": " + what + ": " + proc::os_error_text(e);
    };
    int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      fail("open the folder", errno);
      continue;
    }
    sockaddr_un addr;
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0 || !socket_address(dfd, addr)) {
      fail("make the socket", s < 0 ? errno : ENAMETOOLONG);
      if (s >= 0) ::close(s);
      ::close(dfd);
      continue;
    }
    // Left behind by a program that ended without removing it: whoever
    // holds the lock owns the name.
    ::unlinkat(dfd, kInstanceSocketName, 0);
    // Owner-only before anyone can connect: a connection needs write
    // permission on the socket file, and none is taken before listen().
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      fail("bind", errno);
    } else if (::fchmodat(dfd, kInstanceSocketName, 0600, 0) != 0) {
      fail("chmod", errno);
      ::unlinkat(dfd, kInstanceSocketName, 0);
    } else if (::listen(s, 4) != 0) {
      fail("listen", errno);
      ::unlinkat(dfd, kInstanceSocketName, 0);
    } else {
      l->socket_fds.push_back(s);
      l->dir_fds.push_back(dfd);
      continue;
    }
    ::close(s);
    ::close(dfd);
  }
  if (!l->socket_fds.empty()) {
    Listener* raw = l.get();
    l->thread = std::thread([raw] { raw->run(); });
    listener_ = std::move(l);
  }
  return error;
}

shell::Result<RaiseAnswer> ask_running_to_raise(const fs::path& dir) {
  using R = shell::Result<RaiseAnswer>;
  int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return R::err(proc::os_error_text(errno));
  sockaddr_un addr;
  bool fits = socket_address(dfd, addr);
  // Never blocking: a running program that has stopped taking connections
  // (its queue of them is full) answers "not now" at once.
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0 || !fits) {
    int e = s < 0 ? errno : ENAMETOOLONG;
    if (s >= 0) ::close(s);
    ::close(dfd);
    return R::err(proc::os_error_text(e));
  }
  int rc;
  do {
    rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  int e = errno;
  ::close(dfd);
  if (rc != 0) {
    ::close(s);
    return R::err("the running program does not answer: " + proc::os_error_text(e));
  }
  std::string why;
  std::optional<std::string> answer;
  if (!same_user(s))
    why = "the socket belongs to another user";
  else if (!write_all(s, kRaiseRequest) || !(answer = read_line(s)) ||
           (*answer != kRaiseAnswer && *answer != kClosingAnswer))
    why = "the running program did not take the request";
  ::close(s);
  if (!why.empty()) return R::err(why);
  return R::ok(*answer == kClosingAnswer ? RaiseAnswer::Closing : RaiseAnswer::Raised);
}

}  // namespace zelvor::app
