// Runs host commands through the dispatcher in a process of its own, so that
// tests can give each run its own environment and working directory.
//
//   zelvor_data_dir_probe [--roaming DIR | --no-roaming] [--local DIR]
//                         -- CMD PAYLOAD [CMD PAYLOAD ...]
//
// PAYLOAD is JSON text, or BYTES for a raw-bytes payload. Each command
// prints one line: "OK <json>", "ERR <json>" or "NOTFOUND".
#include <zelvor/app/dispatch.hpp>

#include "fake_app.hpp"

#include <cstdio>
#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  zelvor::test::FakeApp app;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--roaming" && i + 1 < argc) app.path_resolver.roaming = argv[++i];
    else if (a == "--no-roaming") app.path_resolver.roaming.reset();
    else if (a == "--local" && i + 1 < argc) app.path_resolver.local = argv[++i];
    else {
      std::fprintf(stderr, "bad argument %s\n", argv[i]);
      return 2;
    }
  }
  for (; i + 1 < argc; i += 2) {
    zelvor::shell::Invocation inv;
    inv.cmd = argv[i];
    if (std::strcmp(argv[i + 1], "BYTES") == 0)
      inv.payload.value = zelvor::shell::Bytes{1, 2, 3};
    else
      inv.payload.value = zelvor::shell::Json::parse(argv[i + 1]);
    inv.app = &app;
    auto r = std::make_shared<zelvor::test::CaptureResponder>();
    inv.responder = r;
    bool handled = zelvor::app::dispatch_command(std::move(inv));
    std::string line;
    if (!handled) line = "NOTFOUND";
    else line = (r->success ? "OK " : "ERR ") + r->text;
    std::fflush(stdout);
    std::cout << line << std::endl;
  }
  return 0;
}
