// Mining in the program's webview: wall time per 16-bit solve over many
// solves, on the page's worker pool and on the page's own thread, with the
// longest pause of the page's thread while each ran, and the toolkit's
// minePow on the page's thread beside them; then the hash engine alone on
// the page's thread, on a gift wrap's message. Tries per processor second of
// the webview's processes is the rate of one worker on a core of its own,
// however loaded the machine is. Run on demand under a display:
// bench/nostr/webview.sh [program]
import { readFileSync } from "node:fs";
import { launch, processesMarked } from "../../tests/gui/lib/harness.mjs";
import { bundleForPage } from "../../tests/gui/lib/vault-page.mjs";

const SOLVES = Number(process.env.BENCH_SOLVES ?? 64);
const THREAD_SOLVES = Number(process.env.BENCH_THREAD_SOLVES ?? 16);
const TOOLKIT_SOLVES = Number(process.env.BENCH_TOOLKIT_SOLVES ?? 8);
const DIFFICULTY = Number(process.env.BENCH_DIFFICULTY ?? 16);

// Seconds of processor time used so far by the instance's processes.
const TICKS = 100;
function cpuSeconds(app) {
  let ticks = 0;
  for (const pid of processesMarked(app.root)) {
    try {
      const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone
    }
  }
  return ticks / TICKS;
}

const app = await launch("bench-mining");
try {
  await app.ready();
  const cores = await app.session.execute("return navigator.hardwareConcurrency");
  const run = async (engine, n) => {
    const out = [];
    out.cpu = -cpuSeconds(app);
    for (let i = 0; i < n; i++) {
      const r = await app.session.executeAsync(
        `const done = arguments[arguments.length - 1];
         window.__ZELVOR_MINER__.mineGiftWrap(arguments[0], arguments[1]).then(done, (e) => done({ error: String(e) }));`,
        [DIFFICULTY, engine],
      );
      if (r.error) throw new Error(r.error);
      out.push(r);
    }
    out.cpu += cpuSeconds(app);
    return out;
  };
  await run("page", 2); // warm: workers loaded
  const pool = await run("page", SOLVES);
  const thread = await run("thread", THREAD_SOLVES);
  // The pool answers for the chunks it finished only (those stopped after a
  // hit go uncounted), so its rates take the expected 2^d tries per solve.
  const stats = (rs, expected = false) => {
    const ms = rs.map((r) => r.elapsedMs);
    const gaps = rs.map((r) => r.longestGapMs).sort((a, b) => a - b);
    const tries = expected ? 2 ** DIFFICULTY * rs.length : rs.reduce((a, r) => a + r.iterations, 0);
    const total = ms.reduce((a, b) => a + b, 0);
    return {
      perSolve: total / rs.length,
      rate: tries / (total / 1000),
      perCpu: rs.cpu ? tries / rs.cpu : NaN,
      gapMedian: gaps[Math.floor(gaps.length / 2)],
      gapWorst: gaps[gaps.length - 1],
      over50: gaps.filter((g) => g > 50).length,
    };
  };
  // The toolkit's own proof-of-work function on the page's thread, on the
  // probe's gift wrap (the same seal, wrapped the same way).
  await app.session.execute(
    `if (!window.__toolkitMine) { ${bundleForPage(`
      import { minePow } from "nostr-tools/nip13";
      import { generatePrivateKey, getPublicKey, hexToBytes } from "./vault/keys";
      import { createRumor, createSeal } from "./nostr/giftwrap";
      import { encrypt, getConversationKey } from "./nostr/nip44";
      window.__toolkitMine = (difficulty) => {
        const sender = hexToBytes(generatePrivateKey());
        const recipient = getPublicKey(generatePrivateKey());
        const oneTime = generatePrivateKey();
        const rumor = createRumor({ kind: 21000, content: "x".repeat(1200), tags: [["g", "probe"]] }, sender);
        const seal = createSeal(rumor, sender, recipient);
        const template = { kind: 1059, created_at: Math.floor(Date.now() / 1000), pubkey: getPublicKey(oneTime),
          tags: [["p", recipient]], content: encrypt(JSON.stringify(seal), getConversationKey(hexToBytes(oneTime), recipient)) };
        const t = performance.now();
        const e = minePow(template, difficulty);
        const ms = performance.now() - t;
        return { elapsedMs: ms, iterations: Number(e.tags.find((x) => x[0] === "nonce")[1]) + 1, longestGapMs: ms };
      };`)} } return true;`,
  );
  const toolkit = [];
  for (let i = 0; i < TOOLKIT_SOLVES; i++) toolkit.push(await app.session.execute("return window.__toolkitMine(arguments[0])", [DIFFICULTY]));
  // The hash engine alone on the page's thread, turns taken one after
  // another; the best turn by processor time and by wall time.
  await app.session.execute(
    `if (!window.__counterHasher) { ${bundleForPage(`
      import { createCounterHasher } from "./nostr/pow-sha256";
      import { createSimdCounterHasher } from "./nostr/pow-sha256-simd";
      const enc = new TextEncoder();
      const prefix = enc.encode('[0,"' + "a".repeat(64) + '",1700000000,1059,[["p","' + "b".repeat(64) + '"],["nonce","');
      const suffix = enc.encode('","16"]],"' + "x".repeat(1850) + '"]');
      window.__counterHasher = createCounterHasher(prefix, suffix);
      window.__vectorHasher = createSimdCounterHasher(prefix, suffix);`)} } return true;`,
  );
  const ENGINE_TRIES = 65536;
  // The plain hasher, and the one on WebAssembly vectors the workers use (null where the page cannot compile it).
  const engineRate = async (name) => {
    const rate = { cpu: 0, wall: 0 };
    for (let turn = 0; turn < 5; turn++) {
      const cpu = cpuSeconds(app);
      const ms = await app.session.execute(
        `const h = window.${name}; if (!h) return null; const t = performance.now(); h.search(257, arguments[0], arguments[1]); return performance.now() - t;`,
        [turn * ENGINE_TRIES, ENGINE_TRIES],
      );
      if (ms === null) return null;
      const used = cpuSeconds(app) - cpu;
      if (turn === 0) continue; // compiling
      rate.wall = Math.max(rate.wall, ENGINE_TRIES / (ms / 1000));
      if (used > 0) rate.cpu = Math.max(rate.cpu, ENGINE_TRIES / used);
    }
    return rate;
  };
  const engine = await engineRate("__counterHasher");
  const vector = await engineRate("__vectorHasher");
  const p = stats(pool, true);
  const t = stats(thread);
  const k = stats(toolkit, true); // its counter starts again every second
  console.log(`webview, ${cores} cores, ${pool[0].workers} workers, ${DIFFICULTY} bits`);
  console.log(`pool:   ${p.perSolve.toFixed(1)} ms per solve over ${SOLVES}, ~${Math.round(p.rate)} tries/s; page pause median ${p.gapMedian.toFixed(0)} ms, worst ${p.gapWorst.toFixed(0)} ms, ${p.over50} solves with a pause over 50 ms`);
  console.log(`thread: ${t.perSolve.toFixed(1)} ms per solve over ${THREAD_SOLVES}, ${Math.round(t.rate)} tries/s; page pause median ${t.gapMedian.toFixed(0)} ms`);
  console.log(`toolkit: ${k.perSolve.toFixed(1)} ms per solve over ${TOOLKIT_SOLVES} (minePow on the page's thread), ${Math.round(k.rate)} tries/s`);
  console.log(`pool per worker: ${Math.round(p.perCpu)} tries per processor second (${(p.rate / p.perCpu).toFixed(1)} cores busy on average)`);
  console.log(`thread: ${Math.round(t.perCpu)} tries per processor second`);
  console.log(`hash engine alone on the page's thread: ${Math.round(engine.cpu)} tries per processor second, ${Math.round(engine.wall)} tries/s (best turn of ${ENGINE_TRIES})`);
  console.log(
    vector
      ? `vector engine alone on the page's thread: ${Math.round(vector.cpu)} tries per processor second, ${Math.round(vector.wall)} tries/s (${(vector.wall / engine.wall).toFixed(2)}x the plain one)`
      : "vector engine: not available in this webview",
  );
  console.log(`pool against the page's thread at equal tries: ${(p.rate / t.rate).toFixed(2)}x`);
  console.log(`lone solve, pool against minePow per solve: ${(k.perSolve / p.perSolve).toFixed(2)}x; page's thread against minePow per try: ${(t.rate / k.rate).toFixed(2)}x`);
} finally {
  await app.stop();
}
