// Record values through the real bridge: binary values in every form the
// vault plugin takes (an array of byte numbers, a base64 text, the bytes
// themselves on the bridge's binary route) and reads back in each, a state
// record of megabytes written and read by the front-end's vault layer, as it
// lies in the vault file, and the binary route refusing every caller but
// the bridge channel.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { DEFAULT_PASSWORD, closeWindow, inPage, ok, programRuns, readVaultFile, saltFileOf, vaultFile } from "./lib/vault-page.mjs";

const runs = programRuns();
after(() => runs.endAll());

test("binary record values cross the bridge unchanged in every form", async () => {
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
    await ipc.invoke("plugin:vault|save_store_record", { ...ref, key: "as bytes", value: new Uint8Array(value) });
    // A view into a larger buffer sends the viewed bytes alone.
    const wide = new Uint8Array(value.length + 20).fill(7);
    wide.set(value, 10);
    await ipc.invoke("plugin:vault|save_store_record", { ...ref, key: "as view", value: wide.subarray(10, 10 + value.length) });
    await ipc.invoke("plugin:vault|save_store_record", { ...ref, key: "empty", value: "" });
    const out = {};
    for (const key of ["as text", "as array", "as bytes", "as view", "empty", "absent"]) {
      const bytes = await ipc.invoke("plugin:vault|get_store_record", { ...ref, key, encoding: "bytes" }, { binary: true });
      out[key] = {
        array: await ipc.invoke("plugin:vault|get_store_record", { ...ref, key }),
        text: await ipc.invoke("plugin:vault|get_store_record", { ...ref, key, encoding: "base64" }),
        bytes: bytes === null ? null : bytes instanceof Uint8Array ? Array.from(bytes) : "not bytes: " + typeof bytes,
        // The message route carries texts only: the bytes form is base64 there.
        bytesAsText: await ipc.invoke("plugin:vault|get_store_record", { ...ref, key, encoding: "bytes" }),
      };
    }
    // JSON answers and errors come back on the binary route as well.
    out.binaryJson = await ipc.invoke("plugin:vault|get_store_record", { ...ref, key: "absent", encoding: "base64" }, { binary: true });
    try {
      await ipc.invoke("plugin:vault|save_store_record", { ...ref, client: "nobody", key: "k", value: new Uint8Array([1]) });
      out.binaryError = "accepted";
    } catch (e) {
      out.binaryError = String(e);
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
  for (const key of ["as text", "as array", "as bytes", "as view"]) {
    assert.deepEqual(out[key], { array: value, text: b64, bytes: value, bytesAsText: b64 }, key);
  }
  assert.deepEqual(out.empty, { array: [], text: "", bytes: [], bytesAsText: "" });
  assert.deepEqual(out.absent, { array: null, text: null, bytes: null, bytesAsText: null });
  assert.equal(out.binaryJson, null);
  assert.equal(out.binaryError, "the vault holds no client of that name");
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

test("the binary route answers the bridge channel alone", async () => {
  const app = await runs.start("records-route");
  const r = await inPage(app, `
    await keys.vault.initVault();
    const ref = keys.vault.getVaultClient();
    // A call as the channel would frame it, from the page's own world.
    const text = JSON.stringify({ cmd: "plugin:vault|save_store_record", payload: { ...ref, key: "forged" }, binary: [["value", 3]] });
    const head = new TextEncoder().encode(text);
    const size = new Uint8Array(4);
    new DataView(size.buffer).setUint32(0, head.length, true);
    const body = new Blob([size, head, new Uint8Array([1, 2, 3])]);
    const tries = {
      "no token": {},
      "a guessed token": { "X-Zelvor-Channel": "0".repeat(64) },
      "an empty token": { "X-Zelvor-Channel": "" },
    };
    const out = {};
    for (const [name, headers] of Object.entries(tries)) {
      try {
        const res = await fetch("/.zelvor/call", { method: "POST", body, headers });
        out[name] = "answered " + res.status;
      } catch (e) {
        out[name] = "refused";
      }
    }
    try {
      await fetch("/.zelvor/call");
      out.get = "answered";
    } catch (e) {
      out.get = "refused";
    }
    out.stored = await window.__ZELVOR_IPC__.invoke("plugin:vault|get_store_record", { ...ref, key: "forged" });
    return out;`);
  assert.equal(r.ok, true, r.error);
  assert.deepEqual(r.value, {
    "no token": "refused",
    "a guessed token": "refused",
    "an empty token": "refused",
    get: "refused",
    stored: null,
  });
  await closeWindow(app);
});

// The host holds a bounded amount of call data at once (32 MiB a call,
// 64 MiB across calls): past it a call is refused whole with a reason the
// page can act on, and taken when tried again alone.
test("calls past the data the host takes at once are refused whole and can be tried again", async () => {
  const app = await runs.start("records-bound");
  const r = await inPage(app, `
    await keys.vault.initVault();
    const ipc = window.__ZELVOR_IPC__;
    const ref = keys.vault.getVaultClient();
    const MiB = 1 << 20;
    const filled = (n, v) => new Uint8Array(n).fill(v);
    const outcome = (p) => p.then(() => "taken", (e) => String(e));
    const stored = async (key) => {
      const b = await ipc.invoke("plugin:vault|get_store_record", { ...ref, key, encoding: "bytes" }, { binary: true });
      return b === null ? null : b.length;
    };
    const out = {};
    out.tooLarge = await outcome(ipc.invoke("plugin:vault|save_store_record", { ...ref, key: "large", value: filled(40 * MiB, 1) }));
    out.tooLargeStored = await stored("large");
    // Three of 30 MiB at once: whatever is not taken is refused, never half.
    // (Whether they are held together depends on how the webview hands them
    // over; the host's tests hold them for certain.)
    const keysAtOnce = ["a", "b", "c"];
    out.atOnce = await Promise.all(keysAtOnce.map((key, i) =>
      outcome(ipc.invoke("plugin:vault|save_store_record", { ...ref, key, value: filled(30 * MiB, i + 2) }))));
    out.storedAtOnce = [];
    out.retried = [];
    for (const [i, key] of keysAtOnce.entries()) {
      out.storedAtOnce.push(await stored(key));
      if (out.atOnce[i] !== "taken")
        out.retried.push(await outcome(ipc.invoke("plugin:vault|save_store_record", { ...ref, key, value: filled(30 * MiB, i + 2) })));
    }
    out.storedAfter = [];
    for (const key of keysAtOnce) out.storedAfter.push(await stored(key));
    // The record of the largest size a call carries.
    out.largest = await outcome(ipc.invoke("plugin:vault|save_store_record", { ...ref, key: "largest", value: filled(32 * MiB - 4096, 9) }));
    return out;`);
  assert.equal(r.ok, true, r.error);
  const out = r.value;
  assert.equal(out.tooLarge, "the call carries more data than the host takes at once (32 MiB)");
  assert.equal(out.tooLargeStored, null);
  const busy = "the host is busy with the data of other calls; try again once they are answered";
  for (const [i, o] of out.atOnce.entries()) {
    assert.ok(o === "taken" || o === busy, o);
    assert.equal(out.storedAtOnce[i], o === "taken" ? 30 << 20 : null);
  }
  assert.deepEqual(out.retried, out.retried.map(() => "taken"));
  assert.deepEqual(out.storedAfter, [30 << 20, 30 << 20, 30 << 20]);
  assert.equal(out.largest, "taken");
  await closeWindow(app);
});
