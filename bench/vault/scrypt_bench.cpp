// scrypt at the vault files' parameters (N = 2^19, r = 8, p = 1, 512 MiB):
// the vault's own and OpenSSL's, in turns, so that a busy machine weighs on
// both alike. Prints the median wall and processor seconds of each and the
// ratio of their processor seconds. Built against an older vault library
// (same function, same name), it measures that one beside OpenSSL.
//   vault_scrypt_bench [rounds]   (default 5)
#include <zelvor/vault/scrypt.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

const unsigned char kPass[] = "0123456789abcdef0123456789abcdef";
const unsigned char kSalt[44] = {'a', 'g', 'e'};

void run_vault(unsigned char* out) {
  if (!zelvor::vault::scrypt({kPass, 32}, kSalt, 19, 8, 1, {out, 32})) std::abort();
}
void run_openssl(unsigned char* out) {
  if (EVP_PBE_scrypt(reinterpret_cast<const char*>(kPass), 32, kSalt, sizeof kSalt, 1u << 19, 8, 1,
                     std::uint64_t{1} << 30, out, 32) != 1)
    std::abort();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  struct Kind {
    const char* name;
    void (*fn)(unsigned char*);
    std::vector<double> wall, cpu;
    unsigned char out[32];
  };
  Kind kinds[] = {{"vault", run_vault, {}, {}, {}}, {"OpenSSL", run_openssl, {}, {}, {}}};
  for (int i = 0; i < rounds; ++i)
    for (auto& k : kinds) {
      const auto t = Clock::now();
      const double c = cpu_now();
      k.fn(k.out);
      k.cpu.push_back(cpu_now() - c);
      k.wall.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    }
  for (auto& k : kinds)
    if (!std::equal(k.out, k.out + 32, kinds[0].out)) {
      std::fprintf(stderr, "%s gives other bytes\n", k.name);
      return 1;
    }
  const double base_cpu = median(kinds[0].cpu);
  std::printf("scrypt N=2^19 r=8 p=1, median of %d rounds\n", rounds);
  std::printf("%-16s %10s %10s %12s\n", "", "wall s", "cpu s", "cpu / vault");
  for (auto& k : kinds)
    std::printf("%-16s %10.3f %10.3f %12.2f\n", k.name, median(k.wall), median(k.cpu), median(k.cpu) / base_cpu);
  return 0;
}
