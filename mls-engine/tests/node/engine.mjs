// Fresh engines of the WebAssembly build for the node tests.
// ZMLS_WASM may name another compiled module to test (same loader).
import { readFile } from 'node:fs/promises';
import { instantiateMls } from '../../src/lib/mls.js';

const wasmUrl = process.env.ZMLS_WASM ?? new URL('../../dist/mls_wasm_bg.wasm', import.meta.url);
let binary = null;

export async function freshEngine({ quiet = true } = {}) {
  binary ??= await readFile(wasmUrl);
  const saved = console.log;
  if (quiet) console.log = () => {};
  try {
    return await instantiateMls({ wasmBinary: binary });
  } finally {
    console.log = saved;
  }
}

// Runs fn with console.log silenced.
export function quietly(fn) {
  const saved = console.log;
  console.log = () => {};
  try {
    return fn();
  } finally {
    console.log = saved;
  }
}

export async function peer(name) {
  const e = await freshEngine();
  const r = quietly(() => e.init_mls(new TextEncoder().encode(name)));
  if (!r.success) throw new Error(r.error);
  return e;
}

export function ok(r) {
  if (!r.success) throw new Error('expected success, got ' + r.error);
  return r.data;
}

// Holds Date.now at the given second while fn runs.
export function atSecond(seconds, fn) {
  const saved = Date.now;
  Date.now = () => seconds * 1000 + 999;
  try {
    return fn();
  } finally {
    Date.now = saved;
  }
}
