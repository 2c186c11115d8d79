// The documents of the saved state: the credential bundle, each key-package
// bundle and each saved group, written as compact JSON with their keys in a
// fixed order and read back strictly (keys in any order, unknown keys
// skipped except inside the `vec` wrappers, a key twice, a wrong type, an
// integer out of its width, a fixed-length array of another length or an
// unknown name failing the document). Every failure is a doc::DocError.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json_doc.h"
#include "state.h"

namespace zmls {

std::string encode_credential_bundle(const CredentialBundle& cb);
CredentialBundle decode_credential_bundle(std::string_view text);

std::string encode_key_package_bundle(const KeyPackageBundle& b);
KeyPackageBundle decode_key_package_bundle(std::string_view text);

// A group that waits for the merge of its own commit cannot be written: the
// commit's proposals would be keyed by their references. A document whose
// group state is a pending commit is read in full and then refused, since
// the engine keeps no staged commit.
std::string encode_group(const MlsGroup& g);
MlsGroup decode_group(std::string_view text);

// Whether the documents can hold a key package, or a group context's
// extensions, that came from outside: each runs the writer over them and
// throws the doc::DocError that a later save would meet (a code without a
// name, extension data that does not read or is not in its canonical form).
void check_writable(const KeyPackage& kp);
void check_writable(const std::vector<Extension>& extensions);

// ----- pending-commit records -----
// They occur only inside a group document's state. The engine never keeps
// one, but the records are read with the same strictness as the others.
struct StagedTreeSyncDiff {
  uint32_t own_leaf_index = 0;
  std::map<uint32_t, TreeSyncNode> diff;  // node index → node, ascending
  uint32_t size = 0;
  Bytes new_tree_hash;
};

struct MemberStagedCommitState {
  GroupContext group_context;
  GroupEpochSecrets group_epoch_secrets;
  MessageSecrets message_secrets;
  Bytes interim_transcript_hash;
  StagedTreeSyncDiff staged_diff;
};

struct StagedCommit {
  std::vector<Bytes> proposal_references;
  std::vector<QueuedProposal> queued_proposals;  // keyed by reference in the queue
  bool self_removed = false;
  MemberStagedCommitState member;   // when !self_removed
  StagedTreeSyncDiff removed_diff;  // when self_removed
  std::optional<KeyPackage> commit_update_key_package;
};

struct PendingCommit {
  bool external = false;  // "External" rather than "Member"
  StagedCommit commit;
};

// The group state value: "Operational", "Inactive" or {"PendingCommit":…}.
// Records are written under the group's ciphersuite and protocol version.
std::string encode_pending_commit(const PendingCommit& pc, uint16_t ciphersuite, uint8_t version);
PendingCommit decode_pending_commit(std::string_view text);

}  // namespace zmls
