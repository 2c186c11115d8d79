// The Tor client as a child process of the host: clean-up of a Tor child left
// over by an earlier run, start of the sidecar program "tor" that lies beside
// the executable, the watcher that echoes its output and reports the end of
// its bootstrap with the event "tor-ready", and its kill at exit.
#pragma once

#include <zelvor/app/child_process.hpp>
#include <zelvor/shell/app.hpp>

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace zelvor::app {

// Shared holder of the Tor child. `poisoned` is set when an owner fails
// while holding `mu`; a poisoned slot is left alone.
struct TorChildSlot {
  std::mutex mu;
  bool poisoned = false;
  std::optional<proc::Child> child;
};

// Name of the event that reports Tor's readiness (payload: JSON boolean).
inline constexpr const char* kTorReadyEvent = "tor-ready";
// File in the local application data folder that records the Tor child of
// the running instance ("<pid> <start time>"), so that a later run can end
// it when this run did not get to.
inline constexpr const char* kTorPidFileName = "tor.pid";

// True when the line contains "Bootstrapped 100%" (byte for byte).
bool is_bootstrap_line(std::string_view line);

// Reads the child's output events until the channel ends: echoes every line
// with "Tor stdout: " / "Tor stderr: " and emits "tor-ready" with true for
// the first line that shows the bootstrap at 100 %. When the child ends
// before any such line (and not through the exit handler's kill), it emits
// "tor-ready" with false, once, and writes the child's exit status to
// standard error. Its outcome is kept, so that a page that listens only
// later (the page loads after the setup step) learns it as well.
void watch_tor_output(zelvor::shell::AppHandle& app, proc::EventReceiver rx);

// Ends a Tor child recorded by an earlier run of this program (its pid file
// in `local_data_dir`), after checking that the process still runs our
// sidecar `sidecar_program` under our user and is the very process that was
// recorded. Touches no other process. Returns the pid it ended, if any.
std::optional<pid_t> end_stale_tor(const std::filesystem::path& local_data_dir,
                                   const std::filesystem::path& sidecar_program);

// The Tor start at the end of the setup step. Never fails: problems are
// written to standard error and reported as "tor-ready" false. The child is
// tied to the host's life (it is killed when the host ends in any way), so
// call it on the main thread.
void start_tor(zelvor::shell::AppHandle& app, std::shared_ptr<TorChildSlot> slot);

// Run-event handler: at the exit event, kills the stored Tor child. From then
// on the watcher echoes lines but sends no more events through `app`.
void on_app_exit(zelvor::shell::AppHandle& app, zelvor::shell::RunEvent ev,
                 const std::shared_ptr<TorChildSlot>& slot);

}  // namespace zelvor::app
