/*
 * Creates MLS groups, adds members, joins from a Welcome, seals and opens messages, and derives
 * exported secrets. The ratchet tree gives the tree hash, the hash goes into the group context,
 * and the key schedule binds that context into the epoch's secrets, which install_epoch puts in
 * place. Message keys come from a secret tree that is used up from the root down and then from two
 * ratchets per leaf. Sending advances a ratchet at once; receiving works on a copy that is stored
 * only after the signature holds. A received commit is checked but does not move the group's
 * epoch.
 */
#include "group.h"

#include <algorithm>

#include "crypto.h"
#include "state_codec.h"
#include "tree_math.h"

namespace zmls {

namespace tm = tree_math;

namespace {

// Leaves sit at even node indexes and parents at the odd ones between them, so n leaves take 2n -
// 1 nodes: 7 nodes give 4 leaves. An empty tree gives 0.
uint32_t leaf_count(const TreeSync& t) { return uint32_t((t.nodes.size() + 1) / 2); }

// Null stands both for an index past the end of the tree and for a blank leaf, so callers can scan
// for free places and skip blanks with one test.
LeafNode* leaf_at(TreeSync& t, uint32_t leaf) {
  size_t x = size_t(leaf) * 2;
  if (x >= t.nodes.size() || !t.nodes[x].node) return nullptr;
  return std::get_if<LeafNode>(&*t.nodes[x].node);
}
// The const is cast away only to share the lookup above, which writes nothing; the result is const
// again.
const LeafNode* leaf_at(const TreeSync& t, uint32_t leaf) { return leaf_at(const_cast<TreeSync&>(t), leaf); }

const ParentNodeState* parent_at(const TreeSync& t, uint32_t x) {
  if (x >= t.nodes.size() || !t.nodes[x].node) return nullptr;
  return std::get_if<ParentNodeState>(&*t.nodes[x].node);
}

// A leaf's reference is a function of its key package; a saved leaf may
// leave it out (null), and then it is computed.
Bytes leaf_ref(const LeafNode& l) { return l.key_package_ref ? *l.key_package_ref : l.key_package.reference(); }

// Compares the references from the left and returns the first match as a leaf index, not a node
// index. A leaf saved without its reference has it computed again on each search.
std::optional<uint32_t> find_leaf_by_ref(const TreeSync& t, const Bytes& ref) {
  for (uint32_t i = 0; i < leaf_count(t); ++i) {
    const LeafNode* l = leaf_at(t, i);
    if (l && leaf_ref(*l) == ref) return i;
  }
  return std::nullopt;
}

// Hashes the subtree below x, children first, and stores each result in its node. The index and
// the presence byte go into the hash, so a blank node differs from a filled one and a moved node
// from its old place. n is the leaf count of the whole tree: in a tree that is not full, the right
// child of a node depends on it. Stored hashes are overwritten, not reused, so the cost grows with
// the size of the subtree.
Bytes hash_node(TreeSync& t, uint32_t x, uint32_t n) {
  Writer w;
  w.u32(x);
  if (tm::level(x) == 0) {
    const LeafNode* l = leaf_at(t, x / 2);
    w.u8(l ? 1 : 0);
    if (l) l->key_package.write(w);
  } else {
    const ParentNodeState* p = parent_at(t, x);
    w.u8(p ? 1 : 0);
    // Only the public half of the parent state is written. Members hold different private keys,
    // and the hash must come out the same for them.
    if (p) ParentNode{p->public_key, p->parent_hash, p->unmerged_leaves}.write(w);
    w.vec(hash_node(t, tm::left(x), n), 1);
    w.vec(hash_node(t, tm::right(x, n), n), 1);
  }
  Bytes h = sha256(w.bytes());
  t.nodes[x].tree_hash = h;
  return h;
}

// Public keys of the resolution of node x, leaving out the given leaves.
void resolution_keys(const TreeSync& t, uint32_t x, uint32_t n, std::vector<Bytes>& out,
                     const std::vector<uint32_t>& skip_leaves) {
  // A filled leaf gives its own key, and a filled parent gives its key followed by those of its
  // unmerged leaves, who do not know the parent's secret. A blank parent gives what its children
  // give, left before right, and a blank leaf gives nothing. The order matters, since
  // parent_hash_of hashes the keys as a list.
  const auto& slot = t.nodes[x].node;
  if (slot) {
    if (auto* l = std::get_if<LeafNode>(&*slot)) {
      if (std::find(skip_leaves.begin(), skip_leaves.end(), x / 2) == skip_leaves.end())
        out.push_back(l->key_package.hpke_init_key);
      return;
    }
    const auto& p = std::get<ParentNodeState>(*slot);
    out.push_back(p.public_key);
    for (uint32_t u : p.unmerged_leaves) {
      if (std::find(skip_leaves.begin(), skip_leaves.end(), u) != skip_leaves.end()) continue;
      if (const LeafNode* l = leaf_at(t, u)) out.push_back(l->key_package.hpke_init_key);
    }
    return;
  }
  if (tm::level(x) == 0) return;
  resolution_keys(t, tm::left(x), n, out, skip_leaves);
  resolution_keys(t, tm::right(x, n), n, out, skip_leaves);
}

// Hashes the parent's key, its own parent hash and the keys below the child on the other side.
// p_index must name a filled parent, as verify_parent_hashes makes sure. The parent's unmerged
// leaves are left out because apply_adds puts newcomers there: without the skip, an add would
// change the hash and the value stored in a child would no longer match.
Bytes parent_hash_of(const TreeSync& t, uint32_t p_index, uint32_t copath_child, uint32_t n) {
  const ParentNodeState* p = parent_at(t, p_index);
  std::vector<Bytes> keys;
  resolution_keys(t, copath_child, n, keys, p->unmerged_leaves);
  Writer w;
  w.vec(p->public_key, 2);
  w.vec(p->parent_hash, 1);
  size_t m = w.begin_vec(4);
  for (const auto& k : keys) w.vec(k, 2);
  w.end_vec(m, 4);
  return sha256(w.bytes());
}

// A leaf carries its parent hash inside its signed key package, while a parent keeps it as a
// field. No value means that the node cannot vouch for the one above it.
std::optional<Bytes> stored_parent_hash(const TreeSync& t, uint32_t x) {
  const auto& slot = t.nodes[x].node;
  if (!slot) return std::nullopt;
  if (auto* l = std::get_if<LeafNode>(&*slot)) return l->key_package.parent_hash();
  return std::get<ParentNodeState>(*slot).parent_hash;
}

// Every non-blank parent must be vouched for by one of its children.
bool verify_parent_hashes(const TreeSync& t) {
  uint32_t n = leaf_count(t);
  for (uint32_t x = 1; x < t.nodes.size(); x += 2) {
    if (!parent_at(t, x)) continue;
    // Parents are the odd indexes, which is why the loop steps by two from 1. Either child may be
    // the one that vouches, and the hash it must hold is always taken over the keys of the
    // opposite child.
    uint32_t l = tm::left(x), r = tm::right(x, n);
    auto lh = stored_parent_hash(t, l);
    if (lh && *lh == parent_hash_of(t, x, r, n)) continue;
    while (!t.nodes[r].node && tm::level(r) > 0) r = tm::left(r);
    // The walk to the left has passed through blank parents on the right side. If it ends at a
    // blank leaf, nobody is left there to vouch for x.
    if (!t.nodes[r].node) return false;
    auto rh = stored_parent_hash(t, r);
    if (rh && *rh == parent_hash_of(t, x, l, n)) continue;
    return false;
  }
  return true;
}

// The signature covers the group context and the ciphertext wire format as well as the message, so
// the group, epoch, sender and content must be filled in before this is called.
void sign_into(MlsPlaintext& pt, const GroupContext& ctx, const Bytes& private_key) {
  pt.signature = ed25519_sign(private_key, pt.to_be_signed(&ctx, kWireCiphertext));
}

// Finds the signing key through the public key in the group's own leaf. The lookup key must be
// built as credential_store_key builds it, with a two-byte length in front. A missing own leaf is
// a broken invariant and raises Fault; a credential that is not in the store is an ordinary
// failure.
const CredentialBundle& own_credential(const MlsGroup& g, const KeyStore& store, const char* outer) {
  const LeafNode* own = leaf_at(g.group.tree, g.group.tree.own_leaf_index);
  if (!own) throw Fault("own leaf missing");
  Writer w;
  w.vec(own->key_package.credential.signature_key, 2);
  auto it = store.credentials.find(w.bytes());
  if (it == store.credentials.end()) {
    (void)outer;
    fail("NoMatchingCredentialBundle");
  }
  return it->second;
}

Bytes own_ref(const MlsGroup& g) {
  const LeafNode* own = leaf_at(g.group.tree, g.group.tree.own_leaf_index);
  if (!own) throw Fault("own leaf missing");
  return leaf_ref(*own);
}

// These bytes enter the transcript hash, so add_members and decrypt_message must build them alike
// or the two sides end up with different keys. The signature is part of them and has to be set
// first. The confirmation tag is not, because it is computed from the hash that these bytes lead
// to.
Bytes commit_content_bytes(const MlsPlaintext& pt) {
  Writer w;
  w.u8(kWireCiphertext);
  w.vec(pt.group_id, 1);
  w.u64(pt.epoch);
  pt.sender.write(w);
  w.vec(pt.authenticated_data, 4);
  w.u8(kContentCommit);
  pt.content.commit.write(w);
  w.vec(pt.signature, 2);
  return w.take();
}

// Adds the confirmation tag to the confirmed hash. The next commit starts its transcript from this
// value, which chains the epochs together.
Bytes interim_hash(const Bytes& confirmed, const Mac& tag) {
  Writer w;
  w.raw(confirmed);
  write_optional_mac(w, tag);
  return sha256(w.bytes());
}

// The new tree must already be in core.tree, because its leaf count sets the size of the secret
// tree. The message secrets of the previous epoch are replaced as a whole, with the ratchets and
// any keys still held in them.
void install_epoch(CoreGroup& core, const GroupContext& ctx, const EpochKeys& k, uint32_t own_leaf) {
  core.group_context = ctx;
  core.group_epoch_secrets = {k.init_secret, k.exporter_secret, k.authentication_secret, k.external_secret,
                              k.resumption_secret};
  MessageSecrets ms;
  ms.sender_data_secret = k.sender_data_secret;
  ms.membership_key = k.membership_key;
  ms.confirmation_key = k.confirmation_key;
  ms.serialized_context = ctx.encode();
  // The encryption secret is not kept as a field of its own: it becomes the root of the secret
  // tree and disappears once the first leaf is set up.
  ms.secret_tree = new_secret_tree(k.encryption_secret, leaf_count(core.tree), own_leaf);
  core.message_secrets_store.message_secrets = std::move(ms);
}

// The key, nonce and additional data that protect the sender data of `ct`,
// whose ciphertext is already in place.
struct SenderDataKey {
  Bytes key, nonce, aad;
};
SenderDataKey sender_data_key(const MessageSecrets& ms, const MlsCiphertext& ct) {
  // The first kHashLen bytes of the ciphertext, or all of it if shorter, go into the key and
  // nonce. Messages thus get different sender data keys from one epoch secret, and the content has
  // to be sealed before the sender data.
  Bytes sample(ct.ciphertext.begin(), ct.ciphertext.begin() + long(std::min(ct.ciphertext.size(), kHashLen)));
  Writer aad;
  aad.vec(ct.group_id, 1);
  aad.u64(ct.epoch);
  aad.u8(ct.content_type);
  return {expand_with_label(ms.sender_data_secret, "key", sample, kAeadKeyLen),
          expand_with_label(ms.sender_data_secret, "nonce", sample, kAeadNonceLen), aad.take()};
}

}  // namespace

MlsCiphertext seal_content(MlsGroup& g, const MlsPlaintext& pt) {
  CoreGroup& core = g.group;
  MessageSecrets& ms = core.message_secrets_store.message_secrets;
  bool handshake = pt.content.content_type != kContentApplication;
  uint32_t generation = 0;
  // Takes the key and moves the own ratchet on, so two calls do not share a generation. Handshake
  // and application messages draw on separate ratchets, and the receiver picks between them by the
  // content type.
  AeadKeyNonce kn = next_encryption_key(ms.secret_tree, handshake, &generation);

  MlsCiphertext ct;
  ct.group_id = pt.group_id;
  ct.epoch = pt.epoch;
  ct.content_type = pt.content.content_type;
  ct.authenticated_data = pt.authenticated_data;

  CiphertextContent body{pt.content, pt.signature, pt.confirmation_tag, Bytes(g.mls_group_config.padding_size, 0)};
  // decrypt_message rebuilds this additional data from the visible header; the fields, their order
  // and their length prefixes must stay equal on both sides or opening fails.
  Writer aad;
  aad.vec(ct.group_id, 1);
  aad.u64(ct.epoch);
  aad.u8(ct.content_type);
  aad.vec(ct.authenticated_data, 4);

  SenderData sd;
  sd.sender = pt.sender.value;
  sd.generation = generation;
  Bytes guard = random_bytes(4);
  std::copy(guard.begin(), guard.end(), sd.reuse_guard.begin());
  Bytes nonce = kn.nonce;
  // XORs the random guard into the first four nonce bytes: 0x5a with guard byte 0x0f becomes 0x55,
  // and the receiver's second XOR gives 0x5a back. If an older saved state makes a generation come
  // up twice, the nonces still differ unless the guards are equal too.
  for (int i = 0; i < 4; ++i) nonce[size_t(i)] ^= sd.reuse_guard[size_t(i)];
  ct.ciphertext = aead_seal(kn.key, nonce, aad.bytes(), body.encode());

  // Needs ct.ciphertext in place, since its first bytes are the sample that the key is derived
  // from.
  SenderDataKey sdk = sender_data_key(ms, ct);
  ct.encrypted_sender_data = aead_seal(sdk.key, sdk.nonce, sdk.aad, sd.encode());
  return ct;
}

namespace {

// Puts each key package at the leftmost free leaf (extending the tree on the
// right when all are taken) and marks it unmerged above.
void apply_adds(TreeSync& tree, const std::vector<KeyPackage>& kps) {
  for (const KeyPackage& kp : kps) {
    uint32_t n = leaf_count(tree);
    uint32_t idx = 0;
    while (idx < n && leaf_at(tree, idx)) ++idx;
    // No leaf is free. A tree of 3 nodes holds 2 leaves, so a blank parent (node 3) and a leaf
    // (node 4) are appended, which makes 5 nodes and 3 leaves. An empty tree gets a leaf alone. n
    // is then read again because the direct path depends on the new width.
    if (idx == n) {
      if (n > 0) tree.nodes.emplace_back();
      tree.nodes.emplace_back();
      n = leaf_count(tree);
    }
    for (uint32_t p : tm::direct_path(idx * 2, n)) {
      // Blank parents, such as one just appended, have no key that the newcomer could be missing,
      // so nothing is noted there.
      if (tree.nodes[p].node)
        if (auto* pn = std::get_if<ParentNodeState>(&*tree.nodes[p].node)) pn->unmerged_leaves.push_back(idx);
    }
    tree.nodes[idx * 2].node = TreeNode(LeafNode{kp.reference(), kp, std::nullopt});
  }
  // The added leaves make the stored hashes stale. The caller runs compute_tree_hash on the tree
  // before putting a hash into a context.
  for (auto& nd : tree.nodes) nd.tree_hash.reset();
}

Bytes str_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// ----- credentials and key packages -----
CredentialBundle make_credential_bundle(const Bytes& identity) {
  SignatureKeyPair kp = ed25519_from_seed(random_bytes(32));
  CredentialBundle cb;
  cb.credential.identity = identity;
  cb.credential.signature_key = kp.public_key;
  cb.signature_private_key = kp.private_key;
  return cb;
}

// The private key plays no part in the store key, which lets own_credential rebuild it from the
// public key in a leaf.
Bytes credential_store_key(const CredentialBundle& cb) {
  Writer w;
  w.vec(cb.credential.signature_key, 2);
  return w.take();
}

KeyPackageBundle make_key_package_bundle(const CredentialBundle& cb) {
  KeyPackageBundle b;
  b.leaf_secret = random_bytes(kHashLen);
  // The HPKE pair follows from the leaf secret through the label "node", the same step that
  // join_group uses to turn a path secret into a parent's key pair.
  HpkeKeyPair hk = hpke_derive_key_pair(derive_secret(b.leaf_secret, "node"));
  b.private_key = hk.private_key;
  KeyPackage& kp = b.key_package;
  kp.hpke_init_key = hk.public_key;
  kp.credential = cb.credential;
  Capabilities caps;
  caps.versions = {kVersionMls10};
  caps.ciphersuites = {kCiphersuite};
  caps.extensions = {kExtCapabilities, kExtLifetime, kExtExternalKeyId};
  caps.proposals = {kPropAdd, kPropUpdate, kPropRemove, kPropPsk, kPropReinit, kPropGroupContextExtensions};
  uint64_t now = now_seconds();
  // The start lies kLifetimeBefore seconds in the past, so a peer whose clock runs a little behind
  // does not find the package not yet valid.
  Lifetime lt{now - kLifetimeBefore, now + kLifetimeAfter};
  kp.extensions = {{kExtCapabilities, caps.encode()}, {kExtLifetime, lt.encode()}};
  // Signed last, since the signature covers the init key, the credential and the extensions set
  // above.
  kp.signature = ed25519_sign(cb.signature_private_key, kp.to_be_signed());
  return b;
}

namespace {
// A value that the saved state has no form for is refused as undecodable
// before it enters a group: once held, every later save would fail.
template <class T>
void require_writable(const T& value) {
  try {
    check_writable(value);
  } catch (const doc::DocError& e) {
    codec_fail("DecodingError(\"Unsupported value: " + e.message() + "\")");
  }
}

// Runs `body`; a codec failure in it comes out wrapped in `outer`.
template <class F>
auto codec_wrapped(const char* outer, F body) {
  try {
    return body();
  } catch (const CodecError& e) {
    throw e.wrap(outer);
  }
}
}  // namespace

KeyPackage decode_key_package_for_add(const Bytes& encoded) {
  // Three checks in a row: the bytes must decode, the result must have a form in the saved state,
  // and the package must carry a valid signature of its own. A failure in one of them comes out as
  // a codec error, before a group is touched.
  KeyPackage kp = KeyPackage::decode(encoded);
  require_writable(kp);
  if (!kp.verify_signature()) codec_fail("DecodingError(\"Invalid signature\")");
  return kp;
}

// ----- key schedule and secret tree -----
namespace {
EpochKeys derive_from_joiner(EpochKeys k, const GroupContext& ctx) {
  // k comes in with only the joiner secret set. The zero block takes the place of a pre-shared
  // key, and join_group repeats this step with the same zeros to reach the welcome key.
  Bytes member = hkdf_extract(k.joiner_secret, Bytes(kHashLen, 0));  // no pre-shared keys
  // Derived before the context is mixed in. A joiner needs this secret to open the group
  // information, and learns the context only from there.
  k.welcome_secret = derive_secret(member, "welcome");
  // From here on the secrets depend on the encoded context, so members who differ in epoch, tree
  // hash or transcript get unrelated keys.
  k.epoch_secret = expand_with_label(member, "epoch", ctx.encode(), kHashLen);
  k.sender_data_secret = derive_secret(k.epoch_secret, "sender data");
  k.encryption_secret = derive_secret(k.epoch_secret, "encryption");
  k.exporter_secret = derive_secret(k.epoch_secret, "exporter");
  k.authentication_secret = derive_secret(k.epoch_secret, "authentication");
  k.external_secret = derive_secret(k.epoch_secret, "external");
  k.confirmation_key = derive_secret(k.epoch_secret, "confirm");
  k.membership_key = derive_secret(k.epoch_secret, "membership");
  k.resumption_secret = derive_secret(k.epoch_secret, "resumption");
  k.init_secret = derive_secret(k.epoch_secret, "init");
  return k;
}
}  // namespace

// Used by members who hold the previous epoch's init secret. The commit secret is a block of zeros
// where a commit has no path, as for the adds here.
EpochKeys key_schedule(const Bytes& init_secret, const Bytes& commit_secret, const GroupContext& ctx) {
  EpochKeys k;
  k.joiner_secret = expand_with_label(hkdf_extract(init_secret, commit_secret), "joiner", ctx.encode(), kHashLen);
  return derive_from_joiner(k, ctx);
}

// Used by a newcomer, who is given the joiner secret and not the init secret before it. Both ways
// meet in derive_from_joiner, so the same context leads to the same keys.
EpochKeys key_schedule_from_joiner(const Bytes& joiner_secret, const GroupContext& ctx) {
  EpochKeys k;
  k.joiner_secret = joiner_secret;
  return derive_from_joiner(k, ctx);
}

Bytes derive_tree_secret(const Bytes& secret, const std::string& label, uint32_t node, uint32_t generation,
                         size_t len) {
  // Node and generation are part of the derivation, so one secret with one label still gives
  // different results for different places or steps.
  Writer w;
  w.u32(node);
  w.u32(generation);
  return expand_with_label(secret, label, w.bytes(), len);
}

SecretTree new_secret_tree(const Bytes& encryption_secret, uint32_t size, uint32_t own_index) {
  SecretTree st;
  st.size = size;
  st.own_index = own_index;
  // Only the root is filled at the start: 4 leaves take 7 nodes and the secret goes to node 3. The
  // ratchets stay empty until ratchet_slot first needs a leaf.
  st.nodes.assign(tm::node_width(size), std::nullopt);
  st.nodes[tm::root(size)] = encryption_secret;
  st.handshake_sender_ratchets.assign(size, std::nullopt);
  st.application_sender_ratchets.assign(size, std::nullopt);
  return st;
}

namespace {
const char* kTreeErr = "SecretTreeError";

[[noreturn]] void tree_fail(const char* kind) { fail(std::string(kTreeErr) + "(" + kind + ")"); }

// Sets up both ratchets of a leaf from the secret tree, consuming the node
// secrets on the way down.
void init_leaf_ratchets(SecretTree& st, uint32_t leaf) {
  uint32_t n = st.size;
  uint32_t x = leaf * 2;
  // The path runs from the root to the leaf after the reversal. For leaf 2 of 4 it is 3, 5, 4. The
  // first time, node 3 yields 1 and 5, then 5 yields 4 and 6; 3, 5 and 4 are cleared, and 1 and 6
  // stay for the other leaves.
  std::vector<uint32_t> path = tm::direct_path(x, n);
  std::reverse(path.begin(), path.end());
  path.push_back(x);
  size_t start = path.size();
  // Looks from the leaf upwards for the lowest secret still held. After the example above, leaf 3
  // finds node 6 at once and derives nothing from higher up.
  for (size_t i = path.size(); i-- > 0;) {
    if (st.nodes[path[i]]) {
      start = i;
      break;
    }
  }
  // No secret is left on the path, so the leaf's own has been consumed before and cannot be
  // derived again.
  if (start == path.size()) tree_fail("SecretReuseError");
  for (size_t i = start; i + 1 < path.size(); ++i) {
    uint32_t p = path[i];
    Bytes s = *st.nodes[p];
    uint32_t l = tm::left(p), r = tm::right(p, n);
    st.nodes[l] = derive_tree_secret(s, "tree", l, 0, kHashLen);
    st.nodes[r] = derive_tree_secret(s, "tree", r, 0, kHashLen);
    // Both children must be stored before this. Clearing the parent keeps a later look at the
    // state from yielding secrets already used up, while the sibling's secret still serves the
    // leaves below it.
    st.nodes[p].reset();
  }
  Bytes leaf_secret = *st.nodes[x];
  st.nodes[x].reset();
  RatchetSecret hs{derive_tree_secret(leaf_secret, "handshake", x, 0, kHashLen), 0};
  RatchetSecret app{derive_tree_secret(leaf_secret, "application", x, 0, kHashLen), 0};
  // The own leaf gets bare ratchets for sending, and other leaves get ratchets that also keep
  // skipped keys. The two kinds do not mix: asking to decrypt a message from the own leaf ends in
  // RatchetTypeError.
  if (leaf == st.own_index) {
    st.handshake_sender_ratchets[leaf] = SenderRatchet(hs);
    st.application_sender_ratchets[leaf] = SenderRatchet(app);
  } else {
    st.handshake_sender_ratchets[leaf] = SenderRatchet(DecryptionRatchet{{}, hs});
    st.application_sender_ratchets[leaf] = SenderRatchet(DecryptionRatchet{{}, app});
  }
}

AeadKeyNonce key_nonce(const Bytes& secret, uint32_t node, uint32_t generation) {
  return {derive_tree_secret(secret, "key", node, generation, kAeadKeyLen),
          derive_tree_secret(secret, "nonce", node, generation, kAeadNonceLen)};
}

SenderRatchet& ratchet_slot(SecretTree& st, uint32_t leaf, bool handshake) {
  // Checked before the slots are indexed. The ratchets of a leaf are created on its first use, so
  // a large group pays only for members who send.
  if (leaf >= st.size) tree_fail("IndexOutOfBounds");
  auto& slots = handshake ? st.handshake_sender_ratchets : st.application_sender_ratchets;
  if (!slots[leaf]) init_leaf_ratchets(st, leaf);
  return *slots[leaf];
}
}  // namespace

AeadKeyNonce next_encryption_key(SecretTree& st, bool handshake, uint32_t* generation) {
  SenderRatchet& slot = ratchet_slot(st, st.own_index, handshake);
  auto* enc = std::get_if<RatchetSecret>(&slot);
  if (!enc) tree_fail("RatchetTypeError");
  // Stops before the increment below could wrap to 0 and hand out generation numbers a second
  // time.
  if (enc->generation == UINT32_MAX) tree_fail("RatchetTooLong");
  uint32_t node = st.own_index * 2;
  AeadKeyNonce kn = key_nonce(enc->secret, node, enc->generation);
  *generation = enc->generation;
  // The key above must be derived first, since this overwrites the secret it came from. The step
  // cannot be run backwards, so the state no longer yields keys of messages already sent.
  enc->secret = derive_tree_secret(enc->secret, "secret", node, enc->generation, kHashLen);
  enc->generation += 1;
  return kn;
}

AeadKeyNonce peek_ratchet_key(SecretTree& st, uint32_t leaf, bool handshake, uint32_t generation,
                              const SenderRatchetConfiguration& cfg, PendingRatchet& pending) {
  // Setting up a leaf's ratchets only moves secrets down the secret tree;
  // no message key is used by it.
  SenderRatchet& slot = ratchet_slot(st, leaf, handshake);
  auto* held = std::get_if<DecryptionRatchet>(&slot);
  if (!held) tree_fail("RatchetTypeError");
  pending.leaf = leaf;
  pending.handshake = handshake;
  // The work below happens on this copy. Until use_ratchet_key stores it, the held ratchet is
  // unchanged, and a message that turns out to be forged costs no key.
  pending.after = *held;
  DecryptionRatchet* dec = &pending.after;
  uint32_t node = leaf * 2;
  uint32_t head = dec->ratchet_head.generation;
  if (generation < head) {
    // Slot 0 belongs to the generation just before the head, and older ones follow. With the head
    // at 5, generation 4 is slot 0 and generation 3 is slot 1. A slot past the end was dropped
    // earlier; an empty slot marks a key already used.
    size_t i = size_t(head - 1 - generation);
    if (i >= dec->past_secrets.size()) tree_fail("TooDistantInThePast");
    if (!dec->past_secrets[i]) tree_fail("SecretReuseError");
    AeadKeyNonce kn = *dec->past_secrets[i];
    dec->past_secrets[i].reset();
    return kn;
  }
  // generation is at least head here, so the difference cannot wrap. The limit also bounds the
  // loop below, which does several derivations per step for a number taken from the message.
  if (generation - head > cfg.maximum_forward_distance) tree_fail("TooDistantInTheFuture");
  if (generation == UINT32_MAX) tree_fail("RatchetTooLong");
  Bytes secret = dec->ratchet_head.secret;
  // Keeps the keys of skipped generations for messages that arrive late. With the head at 5 and
  // generation 8 wanted, it stores 5, 6 and 7, each pushed to the front.
  for (uint32_t g = head; g < generation; ++g) {
    dec->past_secrets.push_front(key_nonce(secret, node, g));
    secret = derive_tree_secret(secret, "secret", node, g, kHashLen);
  }
  AeadKeyNonce kn = key_nonce(secret, node, generation);
  // Generation 8 itself gets an empty slot. It keeps the index rule above valid for the older
  // slots and makes a second use fail as SecretReuseError. The head then moves to 9, and slots
  // beyond the tolerance drop off at the old end.
  dec->past_secrets.push_front(std::nullopt);
  dec->ratchet_head = {derive_tree_secret(secret, "secret", node, generation, kHashLen), generation + 1};
  while (dec->past_secrets.size() > cfg.out_of_order_tolerance) dec->past_secrets.pop_back();
  return kn;
}

namespace {
size_t held_in(const DecryptionRatchet& d) {
  size_t n = 0;
  for (const auto& k : d.past_secrets) n += k.has_value();
  return n;
}

// Keeps the `keep` newest keys of a ratchet; what lies behind the last of
// them (older keys and used slots) goes.
void keep_newest(DecryptionRatchet& d, size_t keep) {
  // Walks from the newest slot and stops right after the last key to keep. With slots used, k7,
  // k6, used, k5 and keep 2, it leaves used, k7, k6; with keep 0 it empties the list. Cutting only
  // at the old end leaves the slot numbers of the rest as they were.
  auto it = d.past_secrets.begin();
  for (size_t kept = 0; kept < keep && it != d.past_secrets.end(); ++it) kept += it->has_value();
  d.past_secrets.erase(it, d.past_secrets.end());
}

void collect_ratchets(SecretTree& st, std::vector<DecryptionRatchet*>& out) {
  // Application ratchets come before handshake ones, and this order decides who gets a spare key
  // in bound_held_keys. The own leaf's sending ratchets hold no past keys and are passed over. The
  // pointers reach into st, whose lists must not be resized while they are in use.
  for (auto* list : {&st.application_sender_ratchets, &st.handshake_sender_ratchets})
    for (auto& r : *list)
      if (r)
        if (auto* d = std::get_if<DecryptionRatchet>(&*r)) out.push_back(d);
}
}  // namespace

// Trims the largest holdings first and leaves small ones alone. For holdings 10, 6 and 1 with
// limit 10, level 4 takes 4 + 4 + 1 = 9 and level 5 would take 11, so the level is 4. The one key
// left over goes to the first holding, which ends in 5, 4 and 1.
void bound_held_keys(const std::vector<DecryptionRatchet*>& ratchets, size_t limit) {
  std::vector<size_t> held;
  size_t total = 0, most = 0;
  for (const DecryptionRatchet* d : ratchets) {
    held.push_back(held_in(*d));
    total += held.back();
    most = std::max(most, held.back());
  }
  if (total <= limit) return;
  // The highest level at which the holdings, each cut to it, fit.
  const auto fits = [&](size_t level) {
    size_t sum = 0;
    for (size_t h : held) sum += std::min(h, level);
    return sum <= limit;
  };
  // Level 0 sums to 0 and so fits, while level most sums to total, which is above the limit by
  // now. The search narrows between the two until they are neighbours.
  size_t lo = 0, hi = most;  // fits(lo) holds, fits(hi) does not
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    (fits(mid) ? lo : hi) = mid;
  }
  size_t room = limit;
  // Cannot go below zero, because the level lo fits. What remains is less than the number of
  // holdings above lo, or else level lo + 1 would have fitted too.
  for (size_t h : held) room -= std::min(h, lo);
  // What the level leaves of the limit goes, one key each, to the first
  // holdings above it.
  for (size_t i = 0; i < ratchets.size(); ++i) {
    if (held[i] <= lo) continue;
    size_t keep = lo;
    if (room > 0) {
      keep += 1;
      room -= 1;
    }
    keep_newest(*ratchets[i], keep);
  }
}

// Applies one limit across the groups together, so a busy group can use room that quiet ones
// leave. Groups come in the map's key order, the current epoch before past ones.
void bound_held_keys(std::map<std::string, MlsGroup>& groups, size_t limit) {
  std::vector<DecryptionRatchet*> all;
  for (auto& [id, g] : groups) {
    MessageSecretsStore& store = g.group.message_secrets_store;
    collect_ratchets(store.message_secrets.secret_tree, all);
    for (EpochTree& past : store.past_epoch_trees) collect_ratchets(past.message_secrets.secret_tree, all);
  }
  bound_held_keys(all, limit);
}

void use_ratchet_key(SecretTree& st, PendingRatchet&& pending) {
  auto& slots = pending.handshake ? st.handshake_sender_ratchets : st.application_sender_ratchets;
  // The stored ratchet is replaced by the copy as a whole, so no other key of the same ratchet may
  // be taken between peek_ratchet_key and this call: its change would be overwritten.
  if (pending.leaf >= slots.size() || !slots[pending.leaf] ||
      !std::holds_alternative<DecryptionRatchet>(*slots[pending.leaf]))
    throw Fault("ratchet changed between deriving and using a key");
  *slots[pending.leaf] = SenderRatchet(std::move(pending.after));
}

AeadKeyNonce ratchet_key_for(SecretTree& st, uint32_t leaf, bool handshake, uint32_t generation,
                             const SenderRatchetConfiguration& cfg) {
  // Derives and uses the key in one go, for a caller that has nothing to check in between.
  PendingRatchet pending;
  AeadKeyNonce kn = peek_ratchet_key(st, leaf, handshake, generation, cfg, pending);
  use_ratchet_key(st, std::move(pending));
  return kn;
}

Bytes compute_tree_hash(TreeSync& tree) {
  uint32_t n = leaf_count(tree);
  // Also refreshes the hash stored in each node. The result is only good until the tree changes
  // again.
  tree.tree_hash = hash_node(tree, tm::root(n), n);
  return tree.tree_hash;
}

uint32_t member_count(const MlsGroup& g) {
  uint32_t c = 0;
  for (uint32_t i = 0; i < leaf_count(g.group.tree); ++i)
    if (leaf_at(g.group.tree, i)) ++c;
  return c;
}

std::vector<Bytes> member_identities(const MlsGroup& g) {
  // The identities come in leaf order, not in the order of joining, since a newcomer takes the
  // leftmost blank leaf.
  std::vector<Bytes> out;
  for (uint32_t i = 0; i < leaf_count(g.group.tree); ++i)
    if (const LeafNode* l = leaf_at(g.group.tree, i)) out.push_back(l->key_package.credential.identity);
  return out;
}

// ----- creation -----
MlsGroup create_group(const MlsGroupConfig& config, const Bytes& group_id, const KeyPackageBundle& own) {
  MlsGroup g;
  g.mls_group_config = config;
  CoreGroup& core = g.group;
  core.use_ratchet_tree_extension = config.use_ratchet_tree_extension;
  core.message_secrets_store.max_epochs = config.max_past_epochs;
  // A group starts as one leaf at node 0, which is its own root, with no parents and hence no
  // parent hashes.
  core.tree.nodes.resize(1);
  core.tree.nodes[0].node = TreeNode(LeafNode{own.key_package.reference(), own.key_package, own.private_key});
  core.tree.own_leaf_index = 0;
  GroupContext ctx;
  ctx.group_id = group_id;
  ctx.epoch = 0;
  ctx.tree_hash = compute_tree_hash(core.tree);
  // There is no earlier epoch to take an init secret from, so a random one is used. The tree hash
  // must be in ctx by now, as the context goes into the derivation.
  EpochKeys k = key_schedule(random_bytes(kHashLen), Bytes(kHashLen, 0), ctx);
  install_epoch(core, ctx, k, 0);
  g.resumption_secret_store.number_of_secrets = config.number_of_resumption_secrets;
  return g;
}

// ----- adds -----
AddOutput add_members(MlsGroup& g, const std::vector<KeyPackage>& kps, const KeyStore& store) {
  if (kps.empty()) fail("EmptyInput");
  if (g.group_state != GroupState::Operational) fail("GroupStateError(PendingCommit)");
  const CredentialBundle& cb = own_credential(g, store, "Add");
  // A reference into g, not a copy: once the new tree and epoch are put in place at the end, it
  // would show the new state. Reads of the old epoch have to come before that.
  const CoreGroup& old = g.group;
  const auto pv = [](const char* kind) {
    return MlsError(std::string("CreateCommitError(ProposalValidationError(") + kind + "))");
  };

  // Validation against the group and among the newcomers.
  uint64_t now = now_seconds();
  for (uint32_t i = 0; i < leaf_count(old.tree); ++i) {
    const LeafNode* l = leaf_at(old.tree, i);
    if (!l) continue;
    auto lt = l->key_package.lifetime();
    // A newcomer could not decode a tree holding an expired leaf.
    if (lt && !lt->valid_at(now)) throw MlsError("CreateCommitError(LeafLifetimeExpired)");
  }
  for (size_t a = 0; a < kps.size(); ++a) {
    const KeyPackage& kp = kps[a];
    auto caps = kp.capabilities();
    // The result is kept in ok and raised only after the comparisons below, so a newcomer who is
    // already in the group is reported as such even if capabilities are lacking too.
    bool ok = kp.version == old.mls_version && kp.cipher_suite == old.ciphersuite && caps &&
              std::count(caps->versions.begin(), caps->versions.end(), old.mls_version) &&
              std::count(caps->ciphersuites.begin(), caps->ciphersuites.end(), old.ciphersuite);
    if (ok) {
      // caps may be read here because ok is true only when the package has capabilities.
      for (auto e : g.mls_group_config.required_capabilities.extensions)
        ok = ok && std::count(caps->extensions.begin(), caps->extensions.end(), e);
      for (auto p : g.mls_group_config.required_capabilities.proposals)
        ok = ok && std::count(caps->proposals.begin(), caps->proposals.end(), p);
    }
    for (uint32_t i = 0; i < leaf_count(old.tree); ++i) {
      const LeafNode* l = leaf_at(old.tree, i);
      if (!l) continue;
      if (l->key_package.credential.identity == kp.credential.identity) throw pv("ExistingIdentityAddProposal");
      if (l->key_package.credential.signature_key == kp.credential.signature_key)
        throw pv("ExistingSignatureKeyAddProposal");
      if (l->key_package.hpke_init_key == kp.hpke_init_key) throw pv("ExistingPublicKeyAddProposal");
    }
    // Compares only with earlier packages, so a pair is looked at once and a package is not
    // compared with itself.
    for (size_t b = 0; b < a; ++b) {
      if (kps[b].credential.identity == kp.credential.identity) throw pv("DuplicateIdentityAddProposal");
      if (kps[b].credential.signature_key == kp.credential.signature_key)
        throw pv("DuplicateSignatureKeyAddProposal");
      if (kps[b].hpke_init_key == kp.hpke_init_key) throw pv("DuplicatePublicKeyAddProposal");
    }
    if (!ok) throw pv("InsufficientCapabilities");
  }

  // Provisional tree: each newcomer at the leftmost free leaf.
  TreeSync tree = old.tree;
  apply_adds(tree, kps);

  // The commit, signed under the old context.
  MlsPlaintext pt;
  pt.group_id = old.group_context.group_id;
  pt.epoch = old.group_context.epoch;
  pt.sender = Sender{kSenderMember, own_ref(g)};
  pt.content.content_type = kContentCommit;
  for (const KeyPackage& kp : kps) {
    ProposalOrRef por;
    // Type 1 means that the proposal itself is in the commit and not a reference to one;
    // decrypt_message tests for the same value.
    por.type = 1;
    por.proposal.type = kPropAdd;
    por.proposal.key_package = kp;
    pt.content.commit.proposals.push_back(std::move(por));
  }
  // Has to come before the transcript hash below, which includes the signature.
  sign_into(pt, old.group_context, cb.signature_private_key);

  GroupContext ctx = old.group_context;
  ctx.epoch += 1;
  ctx.tree_hash = compute_tree_hash(tree);
  // Hashes the old interim hash followed by the commit's bytes, so the new epoch depends on the
  // earlier commits as well as on this one.
  ctx.confirmed_transcript_hash = sha256([&] {
    Bytes b = old.interim_transcript_hash;
    Bytes c = commit_content_bytes(pt);
    b.insert(b.end(), c.begin(), c.end());
    return b;
  }());
  // A commit that only adds carries no path and so no fresh secret, which is why zeros stand in
  // for the commit secret. A receiver does the same when it stages the commit.
  EpochKeys k = key_schedule(old.group_epoch_secrets.init_secret, Bytes(kHashLen, 0), ctx);
  // Shows knowledge of the new epoch's keys. Receivers and joiners compute it again and refuse the
  // epoch if it differs.
  Mac tag{hmac_sha256(k.confirmation_key, ctx.confirmed_transcript_hash)};
  pt.confirmation_tag = tag;

  // Group information with the whole tree, for the Welcome.
  GroupInfo gi = GroupInfo::for_context(ctx);
  if (old.use_ratchet_tree_extension) {
    // Blank nodes are sent as empty entries, since the position in the list is the node index.
    // Private keys are not copied over.
    std::vector<std::optional<WireNode>> wire;
    for (const auto& nd : tree.nodes) {
      if (!nd.node) {
        wire.emplace_back();
      } else if (auto* l = std::get_if<LeafNode>(&*nd.node)) {
        wire.push_back(WireNode{l->key_package});
      } else {
        const auto& p = std::get<ParentNodeState>(*nd.node);
        wire.push_back(WireNode{ParentNode{p.public_key, p.parent_hash, p.unmerged_leaves}});
      }
    }
    gi.other_extensions.push_back({kExtRatchetTree, encode_ratchet_tree(wire)});
  }
  gi.confirmation_tag = tag;
  gi.signer = own_ref(g);
  gi.signature = ed25519_sign(cb.signature_private_key, gi.to_be_signed());

  AddOutput out;
  Bytes wkey = hkdf_expand(k.welcome_secret, str_bytes("key"), kAeadKeyLen);
  Bytes wnonce = hkdf_expand(k.welcome_secret, str_bytes("nonce"), kAeadNonceLen);
  out.welcome.encrypted_group_info = aead_seal(wkey, wnonce, {}, gi.encode());
  // Newcomers get the joiner secret, from which the new epoch follows but not the one before it.
  // There is no path, hence no path secret, and the same bytes serve each of them.
  GroupSecrets gs{k.joiner_secret, std::nullopt, {}};
  Bytes gs_bytes = gs.encode();
  for (const KeyPackage& kp : kps) {
    // Sealed separately to each newcomer's init key. The reference stored beside it lets
    // join_group find its own entry.
    HpkeCiphertext c = hpke_seal(kp.hpke_init_key, {}, {}, gs_bytes);
    out.welcome.secrets.push_back({kp.reference(), {c.kem_output, c.ciphertext}});
  }

  // The commit goes out under the old epoch's keys; then the group merges it.
  out.commit.wire_format = kWireCiphertext;
  // Must run while the old epoch's secret tree is still installed: the other members have only
  // those keys when the commit reaches them.
  out.commit.ciphertext = seal_content(g, pt);

  CoreGroup& core = g.group;
  // The tree goes in before install_epoch, which counts its leaves. Adding members does not move
  // existing leaves, so the own leaf index carried in the copy still holds.
  core.tree = std::move(tree);
  core.interim_transcript_hash = interim_hash(ctx.confirmed_transcript_hash, tag);
  install_epoch(core, ctx, k, core.tree.own_leaf_index);
  return out;
}

// ----- joining -----
MlsGroup join_group(const MlsGroupConfig& config, const Welcome& welcome, KeyStore& store) {
  const EncryptedGroupSecrets* mine = nullptr;
  KeyPackageBundle bundle;
  for (const auto& s : welcome.secrets) {
    auto it = store.key_packages.find(s.new_member);
    if (it != store.key_packages.end()) {
      mine = &s;
      // The bundle is copied before erase destroys the stored one. Its private key is needed
      // below, and the store no longer offers this package for another Welcome.
      bundle = it->second;
      store.key_packages.erase(it);
      break;
    }
  }
  if (!mine) fail("NoMatchingKeyPackageBundle");
  if (welcome.version != kVersionMls10) fail("UnsupportedMlsVersion");
  if (welcome.cipher_suite != kCiphersuite || bundle.key_package.cipher_suite != welcome.cipher_suite)
    fail("CiphersuiteMismatch");

  auto gs_bytes = hpke_open({mine->encrypted_group_secrets.kem_output, mine->encrypted_group_secrets.ciphertext},
                            bundle.private_key, {}, {});
  if (!gs_bytes) fail("UnableToDecrypt");
  GroupSecrets gs = codec_wrapped("MalformedWelcomeMessage", [&] { return GroupSecrets::decode(*gs_bytes); });
  if (!gs.psks.empty()) fail("PskNotFound");

  // The group information is bound to the new epoch's context, which it
  // carries itself.
  Bytes member = hkdf_extract(gs.joiner_secret, Bytes(kHashLen, 0));
  Bytes welcome_secret = derive_secret(member, "welcome");
  Bytes wkey = hkdf_expand(welcome_secret, str_bytes("key"), kAeadKeyLen);
  Bytes wnonce = hkdf_expand(welcome_secret, str_bytes("nonce"), kAeadNonceLen);
  auto gi_bytes = aead_open(wkey, wnonce, {}, welcome.encrypted_group_info);
  if (!gi_bytes) fail("GroupInfoDecryptionFailure");
  GroupInfo gi = codec_wrapped("MalformedWelcomeMessage", [&] { return GroupInfo::decode(*gi_bytes); });

  for (const auto& e : gi.group_context_extensions) {
    // Required capabilities are the one context extension accepted, and the own key package must
    // list each entry; other types are refused.
    if (e.type == kExtRequiredCapabilities) {
      RequiredCapabilities rc =
          codec_wrapped("MalformedWelcomeMessage", [&] { return RequiredCapabilities::decode(e.data); });
      auto caps = bundle.key_package.capabilities();
      for (auto x : rc.extensions)
        if (!caps || !std::count(caps->extensions.begin(), caps->extensions.end(), x)) fail("UnsupportedCapability");
      for (auto x : rc.proposals)
        if (!caps || !std::count(caps->proposals.begin(), caps->proposals.end(), x)) fail("UnsupportedCapability");
    } else {
      fail("UnsupportedExtensions");
    }
  }
  // The context's extensions are kept with the group.
  codec_wrapped("MalformedWelcomeMessage", [&] { require_writable(gi.group_context_extensions); });

  const Extension* rt = nullptr;
  for (const auto& e : gi.other_extensions) {
    if (e.type != kExtRatchetTree) continue;
    if (rt) fail("DuplicateRatchetTreeExtension");
    rt = &e;
  }
  if (!rt) fail("MissingRatchetTree");
  std::vector<std::optional<WireNode>> wire =
      codec_wrapped("PublicTreeError", [&] { return decode_ratchet_tree(rt->data); });
  // A tree of n leaves has 2n - 1 nodes, so an even count cannot be one. The last entry is the
  // rightmost leaf and must be filled.
  if (wire.empty() || wire.size() % 2 == 0) fail("PublicTreeError(MalformedTree)");
  if (!wire.back()) fail("PublicTreeError(MalformedTree)");

  MlsGroup g;
  g.mls_group_config = config;
  CoreGroup& core = g.group;
  core.use_ratchet_tree_extension = config.use_ratchet_tree_extension;
  core.message_secrets_store.max_epochs = config.max_past_epochs;
  g.resumption_secret_store.number_of_secrets = config.number_of_resumption_secrets;
  core.tree.nodes.resize(wire.size());
  for (size_t x = 0; x < wire.size(); ++x) {
    if (!wire[x]) continue;
    // The position has to agree with the kind of node, because later code reads even indexes as
    // leaves and odd ones as parents.
    bool is_leaf = x % 2 == 0;
    if (auto* kp = std::get_if<KeyPackage>(&wire[x]->value)) {
      if (!is_leaf) fail("PublicTreeError(MalformedTree)");
      codec_wrapped("PublicTreeError", [&] { require_writable(*kp); });
      if (!kp->verify_signature()) fail("PublicTreeError(InvalidSignature)");
      if (kp->cipher_suite != welcome.cipher_suite) fail("PublicTreeError(CiphersuiteMismatch)");
      core.tree.nodes[x].node = TreeNode(LeafNode{kp->reference(), *kp, std::nullopt});
    } else {
      if (is_leaf) fail("PublicTreeError(MalformedTree)");
      const auto& p = std::get<ParentNode>(wire[x]->value);
      core.tree.nodes[x].node = TreeNode(ParentNodeState{p.public_key, p.parent_hash, p.unmerged_leaves, std::nullopt});
    }
  }
  // Ties the tree received to the hash in the group information. That hash is in turn covered by
  // the signature checked below, whose key can only be looked up once the tree is loaded.
  if (compute_tree_hash(core.tree) != gi.tree_hash) fail("PublicTreeError(TreeHashMismatch)");
  if (!verify_parent_hashes(core.tree)) fail("PublicTreeError(InvalidParentHash)");

  auto signer = find_leaf_by_ref(core.tree, gi.signer);
  if (!signer) fail("UnknownSender");
  const LeafNode* signer_leaf = leaf_at(core.tree, *signer);
  if (!ed25519_verify(signer_leaf->key_package.credential.signature_key, gi.to_be_signed(), gi.signature))
    fail("InvalidGroupInfoSignature");

  std::optional<uint32_t> own;
  for (uint32_t i = 0; i < leaf_count(core.tree); ++i) {
    const LeafNode* l = leaf_at(core.tree, i);
    // Compares whole key packages, so a leaf that has only the same identity does not count as the
    // own one.
    if (l && l->key_package == bundle.key_package) {
      own = i;
      break;
    }
  }
  if (!own) fail("PublicTreeError(MissingOwnLeaf)");
  core.tree.own_leaf_index = *own;
  std::get<LeafNode>(*core.tree.nodes[*own * 2].node).private_key = bundle.private_key;

  uint32_t n = leaf_count(core.tree);
  if (gs.path_secret) {
    // Private keys along the shared part of the direct path. The secret is
    // that of the common ancestor with the signer, which lies on the
    // joiner's direct path; one that belongs nowhere there is refused.
    uint32_t ca = tm::common_ancestor(*own * 2, *signer * 2);
    Bytes ps = *gs.path_secret;
    std::vector<uint32_t> path = tm::direct_path(*own * 2, n);
    if (std::find(path.begin(), path.end(), ca) == path.end()) fail("PublicTreeError(PathSecretMismatch)");
    bool started = false;
    for (uint32_t x : path) {
      if (x == ca) started = true;
      if (!started) continue;
      HpkeKeyPair kp = hpke_derive_key_pair(derive_secret(ps, "node"));
      auto* pn = core.tree.nodes[x].node ? std::get_if<ParentNodeState>(&*core.tree.nodes[x].node) : nullptr;
      // The public key derived from the secret must equal the one in the tree; a blank node on the
      // way is refused as well.
      if (!pn || pn->public_key != kp.public_key) fail("PublicTreeError(PathSecretMismatch)");
      pn->private_key = kp.private_key;
      // Each secret yields the one for the next node up, so one value is enough for the rest of
      // the path to the root.
      ps = derive_secret(ps, "path");
    }
  }

  GroupContext ctx{gi.group_id, gi.epoch, gi.tree_hash, gi.confirmed_transcript_hash, gi.group_context_extensions};
  EpochKeys k = key_schedule_from_joiner(gs.joiner_secret, ctx);
  // Agreement shows that the joiner secret and the context belong to the same epoch. ct_equal is
  // used because the values compared are secret-dependent.
  if (!ct_equal(hmac_sha256(k.confirmation_key, ctx.confirmed_transcript_hash), gi.confirmation_tag.value))
    fail("ConfirmationTagMismatch");
  core.interim_transcript_hash = interim_hash(ctx.confirmed_transcript_hash, gi.confirmation_tag);
  install_epoch(core, ctx, k, *own);
  return g;
}

// ----- application messages -----
MlsMessage encrypt_application(MlsGroup& g, const Bytes& plaintext, const KeyStore& store) {
  if (g.group_state != GroupState::Operational) fail("GroupStateError(PendingCommit)");
  // Looked up before a ratchet is touched, so a missing credential does not use up a generation.
  const CredentialBundle& cb = own_credential(g, store, "Encrypt");
  MlsPlaintext pt;
  pt.group_id = g.group.group_context.group_id;
  pt.epoch = g.group.group_context.epoch;
  pt.sender = Sender{kSenderMember, own_ref(g)};
  pt.authenticated_data = g.aad;
  pt.content.content_type = kContentApplication;
  pt.content.application_data = plaintext;
  sign_into(pt, g.group.group_context, cb.signature_private_key);
  MlsMessage m;
  m.wire_format = kWireCiphertext;
  // Moves the application ratchet in g, so a message key is spent even if the caller then drops
  // the message.
  m.ciphertext = seal_content(g, pt);
  return m;
}

Processed decrypt_message(MlsGroup& g, const MlsMessage& m, const Bytes* expected_sender) {
  const auto parse_fail = [](const std::string& d) { return ParseError(d); };
  const auto val = [&](const std::string& d) { return parse_fail("ValidationError(" + d + ")"); };
  if (m.wire_format != kWireCiphertext || g.mls_group_config.incoming == IncomingWireFormat::AlwaysPlaintext)
    throw parse_fail("IncompatibleWireFormat");
  const MlsCiphertext& ct = m.ciphertext;
  CoreGroup& core = g.group;
  // Compared in the clear, before any key is derived. Only the current epoch is readable here; a
  // message from before the last add is refused as WrongEpoch.
  if (ct.group_id != core.group_context.group_id) throw val("WrongGroupId");
  if (ct.epoch != core.group_context.epoch) throw val("WrongEpoch");
  MessageSecrets& ms = core.message_secrets_store.message_secrets;

  // Sender data.
  SenderDataKey sdk = sender_data_key(ms, ct);
  auto sd_bytes = aead_open(sdk.key, sdk.nonce, sdk.aad, ct.encrypted_sender_data);
  if (!sd_bytes) throw val("UnableToDecrypt(AeadError)");
  SenderData sd;
  try {
    sd = SenderData::decode(*sd_bytes);
  } catch (const CodecError&) {
    throw val("UnableToDecrypt(MalformedContent)");
  }
  auto leaf = find_leaf_by_ref(core.tree, sd.sender);
  if (!leaf) throw val("UnknownMember");

  // Content. The key is used up only once the content has decrypted and its
  // signature holds (draft-12 section 8.5): a forged or damaged copy of a
  // message leaves the genuine one readable.
  AeadKeyNonce kn;
  PendingRatchet pending;
  try {
    // The generation comes from the sender data and may lie ahead of or behind the last one read.
    // Refusals such as a reused key are passed on with their detail.
    kn = peek_ratchet_key(ms.secret_tree, *leaf, ct.content_type != kContentApplication, sd.generation,
                          g.mls_group_config.sender_ratchet_configuration, pending);
  } catch (const MlsError& e) {
    throw val("UnableToDecrypt(" + e.detail() + ")");
  }
  Bytes nonce = kn.nonce;
  for (int i = 0; i < 4; ++i) nonce[size_t(i)] ^= sd.reuse_guard[size_t(i)];
  Writer aad;
  aad.vec(ct.group_id, 1);
  aad.u64(ct.epoch);
  aad.u8(ct.content_type);
  aad.vec(ct.authenticated_data, 4);
  auto body_bytes = aead_open(kn.key, nonce, aad.bytes(), ct.ciphertext);
  if (!body_bytes) throw val("UnableToDecrypt(AeadError)");
  CiphertextContent body;
  try {
    body = CiphertextContent::decode(*body_bytes, ct.content_type);
  } catch (const CodecError&) {
    throw val("UnableToDecrypt(MalformedContent)");
  }
  if (ct.content_type == kContentCommit && !body.confirmation_tag) throw val("MissingConfirmationTag");
  // Only a commit carries a confirmation tag (draft-12 section 9).
  if (ct.content_type != kContentCommit && body.confirmation_tag) throw val("UnableToDecrypt(MalformedContent)");

  // Signature of the sender under the current context.
  MlsPlaintext pt;
  // The signature was made over the plaintext form, so that form is rebuilt from the header, the
  // sender data and the decrypted body. The current context is the right one because the epochs
  // were found equal above.
  pt.group_id = ct.group_id;
  pt.epoch = ct.epoch;
  pt.sender = Sender{kSenderMember, sd.sender};
  pt.authenticated_data = ct.authenticated_data;
  pt.content = body.content;
  const LeafNode* sender_leaf = leaf_at(core.tree, *leaf);
  if (!ed25519_verify(sender_leaf->key_package.credential.signature_key,
                      pt.to_be_signed(&core.group_context, kWireCiphertext), body.signature))
    throw ProcessError("InvalidSignature");
  const Bytes& sender_identity = sender_leaf->key_package.credential.identity;
  // Compared before the key is used up, so a call naming the wrong sender leaves the message
  // readable for a later one.
  if (expected_sender && sender_identity != *expected_sender) throw ProcessError("SenderMismatch");
  // From here on the key is spent: a commit that fails one of the checks below cannot be decrypted
  // a second time.
  use_ratchet_key(ms.secret_tree, std::move(pending));
  if (ct.content_type == kContentCommit) {
    // A commit of another member is checked for its shape only; the engine
    // never applies it.
    const Commit& c = body.content.commit;
    // A path is needed by an empty commit and by one that holds an update or a removal, which must
    // bring in fresh secrets.
    bool needs_path = c.proposals.empty();
    for (const auto& p : c.proposals)
      if (p.type == 1 && (p.proposal.type == kPropUpdate || p.proposal.type == kPropRemove)) needs_path = true;
    if (needs_path && !c.path) throw ProcessError("InvalidCommit(NoPath)");
    // A commit that only adds members is staged in full and its
    // confirmation tag checked; the staged epoch is then dropped.
    bool only_adds = !c.path && !c.proposals.empty();
    std::vector<KeyPackage> adds;
    for (const auto& p : c.proposals) {
      // One proposal sent by reference, or of another kind, is enough to leave the staging out.
      if (p.type != 1 || p.proposal.type != kPropAdd || !p.proposal.key_package) only_adds = false;
      else adds.push_back(*p.proposal.key_package);
    }
    if (only_adds) {
      // Works on a copy, so the group keeps its tree and epoch whether or not the tag matches. The
      // steps follow add_members and must stay in line with it.
      TreeSync staged = core.tree;
      apply_adds(staged, adds);
      // commit_content_bytes writes the signature, so the sender's has to be in pt before the
      // transcript is built.
      pt.signature = body.signature;
      GroupContext next = core.group_context;
      next.epoch += 1;
      next.tree_hash = compute_tree_hash(staged);
      Bytes th = core.interim_transcript_hash;
      Bytes cc = commit_content_bytes(pt);
      th.insert(th.end(), cc.begin(), cc.end());
      next.confirmed_transcript_hash = sha256(th);
      EpochKeys k = key_schedule(core.group_epoch_secrets.init_secret, Bytes(kHashLen, 0), next);
      if (!ct_equal(hmac_sha256(k.confirmation_key, next.confirmed_transcript_hash), body.confirmation_tag->value))
        throw ProcessError("InvalidCommit(ConfirmationTagMismatch)");
    }
  }
  return Processed{ct.content_type, std::move(body.content.application_data), sender_identity, ct.epoch, sd.generation};
}

// ----- exporter -----
Bytes export_secret(const MlsGroup& g, const std::string& label, const Bytes& context, size_t length) {
  // 0xffff is the largest length that the two-byte field in an MLS key derivation label can carry,
  // so a longer request is refused and not cut.
  if (length > 0xffff || length > kMaxHkdfLen) fail("KeyLengthTooLong");
  // The label picks a secret of its own and the hashed context, which may have any length, then
  // separates uses under that label. The group is not changed: the same label, context and length
  // give the same bytes throughout an epoch.
  return expand_with_label(derive_secret(g.group.group_epoch_secrets.exporter_secret, label), "exporter",
                           sha256(context), length);
}

}  // namespace zmls
