import { describe, expect, it } from "vitest";
import { verifyEvent } from "nostr-tools/pure";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";
import { createGiftWrapWithPow, createRumor, createSeal, unwrapEvent, validateProofOfWork } from "./giftwrap";
import { countLeadingZeroBits } from "./pow";
import {
  CHUNK_SIZE,
  createChunkWorker,
  inThreadSearch,
  workerCount,
  WorkerPoolSearch,
  type ChunkAnswer,
  type ChunkRequest,
  type WorkerPort,
} from "./pow-search";

// Workers that run the real chunk code in this process, each answering one
// chunk per turn of the event loop, as a dedicated worker would.
function fakeWorkers() {
  const ports: (WorkerPort & { terminated: boolean; chunks: ChunkRequest[]; answered: number })[] = [];
  let hashing = 0; // chunks hashed after `freeze` was set
  let frozenAt: number | null = null;
  let hashedTotal = 0;
  const spawn = () => {
    const handle = createChunkWorker();
    let queue = Promise.resolve();
    const port = {
      onmessage: null as ((ev: { data: ChunkAnswer }) => void) | null,
      onerror: null as ((ev: unknown) => void) | null,
      terminated: false,
      chunks: [] as ChunkRequest[],
      answered: 0,
      postMessage(req: ChunkRequest) {
        port.chunks.push(req);
        queue = queue.then(
          () =>
            new Promise<void>((resolve) =>
              setTimeout(async () => {
                if (!port.terminated) {
                  if (frozenAt !== null) hashing++;
                  const answer = await handle(req);
                  hashedTotal += req.count;
                  if (!port.terminated) {
                    port.answered++;
                    port.onmessage?.({ data: answer });
                  }
                }
                resolve();
              }, 0),
            ),
        );
      },
      terminate() {
        port.terminated = true;
      },
    };
    ports.push(port);
    return port;
  };
  return {
    spawn,
    ports,
    freeze: () => (frozenAt = Date.now()),
    hashedAfterFreeze: () => hashing,
    hashedTotal: () => hashedTotal,
  };
}

const party = () => {
  const sk = generatePrivateKey();
  return { sk: hexToBytes(sk), pk: getPublicKey(sk) };
};
const sealFor = (text = "mined") => {
  const alice = party();
  const bob = party();
  const seal = createSeal(createRumor({ kind: 21000, content: text }, alice.sk), alice.sk, bob.pk);
  return { alice, bob, seal };
};
const settle = () => new Promise((r) => setTimeout(r, 20));

describe("mining on the worker pool", { timeout: 60_000 }, () => {
  it("gives a wrap that passes every check of a mined wrap", async () => {
    const fakes = fakeWorkers();
    const pool = new WorkerPoolSearch(fakes.spawn, 4);
    const { bob, seal } = sealFor();
    const result = await createGiftWrapWithPow(seal, bob.pk, { difficulty: 12, search: pool });
    const { event } = result;
    expect(verifyEvent(event)).toBe(true);
    expect(event.tags).toEqual([["p", bob.pk], ["nonce", result.nonce, "12"]]);
    expect(result.difficulty).toBe(countLeadingZeroBits(event.id));
    expect(result.difficulty).toBeGreaterThanOrEqual(12);
    expect(validateProofOfWork(event.id, event.tags, 8).valid).toBe(true);
    expect(unwrapEvent(event, bob.sk).rumor.content).toBe("mined");
    expect(result.iterations).toBeGreaterThan(0);
    // The counters were shared: more than one worker was handed chunks.
    expect(fakes.ports.filter((p) => p.chunks.length > 0).length).toBeGreaterThan(1);
  });

  it("ends the workers still hashing for a search once it is solved", async () => {
    const fakes = fakeWorkers();
    const pool = new WorkerPoolSearch(fakes.spawn, 4);
    const { bob, seal } = sealFor();
    await createGiftWrapWithPow(seal, bob.pk, { difficulty: 14, search: pool });
    fakes.freeze();
    await settle();
    expect(fakes.hashedAfterFreeze()).toBe(0);
    expect(pool.busy).toBe(0);
    // Every worker that was still on a chunk of the search was ended.
    const unfinished = fakes.ports.filter((p) => p.chunks.length > p.answered);
    expect(unfinished.length).toBeGreaterThan(0);
    for (const p of unfinished) expect(p.terminated).toBe(true);
  });

  it("counts the iteration limit over every worker together", async () => {
    const fakes = fakeWorkers();
    const pool = new WorkerPoolSearch(fakes.spawn, 3);
    const { bob, seal } = sealFor();
    const limit = CHUNK_SIZE * 2 + 1234;
    const progress: number[] = [];
    await expect(
      createGiftWrapWithPow(seal, bob.pk, { difficulty: 256, maxIterations: limit, search: pool }, (n) => progress.push(n)),
    ).rejects.toThrow(new Error(`PoW failed: Could not find valid nonce after ${limit} iterations`));
    expect(fakes.hashedTotal()).toBe(limit);
    // Every counter below the limit was handed out exactly once.
    const ranges = fakes.ports.flatMap((p) => p.chunks).map((c) => [c.start, c.count] as const);
    ranges.sort((a, b) => a[0] - b[0]);
    let next = 0;
    for (const [start, count] of ranges) {
      expect(start).toBe(next);
      next += count;
    }
    expect(next).toBe(limit);
    expect(progress.length).toBeGreaterThan(0);
    expect([...progress].sort((a, b) => a - b)).toEqual(progress);
  });

  it("mines several wraps at once on the same workers", async () => {
    const fakes = fakeWorkers();
    const pool = new WorkerPoolSearch(fakes.spawn, 4);
    const sends = [sealFor("one"), sealFor("two"), sealFor("three")];
    const results = await Promise.all(
      sends.map(({ bob, seal }) => createGiftWrapWithPow(seal, bob.pk, { difficulty: 12, search: pool })),
    );
    results.forEach((r, i) => {
      expect(countLeadingZeroBits(r.event.id)).toBeGreaterThanOrEqual(12);
      expect(unwrapEvent(r.event, sends[i].bob.sk).rumor.content).toBe(["one", "two", "three"][i]);
    });
    // Never more workers alive than the budget.
    expect(fakes.ports.filter((p) => !p.terminated).length).toBeLessThanOrEqual(4);
    // Chunks of different searches were in flight side by side.
    const jobsSeen = new Set(fakes.ports.flatMap((p) => p.chunks.map((c) => c.job)));
    expect(jobsSeen.size).toBe(3);
  });

  it.each([
    [
      "a worker that cannot be made",
      () => {
        throw new Error("workers refused");
      },
    ],
    [
      "a worker that fails to load",
      () => {
        const port: WorkerPort = {
          onmessage: null,
          onerror: null,
          postMessage() {
            setTimeout(() => port.onerror?.(new Event("error")), 0);
          },
          terminate() {},
        };
        return port;
      },
    ],
  ])("falls back to the page's thread for %s", async (_name, spawn) => {
    const pool = new WorkerPoolSearch(spawn as () => WorkerPort, 4);
    const { bob, seal } = sealFor();
    const result = await createGiftWrapWithPow(seal, bob.pk, { difficulty: 8, search: pool });
    expect(countLeadingZeroBits(result.event.id)).toBeGreaterThanOrEqual(8);
    // The thread search tries counters in order: the first hit wins.
    expect(result.iterations).toBe(Number(result.nonce) + 1);
    // Later searches go straight to the fallback.
    const again = await createGiftWrapWithPow(seal, bob.pk, { difficulty: 4, search: pool });
    expect(again.iterations).toBe(Number(again.nonce) + 1);
  });

  it("uses the page's thread where the runtime has no workers", async () => {
    const { bob, seal } = sealFor();
    // Node (the test runtime) has no Worker global: the default is the thread search.
    expect(typeof (globalThis as { Worker?: unknown }).Worker).toBe("undefined");
    const result = await createGiftWrapWithPow(seal, bob.pk, { difficulty: 6 });
    expect(result.iterations).toBe(Number(result.nonce) + 1);
    const direct = await inThreadSearch.search({
      prefix: new Uint8Array([1]),
      suffix: new Uint8Array([2]),
      target: 256,
      maxIterations: 10,
    });
    expect(direct).toBeNull();
  });

  it.each([
    [undefined, 1],
    [0, 1],
    [-3, 1],
    [Number.NaN, 1],
    [1, 1],
    [2, 1],
    [8, 7],
    [7.5, 6],
    [64, 16],
  ])("takes %s reported cores as %i workers", (reported, expected) => {
    expect(workerCount(reported)).toBe(expected);
  });
});
