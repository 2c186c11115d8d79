/*
 * Turns MLS messages and their parts into the binary wire form and back. Each structure is written
 * field by field and read in the same order, so a layout change has to be made in both directions.
 * Larger structures call the smaller ones: an MlsMessage leads through MlsPlaintext and Content to
 * a Commit, its proposals and their key packages. Decoding checks the form, and for key packages
 * usually also capabilities and lifetime, but it does not verify signatures or MACs; callers do
 * that with the bytes from to_be_signed.
 */
#include "messages.h"

#include <algorithm>
#include <string>

#include "crypto.h"

namespace zmls {

namespace {
// The length of the list is known only after `body` has run, so the mark from begin_vec is kept
// and handed to end_vec. Each call holds its own mark, which lets lists nest, as in
// UpdatePath::write. Both calls must get the same width.
template <class F>
void write_list(Writer& w, int width, F body) {
  size_t m = w.begin_vec(width);
  body();
  w.end_vec(m, width);
}
// Elements are read from a sub-reader limited to the list, so no element can run on into the
// fields that follow. The loop ends only when that sub-reader is empty; `item` must therefore
// consume at least one byte per call or fail.
template <class T, class F>
std::vector<T> read_list(Reader& r, int width, F item) {
  Reader s = r.sub(width);
  std::vector<T> out;
  while (!s.empty()) out.push_back(item(s));
  return out;
}
Bytes read_ref(Reader& r) { return r.raw(kRefLen); }
void write_ref(Writer& w, const Bytes& ref) {
  // A reference goes out without a length, so one of the wrong size would shift every field after
  // it for the reader. This also catches a reference that was never filled in.
  if (ref.size() != kRefLen) codec_fail("InvalidInput");
  w.raw(ref);
}
// An absent value is the single byte 0. A present one is the byte 1 followed by the
// length-prefixed data, so an empty value stays distinct from an absent one.
void write_optional_vec(Writer& w, const std::optional<Bytes>& v, int width) {
  w.u8(v ? 1 : 0);
  if (v) w.vec(*v, width);
}
// Only 0 and 1 are accepted, so each state has one encoding; a byte of 2 fails instead of counting
// as present.
uint8_t read_presence(Reader& r) {
  uint8_t p = r.u8();
  if (p > 1) codec_fail("DecodingError(\"Invalid optional\")");
  return p;
}
void write_u16_list(Writer& w, const std::vector<uint16_t>& v) {
  write_list(w, 1, [&] { for (auto x : v) w.u16(x); });
}
std::vector<uint16_t> read_u16_list(Reader& r) {
  // Read at once: an odd byte at the end is the end of the stream for the
  // last element.
  Reader s = r.sub(1);
  const size_t n = s.remaining();
  if (n % 2) codec_fail("EndOfStream");
  std::vector<uint16_t> out(n / 2);
  const uint8_t* p = s.pos();
  // The high byte comes first: the bytes 01 02 00 05 give the two elements 0x0102 and 5. The
  // parity check above keeps p[2 * i + 1] within the list.
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint16_t((unsigned(p[2 * i]) << 8) | p[2 * i + 1]);
  return out;
}
// The value of the extension of `type`, decoded by `decode`; none when absent.
template <class T, class F>
std::optional<T> extension_value(const std::vector<Extension>& exts, uint16_t type, F decode) {
  const Extension* e = find_extension(exts, type);
  // Absence is the only case that gives nullopt. An extension that is present but malformed fails
  // inside `decode`, so callers can tell the two apart.
  if (!e) return std::nullopt;
  return decode(e->data);
}
// The encoding of a structure that writes itself into a Writer.
template <class T>
Bytes encoded(const T& v) {
  Writer w;
  v.write(w);
  return w.take();
}
}  // namespace

// ----- extensions -----
void write_extensions(Writer& w, const std::vector<Extension>& exts) {
  // The given order is kept. These bytes are part of what gets signed in key packages and group
  // infos, so reordering the extensions would invalidate a signature.
  write_list(w, 4, [&] {
    for (const auto& e : exts) {
      w.u16(e.type);
      w.vec(e.data, 4);
    }
  });
}

std::vector<Extension> read_extensions(Reader& r) {
  auto exts = read_list<Extension>(r, 4, [](Reader& s) {
    Extension e;
    e.type = s.u16();
    e.data = s.vec(4);
    return e;
  });
  // Every pair is compared, wherever the two stand in the list. For a list read here, the first
  // match of find_extension is therefore the only one.
  for (size_t i = 0; i < exts.size(); ++i)
    for (size_t j = i + 1; j < exts.size(); ++j)
      if (exts[i].type == exts[j].type) codec_fail("DecodingError(\"Duplicate extension\")");
  return exts;
}

// The result points into `exts` and is valid only while that vector lives and is not changed. The
// caller must test for null, which means the type is absent.
const Extension* find_extension(const std::vector<Extension>& exts, uint16_t type) {
  for (const auto& e : exts)
    if (e.type == type) return &e;
  return nullptr;
}

Bytes Capabilities::encode() const {
  // The size is exact: one length byte for each of the four lists, one byte per version and two
  // per other entry. With 1 version, 2 cipher suites, 3 extensions and no proposals it is 4 + 1 +
  // 2 * 5 = 15.
  Writer w(4 + versions.size() + 2 * (ciphersuites.size() + extensions.size() + proposals.size()));
  write_list(w, 1, [&] { for (auto v : versions) w.u8(v); });
  write_u16_list(w, ciphersuites);
  write_u16_list(w, extensions);
  write_u16_list(w, proposals);
  return w.take();
}

Capabilities Capabilities::decode(const Bytes& data) {
  return decode_all<Capabilities>(data, [](Reader& r) {
    Capabilities c;
    c.versions = read_list<uint8_t>(r, 1, [](Reader& s) { return s.u8(); });
    c.ciphersuites = read_u16_list(r);
    c.extensions = read_u16_list(r);
    c.proposals = read_u16_list(r);
    return c;
  });
}

Bytes RequiredCapabilities::encode() const {
  Writer w(2 + 2 * (extensions.size() + proposals.size()));
  write_u16_list(w, extensions);
  write_u16_list(w, proposals);
  return w.take();
}

RequiredCapabilities RequiredCapabilities::decode(const Bytes& data) {
  return decode_all<RequiredCapabilities>(data, [](Reader& r) {
    RequiredCapabilities c;
    c.extensions = read_u16_list(r);
    c.proposals = read_u16_list(r);
    return c;
  });
}

Bytes Lifetime::encode() const {
  Writer w(16);
  w.u64(not_before);
  w.u64(not_after);
  return w.take();
}

Lifetime Lifetime::decode(const Bytes& data) {
  return decode_all<Lifetime>(data, [](Reader& r) {
    Lifetime l;
    l.not_before = r.u64();
    l.not_after = r.u64();
    return l;
  });
}

// ----- credential, key package -----
void Credential::write(Writer& w) const {
  // The fields below are the layout of a basic credential, so another type is refused before
  // anything is written. Anything that encodes a key package, to_be_signed included, can fail
  // here.
  if (credential_type != kCredentialBasic) codec_fail("EncodingError(\"Unsupported credential type\")");
  w.u16(credential_type);
  w.vec(identity, 2);
  w.u16(signature_scheme);
  w.vec(signature_key, 2);
}

Credential Credential::read(Reader& r) {
  Credential c;
  c.credential_type = r.u16();
  // Checked before the remaining fields are read, because their layout holds only for the basic
  // type.
  if (c.credential_type != kCredentialBasic) codec_fail("DecodingError(\"Unsupported credential type\")");
  c.identity = r.vec(2);
  c.signature_scheme = r.u16();
  c.signature_key = r.vec(2);
  return c;
}

Bytes KeyPackage::to_be_signed() const {
  Writer w;
  w.u8(version);
  w.u16(cipher_suite);
  w.vec(hpke_init_key, 2);
  credential.write(w);
  write_extensions(w, extensions);
  return w.take();
}

void KeyPackage::write(Writer& w) const {
  // The signed bytes are reused as the front of the encoding, so what is signed and what is sent
  // cannot drift apart. A new field belongs in to_be_signed, and in read_structure at the same
  // place.
  w.raw(to_be_signed());
  w.vec(signature, 2);
}

Bytes KeyPackage::encode() const { return encoded(*this); }

// Reads the layout only. Duplicate extensions and unsupported credential types still fail, but
// capabilities and lifetime are left to `read`, which builds on this.
KeyPackage KeyPackage::read_structure(Reader& r) {
  KeyPackage kp;
  kp.version = r.u8();
  kp.cipher_suite = r.u16();
  kp.hpke_init_key = r.vec(2);
  kp.credential = Credential::read(r);
  kp.extensions = read_extensions(r);
  kp.signature = r.vec(2);
  return kp;
}

// Reads the structure and then applies the rules for a key package received from elsewhere. The
// signature is not among them; verify_signature has to be called separately.
KeyPackage KeyPackage::read(Reader& r) {
  KeyPackage kp = read_structure(r);
  // Types registered for other structures first: none of their data is
  // looked at, so a ratchet tree nested in a leaf ends here.
  for (const auto& e : kp.extensions) {
    if (e.type == 0 || e.type == kExtRatchetTree || e.type == kExtRequiredCapabilities)
      codec_fail("DecodingError(\"Extension type " + std::to_string(e.type) + " is not for key packages\")");
  }
  const Extension* caps = find_extension(kp.extensions, kExtCapabilities);
  if (!caps) codec_fail("DecodingError(\"Missing capabilities\")");
  Capabilities c = Capabilities::decode(caps->data);
  // The loop covers the capabilities and lifetime extensions too, so their own types must be
  // listed. A package with capabilities, lifetime and one further extension needs all three types
  // in c.extensions.
  for (const auto& e : kp.extensions) {
    if (std::find(c.extensions.begin(), c.extensions.end(), e.type) == c.extensions.end())
      codec_fail("DecodingError(\"Extension type " + std::to_string(e.type) + " is not among the capabilities\")");
  }
  const Extension* lt = find_extension(kp.extensions, kExtLifetime);
  if (!lt) codec_fail("DecodingError(\"Missing lifetime\")");
  Lifetime l = Lifetime::decode(lt->data);
  // This depends on the clock at the time of reading: a package that decodes today can fail later
  // with the same bytes. Stored trees therefore go through read_structure.
  if (!l.valid_at(now_seconds())) decoding_invalid();
  if (l.not_after - l.not_before > kMaxKeyPackageLifetime) codec_fail("DecodingError(\"Lifetime too long\")");
  return kp;
}

KeyPackage KeyPackage::decode(const Bytes& b) {
  return decode_all<KeyPackage>(b, [](Reader& r) { return read(r); });
}

// Derived from the full encoding, signature included, so signing the same content again with a
// different signature gives another reference.
Bytes KeyPackage::reference() const { return make_reference(encode()); }

bool KeyPackage::verify_signature() const {
  // Another signature scheme yields false without trying the key. The signed bytes are rebuilt
  // from the fields, so changing any signed field after signing makes the check fail.
  if (credential.signature_scheme != kSchemeEd25519) return false;
  return ed25519_verify(credential.signature_key, to_be_signed(), signature);
}

std::optional<Capabilities> KeyPackage::capabilities() const {
  return extension_value<Capabilities>(extensions, kExtCapabilities, Capabilities::decode);
}

std::optional<Lifetime> KeyPackage::lifetime() const {
  return extension_value<Lifetime>(extensions, kExtLifetime, Lifetime::decode);
}

std::optional<Bytes> KeyPackage::parent_hash() const {
  return extension_value<Bytes>(extensions, kExtParentHash, [](const Bytes& data) {
    return decode_all<Bytes>(data, [](Reader& r) { return r.vec(1); });
  });
}

// ----- tree nodes -----
void ParentNode::write(Writer& w) const {
  w.vec(public_key, 2);
  w.vec(parent_hash, 1);
  write_list(w, 4, [&] { for (auto v : unmerged_leaves) w.u32(v); });
}

ParentNode ParentNode::read(Reader& r) {
  ParentNode p;
  p.public_key = r.vec(2);
  p.parent_hash = r.vec(1);
  p.unmerged_leaves = read_list<uint32_t>(r, 4, [](Reader& s) { return s.u32(); });
  return p;
}

// Blank nodes are written too, as a single 0, so that each node keeps its index in the tree. A
// leaf starts with the bytes 1 1 and a parent with 1 2: presence first, then the node type.
Bytes encode_ratchet_tree(const std::vector<std::optional<WireNode>>& nodes) {
  Writer w;
  write_list(w, 4, [&] {
    for (const auto& n : nodes) {
      w.u8(n ? 1 : 0);
      if (!n) continue;
      if (auto* kp = std::get_if<KeyPackage>(&n->value)) {
        w.u8(1);
        kp->write(w);
      } else {
        w.u8(2);
        std::get<ParentNode>(n->value).write(w);
      }
    }
  });
  return w.take();
}

namespace {
// `leaf` chooses how strictly leaves are read and is the only difference between the two decoders
// below. Parent nodes are read the same way in both.
std::vector<std::optional<WireNode>> read_ratchet_tree(const Bytes& data, KeyPackage (*leaf)(Reader&)) {
  return decode_all<std::vector<std::optional<WireNode>>>(data, [leaf](Reader& r) {
    return read_list<std::optional<WireNode>>(r, 4, [leaf](Reader& s) -> std::optional<WireNode> {
      if (read_presence(s) == 0) return std::nullopt;
      uint8_t type = s.u8();
      if (type == 1) return WireNode{leaf(s)};
      if (type == 2) return WireNode{ParentNode::read(s)};
      codec_fail("DecodingError(\"Invalid node type\")");
    });
  });
}
}  // namespace

// For a tree received from elsewhere: one leaf with an expired lifetime or an unlisted extension
// makes the whole tree fail.
std::vector<std::optional<WireNode>> decode_ratchet_tree(const Bytes& data) {
  return read_ratchet_tree(data, KeyPackage::read);
}

// For a tree already held: leaves are read by layout alone, so a leaf whose lifetime has ended
// since it was accepted does not stop the tree from loading.
std::vector<std::optional<WireNode>> decode_held_ratchet_tree(const Bytes& data) {
  return read_ratchet_tree(data, KeyPackage::read_structure);
}

// ----- group context -----
void GroupContext::write(Writer& w) const {
  w.vec(group_id, 1);
  w.u64(epoch);
  w.vec(tree_hash, 1);
  w.vec(confirmed_transcript_hash, 1);
  write_extensions(w, extensions);
}

Bytes GroupContext::encode() const { return encoded(*this); }

GroupContext GroupContext::read(Reader& r) {
  GroupContext c;
  c.group_id = r.vec(1);
  c.epoch = r.u64();
  c.tree_hash = r.vec(1);
  c.confirmed_transcript_hash = r.vec(1);
  c.extensions = read_extensions(r);
  return c;
}

// ----- framing pieces -----
void Sender::write(Writer& w) const {
  w.u8(type);
  // A member is named by a fixed-size reference and a preconfigured sender by a length-prefixed
  // value. A new member has nothing after the type byte.
  if (type == kSenderMember) write_ref(w, value);
  else if (type == kSenderPreconfigured) w.vec(value, 1);
}

Sender Sender::read(Reader& r) {
  Sender s;
  s.type = r.u8();
  if (s.type == kSenderMember) s.value = read_ref(r);
  else if (s.type == kSenderPreconfigured) s.value = r.vec(1);
  else if (s.type != kSenderNewMember) codec_fail("DecodingError(\"Invalid sender type\")");
  return s;
}

void HpkeCiphertextWire::write(Writer& w) const {
  w.vec(kem_output, 2);
  w.vec(ciphertext, 2);
}

HpkeCiphertextWire HpkeCiphertextWire::read(Reader& r) {
  HpkeCiphertextWire c;
  c.kem_output = r.vec(2);
  c.ciphertext = r.vec(2);
  return c;
}

void PreSharedKeyId::write(Writer& w) const {
  w.u8(psk_type);
  // Type 1 carries an identifier; types 2 and 3 carry a group id and an epoch instead. The nonce
  // closes every form.
  if (psk_type == 1) {
    w.vec(psk_id, 1);
  } else {
    w.vec(psk_group_id, 1);
    w.u64(psk_epoch);
  }
  w.vec(psk_nonce, 1);
}

PreSharedKeyId PreSharedKeyId::read(Reader& r) {
  PreSharedKeyId p;
  p.psk_type = r.u8();
  if (p.psk_type == 1) {
    p.psk_id = r.vec(1);
  } else if (p.psk_type == 2 || p.psk_type == 3) {
    p.psk_group_id = r.vec(1);
    p.psk_epoch = r.u64();
  } else {
    codec_fail("DecodingError(\"Invalid PSK type\")");
  }
  p.psk_nonce = r.vec(1);
  return p;
}

void Proposal::write(Writer& w) const {
  w.u16(type);
  if (type == kPropAdd || type == kPropUpdate) {
    // A proposal built in memory with one of these types must have its key package set; `body` is
    // not looked at for them.
    if (!key_package) codec_fail("InvalidInput");
    key_package->write(w);
  } else {
    w.raw(body);
  }
}

// Add and update are decoded into key_package, with all the checks of KeyPackage::read. The other
// types are only walked through to check their form and find their end, and are then kept as raw
// bytes in `body`.
Proposal Proposal::read(Reader& r) {
  Proposal p;
  p.type = r.u16();
  const uint8_t* start = r.pos();
  switch (p.type) {
    case kPropAdd:
    case kPropUpdate:
      p.key_package = KeyPackage::read(r);
      return p;
    case kPropRemove: read_ref(r); break;
    case kPropPsk: PreSharedKeyId::read(r); break;
    case kPropReinit:
      r.vec(1);
      r.u8();
      r.u16();
      read_extensions(r);
      break;
    case kPropExternalInit: r.vec(2); break;
    case kPropAppAck:
      // The returned zeros only satisfy read_list, and the vector is dropped. What counts is that
      // the list divides exactly into entries of kRefLen + 8 bytes.
      read_list<int>(r, 4, [](Reader& s) {
        read_ref(s);
        s.u32();
        s.u32();
        return 0;
      });
      break;
    case kPropGroupContextExtensions: read_extensions(r); break;
    default: codec_fail("DecodingError(\"Invalid proposal type\")");
  }
  // `start` was taken after the type, so `body` holds everything but the type, length prefixes
  // included. An external init with a 32-byte value gives 2 + 32 = 34 bytes, which Proposal::write
  // puts back unchanged.
  p.body.assign(start, r.pos());
  return p;
}

void ProposalOrRef::write(Writer& w) const {
  w.u8(type);
  if (type == 1) proposal.write(w);
  else write_ref(w, reference);
}

ProposalOrRef ProposalOrRef::read(Reader& r) {
  ProposalOrRef p;
  p.type = r.u8();
  // Type 1 carries the whole proposal and type 2 only a reference to one. The reference is not
  // resolved here.
  if (p.type == 1) p.proposal = Proposal::read(r);
  else if (p.type == 2) p.reference = read_ref(r);
  else codec_fail("DecodingError(\"Invalid proposal origin\")");
  return p;
}

void UpdatePath::write(Writer& w) const {
  leaf_key_package.write(w);
  write_list(w, 4, [&] {
    for (const auto& n : nodes) {
      w.vec(n.public_key, 2);
      write_list(w, 4, [&] { for (const auto& c : n.encrypted_path_secret) c.write(w); });
    }
  });
}

UpdatePath UpdatePath::read(Reader& r) {
  UpdatePath p;
  // The leaf gets the full checks of KeyPackage::read, so an expired or incomplete leaf makes the
  // whole commit fail to decode.
  p.leaf_key_package = KeyPackage::read(r);
  p.nodes = read_list<UpdatePathNode>(r, 4, [](Reader& s) {
    UpdatePathNode n;
    n.public_key = s.vec(2);
    n.encrypted_path_secret = read_list<HpkeCiphertextWire>(s, 4, HpkeCiphertextWire::read);
    return n;
  });
  return p;
}

void Commit::write(Writer& w) const {
  write_list(w, 4, [&] { for (const auto& p : proposals) p.write(w); });
  w.u8(path ? 1 : 0);
  if (path) path->write(w);
}

Commit Commit::read(Reader& r) {
  Commit c;
  c.proposals = read_list<ProposalOrRef>(r, 4, ProposalOrRef::read);
  if (read_presence(r)) c.path = UpdatePath::read(r);
  return c;
}

// An absent MAC is one 0 byte. A 32-byte MAC takes 34 bytes: presence, length and the value.
void write_optional_mac(Writer& w, const std::optional<Mac>& m) {
  write_optional_vec(w, m ? std::optional<Bytes>(m->value) : std::nullopt, 1);
}

std::optional<Mac> read_optional_mac(Reader& r) {
  if (!read_presence(r)) return std::nullopt;
  return Mac{r.vec(1)};
}

// The content type is not written here. The enclosing message carries it, in front of the content
// for a plaintext and as an outer field for a ciphertext, which is why `read` takes it as an
// argument.
void Content::write(Writer& w) const {
  switch (content_type) {
    case kContentApplication: w.vec(application_data, 4); break;
    case kContentProposal: proposal.write(w); break;
    case kContentCommit: commit.write(w); break;
    default: codec_fail("InvalidInput");
  }
}

Content Content::read(Reader& r, uint8_t content_type) {
  Content c;
  c.content_type = content_type;
  switch (content_type) {
    case kContentApplication: c.application_data = r.vec(4); break;
    case kContentProposal: c.proposal = Proposal::read(r); break;
    case kContentCommit: c.commit = Commit::read(r); break;
    default: codec_fail("DecodingError(\"Invalid content type\")");
  }
  return c;
}

// The fields shared by MLSPlaintextTBS and MLSPlaintext, from the wire format
// through the content.
void MlsPlaintext::write_framed_content(Writer& w, uint8_t wire_format) const {
  // The caller gives the format, so a signature can cover kWireCiphertext for content that will
  // travel encrypted, while MlsPlaintext::write puts kWirePlaintext here.
  w.u8(wire_format);
  w.vec(group_id, 1);
  w.u64(epoch);
  sender.write(w);
  w.vec(authenticated_data, 4);
  w.u8(content.content_type);
  content.write(w);
}

Bytes MlsPlaintext::to_be_signed(const GroupContext* ctx, uint8_t wire_format) const {
  Writer w;
  // A member's signature also covers the group context, which ties it to one group state; signer
  // and verifier must pass the same one. For other senders `ctx` is ignored and may be null. A
  // missing context for a member is a caller's error and so a Fault, not a codec failure.
  if (sender.type == kSenderMember) {
    if (!ctx) throw Fault("member signature without context");
    ctx->write(w);
  }
  write_framed_content(w, wire_format);
  return w.take();
}

void MlsPlaintext::write(Writer& w) const {
  write_framed_content(w, kWirePlaintext);
  w.vec(signature, 2);
  write_optional_mac(w, confirmation_tag);
  write_optional_mac(w, membership_tag);
}

MlsPlaintext MlsPlaintext::read(Reader& r) {
  MlsPlaintext p;
  if (r.u8() != kWirePlaintext) codec_fail("DecodingError(\"Invalid wire format\")");
  p.group_id = r.vec(1);
  p.epoch = r.u64();
  p.sender = Sender::read(r);
  p.authenticated_data = r.vec(4);
  uint8_t ct = r.u8();
  p.content = Content::read(r, ct);
  p.signature = r.vec(2);
  p.confirmation_tag = read_optional_mac(r);
  p.membership_tag = read_optional_mac(r);
  return p;
}

void MlsCiphertext::write(Writer& w) const {
  w.u8(kWireCiphertext);
  w.vec(group_id, 1);
  w.u64(epoch);
  w.u8(content_type);
  w.vec(authenticated_data, 4);
  w.vec(encrypted_sender_data, 1);
  w.vec(ciphertext, 4);
}

Bytes MlsCiphertext::encode() const { return encoded(*this); }

MlsCiphertext MlsCiphertext::read(Reader& r) {
  MlsCiphertext c;
  if (r.u8() != kWireCiphertext) codec_fail("DecodingError(\"Invalid wire format\")");
  c.group_id = r.vec(1);
  c.epoch = r.u64();
  c.content_type = r.u8();
  // A range test: it accepts whatever lies between the two constants. A content type added outside
  // that range would need this line changed as well as Content::read.
  if (c.content_type < kContentApplication || c.content_type > kContentCommit)
    codec_fail("DecodingError(\"Invalid content type\")");
  c.authenticated_data = r.vec(4);
  c.encrypted_sender_data = r.vec(1);
  c.ciphertext = r.vec(4);
  return c;
}

Bytes MlsMessage::encode() const {
  Writer w;
  if (wire_format == kWirePlaintext) plaintext.write(w);
  else ciphertext.write(w);
  return w.take();
}

MlsMessage MlsMessage::decode(const Bytes& b) {
  return decode_all<MlsMessage>(b, [](Reader& r) {
    MlsMessage m;
    // The next line reads through the raw position, which has no bounds check of its own, so empty
    // input must be refused first.
    if (r.remaining() == 0) codec_fail("EndOfStream");
    // The byte is looked at but not consumed, because both read functions below read and check the
    // wire format themselves.
    m.wire_format = *r.pos();
    if (m.wire_format == kWirePlaintext) m.plaintext = MlsPlaintext::read(r);
    else if (m.wire_format == kWireCiphertext) m.ciphertext = MlsCiphertext::read(r);
    else codec_fail("DecodingError(\"Invalid wire format\")");
    return m;
  });
}

Bytes SenderData::encode() const {
  Writer w;
  // No field has a length prefix, since all have a fixed size. Decoding takes kRefLen + 4 + 4
  // bytes.
  write_ref(w, sender);
  w.u32(generation);
  w.raw(reuse_guard.data(), reuse_guard.size());
  return w.take();
}

SenderData SenderData::decode(const Bytes& b) {
  return decode_all<SenderData>(b, [](Reader& r) {
    SenderData d;
    d.sender = read_ref(r);
    d.generation = r.u32();
    Bytes g = r.raw(4);
    std::copy(g.begin(), g.end(), d.reuse_guard.begin());
    return d;
  });
}

Bytes CiphertextContent::encode() const {
  Writer w;
  content.write(w);
  w.vec(signature, 2);
  write_optional_mac(w, confirmation_tag);
  w.vec(padding, 2);
  return w.take();
}

// `content_type` must come from the enclosing MlsCiphertext, as the decrypted bytes do not name
// their own type.
CiphertextContent CiphertextContent::decode(const Bytes& b, uint8_t content_type) {
  return decode_all<CiphertextContent>(b, [&](Reader& r) {
    CiphertextContent c;
    c.content = Content::read(r, content_type);
    c.signature = r.vec(2);
    c.confirmation_tag = read_optional_mac(r);
    c.padding = r.vec(2);
    // Padding carries no data, so a single nonzero byte in it makes the whole content fail.
    for (uint8_t x : c.padding)
      if (x != 0) codec_fail("DecodingError(\"Invalid padding\")");
    return c;
  });
}

// Fills only what the context knows. The other extensions, confirmation tag and signer must be set
// before to_be_signed is called, which fails on a signer of the wrong length; the signature is set
// after that and before `encode`.
GroupInfo GroupInfo::for_context(const GroupContext& ctx) {
  GroupInfo gi;
  gi.group_id = ctx.group_id;
  gi.epoch = ctx.epoch;
  gi.tree_hash = ctx.tree_hash;
  gi.confirmed_transcript_hash = ctx.confirmed_transcript_hash;
  gi.group_context_extensions = ctx.extensions;
  return gi;
}

Bytes GroupInfo::to_be_signed() const {
  Writer w;
  // Up to the group context extensions this is the same layout as GroupContext::write.
  w.vec(group_id, 1);
  w.u64(epoch);
  w.vec(tree_hash, 1);
  w.vec(confirmed_transcript_hash, 1);
  write_extensions(w, group_context_extensions);
  write_extensions(w, other_extensions);
  w.vec(confirmation_tag.value, 1);
  write_ref(w, signer);
  return w.take();
}

Bytes GroupInfo::encode() const {
  Writer w;
  w.raw(to_be_signed());
  w.vec(signature, 2);
  return w.take();
}

GroupInfo GroupInfo::decode(const Bytes& b) {
  return decode_all<GroupInfo>(b, [](Reader& r) {
    GroupInfo g;
    g.group_id = r.vec(1);
    g.epoch = r.u64();
    g.tree_hash = r.vec(1);
    g.confirmed_transcript_hash = r.vec(1);
    g.group_context_extensions = read_extensions(r);
    g.other_extensions = read_extensions(r);
    g.confirmation_tag.value = r.vec(1);
    g.signer = read_ref(r);
    g.signature = r.vec(2);
    return g;
  });
}

Bytes GroupSecrets::encode() const {
  Writer w;
  w.vec(joiner_secret, 1);
  write_optional_vec(w, path_secret, 1);
  write_list(w, 2, [&] { for (const auto& p : psks) p.write(w); });
  return w.take();
}

GroupSecrets GroupSecrets::decode(const Bytes& b) {
  return decode_all<GroupSecrets>(b, [](Reader& r) {
    GroupSecrets g;
    g.joiner_secret = r.vec(1);
    // Without a path secret the field stays empty as an optional, which is not the same as a
    // present secret of length zero.
    if (read_presence(r)) g.path_secret = r.vec(1);
    g.psks = read_list<PreSharedKeyId>(r, 2, PreSharedKeyId::read);
    return g;
  });
}

Bytes Welcome::encode() const {
  Writer w;
  w.u8(version);
  w.u16(cipher_suite);
  // Entries follow one another without a length of their own. The reader finds each end from the
  // fixed-size reference and the two length-prefixed fields of the HPKE ciphertext.
  write_list(w, 4, [&] {
    for (const auto& s : secrets) {
      write_ref(w, s.new_member);
      s.encrypted_group_secrets.write(w);
    }
  });
  w.vec(encrypted_group_info, 4);
  return w.take();
}

Welcome Welcome::decode(const Bytes& b) {
  return decode_all<Welcome>(b, [](Reader& r) {
    Welcome wl;
    wl.version = r.u8();
    wl.cipher_suite = r.u16();
    wl.secrets = read_list<EncryptedGroupSecrets>(r, 4, [](Reader& s) {
      EncryptedGroupSecrets e;
      e.new_member = read_ref(s);
      e.encrypted_group_secrets = HpkeCiphertextWire::read(s);
      return e;
    });
    wl.encrypted_group_info = r.vec(4);
    return wl;
  });
}

}  // namespace zmls
