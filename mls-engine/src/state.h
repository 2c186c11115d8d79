// The engine's in-memory records. They mirror the records of the saved state
// one for one (credential bundle, key-package bundle, saved group with its
// tree, epoch secrets, secret tree and sender ratchets), so that a state
// encoder can write them out and read them back without other information.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "messages.h"

namespace zmls {

struct CredentialBundle {
  Credential credential;
  Bytes signature_private_key;  // 64 bytes: Ed25519 seed then public key
};

struct KeyPackageBundle {
  KeyPackage key_package;
  Bytes private_key;  // private key of the key package's HPKE init key
  Bytes leaf_secret;
};

// ----- ratchet tree -----
struct LeafNode {
  std::optional<Bytes> key_package_ref;
  KeyPackage key_package;
  std::optional<Bytes> private_key;
};

struct ParentNodeState {
  Bytes public_key;
  Bytes parent_hash;
  std::vector<uint32_t> unmerged_leaves;  // leaf indices
  std::optional<Bytes> private_key;
};

using TreeNode = std::variant<ParentNodeState, LeafNode>;

struct TreeSyncNode {
  std::optional<Bytes> tree_hash;
  std::optional<TreeNode> node;
};

struct TreeSync {
  std::vector<TreeSyncNode> nodes;  // node-index order, leaf n at 2n
  uint32_t own_leaf_index = 0;
  Bytes tree_hash;
};

// ----- secret tree and sender ratchets -----
struct RatchetSecret {
  Bytes secret;
  uint32_t generation = 0;  // the next generation not yet used
};

struct AeadKeyNonce {
  Bytes key;    // 16 bytes
  Bytes nonce;  // 12 bytes
};

// Element i of past_secrets belongs to generation head.generation - 1 - i;
// empty once used or never kept.
struct DecryptionRatchet {
  std::deque<std::optional<AeadKeyNonce>> past_secrets;
  RatchetSecret ratchet_head;
};

using SenderRatchet = std::variant<DecryptionRatchet, RatchetSecret /* encryption ratchet */>;

struct SecretTree {
  uint32_t own_index = 0;
  std::vector<std::optional<Bytes>> nodes;
  std::vector<std::optional<SenderRatchet>> handshake_sender_ratchets;
  std::vector<std::optional<SenderRatchet>> application_sender_ratchets;
  uint32_t size = 0;  // number of leaves
};

struct MessageSecrets {
  Bytes sender_data_secret;
  Bytes membership_key;
  Bytes confirmation_key;
  Bytes serialized_context;
  SecretTree secret_tree;
};

struct EpochTree {
  uint64_t epoch = 0;
  MessageSecrets message_secrets;
  std::vector<std::pair<uint32_t, Bytes>> leaves;
};

struct MessageSecretsStore {
  uint32_t max_epochs = 0;
  std::vector<EpochTree> past_epoch_trees;
  MessageSecrets message_secrets;
};

struct GroupEpochSecrets {
  Bytes init_secret;
  Bytes exporter_secret;
  Bytes authentication_secret;
  Bytes external_secret;
  Bytes resumption_secret;
};

struct CoreGroup {
  uint16_t ciphersuite = kCiphersuite;
  GroupContext group_context;
  GroupEpochSecrets group_epoch_secrets;
  TreeSync tree;
  Bytes interim_transcript_hash;
  bool use_ratchet_tree_extension = true;
  uint8_t mls_version = kVersionMls10;
  MessageSecretsStore message_secrets_store;
};

// ----- configuration -----
enum class OutgoingWireFormat { AlwaysPlaintext, AlwaysCiphertext };
enum class IncomingWireFormat { AlwaysPlaintext, AlwaysCiphertext, Mixed };

struct SenderRatchetConfiguration {
  uint32_t out_of_order_tolerance = 5;
  uint32_t maximum_forward_distance = 1000;
};

struct MlsGroupConfig {
  OutgoingWireFormat outgoing = OutgoingWireFormat::AlwaysCiphertext;
  IncomingWireFormat incoming = IncomingWireFormat::AlwaysCiphertext;
  uint32_t padding_size = 0;
  uint32_t max_past_epochs = 0;
  uint32_t number_of_resumption_secrets = 0;
  bool use_ratchet_tree_extension = true;
  RequiredCapabilities required_capabilities;
  SenderRatchetConfiguration sender_ratchet_configuration;
};

struct QueuedProposal {
  Proposal proposal;
  Bytes proposal_reference;
  Sender sender;
  uint8_t proposal_or_ref_type = 1;
};

struct ResumptionSecretStore {
  uint32_t number_of_secrets = 0;
  std::vector<std::pair<uint64_t, Bytes>> resumption_secrets;
  uint32_t cursor = 0;
};

enum class GroupState { Operational, Inactive, PendingCommit };

struct MlsGroup {
  MlsGroupConfig mls_group_config;
  CoreGroup group;
  std::vector<QueuedProposal> proposal_store;
  std::vector<KeyPackageBundle> own_kpbs;
  Bytes aad;
  ResumptionSecretStore resumption_secret_store;
  GroupState group_state = GroupState::Operational;
};

// The library's lookup store for the credential bundle (under the encoded
// signature public key) and key-package bundles (under their references).
struct KeyStore {
  std::map<Bytes, CredentialBundle> credentials;
  std::map<Bytes, KeyPackageBundle> key_packages;
  // Saved-group documents of the last loaded snapshot that this build could
  // not read, by group id, kept as they were stored. No lookup uses them;
  // each save writes them again until a save has written a group of the
  // same id in their place or remove_group has dropped the id, and every
  // load replaces them.
  mutable std::map<std::string, Bytes> unread_groups;
};

}  // namespace zmls
