// Writes seed inputs for fuzz_load_state: real snapshots and documents of
// the engine (a fresh state, key packages, two members after messages).
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "engine.h"
#include "state_codec.h"

using zmls::Engine;

// The mode goes out as one raw byte, not a digit: fuzz_load_state takes that byte modulo 4 to pick
// how it wraps the rest, so 1 marks the body as a saved-group document.
static void put(const std::string& dir, const std::string& name, char mode, const std::string& body) {
  std::ofstream(dir + "/" + name, std::ios::binary) << mode << body;
}

// A failed step throws and nothing in main catches it, so no later seed is written from a
// half-built state.
static std::string ok(const zmls::MlsResult& r) {
  if (!r.success) throw std::runtime_error(*r.error);
  return *r.data;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string dir = argv[1];
  zmls::console().log = [](const std::string&) {};
  Engine a, b;
  ok(a.init_mls({1}));
  ok(b.init_mls({2}));
  put(dir, "fresh", 0, ok(a.save_state()));
  ok(a.generate_key_package());
  ok(a.create_group("g"));
  // The inner call runs first: b must hold its own key package before it can open the Welcome made
  // for it.
  auto add = nlohmann::json::parse(ok(a.add_member("g", ok(b.generate_key_package()))));
  ok(b.process_welcome("g", add["welcome"].get<std::string>()));
  // Each message is decrypted before the next is encrypted; both snapshots then hold a group that
  // has sent and received.
  for (int i = 0; i < 3; ++i) ok(b.decrypt_message("g", ok(a.encrypt_message("g", "m"))));
  ok(a.decrypt_message("g", ok(b.encrypt_message("g", "r"))));
  put(dir, "alice", 0, ok(a.save_state()));
  put(dir, "bob", 0, ok(b.save_state()));
  put(dir, "group", 1, zmls::encode_group(b.state().mls_groups.at("g")));
  put(dir, "credential", 2, zmls::encode_credential_bundle(*a.state().credential_bundle));
  put(dir, "bundle", 3, zmls::encode_key_package_bundle(a.state().key_packages.begin()->second));
  return 0;
}
