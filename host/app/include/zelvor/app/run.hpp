// Program entry and start-up: assembles the application on the shell and
// hands the main thread to its event loop.
#pragma once

namespace zelvor::app {

struct RunOptions {
  // Started by WebKitWebDriver ("--automation"): the driver may control
  // the main window's webview.
  bool automation = false;
};

// Parses the command line and calls run once.
int entry_point(int argc, char** argv);

// Builds the application context on a thread with an 8 MiB stack, builds the
// application and runs its event loop; returns when the loop has ended. A
// fatal start-up failure ends the process (exit status 101 when the
// context cannot be built, 1 otherwise).
void run(const RunOptions& options = {});

}  // namespace zelvor::app
