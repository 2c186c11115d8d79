// The vault's decoded contents and their byte encoding: fixed-width
// little-endian integers, u64-length-prefixed byte strings, 24-byte ids,
// options as a 0/1 byte, maps as a u64 count of pairs. No field names.
#pragma once

#include <zelvor/vault/secure.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>

namespace zelvor::vault {

using Id = std::array<std::uint8_t, 24>;

// Seconds since 1970-01-01 00:00:00 UTC (or a span of seconds) + nanoseconds.
struct Timestamp {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool operator==(const Timestamp&) const = default;
  auto operator<=>(const Timestamp&) const = default;
  static Timestamp now();
};
using Duration = Timestamp;

struct VaultRecord {
  Id id{};
  SecureBytes data;
  std::optional<SecureBytes> revocation;
  SecureBytes blob;
  bool operator==(const VaultRecord&) const = default;
};

struct VaultEntry {
  SecureBytes key;
  std::map<Id, VaultRecord> records;
  bool operator==(const VaultEntry&) const = default;
};

struct StoreValue {
  SecureBytes value;
  std::optional<Timestamp> expiry;
  bool operator==(const StoreValue&) const = default;
};

struct Store {
  std::map<SecureBytes, StoreValue> records;
  std::optional<Duration> scan_interval;
  Timestamp created;
  std::optional<Timestamp> last_scan;
  bool operator==(const Store&) const = default;
};

struct ClientState {
  std::map<Id, SecureBytes> key_store;
  std::map<Id, VaultEntry> vault_view;
  Store store;
  bool operator==(const ClientState&) const = default;
};

struct SnapshotState {
  std::map<Id, ClientState> clients;
  bool operator==(const SnapshotState&) const = default;
};

// First 24 bytes of HMAC-SHA512 keyed with the client name over the name.
Id client_id(std::string_view client_name);

// A new, empty client whose store was created `created`.
ClientState empty_client(Timestamp created);

SecureBytes encode_state(const SnapshotState& state);
// Throws VaultError on any truncated or oversized field, a duplicate map
// key, an option tag other than 0/1, nanoseconds above 999,999,999, or
// bytes left over after the state.
SnapshotState decode_state(std::span<const std::uint8_t> bytes);

}  // namespace zelvor::vault
