// The vault file deleted while a save of it is still being written, then a
// new vault under a new password, as the page's commands arrive: the
// deletion waits for the save, and the new vault is the one on disk.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readdirSync } from "node:fs";
import {
  DEFAULT_PASSWORD, SECRET, closeWindow, inPage, ok, programRuns, readVaultFile, saltFileOf, vaultFile,
} from "./lib/vault-page.mjs";

const runs = programRuns();
after(() => runs.endAll());

test("deleting the vault file while a save is written, then a new password: the new vault opens", async () => {
  const app = await runs.start("rekey");
  // The old vault, saved once.
  assert.deepEqual(await inPage(app, "await keys.vault.initVault(); await keys.vault.setVaultRecord('zelvor_sk', args[0]); return true", [SECRET]), ok(true));
  assert.ok(existsSync(vaultFile(app)));
  // A save in flight, the deletion, and the new vault under a new password,
  // sent without waiting for each other as a page that does not serialise
  // its callers would.
  const result = await inPage(app, `
    const ipc = window.__ZELVOR_IPC__;
    const v = keys.vault;
    const path = v.getVaultHandle();
    const ref = { snapshotPath: path, client: "zelvor" };
    const bytes = (t) => Array.from(new TextEncoder().encode(t));
    await ipc.invoke("plugin:vault|save_store_record", { ...ref, key: "zelvor_mls_state", value: bytes("old") });
    const save = ipc.invoke("plugin:vault|save", { snapshotPath: path });
    const del = ipc.invoke("delete_vault_file", { path });
    const init = ipc.invoke("plugin:vault|initialize", { snapshotPath: path, password: "730194" });
    const answers = await Promise.allSettled([save, del, init]);
    const failed = answers.filter((a) => a.status === "rejected").map((a) => String(a.reason));
    if (failed.length) return { failed };
    await ipc.invoke("plugin:vault|create_client", ref);
    await ipc.invoke("plugin:vault|save_store_record", { ...ref, key: "zelvor_sk", value: bytes(args[0]) });
    await ipc.invoke("plugin:vault|save", { snapshotPath: path });
    return { failed };`, [SECRET]);
  assert.deepEqual(result, ok({ failed: [] }));
  const salt = saltFileOf(app);
  assert.deepEqual(readVaultFile(vaultFile(app), salt, "730194"), { ok: true, records: { zelvor_sk: SECRET } });
  assert.equal(readVaultFile(vaultFile(app), salt, DEFAULT_PASSWORD).ok, false);
  assert.match(app.output(), /\[delete_vault_file\] Deleting: .*zelvor\.hold \(exists: true\)/);
  await closeWindow(app);
  assert.deepEqual(readdirSync(app.dataDir).filter((n) => n.startsWith("zelvor.hold")), ["zelvor.hold"]);
});
