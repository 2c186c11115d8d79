// The last window closed while the page still has messages queued: the
// window goes at once, the program stays until the page says its queue is
// sent, and only then ends (its vault saves finished as before).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeWindow, inPage, ok, programRuns } from "./lib/vault-page.mjs";

const runs = programRuns();
after(() => runs.endAll());

test("the program stays after its window closed until the page's queue is sent", async () => {
  const first = await runs.start("close-sends");
  // A queue that takes 3 s to go out, and whose end is written to the vault.
  assert.deepEqual(
    await inPage(first, `
      const v = keys.vault; await v.initVault();
      Object.defineProperty(window, "__ZELVOR_BEFORE_EXIT__", {
        configurable: true,
        value: () => new Promise((resolve) => setTimeout(async () => {
          await v.setVaultRecord("zelvor_outbox", args[0]);
          resolve();
        }, 3000)),
      });
      return true;`, ['{"v":1,"entries":[],"failed":["sent at close"]}']),
    ok(true),
  );
  const output = await closeWindow(first);
  assert.match(output, /\[app\] Window closed; sending what is queued before exit/);
  assert.match(output, /\[app\] Queue sent; exiting/);

  const second = await runs.start("close-sends", first.root);
  assert.deepEqual(
    await inPage(second, "await keys.vault.initVault(); return keys.storage.getItem('zelvor_outbox')"),
    ok('{"v":1,"entries":[],"failed":["sent at close"]}'),
  );
  await closeWindow(second);
});

test("a page with nothing queued lets the program end at once", async () => {
  const run = await runs.start("close-empty");
  const output = await closeWindow(run);
  assert.match(output, /\[app\] Queue sent; exiting/);
  assert.doesNotMatch(output, /Gave up waiting for queued messages/);
});
