// Group operations: key packages, group creation, adds with their Welcome,
// joining, application messages and the exporter.
#pragma once
#include <string>

#include "state.h"

namespace zmls {

CredentialBundle make_credential_bundle(const Bytes& identity);
Bytes credential_store_key(const CredentialBundle& cb);
KeyPackageBundle make_key_package_bundle(const CredentialBundle& cb);

// Decodes a key package handed in for an add and checks its signature.
KeyPackage decode_key_package_for_add(const Bytes& encoded);

// Creates a one-member group at epoch 0 from the bundle of the own leaf.
MlsGroup create_group(const MlsGroupConfig& config, const Bytes& group_id, const KeyPackageBundle& own);

struct AddOutput {
  Welcome welcome;
  MlsMessage commit;
};
// Builds the commit and the Welcome for the key packages and merges the
// commit at once. Throws MlsError with the detail of the failure; the group
// is unchanged then.
AddOutput add_members(MlsGroup& group, const std::vector<KeyPackage>& key_packages, const KeyStore& store);

// Joins from a Welcome; the matching bundle leaves the key store first.
MlsGroup join_group(const MlsGroupConfig& config, const Welcome& welcome, KeyStore& store);

MlsMessage encrypt_application(MlsGroup& group, const Bytes& plaintext, const KeyStore& store);

struct Processed {
  uint8_t content_type = kContentApplication;
  Bytes application_data;
  // The credential identity of the sending member's leaf.
  Bytes sender_identity;
  // The epoch and the sender's generation the message was encrypted under:
  // within one epoch, a sender's messages in the order written.
  uint64_t epoch = 0;
  uint32_t generation = 0;
};
// Parse step failures throw ParseError, process step failures ProcessError.
struct ParseError : MlsError {
  using MlsError::MlsError;
};
struct ProcessError : MlsError {
  using MlsError::MlsError;
};
// With `expected_sender`, a message whose sending leaf carries another
// credential identity fails with the ProcessError "SenderMismatch" and uses
// up no key, so that the genuine copy stays readable.
Processed decrypt_message(MlsGroup& group, const MlsMessage& message, const Bytes* expected_sender = nullptr);

Bytes export_secret(const MlsGroup& group, const std::string& label, const Bytes& context, size_t length);

uint32_t member_count(const MlsGroup& group);
// The credential identities of the group's occupied leaves, in leaf order:
// the group's creator holds leaf 0.
std::vector<Bytes> member_identities(const MlsGroup& group);

// ----- pieces exposed for tests -----
// Frames a signed plaintext as ciphertext with the next key of the own
// sending ratchet.
MlsCiphertext seal_content(MlsGroup& group, const MlsPlaintext& pt);
Bytes compute_tree_hash(TreeSync& tree);
struct EpochKeys {
  Bytes joiner_secret, welcome_secret, epoch_secret;
  Bytes sender_data_secret, encryption_secret, exporter_secret, authentication_secret, external_secret,
      confirmation_key, membership_key, resumption_secret, init_secret;
};
EpochKeys key_schedule(const Bytes& init_secret, const Bytes& commit_secret, const GroupContext& ctx);
EpochKeys key_schedule_from_joiner(const Bytes& joiner_secret, const GroupContext& ctx);
SecretTree new_secret_tree(const Bytes& encryption_secret, uint32_t size, uint32_t own_index);
// Key and nonce of a generation for a leaf, not yet used up: `after` is the
// leaf's ratchet once the key is used, for use_ratchet_key to put in place
// when the message has proven genuine. Throws the secret-tree failure when
// there is no key for the generation.
struct PendingRatchet {
  uint32_t leaf = 0;
  bool handshake = false;
  DecryptionRatchet after;
};
AeadKeyNonce peek_ratchet_key(SecretTree& tree, uint32_t leaf, bool handshake, uint32_t generation,
                              const SenderRatchetConfiguration& cfg, PendingRatchet& pending);
void use_ratchet_key(SecretTree& tree, PendingRatchet&& pending);
// Both at once: key and nonce of a generation; advances the ratchet.
AeadKeyNonce ratchet_key_for(SecretTree& tree, uint32_t leaf, bool handshake, uint32_t generation,
                             const SenderRatchetConfiguration& cfg);
AeadKeyNonce next_encryption_key(SecretTree& tree, bool handshake, uint32_t* generation);
// Keeps at most `limit` keys for skipped generations over `ratchets`. When
// they hold more, the largest holdings give up their oldest keys first: all
// are cut to one level under which they fit, and the keys of a holding at
// or below that level stay.
void bound_held_keys(const std::vector<DecryptionRatchet*>& ratchets, size_t limit);
// The same over every receiving ratchet of every group.
void bound_held_keys(std::map<std::string, MlsGroup>& groups, size_t limit);
Bytes derive_tree_secret(const Bytes& secret, const std::string& label, uint32_t node, uint32_t generation,
                         size_t len);

}  // namespace zmls
