// WebAssembly timings of the same calls as bench_native.cpp; prints JSON.
// ZMLS_WASM may name another compiled module (same loader). With
// ZMLS_CROSSINGS=1 it prints each call's crossings to JavaScript instead
// (../lib/crossings.mjs).
import { readFile } from 'node:fs/promises';
import { counting, crossings } from '../lib/crossings.mjs';
import { instantiateMls } from '../../mls-engine/src/lib/mls.js';

const bin = await readFile(process.env.ZMLS_WASM ?? new URL('../../mls-engine/dist/mls_wasm_bg.wasm', import.meta.url));
const log = console.log;
console.log = () => {};
const fresh = async (id) => {
  const e = await instantiateMls({ wasmBinary: bin });
  if (id) must(e.init_mls(new Uint8Array(id)));
  return e;
};
const must = (r) => {
  if (!r.success) throw new Error(r.error);
  return r.data;
};

const a = await fresh([97]);
const peer = await fresh([112]);
for (let i = 0; i < 200; i++) must(a.generate_key_package());
for (let i = 0; i < 50; i++) {
  const id = '00000000-0000-4000-8000-0000000000' + (10 + i);
  must(a.create_group(id));
  must(a.add_member(id, must(peer.generate_key_package())));
  for (let k = 0; k < 3; k++) must(a.encrypt_message(id, 'message'));
}
let snapshot = must(a.save_state());
let c0 = crossings();
let t0 = performance.now();
for (let i = 0; i < 10; i++) snapshot = must(a.save_state());
const save = (performance.now() - t0) / 10;
const saveCrossings = (crossings() - c0) / 10;
// As natively, where each load goes into a new engine in the same process
// and reuses the memory that the last one freed: the loads go into one
// instance, whose state each load replaces, after two untimed ones.
const e = await fresh();
for (let i = 0; i < 2; i++) must(e.load_state(snapshot));
c0 = crossings();
t0 = performance.now();
for (let i = 0; i < 10; i++) must(e.load_state(snapshot));
const load = (performance.now() - t0) / 10;
const loadCrossings = (crossings() - c0) / 10;
// A first load into a fresh instance also pays for growing and touching
// its memory; printed for reference, not compared.
const engines = [];
for (let i = 0; i < 10; i++) engines.push(await fresh());
t0 = performance.now();
for (const x of engines) must(x.load_state(snapshot));
const loadFresh = (performance.now() - t0) / 10;
console.log = log;
if (counting) console.log(JSON.stringify({ save_state_crossings: saveCrossings, load_state_crossings: loadCrossings }));
else console.log(JSON.stringify({ save_state_ms: save, load_state_ms: load, snapshot_bytes: snapshot.length,
  load_state_fresh_instance_ms: loadFresh }));
