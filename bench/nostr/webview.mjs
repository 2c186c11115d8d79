// Mining in the program's webview: wall time per 16-bit solve over many
// solves, on the page's worker pool and on the page's own thread, with the
// longest pause of the page's thread while each ran, and the toolkit's
// minePow on the page's thread beside them; then the hash engines alone on
// the page's thread, and the page's own worker script alone, one worker and
// a pool's worth, on a range with no hit. Processor time is read per thread
// of the webview's processes and told apart: the mining workers, the page's
// thread, the drawing of the page (the compositor and its rasterising
// threads) and the rest, so that tries per processor second are the
// hashing threads' own, however busy the machine and however much the page
// draws meanwhile. Run on demand under a display:
// bench/nostr/webview.sh [program]
import { readFileSync, readdirSync } from "node:fs";
import { loadavg } from "node:os";
import { launch, processesMarked } from "../../tests/gui/lib/harness.mjs";
import { bundleForPage } from "../../tests/gui/lib/vault-page.mjs";

const SOLVES = Number(process.env.BENCH_SOLVES ?? 64);
const THREAD_SOLVES = Number(process.env.BENCH_THREAD_SOLVES ?? 16);
const TOOLKIT_SOLVES = Number(process.env.BENCH_TOOLKIT_SOLVES ?? 8);
const DIFFICULTY = Number(process.env.BENCH_DIFFICULTY ?? 16);
/** Counters each worker of the worker-script runs hashes. */
const WORKER_TRIES = Number(process.env.BENCH_WORKER_TRIES ?? 8192 * 24);

// Processor seconds used so far by each thread of the instance's processes,
// with its kind.
const TICKS = 100;
function threadKind(exe, comm, isMain) {
  if (/^WebCore: Worker/.test(comm)) return "workers";
  if (exe.startsWith("WebKitWebProces") && isMain) return "page";
  if (/^(llvmpipe|SkiaGPUWorker|.*Compositor|CompositingRunL)/.test(comm)) return "drawing";
  return "other";
}
function cpuSeconds(app) {
  const out = new Map();
  for (const pid of processesMarked(app.root)) {
    let exe;
    let tids;
    try {
      exe = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
      tids = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue; // gone
    }
    for (const tid of tids) {
      try {
        const comm = readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim();
        const fields = readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8").split(") ")[1].split(" ");
        const s = (Number(fields[11]) + Number(fields[12])) / TICKS;
        out.set(`${pid}/${tid}`, { kind: threadKind(exe, comm, tid === String(pid)), s });
      } catch {
        // gone
      }
    }
  }
  return out;
}
// Processor seconds by kind between two readings, of the threads alive at the
// second (a thread that ended between them goes uncounted).
function since(before, after) {
  const out = { workers: 0, page: 0, drawing: 0, other: 0, all: 0 };
  for (const [id, t] of after) {
    const d = t.s - (before.get(id)?.s ?? 0);
    out[t.kind] += d;
    out.all += d;
  }
  return out;
}
const load = () => loadavg()[0].toFixed(1);

const app = await launch("bench-mining");
try {
  await app.ready();
  await app.session.cmd("POST", "/timeouts", { script: 600000 });
  const cores = await app.session.execute("return navigator.hardwareConcurrency");
  const loadAtStart = load();
  const run = async (engine, n) => {
    const out = [];
    const before = cpuSeconds(app);
    for (let i = 0; i < n; i++) {
      const r = await app.session.executeAsync(
        `const done = arguments[arguments.length - 1];
         window.__ZELVOR_MINER__.mineGiftWrap(arguments[0], arguments[1]).then(done, (e) => done({ error: String(e) }));`,
        [DIFFICULTY, engine],
      );
      if (r.error) throw new Error(r.error);
      out.push(r);
    }
    out.cpu = since(before, cpuSeconds(app));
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
    const sorted = [...ms].sort((a, b) => a - b);
    return {
      searchPerSolve: rs.reduce((a, r) => a + (r.searchMs ?? NaN), 0) / rs.length,
      perSolve: total / rs.length,
      median: sorted[Math.floor(sorted.length / 2)],
      rate: tries / (total / 1000),
      tries,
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
        window.__wrapContentLength = template.content.length;
        return { elapsedMs: ms, iterations: Number(e.tags.find((x) => x[0] === "nonce")[1]) + 1, longestGapMs: ms };
      };`)} } return true;`,
  );
  const toolkit = [];
  for (let i = 0; i < TOOLKIT_SOLVES; i++) toolkit.push(await app.session.execute("return window.__toolkitMine(arguments[0])", [DIFFICULTY]));
  // The hash engines alone on the page's thread, turns taken one after
  // another; the best turn by processor time and by wall time. And the
  // page's own worker script driven by a pool of the bench's own, on the
  // same prefix and suffix with a target no digest meets.
  await app.session.execute(
    `if (!window.__counterHasher) { ${bundleForPage(`
      import { createCounterHasher } from "./nostr/pow-sha256";
      import { createSimdCounterHasher } from "./nostr/pow-sha256-simd";
      import { WorkerPoolSearch } from "./nostr/pow-search";
      const enc = new TextEncoder();
      const prefix = enc.encode('[0,"' + "a".repeat(64) + '",1700000000,1059,[["p","' + "b".repeat(64) + '"],["nonce","');
      // As long as the probe's gift wraps: each try hashes every block after the counter.
      const suffix = enc.encode('","16"]],"' + "x".repeat(window.__wrapContentLength ?? 1850) + '"]');
      window.__counterHasher = createCounterHasher(prefix, suffix);
      window.__vectorHasher = createSimdCounterHasher(prefix, suffix);
      window.__workerScript = async () => {
        const main = [...document.scripts].map((s) => s.src).find((s) => /\\/assets\\/index-/.test(s));
        const name = ((await (await fetch(main)).text()).match(/pow\\.worker-[\\w-]+\\.js/) || [])[0];
        return name ? new URL("/assets/" + name, location.href).href : null;
      };
      // A pool of n workers of the page's script, kept by size; a range of
      // tries counters hashed through it: its wall time.
      const pools = new Map();
      window.__workerRange = async (n, tries) => {
        let pool = pools.get(n);
        if (!pool) {
          const url = await window.__workerScript();
          pool = new WorkerPoolSearch(() => new Worker(url, { type: "module", name: "pow" }), n);
          pools.set(n, pool);
          // Made one a task while there is work; then warm.
          for (let i = 0; i < 50 && pool.workers < n; i++) await pool.search({ prefix, suffix, target: 257, maxIterations: 8192 * n * 2 });
          await pool.search({ prefix, suffix, target: 257, maxIterations: 8192 * n * 2 });
        }
        const t = performance.now();
        const hit = await pool.search({ prefix, suffix, target: 257, maxIterations: tries });
        if (hit) throw new Error("a hit at 257 bits");
        return { ms: performance.now() - t, workers: pool.workers, answeredOn: pool.answeredOn, fellBack: pool.fellBack };
      };`)} } return true;`,
  );
  const ENGINE_TRIES = 65536;
  // The plain hasher, and the one on WebAssembly vectors the workers use (null where the page cannot compile it).
  const engineRate = async (name) => {
    const rate = { cpu: 0, wall: 0 };
    for (let turn = 0; turn < 5; turn++) {
      const before = cpuSeconds(app);
      const ms = await app.session.execute(
        `const h = window.${name}; if (!h) return null; const t = performance.now(); h.search(257, arguments[0], arguments[1]); return performance.now() - t;`,
        [turn * ENGINE_TRIES, ENGINE_TRIES],
      );
      if (ms === null) return null;
      const used = since(before, cpuSeconds(app)).page;
      if (turn === 0) continue; // compiling
      rate.wall = Math.max(rate.wall, ENGINE_TRIES / (ms / 1000));
      if (used > 0) rate.cpu = Math.max(rate.cpu, ENGINE_TRIES / used);
    }
    return rate;
  };
  const engine = await engineRate("__counterHasher");
  const vector = await engineRate("__vectorHasher");
  // The page's worker script alone: one worker, then as many as the page's pool has.
  const workerRange = async (n) => {
    const first = await app.session.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__workerRange(arguments[0], 8192).then(done, (e) => done({ error: String(e) }));`,
      [n],
    );
    if (first.error) throw new Error(first.error);
    const before = cpuSeconds(app);
    const r = await app.session.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__workerRange(arguments[0], arguments[1]).then(done, (e) => done({ error: String(e) }));`,
      [n, WORKER_TRIES * n],
    );
    if (r.error) throw new Error(r.error);
    const cpu = since(before, cpuSeconds(app));
    return { ...r, rate: (WORKER_TRIES * n) / (r.ms / 1000), perCpu: (WORKER_TRIES * n) / cpu.workers, cpu };
  };
  const lone = await workerRange(1);
  const full = await workerRange(pool[0].workers);

  const p = stats(pool, true);
  const t = stats(thread);
  const k = stats(toolkit, true); // its counter starts again every second
  const last = pool[pool.length - 1];
  const wall = (rs) => rs.reduce((a, r) => a + r.elapsedMs, 0) / 1000;
  const split = (cpu, seconds) =>
    `workers ${cpu.workers.toFixed(2)} s, page's thread ${cpu.page.toFixed(2)} s, drawing ${cpu.drawing.toFixed(2)} s, other ${cpu.other.toFixed(2)} s over ${seconds.toFixed(1)} s`;
  console.log(`webview, ${cores} cores, ${pool[0].workers} workers, ${DIFFICULTY} bits; load ${loadAtStart} at the start`);
  console.log(
    last.answeredOn
      ? `workers' hasher: ${last.answeredOn.vectors} chunks answered on vectors, ${last.answeredOn.plain} on the plain hasher; the page's thread ${last.pageVectors ? "compiles" : "does not compile"} the vector module`
      : "workers' hasher: not told by this program",
  );
  console.log(`pool:   ${p.perSolve.toFixed(1)} ms per solve (median ${p.median.toFixed(1)}) over ${SOLVES}, ~${Math.round(p.rate)} tries/s; page pause median ${p.gapMedian.toFixed(0)} ms, worst ${p.gapWorst.toFixed(0)} ms, ${p.over50} solves with a pause over 50 ms`);
  console.log(`  of which the nonce search ${p.searchPerSolve.toFixed(1)} ms per solve (the rest: the wrap's encryption and signature)`);
  console.log(`  processor time: ${split(pool.cpu, wall(pool))}`);
  console.log(`  ~${Math.round(p.tries / pool.cpu.workers)} tries per worker processor second; ~${Math.round(p.tries / pool.cpu.all)} per processor second of every thread`);
  console.log(`thread: ${t.perSolve.toFixed(1)} ms per solve over ${THREAD_SOLVES}, ${Math.round(t.rate)} tries/s; page pause median ${t.gapMedian.toFixed(0)} ms`);
  console.log(`  processor time: ${split(thread.cpu, wall(thread))}`);
  console.log(`  ${Math.round(t.tries / thread.cpu.page)} tries per processor second of the page's thread`);
  console.log(`toolkit: ${k.perSolve.toFixed(1)} ms per solve over ${TOOLKIT_SOLVES} (minePow on the page's thread), ${Math.round(k.rate)} tries/s`);
  const contentLength = await app.session.execute("return window.__wrapContentLength ?? null");
  console.log(`the probe's gift wraps carry ${contentLength} characters of content; the engines alone hash counters of events as long`);
  console.log(`hash engine alone on the page's thread: ${Math.round(engine.cpu)} tries per processor second, ${Math.round(engine.wall)} tries/s (best turn of ${ENGINE_TRIES})`);
  console.log(
    vector
      ? `vector engine alone on the page's thread: ${Math.round(vector.cpu)} tries per processor second, ${Math.round(vector.wall)} tries/s (${(vector.wall / engine.wall).toFixed(2)}x the plain one)`
      : "vector engine: not available in this webview",
  );
  for (const [name, w] of [["one worker", lone], [`${full.workers} workers`, full]]) {
    console.log(
      `worker script alone, ${name}: ${Math.round(w.rate)} tries/s, ${Math.round(w.perCpu)} tries per worker processor second over ${WORKER_TRIES * w.workers} tries` +
        ` (${w.answeredOn.vectors} chunks on vectors, ${w.answeredOn.plain} plain${w.fellBack ? ", fell back to the page's thread" : ""})`,
    );
    console.log(`  processor time: ${split(w.cpu, w.ms / 1000)}`);
  }
  console.log(`pool against the page's thread at equal tries: ${(p.rate / t.rate).toFixed(2)}x`);
  console.log(`lone solve, pool against minePow per solve: ${(k.perSolve / p.perSolve).toFixed(2)}x; page's thread against minePow per try: ${(t.rate / k.rate).toFixed(2)}x`);
  console.log(`load at the end ${load()}`);
} finally {
  await app.stop();
}
