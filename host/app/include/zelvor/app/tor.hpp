// The Tor client as a child process of the host: clean-up of a Tor child left
// over by an earlier run, start of the sidecar program "tor" that lies beside
// the executable, the watcher that echoes its output and reports the end of
// its bootstrap with the event "tor-ready", and its kill at exit.
#pragma once

#include <zelvor/app/child_process.hpp>
#include <zelvor/shell/app.hpp>

#include <sys/types.h>

#include <chrono>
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

// Name of the event that reports Tor's readiness (payload: JSON boolean):
// true at each bootstrap, false when Tor is down (it could not be started,
// or it ended). Each change is sent once; the last one is kept for a page
// that listens later.
inline constexpr const char* kTorReadyEvent = "tor-ready";
// File in the local application data folder that records the Tor child of
// the running instance ("<pid> <start time>"), so that a later run can end
// it when this run did not get to.
inline constexpr const char* kTorPidFileName = "tor.pid";

// True when the line contains "Bootstrapped 100%" (byte for byte).
bool is_bootstrap_line(std::string_view line);

// Ends a Tor child recorded by an earlier run of this program (its pid file
// in `local_data_dir`), after checking that the process still runs our
// sidecar `sidecar_program` under our user and is the very process that was
// recorded. Touches no other process. Returns the pid it ended, if any.
std::optional<pid_t> end_stale_tor(const std::filesystem::path& local_data_dir,
                                   const std::filesystem::path& sidecar_program);

// When a Tor child that ended is started again. A start that ends before its
// bootstrap counts as failed; a bootstrap starts the count afresh. After
// `max_failed_starts` failed starts in a row (the first start included) Tor
// is not started again. The wait before a start after a failed one doubles
// from `first_delay` up to `max_delay`; after a child that had bootstrapped
// it is `first_delay`.
struct TorRestartPolicy {
  int max_failed_starts = 6;
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{30000};
};

// The Tor start at the end of the setup step. Never fails: problems are
// written to standard error and reported as "tor-ready" false. It returns
// once the first child is stored in the slot (or the page was told there is
// none); from then on a thread of its own echoes the child's output with
// "Tor stdout: " / "Tor stderr: ", reports the bootstrap (a line with
// "Bootstrapped 100%") and the child's end, and starts Tor again by
// `policy`. Every child is tied to the host's life: it is killed when the
// host ends in any way. After the exit handler began, nothing is sent and
// nothing started.
void start_tor(zelvor::shell::AppHandle& app, std::shared_ptr<TorChildSlot> slot,
               TorRestartPolicy policy = {});

// Run-event handler: at the exit event, kills the stored Tor child. From then
// on the watcher echoes lines but sends no more events through `app`, and
// no Tor is started again.
void on_app_exit(zelvor::shell::AppHandle& app, zelvor::shell::RunEvent ev,
                 const std::shared_ptr<TorChildSlot>& slot);

}  // namespace zelvor::app
