// Native timings of save_state and load_state on a state of 50 two-member
// groups and 200 key-package bundles; prints JSON (milliseconds per call
// and the snapshot's size). Run through bench/mls-state/run.sh.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "../lib/mls_bench.h"

using mls_bench::must;

static double per_call_ms(int iters, const std::function<void()>& fn) {
  return mls_bench::per_call<std::milli>(iters, [&](int) { fn(); });
}

int main() {
  zmls::console().log = [](const std::string&) {};
  zmls::Engine a, peer;
  must(a.init_mls({'a'}));
  must(peer.init_mls({'p'}));
  for (int i = 0; i < 200; ++i) must(a.generate_key_package());
  for (int i = 0; i < 50; ++i) {
    std::string id = "00000000-0000-4000-8000-0000000000" + std::to_string(10 + i);
    must(a.create_group(id));
    must(a.add_member(id, must(peer.generate_key_package())));
    for (int k = 0; k < 3; ++k) must(a.encrypt_message(id, "message"));
  }
  std::string snapshot = must(a.save_state());
  for (int i = 0; i < 2; ++i) {  // untimed runs first
    zmls::Engine e;
    must(e.load_state(snapshot));
  }
  nlohmann::ordered_json out;
  out["save_state_ms"] = per_call_ms(10, [&] { snapshot = must(a.save_state()); });
  out["load_state_ms"] = per_call_ms(10, [&] {
    zmls::Engine e;
    must(e.load_state(snapshot));
  });
  out["snapshot_bytes"] = snapshot.size();
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
