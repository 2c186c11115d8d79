// SHA-256 (FIPS 180-4) of many messages of one shape: a fixed prefix, a
// decimal counter, a fixed suffix, the shape of a serialised event whose
// nonce tag is being searched. The blocks of the prefix before the counter
// are hashed once. Every block after the last one the counter touches holds
// the same bytes for every counter of one width, so its message schedule
// (with the round constants added) is expanded once per width; a try expands
// only the one or two blocks holding the counter, then runs the rounds of
// every block from there to the end. Plain 32-bit integer arithmetic, which
// the page's runtime compiles well in its workers.

export const K = Int32Array.from([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01,
  0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc,
  0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
  0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08,
  0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
  0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);
const IV = Int32Array.from([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);

/** The schedule of the block of `bytes` at `at` (64 bytes), each word with its round constant added, into `kw` at `out`. */
function expandBlock(bytes: Uint8Array, at: number, kw: Int32Array, out: number, w: Int32Array): void {
  for (let t = 0; t < 16; t++) {
    const i = at + 4 * t;
    w[t] = (bytes[i] << 24) | (bytes[i + 1] << 16) | (bytes[i + 2] << 8) | bytes[i + 3];
  }
  for (let t = 16; t < 64; t++) {
    const x = w[t - 15];
    const y = w[t - 2];
    const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
    const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
    w[t] = (w[t - 16] + s0 + w[t - 7] + s1) | 0;
  }
  for (let t = 0; t < 64; t++) kw[out + t] = (w[t] + K[t]) | 0;
}

/**
 * The 64 rounds of one block, whose schedule plus constants is `kw` at `at`,
 * over `state`; eight rounds a turn, the working words renamed instead of
 * moved, choice and majority in their forms of fewest operations.
 */
function rounds(state: Int32Array, kw: Int32Array, at: number): void {
  let a = state[0];
  let b = state[1];
  let c = state[2];
  let d = state[3];
  let e = state[4];
  let f = state[5];
  let g = state[6];
  let h = state[7];
  for (let t = at; t < at + 64; t += 8) {
    h = (h + ((((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7))) + (g ^ (e & (f ^ g))) + kw[t + 0])) | 0;
    d = (d + h) | 0;
    h = (h + ((((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10))) + ((a & b) | (c & (a | b))))) | 0;
    g = (g + ((((d >>> 6) | (d << 26)) ^ ((d >>> 11) | (d << 21)) ^ ((d >>> 25) | (d << 7))) + (f ^ (d & (e ^ f))) + kw[t + 1])) | 0;
    c = (c + g) | 0;
    g = (g + ((((h >>> 2) | (h << 30)) ^ ((h >>> 13) | (h << 19)) ^ ((h >>> 22) | (h << 10))) + ((h & a) | (b & (h | a))))) | 0;
    f = (f + ((((c >>> 6) | (c << 26)) ^ ((c >>> 11) | (c << 21)) ^ ((c >>> 25) | (c << 7))) + (e ^ (c & (d ^ e))) + kw[t + 2])) | 0;
    b = (b + f) | 0;
    f = (f + ((((g >>> 2) | (g << 30)) ^ ((g >>> 13) | (g << 19)) ^ ((g >>> 22) | (g << 10))) + ((g & h) | (a & (g | h))))) | 0;
    e = (e + ((((b >>> 6) | (b << 26)) ^ ((b >>> 11) | (b << 21)) ^ ((b >>> 25) | (b << 7))) + (d ^ (b & (c ^ d))) + kw[t + 3])) | 0;
    a = (a + e) | 0;
    e = (e + ((((f >>> 2) | (f << 30)) ^ ((f >>> 13) | (f << 19)) ^ ((f >>> 22) | (f << 10))) + ((f & g) | (h & (f | g))))) | 0;
    d = (d + ((((a >>> 6) | (a << 26)) ^ ((a >>> 11) | (a << 21)) ^ ((a >>> 25) | (a << 7))) + (c ^ (a & (b ^ c))) + kw[t + 4])) | 0;
    h = (h + d) | 0;
    d = (d + ((((e >>> 2) | (e << 30)) ^ ((e >>> 13) | (e << 19)) ^ ((e >>> 22) | (e << 10))) + ((e & f) | (g & (e | f))))) | 0;
    c = (c + ((((h >>> 6) | (h << 26)) ^ ((h >>> 11) | (h << 21)) ^ ((h >>> 25) | (h << 7))) + (b ^ (h & (a ^ b))) + kw[t + 5])) | 0;
    g = (g + c) | 0;
    c = (c + ((((d >>> 2) | (d << 30)) ^ ((d >>> 13) | (d << 19)) ^ ((d >>> 22) | (d << 10))) + ((d & e) | (f & (d | e))))) | 0;
    b = (b + ((((g >>> 6) | (g << 26)) ^ ((g >>> 11) | (g << 21)) ^ ((g >>> 25) | (g << 7))) + (a ^ (g & (h ^ a))) + kw[t + 6])) | 0;
    f = (f + b) | 0;
    b = (b + ((((c >>> 2) | (c << 30)) ^ ((c >>> 13) | (c << 19)) ^ ((c >>> 22) | (c << 10))) + ((c & d) | (e & (c | d))))) | 0;
    a = (a + ((((f >>> 6) | (f << 26)) ^ ((f >>> 11) | (f << 21)) ^ ((f >>> 25) | (f << 7))) + (h ^ (f & (g ^ h))) + kw[t + 7])) | 0;
    e = (e + a) | 0;
    a = (a + ((((b >>> 2) | (b << 30)) ^ ((b >>> 13) | (b << 19)) ^ ((b >>> 22) | (b << 10))) + ((b & c) | (d & (b | c))))) | 0;
  }
  state[0] = (state[0] + a) | 0;
  state[1] = (state[1] + b) | 0;
  state[2] = (state[2] + c) | 0;
  state[3] = (state[3] + d) | 0;
  state[4] = (state[4] + e) | 0;
  state[5] = (state[5] + f) | 0;
  state[6] = (state[6] + g) | 0;
  state[7] = (state[7] + h) | 0;
}

/** Leading zero bits of a state read as the big-endian digest. */
export function leadingZeroBits(state: Int32Array): number {
  let bits = 0;
  for (let i = 0; i < 8; i++) {
    const z = Math.clz32(state[i]);
    bits += z;
    if (z < 32) break;
  }
  return bits;
}

export function stateBytes(state: Int32Array): Uint8Array {
  const out = new Uint8Array(32);
  for (let i = 0; i < 8; i++) {
    out[4 * i] = state[i] >>> 24;
    out[4 * i + 1] = state[i] >>> 16;
    out[4 * i + 2] = state[i] >>> 8;
    out[4 * i + 3] = state[i];
  }
  return out;
}

/** The message's end for counters of one width: the blocks from the one the counter starts in. */
export interface Tail {
  width: number;
  /** The blocks that hold the counter (one or two), with the counter's bytes written in for each try. */
  open: Uint8Array;
  /** Blocks in `open`. */
  openBlocks: number;
  /** Where the counter's digits start in `open`. */
  at: number;
  /** Schedule plus constants of each block after `open`. */
  fixed: Int32Array;
}

export interface CounterHasher {
  /** SHA-256 of prefix ‖ decimal counter ‖ suffix. */
  digest(counter: number): Uint8Array;
  /** The first counter of [start, start + count) whose digest has at least `target` leading zero bits, or null. */
  search(target: number, start: number, count: number): { counter: number; hash: Uint8Array } | null;
}

/** What every try of one prefix and suffix shares: the state after the prefix's whole blocks, the tail of each counter width. */
export interface CounterPlan {
  mid: Int32Array;
  tail(width: number): Tail;
}

export function createCounterPlan(prefix: Uint8Array, suffix: Uint8Array): CounterPlan {
  const w = new Int32Array(64);
  const kw = new Int32Array(64);
  const mid = IV.slice();
  const whole = Math.floor(prefix.length / 64);
  for (let i = 0; i < whole; i++) {
    expandBlock(prefix, 64 * i, kw, 0, w);
    rounds(mid, kw, 0);
  }
  const rest = prefix.subarray(64 * whole);
  const tails = new Map<number, Tail>();

  function tail(width: number): Tail {
    let t = tails.get(width);
    if (t) return t;
    const length = prefix.length + width + suffix.length;
    const total = Math.ceil((length - 64 * whole + 9) / 64) * 64;
    const bytes = new Uint8Array(total);
    bytes.set(rest, 0);
    bytes.set(suffix, rest.length + width);
    bytes[length - 64 * whole] = 0x80;
    // The length in bits, big-endian in the last 8 bytes (exact below 2^53).
    const bits = length * 8;
    const high = Math.floor(bits / 2 ** 32);
    const low = bits >>> 0;
    for (let i = 0; i < 4; i++) {
      bytes[total - 8 + i] = (high >>> (24 - 8 * i)) & 0xff;
      bytes[total - 4 + i] = (low >>> (24 - 8 * i)) & 0xff;
    }
    const openBlocks = Math.floor((rest.length + width - 1) / 64) + 1;
    const blocks = total / 64;
    const fixed = new Int32Array(64 * (blocks - openBlocks));
    for (let i = openBlocks; i < blocks; i++) expandBlock(bytes, 64 * i, fixed, 64 * (i - openBlocks), w);
    t = { width, open: bytes.slice(0, 64 * openBlocks), openBlocks, at: rest.length, fixed };
    tails.set(width, t);
    return t;
  }
  return { mid, tail };
}

/** Counters up to 2^53, written in decimal, as in a nonce tag. */
export function createCounterHasher(prefix: Uint8Array, suffix: Uint8Array): CounterHasher {
  const w = new Int32Array(64);
  const kw = new Int32Array(64);
  const { mid, tail } = createCounterPlan(prefix, suffix);
  const state = new Int32Array(8);
  const digits = new Uint8Array(16);

  /** Hashes one counter into `state`. */
  function hash(counter: number): void {
    let n = counter;
    let i = digits.length;
    do {
      const q = Math.floor(n / 10);
      digits[--i] = 48 + (n - q * 10);
      n = q;
    } while (n > 0);
    const t = tail(digits.length - i);
    t.open.set(digits.subarray(i), t.at);
    state.set(mid);
    for (let b = 0; b < t.openBlocks; b++) {
      expandBlock(t.open, 64 * b, kw, 0, w);
      rounds(state, kw, 0);
    }
    const fixed = t.fixed;
    for (let at = 0; at < fixed.length; at += 64) rounds(state, fixed, at);
  }

  return {
    digest(counter) {
      hash(counter);
      return stateBytes(state);
    },
    search(target, start, count) {
      const end = start + count;
      for (let c = start; c < end; c++) {
        hash(c);
        if (leadingZeroBits(state) >= target) return { counter: c, hash: stateBytes(state) };
      }
      return null;
    },
  };
}
