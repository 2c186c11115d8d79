// Scenarios of the WebAssembly build: independent engines exchanging only
// the base64 texts that the front-end carries.
import test from 'node:test';
import assert from 'node:assert/strict';
import { freshEngine, peer, ok, quietly, atSecond } from './engine.mjs';

function shape(r, success) {
  assert.deepEqual(Object.keys(r).sort(), ['data', 'error', 'success']);
  assert.equal(r.success, success);
  if (success) {
    assert.equal(typeof r.data, 'string');
    assert.equal(r.error, undefined);
  } else {
    assert.equal(r.data, undefined);
    assert.equal(typeof r.error, 'string');
  }
}

async function pair() {
  const a = await peer('alice');
  const b = await peer('bob');
  ok(a.create_group('g'));
  const add = JSON.parse(ok(a.add_member('g', ok(b.generate_key_package()))));
  ok(b.process_welcome('g', add.welcome));
  return { a, b };
}

test('create, add, join and messages both ways', async () => {
  const a = await peer('alice');
  const b = await peer('bob');
  assert.equal(a.is_initialized(), true);
  const created = a.create_group('g1');
  shape(created, true);
  assert.equal(created.data, "Group 'g1' created");
  const kp = ok(b.generate_key_package());
  const addText = ok(a.add_member('g1', kp));
  assert.deepEqual(Object.keys(JSON.parse(addText)), ['welcome', 'commit']);
  const add = JSON.parse(addText);
  assert.equal(ok(b.process_welcome('conv', add.welcome)), "Joined group 'conv'");
  for (const [e, id] of [[a, 'g1'], [b, 'conv']]) {
    assert.equal(ok(e.get_group_epoch(id)), '1');
    assert.equal(ok(e.get_group_member_count(id)), '2');
    assert.equal(e.has_group(id), true);
  }
  for (const text of ['hello', '', 'ünïcødé ✓ 😀']) {
    assert.equal(ok(b.decrypt_message('conv', ok(a.encrypt_message('g1', text)))), text);
    assert.equal(ok(a.decrypt_message('g1', ok(b.encrypt_message('conv', text)))), text);
  }
  const ctx = new Uint8Array([1, 2, 3]);
  const secret = ok(a.export_group_secret('g1', 'label', ctx, 32));
  assert.equal(secret.length, 44);
  assert.equal(ok(b.export_group_secret('conv', 'label', ctx, 32)), secret);
});

test('a decryption names its sender and refuses another than the expected one', async () => {
  const a = await peer('alice');
  const others = await Promise.all(['bob', 'carol'].map(peer));
  ok(a.create_group('g'));
  const kps = others.map((o) => ok(o.generate_key_package()));
  const add = JSON.parse(quietly(() => ok(a.add_members_batch('g', JSON.stringify(kps)))));
  for (const o of others) ok(o.process_welcome('g', add.welcome));
  const [bob, carol] = others;
  const hex = (s) => Buffer.from(s).toString('hex');
  const ct = ok(carol.encrypt_message('g', 'from carol: a:b'));

  const refused = bob.decrypt_message('g', ct, hex('alice'));
  shape(refused, false);
  assert.equal(refused.error, 'Failed to process message: SenderMismatch');
  // The refused reading used up no key.
  const read = bob.decrypt_message('g', ct, hex('carol'));
  assert.deepEqual(Object.keys(read), ['success', 'data', 'error', 'sender', 'epoch', 'generation']);
  assert.equal(read.data, 'from carol: a:b');
  assert.equal(read.sender, hex('carol'));
  const unchecked = a.decrypt_message('g', ct);
  assert.equal(unchecked.sender, hex('carol'));
  assert.equal(unchecked.data, 'from carol: a:b');
  shape(a.decrypt_message('g', ct), false);
});

test('a batch add of three', async () => {
  const a = await peer('alice');
  const others = await Promise.all(['bob', 'carol', 'dave'].map(peer));
  ok(a.create_group('g'));
  const kps = others.map((o) => ok(o.generate_key_package()));
  const add = JSON.parse(quietly(() => ok(a.add_members_batch('g', JSON.stringify(kps)))));
  assert.equal(ok(a.get_group_member_count('g')), '4');
  for (const o of others) ok(o.process_welcome('g', add.welcome));
  const hex = (s) => Buffer.from(s).toString('hex');
  // Every member reads the identities of the group's leaves, the creator's first.
  const identities = [hex('alice'), ...['bob', 'carol', 'dave'].map(hex)];
  for (const e of [a, ...others]) assert.deepEqual(JSON.parse(ok(e.get_group_members('g'))), identities);
  assert.equal(a.get_group_members('nope').error, 'Group not found');
  const ct = ok(others[1].encrypt_message('g', 'from carol'));
  for (const e of [a, others[0], others[2]]) assert.equal(ok(e.decrypt_message('g', ct)), 'from carol');
  assert.equal(quietly(() => a.add_members_batch('g', '[]')).error, 'No key packages provided');
});

test('out-of-order messages within the tolerance of 256, refused beyond it', async () => {
  const { a, b } = await pair();
  const m = [];
  for (let i = 0; i < 258; i++) m.push(ok(a.encrypt_message('g', 'm' + i)));
  // The newest first, then every one before it, newest to oldest: the
  // tolerance of 256 generations holds the one read and the 255 before it.
  assert.equal(ok(b.decrypt_message('g', m[255])), 'm255');
  for (let i = 254; i >= 0; i--) assert.equal(ok(b.decrypt_message('g', m[i])), 'm' + i);
  const again = b.decrypt_message('g', m[0]);
  shape(again, false);
  assert.match(again.error, /UnableToDecrypt\(SecretTreeError\(SecretReuseError\)\)/);

  const c = await pair();
  const n = [];
  for (let i = 0; i < 258; i++) n.push(ok(c.a.encrypt_message('g', 'n' + i)));
  assert.equal(ok(c.b.decrypt_message('g', n[257])), 'n257');
  assert.equal(
    c.b.decrypt_message('g', n[1]).error,
    'Failed to parse message: ValidationError(UnableToDecrypt(SecretTreeError(TooDistantInThePast)))',
  );
  assert.equal(ok(c.b.decrypt_message('g', n[2])), 'n2');
});

test('a decryption gives the epoch and the sender generation it was encrypted under', async () => {
  const { a, b } = await pair();
  const m = [0, 1, 2].map((i) => ok(a.encrypt_message('g', 'm' + i)));
  const read = [2, 0, 1].map((i) => b.decrypt_message('g', m[i]));
  assert.deepEqual(read.map((r) => [r.data, r.epoch, r.generation]), [['m2', 1, 2], ['m0', 1, 0], ['m1', 1, 1]]);
  // Colons in the text stay in the text.
  const r = a.decrypt_message('g', ok(b.encrypt_message('g', '1:2:3')));
  assert.deepEqual([r.data, r.epoch, r.generation], ['1:2:3', 1, 0]);
});

test('a group saved with the earlier tolerance of 5 keeps 256 late keys once loaded', async () => {
  const { a, b } = await pair();
  const snapshot = JSON.parse(quietly(() => ok(b.save_state())));
  const dec = (v) => new TextDecoder().decode(Uint8Array.from(v));
  const enc = (t) => Array.from(new TextEncoder().encode(t));
  for (const entry of snapshot.serialized_groups) {
    const doc = dec(entry[1]);
    assert.match(doc, /"out_of_order_tolerance":256,"maximum_forward_distance":1000/);
    entry[1] = enc(doc.replace('"out_of_order_tolerance":256', '"out_of_order_tolerance":5'));
  }
  const older = await freshEngine();
  ok(quietly(() => older.load_state(JSON.stringify(snapshot))));
  const m = [];
  for (let i = 0; i < 40; i++) m.push(ok(a.encrypt_message('g', 'm' + i)));
  assert.equal(ok(older.decrypt_message('g', m[39])), 'm39');
  for (let i = 0; i < 39; i++) assert.equal(ok(older.decrypt_message('g', m[i])), 'm' + i);
  // The next save writes the new setting.
  const saved = JSON.parse(quietly(() => ok(older.save_state())));
  for (const entry of saved.serialized_groups) assert.match(dec(entry[1]), /"out_of_order_tolerance":256,/);
});

test('another epoch names WrongEpoch, tampering names AeadError', async () => {
  const { a, b } = await pair();
  const c = await peer('carol');
  const old = ok(a.encrypt_message('g', 'epoch 1'));
  const add = JSON.parse(ok(a.add_member('g', ok(c.generate_key_package()))));
  ok(c.process_welcome('g', add.welcome));
  assert.equal(c.decrypt_message('g', old).error, 'Failed to parse message: ValidationError(WrongEpoch)');
  assert.equal(b.decrypt_message('g', add.commit).error, 'Received commit, not application message');
  assert.equal(ok(b.get_group_epoch('g')), '1');

  const genuine = ok(a.encrypt_message('g', 'epoch 2'));
  const tampered = Buffer.from(genuine, 'base64');
  tampered[tampered.length - 1] ^= 1;
  assert.equal(
    c.decrypt_message('g', tampered.toString('base64')).error,
    'Failed to parse message: ValidationError(UnableToDecrypt(AeadError))',
  );
  // The damaged copy used up no key: the genuine message reads, once.
  assert.equal(ok(c.decrypt_message('g', genuine)), 'epoch 2');
  assert.equal(
    c.decrypt_message('g', genuine).error,
    'Failed to parse message: ValidationError(UnableToDecrypt(SecretTreeError(SecretReuseError)))',
  );
});

test('copies of a message damaged after the sender data leave the genuine one readable', async () => {
  const { a, b } = await pair();
  // The first 32 bytes of the content are the sender-data sample; any
  // later byte leaves the sender data readable.
  for (const fromEnd of [0, 15, 16, 40]) {
    const genuine = ok(a.encrypt_message('g', 'genuine ' + fromEnd));
    const copy = Buffer.from(genuine, 'base64');
    copy[copy.length - 1 - fromEnd] ^= 0x80;
    assert.equal(
      b.decrypt_message('g', copy.toString('base64')).error,
      'Failed to parse message: ValidationError(UnableToDecrypt(AeadError))',
    );
    assert.equal(ok(b.decrypt_message('g', genuine)), 'genuine ' + fromEnd);
  }
});

test('adding a current member names ExistingIdentityAddProposal', async () => {
  const { a, b } = await pair();
  const r = a.add_member('g', ok(b.generate_key_package()));
  shape(r, false);
  assert.equal(
    r.error,
    'Failed to add member: CreateCommitError(ProposalValidationError(ExistingIdentityAddProposal))',
  );
  assert.equal(ok(a.get_group_epoch('g')), '1');
  assert.equal(ok(a.get_group_member_count('g')), '2');
});

test('key-package lifetime bounds are exclusive whole seconds', async () => {
  const t0 = 1_700_000_000;
  const b = await peer('bob');
  const kp = atSecond(t0, () => ok(b.generate_key_package()));
  const cases = [
    [t0 - 3600, false],
    [t0 - 3599, true],
    [t0 + 7257599, true],
    [t0 + 7257600, false],
  ];
  for (const [now, accepted] of cases) {
    const a = await peer('alice');
    const r = atSecond(now, () => {
      ok(a.create_group('g'));
      return a.add_member('g', kp);
    });
    if (accepted) shape(r, true);
    else assert.equal(r.error, 'Invalid key package: DecodingError("Invalid")', String(now));
  }
});

test("a key package's reference is the one the Welcome addresses", async () => {
  const { createHmac } = await import('node:crypto');
  const a = await peer('alice');
  const b = await peer('bob');
  ok(a.create_group('g'));
  const kp = ok(b.generate_key_package());
  const bytes = Buffer.from(kp, 'base64');
  // Expand(Extract("", bytes), "MLS 1.0 ref", 16), by hand.
  const prk = createHmac('sha256', Buffer.alloc(32)).update(bytes).digest();
  const ref = createHmac('sha256', prk).update(Buffer.concat([Buffer.from('MLS 1.0 ref'), Buffer.from([1])]))
    .digest().subarray(0, 16);
  const welcome = Buffer.from(JSON.parse(ok(a.add_member('g', kp))).welcome, 'base64');
  // version (1) + suite (2) + secrets length (4), then the first reference.
  assert.deepEqual(welcome.subarray(7, 23), ref);
});

test('answers before initialisation and fixed texts', async () => {
  const e = await freshEngine();
  assert.equal(e.is_initialized(), false);
  assert.equal(e.has_group('g'), false);
  for (const r of [e.generate_key_package(), e.create_group('g')]) {
    shape(r, false);
    assert.equal(r.error, 'MLS not initialized');
  }
  assert.equal(e.save_state().error, 'No credential to save');
  assert.equal(e.get_group_epoch('g').error, 'Group not found');
  assert.equal(e.decrypt_message('g', 'Zg').error, 'Invalid base64: InvalidPadding');
  assert.equal(e.export_group_secret('g', 'l', new Uint8Array(), 32).error, 'Group not found');
  assert.match(e.greet(), /MLS/);
  assert.equal(quietly(() => e.init_panic_hook()), undefined);
  const bad = quietly(() => e.add_members_batch('g', 'not json'));
  assert.match(bad.error, /^Invalid JSON array: Error\(".*", line: 1, column: \d+\)$/);
});

test('exporter lengths that HKDF cannot give fail with KeyLengthTooLong', async () => {
  const e = await peer('alice');
  ok(e.create_group('g'));
  for (const n of [8161, 65536]) {
    assert.equal(e.export_group_secret('g', 'l', new Uint8Array(), n).error, 'Failed to export: KeyLengthTooLong');
  }
  assert.equal(Buffer.from(ok(e.export_group_secret('g', 'l', new Uint8Array(), 8160)), 'base64').length, 8160);
});

test('garbage input never aborts the module', async () => {
  const e = await peer('alice');
  ok(e.create_group('g'));
  const kp = Buffer.from(ok(e.generate_key_package()), 'base64');
  for (let n = 0; n < kp.length; n += 5) {
    const cut = kp.subarray(0, n).toString('base64');
    for (const r of [e.add_member('g', cut), e.process_welcome('g', cut), e.decrypt_message('g', cut)]) {
      shape(r, false);
    }
  }
  // The module still works afterwards.
  ok(e.encrypt_message('g', 'still alive'));
});
