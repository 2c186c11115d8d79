// Several programs side by side, each with folders of its own.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { connect } from "node:net";
import { join } from "node:path";
import { waitFor } from "./lib/webdriver.mjs";
import { launchMany, processesMarked } from "./lib/harness.mjs";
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

// Ends what is left of a program started by a test on `root`.
async function endMarked(root) {
  for (let i = 0; i < 50; i++) {
    const left = processesMarked(root);
    if (!left.length) return;
    for (const pid of left) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // gone
      }
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The program's own windows on the display, by the pid that owns them.
function windowsOf(pid) {
  const tree = spawnSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" }).stdout ?? "";
  return tree
    .split("\n")
    .map((l) => /^\s*(0x[0-9a-f]+) "Zelvor": /.exec(l)?.[1])
    .filter(Boolean)
    .filter((id) => spawnSync("xprop", ["-id", id, "_NET_WM_PID"], { encoding: "utf8" }).stdout?.includes(`= ${pid}`));
}

// A running program on its way out (its window gone, still writing out what
// it holds) answers a second start that it is closing: a stand-in for it
// holds the lock of the data folder and answers so.
function closingHolder(data) {
  const script = `const net = require("node:net");
    const sock = process.argv[1];
    try { require("node:fs").unlinkSync(sock); } catch {}
    const srv = net.createServer((c) => {
      let got = "";
      c.on("data", (d) => { got += d; if (got.endsWith("\\n")) c.end("zelvor: closing\\n"); });
      c.on("error", () => {});
    });
    srv.listen(sock, () => console.log("listening"));`;
  const proc = spawn("flock", [join(data, "zelvor.lock"), process.execPath, "-e", script, join(data, "zelvor.sock")], {
    stdio: ["ignore", "pipe", "inherit"],
    detached: true,
  });
  const listening = new Promise((resolve) => proc.stdout.on("data", (d) => String(d).includes("listening") && resolve()));
  // Ends the lock's holder and the stand-in together.
  const holder = {
    kill(sig) {
      try {
        process.kill(-proc.pid, sig);
      } catch {
        // gone
      }
    },
  };
  return { holder, listening };
}

function startOn(root, data) {
  const env = { ...apps[0].env, HOME: root, XDG_DATA_HOME: join(root, "xdg-data"), XDG_STATE_HOME: join(root, "xdg-state"),
    XDG_CACHE_HOME: join(root, "xdg-cache"), ZELVOR_DATA_DIR: data, ZELVOR_GUI_INSTANCE: root };
  const child = spawn(apps[0].program, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  const run = { child, out: "" };
  child.stdout.on("data", (d) => (run.out += d));
  child.stderr.on("data", (d) => (run.out += d));
  run.closed = new Promise((resolve) => child.on("close", (code, signal) => resolve({ code, signal })));
  return run;
}

test("a second start while the running one is still closing shows a window at once and opens once it has ended", async () => {
  const root = mkdtempSync(join(tmpdir(), "zelvor-gui-closing-"));
  const data = join(root, "data");
  mkdirSync(data, { recursive: true });
  const { holder, listening } = closingHolder(data);
  let run;
  try {
    await listening;
    run = startOn(root, data);
    // Its own small window, saying why it waits; nothing of the program yet.
    await waitFor(() => windowsOf(run.child.pid).length === 1, "the waiting window");
    assert.match(run.out, /Zelvor is already running with the folder .*, which is closing; this start waits for it to end/);
    assert.doesNotMatch(run.out, /Configuring webview proxy|could not be brought to the front/);
    assert.equal(run.child.exitCode, null, run.out);
    // The running one ends: this one takes the folders and opens as a start does.
    holder.kill("SIGTERM");
    await waitFor(() => /The folders are free; starting/.test(run.out) && /Configuring webview proxy/.test(run.out), "the start", 60000);
    await waitFor(() => windowsOf(run.child.pid).length === 1, "the main window");
    assert.ok(existsSync(join(data, "zelvor.sock")));
    run.child.kill("SIGTERM");
    assert.deepEqual(await run.closed, { code: 0, signal: null }, run.out);
  } finally {
    holder.kill("SIGKILL");
    run?.child.kill("SIGKILL");
    await endMarked(root);
    rmSync(root, { recursive: true, force: true });
  }
});

// Ended while it waits (by the desktop at log-out, or by closing its
// window), or at any moment of its start before that, the program ends
// cleanly: an exit status, never a signal.
test("a second start ended while it waits for the folders ends cleanly", async () => {
  for (const when of ["waiting", 200, 1000, 2500]) {
    const root = mkdtempSync(join(tmpdir(), "zelvor-gui-closing-"));
    const data = join(root, "data");
    mkdirSync(data, { recursive: true });
    const { holder, listening } = closingHolder(data);
    let run;
    try {
      await listening;
      run = startOn(root, data);
      if (when === "waiting") await waitFor(() => windowsOf(run.child.pid).length === 1, "the waiting window");
      else await new Promise((r) => setTimeout(r, when));
      run.child.kill("SIGTERM");
      // (Before its loop runs, the signal's own default ends it.)
      const end = await run.closed;
      assert.ok(end.signal === null ? end.code === 0 : end.signal === "SIGTERM", `${when}: ${JSON.stringify(end)} ${run.out}`);
      assert.doesNotMatch(run.out, /Configuring webview proxy|ERROR|CRITICAL/, `${when}`);
    } finally {
      holder.kill("SIGKILL");
      run?.child.kill("SIGKILL");
      await endMarked(root);
      rmSync(root, { recursive: true, force: true });
    }
  }
});
