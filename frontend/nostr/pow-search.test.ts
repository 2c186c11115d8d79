import { describe, expect, it, vi } from "vitest";
import { verifyEvent } from "nostr-tools/pure";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";
import { createGiftWrapWithPow, createRumor, createSeal, unwrapEvent, validateProofOfWork } from "./giftwrap";
import { countLeadingZeroBits } from "./pow";
import {
  CHUNK_SIZE,
  createChunkWorker,
  createTurnScheduler,
  CHUNKS_IN_FLIGHT,
  SLICE_SIZE,
  inThreadSearch,
  workerCount,
  WorkerPoolSearch,
  type ChunkAnswer,
  type ChunkRequest,
  type TurnScheduler,
  type WorkerPort,
  type WorkerRequest,
} from "./pow-search";

// Workers that run the real chunk code in this process, each message
// delivered on a later turn of the event loop, as to a dedicated worker.
function fakeWorkers() {
  type FakePort = WorkerPort & {
    terminated: boolean;
    chunks: ChunkRequest[];
    stops: number[];
    answered: number;
    /** Chunks the worker had been handed and not yet answered, at each of its answers. */
    heldAtAnswer: number[];
  };
  const ports: FakePort[] = [];
  let frozen = false;
  let slicesAfterFreeze = 0; // slices hashed after `freeze`
  let hashedTotal = 0;
  const spawn = () => {
    const turn = createTurnScheduler();
    // Messages reach the worker as a dedicated worker's do: as tasks, in order.
    const inbox = new MessageChannel();
    inbox.port1.onmessage = (ev: MessageEvent<WorkerRequest>) => {
      if (!port.terminated) receive(ev.data);
    };
    (inbox.port1 as { unref?: () => void }).unref?.();
    (inbox.port2 as { unref?: () => void }).unref?.();
    const port: FakePort = {
      onmessage: null,
      onerror: null,
      terminated: false,
      chunks: [],
      stops: [],
      answered: 0,
      heldAtAnswer: [],
      postMessage(req: WorkerRequest) {
        if (req.type === "chunk") port.chunks.push(req);
        else port.stops.push(req.job);
        inbox.port2.postMessage(req);
      },
      terminate() {
        port.terminated = true;
      },
    };
    const receive = createChunkWorker(
      (answer) => {
        hashedTotal += answer.count;
        if (port.terminated) return;
        port.heldAtAnswer.push(port.chunks.length - port.answered);
        port.answered++;
        port.onmessage?.({ data: answer });
      },
      (run) =>
        turn(() => {
          if (frozen) slicesAfterFreeze++;
          run();
        }),
    );
    ports.push(port);
    return port;
  };
  return {
    spawn,
    ports,
    freeze: () => (frozen = true),
    slicesAfterFreeze: () => slicesAfterFreeze,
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
  });

  it("warmed, it makes its workers before the first search, and searches on them", async () => {
    const fakes = fakeWorkers();
    const pool = new WorkerPoolSearch(fakes.spawn, 4);
    expect(pool.workers).toBe(0);
    pool.warm();
    for (let i = 0; i < 100 && pool.workers < 4; i++) await settle();
    expect(pool.workers).toBe(4);
    const { bob, seal } = sealFor();
    await createGiftWrapWithPow(seal, bob.pk, { difficulty: 8, search: pool });
    expect(pool.spawned).toBe(4);
  });

  it("stops a solved search's chunks and keeps its workers for the next search", async () => {
    const fakes = fakeWorkers();
    const pool = new WorkerPoolSearch(fakes.spawn, 4);
    const { bob, seal } = sealFor();
    // First searches make the workers (one a turn, while there is work);
    // the measured one finds all four hashing.
    for (let i = 0; i < 20 && pool.workers < 4; i++) {
      await createGiftWrapWithPow(seal, bob.pk, { difficulty: 12, search: pool });
      await settle();
    }
    expect(pool.workers).toBe(4);
    for (const p of fakes.ports) p.chunks.length = p.answered = p.stops.length = 0;
    await createGiftWrapWithPow(seal, bob.pk, { difficulty: 14, search: pool });
    fakes.freeze();
    // Until the workers are quiet (however slowly this machine runs them).
    let seen = -1;
    for (let i = 0; i < 100 && seen !== fakes.slicesAfterFreeze(); i++) {
      seen = fakes.slicesAfterFreeze();
      await settle();
    }
    // Every worker left on a chunk of the search was told to stop it, and
    // stopped within the slice it was on; no worker was ended.
    const unfinished = fakes.ports.filter((p) => p.chunks.length > p.answered);
    expect(unfinished.length).toBeGreaterThan(0);
    expect(fakes.slicesAfterFreeze()).toBeLessThanOrEqual(unfinished.length);
    expect(pool.busy).toBe(0);
    expect(fakes.ports.every((p) => !p.terminated)).toBe(true);
    for (const p of unfinished) expect(p.stops).toEqual([p.chunks[0].job]);
    // The next search runs on the same workers.
    const made = fakes.ports.length;
    const again = await createGiftWrapWithPow(seal, bob.pk, { difficulty: 12, search: pool });
    expect(countLeadingZeroBits(again.event.id)).toBeGreaterThanOrEqual(12);
    expect(fakes.ports.length).toBe(made);
    expect(pool.workers).toBe(made);
  });

  it("a worker drops the chunk it hashes within a slice of a stop, and the chunks it has not begun", async () => {
    const answers: ChunkAnswer[] = [];
    // One slice a turn; the stop comes between two turns, after `stopAfter`.
    let turns = 0;
    let stopAfter = -1;
    let receive: (req: WorkerRequest) => void = () => undefined;
    const turn = createTurnScheduler();
    receive = createChunkWorker(
      (a) => answers.push(a),
      (run) =>
        turn(() => {
          if (turns === stopAfter) receive({ type: "stop", job: 1 });
          turns++;
          run();
        }),
    );
    const chunk = (job: number, start: number, count: number, target = 256): ChunkRequest => ({
      type: "chunk",
      job,
      prefix: new Uint8Array([1, 2, 3]),
      suffix: new Uint8Array([4]),
      target,
      start,
      count,
    });
    stopAfter = 2;
    receive(chunk(1, 0, SLICE_SIZE * 1000));
    receive(chunk(1, SLICE_SIZE * 1000, SLICE_SIZE * 1000));
    receive(chunk(2, 0, SLICE_SIZE * 2 + 5));
    await vi.waitFor(() => expect(answers.length).toBe(1), { timeout: 30_000 });
    // Job 1: two slices and no answer; job 2 whole, in three.
    expect(answers[0]).toMatchObject({ job: 2, start: 0, count: SLICE_SIZE * 2 + 5, counter: null, hash: null });
    expect(turns).toBe(2 + 3);
    // A hit ends its chunk at once and counts the tries up to it.
    receive(chunk(3, 0, SLICE_SIZE * 4, 0));
    await vi.waitFor(() => expect(answers.length).toBe(2), { timeout: 30_000 });
    expect(answers[1]).toMatchObject({ job: 3, start: 0, count: 1, counter: 0 });
  });

  it("starts its turns again from each chunk that arrives, so that they nest no deeper than a chunk or two of slices", async () => {
    // How deep each turn nests: one set from a message is 1, one set by a turn one more than that turn.
    let depth = 0;
    let deepest = 0;
    const inner = createTurnScheduler();
    const schedule: TurnScheduler = (run) => {
      const d = depth + 1;
      return inner(() => {
        depth = d;
        deepest = Math.max(deepest, d);
        run();
        depth = 0;
      });
    };
    const chunks = 10;
    const chunk = (i: number): ChunkRequest => ({
      type: "chunk",
      job: 1,
      prefix: new Uint8Array([1]),
      suffix: new Uint8Array([2]),
      target: 256,
      start: i * SLICE_SIZE * 4,
      count: SLICE_SIZE * 4,
    });
    const answers: ChunkAnswer[] = [];
    let sent = 2;
    // The pool's way: the next chunk goes out, as a message, when one is answered.
    const receive = createChunkWorker((a) => {
      answers.push(a);
      if (sent < chunks) {
        const next = chunk(sent++);
        setTimeout(() => receive(next), 0);
      }
    }, schedule);
    receive(chunk(0));
    receive(chunk(1));
    await vi.waitFor(() => expect(answers.length).toBe(chunks), { timeout: 30_000 });
    expect(answers.map((a) => a.start)).toEqual(Array.from({ length: chunks }, (_, i) => chunk(i).start));
    // On one chain the last slice would nest 40 deep.
    expect(deepest).toBeLessThanOrEqual(8);
  });

  it("counts the iteration limit over every worker together", async () => {
    const fakes = fakeWorkers();
    const pool = new WorkerPoolSearch(fakes.spawn, 3);
    const { bob, seal } = sealFor();
    const limit = CHUNK_SIZE * 4 + 1234;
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
    // The counters were shared: more than one worker was handed chunks.
    expect(fakes.ports.filter((p) => p.chunks.length > 0).length).toBeGreaterThan(1);
    expect(progress.length).toBeGreaterThan(0);
    expect([...progress].sort((a, b) => a - b)).toEqual(progress);
  });

  it("hands each worker its next chunk before it ends the one it hashes", async () => {
    const fakes = fakeWorkers();
    const pool = new WorkerPoolSearch(fakes.spawn, 2);
    const limit = CHUNK_SIZE * 12;
    const hit = await pool.search({ prefix: new Uint8Array([1]), suffix: new Uint8Array([2]), target: 256, maxIterations: limit });
    expect(hit).toBeNull();
    expect(fakes.hashedTotal()).toBe(limit);
    for (const p of fakes.ports) {
      // Every answer but the worker's last found the next chunk already there.
      expect(p.heldAtAnswer.length).toBe(p.chunks.length);
      expect(p.heldAtAnswer.slice(0, -1).every((held) => held >= 2)).toBe(true);
      expect(Math.max(...p.heldAtAnswer)).toBeLessThanOrEqual(CHUNKS_IN_FLIGHT);
    }
    expect(fakes.ports.filter((p) => p.chunks.length > 1).length).toBe(2);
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
