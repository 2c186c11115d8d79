// Mining benchmark: 16 bits of proof of work on a gift wrap of a typical sealed
// chat message (about 1.8 KB serialised): the worker pool (here over node's
// worker threads, running the page's own worker script), our search on one
// thread, and the toolkit's own proof-of-work function on the same template.
// Run on demand: bench/nostr/run.sh
import { getEventHash, type UnsignedEvent } from "nostr-tools/pure";
import { minePow } from "nostr-tools/nip13";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../../frontend/vault/keys";
import { createGiftWrapWithPow, createRumor, createSeal } from "../../frontend/nostr/giftwrap";
import { encrypt, getConversationKey } from "../../frontend/nostr/nip44";
import { inThreadSearch, workerCount, WorkerPoolSearch, type WorkerPort } from "../../frontend/nostr/pow-search";
import { build } from "esbuild";
import { availableParallelism, tmpdir } from "node:os";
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
// standing in for the dedicated-worker scope.
async function nodePool(size: number): Promise<WorkerPoolSearch> {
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
__port.on("message", (data) => globalThis.onmessage?.({ data }));`,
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

async function timeSolves(search: typeof inThreadSearch, n: number): Promise<{ ms: number; tries: number; worst: number }> {
  let tries = 0;
  let worst = 0;
  const t0 = performance.now();
  for (let i = 0; i < n; i++) {
    const t = performance.now();
    const r = await createGiftWrapWithPow(seal, bob, { difficulty: DIFFICULTY, search });
    worst = Math.max(worst, performance.now() - t);
    tries += r.iterations;
  }
  return { ms: performance.now() - t0, tries, worst };
}

async function main() {
  const cores = availableParallelism();
  const pool = await nodePool(workerCount(cores));
  console.log(
    `gift wrap serialised: ${serialized.length} bytes; difficulty ${DIFFICULTY}; ${SOLVES} solves (toolkit ${TOOLKIT_SOLVES}); ${cores} cores, ${pool.size} workers`,
  );

  // Warm every path.
  await createGiftWrapWithPow(seal, bob, { difficulty: 8, search: pool });
  await createGiftWrapWithPow(seal, bob, { difficulty: 8, search: inThreadSearch });
  minePow(template(), 8);

  const poolRun = await timeSolves(pool, SOLVES);
  const thread = await timeSolves(inThreadSearch, SOLVES);
  const oursMs = thread.ms;
  const oursTries = thread.tries;
  // Several wraps of one send at once (a group message to four peers).
  const t4 = performance.now();
  for (let i = 0; i < SOLVES / 4; i++) {
    await Promise.all([0, 1, 2, 3].map(() => createGiftWrapWithPow(seal, bob, { difficulty: DIFFICULTY, search: pool })));
  }
  const fourMs = (performance.now() - t4) / SOLVES;
  pool.close();

  let t0 = performance.now();
  for (let i = 0; i < TOOLKIT_SOLVES; i++) {
    const e = minePow(template(), DIFFICULTY);
    if (getEventHash(e) !== e.id) throw new Error("toolkit miner gave a wrong id");
  }
  const toolkitMs = ((performance.now() - t0) / TOOLKIT_SOLVES) * SOLVES;

  // Per-try rates: ours counts its tries; the toolkit's miner restarts its
  // counter every second, so its rate is the expected 2^d tries per solve.
  const oursRate = oursTries / (oursMs / 1000);
  const toolkitRate = (SOLVES * 2 ** DIFFICULTY) / (toolkitMs / 1000);
  const oursExpectedMs = (SOLVES * 2 ** DIFFICULTY) / oursRate * 1000;
  const poolRate = poolRun.tries / (poolRun.ms / 1000);
  console.log(`pool:    ${(poolRun.ms / SOLVES).toFixed(1)} ms per solve (worst ${poolRun.worst.toFixed(0)} ms), ${Math.round(poolRate)} tries/s`);
  console.log(`pool, 4 wraps at once: ${fourMs.toFixed(1)} ms per wrap`);
  console.log(`thread:  ${(oursMs / SOLVES).toFixed(1)} ms per solve (worst ${thread.worst.toFixed(0)} ms), ${Math.round(oursRate)} tries/s`);
  console.log(`toolkit: ${(toolkitMs / SOLVES).toFixed(1)} ms per solve, ~${Math.round(toolkitRate)} tries/s`);
  console.log(`pool against toolkit per solve: ${(toolkitMs / poolRun.ms).toFixed(2)}x; against the thread search: ${(oursMs / poolRun.ms).toFixed(2)}x`);
  console.log(`thread against toolkit per try: ${(oursRate / toolkitRate).toFixed(2)}x`);
  console.log(`speed-up per solve (measured, noisy): ${(toolkitMs / oursMs).toFixed(2)}x; at equal tries: ${(toolkitMs / oursExpectedMs).toFixed(2)}x`);
}

main();
