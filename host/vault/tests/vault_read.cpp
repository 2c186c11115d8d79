// Reads a vault file for tests outside this folder (the GUI tests):
//   ZELVOR_VAULT_PASSWORD=<password> zelvor_vault_read <vault file> <salt file>
// Derives the key with libargon2 itself (not the vault's own derivation),
// checks the outer shape (magic, version 3, scrypt work factor 19), opens the
// file with the vault's reader, whose format the vault tests check against
// the age project's vectors and the committed fixture, and prints the
// records of the client "zelvor" as one JSON object. Exit status 1 with the
// reason on standard error when the file does not open.
#include <zelvor/vault/snapshot.hpp>

#include "reference_argon2.hpp"
#include "test_util.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  using namespace zelvor::vault;
  if (argc != 3 || !std::getenv("ZELVOR_VAULT_PASSWORD")) {
    std::fprintf(stderr, "usage: ZELVOR_VAULT_PASSWORD=... %s <vault file> <salt file>\n", argv[0]);
    return 2;
  }
  try {
    std::string pw = std::getenv("ZELVOR_VAULT_PASSWORD");
    const auto salt = test::read_file(argv[2]);
    if (salt.size() != 32) throw std::runtime_error("the salt file is not 32 bytes");
    const auto file = test::read_file(argv[1]);
    if (file.size() < 7 + 58 || std::string(file.begin(), file.begin() + 7) != std::string("PARTI\x03\x00", 7))
      throw std::runtime_error("not a version 3 vault file");
    if (std::string(file.begin() + 7 + 54, file.begin() + 7 + 58) != " 19\n")
      throw std::runtime_error("the scrypt work factor is not 19");
    std::uint8_t key[32];
    if (!test::reference_key(pw, salt, key)) throw std::runtime_error("argon2id failed");
    const SnapshotState state = read_snapshot(argv[1], std::span<const std::uint8_t>(key, 32));
    wipe(key, sizeof key);
    if (state.clients.size() != 1) throw std::runtime_error("the vault does not hold exactly one client");
    auto it = state.clients.find(client_id("zelvor"));
    if (it == state.clients.end()) throw std::runtime_error("the vault holds no client zelvor");
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [name, value] : it->second.store.records)
      out[std::string(name.begin(), name.end())] = std::string(value.value.begin(), value.value.end());
    std::printf("%s\n", out.dump().c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
