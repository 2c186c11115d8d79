// The state snapshot of the WebAssembly build: its outer form, a
// conversation that goes on after either side reloads into a fresh engine,
// and a group document that cannot be read.
//
// ZMLS_WASM may name another compiled module to test (same loader).
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { instantiateMls } from '../../src/lib/mls.js';
import { ok, quietly, atSecond } from './engine.mjs';

const wasmPath = process.env.ZMLS_WASM ?? new URL('../../dist/mls_wasm_bg.wasm', import.meta.url);
let binary = null;

async function fresh() {
  binary ??= await readFile(wasmPath);
  const saved = console.log;
  console.log = () => {};
  try {
    return await instantiateMls({ wasmBinary: binary });
  } finally {
    console.log = saved;
  }
}

async function peer(name) {
  const e = await fresh();
  ok(quietly(() => e.init_mls(new TextEncoder().encode(name))));
  return e;
}

const text = (bytes) => new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(bytes));
const bytes = (s) => Array.from(new TextEncoder().encode(s));

async function reload(engine) {
  const snapshot = quietly(() => ok(engine.save_state()));
  const next = await fresh();
  assert.equal(quietly(() => ok(next.load_state(snapshot))), 'State loaded successfully');
  return next;
}

test('save before a credential, and the snapshot of a fresh state', async () => {
  const e = await fresh();
  const r = quietly(() => e.save_state());
  assert.deepEqual(r, { success: false, data: undefined, error: 'No credential to save' });
  ok(quietly(() => e.init_mls(new TextEncoder().encode('alice'))));
  const s = quietly(() => ok(e.save_state()));
  assert.ok(s.startsWith('{"credential_bytes":[123,34,'));
  assert.ok(
    s.endsWith('],"signature_keypair_bytes":[],"groups_bytes":[],"key_package_bundles":[],"serialized_groups":[]}'),
  );
  const j = JSON.parse(s);
  assert.deepEqual(Object.keys(j), [
    'credential_bytes',
    'signature_keypair_bytes',
    'groups_bytes',
    'key_package_bundles',
    'serialized_groups',
  ]);
  assert.deepEqual(Object.keys(JSON.parse(text(j.credential_bytes))), ['credential', 'signature_private_key']);
});

test('a conversation goes on after either side reloads', async () => {
  let a = await peer('alice');
  let b = await peer('bob');
  ok(quietly(() => a.create_group('conv')));
  const add = JSON.parse(quietly(() => ok(a.add_member('conv', ok(b.generate_key_package())))));
  ok(quietly(() => b.process_welcome('conv', add.welcome)));
  const first = ok(a.encrypt_message('conv', 'first'));
  assert.equal(ok(b.decrypt_message('conv', first)), 'first');

  for (const side of ['a', 'b', 'both']) {
    if (side !== 'b') a = await reload(a);
    if (side !== 'a') b = await reload(b);
    for (const msg of ['after ' + side, 'ünïcødé ✓ 😀']) {
      assert.equal(ok(b.decrypt_message('conv', ok(a.encrypt_message('conv', msg)))), msg);
      assert.equal(ok(a.decrypt_message('conv', ok(b.encrypt_message('conv', msg)))), msg);
    }
    const replay = b.decrypt_message('conv', first);
    assert.equal(replay.success, false);
    assert.match(replay.error, /UnableToDecrypt/);
    assert.equal(ok(a.get_group_epoch('conv')), '1');
    assert.equal(ok(b.get_group_member_count('conv')), '2');
  }
});

test('a joined Welcome cannot be joined again after a reload: its key package left the saved state', async () => {
  const a = await peer('alice');
  const b = await peer('bob');
  ok(quietly(() => a.create_group('conv')));
  const spare = ok(quietly(() => b.generate_key_package()));
  const add = JSON.parse(quietly(() => ok(a.add_member('conv', ok(quietly(() => b.generate_key_package()))))));
  ok(quietly(() => b.process_welcome('conv', add.welcome)));
  const sent = ok(b.encrypt_message('conv', 'one'));
  assert.equal(ok(a.decrypt_message('conv', sent)), 'one');

  const saved = JSON.parse(quietly(() => ok(b.save_state())));
  assert.equal(saved.key_package_bundles.length, 1);
  const again = await reload(b);
  const replay = quietly(() => again.process_welcome('conv', add.welcome));
  assert.equal(replay.success, false);
  assert.match(replay.error, /NoMatchingKeyPackageBundle/);
  // The group goes on where it was: no key or nonce is used twice.
  assert.equal(ok(a.decrypt_message('conv', ok(again.encrypt_message('conv', 'two')))), 'two');
  // The spare key package still joins a group made for it.
  ok(quietly(() => a.create_group('other')));
  const other = JSON.parse(quietly(() => ok(a.add_member('other', spare))));
  ok(quietly(() => again.process_welcome('other', other.welcome)));
});

test('a group that cannot be read is skipped, and kept for the next save', async () => {
  const a = await peer('alice');
  ok(quietly(() => a.create_group('good')));
  const j = JSON.parse(quietly(() => ok(a.save_state())));
  const bad = ['bad', bytes('{"from":"a later build"}')];
  j.serialized_groups.unshift(bad);

  const e = await fresh();
  const lines = [];
  const saved = console.log;
  console.log = (line) => lines.push(String(line));
  try {
    assert.equal(ok(e.load_state(JSON.stringify(j))), 'State loaded successfully');
  } finally {
    console.log = saved;
  }
  assert.equal(e.has_group('bad'), false);
  assert.equal(e.has_group('good'), true);
  assert.ok(lines.some((l) => l.includes("Failed to restore group 'bad': Error(")), lines.join('\n'));
  const again = JSON.parse(quietly(() => ok(e.save_state())));
  assert.deepEqual(
    again.serialized_groups.find((p) => p[0] === 'bad'),
    bad,
  );
});

// Rewrites every group document of a snapshot through `edit` (on its text).
function editGroups(snapshot, edit) {
  const j = JSON.parse(snapshot);
  for (const pair of j.serialized_groups) pair[1] = bytes(edit(text(pair[1])));
  return JSON.stringify(j);
}

test('leaves saved without a key-package reference work after a load', async () => {
  const a = await peer('alice');
  const b = await peer('bob');
  const c = await peer('carol');
  ok(quietly(() => a.create_group('g')));
  ok(b.process_welcome('g', JSON.parse(ok(a.add_member('g', ok(b.generate_key_package())))).welcome));
  const strip = (s) =>
    editGroups(s, (doc) => {
      const out = doc.replace(/"key_package_ref":\{"value":\[[0-9,]*\]\}/g, '"key_package_ref":null');
      assert.notEqual(out, doc);
      return out;
    });
  const sa = strip(quietly(() => ok(a.save_state())));
  const sb = strip(quietly(() => ok(b.save_state())));
  const a2 = await fresh();
  const b2 = await fresh();
  ok(quietly(() => a2.load_state(sa)));
  ok(quietly(() => b2.load_state(sb)));
  // The documents write back as they were read.
  assert.equal(quietly(() => ok(a2.save_state())), sa);

  assert.equal(ok(b2.decrypt_message('g', ok(a2.encrypt_message('g', 'to bob')))), 'to bob');
  assert.equal(ok(a2.decrypt_message('g', ok(b2.encrypt_message('g', 'to alice')))), 'to alice');
  // An add whose Welcome a leaf without a stored reference signs.
  const add = JSON.parse(ok(a2.add_member('g', ok(c.generate_key_package()))));
  ok(c.process_welcome('g', add.welcome));
  assert.equal(ok(c.decrypt_message('g', ok(a2.encrypt_message('g', 'to carol')))), 'to carol');
  assert.equal(ok(a2.decrypt_message('g', ok(c.encrypt_message('g', 'to alice')))), 'to alice');
});

test('a held leaf with a ratchet tree inside saves after the inner lifetime ends', async () => {
  // As a build that took such a leaf in has stored it: the engine's own leaf
  // carries a ratchet tree whose key package lives until t0 + 100.
  const t0 = 1_700_000_000;
  const a = await peer('alice');
  const c = await peer('carol');
  atSecond(t0 + 100 - 7257600, () => ok(c.generate_key_package()));
  const cState = JSON.parse(quietly(() => ok(c.save_state())));
  const innerKp = JSON.stringify(JSON.parse(text(cState.key_package_bundles[0][1])).key_package);
  const nested =
    '{"RatchetTree":{"tree":{"vec":[{"LeafNode":{"key_package_ref":null,"key_package":' + innerKp +
    ',"private_key_option":null}}]}}}';
  atSecond(t0, () => ok(quietly(() => a.create_group('g'))));
  const held = editGroups(quietly(() => ok(a.save_state())), (doc) => {
    const at = doc.indexOf('"extensions":{"vec":[{"Capabilities"');
    assert.ok(at > 0);
    const close = doc.indexOf(']}', doc.indexOf('{"LifeTime"', at));
    return doc.slice(0, close) + ',' + nested + doc.slice(close);
  });
  const e = await fresh();
  atSecond(t0, () => ok(quietly(() => e.load_state(held))));
  assert.equal(e.has_group('g'), true);
  const first = atSecond(t0, () => quietly(() => ok(e.save_state())));
  assert.equal(first, held);
  assert.equal(atSecond(t0 + 200, () => quietly(() => ok(e.save_state()))), held);
  const again = await fresh();
  atSecond(t0 + 200, () => ok(quietly(() => again.load_state(held))));
  assert.equal(atSecond(t0 + 200, () => quietly(() => ok(again.save_state()))), held);
});

test('malformed snapshots answer failures', async () => {
  const e = await fresh();
  for (const [input, prefix] of [
    ['', 'Invalid JSON: Error("EOF while parsing a value", line: 1, column: 0)'],
    ['{"credential_bytes":[]}', 'Invalid JSON: Error("missing field `signature_keypair_bytes`"'],
    ['{"credential_bytes":[],"signature_keypair_bytes":[],"groups_bytes":[]}', 'Failed to deserialize credential bundle: '],
  ]) {
    const r = quietly(() => e.load_state(input));
    assert.equal(r.success, false);
    assert.ok(r.error.startsWith(prefix), r.error);
  }
  assert.equal(e.is_initialized(), false);
});

// The snapshot reader's answers on altered snapshots: cuts, bad numbers in
// the byte arrays (leading zeros, out of range, signs, fractions), a missing
// or a trailing comma, bad escapes in a key. Each must fail where the fault
// is (the column is the place of the fault, counted from 1; a cut fails at
// its end) and leave the engine as it was.
test('altered snapshots fail where the fault is', async () => {
  const a = await peer('alice');
  const b = await peer('bob');
  ok(quietly(() => a.create_group('g')));
  const add = JSON.parse(quietly(() => ok(a.add_member('g', ok(b.generate_key_package())))));
  ok(quietly(() => b.process_welcome('g', add.welcome)));
  const snapshot = quietly(() => ok(a.save_state()));
  const e = await fresh();
  const answer = (input) => {
    const r = quietly(() => e.load_state(input));
    assert.equal(r.success, false, 'read: ' + input.slice(0, 60));
    return r.error;
  };
  const fault = (message, column) => `Invalid JSON: Error("${message}", line: 1, column: ${column})`;
  const elements = [...snapshot.matchAll(/(?<=[[,])\d+(?=[,\]])/g)];
  assert.ok(elements.length > 1000);
  let checked = 0;
  for (let i = 0; i < elements.length; i += i < 40 || elements.length - i < 40 ? 1 : 29) {
    const at = elements[i].index;
    const el = elements[i][0];
    const end = at + el.length;
    const before = snapshot.slice(0, at);
    const after = snapshot.slice(end);
    const last = snapshot[end] === ']';
    for (const [input, want] of [
      [before + '0' + el + after, fault('invalid number', at + 2)],
      [before + '256' + after, fault('invalid value: integer `256`, expected u8', at + 1)],
      [before + '-1' + after, fault('invalid value: integer `-1`, expected u8', at + 1)],
      [before + '2.5' + after, fault('invalid type: floating point `2.5`, expected u8', at + 1)],
      [before + el + ' 7' + after, fault('expected `,` or `]`', end + 2)],
      [before + el + ',' + after, fault(last ? 'trailing comma' : 'expected value', end + 2)],
      [before + el, fault('EOF while parsing a list', end)],
    ]) {
      assert.equal(answer(input), want, `element ${i} (${el}) at ${at}`);
      checked++;
    }
  }
  const key = snapshot.indexOf('"groups_bytes"');
  for (const [insert, want] of [
    ['\\x', fault('invalid escape', key + 4)],
    ['\\u12G4', fault('invalid escape', key + 7)],
    ['\\ud800', fault('unexpected end of hex escape', key + 9)],
  ]) {
    assert.equal(answer(snapshot.slice(0, key + 2) + insert + snapshot.slice(key + 2)), want, insert);
    checked++;
  }
  assert.ok(checked > 500);
  assert.equal(e.is_initialized(), false);
});
