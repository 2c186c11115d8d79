// Wire structures of the protocol and their encodings.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "codec.h"

namespace zmls {

constexpr uint8_t kVersionMls10 = 1;
constexpr uint16_t kCiphersuite = 1;  // MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519
constexpr uint16_t kSchemeEd25519 = 0x0807;
constexpr uint16_t kCredentialBasic = 1;
constexpr uint16_t kCredentialX509 = 2;
constexpr size_t kRefLen = 16;

// Lifetime of the key packages this engine makes, around the current second.
constexpr uint64_t kLifetimeBefore = 3600;    // seconds before now
constexpr uint64_t kLifetimeAfter = 7257600;  // 84 days after now
// Longest total lifetime (not_after - not_before) accepted from a peer: the
// engine's own, 84 days and the hour before now (draft-12 section 7.3 asks
// every application for such a limit).
constexpr uint64_t kMaxKeyPackageLifetime = kLifetimeBefore + kLifetimeAfter;

enum ExtensionType : uint16_t {
  kExtCapabilities = 1,
  kExtLifetime = 2,
  kExtExternalKeyId = 3,
  kExtParentHash = 4,
  kExtRatchetTree = 5,
  kExtRequiredCapabilities = 6,
};

enum ProposalType : uint16_t {
  kPropAdd = 1,
  kPropUpdate = 2,
  kPropRemove = 3,
  kPropPsk = 4,
  kPropReinit = 5,
  kPropExternalInit = 6,
  kPropAppAck = 7,
  kPropGroupContextExtensions = 8,
};

enum ContentType : uint8_t { kContentApplication = 1, kContentProposal = 2, kContentCommit = 3 };
enum WireFormat : uint8_t { kWirePlaintext = 1, kWireCiphertext = 2 };
enum SenderType : uint8_t { kSenderMember = 1, kSenderPreconfigured = 2, kSenderNewMember = 3 };

struct Extension {
  uint16_t type = 0;
  Bytes data;
  bool operator==(const Extension&) const = default;
};
void write_extensions(Writer& w, const std::vector<Extension>& exts);
std::vector<Extension> read_extensions(Reader& r);
const Extension* find_extension(const std::vector<Extension>& exts, uint16_t type);

struct Capabilities {
  std::vector<uint8_t> versions;
  std::vector<uint16_t> ciphersuites;
  std::vector<uint16_t> extensions;
  std::vector<uint16_t> proposals;
  Bytes encode() const;
  static Capabilities decode(const Bytes& data);
  bool operator==(const Capabilities&) const = default;
};

struct RequiredCapabilities {
  std::vector<uint16_t> extensions;
  std::vector<uint16_t> proposals;
  Bytes encode() const;
  static RequiredCapabilities decode(const Bytes& data);
};

struct Lifetime {
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  Bytes encode() const;
  static Lifetime decode(const Bytes& data);
  // Both bounds exclusive, in whole seconds.
  bool valid_at(uint64_t now) const { return now > not_before && now < not_after; }
};

struct Credential {
  uint16_t credential_type = kCredentialBasic;
  Bytes identity;
  uint16_t signature_scheme = kSchemeEd25519;
  Bytes signature_key;
  void write(Writer& w) const;
  static Credential read(Reader& r);
  bool operator==(const Credential&) const = default;
};

struct KeyPackage {
  uint8_t version = kVersionMls10;
  uint16_t cipher_suite = kCiphersuite;
  Bytes hpke_init_key;
  Credential credential;
  std::vector<Extension> extensions;
  Bytes signature;

  Bytes to_be_signed() const;
  void write(Writer& w) const;
  Bytes encode() const;
  // Decoding a key package from a peer applies the intake rules of draft-12
  // sections 7.2, 7.3 and 16.2: only extension types registered for key
  // packages, each listed among the key package's own capabilities, and a
  // lifetime that is present, no longer than kMaxKeyPackageLifetime and
  // holds the current second. A key package that breaks one is undecodable.
  static KeyPackage read(Reader& r);
  static KeyPackage decode(const Bytes& b);
  // The structure alone, for values the engine already holds: no clock and
  // no intake rule, so that what was taken in once always reads again.
  static KeyPackage read_structure(Reader& r);
  Bytes reference() const;
  bool verify_signature() const;
  std::optional<Capabilities> capabilities() const;
  std::optional<Lifetime> lifetime() const;
  std::optional<Bytes> parent_hash() const;
  bool operator==(const KeyPackage&) const = default;
};

struct ParentNode {
  Bytes public_key;
  Bytes parent_hash;
  std::vector<uint32_t> unmerged_leaves;
  void write(Writer& w) const;
  static ParentNode read(Reader& r);
};

// A node of the ratchet tree as it travels in the ratchet-tree extension.
struct WireNode {
  std::variant<KeyPackage, ParentNode> value;
};
Bytes encode_ratchet_tree(const std::vector<std::optional<WireNode>>& nodes);
// Leaves are read with the intake rules of KeyPackage::read.
std::vector<std::optional<WireNode>> decode_ratchet_tree(const Bytes& data);
// Leaves are read as structure only (KeyPackage::read_structure).
std::vector<std::optional<WireNode>> decode_held_ratchet_tree(const Bytes& data);

struct GroupContext {
  Bytes group_id;
  uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
  void write(Writer& w) const;
  Bytes encode() const;
  static GroupContext read(Reader& r);
};

struct Sender {
  uint8_t type = kSenderMember;
  Bytes value;  // member: the 16-byte key-package reference; preconfigured: the key id
  void write(Writer& w) const;
  static Sender read(Reader& r);
};

struct HpkeCiphertextWire {
  Bytes kem_output;
  Bytes ciphertext;
  void write(Writer& w) const;
  static HpkeCiphertextWire read(Reader& r);
};

struct PreSharedKeyId {
  uint8_t psk_type = 1;
  Bytes psk_id;        // external
  Bytes psk_group_id;  // reinit, branch
  uint64_t psk_epoch = 0;
  Bytes psk_nonce;
  void write(Writer& w) const;
  static PreSharedKeyId read(Reader& r);
};

struct Proposal {
  uint16_t type = kPropAdd;
  std::optional<KeyPackage> key_package;  // add, update
  Bytes body;                             // the encoded body of the other kinds
  void write(Writer& w) const;
  static Proposal read(Reader& r);
};

struct ProposalOrRef {
  uint8_t type = 1;  // 1 proposal, 2 reference
  Proposal proposal;
  Bytes reference;
  void write(Writer& w) const;
  static ProposalOrRef read(Reader& r);
};

struct UpdatePathNode {
  Bytes public_key;
  std::vector<HpkeCiphertextWire> encrypted_path_secret;
};

struct UpdatePath {
  KeyPackage leaf_key_package;
  std::vector<UpdatePathNode> nodes;
  void write(Writer& w) const;
  static UpdatePath read(Reader& r);
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  void write(Writer& w) const;
  static Commit read(Reader& r);
};

struct Mac {
  Bytes value;
};
void write_optional_mac(Writer& w, const std::optional<Mac>& m);
std::optional<Mac> read_optional_mac(Reader& r);

// The content carried by plaintext and ciphertext framing.
struct Content {
  uint8_t content_type = kContentApplication;
  Bytes application_data;
  Proposal proposal;
  Commit commit;
  void write(Writer& w) const;  // the select on content_type, without the type byte
  static Content read(Reader& r, uint8_t content_type);
};

struct MlsPlaintext {
  Bytes group_id;
  uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  Content content;
  Bytes signature;
  std::optional<Mac> confirmation_tag;
  std::optional<Mac> membership_tag;
  // MLSPlaintextTBS with the given wire format (context only for member senders).
  Bytes to_be_signed(const GroupContext* ctx, uint8_t wire_format) const;
  void write(Writer& w) const;
  static MlsPlaintext read(Reader& r);

 private:
  void write_framed_content(Writer& w, uint8_t wire_format) const;
};

struct MlsCiphertext {
  Bytes group_id;
  uint64_t epoch = 0;
  uint8_t content_type = kContentApplication;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  void write(Writer& w) const;
  Bytes encode() const;
  static MlsCiphertext read(Reader& r);
};

// A message in either framing.
struct MlsMessage {
  uint8_t wire_format = kWireCiphertext;
  MlsPlaintext plaintext;
  MlsCiphertext ciphertext;
  Bytes encode() const;
  static MlsMessage decode(const Bytes& b);
};

struct SenderData {
  Bytes sender;  // 16-byte reference
  uint32_t generation = 0;
  std::array<uint8_t, 4> reuse_guard{};
  Bytes encode() const;
  static SenderData decode(const Bytes& b);
};

struct CiphertextContent {
  Content content;
  Bytes signature;
  std::optional<Mac> confirmation_tag;
  Bytes padding;
  Bytes encode() const;
  static CiphertextContent decode(const Bytes& b, uint8_t content_type);
};

struct GroupInfo {
  Bytes group_id;
  uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> group_context_extensions;
  std::vector<Extension> other_extensions;
  Mac confirmation_tag;
  Bytes signer;  // 16-byte reference
  Bytes signature;
  // The fields that repeat the group context, taken from `ctx`.
  static GroupInfo for_context(const GroupContext& ctx);
  Bytes to_be_signed() const;
  Bytes encode() const;
  static GroupInfo decode(const Bytes& b);
};

struct GroupSecrets {
  Bytes joiner_secret;
  std::optional<Bytes> path_secret;
  std::vector<PreSharedKeyId> psks;
  Bytes encode() const;
  static GroupSecrets decode(const Bytes& b);
};

struct EncryptedGroupSecrets {
  Bytes new_member;  // 16-byte reference
  HpkeCiphertextWire encrypted_group_secrets;
};

struct Welcome {
  uint8_t version = kVersionMls10;
  uint16_t cipher_suite = kCiphersuite;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  Bytes encode() const;
  static Welcome decode(const Bytes& b);
};

}  // namespace zmls
