// Several programs side by side, each with folders of its own.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchMany } from "./lib/harness.mjs";
import { startSocksRecorder } from "./lib/socks.mjs";

let socks;
let apps = [];

before(async () => {
  socks = await startSocksRecorder(9050);
  apps = await launchMany(2);
});

after(async () => {
  for (const a of apps) await a.stop();
  await socks?.close();
});

test("each instance runs its own window and answers with its own data directory", async () => {
  for (const a of apps) {
    assert.deepEqual(await a.session.invoke("plugin:window|get_all_windows"), { ok: true, value: ["main"] });
    assert.deepEqual(await a.session.invoke("get_effective_data_dir"), { ok: true, value: a.dataDir });
  }
  assert.notEqual(apps[0].dataDir, apps[1].dataDir);
});

test("page storage is not shared between instances", async () => {
  await apps[0].session.execute("localStorage.setItem('zelvor_gui_probe', 'one')");
  assert.equal(await apps[0].session.execute("return localStorage.getItem('zelvor_gui_probe')"), "one");
  assert.equal(await apps[1].session.execute("return localStorage.getItem('zelvor_gui_probe')"), null);
});
