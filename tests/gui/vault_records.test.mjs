// Record values through the real bridge: binary values in both forms the
// vault plugin takes (an array of byte numbers and a base64 text) and reads
// back in both, and a state record of megabytes written and read by the
// front-end's vault layer, as it lies in the vault file.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { DEFAULT_PASSWORD, closeWindow, inPage, ok, programRuns, readVaultFile, saltFileOf, vaultFile } from "./lib/vault-page.mjs";

const runs = programRuns();
after(() => runs.endAll());

test("binary record values cross the bridge unchanged in both forms", async () => {
  const app = await runs.start("records");
  const r = await inPage(app, `
    await keys.vault.initVault();
    const ipc = window.__ZELVOR_IPC__;
    const ref = keys.vault.getVaultClient();
    // Every byte value, then bytes that are no UTF-8 text.
    const value = [...Array.from({ length: 256 }, (_, i) => i), 0x80, 0xe2, 0x82, 0xed, 0xa0, 0x80, 0xff];
    const b64 = btoa(String.fromCharCode(...value));
    await ipc.invoke("plugin:vault|save_store_record", { ...ref, key: "as text", value: b64 });
    await ipc.invoke("plugin:vault|save_store_record", { ...ref, key: "as array", value });
    await ipc.invoke("plugin:vault|save_store_record", { ...ref, key: "empty", value: "" });
    const out = {};
    for (const key of ["as text", "as array", "empty", "absent"]) {
      out[key] = {
        array: await ipc.invoke("plugin:vault|get_store_record", { ...ref, key }),
        text: await ipc.invoke("plugin:vault|get_store_record", { ...ref, key, encoding: "base64" }),
      };
    }
    const refused = [];
    for (const bad of ["AAA", "A===", "-_-_", "AAAA\\n", [256]]) {
      try {
        await ipc.invoke("plugin:vault|save_store_record", { ...ref, key: "as text", value: bad });
        refused.push("accepted");
      } catch (e) {
        refused.push(String(e));
      }
    }
    out.refused = refused;
    out.after = await ipc.invoke("plugin:vault|get_store_record", { ...ref, key: "as text", encoding: "base64" });
    return { value, b64, out };`);
  assert.equal(r.ok, true, r.error);
  const { value, b64, out } = r.value;
  for (const key of ["as text", "as array"]) {
    assert.deepEqual(out[key], { array: value, text: b64 }, key);
  }
  assert.deepEqual(out.empty, { array: [], text: "" });
  assert.deepEqual(out.absent, { array: null, text: null });
  assert.deepEqual(out.refused, Array(5).fill("`value` must be an array of bytes or a base64 text"));
  assert.equal(out.after, b64);
  await closeWindow(app);
});

test("a state record of megabytes is written and read by the vault layer and stored as its UTF-8 bytes", async () => {
  const app = await runs.start("records-large");
  // About the state of 200 conversations, with text outside ASCII in it.
  const r = await inPage(app, `
    const unit = JSON.stringify({ id: "grüße 🔑", b: Array.from({ length: 64 }, (_, i) => (i * 37) & 255) });
    const state = unit.repeat(Math.ceil(5.4e6 / unit.length));
    await keys.vault.initVault();
    await keys.vault.setVaultRecord("zelvor_mls_state", state);
    const back = await keys.vault.getVaultRecord("zelvor_mls_state");
    return { same: back === state, length: state.length, head: state.slice(0, 200) };`);
  assert.equal(r.ok, true, r.error);
  assert.equal(r.value.same, true);
  assert.ok(r.value.length > 5e6);
  const file = readVaultFile(vaultFile(app), saltFileOf(app), DEFAULT_PASSWORD);
  assert.equal(file.ok, true, file.error);
  const stored = file.records.zelvor_mls_state;
  assert.equal(stored.length, r.value.length);
  assert.equal(stored.slice(0, 200), r.value.head);
  await closeWindow(app);
});
