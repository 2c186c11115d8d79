// One vault write of the MLS state, as the page asks for after every change
// of it: the state of 1, 50 and 200 conversations, made with the engine,
// stored as the record `zelvor_mls_state`, then one `save` timed, with the
// program's scrypt work factor (N = 2^19):
//   without headers made ahead: the save runs its own scrypt;
//   with them: the save takes a ready header and only packs, encrypts and
//   writes (timed once the stock is full, so no header run competes).
// Prints one line per size: the state's size and the median of RUNS saves.
#include <zelvor/vault/plugin.hpp>

#include "../lib/mls_bench.h"
#include "bench_util.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using zelvor::shell::Json;
using Clock = std::chrono::steady_clock;
using mls_bench::must;

bool call(zelvor::vault::VaultPlugin& p, const std::string& cmd, Json args) {
  return vault_bench::send(p, cmd, std::move(args)).get();
}

// The engine's snapshot with `groups` two-member conversations that have
// seen a few messages, beside a few key packages of its own.
std::string mls_state(int groups) {
  zmls::Engine a, peer;
  must(a.init_mls({'a'}));
  must(peer.init_mls({'p'}));
  for (int i = 0; i < 5; ++i) must(a.generate_key_package());
  for (int i = 0; i < groups; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    must(a.create_group(id));
    must(a.add_member(id, must(peer.generate_key_package())));
    for (int k = 0; k < 3; ++k) must(a.encrypt_message(id, "message"));
  }
  return must(a.save_state());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median time of `runs` saves of `state` (ms), with or without a stock.
double save_ms(const std::string& state, std::size_t stock, int runs) {
  zelvor::vault::VaultPluginOptions o;
  o.prepared_headers = stock;
  vault_bench::BenchVault v("zelvor-vault-state-bench", o);
  if (!v.open()) std::exit(1);
  Json value = Json::array();
  for (unsigned char c : state) value.push_back(c);
  if (!call(*v.plugin, "save_store_record", v.with({{"client", "zelvor"}, {"key", "zelvor_mls_state"}, {"value", value}})))
    std::exit(1);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    while (v.plugin->prepared_headers() < stock) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto t = Clock::now();
    if (!call(*v.plugin, "save", v.at())) std::exit(1);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  if (stock > 0 && v.plugin->prepared_header_writes() != static_cast<std::uint64_t>(runs)) {
    std::fprintf(stderr, "a save made its own header\n");
    std::exit(1);
  }
  v.plugin->finish(std::chrono::seconds(60));
  return median(times);
}

}  // namespace

int main() {
  zmls::console().log = [](const std::string&) {};
  const int runs = std::getenv("RUNS") ? std::atoi(std::getenv("RUNS")) : 3;
  std::printf("%-14s %12s %22s %22s\n", "conversations", "state", "save, own scrypt", "save, header ready");
  for (int groups : {1, 50, 200}) {
    const std::string state = mls_state(groups);
    const double before = save_ms(state, 0, runs);
    const double after = save_ms(state, 6, runs);
    std::printf("%-14d %9.2f MB %19.1f ms %19.1f ms\n", groups, state.size() / 1e6, before, after);
    std::fflush(stdout);
  }
  return 0;
}
