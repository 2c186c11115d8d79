// The engine's one state and its eighteen operations. Every operation that
// can fail answers with an MlsResult; nothing fails a call for an MLS reason.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "group.h"

namespace zmls {

struct MlsResult {
  bool success = false;
  std::optional<std::string> data;
  std::optional<std::string> error;
  // decrypt_message only: lower-case hex of the sending member's credential identity,
  // and the epoch and sender generation the message was encrypted under.
  std::optional<std::string> sender;
  uint64_t epoch = 0;
  uint32_t generation = 0;
  static MlsResult ok(std::string d) { return {true, std::move(d), std::nullopt}; }
  static MlsResult err(std::string e) { return {false, std::nullopt, std::move(e)}; }
};

struct CryptoProvider {
  KeyStore key_store;
};

struct MlsState {
  std::map<std::string, MlsGroup> mls_groups;
  std::map<Bytes, KeyPackageBundle> key_packages;
  CryptoProvider crypto_provider;
  std::optional<CredentialBundle> credential_bundle;
};

// How many of a sender's generations behind the newest one read keep their
// keys. Relays hand out stored messages in no useful order (gift wraps carry
// random times), so a backlog is read far out of the order written; the
// setting is local to this member and written in each group's saved
// configuration, and a group loaded with a smaller one is given this one.
constexpr uint32_t kOutOfOrderTolerance = 256;
// How many generations a message may lie ahead of the newest one read.
constexpr uint32_t kMaximumForwardDistance = 1000;
// How many keys for skipped generations the whole state holds, over all its
// groups and senders.
constexpr size_t kMaxHeldSkippedKeys = 1024;

// The fixed group configuration.
MlsGroupConfig fixed_group_config();

// Diagnostic output; replaceable for tests.
struct Console {
  std::function<void(const std::string&)> log;
  std::function<void(const std::string&)> error;
};
Console& console();

class Engine {
 public:
  MlsResult init_mls(const Bytes& identity);
  bool is_initialized() const;
  MlsResult generate_key_package();
  MlsResult create_group(const std::string& group_id);
  MlsResult add_member(const std::string& group_id, const std::string& key_package_b64);
  MlsResult add_members_batch(const std::string& group_id, const std::string& key_packages_json);
  MlsResult process_welcome(const std::string& group_id, const std::string& welcome_b64);
  MlsResult encrypt_message(const std::string& group_id, const std::string& plaintext);
  // `expected_sender` (hex of a credential identity; empty: any member):
  // a message from another member fails with "SenderMismatch" and leaves
  // the group's keys as they were.
  MlsResult decrypt_message(const std::string& group_id, const std::string& ciphertext_b64,
                            const std::string& expected_sender = "");
  MlsResult get_group_epoch(const std::string& group_id) const;
  MlsResult get_group_member_count(const std::string& group_id) const;
  // A JSON list of the members' identities (hex), in leaf order.
  MlsResult get_group_members(const std::string& group_id) const;
  bool has_group(const std::string& group_id) const;
  MlsResult remove_group(const std::string& group_id);
  MlsResult export_group_secret(const std::string& group_id, const std::string& label, const Bytes& context,
                                uint32_t length) const;
  MlsResult save_state() const;
  MlsResult load_state(const std::string& snapshot);
  static std::string greet();
  static void init_panic_hook();

  // Read access for tests and for the state encoder.
  const MlsState& state() const { return state_; }
  MlsState& mutable_state() { return state_; }

 private:
  MlsResult add_key_packages(const std::string& group_id, const std::vector<KeyPackage>& kps, bool batch);
  MlsState state_;
};

// The engine of the page: one per thread.
Engine& engine();

// ----- helpers shared with the tests -----
std::string base64_encode(const Bytes& b);
// Throws MlsError with InvalidByte(pos, byte), InvalidLength, InvalidLastSymbol(pos, byte) or InvalidPadding.
Bytes base64_decode(const std::string& s);
// Position of the first byte that is not well-formed UTF-8, or -1.
long utf8_error_position(const Bytes& b);

}  // namespace zmls
