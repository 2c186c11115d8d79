// Key custody through the real bridge: the front-end's vault layer in the
// program's page, over the real vault plugin and vault file, across a
// restart of the program on the same folders; the file opens outside the
// program with the default password.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import {
  DEFAULT_PASSWORD, SECRET, closeWindow, inPage, ok, programRuns, readVaultFile, saltFileOf, vaultFile,
} from "./lib/vault-page.mjs";

const runs = programRuns();
after(() => runs.endAll());

test("a vault made without a PIN keeps the identity and the database key across restarts", async () => {
  const first = await runs.start("keys");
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

  const second = await runs.start("keys", first.root);
  assert.deepEqual(await inPage(second, "return [await keys.vault.vaultFileExists(), await keys.vault.pinFlagExists()]"), ok([true, false]));
  assert.deepEqual(await inPage(second, "await keys.vault.initVault(); return keys.identity.loadPrivateKey()"), ok(SECRET));
  assert.deepEqual(await inPage(second, "return keys.identity.getDbEncryptionKey()"), dbKey);
  await closeWindow(second);
});
