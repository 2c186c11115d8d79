// A PIN set on an open vault through the real bridge: the vault file is
// re-encrypted under it in place; after a restart a wrong PIN fails and the
// right one opens with the identity and the same database key.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import {
  DEFAULT_PASSWORD, SECRET, closeWindow, inPage, ok, programRuns, readVaultFile, saltFileOf, vaultFile,
} from "./lib/vault-page.mjs";

const runs = programRuns();
after(() => runs.endAll());

test("a PIN re-encrypts the vault; after a restart only the right PIN opens it, with both keys", async () => {
  const first = await runs.start("pin");
  assert.deepEqual(await inPage(first, "await keys.vault.initVault(); await keys.identity.savePrivateKey(args[0]); return true", [SECRET]), ok(true));
  const dbKey = await inPage(first, "return keys.identity.getDbEncryptionKey()");
  assert.equal(dbKey.ok, true);
  const salt = saltFileOf(first);
  assert.deepEqual(await inPage(first, "await keys.vault.initVault('482915'); await keys.vault.setPinFlag(true); return keys.vault.isVaultUnlocked()"), ok(true));
  assert.deepEqual(readVaultFile(vaultFile(first), salt, DEFAULT_PASSWORD).ok, false);
  assert.deepEqual(readVaultFile(vaultFile(first), salt, "482915"), {
    ok: true,
    records: { zelvor_db_encryption_key: dbKey.value, zelvor_sk: SECRET },
  });
  const output = await closeWindow(first);
  assert.ok(!output.includes("482915"), "the PIN never reaches the program's output");

  const second = await runs.start("pin", first.root);
  assert.deepEqual(await inPage(second, "return keys.vault.pinFlagExists()"), ok(true));
  assert.deepEqual(await inPage(second, "return keys.vault.unlockWithPin('111111')"), ok(false));
  assert.deepEqual(await inPage(second, "return keys.vault.isVaultUnlocked()"), ok(false));
  assert.deepEqual(await inPage(second, "return keys.vault.unlockWithPin('482915')"), ok(true));
  assert.deepEqual(await inPage(second, "return keys.identity.loadPrivateKey()"), ok(SECRET));
  assert.deepEqual(await inPage(second, "return keys.identity.getDbEncryptionKey()"), dbKey);
  await closeWindow(second);
});
