/*
 * Converts the engine's saved records to JSON text and back. The functions named w_ append to one
 * output string and those named r_ take the same shapes from a doc::Reader, in matching pairs, so
 * a field changed on one side must change on the other. Extensions and most proposals are held as
 * wire bytes but written as named fields, so both directions pass through their wire encoding. A
 * value that cannot be written or read ends the work with a doc::DocError. After reading a group,
 * the tree and its secret lists are checked against each other.
 */
#include "state_codec.h"

#include "tree_math.h"

namespace zmls {

using JIn = doc::Reader;
using doc::encode_fail;
using doc::put_bool;
using doc::put_bytes;
using doc::put_string;
using doc::put_uint;

namespace {

// Writes each element of `v` through `item`, with commas between them.
template <class V, class F>
void put_items(std::string& o, const V& v, F item) {
  for (size_t i = 0; i < v.size(); ++i) {
    // The comma goes before an element, never after it, so an empty list writes nothing and there
    // is no trailing comma. The callers write the brackets.
    if (i) o += ',';
    item(v[i]);
  }
}

// ----- enumerations -----
struct Name {
  // Spelling used in the document, compared byte for byte when reading; changing one makes texts
  // that were already saved unreadable.
  const char* name;
  // The value held in memory: a wire code for the protocol tables, the enumerator's number for the
  // wire-format policies.
  uint32_t code;
};

// Suites other than the engine's own are listed because key packages and capability lists may name
// them. aead_of has a case for each code here, so a suite added to one belongs in the other too.
const Name kSuites[] = {
    {"MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519", 1},
    {"MLS_128_DHKEMP256_AES128GCM_SHA256_P256", 2},
    {"MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519", 3},
    {"MLS_256_DHKEMX448_AES256GCM_SHA512_Ed448", 4},
    {"MLS_256_DHKEMP521_AES256GCM_SHA512_P521", 5},
    {"MLS_256_DHKEMX448_CHACHA20POLY1305_SHA512_Ed448", 6},
    {"MLS_256_DHKEMP384_AES256GCM_SHA384_P384", 7},
};
const Name kSchemes[] = {
    {"ECDSA_SECP256R1_SHA256", 0x0403}, {"ECDSA_SECP384R1_SHA384", 0x0503}, {"ECDSA_SECP521R1_SHA512", 0x0603},
    {"ED25519", 0x0807},                {"ED448", 0x0808},
};
// The in-memory code of the pre-release version is the engine's own.
const Name kVersions[] = {{"Reserved", 0}, {"Mls10", 1}, {"Mls10Draft11", 200}};
// X509 is known as a type name, but r_credential refuses the credential itself, and w_credential
// writes Basic only.
const Name kCredentialTypes[] = {{"Basic", kCredentialBasic}, {"X509", kCredentialX509}};
// These spellings serve the lists of extension types. The extension records have tags of their own
// in w_extension and r_extension, and one differs: "Lifetime" here, "LifeTime" there. Both
// spellings are part of the format and must not be unified.
const Name kExtensionTypes[] = {
    {"Reserved", 0},         {"Capabilities", kExtCapabilities}, {"Lifetime", kExtLifetime},
    {"ExternalKeyId", kExtExternalKeyId}, {"ParentHash", kExtParentHash}, {"RatchetTree", kExtRatchetTree},
    {"RequiredCapabilities", kExtRequiredCapabilities},
};
// As with the extension types, the tags of the proposal records differ in places: "Presharedkey"
// and "Reinit" in a list of types, "PreSharedKey" and "ReInit" around a proposal.
const Name kProposalTypes[] = {
    {"Add", kPropAdd},         {"Update", kPropUpdate},         {"Remove", kPropRemove},
    {"Presharedkey", kPropPsk}, {"Reinit", kPropReinit},         {"ExternalInit", kPropExternalInit},
    {"AppAck", kPropAppAck},   {"GroupContextExtensions", kPropGroupContextExtensions},
};
const Name kAeads[] = {{"Aes128Gcm", 1}, {"Aes256Gcm", 2}, {"ChaCha20Poly1305", 3}};
// The codes here and in kIncoming equal the positions of the enumerators in OutgoingWireFormat and
// IncomingWireFormat. w_group and r_group cast straight between the two, so reordering an enum
// without its table would change the meaning of saved texts.
const Name kOutgoing[] = {{"AlwaysPlaintext", 0}, {"AlwaysCiphertext", 1}};
const Name kIncoming[] = {{"AlwaysPlaintext", 0}, {"AlwaysCiphertext", 1}, {"Mixed", 2}};
// w_psk_id and r_psk_id compare against the literal codes 1, 2 and 3, so these numbers are fixed
// there as well.
const Name kPskTypes[] = {{"External", 1}, {"Reinit", 2}, {"Branch", 3}};
const Name kOrigins[] = {{"Proposal", 1}, {"Reference", 2}};

template <size_t N>
const char* name_of(const Name (&t)[N], uint32_t code, const char* what) {
  // A linear search is enough for tables this short. A code without a name throws instead of
  // writing a placeholder, since the reader would refuse any name outside the table.
  for (const auto& n : t)
    if (n.code == code) return n.name;
  encode_fail(std::string("no name for ") + what + " " + std::to_string(code));
}

template <size_t N>
std::string variants(const Name (&t)[N]) {
  // Builds the list for the error text in table order, for example `External`, `Reinit`, `Branch`
  // for kPskTypes.
  std::string out;
  for (size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += "`";
    out += t[i].name;
    out += "`";
  }
  return out;
}

template <size_t N>
[[noreturn]] void unknown_name(JIn& in, const char* at, std::string_view s, const Name (&t)[N]) {
  // The error is placed at the position the caller noted before the name was consumed, so it
  // points at the name and not behind it.
  in.fail_at(at, "unknown variant `" + std::string(s) + "`, expected one of " + variants(t));
}

template <size_t N>
uint32_t read_name_general(JIn& in, const Name (&t)[N], const char* what) {
  // Slow path of read_name, for strings that plain_string did not accept. It reads the string from
  // its start again and gives the same codes and errors as the fast path.
  in.peek();
  const char* at = in.pos();
  const std::string& s = in.string_ref(what);
  for (const auto& n : t)
    if (std::string_view(s) == n.name) return n.code;
  unknown_name(in, at, s, t);
}

// A name of the table; the usual case calls nothing.
template <size_t N>
[[gnu::always_inline]] inline uint32_t read_name(JIn& in, const Name (&t)[N], const char* what) {
  // Compares the name in place through a view when the reader can offer one. The fallback reads
  // the same string anew, so this relies on plain_string leaving the reader where it was when it
  // returns false.
  const char* at = (in.peek(), in.pos());
  std::string_view s;
  if (!in.plain_string(s)) return read_name_general(in, t, what);
  for (const auto& n : t)
    if (s == n.name) return n.code;
  unknown_name(in, at, s, t);
}

template <size_t N>
void put_name(std::string& o, const Name (&t)[N], uint32_t code, const char* what) {
  put_string(o, name_of(t, code, what));
}

// The AEAD of a ciphersuite.
uint32_t aead_of(uint16_t suite) {
  // The results are codes of kAeads, not of kSuites: suite 3 gives 3, ChaCha20Poly1305, while
  // suite 7 gives 2, Aes256Gcm. w_sender_ratchet uses this to label keys, because a ratchet in
  // memory does not record its AEAD.
  switch (suite) {
    case 1:
    case 2: return 1;
    case 3:
    case 6: return 3;
    case 4:
    case 5:
    case 7: return 2;
    default: encode_fail("no AEAD for ciphersuite " + std::to_string(suite));
  }
}

// Ciphersuite and protocol version under which secrets are written.
struct Ctx {
  // Secrets in memory are bare bytes, yet the document labels each one with a suite and a version.
  // The writer of a group or a bundle fills this once from its own record and hands it down.
  uint16_t suite = kCiphersuite;
  uint8_t version = kVersionMls10;
};

[[noreturn]] void unknown_alt(JIn& in, std::string_view name, std::initializer_list<const char*> names) {
  in.fail(doc::unknown_variant(name, names));
}
[[noreturn]] void wrong_shape(JIn& in, std::string_view name, bool has_data) {
  const std::string n(name);
  // has_data tells which way the shape is wrong: true means the tag came with a value it cannot
  // take, such as an object around "NewMember"; false means a bare string stood where a value is
  // needed, such as "Member" alone.
  in.fail(has_data ? "invalid type: newtype variant, expected unit variant `" + n + "`"
                   : "invalid type: unit variant, expected newtype variant `" + n + "`");
}

// ======================= writing =======================

void w_wrapped_bytes(std::string& o, const Bytes& b) {
  // Gives {"vec":[1,2]} for the bytes 1 and 2. Some byte fields are written bare and some in this
  // wrapper; which one a field takes is part of the format and must agree with r_bytes or
  // r_wrapped_bytes on the reading side.
  o += "{\"vec\":";
  put_bytes(o, b);
  o += '}';
}

void w_secret(std::string& o, const Bytes& v, const Ctx& c) {
  // The labels come from the context and not from the secret, so all secrets of one group carry
  // the group's suite and version.
  o += "{\"ciphersuite\":";
  put_name(o, kSuites, c.suite, "ciphersuite");
  o += ",\"value\":";
  put_bytes(o, v);
  o += ",\"mls_version\":";
  put_name(o, kVersions, c.version, "protocol version");
  o += '}';
}

void w_holder(std::string& o, const Bytes& v, const Ctx& c) {
  // Adds one more level, {"secret":{...}}, around w_secret. The key schedule's secrets have it;
  // leaf secrets and ratchet secrets go through w_secret with no such holder of their own.
  o += "{\"secret\":";
  w_secret(o, v, c);
  o += '}';
}

void w_ref(std::string& o, const Bytes& ref) {
  // Checked while writing because r_ref takes exactly 16 bytes: a reference of another length
  // would give a document that could not be read back.
  if (ref.size() != kRefLen) encode_fail("a reference must be 16 bytes, not " + std::to_string(ref.size()));
  o += "{\"value\":";
  put_bytes(o, ref);
  o += '}';
}

void w_value(std::string& o, const Bytes& b) {
  // The bytes sit directly under "value" here, as for HPKE keys. w_group_id nests them one level
  // deeper, {"value":{"vec":[...]}}, so the two are not interchangeable.
  o += "{\"value\":";
  put_bytes(o, b);
  o += '}';
}

void w_group_id(std::string& o, const Bytes& b) {
  o += "{\"value\":";
  w_wrapped_bytes(o, b);
  o += '}';
}

void w_sig_public(std::string& o, uint16_t scheme, const Bytes& b) {
  // Also writes the signature private key in encode_credential_bundle, since both kinds of key
  // have the same two members.
  o += "{\"signature_scheme\":";
  put_name(o, kSchemes, scheme, "signature scheme");
  o += ",\"value\":";
  put_bytes(o, b);
  o += '}';
}

void w_credential(std::string& o, const Credential& c) {
  // Refused before anything is appended, and in step with r_credential, which cannot restore any
  // other kind.
  if (c.credential_type != kCredentialBasic) encode_fail("only basic credentials are kept");
  o += "{\"credential_type\":\"Basic\",\"credential\":{\"Basic\":{\"identity\":";
  w_wrapped_bytes(o, c.identity);
  o += ",\"signature_scheme\":";
  // The scheme appears twice, beside the identity and inside the public key, and both come from
  // the same field, so they agree in whatever is written here.
  put_name(o, kSchemes, c.signature_scheme, "signature scheme");
  o += ",\"public_key\":";
  w_sig_public(o, c.signature_scheme, c.signature_key);
  o += "}}}";
}

template <size_t N, class T>
void w_name_list(std::string& o, const Name (&t)[N], const std::vector<T>& codes, const char* what) {
  o += "{\"vec\":[";
  // One unnamed code fails the whole list: extension type 9 in a peer's capabilities ends in "no
  // name for extension type 9". Leaving it out instead would change the data that the key
  // package's signature covers.
  put_items(o, codes, [&](T code) { put_name(o, t, uint32_t(code), what); });
  o += "]}";
}

void w_u32_list(std::string& o, const std::vector<uint32_t>& v) {
  // Writes the bare array; w_parent_node puts the {"vec":...} wrapper around it.
  o += '[';
  put_items(o, v, [&](uint32_t x) { put_uint(o, x); });
  o += ']';
}

// Declared ahead because the writers are mutually recursive: a key package holds extensions, a
// ratchet-tree extension holds leaves, and a leaf holds a key package.
void w_key_package(std::string& o, const KeyPackage& kp);
void w_extensions(std::string& o, const std::vector<Extension>& exts);

void w_required_caps(std::string& o, const RequiredCapabilities& rc) {
  // Shared by the group configuration, which holds these lists decoded, and by the extension of
  // the same name, which holds them as wire bytes.
  o += "{\"extensions\":";
  w_name_list(o, kExtensionTypes, rc.extensions, "extension type");
  o += ",\"proposals\":";
  w_name_list(o, kProposalTypes, rc.proposals, "proposal type");
  o += '}';
}

void w_parent_node(std::string& o, const Bytes& pk, const Bytes& ph, const std::vector<uint32_t>& unmerged,
                   const std::optional<Bytes>& sk) {
  // Takes the fields one by one so that it can serve both a node of the engine's tree and a node
  // of a ratchet-tree extension, which has no private key.
  o += "{\"public_key\":";
  w_value(o, pk);
  o += ",\"parent_hash\":";
  w_wrapped_bytes(o, ph);
  o += ",\"unmerged_leaves\":{\"vec\":";
  w_u32_list(o, unmerged);
  o += "},\"private_key_option\":";
  // A missing key is written as null and not left out, and r_parent_node accepts either form.
  if (sk) w_value(o, *sk);
  else o += "null";
  o += '}';
}

void w_leaf_node(std::string& o, const LeafNode& l) {
  // The reference and the private key may be absent and then become null; the key package is
  // always there. A leaf from a ratchet-tree extension comes with both absent.
  o += "{\"key_package_ref\":";
  if (l.key_package_ref) w_ref(o, *l.key_package_ref);
  else o += "null";
  o += ",\"key_package\":";
  w_key_package(o, l.key_package);
  o += ",\"private_key_option\":";
  if (l.private_key) w_value(o, *l.private_key);
  else o += "null";
  o += '}';
}

void w_node(std::string& o, const TreeNode& n) {
  // The tag names the kind of node, and r_node picks the type by it. check_tree later compares
  // that kind with the node's position.
  if (auto* p = std::get_if<ParentNodeState>(&n)) {
    o += "{\"ParentNode\":";
    w_parent_node(o, p->public_key, p->parent_hash, p->unmerged_leaves, p->private_key);
  } else {
    o += "{\"LeafNode\":";
    w_leaf_node(o, std::get<LeafNode>(n));
  }
  o += '}';
}

// Ratchet trees inside the key packages of a ratchet tree: each level is a
// further recursion of the writer, so the depth is bounded. The bound lies
// above what a document can hold within the reader's nesting limit, so
// whatever was read can be written again.
constexpr int kMaxTreeNesting = 16;
// Counts the ratchet-tree extensions being written at this moment on this thread. Being
// thread_local, it is not disturbed by an encoder running on another thread.
thread_local int tree_nesting = 0;

struct NestingGuard {
  NestingGuard() {
    // With the bound at 16, sixteen guards can be alive at once and the seventeenth fails. The
    // test comes before the increment: when a constructor throws, its destructor does not run, so
    // a count already raised would stay raised.
    if (tree_nesting >= kMaxTreeNesting) encode_fail("ratchet trees nested too deeply");
    ++tree_nesting;
  }
  // Runs during unwinding as well, so a failure deep inside nested trees brings the count back to
  // where it began.
  ~NestingGuard() { --tree_nesting; }
  // A copy would lower the count a second time without having raised it.
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

// The texts of the two extensions every key package carries. Out of line and
// holding nothing to clean up, so that their appends are plain calls.
[[gnu::noinline]] void w_capabilities(std::string& o, const Capabilities& c) {
  // Works on the decoded form. Its order of members and the name tables are mirrored in the
  // "Capabilities" branch of r_extension.
  o += "{\"Capabilities\":{\"versions\":";
  w_name_list(o, kVersions, c.versions, "protocol version");
  o += ",\"ciphersuites\":";
  w_name_list(o, kSuites, c.ciphersuites, "ciphersuite");
  o += ",\"extensions\":";
  w_name_list(o, kExtensionTypes, c.extensions, "extension type");
  o += ",\"proposals\":";
  w_name_list(o, kProposalTypes, c.proposals, "proposal type");
  o += "}}";
}

[[gnu::noinline]] void w_lifetime(std::string& o, const Lifetime& l) {
  // Writes the two bounds as plain 64-bit numbers, with no check that the first lies before the
  // second.
  o += "{\"LifeTime\":{\"not_before\":";
  put_uint(o, l.not_before);
  o += ",\"not_after\":";
  put_uint(o, l.not_after);
  o += "}}";
}

// Writes one extension from its wire data. The data must read back to the
// same bytes, or the signature over the structure holding it would break.
// Nothing here reads the clock or applies the intake rules: a held value is
// written whatever the time.
void w_extension(std::string& o, const Extension& e) {
  // Takes the re-encoding of the decoded value, which is compared with the original data once the
  // switch is done.
  Bytes again;
  // Remembers where this extension's text begins, so that the handler below can cut off what was
  // appended before the failure.
  size_t mark = o.size();
  try {
    switch (e.type) {
      case kExtCapabilities: {
        Capabilities c = Capabilities::decode(e.data);
        w_capabilities(o, c);
        again = c.encode();
        break;
      }
      case kExtLifetime: {
        Lifetime l = Lifetime::decode(e.data);
        w_lifetime(o, l);
        again = l.encode();
        break;
      }
      case kExtExternalKeyId: {
        // The key id has a two-byte length in front, and the re-encoding below must use the same
        // width or the comparison would fail for every id.
        Bytes id = decode_all<Bytes>(e.data, [](zmls::Reader& r) { return r.vec(2); });
        o += "{\"ExternalKeyId\":{\"key_id\":";
        w_wrapped_bytes(o, id);
        o += "}}";
        Writer w;
        w.vec(id, 2);
        again = w.take();
        break;
      }
      case kExtParentHash: {
        // A parent hash has a one-byte length, against two for the key id, which is why
        // r_extension limits it to 255 bytes.
        Bytes ph = decode_all<Bytes>(e.data, [](zmls::Reader& r) { return r.vec(1); });
        o += "{\"ParentHash\":{\"parent_hash\":";
        w_wrapped_bytes(o, ph);
        o += "}}";
        Writer w;
        w.vec(ph, 1);
        again = w.take();
        break;
      }
      case kExtRatchetTree: {
        // Key packages never carry one (KeyPackage::read refuses it), but a
        // held value is written as it was read, within a bound.
        NestingGuard nested;
        auto nodes = decode_held_ratchet_tree(e.data);
        o += "{\"RatchetTree\":{\"tree\":{\"vec\":[";
        put_items(o, nodes, [&](const std::optional<WireNode>& n) {
          // Blank nodes are written as null to keep their places, as a node's position in the list
          // is its index in the tree.
          if (!n) {
            o += "null";
          } else if (auto* kp = std::get_if<KeyPackage>(&n->value)) {
            o += "{\"LeafNode\":";
            // A leaf on the wire is a key package alone, so the reference and the private key are
            // passed as absent and come out as null.
            w_leaf_node(o, LeafNode{std::nullopt, *kp, std::nullopt});
            o += '}';
          } else {
            const auto& p = std::get<ParentNode>(n->value);
            o += "{\"ParentNode\":";
            w_parent_node(o, p.public_key, p.parent_hash, p.unmerged_leaves, std::nullopt);
            o += '}';
          }
        });
        o += "]}}}";
        // The whole tree is encoded again from the decoded nodes, so the comparison covers the
        // blanks and nested key packages as well.
        again = encode_ratchet_tree(nodes);
        break;
      }
      case kExtRequiredCapabilities: {
        RequiredCapabilities rc = RequiredCapabilities::decode(e.data);
        o += "{\"RequiredCapabilities\":";
        w_required_caps(o, rc);
        o += '}';
        again = rc.encode();
        break;
      }
      // An extension of an unlisted type cannot be kept in this format. encode_fail throws, so
      // `again` is not compared for it.
      default: encode_fail("no name for extension type " + std::to_string(e.type));
    }
  } catch (const doc::DocError&) {
    // An error that already has its own text, such as an unnamed code in a capabilities list,
    // passes on with that text instead of the general one below.
    throw;
  } catch (const std::exception&) {
    // Removes the half-written text before reporting, so the string is as long as it was when this
    // extension began.
    o.resize(mark);
    encode_fail("extension of type " + std::to_string(e.type) + " does not decode");
  }
  // Data that decodes but would be encoded differently is refused, because r_extension rebuilds
  // the bytes from the named fields and would return the other form.
  if (again != e.data) encode_fail("extension of type " + std::to_string(e.type) + " is not in its canonical form");
}

void w_extensions(std::string& o, const std::vector<Extension>& exts) {
  o += "{\"vec\":[";
  // Order and duplicates are kept as they stand in the vector. Sorting or merging here would give
  // other wire bytes after a reload.
  put_items(o, exts, [&](const Extension& e) { w_extension(o, e); });
  o += "]}";
}

void w_key_package(std::string& o, const KeyPackage& kp) {
  // The payload is what the signature covers, and the signature sits beside it. Neither is
  // verified here; the fields are written as they are held.
  o += "{\"payload\":{\"protocol_version\":";
  put_name(o, kVersions, kp.version, "protocol version");
  o += ",\"ciphersuite\":";
  put_name(o, kSuites, kp.cipher_suite, "ciphersuite");
  o += ",\"hpke_init_key\":";
  w_value(o, kp.hpke_init_key);
  o += ",\"credential\":";
  w_credential(o, kp.credential);
  o += ",\"extensions\":";
  w_extensions(o, kp.extensions);
  o += "},\"signature\":{\"value\":";
  w_wrapped_bytes(o, kp.signature);
  o += "}}";
}

void w_key_package_bundle(std::string& o, const KeyPackageBundle& b) {
  // The context comes from the key package itself, not from a group around it, so a bundle gets
  // the same text alone and inside own_kpbs.
  Ctx c{b.key_package.cipher_suite, b.key_package.version};
  o += "{\"key_package\":";
  w_key_package(o, b.key_package);
  o += ",\"private_key\":";
  w_value(o, b.private_key);
  o += ",\"leaf_secret\":";
  w_secret(o, b.leaf_secret, c);
  o += '}';
}

void w_group_context(std::string& o, const GroupContext& gc) {
  // Three forms of bytes meet in this record: the group id is nested twice, the two hashes once,
  // and the extensions go through their own records.
  o += "{\"group_id\":";
  w_group_id(o, gc.group_id);
  o += ",\"epoch\":";
  put_uint(o, gc.epoch);
  o += ",\"tree_hash\":";
  w_wrapped_bytes(o, gc.tree_hash);
  o += ",\"confirmed_transcript_hash\":";
  w_wrapped_bytes(o, gc.confirmed_transcript_hash);
  o += ",\"extensions\":";
  w_extensions(o, gc.extensions);
  o += '}';
}

void w_epoch_secrets(std::string& o, const GroupEpochSecrets& s, const Ctx& c) {
  // The order of members is the one r_epoch_secrets relies on for its two parallel tables.
  o += "{\"init_secret\":";
  w_holder(o, s.init_secret, c);
  o += ",\"exporter_secret\":";
  w_holder(o, s.exporter_secret, c);
  o += ",\"authentication_secret\":";
  w_holder(o, s.authentication_secret, c);
  o += ",\"external_secret\":";
  w_holder(o, s.external_secret, c);
  o += ",\"resumption_secret\":";
  w_holder(o, s.resumption_secret, c);
  o += '}';
}

void w_tree_sync_node(std::string& o, const TreeSyncNode& n) {
  // The hash of a node may be absent, which is written as null and differs from a present but
  // empty hash, written as [].
  o += "{\"tree_hash\":";
  if (n.tree_hash) put_bytes(o, *n.tree_hash);
  else o += "null";
  o += ",\"node\":";
  if (n.node) w_node(o, *n.node);
  else o += "null";
  o += '}';
}

void w_ratchet_secret(std::string& o, const RatchetSecret& r, const Ctx& c) {
  // The generation belongs to the secret next to it: it is the next one not yet used, and the
  // positions in past_secrets are counted back from it.
  o += "{\"secret\":";
  w_secret(o, r.secret, c);
  o += ",\"generation\":";
  put_uint(o, r.generation);
  o += '}';
}

void w_sender_ratchet(std::string& o, const SenderRatchet& r, const Ctx& c) {
  if (auto* d = std::get_if<DecryptionRatchet>(&r)) {
    o += "{\"DecryptionRatchet\":{\"past_secrets\":[";
    // Looked up once for the whole list, as all keys of a ratchet belong to the same suite. An
    // unknown suite fails here even when the list is empty.
    const char* mode = name_of(kAeads, aead_of(c.suite), "AEAD");
    put_items(o, d->past_secrets, [&](const auto& kn) {
      // Used or skipped entries must stay as null, since the position gives the generation. With
      // the head at generation 7, the entry at index 1 belongs to 7 - 1 - 1 = 5; if a null at
      // index 0 were dropped, it would be taken for generation 6.
      if (!kn) {
        o += "null";
        return;
      }
      // The reader takes exactly 12 bytes, so another length is stopped here and not at the next
      // load.
      if (kn->nonce.size() != 12) encode_fail("a nonce must be 12 bytes, not " + std::to_string(kn->nonce.size()));
      o += "[{\"aead_mode\":";
      put_string(o, mode);
      o += ",\"value\":";
      put_bytes(o, kn->key);
      o += "},{\"value\":";
      put_bytes(o, kn->nonce);
      o += "}]";
    });
    o += "],\"ratchet_head\":";
    w_ratchet_secret(o, d->ratchet_head, c);
    o += "}}";
  } else {
    o += "{\"EncryptionRatchet\":";
    // An encryption ratchet is just its head: no earlier keys are held, so there is no list beside
    // it.
    w_ratchet_secret(o, std::get<RatchetSecret>(r), c);
    o += '}';
  }
}

void w_ratchet_list(std::string& o, const std::vector<std::optional<SenderRatchet>>& v, const Ctx& c) {
  // The list has one place for each leaf, and a leaf without a ratchet is written as null.
  // r_secret_tree insists on that length.
  o += '[';
  put_items(o, v, [&](const std::optional<SenderRatchet>& r) {
    if (r) w_sender_ratchet(o, *r, c);
    else o += "null";
  });
  o += ']';
}

void w_message_secrets(std::string& o, const MessageSecrets& m, const Ctx& c) {
  o += "{\"sender_data_secret\":";
  w_holder(o, m.sender_data_secret, c);
  o += ",\"membership_key\":";
  w_holder(o, m.membership_key, c);
  o += ",\"confirmation_key\":";
  w_holder(o, m.confirmation_key, c);
  o += ",\"serialized_context\":";
  put_bytes(o, m.serialized_context);
  // The tree is written in full within this record, including nodes that hold no secret; these
  // become null so that the remaining ones keep their index.
  const SecretTree& st = m.secret_tree;
  o += ",\"secret_tree\":{\"own_index\":";
  put_uint(o, st.own_index);
  o += ",\"nodes\":[";
  put_items(o, st.nodes, [&](const auto& n) {
    if (n) w_holder(o, *n, c);
    else o += "null";
  });
  o += "],\"handshake_sender_ratchets\":";
  w_ratchet_list(o, st.handshake_sender_ratchets, c);
  o += ",\"application_sender_ratchets\":";
  w_ratchet_list(o, st.application_sender_ratchets, c);
  o += ",\"size\":";
  put_uint(o, st.size);
  o += "}}";
}

void w_sender(std::string& o, const Sender& s) {
  // The first two kinds wrap a value under their tag, while a new member has none and is written
  // as a bare string. r_sender refuses either shape for the wrong kind.
  switch (s.type) {
    case kSenderMember:
      o += "{\"Member\":";
      w_ref(o, s.value);
      o += '}';
      break;
    case kSenderPreconfigured:
      o += "{\"Preconfigured\":";
      w_wrapped_bytes(o, s.value);
      o += '}';
      break;
    case kSenderNewMember: o += "\"NewMember\""; break;
    default: encode_fail("no name for sender type " + std::to_string(s.type));
  }
}

void w_psk_id(std::string& o, const PreSharedKeyId& p) {
  o += "{\"psk_type\":";
  // The name lookup also guards the branch below: it throws for a type outside 1 to 3, so the else
  // part sees just 2 and 3, which share their fields.
  put_name(o, kPskTypes, p.psk_type, "PSK type");
  o += ",\"psk\":";
  if (p.psk_type == 1) {
    o += "{\"External\":{\"psk_id\":";
    w_wrapped_bytes(o, p.psk_id);
    o += "}}";
  } else {
    // Type 2 or 3 decides the tag alone; the group id and epoch that follow have the same members
    // under both.
    o += p.psk_type == 2 ? "{\"Reinit\":{\"psk_group_id\":" : "{\"Branch\":{\"psk_group_id\":";
    w_group_id(o, p.psk_group_id);
    o += ",\"psk_epoch\":";
    put_uint(o, p.psk_epoch);
    o += "}}";
  }
  o += ",\"psk_nonce\":";
  w_wrapped_bytes(o, p.psk_nonce);
  o += '}';
}

void w_proposal(std::string& o, const Proposal& p) {
  // The body of the kinds without a key package is kept in its wire form.
  zmls::Reader r(p.body);
  // Each case calls this after taking its fields and before writing them. Bytes left over would
  // have no place in the document and would be lost on the next load, so they are an error.
  auto done = [&] {
    if (!r.empty()) encode_fail("proposal body has trailing bytes");
  };
  try {
    switch (p.type) {
      case kPropAdd:
      case kPropUpdate:
        // Add and Update carry their content in key_package; the wire body is not looked at, and
        // r_proposal leaves it empty for these two.
        if (!p.key_package) encode_fail("proposal without its key package");
        o += p.type == kPropAdd ? "{\"Add\":{\"key_package\":" : "{\"Update\":{\"key_package\":";
        w_key_package(o, *p.key_package);
        o += "}}";
        return;
      case kPropRemove: {
        // The body of a removal is the 16-byte reference with no length in front, matching the raw
        // write in r_proposal.
        Bytes ref = r.raw(kRefLen);
        done();
        o += "{\"Remove\":{\"removed\":";
        w_ref(o, ref);
        o += "}}";
        return;
      }
      case kPropPsk: {
        PreSharedKeyId id = PreSharedKeyId::read(r);
        done();
        o += "{\"PreSharedKey\":{\"psk\":";
        w_psk_id(o, id);
        o += "}}";
        return;
      }
      case kPropReinit: {
        // The fields must be taken in their wire order: group id with a one-byte length, version,
        // suite, extensions. The document uses the same order, though r_proposal does not depend
        // on it.
        Bytes gid = r.vec(1);
        uint8_t version = r.u8();
        uint16_t suite = r.u16();
        auto exts = read_extensions(r);
        done();
        o += "{\"ReInit\":{\"group_id\":";
        w_group_id(o, gid);
        o += ",\"version\":";
        put_name(o, kVersions, version, "protocol version");
        o += ",\"ciphersuite\":";
        put_name(o, kSuites, suite, "ciphersuite");
        o += ",\"extensions\":";
        w_extensions(o, exts);
        o += "}}";
        return;
      }
      case kPropExternalInit: {
        Bytes kem = r.vec(2);
        done();
        o += "{\"ExternalInit\":{\"kem_output\":";
        w_wrapped_bytes(o, kem);
        o += "}}";
        return;
      }
      case kPropAppAck: {
        // The ranges lie behind a four-byte length and get a reader of their own. done() then
        // checks the outer reader, that is, whether anything follows the list.
        zmls::Reader s = r.sub(4);
        done();
        o += "{\"AppAck\":{\"received_ranges\":{\"vec\":[";
        bool first = true;
        // The list has no count, so it ends when its bytes do. One range takes 16 + 4 + 4 = 24
        // bytes, so a list of 48 bytes gives two; a list of 50 runs into a third that is cut short
        // and fails in a read.
        while (!s.empty()) {
          if (!first) o += ',';
          first = false;
          Bytes sender = s.raw(kRefLen);
          // Declarators in one declaration are initialized from left to right, so the first
          // generation is read before the last.
          uint32_t a = s.u32(), b = s.u32();
          o += "{\"sender\":";
          w_ref(o, sender);
          o += ",\"first_generation\":";
          put_uint(o, a);
          o += ",\"last_generation\":";
          put_uint(o, b);
          o += '}';
        }
        o += "]}}}";
        return;
      }
      case kPropGroupContextExtensions: {
        // The body is no more than an extension list. It goes through w_extensions, so the
        // canonical-form check there applies to it too.
        auto exts = read_extensions(r);
        done();
        o += "{\"GroupContextExtensions\":{\"extensions\":";
        w_extensions(o, exts);
        o += "}}";
        return;
      }
      default: encode_fail("no name for proposal type " + std::to_string(p.type));
    }
  } catch (const doc::DocError&) {
    throw;
  } catch (const std::exception&) {
    // Covers what the wire reader throws for a body that is too short or malformed, and turns it
    // into the one error type that the callers in this document handle.
    encode_fail("proposal of type " + std::to_string(p.type) + " does not decode");
  }
}

void w_queued_proposal(std::string& o, const QueuedProposal& q) {
  o += "{\"proposal\":";
  w_proposal(o, q.proposal);
  o += ",\"proposal_reference\":";
  // The stored reference is written as held, not computed again from the proposal.
  w_ref(o, q.proposal_reference);
  o += ",\"sender\":";
  w_sender(o, q.sender);
  o += ",\"proposal_or_ref_type\":";
  put_name(o, kOrigins, q.proposal_or_ref_type, "proposal origin");
  o += '}';
}

void w_staged_diff(std::string& o, const StagedTreeSyncDiff& d) {
  o += "{\"own_leaf_index\":";
  put_uint(o, d.own_leaf_index);
  o += ",\"diff\":{\"diff\":{";
  bool first = true;
  // Holds just the nodes that the staged change touches, so the index has to be written with each
  // one; the full tree in w_group can rely on position instead.
  for (const auto& [index, node] : d.diff) {
    if (!first) o += ',';
    first = false;
    // JSON object keys are strings, so the number is put between quotes: index 4 becomes
    // "4":{...}. r_staged_diff turns it back into a number.
    o += '"';
    put_uint(o, index);
    o += "\":";
    w_tree_sync_node(o, node);
  }
  o += "},\"size\":";
  put_uint(o, d.size);
  o += "},\"new_tree_hash\":";
  put_bytes(o, d.new_tree_hash);
  o += '}';
}

void w_pending_commit(std::string& o, const PendingCommit& pc, const Ctx& c) {
  // w_group refuses a group in the pending state, so this writer is reached through
  // encode_pending_commit alone.
  const StagedCommit& sc = pc.commit;
  // The queue keys its proposals by reference, which a JSON object cannot
  // take as a key.
  if (!sc.queued_proposals.empty()) encode_fail("key must be a string");
  o += pc.external ? "{\"PendingCommit\":{\"External\":" : "{\"PendingCommit\":{\"Member\":";
  o += "{\"staged_proposal_queue\":{\"proposal_references\":[";
  // The references are kept as a list of their own, in order. They can be written even though the
  // map keyed by them cannot, which is why that map is the constant {} in the text.
  put_items(o, sc.proposal_references, [&](const Bytes& ref) { w_ref(o, ref); });
  o += "],\"queued_proposals\":{}},\"state\":";
  // Exactly one of the two states is written. After the own removal there is no new epoch to
  // describe, so the record has a tree diff but no context or secrets.
  if (sc.self_removed) {
    o += "{\"SelfRemoved\":";
    w_staged_diff(o, sc.removed_diff);
    o += '}';
  } else {
    const MemberStagedCommitState& m = sc.member;
    o += "{\"GroupMember\":{\"group_context\":";
    w_group_context(o, m.group_context);
    o += ",\"group_epoch_secrets\":";
    w_epoch_secrets(o, m.group_epoch_secrets, c);
    o += ",\"message_secrets\":";
    w_message_secrets(o, m.message_secrets, c);
    o += ",\"interim_transcript_hash\":";
    put_bytes(o, m.interim_transcript_hash);
    o += ",\"staged_diff\":";
    w_staged_diff(o, m.staged_diff);
    o += "}}";
  }
  o += ",\"commit_update_key_package\":";
  if (sc.commit_update_key_package) w_key_package(o, *sc.commit_update_key_package);
  else o += "null";
  o += "}}}";
}

void w_group(std::string& o, const MlsGroup& g) {
  const CoreGroup& cg = g.group;
  // Suite and version of the core group label all the secrets below, those of past epochs and the
  // resumption secrets included. The own key-package bundles are the exception, as they use their
  // own.
  Ctx c{cg.ciphersuite, cg.mls_version};
  const MlsGroupConfig& cfg = g.mls_group_config;
  o += "{\"mls_group_config\":{\"wire_format_policy\":{\"outgoing\":";
  // The cast gives the enumerator's position, which has to match the code in kOutgoing; the same
  // holds for the incoming policy.
  put_name(o, kOutgoing, uint32_t(cfg.outgoing), "outgoing wire format");
  o += ",\"incoming\":";
  put_name(o, kIncoming, uint32_t(cfg.incoming), "incoming wire format");
  o += "},\"padding_size\":";
  put_uint(o, cfg.padding_size);
  o += ",\"max_past_epochs\":";
  put_uint(o, cfg.max_past_epochs);
  o += ",\"number_of_resumption_secrets\":";
  put_uint(o, cfg.number_of_resumption_secrets);
  o += ",\"use_ratchet_tree_extension\":";
  put_bool(o, cfg.use_ratchet_tree_extension);
  o += ",\"required_capabilities\":";
  w_required_caps(o, cfg.required_capabilities);
  o += ",\"sender_ratchet_configuration\":{\"out_of_order_tolerance\":";
  put_uint(o, cfg.sender_ratchet_configuration.out_of_order_tolerance);
  o += ",\"maximum_forward_distance\":";
  put_uint(o, cfg.sender_ratchet_configuration.maximum_forward_distance);
  o += "}}";

  o += ",\"group\":{\"ciphersuite\":";
  put_name(o, kSuites, cg.ciphersuite, "ciphersuite");
  o += ",\"group_context\":";
  w_group_context(o, cg.group_context);
  o += ",\"group_epoch_secrets\":";
  w_epoch_secrets(o, cg.group_epoch_secrets, c);
  o += ",\"tree\":{\"tree\":{\"nodes\":[";
  // Nodes are written in index order with blanks in place, so leaf n is found at element 2n after
  // reading.
  put_items(o, cg.tree.nodes, [&](const TreeSyncNode& n) { w_tree_sync_node(o, n); });
  o += "]},\"own_leaf_index\":";
  put_uint(o, cg.tree.own_leaf_index);
  o += ",\"tree_hash\":";
  put_bytes(o, cg.tree.tree_hash);
  o += "},\"interim_transcript_hash\":";
  put_bytes(o, cg.interim_transcript_hash);
  o += ",\"use_ratchet_tree_extension\":";
  put_bool(o, cg.use_ratchet_tree_extension);
  o += ",\"mls_version\":";
  put_name(o, kVersions, cg.mls_version, "protocol version");
  const MessageSecretsStore& ms = cg.message_secrets_store;
  o += ",\"message_secrets_store\":{\"max_epochs\":";
  put_uint(o, ms.max_epochs);
  o += ",\"past_epoch_trees\":[";
  // Past epochs have the same message secrets as the current one, plus the leaves of that time,
  // because the tree above describes the current epoch only.
  put_items(o, ms.past_epoch_trees, [&](const EpochTree& et) {
    o += "{\"epoch\":";
    put_uint(o, et.epoch);
    o += ",\"message_secrets\":";
    w_message_secrets(o, et.message_secrets, c);
    o += ",\"leaves\":[";
    // A leaf is a two-element array, its index and its 16-byte reference, for example
    // [3,{"value":[...]}].
    put_items(o, et.leaves, [&](const auto& leaf) {
      o += '[';
      put_uint(o, leaf.first);
      o += ',';
      w_ref(o, leaf.second);
      o += ']';
    });
    o += "]}";
  });
  o += "],\"message_secrets\":";
  w_message_secrets(o, ms.message_secrets, c);
  o += "}}";

  o += ",\"proposal_store\":{\"queued_proposals\":[";
  put_items(o, g.proposal_store, [&](const QueuedProposal& p) { w_queued_proposal(o, p); });
  o += "]},\"own_kpbs\":[";
  put_items(o, g.own_kpbs, [&](const auto& kpb) { w_key_package_bundle(o, kpb); });
  o += "],\"aad\":";
  put_bytes(o, g.aad);
  const ResumptionSecretStore& rs = g.resumption_secret_store;
  o += ",\"resumption_secret_store\":{\"number_of_secrets\":";
  put_uint(o, rs.number_of_secrets);
  o += ",\"resumption_secrets\":[";
  // The pairs are the epoch and its secret, in storage order. The order must be kept, as the
  // cursor written below is a position in this list.
  put_items(o, rs.resumption_secrets, [&](const auto& s) {
    o += '[';
    put_uint(o, s.first);
    o += ',';
    w_holder(o, s.second, c);
    o += ']';
  });
  o += "],\"cursor\":";
  put_uint(o, rs.cursor);
  o += "},\"group_state\":";
  // The state comes last, so a group with a pending commit fails after the rest of its text is
  // built. encode_snapshot then returns an error for the whole save.
  switch (g.group_state) {
    case GroupState::Operational: o += "\"Operational\""; break;
    case GroupState::Inactive: o += "\"Inactive\""; break;
    // The engine's own commits always carry proposals, and the queue that
    // would hold them cannot be written.
    case GroupState::PendingCommit: encode_fail("key must be a string");
  }
  o += '}';
}

// ======================= reading =======================

constexpr uint64_t kU32 = UINT32_MAX;
constexpr uint64_t kU64 = UINT64_MAX;
// Marks the member at position i of a record's name list as optional; bit(0) | bit(2) = 5 frees
// the first and third. Reordering the names of a record therefore means changing its mask as well.
constexpr uint64_t bit(int i) { return uint64_t(1) << i; }

// The limit passed to the reader is the largest 32-bit value, so the cast does not cut anything
// off.
uint32_t r_u32(JIn& in) { return uint32_t(in.uint(kU32, "u32")); }
uint64_t r_u64(JIn& in) { return in.uint(kU64, "u64"); }

Bytes r_bytes(JIn& in) { return in.bytes("a sequence of bytes"); }

Bytes r_wrapped_bytes(JIn& in) {
  Bytes out;
  // Expects the {"vec":[...]} form written by w_wrapped_bytes; a bare array belongs to r_bytes.
  doc::wrapped(in, "struct TlsByteVec", [&] { out = r_bytes(in); });
  return out;
}

template <class F>
void r_wrapped_list(JIn& in, F item) {
  // The callback runs at the start of an element and must take exactly that one value, since the
  // reader goes on from where it stopped.
  doc::wrapped(in, "struct TlsVec", [&] { in.array("a sequence", item); });
}

Bytes r_secret(JIn& in) {
  Bytes v;
  doc::record(in, "struct Secret", {"ciphersuite", "value", "mls_version"}, 0, [&](size_t i) {
    // The suite and version must be known names but are not kept. The next save writes the labels
    // from the group or the key package that holds the secret.
    if (i == 0) read_name(in, kSuites, "ciphersuite");
    else if (i == 1) v = r_bytes(in);
    else read_name(in, kVersions, "protocol version");
  });
  return v;
}

Bytes r_holder(JIn& in, const char* what) {
  Bytes v;
  // The holders differ in nothing but their struct name, which the caller passes for use in error
  // texts.
  doc::record(in, what, {"secret"}, 0, [&](size_t) { v = r_secret(in); });
  return v;
}

Bytes r_ref(JIn& in) {
  Bytes v;
  // Another length than 16 is refused here, so the rest of the engine can count on references of
  // kRefLen bytes.
  doc::record(in, "struct HashReference", {"value"}, 0, [&](size_t) { v = in.fixed_bytes(kRefLen, "16 bytes"); });
  return v;
}

Bytes r_value(JIn& in, const char* what) {
  Bytes v;
  doc::record(in, what, {"value"}, 0, [&](size_t) { v = r_bytes(in); });
  return v;
}

Bytes r_group_id(JIn& in) {
  Bytes v;
  doc::record(in, "struct GroupId", {"value"}, 0, [&](size_t) { v = r_wrapped_bytes(in); });
  return v;
}

// Returns the scheme; the value goes to `value`.
uint16_t r_sig_key(JIn& in, const char* what, Bytes& value) {
  uint16_t scheme = 0;
  // The caller receives both parts but may drop the scheme: r_credential keeps the one that stands
  // beside the identity.
  doc::record(in, what, {"signature_scheme", "value"}, 0, [&](size_t i) {
    if (i == 0) scheme = uint16_t(read_name(in, kSchemes, "signature scheme"));
    else value = r_bytes(in);
  });
  return scheme;
}

Credential r_credential(JIn& in) {
  Credential c;
  // Kept apart from c.credential_type, which is set by the credential's own tag. The two are
  // compared after the record, when both have been read in whatever order they came.
  uint16_t type = 0;
  doc::record(in, "struct Credential", {"credential_type", "credential"}, 0, [&](size_t i) {
    if (i == 0) {
      type = uint16_t(read_name(in, kCredentialTypes, "credential type"));
      return;
    }
    doc::choice(in, "enum MlsCredentialType", [&](std::string_view name, bool data) {
      if (name == "Basic") {
        if (!data) wrong_shape(in, name, data);
        c.credential_type = kCredentialBasic;
        doc::record(in, "struct BasicCredential", {"identity", "signature_scheme", "public_key"}, 0, [&](size_t k) {
          if (k == 0) {
            c.identity = r_wrapped_bytes(in);
          } else if (k == 1) {
            c.signature_scheme = uint16_t(read_name(in, kSchemes, "signature scheme"));
          } else {
            r_sig_key(in, "struct SignaturePublicKey", c.signature_key);
          }
        });
      } else if (name == "X509") {
        if (!data) wrong_shape(in, name, data);
        // The certificate is read to its end before it is refused, so a malformed one reports its
        // own error first.
        doc::record(in, "struct Certificate", {"cert_data"}, 0, [&](size_t) { r_bytes(in); });
        in.fail("X509 credentials are not supported");
      } else {
        unknown_alt(in, name, {"Basic", "X509"});
      }
    });
  });
  // Type "X509", code 2, beside a "Basic" credential, code 1, fails here; without this the tag
  // would silently win over the declared type.
  if (type != c.credential_type) in.fail("credential type does not match the credential");
  return c;
}

template <class T, size_t N>
std::vector<T> r_name_list(JIn& in, const Name (&t)[N], const char* what) {
  std::vector<T> out;
  // The narrowing to T loses nothing: the lists read as uint8_t use kVersions, whose largest code
  // is 200, and the others are read as uint16_t.
  r_wrapped_list(in, [&] { out.push_back(T(read_name(in, t, what))); });
  return out;
}

std::vector<uint32_t> r_u32_list(JIn& in) {
  std::vector<uint32_t> out;
  in.array("a sequence", [&] { out.push_back(r_u32(in)); });
  return out;
}

// Needed ahead of its definition for the same recursion as on the writing side, from extension to
// leaf to key package.
KeyPackage r_key_package(JIn& in);

RequiredCapabilities r_required_caps(JIn& in) {
  // No limit on the list lengths is set here, as the configuration keeps them decoded. r_extension
  // adds its own limit before it encodes them.
  RequiredCapabilities rc;
  doc::record(in, "struct RequiredCapabilitiesExtension", {"extensions", "proposals"}, 0, [&](size_t i) {
    if (i == 0) rc.extensions = r_name_list<uint16_t>(in, kExtensionTypes, "extension type");
    else rc.proposals = r_name_list<uint16_t>(in, kProposalTypes, "proposal type");
  });
  return rc;
}

ParentNodeState r_parent_node(JIn& in) {
  ParentNodeState p;
  // The mask makes the private key optional, and take_null accepts an explicit null, so both leave
  // it unset. The public key may be empty but not missing.
  doc::record(in, "struct ParentNode", {"public_key", "parent_hash", "unmerged_leaves", "private_key_option"}, bit(3),
              [&](size_t i) {
                if (i == 0) {
                  p.public_key = r_value(in, "struct HpkePublicKey");
                } else if (i == 1) {
                  p.parent_hash = r_wrapped_bytes(in);
                } else if (i == 2) {
                  doc::wrapped(in, "struct TlsVec", [&] { p.unmerged_leaves = r_u32_list(in); });
                } else if (!in.take_null()) {
                  p.private_key = r_value(in, "struct HpkePrivateKey");
                }
              });
  return p;
}

LeafNode r_leaf_node(JIn& in) {
  LeafNode l;
  // bit(0) | bit(2) covers the reference and the private key. A leaf without its key package is an
  // error, as there is no blank leaf in this form; blanks are a null node further out.
  doc::record(in, "struct LeafNode", {"key_package_ref", "key_package", "private_key_option"}, bit(0) | bit(2),
              [&](size_t i) {
                if (i == 0) {
                  if (!in.take_null()) l.key_package_ref = r_ref(in);
                } else if (i == 1) {
                  l.key_package = r_key_package(in);
                } else if (!in.take_null()) {
                  l.private_key = r_value(in, "struct HpkePrivateKey");
                }
              });
  return l;
}

TreeNode r_node(JIn& in) {
  // Filled by the branch of the tag that was read. The last branch throws, so the value is there
  // when it is moved out at the end.
  std::optional<TreeNode> out;
  doc::choice(in, "enum Node", [&](std::string_view name, bool data) {
    if (name == "ParentNode") {
      if (!data) wrong_shape(in, name, data);
      out = r_parent_node(in);
    } else if (name == "LeafNode") {
      if (!data) wrong_shape(in, name, data);
      out = r_leaf_node(in);
    } else {
      unknown_alt(in, name, {"ParentNode", "LeafNode"});
    }
  });
  return std::move(*out);
}

// Reads one extension record and returns it in its wire form.
Extension r_extension(JIn& in) {
  Extension e;
  doc::choice(in, "enum Extension", [&](std::string_view name, bool data) {
    static const std::initializer_list<const char*> kNames = {"Capabilities", "ExternalKeyId", "LifeTime",
                                                              "ParentHash",   "RatchetTree",   "RequiredCapabilities"};
    // The name is checked before the shape, so a tag outside the list is reported as unknown
    // whether or not a value came with it.
    bool known = false;
    for (const char* n : kNames) known = known || name == n;
    if (!known) unknown_alt(in, name, kNames);
    if (!data) wrong_shape(in, name, data);
    if (name == "Capabilities") {
      Capabilities c;
      doc::record(in, "struct CapabilitiesExtension", {"versions", "ciphersuites", "extensions", "proposals"}, 0,
                  [&](size_t i) {
                    if (i == 0) c.versions = r_name_list<uint8_t>(in, kVersions, "protocol version");
                    else if (i == 1) c.ciphersuites = r_name_list<uint16_t>(in, kSuites, "ciphersuite");
                    else if (i == 2)
                      c.extensions = r_name_list<uint16_t>(in, kExtensionTypes, "extension type");
                    else c.proposals = r_name_list<uint16_t>(in, kProposalTypes, "proposal type");
                  });
      if (c.versions.size() > 255 || c.ciphersuites.size() > 127 || c.extensions.size() > 127 || c.proposals.size() > 127)
        in.fail("capabilities list too long");
      // The limits above keep each list within a one-byte length: 255 versions of one byte each,
      // or 127 codes of two bytes, 254 in all. A 128th code would make 256.
      e = {kExtCapabilities, c.encode()};
    } else if (name == "ExternalKeyId") {
      Bytes id;
      doc::record(in, "struct ExternalKeyIdExtension", {"key_id"}, 0, [&](size_t) { id = r_wrapped_bytes(in); });
      if (id.size() > 0xffff) in.fail("key id too long");
      Writer w;
      // The two-byte width must be the same as in w_extension, and the limit of 0xffff above is
      // the largest length it can hold.
      w.vec(id, 2);
      e = {kExtExternalKeyId, w.take()};
    } else if (name == "LifeTime") {
      // The bounds are not compared with each other or with the clock, so a key package whose time
      // has passed still loads.
      Lifetime l;
      doc::record(in, "struct LifetimeExtension", {"not_before", "not_after"}, 0, [&](size_t i) {
        if (i == 0) l.not_before = r_u64(in);
        else l.not_after = r_u64(in);
      });
      e = {kExtLifetime, l.encode()};
    } else if (name == "ParentHash") {
      Bytes ph;
      doc::record(in, "struct ParentHashExtension", {"parent_hash"}, 0, [&](size_t) { ph = r_wrapped_bytes(in); });
      if (ph.size() > 0xff) in.fail("parent hash too long");
      Writer w;
      // A one-byte length, hence the limit of 0xff above.
      w.vec(ph, 1);
      e = {kExtParentHash, w.take()};
    } else if (name == "RatchetTree") {
      std::vector<std::optional<WireNode>> nodes;
      doc::record(in, "struct RatchetTreeExtension", {"tree"}, 0, [&](size_t) {
        r_wrapped_list(in, [&] {
          // A null keeps its place as a blank node. Skipping it would move the nodes behind it to
          // other positions.
          if (in.take_null()) {
            nodes.emplace_back();
            return;
          }
          TreeNode n = r_node(in);
          if (auto* l = std::get_if<LeafNode>(&n)) {
            // Only the key package goes to the wire; a reference or private key that the text
            // gives for this leaf is dropped. A parent node likewise loses its private key below.
            nodes.push_back(WireNode{l->key_package});
          } else {
            const auto& p = std::get<ParentNodeState>(n);
            nodes.push_back(WireNode{ParentNode{p.public_key, p.parent_hash, p.unmerged_leaves}});
          }
        });
      });
      // The encoder reports a tree it cannot encode with its own error type. It is turned into a
      // reading error here, which the callers expect.
      try {
        e = {kExtRatchetTree, encode_ratchet_tree(nodes)};
      } catch (const MlsError&) {
        in.fail("ratchet tree too large");
      }
    } else {
      // The name was checked against kNames at the top, so the one tag left for this branch is
      // "RequiredCapabilities".
      RequiredCapabilities rc = r_required_caps(in);
      if (rc.extensions.size() > 127 || rc.proposals.size() > 127) in.fail("capabilities list too long");
      e = {kExtRequiredCapabilities, rc.encode()};
    }
  });
  return e;
}

std::vector<Extension> r_extensions(JIn& in) {
  std::vector<Extension> out;
  // The order of the text becomes the order of the vector, and a type that occurs twice is kept
  // twice.
  r_wrapped_list(in, [&] { out.push_back(r_extension(in)); });
  return out;
}

KeyPackage r_key_package(JIn& in) {
  KeyPackage kp;
  doc::record(in, "struct KeyPackage", {"payload", "signature"}, 0, [&](size_t i) {
    // The signature is stored but not verified, and the intake rules of KeyPackage::read are not
    // applied. What was held at the last save loads again under the same reference.
    if (i == 1) {
      doc::record(in, "struct Signature", {"value"}, 0, [&](size_t) { kp.signature = r_wrapped_bytes(in); });
      return;
    }
    doc::record(in, "struct KeyPackagePayload",
                {"protocol_version", "ciphersuite", "hpke_init_key", "credential", "extensions"}, 0, [&](size_t k) {
                  if (k == 0) kp.version = uint8_t(read_name(in, kVersions, "protocol version"));
                  else if (k == 1) kp.cipher_suite = uint16_t(read_name(in, kSuites, "ciphersuite"));
                  else if (k == 2) kp.hpke_init_key = r_value(in, "struct HpkePublicKey");
                  else if (k == 3) kp.credential = r_credential(in);
                  else kp.extensions = r_extensions(in);
                });
  });
  return kp;
}

KeyPackageBundle r_key_package_bundle(JIn& in) {
  KeyPackageBundle b;
  doc::record(in, "struct KeyPackageBundle", {"key_package", "private_key", "leaf_secret"}, 0, [&](size_t i) {
    // The private key is not tested against the init key of the key package; the record only has
    // to have the right shape.
    if (i == 0) b.key_package = r_key_package(in);
    else if (i == 1) b.private_key = r_value(in, "struct HpkePrivateKey");
    else b.leaf_secret = r_secret(in);
  });
  return b;
}

GroupContext r_group_context(JIn& in) {
  GroupContext gc;
  doc::record(in, "struct GroupContext", {"group_id", "epoch", "tree_hash", "confirmed_transcript_hash", "extensions"},
              0, [&](size_t i) {
                // The epoch takes the full 64-bit range, while most other numbers of the saved
                // group go through r_u32.
                if (i == 0) gc.group_id = r_group_id(in);
                else if (i == 1) gc.epoch = r_u64(in);
                else if (i == 2) gc.tree_hash = r_wrapped_bytes(in);
                else if (i == 3) gc.confirmed_transcript_hash = r_wrapped_bytes(in);
                else gc.extensions = r_extensions(in);
              });
  return gc;
}

GroupEpochSecrets r_epoch_secrets(JIn& in) {
  GroupEpochSecrets s;
  doc::record(in, "struct GroupEpochSecrets",
              {"init_secret", "exporter_secret", "authentication_secret", "external_secret", "resumption_secret"}, 0,
              [&](size_t i) {
                // This table and the one of destinations below are indexed by the same i as the
                // member names above. A secret added or moved in one has to be added or moved in
                // all three.
                static const char* kWhat[] = {"struct InitSecret", "struct ExporterSecret", "struct AuthenticationSecret",
                                              "struct ExternalSecret", "struct ResumptionSecret"};
                Bytes v = r_holder(in, kWhat[i]);
                Bytes* dst[] = {&s.init_secret, &s.exporter_secret, &s.authentication_secret, &s.external_secret,
                                &s.resumption_secret};
                *dst[i] = std::move(v);
              });
  return s;
}

TreeSyncNode r_tree_sync_node(JIn& in) {
  TreeSyncNode n;
  doc::record(in, "struct TreeSyncNode", {"tree_hash", "node"}, bit(0) | bit(1), [&](size_t i) {
    // Handled ahead of the index test because null is allowed for both members and means the same
    // for both: the field stays unset.
    if (in.take_null()) return;
    if (i == 0) n.tree_hash = r_bytes(in);
    else n.node = r_node(in);
  });
  return n;
}

RatchetSecret r_ratchet_secret(JIn& in) {
  RatchetSecret r;
  doc::record(in, "struct RatchetSecret", {"secret", "generation"}, 0, [&](size_t i) {
    // The generation is limited to 32 bits, as in RatchetSecret.
    if (i == 0) r.secret = r_secret(in);
    else r.generation = r_u32(in);
  });
  return r;
}

SenderRatchet r_sender_ratchet(JIn& in) {
  std::optional<SenderRatchet> out;
  doc::choice(in, "enum SenderRatchet", [&](std::string_view name, bool data) {
    if (name == "DecryptionRatchet") {
      if (!data) wrong_shape(in, name, data);
      DecryptionRatchet d;
      doc::record(in, "struct DecryptionRatchet", {"past_secrets", "ratchet_head"}, 0, [&](size_t i) {
        if (i == 1) {
          d.ratchet_head = r_ratchet_secret(in);
          return;
        }
        d.past_secrets.clear();
        in.array("a sequence", [&] {
          if (in.take_null()) {
            // An entry without a key keeps its place, since the generation of the others is worked
            // out from their index.
            d.past_secrets.emplace_back();
            return;
          }
          AeadKeyNonce kn;
          // Counts the elements of the pair [key, nonce]: a third is refused as it appears, and
          // fewer than two after the array has ended.
          size_t count = 0;
          // Noted before the array is entered, so the error for a short pair points at its start.
          const char* at = in.pos();
          in.array("a tuple of 2 elements", [&] {
            if (count == 0) {
              doc::record(in, "struct AeadKey", {"aead_mode", "value"}, 0, [&](size_t k) {
                // The mode must be a known name but is not stored; when the ratchet is written
                // again it follows from the suite.
                if (k == 0) read_name(in, kAeads, "AEAD");
                else kn.key = r_bytes(in);
              });
            } else if (count == 1) {
              doc::record(in, "struct AeadNonce", {"value"}, 0,
                          [&](size_t) { kn.nonce = in.fixed_bytes(12, "12 bytes"); });
            } else {
              in.fail("trailing characters in a tuple of 2 elements");
            }
            ++count;
          });
          if (count != 2)
            in.fail_at(at, "invalid length " + std::to_string(count) + ", expected a tuple of 2 elements");
          d.past_secrets.push_back(std::move(kn));
        });
      });
      out = std::move(d);
    } else if (name == "EncryptionRatchet") {
      if (!data) wrong_shape(in, name, data);
      out = r_ratchet_secret(in);
    } else {
      unknown_alt(in, name, {"DecryptionRatchet", "EncryptionRatchet"});
    }
  });
  return std::move(*out);
}

std::vector<std::optional<SenderRatchet>> r_ratchet_list(JIn& in) {
  std::vector<std::optional<SenderRatchet>> out;
  in.array("a sequence", [&] {
    // An absent ratchet still adds an element, so that element n remains the ratchet of leaf n.
    if (in.take_null()) out.emplace_back();
    else out.emplace_back(r_sender_ratchet(in));
  });
  return out;
}

SecretTree r_secret_tree(JIn& in) {
  // The sizes are checked after the record, when all lists are known. With 4 leaves, own_index may
  // be 0 to 3 and both ratchet lists need 4 entries. A size of 0 is refused first, so node_width
  // is not called with it.
  SecretTree st;
  doc::record(in, "struct SecretTree",
              {"own_index", "nodes", "handshake_sender_ratchets", "application_sender_ratchets", "size"}, 0,
              [&](size_t i) {
                if (i == 0) {
                  st.own_index = r_u32(in);
                } else if (i == 1) {
                  st.nodes.clear();
                  in.array("a sequence", [&] {
                    if (in.take_null()) st.nodes.emplace_back();
                    else st.nodes.emplace_back(r_holder(in, "struct SecretTreeNode"));
                  });
                } else if (i == 2) {
                  st.handshake_sender_ratchets = r_ratchet_list(in);
                } else if (i == 3) {
                  st.application_sender_ratchets = r_ratchet_list(in);
                } else {
                  st.size = r_u32(in);
                }
              });
  // The engine indexes these lists by leaf and node: they must fit the size.
  if (st.size == 0 || st.own_index >= st.size || st.nodes.size() != tree_math::node_width(st.size) ||
      st.handshake_sender_ratchets.size() != st.size || st.application_sender_ratchets.size() != st.size)
    in.fail("secret tree lists do not match its size");
  return st;
}

MessageSecrets r_message_secrets(JIn& in) {
  MessageSecrets m;
  doc::record(in, "struct MessageSecrets",
              {"sender_data_secret", "membership_key", "confirmation_key", "serialized_context", "secret_tree"}, 0,
              [&](size_t i) {
                // Besides the shapes, the checks in r_secret_tree apply here, so they cover the
                // current epoch and the past ones alike.
                if (i == 0) m.sender_data_secret = r_holder(in, "struct SenderDataSecret");
                else if (i == 1) m.membership_key = r_holder(in, "struct MembershipKey");
                else if (i == 2) m.confirmation_key = r_holder(in, "struct ConfirmationKey");
                else if (i == 3) m.serialized_context = r_bytes(in);
                else m.secret_tree = r_secret_tree(in);
              });
  return m;
}

Sender r_sender(JIn& in) {
  Sender s;
  doc::choice(in, "enum Sender", [&](std::string_view name, bool data) {
    if (name == "Member") {
      if (!data) wrong_shape(in, name, data);
      s = {kSenderMember, r_ref(in)};
    } else if (name == "Preconfigured") {
      if (!data) wrong_shape(in, name, data);
      Bytes v = r_wrapped_bytes(in);
      // The key id is limited to what a one-byte length can hold.
      if (v.size() > 0xff) in.fail("key id too long");
      s = {kSenderPreconfigured, std::move(v)};
    } else if (name == "NewMember") {
      // The one kind that must come without a value, so the test is the reverse of the two above.
      if (data) wrong_shape(in, name, data);
      s = {kSenderNewMember, {}};
    } else {
      unknown_alt(in, name, {"Member", "Preconfigured", "NewMember"});
    }
  });
  return s;
}

PreSharedKeyId r_psk_id(JIn& in) {
  PreSharedKeyId p;
  // Stays 0, which is no PSK type, until the name is read. The type in p is set by the tag of the
  // PSK, and the two are compared at the end.
  uint8_t declared = 0;
  doc::record(in, "struct PreSharedKeyID", {"psk_type", "psk", "psk_nonce"}, 0, [&](size_t i) {
    if (i == 0) {
      declared = uint8_t(read_name(in, kPskTypes, "PSK type"));
    } else if (i == 2) {
      p.psk_nonce = r_wrapped_bytes(in);
    } else {
      doc::choice(in, "enum Psk", [&](std::string_view name, bool data) {
        if (name == "External") {
          if (!data) wrong_shape(in, name, data);
          p.psk_type = 1;
          doc::record(in, "struct ExternalPsk", {"psk_id"}, 0, [&](size_t) { p.psk_id = r_wrapped_bytes(in); });
        } else if (name == "Reinit" || name == "Branch") {
          if (!data) wrong_shape(in, name, data);
          // Both tags fill the same two fields, and psk_id stays empty; for an external PSK it is
          // the other way round.
          p.psk_type = name == "Reinit" ? 2 : 3;
          doc::record(in, name == "Reinit" ? "struct ReinitPsk" : "struct BranchPsk", {"psk_group_id", "psk_epoch"},
                      0, [&](size_t k) {
                        if (k == 0) p.psk_group_id = r_group_id(in);
                        else p.psk_epoch = r_u64(in);
                      });
        } else {
          unknown_alt(in, name, {"External", "Reinit", "Branch"});
        }
      });
    }
  });
  // For example "Branch", code 3, with a {"Reinit":...} value, code 2, is refused.
  if (declared != p.psk_type) in.fail("PSK type does not match the PSK");
  // These three values are limited here to 255 bytes, the most a one-byte length can give, before
  // r_proposal hands the id to the wire writer.
  if (p.psk_id.size() > 0xff || p.psk_group_id.size() > 0xff || p.psk_nonce.size() > 0xff)
    in.fail("PSK value too long");
  return p;
}

Proposal r_proposal(JIn& in) {
  Proposal p;
  doc::choice(in, "enum Proposal", [&](std::string_view name, bool data) {
    static const std::initializer_list<const char*> kNames = {
        "Add", "Update", "Remove", "PreSharedKey", "ReInit", "ExternalInit", "AppAck", "GroupContextExtensions"};
    bool known = false;
    for (const char* n : kNames) known = known || name == n;
    if (!known) unknown_alt(in, name, kNames);
    if (!data) wrong_shape(in, name, data);
    // Collects the body in wire form, the reverse of w_proposal. The two must use the same widths
    // and order, or a saved proposal would not decode at the next save.
    Writer w;
    try {
      if (name == "Add" || name == "Update") {
        p.type = name == "Add" ? kPropAdd : kPropUpdate;
        doc::record(in, name == "Add" ? "struct AddProposal" : "struct UpdateProposal", {"key_package"}, 0,
                    [&](size_t) { p.key_package = r_key_package(in); });
        // Leaves the callback before the body is assigned, so an Add or Update has its key package
        // and an empty body.
        return;
      }
      if (name == "Remove") {
        p.type = kPropRemove;
        // Written raw, as the reference has a fixed length and no prefix.
        doc::record(in, "struct RemoveProposal", {"removed"}, 0, [&](size_t) { w.raw(r_ref(in)); });
      } else if (name == "PreSharedKey") {
        p.type = kPropPsk;
        doc::record(in, "struct PreSharedKeyProposal", {"psk"}, 0, [&](size_t) { r_psk_id(in).write(w); });
      } else if (name == "ReInit") {
        p.type = kPropReinit;
        // The fields are gathered first and written after the record, so the wire order does not
        // depend on the order of the members in the text.
        Bytes gid;
        uint8_t version = 0;
        uint16_t suite = 0;
        std::vector<Extension> exts;
        doc::record(in, "struct ReInitProposal", {"group_id", "version", "ciphersuite", "extensions"}, 0,
                    [&](size_t i) {
                      if (i == 0) gid = r_group_id(in);
                      else if (i == 1) version = uint8_t(read_name(in, kVersions, "protocol version"));
                      else if (i == 2) suite = uint16_t(read_name(in, kSuites, "ciphersuite"));
                      else exts = r_extensions(in);
                    });
        w.vec(gid, 1);
        w.u8(version);
        w.u16(suite);
        write_extensions(w, exts);
      } else if (name == "ExternalInit") {
        p.type = kPropExternalInit;
        doc::record(in, "struct ExternalInitProposal", {"kem_output"}, 0, [&](size_t) { w.vec(r_wrapped_bytes(in), 2); });
      } else if (name == "AppAck") {
        p.type = kPropAppAck;
        doc::record(in, "struct AppAckProposal", {"received_ranges"}, 0, [&](size_t) {
          // Starts a list with a four-byte length whose value is not known yet; end_vec is given
          // the same mark and width once the ranges are written.
          size_t mark = w.begin_vec(4);
          r_wrapped_list(in, [&] {
            // Gathered per range for the same reason as above: sender, first and last generation
            // must reach the wire in that order.
            Bytes sender;
            uint32_t a = 0, b = 0;
            doc::record(in, "struct MessageRange", {"sender", "first_generation", "last_generation"}, 0,
                        [&](size_t i) {
                          if (i == 0) sender = r_ref(in);
                          else if (i == 1) a = r_u32(in);
                          else b = r_u32(in);
                        });
            w.raw(sender);
            w.u32(a);
            w.u32(b);
          });
          w.end_vec(mark, 4);
        });
      } else {
        p.type = kPropGroupContextExtensions;
        doc::record(in, "struct GroupContextExtensionProposal", {"extensions"}, 0,
                    [&](size_t) { write_extensions(w, r_extensions(in)); });
      }
    } catch (const MlsError&) {
      // Reached when the wire writer gives up, for instance on a value that does not fit its
      // length field, and reported as an error of the text.
      in.fail("proposal too large");
    }
    p.body = w.take();
  });
  return p;
}

QueuedProposal r_queued_proposal(JIn& in) {
  QueuedProposal q;
  doc::record(in, "struct QueuedProposal", {"proposal", "proposal_reference", "sender", "proposal_or_ref_type"}, 0,
              [&](size_t i) {
                if (i == 0) q.proposal = r_proposal(in);
                else if (i == 1) q.proposal_reference = r_ref(in);
                else if (i == 2) q.sender = r_sender(in);
                else q.proposal_or_ref_type = uint8_t(read_name(in, kOrigins, "proposal origin"));
              });
  return q;
}

StagedTreeSyncDiff r_staged_diff(JIn& in) {
  StagedTreeSyncDiff d;
  doc::record(in, "struct StagedTreeSyncDiff", {"own_leaf_index", "diff", "new_tree_hash"}, 0, [&](size_t i) {
    if (i == 0) {
      d.own_leaf_index = r_u32(in);
    } else if (i == 2) {
      d.new_tree_hash = r_bytes(in);
    } else {
      doc::record(in, "struct StagedAbDiff", {"diff", "size"}, 0, [&](size_t k) {
        if (k == 1) {
          d.size = r_u32(in);
          return;
        }
        d.diff.clear();
        in.object("a map", [&](std::string_view key) {
          // Node indices are written as decimal digits.
          uint64_t v = 0;
          // An index has one accepted spelling: "0" and "12" pass, while "", "007" and "+1" fail.
          // Ten digits at most also keep v below 10,000,000,000, far from overflowing 64 bits.
          bool ok = !key.empty() && key.size() <= 10 && !(key.size() > 1 && key[0] == '0');
          for (char ch : key) {
            if (ch < '0' || ch > '9') ok = false;
            else v = v * 10 + uint64_t(ch - '0');
          }
          // Ten digits can still exceed 32 bits: "4294967296" passes the test of its form and is
          // refused here.
          if (!ok || v > kU32) in.fail("invalid value: string \"" + std::string(key) + "\", expected a node index");
          // A repeated key would otherwise replace the first node without notice.
          if (d.diff.count(uint32_t(v))) in.fail("duplicate node index " + std::string(key));
          d.diff[uint32_t(v)] = r_tree_sync_node(in);
        });
      });
    }
  });
  return d;
}

StagedCommit r_staged_commit(JIn& in) {
  StagedCommit sc;
  // The update key package may be missing or null, and both leave it unset. The queue and the
  // state are required.
  doc::record(in, "struct StagedCommit", {"staged_proposal_queue", "state", "commit_update_key_package"}, bit(2),
              [&](size_t i) {
                if (i == 0) {
                  doc::record(in, "struct ProposalQueue", {"proposal_references", "queued_proposals"}, 0,
                              [&](size_t k) {
                                if (k == 0) {
                                  sc.proposal_references.clear();
                                  in.array("a sequence", [&] { sc.proposal_references.push_back(r_ref(in)); });
                                } else {
                                  // Proposals are keyed by reference; no text key names one.
                                  in.object("a map", [&](std::string_view key) {
                                    // Any key at all is an error, so the one map that passes is
                                    // the empty one that w_pending_commit writes.
                                    in.fail("invalid type: string \"" + std::string(key) + "\", expected struct HashReference");
                                  });
                                }
                              });
                } else if (i == 2) {
                  if (!in.take_null()) sc.commit_update_key_package = r_key_package(in);
                } else {
                  doc::choice(in, "enum StagedCommitState", [&](std::string_view name, bool data) {
                    if (name == "GroupMember") {
                      if (!data) wrong_shape(in, name, data);
                      // Set together with the tag, so it tells which of member and removed_diff
                      // was filled.
                      sc.self_removed = false;
                      MemberStagedCommitState& m = sc.member;
                      doc::record(in, "struct MemberStagedCommitState",
                                  {"group_context", "group_epoch_secrets", "message_secrets",
                                   "interim_transcript_hash", "staged_diff"},
                                  0, [&](size_t k) {
                                    if (k == 0) m.group_context = r_group_context(in);
                                    else if (k == 1) m.group_epoch_secrets = r_epoch_secrets(in);
                                    else if (k == 2) m.message_secrets = r_message_secrets(in);
                                    else if (k == 3) m.interim_transcript_hash = r_bytes(in);
                                    else m.staged_diff = r_staged_diff(in);
                                  });
                    } else if (name == "SelfRemoved") {
                      if (!data) wrong_shape(in, name, data);
                      sc.self_removed = true;
                      sc.removed_diff = r_staged_diff(in);
                    } else {
                      unknown_alt(in, name, {"GroupMember", "SelfRemoved"});
                    }
                  });
                }
              });
  return sc;
}

// Reads the group state; a pending commit goes to `pending`.
GroupState r_group_state(JIn& in, std::optional<PendingCommit>& pending) {
  GroupState state = GroupState::Operational;
  doc::choice(in, "enum MlsGroupState", [&](std::string_view name, bool data) {
    if (name == "Operational" || name == "Inactive") {
      // These two states are bare strings, so a value after the tag is refused.
      if (data) wrong_shape(in, name, data);
      state = name == "Operational" ? GroupState::Operational : GroupState::Inactive;
    } else if (name == "PendingCommit") {
      if (!data) wrong_shape(in, name, data);
      state = GroupState::PendingCommit;
      // Filled in a local and handed over when complete. `pending` thus holds a value exactly when
      // the state read was a pending commit, and both callers test it.
      PendingCommit pc;
      doc::choice(in, "enum PendingCommitState", [&](std::string_view kind, bool d) {
        if (kind != "Member" && kind != "External") unknown_alt(in, kind, {"Member", "External"});
        if (!d) wrong_shape(in, kind, d);
        pc.external = kind == "External";
        pc.commit = r_staged_commit(in);
      });
      pending = std::move(pc);
    } else {
      unknown_alt(in, name, {"Operational", "Inactive", "PendingCommit"});
    }
  });
  return state;
}

void check_tree(JIn& in, const TreeSync& t) {
  // The engine walks the tree by node index: it must be a whole tree with
  // the own leaf in it.
  size_t n = t.nodes.size();
  // A tree with n leaves has 2n - 1 nodes, always odd: 7 nodes make 4 leaves, and 6 are no tree.
  // The upper limit keeps node indices within 32 bits.
  if (n == 0 || n % 2 == 0 || n > size_t(UINT32_MAX)) in.fail("ratchet tree has no whole number of leaves");
  for (size_t i = 0; i < n; ++i) {
    const auto& node = t.nodes[i].node;
    // A blank node fits any position, since the tree may have gaps; the own leaf is the one place
    // tested for being filled, below.
    if (!node) continue;
    bool leaf_slot = i % 2 == 0;
    // Leaves are at even indices and parents at odd ones. The engine picks the type by position,
    // so a leaf at index 3 would be taken for a parent.
    if (leaf_slot != std::holds_alternative<LeafNode>(*node)) in.fail("tree node " + std::to_string(i) + " is misplaced");
  }
  // Widened before doubling, so a large leaf index does not wrap in 32 bits. Own leaf 3 is node 6,
  // which needs a tree of at least 7 nodes.
  size_t own = size_t(t.own_leaf_index) * 2;
  if (own >= n || !t.nodes[own].node) in.fail("own leaf is not in the tree");
}

MlsGroup r_group(JIn& in) {
  MlsGroup g;
  // Set by r_group_state if the group was saved with a commit of its own still open, and tested at
  // the very end.
  std::optional<PendingCommit> pending;
  doc::record(
      in, "struct SerializedMlsGroup",
      {"mls_group_config", "group", "proposal_store", "own_kpbs", "aad", "resumption_secret_store", "group_state"}, 0,
      [&](size_t i) {
        switch (i) {
          case 0: {
            MlsGroupConfig& c = g.mls_group_config;
            doc::record(in, "struct MlsGroupConfig",
                        {"wire_format_policy", "padding_size", "max_past_epochs", "number_of_resumption_secrets",
                         "use_ratchet_tree_extension", "required_capabilities", "sender_ratchet_configuration"},
                        0, [&](size_t k) {
                          switch (k) {
                            case 0:
                              doc::record(in, "struct WireFormatPolicy", {"outgoing", "incoming"}, 0, [&](size_t m) {
                                // The code read from the table is cast to the enum, which works
                                // because the tables list the enumerators by position.
                                if (m == 0) c.outgoing = OutgoingWireFormat(read_name(in, kOutgoing, "outgoing wire format"));
                                else c.incoming = IncomingWireFormat(read_name(in, kIncoming, "incoming wire format"));
                              });
                              break;
                            case 1: c.padding_size = r_u32(in); break;
                            case 2: c.max_past_epochs = r_u32(in); break;
                            case 3: c.number_of_resumption_secrets = r_u32(in); break;
                            case 4: c.use_ratchet_tree_extension = in.boolean("a boolean"); break;
                            case 5: c.required_capabilities = r_required_caps(in); break;
                            default:
                              doc::record(in, "struct SenderRatchetConfiguration",
                                          {"out_of_order_tolerance", "maximum_forward_distance"}, 0, [&](size_t m) {
                                            if (m == 0) c.sender_ratchet_configuration.out_of_order_tolerance = r_u32(in);
                                            else c.sender_ratchet_configuration.maximum_forward_distance = r_u32(in);
                                          });
                          }
                        });
            break;
          }
          case 1: {
            CoreGroup& cg = g.group;
            doc::record(in, "struct CoreGroup",
                        {"ciphersuite", "group_context", "group_epoch_secrets", "tree", "interim_transcript_hash",
                         "use_ratchet_tree_extension", "mls_version", "message_secrets_store"},
                        0, [&](size_t k) {
                          switch (k) {
                            case 0: cg.ciphersuite = uint16_t(read_name(in, kSuites, "ciphersuite")); break;
                            case 1: cg.group_context = r_group_context(in); break;
                            case 2: cg.group_epoch_secrets = r_epoch_secrets(in); break;
                            case 3: {
                              // Marks the start of the tree in the text. check_tree runs when the
                              // reader has passed it, so its errors would otherwise point behind
                              // the tree.
                              const char* at = (in.peek(), in.pos());
                              doc::record(in, "struct TreeSync", {"tree", "own_leaf_index", "tree_hash"}, 0,
                                          [&](size_t m) {
                                            if (m == 0) {
                                              doc::record(in, "struct ABinaryTree", {"nodes"}, 0, [&](size_t) {
                                                cg.tree.nodes.clear();
                                                in.array("a sequence",
                                                         [&] { cg.tree.nodes.push_back(r_tree_sync_node(in)); });
                                              });
                                            } else if (m == 1) {
                                              cg.tree.own_leaf_index = r_u32(in);
                                            } else {
                                              cg.tree.tree_hash = r_bytes(in);
                                            }
                                          });
                              try {
                                check_tree(in, cg.tree);
                              } catch (const doc::DocError& e) {
                                // Raises the same message again, now placed at the start of the
                                // tree.
                                in.fail_at(at, e.message());
                              }
                              break;
                            }
                            case 4: cg.interim_transcript_hash = r_bytes(in); break;
                            case 5: cg.use_ratchet_tree_extension = in.boolean("a boolean"); break;
                            case 6: cg.mls_version = uint8_t(read_name(in, kVersions, "protocol version")); break;
                            default: {
                              MessageSecretsStore& ms = cg.message_secrets_store;
                              doc::record(
                                  in, "struct MessageSecretsStore", {"max_epochs", "past_epoch_trees", "message_secrets"},
                                  0, [&](size_t m) {
                                    if (m == 0) {
                                      ms.max_epochs = r_u32(in);
                                    } else if (m == 2) {
                                      ms.message_secrets = r_message_secrets(in);
                                    } else {
                                      ms.past_epoch_trees.clear();
                                      in.array("a sequence", [&] {
                                        // Read into a fresh record for each epoch, so nothing is
                                        // carried over from the one before.
                                        EpochTree et;
                                        doc::record(in, "struct EpochTree", {"epoch", "message_secrets", "leaves"}, 0,
                                                    [&](size_t q) {
                                                      if (q == 0) {
                                                        et.epoch = r_u64(in);
                                                      } else if (q == 1) {
                                                        et.message_secrets = r_message_secrets(in);
                                                      } else {
                                                        et.leaves.clear();
                                                        in.array("a sequence", [&] {
                                                          std::pair<uint32_t, Bytes> leaf;
                                                          doc::pair_of(in, [&] { leaf.first = r_u32(in); },
                                                                       [&] { leaf.second = r_ref(in); });
                                                          et.leaves.push_back(std::move(leaf));
                                                        });
                                                      }
                                                    });
                                        ms.past_epoch_trees.push_back(std::move(et));
                                      });
                                    }
                                  });
                            }
                          }
                        });
            break;
          }
          case 2:
            doc::record(in, "struct ProposalStore", {"queued_proposals"}, 0, [&](size_t) {
              // As with the other lists here, emptied before it is filled, so that it holds the
              // elements of this reading alone.
              g.proposal_store.clear();
              in.array("a sequence", [&] { g.proposal_store.push_back(r_queued_proposal(in)); });
            });
            break;
          case 3:
            g.own_kpbs.clear();
            in.array("a sequence", [&] { g.own_kpbs.push_back(r_key_package_bundle(in)); });
            break;
          case 4: g.aad = r_bytes(in); break;
          case 5: {
            ResumptionSecretStore& rs = g.resumption_secret_store;
            doc::record(in, "struct ResumptionSecretStore", {"number_of_secrets", "resumption_secrets", "cursor"}, 0,
                        [&](size_t k) {
                          if (k == 0) {
                            rs.number_of_secrets = r_u32(in);
                          } else if (k == 2) {
                            rs.cursor = r_u32(in);
                          } else {
                            // The secrets are kept in the order of the text, because the cursor
                            // refers to it.
                            rs.resumption_secrets.clear();
                            in.array("a sequence", [&] {
                              std::pair<uint64_t, Bytes> s;
                              doc::pair_of(in, [&] { s.first = r_u64(in); },
                                           [&] { s.second = r_holder(in, "struct ResumptionSecret"); });
                              rs.resumption_secrets.push_back(std::move(s));
                            });
                          }
                        });
            break;
          }
          default: g.group_state = r_group_state(in, pending); break;
        }
      });
  // The two sizes come from separate parts of the document, so they can be compared only now. A
  // tree of 7 nodes needs a secret tree of (7 + 1) / 2 = 4 leaves. Past epochs are left out, as
  // the group may have had another size then.
  if (g.group.message_secrets_store.message_secrets.secret_tree.size != (g.group.tree.nodes.size() + 1) / 2)
    in.fail("secret tree size does not match the ratchet tree");
  // The pending commit is read in full before it is refused, so a malformed one reports its own
  // error. decode_snapshot keeps the stored text of a refused group.
  if (pending) in.fail("a group waiting for the merge of its own commit cannot be restored");
  return g;
}

template <class T, class F>
T read_document(std::string_view text, F body) {
  // One reader serves one document: the body takes a single value and finish() closes the reading
  // behind it. Its errors pass through to the caller.
  JIn in(text);
  T v = body(in);
  in.finish();
  return v;
}

}  // namespace

std::string encode_credential_bundle(const CredentialBundle& cb) {
  std::string o = "{\"credential\":";
  w_credential(o, cb.credential);
  o += ",\"signature_private_key\":";
  // The private key is labelled with the credential's scheme, as the bundle holds no scheme of its
  // own for it.
  w_sig_public(o, cb.credential.signature_scheme, cb.signature_private_key);
  o += '}';
  return o;
}

CredentialBundle decode_credential_bundle(std::string_view text) {
  return read_document<CredentialBundle>(text, [](JIn& in) {
    CredentialBundle cb;
    doc::record(in, "struct CredentialBundle", {"credential", "signature_private_key"}, 0, [&](size_t i) {
      // Both keys are stored as given; that they belong together is not tested here.
      if (i == 0) cb.credential = r_credential(in);
      else r_sig_key(in, "struct SignaturePrivateKey", cb.signature_private_key);
    });
    return cb;
  });
}

std::string encode_key_package_bundle(const KeyPackageBundle& b) {
  std::string o;
  w_key_package_bundle(o, b);
  return o;
}

KeyPackageBundle decode_key_package_bundle(std::string_view text) {
  return read_document<KeyPackageBundle>(text, [](JIn& in) { return r_key_package_bundle(in); });
}

std::string encode_group(const MlsGroup& g) {
  std::string o;
  // A first guess that spares the string many small reallocations while the group is appended; a
  // longer text grows as usual.
  o.reserve(16384);
  w_group(o, g);
  return o;
}

MlsGroup decode_group(std::string_view text) {
  // Throws doc::DocError for a text that is malformed, breaks a check in r_group or holds a
  // pending commit. No partly read group is returned.
  return read_document<MlsGroup>(text, [](JIn& in) { return r_group(in); });
}

void check_writable(const KeyPackage& kp) {
  // A trial run: the text is thrown away, and what counts is whether writing throws. A key package
  // that passes here can be written by the same code in a later save, since nothing in it depends
  // on the clock.
  std::string scratch;
  w_key_package(scratch, kp);
}

void check_writable(const std::vector<Extension>& extensions) {
  // The same trial for a list of extensions that is not yet part of a key package or a group
  // context.
  std::string scratch;
  w_extensions(scratch, extensions);
}

std::string encode_pending_commit(const PendingCommit& pc, uint16_t ciphersuite, uint8_t version) {
  // The caller passes the suite and version because the secrets in a commit do not carry them;
  // they should be those of the group the commit belongs to.
  std::string o;
  w_pending_commit(o, pc, Ctx{ciphersuite, version});
  return o;
}

PendingCommit decode_pending_commit(std::string_view text) {
  return read_document<PendingCommit>(text, [](JIn& in) {
    // Uses the reader for group states, which also accepts "Operational" and "Inactive". Those
    // leave `pending` empty and are refused after it. This is the way to read back a pending
    // commit, as r_group turns one down.
    std::optional<PendingCommit> pending;
    r_group_state(in, pending);
    if (!pending) in.fail("not a pending commit");
    return std::move(*pending);
  });
}

}  // namespace zmls
