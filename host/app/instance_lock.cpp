#include <zelvor/app/instance_lock.hpp>

#include <zelvor/app/data_dir.hpp>
#include <zelvor/app/child_process.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zelvor::app {

namespace fs = std::filesystem;

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fds_(std::exchange(other.fds_, {})) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    for (int fd : fds_) ::close(fd);
    fds_ = std::exchange(other.fds_, {});
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  for (int fd : fds_) ::close(fd);
}

shell::Result<InstanceLock> InstanceLock::acquire(const std::vector<fs::path>& dirs) {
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
      if (e == EWOULDBLOCK) return R::err("Zelvor is already running with the folder " + display_path(dir));
      return R::err(display_path(file) + ": " + proc::os_error_text(e));
    }
    lock.fds_.push_back(fd);
  }
  return R::ok(std::move(lock));
}

}  // namespace zelvor::app
