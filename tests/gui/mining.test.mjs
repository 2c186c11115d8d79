// Proof of work in the program's webview: a 16-bit gift wrap mined by the
// page's dedicated workers (loaded from the page's own files under its
// policy), while the page's own thread stays free for the user.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch } from "./lib/harness.mjs";

let app;

before(async () => {
  app = await launch("mining");
  await app.ready();
});

after(async () => {
  await app?.stop();
});

const mine = (difficulty) =>
  app.session.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.__ZELVOR_MINER__.mineGiftWrap(arguments[0]).then(done, (e) => done({ error: String(e) }));`,
    [difficulty],
  );

// The longest time between two ticks of a 5 ms timer over `ms`, with the
// page idle: what the machine's own load costs the page's thread.
const idleGap = (ms) =>
  app.session.executeAsync(
    `const done = arguments[arguments.length - 1];
     let last = performance.now(), longest = 0;
     const t = setInterval(() => { const n = performance.now(); longest = Math.max(longest, n - last); last = n; }, 5);
     setTimeout(() => { clearInterval(t); done(longest); }, arguments[0]);`,
    [ms],
  );

test("a 16-bit wrap is mined by the workers and the page stays responsive", async () => {
  const cores = await app.session.execute("return navigator.hardwareConcurrency");
  const idle = await idleGap(2000);
  const runs = [];
  for (let i = 0; i < 4; i++) {
    const r = await mine(16);
    assert.equal(r.error, undefined, r.error);
    runs.push(r);
    assert.equal(r.pool, true, "the page mines on its worker pool");
    assert.equal(r.workers, Math.min(16, Math.max(1, cores - 1)));
    assert.ok(r.difficulty >= 16, `difficulty ${r.difficulty}`);
    assert.equal(r.nonceTag[0], "nonce");
    assert.equal(r.nonceTag[2], "16");
    assert.equal(r.verified, true);
    assert.equal(r.unwrapped, true);
    // The page's thread goes on with its own work while the workers hash:
    // its timer keeps ticking through the solve, where mining on the page's
    // thread would hold it for the whole solve and let no tick through. How
    // long its pauses were depends on the machine's load: they are printed
    // below and measured by the benchmark (bench/nostr/webview.sh).
    if (r.elapsedMs > 150) assert.ok(r.ticks >= 3, `only ${r.ticks} ticks in ${r.elapsedMs.toFixed(0)} ms`);
    assert.ok(
      r.longestGapMs < Math.max(r.elapsedMs / 2, 250, 4 * idle),
      `the page's thread was held for ${r.longestGapMs.toFixed(1)} ms of ${r.elapsedMs.toFixed(0)} (idle page: ${idle.toFixed(1)} ms)`,
    );
  }
  const ms = runs.map((r) => r.elapsedMs.toFixed(0)).join(", ");
  const gaps = runs.map((r) => r.longestGapMs.toFixed(0)).join(", ");
  process.stdout.write(
    `# mined 4 wraps at 16 bits on ${cores} cores: ${ms} ms; longest pause of the page ${gaps} ms (idle ${idle.toFixed(1)} ms)\n`,
  );
});

test("the worker script is one of the page's own files", async () => {
  const r = await app.session.executeAsync(
    `const done = arguments[arguments.length - 1];
     (async () => {
       const main = [...document.scripts].map((s) => s.src).find((s) => /\\/assets\\/index-/.test(s));
       const text = await (await fetch(main)).text();
       const name = (text.match(/pow\\.worker-[\\w-]+\\.js/) || [])[0];
       if (!name) return { error: "no worker script named by the main script" };
       const res = await fetch(new URL("/assets/" + name, location.href));
       return { url: res.url, status: res.status, type: res.headers.get("content-type") };
     })().then(done, (e) => done({ error: String(e) }));`,
  );
  assert.equal(r.error, undefined, r.error);
  assert.match(r.url, /^zelvor:\/\/localhost\/assets\/pow\.worker-[\w-]+\.js$/);
  assert.equal(r.status, 200);
  assert.match(r.type, /javascript/);
});
