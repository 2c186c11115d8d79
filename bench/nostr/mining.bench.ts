// Mining benchmark: 16 bits of proof of work on a gift wrap of a typical sealed
// chat message (about 1.8 KB serialised): the worker pool (here over node's
// worker threads, running the page's own worker script) on WebAssembly
// vectors and, beside it, the same pool on the plain hasher (the workers'
// WebAssembly taken away); our search on one thread, and the toolkit's own
// proof-of-work function on the same template. First the two hashers alone
// on one thread, tries per second.
// Run on demand: bench/nostr/run.sh
import { getEventHash, type UnsignedEvent } from "nostr-tools/pure";
import { minePow } from "nostr-tools/nip13";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../../frontend/vault/keys";
import { createGiftWrapWithPow, createRumor, createSeal } from "../../frontend/nostr/giftwrap";
import { encrypt, getConversationKey } from "../../frontend/nostr/nip44";
import { createCounterHasher } from "../../frontend/nostr/pow-sha256";
import { createSimdCounterHasher } from "../../frontend/nostr/pow-sha256-simd";
import { inThreadSearch, workerCount, WorkerPoolSearch, type WorkerPort } from "../../frontend/nostr/pow-search";
import { build } from "esbuild";
import { availableParallelism, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { mkdtempSync } from "node:fs";
import { Worker } from "node:worker_threads";

const DIFFICULTY = Number(process.env.BENCH_DIFFICULTY ?? 16);
const SOLVES = Number(process.env.BENCH_SOLVES ?? 64);
const TOOLKIT_SOLVES = Number(process.env.BENCH_TOOLKIT_SOLVES ?? 16);

const alice = hexToBytes(generatePrivateKey());
const bobHex = generatePrivateKey();
const bob = getPublicKey(bobHex);

// A chat payload the size of an MLS application message for a short text.
const ciphertext = Buffer.from(crypto.getRandomValues(new Uint8Array(120))).toString("base64");
const rumor = createRumor(
  { kind: 21000, tags: [["g", crypto.randomUUID()], ["encrypted", "mls"]], content: ciphertext },
  alice,
);
const seal = createSeal(rumor, alice, bob);

const oneTime = hexToBytes(generatePrivateKey());
const template = (): UnsignedEvent => ({
  kind: 1059,
  content: encrypt(JSON.stringify(seal), getConversationKey(oneTime, bob)),
  created_at: Math.round(Date.now() / 1000),
  pubkey: getPublicKey(Buffer.from(oneTime).toString("hex")),
  tags: [["p", bob]],
});
const sample = template();
const serialized = JSON.stringify([0, sample.pubkey, sample.created_at, 1059, [...sample.tags, ["nonce", "65536", "16"]], sample.content]);

// The page's worker script, bundled for node with the worker-thread port
// standing in for the dedicated-worker scope; `plain`: without WebAssembly,
// so the workers take the plain hasher.
async function nodePool(size: number, plain = false): Promise<WorkerPoolSearch> {
  const out = join(mkdtempSync(join(tmpdir(), "zelvor-pow-")), "pow-worker.mjs");
  await build({
    entryPoints: [new URL("../../frontend/nostr/pow.worker.ts", import.meta.url).pathname],
    bundle: true,
    format: "esm",
    platform: "node",
    outfile: out,
    logLevel: "warning",
    banner: {
      js: `import { parentPort as __port } from "node:worker_threads";
globalThis.postMessage = (m) => __port.postMessage(m);
__port.on("message", (data) => globalThis.onmessage?.({ data }));${plain ? "\ndelete globalThis.WebAssembly;" : ""}`,
    },
  });
  const spawn = (): WorkerPort => {
    const w = new Worker(out);
    const port: WorkerPort = {
      onmessage: null,
      onerror: null,
      postMessage: (m) => w.postMessage(m),
      terminate: () => void w.terminate(),
    };
    w.on("message", (data) => port.onmessage?.({ data }));
    w.on("error", (e) => port.onerror?.(e));
    return port;
  };
  return new WorkerPoolSearch(spawn, size);
}

interface Solves {
  ms: number;
  tries: number;
  worst: number;
  n: number;
  /** Processor seconds of this process (its worker threads too). */
  cpu: number;
}
const solves = (): Solves => ({ ms: 0, tries: 0, worst: 0, n: 0, cpu: 0 });
const cpuSeconds = () => {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1e6;
};

async function solve(search: typeof inThreadSearch, into: Solves): Promise<void> {
  const t = performance.now();
  const c = cpuSeconds();
  const r = await createGiftWrapWithPow(seal, bob, { difficulty: DIFFICULTY, search });
  into.cpu += cpuSeconds() - c;
  const ms = performance.now() - t;
  into.ms += ms;
  into.worst = Math.max(into.worst, ms);
  into.tries += r.iterations;
  into.n++;
}

function toolkitSolve(into: Solves): void {
  const t = performance.now();
  const e = minePow(template(), DIFFICULTY);
  const ms = performance.now() - t;
  if (getEventHash(e) !== e.id) throw new Error("toolkit miner gave a wrong id");
  into.ms += ms;
  into.worst = Math.max(into.worst, ms);
  into.n++;
}

/** Tries per second of one hasher on this thread: a target no digest meets, over `n` counters from a six-digit start. */
function hasherRate(hasher: { search: (t: number, s: number, c: number) => unknown }, n: number): number {
  hasher.search(256, 0, 20_000);
  const t = performance.now();
  hasher.search(256, 100_000, n);
  return n / ((performance.now() - t) / 1000);
}

async function main() {
  const cores = availableParallelism();
  {
    const at = serialized.indexOf('"nonce","') + 9;
    const prefix = new TextEncoder().encode(serialized.slice(0, at));
    const suffix = new TextEncoder().encode(serialized.slice(at + 5));
    const plainRate = hasherRate(createCounterHasher(prefix, suffix), 400_000);
    const vector = createSimdCounterHasher(prefix, suffix);
    const vectorRate = vector ? hasherRate(vector, 400_000) : NaN;
    console.log(
      `hashers on one thread: plain ${Math.round(plainRate)} tries/s, vectors ${Math.round(vectorRate)} tries/s (${(vectorRate / plainRate).toFixed(2)}x)`,
    );
  }
  const pool = await nodePool(workerCount(cores));
  const plainPool = await nodePool(workerCount(cores), true);
  console.log(
    `gift wrap serialised: ${serialized.length} bytes; difficulty ${DIFFICULTY}; ${SOLVES} solves (toolkit ${TOOLKIT_SOLVES}); ${cores} cores, ${pool.size} workers; load ${loadavg()[0].toFixed(1)}`,
  );

  // Warm every path: the pool's workers are made and their hash engine loaded.
  await createGiftWrapWithPow(seal, bob, { difficulty: 8, search: pool });
  await createGiftWrapWithPow(seal, bob, { difficulty: 8, search: plainPool });
  await new Promise((r) => setTimeout(r, 500));
  await createGiftWrapWithPow(seal, bob, { difficulty: 8, search: inThreadSearch });
  minePow(template(), 8);

  // The three interleaved, so that the machine's other load falls on each
  // alike: a lone solve on the pool, one on this thread, now and then one
  // of the toolkit's miner.
  const poolRun = solves();
  const plainRun = solves();
  const thread = solves();
  const toolkit = solves();
  const every = Math.max(1, Math.round(SOLVES / TOOLKIT_SOLVES));
  for (let i = 0; i < SOLVES; i++) {
    await solve(pool, poolRun);
    await solve(plainPool, plainRun);
    await solve(inThreadSearch, thread);
    if (i % every === 0) toolkitSolve(toolkit);
  }
  // Several wraps of one send at once (a group message to four peers).
  const t4 = performance.now();
  for (let i = 0; i < SOLVES / 4; i++) {
    await Promise.all([0, 1, 2, 3].map(() => createGiftWrapWithPow(seal, bob, { difficulty: DIFFICULTY, search: pool })));
  }
  const fourMs = (performance.now() - t4) / SOLVES;
  const made = (pool as { spawned?: number }).spawned ?? "?";
  pool.close();
  plainPool.close();

  const per = (r: Solves) => r.ms / r.n;
  // Per-try rates: ours counts its tries; the toolkit's miner restarts its
  // counter every second, so its rate is the expected 2^d tries per solve.
  const poolRate = poolRun.tries / (poolRun.ms / 1000);
  const threadRate = thread.tries / (thread.ms / 1000);
  const toolkitRate = 2 ** DIFFICULTY / (per(toolkit) / 1000);
  console.log(`pool:    ${per(poolRun).toFixed(1)} ms per lone solve (worst ${poolRun.worst.toFixed(0)} ms), ${Math.round(poolRate)} tries/s; ${made} workers made`);
  const plainRate = plainRun.tries / (plainRun.ms / 1000);
  console.log(
    `pool on the plain hasher: ${per(plainRun).toFixed(1)} ms per lone solve (worst ${plainRun.worst.toFixed(0)} ms), ${Math.round(plainRate)} tries/s; vectors against it per solve ${(per(plainRun) / per(poolRun)).toFixed(2)}x`,
  );
  console.log(`pool, 4 wraps at once: ${fourMs.toFixed(1)} ms per wrap`);
  console.log(`thread:  ${per(thread).toFixed(1)} ms per solve (worst ${thread.worst.toFixed(0)} ms), ${Math.round(threadRate)} tries/s`);
  // Per processor second: the rate of one thread on a core of its own, however
  // loaded the machine is. The pool answers for finished chunks only, so its
  // figure takes the expected 2^d tries per solve.
  console.log(
    `per processor second: thread ${Math.round(thread.tries / thread.cpu)} tries; pool ~${Math.round((2 ** DIFFICULTY * poolRun.n) / poolRun.cpu)} tries per worker`,
  );
  console.log(`toolkit: ${per(toolkit).toFixed(1)} ms per solve over ${toolkit.n}, ~${Math.round(toolkitRate)} tries/s`);
  console.log(`lone solve, pool against the toolkit's minePow per solve: ${(per(toolkit) / per(poolRun)).toFixed(2)}x; at equal tries: ${(poolRate / toolkitRate).toFixed(2)}x`);
  console.log(`lone solve, plain pool against the toolkit's minePow per solve: ${(per(toolkit) / per(plainRun)).toFixed(2)}x`);
  console.log(`pool against the thread search per solve: ${(per(thread) / per(poolRun)).toFixed(2)}x; thread against toolkit per try: ${(threadRate / toolkitRate).toFixed(2)}x`);
  console.log(`load at the end ${loadavg()[0].toFixed(1)}`);
}

main();
