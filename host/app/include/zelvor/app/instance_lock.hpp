// One running program per set of folders. Two programs on one data
// directory would each hold the vault and the MLS state in memory and write
// them over each other (a sending ratchet written back to an older
// generation reuses message keys), and would share the local folder of the
// Tor child. The program holds an exclusive lock on a file in each folder for
// as long as it runs; a second program finds a lock held and does not start.
//
// A second start is what a desktop user does to get back to a program they
// cannot see, so the running program listens beside each lock, on a local
// socket of its own (`zelvor.sock`, owner-only), for the one request a
// second start of the same user makes: to bring its window to the front.
// The socket is made only while the lock is held and removed when the
// program ends; a connection from another user, or anything but the fixed
// request, gets nothing.
#pragma once

#include <zelvor/shell/app.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zelvor::app {

inline constexpr const char* kInstanceLockName = "zelvor.lock";
inline constexpr const char* kInstanceSocketName = "zelvor.sock";

// What the running program answers a second start's request.
enum class RaiseAnswer {
  Raised,   // its window is being brought to the front
  Closing,  // it is on its way out: the folders are free once it has ended
  Refused,  // no answer (nothing to bring up, or not in time)
};

class InstanceLock {
 public:
  InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  ~InstanceLock();

  // Locks `zelvor.lock` in every folder of `dirs` (created when missing;
  // a folder named twice is locked once). Fails, holding nothing, when
  // another process holds one of them: "Zelvor is already running with the
  // folder <path>" (and `*held` names that folder), or the operating
  // system's error text.
  static zelvor::shell::Result<InstanceLock> acquire(const std::vector<std::filesystem::path>& dirs,
                                                     std::filesystem::path* held = nullptr);

  // Starts answering second starts in every locked folder: `on_raise` runs
  // (on a thread of the listener) for each request of the same user, and
  // the request is answered as it says (a refusal gets no answer). A folder
  // where the socket cannot be made is left without one (the error text is
  // returned; the lock holds all the same).
  std::optional<std::string> listen(std::function<RaiseAnswer()> on_raise);
  // Stops answering and removes the sockets; the locks stay held.
  void stop_listening();

 private:
  struct Listener;
  std::vector<int> fds_;
  std::vector<std::filesystem::path> dirs_;
  std::unique_ptr<Listener> listener_;
};

// A second start's request to the program that holds the lock of `dir`:
// its answer (Raised or Closing) once that program has taken it, otherwise
// why not (no program answers there, or one of another user, or no answer
// in time). Never waits longer than a moment.
zelvor::shell::Result<RaiseAnswer> ask_running_to_raise(const std::filesystem::path& dir);

}  // namespace zelvor::app
