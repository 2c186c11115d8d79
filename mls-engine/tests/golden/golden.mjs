// Independent computation of key-schedule, secret-tree, sender-data, tree-hash
// and exporter values, written from the protocol text with node's own crypto.
// Prints the JSON fixture that the engine's tests compare against:
//   node golden.mjs > ../vectors/golden.json
import { createHash, createHmac } from 'node:crypto';

const hex = (b) => Buffer.from(b).toString('hex');
const fill = (n, v) => Buffer.alloc(n, v);
const u8 = (v) => Buffer.from([v]);
const u16 = (v) => { const b = Buffer.alloc(2); b.writeUInt16BE(v); return b; };
const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32BE(v); return b; };
const u64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(v)); return b; };
// opaque x<0..2^(8w)-1>
const vec = (w, data) => {
  const d = Buffer.from(data);
  const p = Buffer.alloc(w);
  p.writeUIntBE(d.length, 0, w);
  return Buffer.concat([p, d]);
};
const sha256 = (d) => createHash('sha256').update(d).digest();
const hmac = (k, d) => createHmac('sha256', k).update(d).digest();

// RFC 5869
const extract = (salt, ikm) => hmac(salt.length ? salt : fill(32, 0), ikm);
function expand(prk, info, len) {
  let t = Buffer.alloc(0);
  let out = Buffer.alloc(0);
  for (let i = 1; out.length < len; i++) {
    t = hmac(prk, Buffer.concat([t, info, u8(i)]));
    out = Buffer.concat([out, t]);
  }
  return out.subarray(0, len);
}

// KDFLabel { uint16 length; opaque label<7..255> = "mls10 " + Label; opaque context<0..2^32-1>; }
const expandWithLabel = (secret, label, context, len) =>
  expand(secret, Buffer.concat([u16(len), vec(1, Buffer.from('mls10 ' + label)), vec(4, context)]), len);
const deriveSecret = (secret, label) => expandWithLabel(secret, label, Buffer.alloc(0), 32);
// TreeContext { uint32 node; uint32 generation; }
const deriveTreeSecret = (secret, label, node, gen, len) =>
  expandWithLabel(secret, label, Buffer.concat([u32(node), u32(gen)]), len);

// GroupContext { group_id<0..255>; uint64 epoch; tree_hash<0..255>; confirmed_transcript_hash<0..255>; Extension extensions<0..2^32-1>; }
const groupContext = (gid, epoch, th, cth) =>
  Buffer.concat([vec(1, gid), u64(epoch), vec(1, th), vec(1, cth), vec(4, Buffer.alloc(0))]);

const out = {};

// ----- key schedule -----
{
  const init = fill(32, 0x11);
  const commit = fill(32, 0);
  const ctx = groupContext(Buffer.from('golden-group'), 7, fill(32, 0x22), fill(32, 0x33));
  const joiner = expandWithLabel(extract(init, commit), 'joiner', ctx, 32);
  const member = extract(joiner, fill(32, 0)); // psk_secret = 0
  const epoch = expandWithLabel(member, 'epoch', ctx, 32);
  const ks = {
    init_secret: hex(init),
    group_context: hex(ctx),
    joiner_secret: hex(joiner),
    welcome_secret: hex(deriveSecret(member, 'welcome')),
    epoch_secret: hex(epoch),
  };
  for (const [name, label] of [
    ['sender_data_secret', 'sender data'], ['encryption_secret', 'encryption'], ['exporter_secret', 'exporter'],
    ['authentication_secret', 'authentication'], ['external_secret', 'external'], ['confirmation_key', 'confirm'],
    ['membership_key', 'membership'], ['resumption_secret', 'resumption'], ['next_init_secret', 'init'],
  ]) ks[name] = hex(deriveSecret(epoch, label));
  const ws = deriveSecret(member, 'welcome');
  ks.welcome_key = hex(expand(ws, Buffer.from('key'), 16));
  ks.welcome_nonce = hex(expand(ws, Buffer.from('nonce'), 12));
  // MLS-Exporter(Label, Context, len) = ExpandWithLabel(DeriveSecret(exporter_secret, Label), "exporter", Hash(Context), len)
  const exporter = Buffer.from(ks.exporter_secret, 'hex');
  ks.export_label = 'golden label';
  ks.export_context = hex(Buffer.from('golden context'));
  ks.exported_48 = hex(expandWithLabel(deriveSecret(exporter, 'golden label'), 'exporter', sha256(Buffer.from('golden context')), 48));
  out.key_schedule = ks;
}

// ----- secret tree: 3 leaves, root is node 3 -----
{
  const enc = fill(32, 0x44);
  const n3 = enc;
  const n1 = deriveTreeSecret(n3, 'tree', 1, 0, 32);
  // right(3, 3 leaves): 3 ^ (3 << 1) = 5, beyond width 5 -> left(5) = 4
  const n4 = deriveTreeSecret(n3, 'tree', 4, 0, 32);
  const n0 = deriveTreeSecret(n1, 'tree', 0, 0, 32);
  const n2 = deriveTreeSecret(n1, 'tree', 2, 0, 32);
  const leaves = { 0: [0, n0], 1: [2, n2], 2: [4, n4] };
  const st = { encryption_secret: hex(enc), size: 3, leaves: [] };
  for (const [leaf, [node, secret]] of Object.entries(leaves)) {
    const entry = { leaf: Number(leaf), node };
    for (const kind of ['handshake', 'application']) {
      let r = deriveTreeSecret(secret, kind, node, 0, 32);
      const gens = [];
      for (let g = 0; g < 3; g++) {
        gens.push({
          generation: g,
          key: hex(deriveTreeSecret(r, 'key', node, g, 16)),
          nonce: hex(deriveTreeSecret(r, 'nonce', node, g, 12)),
        });
        r = deriveTreeSecret(r, 'secret', node, g, 32);
      }
      entry[kind] = gens;
    }
    st.leaves.push(entry);
  }
  out.secret_tree = st;
}

// ----- sender-data keys -----
{
  const sds = fill(32, 0x55);
  const cases = [];
  for (const len of [10, 32, 48]) {
    const ct = Buffer.from(Array.from({ length: len }, (_, i) => (i * 7 + 3) & 0xff));
    const sample = ct.subarray(0, Math.min(32, ct.length));
    cases.push({
      ciphertext: hex(ct),
      key: hex(expandWithLabel(sds, 'key', sample, 16)),
      nonce: hex(expandWithLabel(sds, 'nonce', sample, 12)),
    });
  }
  out.sender_data = { sender_data_secret: hex(sds), cases };
}

// ----- tree hash -----
{
  // KeyPackage { version; cipher_suite; hpke_init_key<0..2^16-1>; Credential; Extension extensions<0..2^32-1>; signature<0..2^16-1>; }
  // Credential (basic) { uint16 type = 1; identity<0..2^16-1>; uint16 scheme; signature_key<0..2^16-1>; }
  const keyPackage = (seed, identity) =>
    Buffer.concat([
      u8(1), u16(1), vec(2, fill(32, seed)),
      u16(1), vec(2, Buffer.from(identity)), u16(0x0807), vec(2, fill(32, seed + 1)),
      vec(4, Buffer.concat([u16(2), vec(4, Buffer.concat([u64(1000), u64(2000)]))])),
      vec(2, fill(64, seed + 2)),
    ]);
  const kpA = keyPackage(0x61, 'alice');
  const kpB = keyPackage(0x71, 'bob');
  // LeafNodeHashInput { uint32 node_index; optional<KeyPackage> key_package; }
  const leafHash = (idx, kp) => sha256(Buffer.concat([u32(idx), kp ? Buffer.concat([u8(1), kp]) : u8(0)]));
  // ParentNodeTreeHashInput { uint32 node_index; optional<ParentNode>; left_hash<0..255>; right_hash<0..255>; }
  // ParentNode { HPKEPublicKey public_key<0..2^16-1>; parent_hash<0..255>; uint32 unmerged_leaves<0..2^32-1>; }
  const parentHash = (idx, node, l, r) =>
    sha256(Buffer.concat([u32(idx), node ? Buffer.concat([u8(1), node]) : u8(0), vec(1, l), vec(1, r)]));
  const h0 = leafHash(0, kpA);
  const h2 = leafHash(2, kpB);
  const h4 = leafHash(4, null);
  const blank = parentHash(3, null, parentHash(1, null, h0, h2), h4);
  const p1 = Buffer.concat([vec(2, fill(32, 0x81)), vec(1, fill(32, 0x82)), vec(4, u32(1))]);
  const withParent = parentHash(3, null, parentHash(1, p1, h0, h2), h4);
  out.tree_hash = {
    key_package_a: hex(kpA),
    key_package_b: hex(kpB),
    parent_1: { public_key: hex(fill(32, 0x81)), parent_hash: hex(fill(32, 0x82)), unmerged_leaves: [1] },
    leaf_hashes: [hex(h0), hex(h2), hex(h4)],
    root_blank_parents: hex(blank),
    root_with_parent_1: hex(withParent),
    single_leaf_root: hex(leafHash(0, kpA)),
  };
}

// ----- reference -----
{
  const kp = Buffer.from(out.tree_hash.key_package_a, 'hex');
  out.reference = { value: out.tree_hash.key_package_a, ref: hex(expand(extract(Buffer.alloc(0), kp), Buffer.from('MLS 1.0 ref'), 16)) };
}

process.stdout.write(JSON.stringify(out, null, 1) + '\n');
