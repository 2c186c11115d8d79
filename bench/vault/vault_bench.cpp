// Cost of vault saves against the scrypt run each save needs (N = 2^19,
// r = 8, p = 1), printed as ratios:
//   one save (record write + save, awaited) / one scrypt run
//   ten record writes each followed by a save, sent at once / ten scrypt runs
// Ratios near 1 and near 0.2 mean a save costs one scrypt run and ten
// saves in a row are coalesced into about two writes.
#include <zelvor/vault/plugin.hpp>
#include <zelvor/vault/scrypt.hpp>

#include "bench_util.hpp"


#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

namespace {

using vault_bench::send;
using zelvor::shell::Json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double scrypt_once() {
  unsigned char out[32];
  const unsigned char salt[44] = {};
  const auto t = Clock::now();
  const unsigned char pass[] = "0123456789abcdef0123456789abcdef";
  if (!zelvor::vault::scrypt({pass, 32}, salt, 19, 8, 1, out)) std::abort();
  return seconds_since(t);
}

}  // namespace

int main() {
  // Every save runs its own scrypt here (no headers made ahead): the
  // ratios show what coalescing saves (state_bench.cpp shows the stock).
  zelvor::vault::VaultPluginOptions options;
  options.prepared_headers = 0;
  vault_bench::BenchVault v("zelvor-vault-bench", options);
  if (!v.open()) return 1;
  const Json value = Json::array({1, 2, 3, 4, 5, 6, 7, 8});

  const double one_scrypt = scrypt_once();

  auto t = Clock::now();
  send(*v.plugin, "save_store_record", v.with({{"client", "zelvor"}, {"key", "k"}, {"value", value}})).get();
  if (!send(*v.plugin, "save", v.at()).get()) return 1;
  const double one_save = seconds_since(t);

  double ten_scrypt = 0;
  for (int i = 0; i < 10; ++i) ten_scrypt += scrypt_once();

  const auto writes_before = v.plugin->snapshot_writes();
  t = Clock::now();
  std::vector<std::future<bool>> pending;
  for (int i = 0; i < 10; ++i) {
    pending.push_back(
        send(*v.plugin, "save_store_record", v.with({{"client", "zelvor"}, {"key", "r" + std::to_string(i)}, {"value", value}})));
    pending.push_back(send(*v.plugin, "save", v.at()));
  }
  for (auto& f : pending)
    if (!f.get()) return 1;
  const double ten_saves = seconds_since(t);
  const auto writes = v.plugin->snapshot_writes() - writes_before;

  std::printf("scrypt N=2^19 r=8 p=1, one run:           %.3f s\n", one_scrypt);
  std::printf("one record write + save:                  %.3f s  ratio %.2f\n", one_save, one_save / one_scrypt);
  std::printf("ten scrypt runs:                          %.3f s\n", ten_scrypt);
  std::printf("ten record writes, each + save, at once:  %.3f s  ratio %.2f  (%llu file writes)\n", ten_saves,
              ten_saves / ten_scrypt, static_cast<unsigned long long>(writes));
  return 0;
}
