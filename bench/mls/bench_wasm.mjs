// WebAssembly timings of the same operations as bench_native.cpp; prints JSON.
// With ZMLS_CROSSINGS=1 it prints each operation's crossings to JavaScript
// instead (../lib/crossings.mjs).
import { readFile } from 'node:fs/promises';
import { counting, crossings } from '../lib/crossings.mjs';
import { instantiateMls } from '../../mls-engine/src/lib/mls.js';

const bin = await readFile(new URL('../../mls-engine/dist/mls_wasm_bg.wasm', import.meta.url));
const log = console.log;
console.log = () => {};
const fresh = async (id) => {
  const e = await instantiateMls({ wasmBinary: bin });
  must(e.init_mls(new Uint8Array(id)));
  return e;
};
const must = (r) => {
  if (!r.success) throw new Error(r.error);
  return r.data;
};
const perOpUs = (iters, fn) => {
  const c0 = crossings();
  const t0 = performance.now();
  for (let i = 0; i < iters; i++) fn(i);
  const t = performance.now() - t0;
  return counting ? (crossings() - c0) / iters : (t * 1000) / iters;
};

const out = {};
const a = await fresh([97]);
const b = await fresh([98]);
// Each measure follows a few untimed runs of the same operation.
for (let i = 0; i < 20; i++) must(b.generate_key_package());
out.key_package = perOpUs(200, () => must(b.generate_key_package()));

const rounds = 20;
const batches = [];
for (let r = 0; r < rounds; r++) {
  const kps = [];
  for (let i = 0; i < 10; i++) kps.push(must((await fresh([r, i])).generate_key_package()));
  batches.push(JSON.stringify(kps));
}
must(a.create_group('warm'));
must(a.add_members_batch('warm', batches[0]));
out.batch_add_10 = perOpUs(rounds, (r) => {
  must(a.create_group('g' + r));
  must(a.add_members_batch('g' + r, batches[r]));
});

must(a.create_group('m'));
const add = JSON.parse(must(a.add_member('m', must(b.generate_key_package()))));
must(b.process_welcome('m', add.welcome));
const text = 'x'.repeat(1024);
for (let i = 0; i < 50; i++) must(b.decrypt_message('m', must(a.encrypt_message('m', text))));
const n = 900;
const cts = [];
out.encrypt_1k = perOpUs(n, (i) => { cts[i] = must(a.encrypt_message('m', text)); });
out.decrypt_1k = perOpUs(n, (i) => must(b.decrypt_message('m', cts[i])));
log(JSON.stringify(counting ? Object.fromEntries(Object.entries(out).map(([k, v]) => [k + '_crossings', v])) : out));
