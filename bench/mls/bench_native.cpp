// Native timings of the engine's hot operations; prints JSON (microseconds
// per operation). Run through bench/mls/run.sh.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "../lib/mls_bench.h"

using mls_bench::must;

static double per_op_us(int iters, const std::function<void(int)>& fn) {
  return mls_bench::per_call<std::micro>(iters, fn);
}

int main() {
  // Whatever the engine logs through this hook is dropped, which keeps it out of the printed JSON.
  zmls::console().log = [](const std::string&) {};
  nlohmann::ordered_json out;
  zmls::Engine a, b;
  must(a.init_mls({'a'}));
  must(b.init_mls({'b'}));
  // Each measure follows a few untimed runs of the same operation.
  for (int i = 0; i < 20; ++i) must(b.generate_key_package());
  out["key_package"] = per_op_us(200, [&](int) { must(b.generate_key_package()); });

  const int rounds = 20;
  // One engine per joiner: member i of round r sits at r * 10 + i, so round 3, member 4 is
  // members[34]. Its identity is the two bytes {r, i}, distinct for as long as rounds stays within
  // 256.
  std::vector<zmls::Engine> members(10 * rounds);
  std::vector<std::string> batches;
  for (int r = 0; r < rounds; ++r) {
    nlohmann::json arr = nlohmann::json::array();
    for (int i = 0; i < 10; ++i) {
      zmls::Engine& m = members[size_t(r * 10 + i)];
      must(m.init_mls({uint8_t(r), uint8_t(i)}));
      arr.push_back(must(m.generate_key_package()));
    }
    // Key packages are made and serialized here, before the clock starts, so batch_add_10 covers
    // only create_group and the batch add.
    batches.push_back(arr.dump());
  }
  must(a.create_group("warm"));
  must(a.add_members_batch("warm", batches[0]));
  out["batch_add_10"] = per_op_us(rounds, [&](int r) {
    std::string id = "g" + std::to_string(r);
    must(a.create_group(id));
    must(a.add_members_batch(id, batches[size_t(r)]));
  });

  must(a.create_group("m"));
  auto add = nlohmann::json::parse(must(a.add_member("m", must(b.generate_key_package()))));
  // b has to join through the welcome before it can decrypt anything a sends to "m".
  must(b.process_welcome("m", add["welcome"]));
  std::string text(1024, 'x');
  for (int i = 0; i < 50; ++i) must(b.decrypt_message("m", must(a.encrypt_message("m", text))));
  const int n = 900;  // with the warm-up, within the forward distance of the receiver
  std::vector<std::string> cts(n);
  // Ciphertexts go into slots sized beforehand, and the next measure decrypts them in the order
  // they were sent.
  out["encrypt_1k"] = per_op_us(n, [&](int i) { cts[size_t(i)] = must(a.encrypt_message("m", text)); });
  out["decrypt_1k"] = per_op_us(n, [&](int i) { must(b.decrypt_message("m", cts[size_t(i)])); });
  std::printf("%s\n", out.dump().c_str());
}
