// Writes the vault file fixture: `make_fixture <dir>` creates <dir>/salt.txt
// and <dir>/zelvor.hold with the production writer and work factor.
#include <zelvor/vault/snapshot.hpp>

#include "fixture_records.hpp"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
  using namespace zelvor::vault;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  const auto salt = fixture::salt();
  std::ofstream(dir / "salt.txt", std::ios::binary).write(reinterpret_cast<const char*>(salt.data()), 32);
  const auto& pw = fixture::kPassword;
  SecretBuffer key = derive_snapshot_key(std::span(reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()), salt);
  write_snapshot(fixture::state(), dir / "zelvor.hold", key.span());
  return 0;
}
