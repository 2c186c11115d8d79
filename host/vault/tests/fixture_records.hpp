// The contents of the committed vault file fixture (fixtures/v3/): what the
// writer was given, and what every later build must read back.
#pragma once

#include <zelvor/vault/state.hpp>

#include <string>
#include <utility>
#include <vector>

namespace zelvor::vault::fixture {

// make_fixture derives the file's key from these bytes and the salt below, so a change here calls
// for writing the committed file again.
inline const std::string kPassword = "copper-orchard-lanes-q4";
inline const Timestamp kCreated{1'717'171'717, 123'456'789};

// Gives 0xa0 up to 0xbf. make_fixture writes exactly 32 bytes from this buffer, so it must not
// become shorter.
inline std::vector<std::uint8_t> salt() {
  std::vector<std::uint8_t> s(32);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(0xa0 + i);
  return s;
}

// Built on the first call and kept until exit, so the returned reference stays valid.
inline const std::vector<std::pair<std::string, std::string>>& records() {
  static const std::vector<std::pair<std::string, std::string>> r = {
      {"zelvor_sk", "5f2a8d0c3b1e4f6a7d9c0b2e4f6a8d1c3b5e7f9a0c2d4e6f8a1b3c5d7e9f0a2b"},
      {"zelvor_db_encryption_key", "0c1d2e3f405162738495a6b7c8d9eafb0c1d2e3f405162738495a6b7c8d9eafb"},
      {"zelvor_mls_state", R"({"version":1,"groups":{},"note":"caf\u00e9 \u2603"})"},
      {"zelvor_deleted_groups", R"(["6f1c2b9e-3a4d-4e5f-8a7b-9c0d1e2f3a4b"])"},
  };
  return r;
}

inline SnapshotState state() {
  SnapshotState s;
  ClientState c = empty_client(kCreated);
  for (const auto& [name, value] : records())
    c.store.records[SecureBytes(name.begin(), name.end())] = StoreValue{SecureBytes(value.begin(), value.end()), {}};
  // Moved in last, once the loop has filled the client's store.
  s.clients[client_id("zelvor")] = std::move(c);
  return s;
}

}  // namespace zelvor::vault::fixture
