// The counter hasher of pow-sha256.ts on WebAssembly's 128-bit vectors: four
// counters a vector, one per lane, the same midstate and per-width tails.
// The module is written here as bytes (no build step, nothing evaluated from
// text): one function hashing a batch of vectors whose blocks that hold the
// counter were laid out by the caller, lane by lane, and writing each
// vector's final state. The caller writes only the words the digits touch,
// reads the states and takes the first hit in counter order.
import { createCounterPlan, K, leadingZeroBits, stateBytes, type CounterHasher, type Tail } from "./pow-sha256";

// ---- the module's bytes -------------------------------------------------

function uleb(n: number): number[] {
  const out: number[] = [];
  do {
    let b = n & 0x7f;
    n >>>= 7;
    if (n !== 0) b |= 0x80;
    out.push(b);
  } while (n !== 0);
  return out;
}

function sleb(n: number): number[] {
  const out: number[] = [];
  for (;;) {
    const b = n & 0x7f;
    n >>= 7;
    if ((n === 0 && (b & 0x40) === 0) || (n === -1 && (b & 0x40) !== 0)) {
      out.push(b);
      return out;
    }
    out.push(b | 0x80);
  }
}

const I32 = 0x7f;
const V128 = 0x7b;

// Addresses of the module's memory (bytes).
/** The state after the prefix's whole blocks, each word in all four lanes. */
const MID = 0;
/** Schedule plus constants of the block being hashed that holds the counter. */
const SCRATCH = 128;
/** Schedule plus constants of the blocks after the counter, each word in all four lanes. */
export const FIXED = 2048;

// Locals of the function: the parameters, then counters and pointers, then vectors.
const NVEC = 0;
const OPEN = 1;
const NFIXED = 2;
const IN = 3;
const OUT = 4;
const V = 5;
const B = 6;
const P = 7;
const S0 = 8; // eight chained-state vectors
const A0 = 16; // eight working vectors
const W0 = 24; // sixteen schedule vectors

function moduleBytes(): Uint8Array<ArrayBuffer> {
  const c: number[] = [];
  const op = (...b: number[]) => c.push(...b);
  const simd = (code: number) => op(0xfd, ...uleb(code));
  const get = (l: number) => op(0x20, ...uleb(l));
  const set = (l: number) => op(0x21, ...uleb(l));
  const i32 = (n: number) => op(0x41, ...sleb(n));
  const load = (offset: number) => (simd(0x00), op(4, ...uleb(offset)));
  const store = (offset: number) => (simd(0x0b), op(4, ...uleb(offset)));
  const add = () => simd(0xae);
  const xor = () => simd(0x51);
  const or = () => simd(0x50);
  const select = () => simd(0x52);
  // A left shift by a constant as a product with 2^n: the webview's compiler
  // turns a vector shift into several instructions, a product into one, and
  // the rounds spend most of their time in rotations.
  const shl = (n: number) => (splatConst(2 ** n >>> 0), simd(0xb5));
  const shr = (n: number) => (i32(n), simd(0xad));
  const splatConst = (v: number) => {
    simd(0x0c);
    for (let l = 0; l < 4; l++) op(v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, (v >>> 24) & 0xff);
  };
  const rotr = (l: number, n: number) => {
    get(l);
    shr(n);
    get(l);
    shl(32 - n);
    or();
  };
  const sigma = (l: number, r1: number, r2: number, r3: number, shift: boolean) => {
    rotr(l, r1);
    rotr(l, r2);
    xor();
    if (shift) {
      get(l);
      shr(r3);
    } else rotr(l, r3);
    xor();
  };
  const incr = (l: number, n: number) => {
    get(l);
    i32(n);
    op(0x6a);
    set(l);
  };

  /** The 64 rounds over the schedule at P, then the state's sum. */
  const compress = () => {
    for (let i = 0; i < 8; i++) (get(S0 + i), set(A0 + i));
    const r = [0, 1, 2, 3, 4, 5, 6, 7].map((i) => A0 + i); // a..h
    for (let t = 0; t < 64; t++) {
      const [a, b, cc, d, e, f, g, h] = r;
      // h += Σ1(e) + Ch(e, f, g) + k[t] + w[t]; d += h
      get(h);
      sigma(e, 6, 11, 25, false);
      add();
      get(f);
      get(g);
      get(e);
      select();
      add();
      get(P);
      load(16 * t);
      add();
      op(0x22, ...uleb(h)); // tee
      get(d);
      add();
      set(d);
      // h += Σ0(a) + Maj(a, b, c)
      get(h);
      sigma(a, 2, 13, 22, false);
      add();
      get(cc);
      get(a);
      get(a);
      get(b);
      xor();
      select();
      add();
      set(h);
      r.unshift(r.pop()!);
    }
    for (let i = 0; i < 8; i++) (get(S0 + i), get(A0 + i), add(), set(S0 + i));
  };

  /** The schedule of the block at IN, each word with its constant, into SCRATCH. */
  const expand = () => {
    for (let t = 0; t < 64; t++) {
      const w = W0 + (t % 16);
      if (t < 16) {
        get(IN);
        load(16 * t);
        set(w);
      } else {
        get(w); // w[t - 16]
        sigma(W0 + ((t - 15) % 16), 7, 18, 3, true);
        add();
        get(W0 + ((t - 7) % 16));
        add();
        sigma(W0 + ((t - 2) % 16), 17, 19, 10, true);
        add();
        set(w);
      }
      i32(0);
      get(w);
      splatConst(K[t]);
      add();
      store(SCRATCH + 16 * t);
    }
  };

  const blockLoop = (body: () => void, count: number) => {
    i32(0);
    set(B);
    op(0x02, 0x40, 0x03, 0x40); // block, loop
    get(B);
    get(count);
    op(0x4f, 0x0d, 1); // i32.ge_u, br_if 1
    body();
    incr(B, 1);
    op(0x0c, 0, 0x0b, 0x0b); // br 0, end, end
  };

  i32(0);
  set(V);
  op(0x02, 0x40, 0x03, 0x40);
  get(V);
  get(NVEC);
  op(0x4f, 0x0d, 1);
  for (let i = 0; i < 8; i++) (i32(0), load(MID + 16 * i), set(S0 + i));
  blockLoop(() => {
    expand();
    i32(SCRATCH);
    set(P);
    compress();
    incr(IN, 256);
  }, OPEN);
  i32(FIXED);
  set(P);
  blockLoop(() => {
    compress();
    incr(P, 1024);
  }, NFIXED);
  for (let i = 0; i < 8; i++) (get(OUT), get(S0 + i), store(16 * i));
  incr(OUT, 128);
  incr(V, 1);
  op(0x0c, 0, 0x0b, 0x0b);

  const body = [0x02, 3, I32, 32, V128, ...c, 0x0b]; // locals: 3 × i32, 32 × v128
  const section = (id: number, content: number[]) => [id, ...uleb(content.length), ...content];
  const name = (s: string) => [s.length, ...Array.from(s, (ch) => ch.charCodeAt(0))];
  return Uint8Array.from([
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,
    ...section(1, [1, 0x60, 5, I32, I32, I32, I32, I32, 0]),
    ...section(3, [1, 0]),
    ...section(5, [1, 0, 1]),
    ...section(7, [2, ...name("m"), 2, 0, ...name("run"), 0, 0]),
    ...section(10, [1, ...uleb(body.length), ...body]),
  ]);
}

let compiled: WebAssembly.Module | null | undefined;

/** The module, or null where the runtime has no WebAssembly, no vectors, or a policy that refuses to compile. */
export function simdModule(): WebAssembly.Module | null {
  if (compiled !== undefined) return compiled;
  compiled = null;
  try {
    const wasm = (globalThis as { WebAssembly?: typeof WebAssembly }).WebAssembly;
    const bytes = moduleBytes();
    if (wasm && wasm.validate(bytes)) compiled = new wasm.Module(bytes);
  } catch {
    compiled = null;
  }
  return compiled;
}

// ---- the hasher -----------------------------------------------------------

/** Vectors hashed a call (four counters each). */
const BATCH = 256;

interface Engine {
  memory: WebAssembly.Memory;
  run: (nvec: number, open: number, fixed: number, input: number, output: number) => void;
  /** The hasher whose tail the memory holds. */
  owner: object | null;
}

// One instance per thread, shared by every hasher made in it (a memory per
// search would leave each worker a reservation per mined wrap until the
// collector runs): a hasher lays its tail out again when another used it
// since. A search runs to its end without giving the thread away.
let engine: Engine | null = null;

function sharedEngine(module: WebAssembly.Module): Engine | null {
  if (engine) return engine;
  try {
    const instance = new WebAssembly.Instance(module, {});
    engine = {
      memory: instance.exports.m as WebAssembly.Memory,
      run: instance.exports.run as Engine["run"],
      owner: null,
    };
  } catch {
    return null;
  }
  return engine;
}

/** The counter hasher on vectors, or null where the module is not available. */
export function createSimdCounterHasher(prefix: Uint8Array, suffix: Uint8Array): CounterHasher | null {
  const module = simdModule();
  const found = module && sharedEngine(module);
  if (!found) return null;
  const shared: Engine = found;
  const { memory, run } = shared;
  const { mid, tail } = createCounterPlan(prefix, suffix);
  const me = {};

  let mem = new Int32Array(memory.buffer);
  let loaded: Tail | null = null;
  let inBase = 0;
  let outBase = 0;

  /** Lays out a width's tail: its fixed blocks, and its open blocks' words in every lane of every vector. */
  function load(t: Tail): void {
    if (loaded === t && shared.owner === me) return;
    const fixedBlocks = t.fixed.length / 64;
    inBase = FIXED + 1024 * fixedBlocks;
    outBase = inBase + BATCH * t.openBlocks * 256;
    const need = outBase + BATCH * 128;
    if (need > memory.buffer.byteLength) memory.grow(Math.ceil((need - memory.buffer.byteLength) / 65536));
    mem = new Int32Array(memory.buffer);
    for (let i = 0; i < 8; i++) mem.fill(mid[i], (MID >> 2) + 4 * i, (MID >> 2) + 4 * i + 4);
    for (let i = 0; i < t.fixed.length; i++) mem.fill(t.fixed[i], (FIXED >> 2) + 4 * i, (FIXED >> 2) + 4 * i + 4);
    const words = 16 * t.openBlocks;
    const open = t.open;
    for (let g = 0; g < words; g++) {
      const word = (open[4 * g] << 24) | (open[4 * g + 1] << 16) | (open[4 * g + 2] << 8) | open[4 * g + 3];
      for (let v = 0; v < BATCH; v++) mem.fill(word, (inBase >> 2) + 4 * (v * words + g), (inBase >> 2) + 4 * (v * words + g) + 4);
    }
    loaded = t;
    shared.owner = me;
  }

  const digits = new Uint8Array(16);

  /** Writes counter `c` into lane `lane` of vector `v`, in the loaded tail of its width. */
  function place(t: Tail, v: number, lane: number, c: number, width: number): void {
    let n = c;
    let i = digits.length;
    do {
      const q = Math.floor(n / 10);
      digits[--i] = 48 + (n - q * 10);
      n = q;
    } while (n > 0);
    const open = t.open;
    open.set(digits.subarray(i), t.at);
    const words = 16 * t.openBlocks;
    const base = (inBase >> 2) + 4 * v * words + lane;
    const last = (t.at + width - 1) >> 2;
    for (let g = t.at >> 2; g <= last; g++) {
      mem[base + 4 * g] = (open[4 * g] << 24) | (open[4 * g + 1] << 16) | (open[4 * g + 2] << 8) | open[4 * g + 3];
    }
  }

  const state = new Int32Array(8);
  function laneState(v: number, lane: number): Int32Array {
    const base = (outBase >> 2) + 32 * v + lane;
    for (let i = 0; i < 8; i++) state[i] = mem[base + 4 * i];
    return state;
  }

  /** Hashes counters [start, start + count), all of one width, count ≤ 4 × BATCH. */
  function hashRun(start: number, count: number, width: number): Tail {
    const t = tail(width);
    load(t);
    const nvec = Math.ceil(count / 4);
    for (let k = 0; k < 4 * nvec; k++) place(t, k >> 2, k & 3, k < count ? start + k : start, width);
    run(nvec, t.openBlocks, t.fixed.length / 64, inBase, outBase);
    return t;
  }

  const widthOf = (c: number) => (c < 10 ? 1 : String(c).length);

  return {
    digest(counter) {
      hashRun(counter, 1, widthOf(counter));
      return stateBytes(laneState(0, 0));
    },
    search(target, start, count) {
      const end = start + count;
      for (let c = start; c < end; ) {
        const width = widthOf(c);
        const widthEnd = width >= 16 ? Infinity : 10 ** width;
        const n = Math.min(end, widthEnd, c + 4 * BATCH) - c;
        hashRun(c, n, width);
        for (let k = 0; k < n; k++) {
          const first = mem[(outBase >> 2) + 32 * (k >> 2) + (k & 3)];
          if (Math.clz32(first) < Math.min(target, 32)) continue;
          const s = laneState(k >> 2, k & 3);
          if (leadingZeroBits(s) >= target) return { counter: c + k, hash: stateBytes(s) };
        }
        c += n;
      }
      return null;
    },
  };
}
