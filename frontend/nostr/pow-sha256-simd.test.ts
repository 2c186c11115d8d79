import { describe, expect, it, vi } from "vitest";
import { createCounterHasher } from "./pow-sha256";
import { createSimdCounterHasher, simdModule } from "./pow-sha256-simd";
import { createChunkWorker, createRangeSearch, type ChunkAnswer } from "./pow-search";

const utf8 = new TextEncoder();
const hex = (b: Uint8Array | undefined) => (b ? Buffer.from(b).toString("hex") : null);

function bytes(n: number, seed: number): Uint8Array {
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) out[i] = (i * 37 + seed * 5 + 3) & 0xff;
  return out;
}

describe("the vector hasher against the plain one", () => {
  it("is available in this runtime, so that the comparisons below run both paths", () => {
    expect(simdModule()).not.toBeNull();
  });

  it("gives the same digests for every place of the counter in its blocks", { timeout: 60_000 }, () => {
    const counters = [0, 9, 10, 1_000, 65_535, 9_999_999, 123_456_789_012, Number.MAX_SAFE_INTEGER];
    for (let prefixLength = 0; prefixLength < 130; prefixLength++) {
      const prefix = bytes(prefixLength, 1);
      for (const suffixLength of [0, 1, 39, 40, 55, 56, 63, 64, 1_850]) {
        const suffix = bytes(suffixLength, 2);
        const plain = createCounterHasher(prefix, suffix);
        const vector = createSimdCounterHasher(prefix, suffix)!;
        for (const c of counters) expect(hex(vector.digest(c)), `${prefixLength}/${suffixLength}/${c}`).toBe(hex(plain.digest(c)));
      }
    }
  });

  // Prefixes that put the counter at each end of a block and across two;
  // ranges that start unaligned, end inside a vector, cross a new digit and
  // span several batches; targets from none to a miss.
  const shapes: Array<[string, number]> = [
    ['[0,"ab",1,1059,[["p","cd"],["nonce","', 300],
    ["x".repeat(62), 10],
    ["y".repeat(64), 0],
    ["z".repeat(118), 4_000],
    ["w".repeat(7), 57],
  ];
  const ranges: Array<[number, number, number]> = [
    [0, 0, 5],
    [1, 3, 7],
    [8, 0, 20_000],
    [10, 995, 9_000],
    [4, 99_990, 30],
    [12, 9_990, 30_001],
    [13, 0, 40_000],
    [60, 7, 3_001],
  ];
  it.each(shapes)("finds the same first hits as the plain hasher after %j", { timeout: 60_000 }, (prefixText, suffixLength) => {
    const prefix = utf8.encode(prefixText);
    const suffix = utf8.encode('","20"]],"' + "s".repeat(suffixLength) + '"]');
    const plain = createCounterHasher(prefix, suffix);
    const vector = createSimdCounterHasher(prefix, suffix)!;
    for (const [target, start, count] of ranges) {
      const want = plain.search(target, start, count);
      const got = vector.search(target, start, count);
      expect(got?.counter ?? null, `${target}/${start}/${count}`).toBe(want?.counter ?? null);
      expect(hex(got?.hash)).toBe(hex(want?.hash));
    }
  });

  it("keeps several hashers of one thread apart, whichever ran last", () => {
    const shapes = [
      [bytes(30, 3), bytes(10, 4)],
      [bytes(200, 5), bytes(5_000, 6)],
      [bytes(64, 7), bytes(0, 8)],
    ];
    const pairs = shapes.map(([p, s]) => [createCounterHasher(p, s), createSimdCounterHasher(p, s)!] as const);
    for (let round = 0; round < 3; round++) {
      for (const [plain, vector] of pairs) {
        // Counters of one width, so that each hasher finds its own tail laid out last time.
        for (const c of [1_000 + round, 2_000 + round]) expect(hex(vector.digest(c))).toBe(hex(plain.digest(c)));
        expect(vector.search(9, 3_000 + 500 * round, 4_000)?.counter).toBe(plain.search(9, 3_000 + 500 * round, 4_000)?.counter);
      }
    }
  });

  it("serves the mining workers' ranges, and their answers are the plain hasher's", { timeout: 60_000 }, async () => {
    const prefix = utf8.encode('[0,"ab",1,1059,[["p","cd"],["nonce","');
    const suffix = utf8.encode('","16"]],"' + "c".repeat(900) + '"]');
    const plain = createCounterHasher(prefix, suffix);
    const range = createRangeSearch(prefix, suffix);
    expect(range.vectors).toBe(true);
    expect(hex(range(11, 100, 50_000)?.hash)).toBe(hex(plain.search(11, 100, 50_000)?.hash));
    const answers: ChunkAnswer[] = [];
    const worker = createChunkWorker((a) => answers.push(a));
    worker({ type: "chunk", job: 1, prefix, suffix, target: 12, start: 0, count: 30_000 });
    await expect.poll(() => answers.length).toBe(1);
    const want = plain.search(12, 0, 30_000);
    expect(answers[0].counter).toBe(want?.counter ?? null);
    expect(hex(answers[0].hash ?? undefined)).toBe(hex(want?.hash));
    expect(answers[0].vectors).toBe(true);
  });

  it("leaves the workers on the plain hasher, with the same answers, where the runtime has no WebAssembly", async () => {
    const prefix = utf8.encode('[0,"ab",1,1059,[["p","cd"],["nonce","');
    const suffix = utf8.encode('","16"]],"' + "e".repeat(700) + '"]');
    vi.resetModules();
    vi.stubGlobal("WebAssembly", undefined);
    try {
      const search = await import("./pow-search");
      const range = search.createRangeSearch(prefix, suffix);
      expect(range.vectors).toBe(false);
      const answers: ChunkAnswer[] = [];
      search.createChunkWorker((a) => answers.push(a))({ type: "chunk", job: 1, prefix, suffix, target: 11, start: 0, count: 20_000 });
      await expect.poll(() => answers.length).toBe(1);
      const want = createCounterHasher(prefix, suffix).search(11, 0, 20_000);
      expect([answers[0].counter, hex(answers[0].hash ?? undefined), answers[0].vectors]).toEqual([want?.counter ?? null, hex(want?.hash), false]);
    } finally {
      vi.unstubAllGlobals();
      vi.resetModules();
    }
  });
});
