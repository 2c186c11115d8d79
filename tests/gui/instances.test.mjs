// Several programs side by side, each with folders of its own.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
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

// Started again on the folders of a running instance (as a second click on
// the program's icon does), the program says why and ends before it opens
// a window, the vault or Tor; the running one goes on untouched.
test("a second program on the folders of a running one does not start", async () => {
  const first = apps[0];
  for (const env of [{}, { XDG_DATA_HOME: `${first.root}/elsewhere` }]) {
    const child = spawn(first.program, [], { env: { ...first.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (out += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), 60000);
    const code = await new Promise((resolve) => child.on("close", (c) => resolve(c)));
    clearTimeout(timer);
    assert.equal(code, 1, out);
    assert.match(out, /Zelvor is already running with the folder /);
    assert.doesNotMatch(out, /Configuring webview proxy|Tor stdout/);
  }
  assert.deepEqual(await first.session.invoke("get_effective_data_dir"), { ok: true, value: first.dataDir });
});
