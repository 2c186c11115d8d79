// A page whose web process ends abnormally comes back: the program loads it
// again as at a start (with a PIN, the unlock screen), a bounded number of
// times in a row; past that the window says why it stopped.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launch, programPids } from "./lib/harness.mjs";
import { waitFor } from "./lib/webdriver.mjs";
import { click, clickButton, pressKeys, type, waitForElement, waitForPath, waitForText } from "./lib/page.mjs";

// The splash waits 15 s for Tor (the test program has none), then goes on.
const SPLASH_LIMIT_MS = 60000;
const PIN = "246810";

const here = dirname(fileURLToPath(import.meta.url));

let app;
after(async () => {
  await app?.discard();
});

// The webview's page processes under the program (directly or through the
// webview's sandbox).
function webProcesses(programPid) {
  const parent = new Map();
  const name = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      name.set(Number(entry), stat.slice(stat.indexOf("(") + 1, close));
      parent.set(Number(entry), Number(stat.slice(close + 2).split(" ")[1]));
    } catch {
      // gone
    }
  }
  const under = (pid) => {
    for (let p = parent.get(pid); p; p = parent.get(p)) if (p === programPid) return true;
    return false;
  };
  return [...name].filter(([pid, n]) => n.startsWith("WebKitWebProces") && under(pid)).map(([pid]) => pid);
}

function programPid() {
  const pids = programPids(app);
  assert.equal(pids.length, 1, "one program");
  return pids[0];
}

// Ends the page's web process as a crash does; resolves with the pids ended.
// (A SIGSEGV sent by another process is ignored there: the JavaScript
// engine's own handler takes it for one of its own and returns.)
async function crashPage(signal = "SIGKILL") {
  const pids = await waitFor(() => {
    const p = webProcesses(programPid());
    return p.length ? p : null;
  }, "the page's web process");
  for (const pid of pids) process.kill(pid, signal);
  return pids;
}

const count = (text, re) => (text.match(re) ?? []).length;

test("a crashed page is loaded again at the unlock screen; the PIN opens it as at a start", async () => {
  // The driver ends its session with the page's web process: a new one is
  // made to the same program after each crash.
  app = await launch("restart", { keep: true, attach: true });
  await app.ready();
  let s = app.session;
  await waitForElement(s, '[data-screen="onboarding"]', "onboarding", SPLASH_LIMIT_MS);
  await type(s, 'input[placeholder="Choose your alias"]', "Ria");
  await clickButton(s, "Create New Identity");
  await waitForElement(s, '[data-screen="pin-setup"]', "the PIN step");
  await click(s, '[role="switch"]');
  await type(s, "#pin-new", PIN);
  await type(s, "#pin-confirm", PIN);
  await clickButton(s, "Create Identity with PIN");
  await waitForPath(s, "/chat", 60000);
  await waitForText(s, "Welcome to Zelvor");

  const ended = await crashPage();
  await waitFor(() => /webview process ended \(crashed\)/.test(app.output()), "the host to see the crash");
  s = (await app.reconnect()).session;
  // A new page: its own process, the unlock screen, nothing of the old one.
  await waitForElement(s, '[data-screen="unlock"]', "the unlock screen", SPLASH_LIMIT_MS + 30000);
  await waitForText(s, "Welcome back");
  assert.ok(webProcesses(programPid()).every((pid) => !ended.includes(pid)));
  assert.match(app.output(), /Loading the page of window main again \(1 of 3 times within 60 s\)/);
  // The PIN opens the vault and the database again over the new page's
  // bridge (records come back on the binary route).
  // Typed as a keyboard does into the focused field, then Enter.
  await waitFor(() => s.execute("return document.activeElement && document.activeElement.getAttribute('aria-label') === 'PIN'"), "the PIN field to have the focus");
  await pressKeys(s, `${PIN}\uE007`);
  await waitForPath(s, "/chat", 60000);
  await waitForText(s, "Welcome to Zelvor");
  assert.deepEqual(await s.invoke("get_effective_data_dir"), { ok: true, value: app.dataDir });
});

test("a page that keeps ending is not loaded again and again: the window says why it stopped", async () => {
  // Each new page's process is ended once the page has loaded (one ended
  // while it is still being started is the test below).
  let stopped = false;
  for (let i = 0; i < 8 && !stopped; i++) {
    // The driver's session went with the last page.
    if (i > 0) await app.reconnect();
    await app.ready();
    const seen = count(app.output(), /Loading the page of window main again/g);
    await crashPage();
    stopped = await waitFor(
      () => {
        const out = app.output();
        if (/keeps ending; it is not loaded again/.test(out)) return "stopped";
        return count(out, /Loading the page of window main again/g) > seen ? "again" : null;
      },
      "the host to load the page again or stop it",
      60000,
      20,
    ).then((v) => v === "stopped");
  }
  assert.ok(stopped, app.output());
  // Three times within the minute, then no more.
  const out = app.output();
  const lines = out.split("\n").filter((l) => /Loading the page of window main again|keeps ending/.test(l));
  assert.match(lines.at(-2), /\(3 of 3 times within 60 s\)/);
  const loads = count(out, /Loading the page of window main again/g);
  // The window shows the host's text, which has no line to the host.
  let s = (await app.reconnect()).session;
  const text = await waitFor(
    () => s.execute("const p = document.getElementById('stopped'); return p ? document.body.innerText : null"),
    "the text of the stopped page",
  );
  assert.match(text, /Zelvor's page stopped working: it ended abnormally \(4 times within 60 seconds; the last time it crashed\)/);
  assert.match(text, /Close this window and start Zelvor again/);
  assert.equal(await s.execute("return typeof window.__ZELVOR_IPC__"), "undefined");
  // Ended once more, it shows the same text again and loads no page.
  await crashPage();
  s = (await app.reconnect()).session;
  await waitFor(() => s.execute("return !!document.getElementById('stopped')"), "the text of the stopped page again", 60000);
  assert.equal(count(app.output(), /Loading the page of window main again/g), loads);
  // The program still ends as usual when its window is closed.
  await s.cmd("DELETE", "/window").catch(() => undefined);
  await waitFor(async () => programPids(app).length === 0, "the program to end after its window closed", 60000);
});

// A web process that ends while the webview is still starting it (before it
// has said who it is) is a crash like any other: the page is loaded again.
test("a web process that ends while it is being started is taken for a crash; the page comes back", async () => {
  const root = mkdtempSync(join(tmpdir(), "zelvor-gui-early-"));
  const lib = join(root, "early-end.so");
  const built = spawnSync("cc", ["-shared", "-fPIC", "-O1", "-o", lib, join(here, "lib", "early-end.c")], { encoding: "utf8" });
  assert.equal(built.status, 0, built.stderr);
  const flag = join(root, "end-next-web-process");
  const early = await launch("early", {
    root,
    keep: false,
    attach: true,
    env: { LD_PRELOAD: lib, ZELVOR_GUI_EARLY_END: flag },
  });
  try {
    await early.ready();
    const pid = programPids(early)[0];
    // The next web process ends on its first steps: the page's process is
    // ended, and the one started to replace it ends at once.
    writeFileSync(flag, "");
    for (const p of webProcesses(pid)) process.kill(p, "SIGKILL");
    await waitFor(() => !existsSync(flag), "the next web process to start and end", 60000);
    await waitFor(() => count(early.output(), /webview process ended \(crashed\)/g) >= 2, "the host to see both ends", 60000);
    // The program lives on and loads its page once more.
    await early.reconnect();
    await early.ready();
    assert.deepEqual(programPids(early), [pid]);
    assert.match(early.output(), /Loading the page of window main again \(2 of 3 times within 60 s\)/);
    assert.doesNotMatch(early.output(), /readPIDFromPeer/);
  } catch (e) {
    e.message += `\n--- program output ---\n${early.output()}`;
    throw e;
  } finally {
    await early.stop();
  }
});
