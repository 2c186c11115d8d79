// Key custody through the real bridge: the front-end's vault layer in the
// program's page over the real vault plugin and vault file, across restarts
// of the program on the same folders; and the vault's writes when the window
// closes right after a save, or when the vault file is deleted while a save
// is still being written.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readlinkSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { launch, processesMarked, programPath } from "./lib/harness.mjs";
import { waitFor } from "./lib/webdriver.mjs";
import { injectKeys, inPage, readVaultFile, saltFileOf } from "./lib/vault-page.mjs";

const DEFAULT_PASSWORD = "copper-orchard-lanes-q4";
const SECRET = "5f2a8d0c3b1e4f6a7d9c0b2e4f6a8d1c3b5e7f9a0c2d4e6f8a1b3c5d7e9f0a2b";
const started = [];

after(async () => {
  // Every run ends, also after a failure; the first run of each folder
  // then removes the folder.
  for (const a of started) await a.stop();
  for (const a of started) if (a.first) await a.discard();
});

async function start(name, root) {
  const app = await launch(name, root ? { root } : { keep: true });
  app.first = !root;
  started.push(app);
  await app.ready();
  await injectKeys(app);
  return app;
}

// The program's own process of an instance (not the driver, not the
// webview's processes, not Tor).
function programPids(app) {
  const exe = programPath();
  return processesMarked(app.root).filter((pid) => {
    try {
      return readlinkSync(`/proc/${pid}/exe`) === exe;
    } catch {
      return false;
    }
  });
}

function describeProcesses(app) {
  return processesMarked(app.root)
    .map((pid) => {
      try {
        return `${pid}:${readlinkSync(`/proc/${pid}/exe`)}`;
      } catch (e) {
        return `${pid}:?`;
      }
    })
    .join(" ");
}

// Closes the main window the way a user does and waits for the program to
// end by itself (it may finish vault saves first).
async function closeWindow(app) {
  const pids = programPids(app);
  assert.ok(pids.length > 0, `the program runs (${describeProcesses(app)})`);
  await app.session.cmd("DELETE", "/window").catch(() => undefined);
  await waitFor(async () => programPids(app).length === 0, "the program to end after its window closed", 60000, 100);
  const output = app.output();
  await app.stop();
  return output;
}

const vaultFile = (app) => join(app.dataDir, "zelvor.hold");
const ok = (value) => ({ ok: true, value });

test("a vault made without a PIN keeps the identity and the database key across restarts", async () => {
  const first = await start("keys");
  assert.deepEqual(await inPage(first, "return keys.vault.vaultFileExists()"), ok(false));
  assert.deepEqual(await inPage(first, "await keys.vault.initVault(); return keys.vault.isVaultUnlocked()"), ok(true));
  assert.deepEqual(await inPage(first, "return keys.vault.vaultFileExists()"), ok(false));
  assert.deepEqual(await inPage(first, "await keys.identity.savePrivateKey(args[0]); return keys.identity.getCurrentPublicKey()", [SECRET]).then((r) => r.ok && /^[0-9a-f]{64}$/.test(r.value)), true);
  const dbKey = await inPage(first, "return keys.identity.getDbEncryptionKey()");
  assert.equal(dbKey.ok, true);
  assert.match(dbKey.value, /^[0-9a-f]{64}$/);
  assert.deepEqual(await inPage(first, "return keys.identity.getDbEncryptionKey()"), dbKey);
  assert.deepEqual(await inPage(first, "return keys.vault.vaultFileExists()"), ok(true));
  // The file opens outside the program with the default password.
  const salt = saltFileOf(first);
  assert.deepEqual(readVaultFile(vaultFile(first), salt, DEFAULT_PASSWORD), {
    ok: true,
    records: { zelvor_db_encryption_key: dbKey.value, zelvor_sk: SECRET },
  });
  await closeWindow(first);

  const second = await start("keys", first.root);
  assert.deepEqual(await inPage(second, "return [await keys.vault.vaultFileExists(), await keys.vault.pinFlagExists()]"), ok([true, false]));
  assert.deepEqual(await inPage(second, "await keys.vault.initVault(); return keys.identity.loadPrivateKey()"), ok(SECRET));
  assert.deepEqual(await inPage(second, "return keys.identity.getDbEncryptionKey()"), dbKey);

  // A PIN: the vault is re-encrypted under it; after a restart a wrong PIN
  // fails and the right one opens with both keys.
  assert.deepEqual(await inPage(second, "await keys.vault.initVault('482915'); await keys.vault.setPinFlag(true); return keys.vault.isVaultUnlocked()"), ok(true));
  assert.deepEqual(readVaultFile(vaultFile(second), salt, DEFAULT_PASSWORD).ok, false);
  assert.deepEqual(readVaultFile(vaultFile(second), salt, "482915"), {
    ok: true,
    records: { zelvor_db_encryption_key: dbKey.value, zelvor_sk: SECRET },
  });
  const output = await closeWindow(second);
  assert.ok(!output.includes("482915"), "the PIN never reaches the program's output");

  const third = await start("keys", first.root);
  assert.deepEqual(await inPage(third, "return keys.vault.pinFlagExists()"), ok(true));
  assert.deepEqual(await inPage(third, "return keys.vault.unlockWithPin('111111')"), ok(false));
  assert.deepEqual(await inPage(third, "return keys.vault.isVaultUnlocked()"), ok(false));
  assert.deepEqual(await inPage(third, "return keys.vault.unlockWithPin('482915')"), ok(true));
  assert.deepEqual(await inPage(third, "return keys.identity.loadPrivateKey()"), ok(SECRET));
  assert.deepEqual(await inPage(third, "return keys.identity.getDbEncryptionKey()"), dbKey);
  await closeWindow(third);
});

test("a save requested right before the window closes is on disk at the next start", async () => {
  const first = await start("exit-save");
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

  const second = await start("exit-save", first.root);
  assert.deepEqual(
    await inPage(second, "await keys.vault.initVault(); return keys.storage.getItem('zelvor_mls_state')"),
    ok('{"groups":{"late":1}}'),
  );
  await closeWindow(second);
  assert.match(output, /\[vault\] Waiting for vault saves to finish before exit/);
  assert.match(output, /\[vault\] Vault saves finished/);
});

test("deleting the vault file while a save is written, then a new password: the new vault opens", async () => {
  const app = await start("rekey");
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
