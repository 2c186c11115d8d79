// A host in miniature for the Tor tests: runs the Tor start as the setup step
// does, prints every event it emits ("EVENT <name> <payload>", with " (kept)"
// for an outcome kept for later listeners), then follows
// commands on its standard input:
//   exit   the run loop's exit events (ExitRequested, then Exit), then exit 0
//   crash  end at once without any clean-up, as a crash would
// End of input counts as "exit".
//
//   zelvor_tor_host LOCAL_DATA_DIR [FIRST_DELAY_MS MAX_DELAY_MS MAX_FAILED_STARTS]
//
// The optional numbers replace the restart policy's waits and bound, so that
// a test of many restarts runs in moments.
#include <zelvor/app/tor.hpp>

#include "fake_app.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  zelvor::test::FakeApp app;
  app.path_resolver.local = argv[1];
  static std::mutex out_mu;
  app.on_emit = [](const std::string& ev, const zelvor::shell::Json& payload, bool kept) {
    std::lock_guard lk(out_mu);
    std::printf("EVENT %s %s%s\n", ev.c_str(), payload.dump().c_str(), kept ? " (kept)" : "");
    std::fflush(stdout);
  };
  auto slot = std::make_shared<zelvor::app::TorChildSlot>();
  auto exit_slot = slot;
  zelvor::app::TorRestartPolicy policy;
  if (argc >= 5) {
    policy.first_delay = std::chrono::milliseconds(std::atol(argv[2]));
    policy.max_delay = std::chrono::milliseconds(std::atol(argv[3]));
    policy.max_failed_starts = std::atoi(argv[4]);
  }
  zelvor::app::start_tor(app, std::move(slot), policy);
  {
    std::lock_guard lk(out_mu);
    {
      std::lock_guard slot_lk(exit_slot->mu);
      if (exit_slot->child) std::printf("TOR-PID %d\n", static_cast<int>(exit_slot->child->pid()));
    }
    std::printf("SETUP-DONE\n");
    std::fflush(stdout);
  }
  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    if (cmd == "crash") _exit(3);
    if (cmd == "exit") break;
  }
  zelvor::app::on_app_exit(app, zelvor::shell::RunEvent::ExitRequested, exit_slot);
  zelvor::app::on_app_exit(app, zelvor::shell::RunEvent::Exit, exit_slot);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
