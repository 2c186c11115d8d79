// Several programs side by side, each with folders of its own.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { connect } from "node:net";
import { join } from "node:path";
import { waitFor } from "./lib/webdriver.mjs";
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
// the program's icon does), the program asks the running one to bring its
// window to the front and ends before it opens a window, the vault or Tor;
// the running one goes on untouched.
async function startAgain(first, env = {}, options = {}) {
  const child = spawn(first.program, [], { env: { ...first.env, ...env }, stdio: ["ignore", "pipe", "pipe"], ...options });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const timer = setTimeout(() => child.kill("SIGKILL"), 60000);
  const code = await new Promise((resolve) => child.on("close", (c) => resolve(c)));
  clearTimeout(timer);
  return { code, out };
}

const focused = async (app) => (await app.session.invoke("plugin:window|is_focused")).value;
const raises = (app) => (app.output().match(/Bringing the window main to the front for a second start/g) ?? []).length;

test("a second start on the folders of a running one brings that one's window to the front", async () => {
  // In turn, each one started again comes to the front, the other goes back.
  const order = [
    [apps[0], apps[1], {}],
    [apps[1], apps[0], {}],
    // Another local folder, the same data folder.
    [apps[0], apps[1], { XDG_DATA_HOME: `${apps[0].root}/elsewhere` }],
  ];
  for (const [front, back, env] of order) {
    const seen = raises(front);
    const { code, out } = await startAgain(front, env);
    assert.equal(code, 0, out);
    assert.match(out, /Zelvor is already running with the folder .*; its window was brought to the front/);
    assert.doesNotMatch(out, /Configuring webview proxy|Tor stdout/);
    assert.equal(raises(front), seen + 1);
    await waitFor(async () => (await focused(front)) === true && (await focused(back)) === false, "the window in front");
  }
  for (const a of apps) assert.deepEqual(await a.session.invoke("get_effective_data_dir"), { ok: true, value: a.dataDir });
});

test("the channel of a second start is the owner's alone and takes its one request only", async () => {
  const first = apps[0];
  const socket = join(first.dataDir, "zelvor.sock");
  assert.equal(statSync(socket).mode & 0o777, 0o600);
  const seen = raises(first);
  // Anything but the request: the connection is closed, nothing is raised.
  for (const bytes of ["", "zelvor: bring the window to the front", "hello\n", "x".repeat(70000)]) {
    const answer = await new Promise((resolve) => {
      const c = connect(socket);
      let got = "";
      c.on("data", (d) => (got += d));
      c.on("error", () => resolve(got));
      c.on("close", () => resolve(got));
      c.on("connect", () => (bytes ? c.end(bytes) : c.end()));
    });
    assert.equal(answer, "", JSON.stringify(bytes.slice(0, 40)));
  }
  // A process of another user gets nothing: not through the folders and the
  // socket's mode, nor with both opened up to it (the program looks at who
  // connects).
  const asStranger = () =>
    new Promise((resolve) => {
      const script = `const c = require("node:net").connect(${JSON.stringify(socket)});
        let got = "";
        c.on("data", (d) => (got += d));
        c.on("error", (e) => { console.log("refused " + e.code); process.exit(0); });
        c.on("close", () => { console.log("answer " + JSON.stringify(got)); process.exit(0); });
        c.on("connect", () => c.end("zelvor: bring the window to the front\\n"));`;
      const child = spawn(process.execPath, ["-e", script], { uid: 65534, gid: 65534, stdio: ["ignore", "pipe", "inherit"] });
      let out = "";
      child.stdout.on("data", (d) => (out += d));
      child.on("close", () => resolve(out.trim()));
    });
  assert.equal(await asStranger(), "refused EACCES");
  const modes = [first.root, first.dataDir, socket].map((p) => [p, statSync(p).mode & 0o777]);
  try {
    for (const [p] of modes) chmodSync(p, p === socket ? 0o666 : 0o711);
    // Connected, and closed at once without a byte back.
    assert.match(await asStranger(), /^(answer ""|refused (EPIPE|ECONNRESET))$/);
  } finally {
    for (const [p, m] of modes) chmodSync(p, m);
  }
  assert.equal(raises(first), seen);
  assert.deepEqual(await first.session.invoke("get_effective_data_dir"), { ok: true, value: first.dataDir });
});

// Where the running one cannot be asked (here a lock held by a process that
// is no Zelvor), the second start says why in a small dialog, and ends once
// it is closed (or the program is asked to end).
test("a second start that cannot bring the window up says why in a dialog", async () => {
  const root = mkdtempSync(join(tmpdir(), "zelvor-gui-held-"));
  const data = join(root, "data");
  mkdirSync(data, { recursive: true });
  const holder = spawn("flock", [join(data, "zelvor.lock"), "sleep", "600"], { stdio: "ignore" });
  try {
    await waitFor(() => spawnSync("flock", ["-n", join(data, "zelvor.lock"), "true"]).status !== 0, "the lock to be held");
    const env = { ...apps[0].env, HOME: root, XDG_DATA_HOME: join(root, "xdg-data"), XDG_STATE_HOME: join(root, "xdg-state"),
      XDG_CACHE_HOME: join(root, "xdg-cache"), ZELVOR_DATA_DIR: data };
    const child = spawn(apps[0].program, [], { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (out += d));
    const closed = new Promise((resolve) => child.on("close", (c, sig) => resolve(c ?? sig)));
    // The dialog is a window of the program's own, with the reason in it.
    const dialog = await waitFor(() => {
      const tree = spawnSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" }).stdout ?? "";
      return tree
        .split("\n")
        .map((l) => /^\s*(0x[0-9a-f]+) "Zelvor": /.exec(l)?.[1])
        .filter(Boolean)
        .find((id) => spawnSync("xprop", ["-id", id, "_NET_WM_PID"], { encoding: "utf8" }).stdout?.includes(`= ${child.pid}`));
    }, "the dialog");
    assert.ok(dialog);
    assert.equal(child.exitCode, null, out);
    child.kill("SIGTERM");
    const code = await closed;
    assert.equal(code, 1, out);
    assert.match(out, /Zelvor is already running with the folder .*, and its window could not be brought to the front \(the running program does not answer: /);
    assert.doesNotMatch(out, /Configuring webview proxy|Tor stdout/);
  } finally {
    holder.kill("SIGKILL");
    rmSync(root, { recursive: true, force: true });
  }
});
