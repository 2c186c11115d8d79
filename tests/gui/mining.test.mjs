// Proof of work in the program's webview: a 16-bit gift wrap mined by the
// page's dedicated workers (loaded from the page's own files under its
// policy), not on the page's own thread.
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

// What a test can hold on any machine (two cores, other work running) is
// where the hashing runs and what it gives; how long the page's thread
// waited while it ran depends on the machine and is measured by the
// benchmark (bench/nostr/webview.sh).
test("a 16-bit wrap is mined by the page's workers, which stay loaded between solves and hash on vectors where the page does", async () => {
  const cores = await app.session.execute("return navigator.hardwareConcurrency");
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
    // No worker is ended after a solve: each one made stays for the next.
    assert.equal(r.workersMade, r.workersAlive);
    assert.ok(r.workersAlive <= r.workers);
  }
  // The workers take the vector hasher wherever the page's own thread
  // compiles it (the same module, written as bytes in each of them).
  const { answeredOn, pageVectors } = runs[3];
  if (pageVectors) {
    assert.equal(answeredOn.plain, 0, `chunks hashed without vectors: ${answeredOn.plain}`);
    assert.ok(answeredOn.vectors >= runs.length, `chunks hashed on vectors: ${answeredOn.vectors}`);
  }
  const ms = runs.map((r) => r.elapsedMs.toFixed(0)).join(", ");
  const gaps = runs.map((r) => r.longestGapMs.toFixed(0)).join(", ");
  process.stdout.write(
    `# mined 4 wraps at 16 bits on ${cores} reported cores, ${runs[3].workersAlive} workers: ${ms} ms; longest pause of the page ${gaps} ms; ` +
      `page compiles vectors: ${pageVectors}; chunks answered on vectors ${answeredOn.vectors}, plain ${answeredOn.plain}\n`,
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
