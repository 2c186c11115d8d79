// Size of a receiver's saved MLS state (the text the vault stores) in a
// one-to-one group, after reading its peer's messages in order and out of
// order. ZMLS_WASM may name another compiled module (same loader), to compare
// builds. Prints JSON: characters of the snapshot per case.
// Run: node bench/mls-state/state_size.mjs
import { readFile } from 'node:fs/promises';
import { instantiateMls } from '../../mls-engine/src/lib/mls.js';

const bin = await readFile(process.env.ZMLS_WASM ?? new URL('../../mls-engine/dist/mls_wasm_bg.wasm', import.meta.url));
const log = console.log;
console.log = () => {};
const must = (r) => {
  if (!r.success) throw new Error(r.error);
  return r.data;
};
async function pair() {
  const a = await instantiateMls({ wasmBinary: bin });
  const b = await instantiateMls({ wasmBinary: bin });
  must(a.init_mls(new Uint8Array([97])));
  must(b.init_mls(new Uint8Array([98])));
  must(a.create_group('g'));
  must(b.process_welcome('g', JSON.parse(must(a.add_member('g', must(b.generate_key_package())))).welcome));
  return { a, b };
}
const size = (e) => must(e.save_state()).length;

const out = {};
{
  const { b } = await pair();
  out.joined = size(b);
}
for (const n of [10, 300]) {
  const { a, b } = await pair();
  for (let i = 0; i < n; i++) must(b.decrypt_message('g', must(a.encrypt_message('g', 'x'))));
  out[`read_${n}_in_order`] = size(b);
}
for (const skipped of [4, 100, 255]) {
  // The newest read first: the keys of every skipped generation are kept.
  const { a, b } = await pair();
  const m = [];
  for (let i = 0; i <= skipped; i++) m.push(must(a.encrypt_message('g', 'x')));
  must(b.decrypt_message('g', m[skipped]));
  out[`newest_first_${skipped}_skipped_kept`] = size(b);
  for (let i = 0; i < skipped; i++) b.decrypt_message('g', m[i]);
  out[`newest_first_${skipped}_skipped_then_read`] = size(b);
}
log(JSON.stringify(out, null, 1));
