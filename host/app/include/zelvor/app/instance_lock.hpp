// One running program per set of folders. Two programs on one data
// directory would each hold the vault and the MLS state in memory and write
// them over each other (a sending ratchet written back to an older
// generation reuses message keys), and would share the local folder of the
// Tor child. The program holds an exclusive lock on a file in each folder for
// as long as it runs; a second program finds a lock held and does not start.
#pragma once

#include <zelvor/shell/app.hpp>

#include <filesystem>
#include <vector>

namespace zelvor::app {

inline constexpr const char* kInstanceLockName = "zelvor.lock";

class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  ~InstanceLock();

  // Locks `zelvor.lock` in every folder of `dirs` (created when missing;
  // a folder named twice is locked once). Fails, holding nothing, when
  // another process holds one of them: "Zelvor is already running with the
  // folder <path>", or the operating system's error text.
  static zelvor::shell::Result<InstanceLock> acquire(const std::vector<std::filesystem::path>& dirs);

 private:
  std::vector<int> fds_;
};

}  // namespace zelvor::app
