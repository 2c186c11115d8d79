// Mining in the program's webview: wall time per 16-bit solve over many
// solves, on the page's worker pool and on the page's own thread, with the
// longest pause of the page's thread while each ran, and the toolkit's
// minePow on the page's thread beside them. Run on demand under a
// display: bench/nostr/webview.sh [program]
import { launch } from "../../tests/gui/lib/harness.mjs";
import { bundleForPage } from "../../tests/gui/lib/vault-page.mjs";

const SOLVES = Number(process.env.BENCH_SOLVES ?? 64);
const THREAD_SOLVES = Number(process.env.BENCH_THREAD_SOLVES ?? 16);
const TOOLKIT_SOLVES = Number(process.env.BENCH_TOOLKIT_SOLVES ?? 8);
const DIFFICULTY = Number(process.env.BENCH_DIFFICULTY ?? 16);

const app = await launch("bench-mining");
try {
  await app.ready();
  const cores = await app.session.execute("return navigator.hardwareConcurrency");
  const run = async (engine, n) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      const r = await app.session.executeAsync(
        `const done = arguments[arguments.length - 1];
         window.__ZELVOR_MINER__.mineGiftWrap(arguments[0], arguments[1]).then(done, (e) => done({ error: String(e) }));`,
        [DIFFICULTY, engine],
      );
      if (r.error) throw new Error(r.error);
      out.push(r);
    }
    return out;
  };
  await run("page", 2); // warm: workers loaded
  const pool = await run("page", SOLVES);
  const thread = await run("thread", THREAD_SOLVES);
  const stats = (rs) => {
    const ms = rs.map((r) => r.elapsedMs);
    const gaps = rs.map((r) => r.longestGapMs).sort((a, b) => a - b);
    const tries = rs.reduce((a, r) => a + r.iterations, 0);
    const total = ms.reduce((a, b) => a + b, 0);
    return {
      perSolve: total / rs.length,
      rate: tries / (total / 1000),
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
  const p = stats(pool);
  const t = stats(thread);
  const k = stats(toolkit);
  console.log(`webview, ${cores} cores, ${pool[0].workers} workers, ${DIFFICULTY} bits`);
  console.log(`pool:   ${p.perSolve.toFixed(1)} ms per solve over ${SOLVES}, ${Math.round(p.rate)} tries/s; page pause median ${p.gapMedian.toFixed(0)} ms, worst ${p.gapWorst.toFixed(0)} ms, ${p.over50} solves with a pause over 50 ms`);
  console.log(`thread: ${t.perSolve.toFixed(1)} ms per solve over ${THREAD_SOLVES}, ${Math.round(t.rate)} tries/s; page pause median ${t.gapMedian.toFixed(0)} ms`);
  console.log(`toolkit: ${k.perSolve.toFixed(1)} ms per solve over ${TOOLKIT_SOLVES} (minePow on the page's thread), ${Math.round(k.rate)} tries/s`);
  console.log(`pool against the page's thread at equal tries: ${(p.rate / t.rate).toFixed(2)}x`);
  console.log(`lone solve, pool against minePow per solve: ${(k.perSolve / p.perSolve).toFixed(2)}x; page's thread against minePow per try: ${(t.rate / k.rate).toFixed(2)}x`);
} finally {
  await app.stop();
}
