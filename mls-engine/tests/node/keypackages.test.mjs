// Key packages from peers in the WebAssembly build: the intake rules, and a
// key package nested thousands of levels deep, which must be a failure and
// never exhaust the module's stack.
import test from 'node:test';
import assert from 'node:assert/strict';
import { peer, ok, quietly, atSecond } from './engine.mjs';

// ----- the wire form of a key package (draft-12 section 7) -----

const u16 = (v) => [v >> 8, v & 255];
const u32 = (v) => [(v >>> 24) & 255, (v >>> 16) & 255, (v >>> 8) & 255, v & 255];
const u64 = (v) => {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt(v));
  return [...b];
};

// { head: payload bytes before the extensions, exts: [{type, data}], tail:
// the signature with its length prefix }
function parseKeyPackage(b64) {
  const b = Buffer.from(b64, 'base64');
  let p = 0;
  const n16 = () => ((p += 2), (b[p - 2] << 8) | b[p - 1]);
  const n32 = () => ((p += 4), b.readUInt32BE(p - 4));
  const skip = (n) => (p += n);
  skip(3); // version, ciphersuite
  skip(n16()); // init key
  skip(2); // credential type
  skip(n16()); // identity
  skip(2); // signature scheme
  skip(n16()); // signature key
  const head = [...b.subarray(0, p)];
  const end = n32() + p;
  const exts = [];
  while (p < end) {
    const type = n16();
    const len = n32();
    exts.push({ type, data: [...b.subarray(p, p + len)] });
    p += len;
  }
  return { head, exts, tail: [...b.subarray(p)] };
}

const extBytes = (exts) => exts.flatMap((e) => [...u16(e.type), ...u32(e.data.length), ...e.data]);
const buildKeyPackage = ({ head, exts, tail }) => {
  const e = extBytes(exts);
  return [...head, ...u32(e.length), ...e, ...tail];
};
const b64 = (bytes) => Buffer.from(bytes).toString('base64');

// Capabilities: versions<1>, ciphersuites<1>, extension types<1>, proposal types<1>.
function withListed(exts, type) {
  return exts.map((e) => {
    if (e.type !== 1) return e;
    const d = e.data;
    const v = 1 + d[0];
    const c = v + 1 + d[v];
    const x = d.slice(c + 1, c + 1 + d[c]);
    return { type: 1, data: [...d.slice(0, c), x.length + 2, ...x, ...u16(type), ...d.slice(c + 1 + d[c])] };
  });
}

test('key packages that break the intake rules are refused at decoding', async () => {
  const t0 = 1_700_000_000;
  const a = await peer('alice');
  const b = await peer('bob');
  const c = await peer('carol');
  const [kp, inner] = atSecond(t0, () => [ok(b.generate_key_package()), ok(c.generate_key_package())]);
  atSecond(t0, () => ok(a.create_group('g')));
  const tree = [...u32(2 + Buffer.from(inner, 'base64').length), 1, 1, ...Buffer.from(inner, 'base64')];
  const cases = [
    ['no lifetime', (x) => x.filter((e) => e.type !== 2), 'Missing lifetime'],
    ['no capabilities', (x) => x.filter((e) => e.type !== 1), 'Missing capabilities'],
    ['a lifetime that never ends', (x) => x.map((e) => (e.type === 2 ? { type: 2, data: [...u64(t0 - 10), ...Array(8).fill(255)] } : e)), 'Lifetime too long'],
    ['a ratchet tree inside', (x) => withListed([...x, { type: 5, data: tree }], 5), 'Extension type 5 is not for key packages'],
    ['required capabilities inside', (x) => withListed([...x, { type: 6, data: [0, 0] }], 6), 'Extension type 6 is not for key packages'],
    ['a parent hash its capabilities do not list', (x) => [...x, { type: 4, data: [0] }], 'Extension type 4 is not among the capabilities'],
  ];
  for (const [name, edit, detail] of cases) {
    const k = parseKeyPackage(kp);
    const edited = b64(buildKeyPackage({ ...k, exts: edit(k.exts) }));
    const r = atSecond(t0, () => a.add_member('g', edited));
    assert.equal(r.error, `Invalid key package: DecodingError("${detail}")`, name);
  }
  assert.equal(ok(a.get_group_member_count('g')), '1');
});

test('a key package nested 3,000 levels deep is a failure, not a crash', async () => {
  const a = await peer('alice');
  const b = await peer('bob');
  ok(a.create_group('g'));
  const base = parseKeyPackage(ok(b.generate_key_package()));
  const exts = extBytes(withListed(base.exts, 5));
  const core = buildKeyPackage({ ...base, exts: withListed(base.exts, 5) });
  // Level k: the base with one more extension around level k - 1.
  const depth = 3000;
  const heads = [];
  let inner = core.length;
  for (let k = 0; k < depth; k++) {
    const h = [...base.head, ...u32(exts.length + 2 + 4 + 4 + 2 + inner), ...exts, ...u16(5), ...u32(4 + 2 + inner), ...u32(2 + inner), 1, 1];
    heads.push(h);
    inner += h.length + base.tail.length;
  }
  const out = new Uint8Array(inner);
  let p = 0;
  for (let k = depth - 1; k >= 0; k--) {
    out.set(heads[k], p);
    p += heads[k].length;
  }
  out.set(core, p);
  p += core.length;
  for (let k = 0; k < depth; k++, p += base.tail.length) out.set(base.tail, p);
  assert.equal(p, inner);

  const r = quietly(() => a.add_member('g', b64(out)));
  assert.equal(r.error, 'Invalid key package: DecodingError("Extension type 5 is not for key packages")');
  const batch = quietly(() => a.add_members_batch('g', JSON.stringify([b64(out)])));
  assert.equal(batch.error, 'Invalid key package 0: DecodingError("Extension type 5 is not for key packages")');
  // The engine goes on.
  ok(quietly(() => a.save_state()));
  const c = await peer('carol');
  ok(a.add_member('g', ok(c.generate_key_package())));
});
