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

test("a 16-bit wrap is mined by the workers and the page stays responsive", async () => {
  const cores = await app.session.execute("return navigator.hardwareConcurrency");
  const runs = [];
  for (let i = 0; i < 4; i++) {
    const r = await mine(16);
    assert.equal(r.error, undefined, r.error);
    runs.push(r);
    assert.equal(r.pool, true, "the page mines on its worker pool");
    assert.equal(r.workers, Math.min(16, Math.max(1, cores)));
    assert.ok(r.difficulty >= 16, `difficulty ${r.difficulty}`);
    assert.equal(r.nonceTag[0], "nonce");
    assert.equal(r.nonceTag[2], "16");
    assert.equal(r.verified, true);
    assert.equal(r.unwrapped, true);
    assert.ok(r.longestGapMs < 50, `the page's thread was held for ${r.longestGapMs.toFixed(1)} ms`);
  }
  const ms = runs.map((r) => r.elapsedMs.toFixed(0)).join(", ");
  process.stdout.write(`# mined 4 wraps at 16 bits on ${cores} cores: ${ms} ms\n`);
});

test("the worker script comes from the page's own files", async () => {
  const entries = await app.session.execute(
    "return performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.includes('pow.worker'))",
  );
  assert.ok(entries.length >= 1, "the worker was loaded");
  for (const url of entries) assert.match(url, /^zelvor:\/\/localhost\/assets\/pow\.worker-[\w-]+\.js$/);
});
