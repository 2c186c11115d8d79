// A save the page requested right before its window closed is written
// before the program ends (the wait is said on its output).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeWindow, inPage, ok, programRuns } from "./lib/vault-page.mjs";

const runs = programRuns();
after(() => runs.endAll());

test("a save requested right before the window closes is on disk at the next start", async () => {
  const first = await runs.start("exit-save");
  // The record is written in memory; the save is sent and not awaited, and
  // the window closes at once, long before one scrypt run could end.
  assert.deepEqual(
    await inPage(first, `
      const v = keys.vault; await v.initVault();
      const ref = v.getVaultClient();
      await window.__ZELVOR_IPC__.invoke("plugin:vault|save_store_record",
        { ...ref, key: "zelvor_mls_state", value: Array.from(new TextEncoder().encode(args[0])) });
      window.__ZELVOR_IPC__.invoke("plugin:vault|save", { snapshotPath: v.getVaultHandle() });
      return true;`, ['{"groups":{"late":1}}']),
    ok(true),
  );
  const output = await closeWindow(first);

  const second = await runs.start("exit-save", first.root);
  assert.deepEqual(
    await inPage(second, "await keys.vault.initVault(); return keys.storage.getItem('zelvor_mls_state')"),
    ok('{"groups":{"late":1}}'),
  );
  await closeWindow(second);
  assert.match(output, /\[vault\] Waiting for vault saves to finish before exit/);
  assert.match(output, /\[vault\] Vault saves finished/);
});
