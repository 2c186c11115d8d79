// The Tor child of the real program: a Tor that ends before it bootstrapped
// is reported to the page as "tor-ready" false, with its exit status on the
// program's output; a Tor that ends while the program runs is started again,
// and the window says it is offline, naming Tor, until Tor is back; and a
// host that is killed takes its Tor child along.
// The fake Tor is a script beside a copy of the program; the real Tor is the
// one installed beside the built program.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, readlinkSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { launch, processesMarked, programPath } from "./lib/harness.mjs";
import { onboard } from "../e2e/lib/flows.mjs";
import { Screen } from "../e2e/lib/screen.mjs";
import { startSocksRecorder } from "./lib/socks.mjs";
import { waitFor } from "./lib/webdriver.mjs";

// An installation in the instance's folder: the program and, beside it, a
// fake Tor made of `script` (a shell script).
function withFakeTor(script) {
  return (root) => {
    const bin = join(root, "bin");
    const program = join(bin, "zelvor");
    mkdirSync(bin, { recursive: true });
    copyFileSync(programPath(), program);
    chmodSync(program, 0o755);
    writeFileSync(join(bin, "tor"), `#!/bin/sh\n${script}\n`);
    chmodSync(join(bin, "tor"), 0o755);
    return program;
  };
}

// An installation in the instance's folder: the program alone.
function withoutTor(root) {
  const bin = join(root, "bin");
  const program = join(bin, "zelvor");
  mkdirSync(bin, { recursive: true });
  copyFileSync(programPath(), program);
  chmodSync(program, 0o755);
  return program;
}

// The events "tor-ready" that the page has received since `listen`.
async function listenTorReady(session) {
  await session.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.__zelvorTorReady = [];
     window.__ZELVOR_IPC__.listen("tor-ready", (e) => window.__zelvorTorReady.push(e.payload)).then(
       () => done(true), (e) => done(String(e)));`,
  );
}
const received = (session) => session.execute("return window.__zelvorTorReady");

const lines = (app) => app.output().split("\n");

test("a Tor that ends before bootstrapping: tor-ready false once, and its exit status", async () => {
  let app;
  try {
    app = await launch("tor-ends", {
      install: withFakeTor(
        `echo "[notice] Bootstrapped 5% (conn): Connecting to a relay"
         while [ ! -e "$ZELVOR_GUI_INSTANCE/go" ]; do sleep 0.05; done
         echo "[err] Could not bind to 127.0.0.1:9050: Address already in use" >&2
         exit 3`,
      ),
    });
    await app.ready();
    await listenTorReady(app.session);
    writeFileSync(join(app.root, "go"), "");
    await waitFor(async () => (await received(app.session)).length > 0, "the tor-ready event");
    // Nothing more comes after it.
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(await received(app.session), [false]);
    const out = lines(app);
    assert.ok(out.includes("Tor ended before it bootstrapped (exit status 3) - emitted tor-ready event (false)"), app.output());
    assert.ok(!out.some((l) => l.startsWith("Tor bootstrapped")), app.output());
  } finally {
    await app?.stop();
  }
});

// The outcome comes before the page listens (the splash registers its
// handler only once the page has loaded); it must reach it all the same, or
// the splash would wait out its fallback and report a Tor that never
// bootstrapped as "Ready".
test("Tor's outcome reached a page that listens only after it", async (t) => {
  for (const c of [
    { name: "no Tor beside the program", install: withoutTor },
    { name: "a Tor that ends at once", install: withFakeTor("exit 4") },
  ]) {
    await t.test(c.name, async () => {
      let app;
      try {
        app = await launch("tor-late", { install: c.install });
        await app.ready();
        // The host has told its outcome before this listener registers.
        await waitFor(() => /Error spawning Tor sidecar: |Tor ended before it bootstrapped \(/.test(app.output()), "Tor's end", 30000);
        await listenTorReady(app.session);
        await waitFor(async () => (await received(app.session)).length > 0, "the kept tor-ready event");
        await new Promise((r) => setTimeout(r, 300));
        assert.deepEqual(await received(app.session), [false]);
        // A reloaded page is told again, once.
        await app.session.execute("location.reload()");
        await app.ready();
        await listenTorReady(app.session);
        await waitFor(async () => (await received(app.session)).length > 0, "the kept event after a reload");
        assert.deepEqual(await received(app.session), [false]);
      } finally {
        await app?.stop();
      }
    });
  }
});

// The fake Tor counts its starts and writes its pid for each; a start after
// the first bootstraps only once the test lets it ("go").
const COUNTING_TOR = `n=$(cat "$ZELVOR_GUI_INSTANCE/starts" 2>/dev/null || echo 0); n=$((n+1))
echo $n > "$ZELVOR_GUI_INSTANCE/starts"
echo $$ > "$ZELVOR_GUI_INSTANCE/tor.$n.pid"
if [ $n -gt 1 ]; then while [ ! -e "$ZELVOR_GUI_INSTANCE/go" ]; do sleep 0.05; done; fi
echo "[notice] Bootstrapped 100% (done): Done"
exec sleep 100000`;

const alive = (pid) => {
  try {
    return !/^\d+ \(.*\) [ZX]/.test(readFileSync(`/proc/${pid}/stat`, "latin1"));
  } catch {
    return false;
  }
};

const offlineSign = (session) =>
  session.execute("const e = document.querySelector('[data-testid=\"offline-sign\"]'); return e ? e.textContent.trim() : ''");

test("a Tor child killed while the program runs is started again; the window says offline, naming Tor, until it is back", async () => {
  let app;
  try {
    app = await launch("tor-restart", { install: withFakeTor(COUNTING_TOR) });
    await app.ready();
    const screen = new Screen(app);
    await onboard(screen, "Restart");
    // No relay is reachable here (no network): offline, and Tor is up.
    await waitFor(async () => (await offlineSign(app.session)) === "Offline: no relay can be reached", "the offline sign", 60000);
    const pidFile = (n) => join(app.root, `tor.${n}.pid`);
    const first = Number(readFileSync(pidFile(1), "latin1").trim());
    assert.ok(alive(first));
    await listenTorReady(app.session);
    process.kill(first, "SIGKILL");
    // The window names Tor as the cause while the next one starts.
    await waitFor(async () => (await offlineSign(app.session)) === "Offline: Tor is not running", "the sign naming Tor", 30000);
    const second = await waitFor(
      () => existsSync(pidFile(2)) && Number(readFileSync(pidFile(2), "latin1").trim()),
      "a new Tor child",
      30000,
    );
    assert.notEqual(second, first);
    assert.ok(alive(second));
    writeFileSync(join(app.root, "go"), "");
    await waitFor(async () => (await received(app.session)).at(-1) === true, "tor-ready true again", 30000);
    // The kept outcome when the listener registered, then each change.
    assert.deepEqual(await received(app.session), [true, false, true]);
    await waitFor(async () => (await offlineSign(app.session)) === "Offline: no relay can be reached", "the sign after Tor is back", 60000);
    const out = lines(app);
    assert.ok(out.includes("Tor ended (killed by signal 9) - emitted tor-ready event (false)"), app.output());
    assert.ok(out.includes("Tor is started again in 1000 ms"), app.output());
    assert.equal(readFileSync(join(app.root, "starts"), "latin1").trim(), "2");
  } finally {
    await app?.stop();
  }
});

test("the real Tor behind a listener already on 127.0.0.1:9050 ends, reported as tor-ready false", async (t) => {
  const tor = join(dirname(programPath()), "tor");
  if (!existsSync(tor)) {
    t.skip(`no Tor beside the program (${tor})`);
    return;
  }
  const socks = await startSocksRecorder(9050);
  let app;
  try {
    app = await launch("tor-port-taken");
    await app.ready();
    const line = await waitFor(
      () => lines(app).find((l) => l.startsWith("Tor ended before it bootstrapped (")),
      "the line of Tor's end",
      60000,
    );
    assert.match(line, /^Tor ended before it bootstrapped \(exit status [1-9][0-9]*\) - emitted tor-ready event \(false\)$/);
    assert.ok(lines(app).some((l) => /^Tor (stdout|stderr): .*9050/.test(l)), app.output());
    assert.ok(!lines(app).some((l) => l.startsWith("Tor bootstrapped")), app.output());
    // The page goes on, behind the proxy.
    assert.deepEqual(await app.session.invoke("plugin:app|version"), { ok: true, value: "0.1.0" });
  } finally {
    await app?.stop();
    await socks.close();
  }
});

test("a host killed with SIGKILL takes its Tor child along within a second", async () => {
  let app;
  try {
    app = await launch("tor-orphan", {
      install: withFakeTor(`echo $$ > "$ZELVOR_GUI_INSTANCE/tor.pid"\nexec sleep 1000`),
    });
    await app.ready();
    const pidFile = join(app.root, "tor.pid");
    const torPid = await waitFor(
      () => existsSync(pidFile) && Number(readFileSync(pidFile, "latin1").trim()),
      "the fake Tor",
    );
    const alive = (pid) => {
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, "latin1");
        return !/^\d+ \(.*\) [ZX]/.test(stat);
      } catch {
        return false;
      }
    };
    assert.ok(alive(torPid));
    const host = processesMarked(app.root).find((pid) => {
      try {
        return readlinkSync(`/proc/${pid}/exe`) === app.program;
      } catch {
        return false;
      }
    });
    assert.ok(host, "the program's process");
    process.kill(host, "SIGKILL");
    const killedAt = Date.now();
    while (alive(torPid) && Date.now() - killedAt < 1000) await new Promise((r) => setTimeout(r, 20));
    assert.equal(alive(torPid), false, `Tor ${torPid} still runs ${Date.now() - killedAt} ms after its host was killed`);
  } finally {
    await app?.stop();
  }
});
