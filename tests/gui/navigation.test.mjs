// Only the program's own page lives in the window, and only it reaches the
// host: the main frame cannot be navigated away from the program's origin
// (by the location, a form, a link or a new window), nothing is downloaded,
// and the page's own script world has no direct line to the host's message
// handler. The SOCKS listener on Tor's port sees every connection the
// webview would make.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { launch, repoRoot } from "./lib/harness.mjs";
import { startSocksRecorder } from "./lib/socks.mjs";
import { freePort } from "./lib/webdriver.mjs";

let socks;
let app;

before(async () => {
  socks = await startSocksRecorder(9050);
  app = await launch("navigation");
  await app.ready();
});

after(async () => {
  await app?.stop();
  await socks?.close();
});

// A loopback address of its own for each attempt, so that a connection
// counts against the attempt that caused it.
async function remote(path) {
  const port = await freePort();
  return { port, url: `http://127.0.0.1:${port}/${path}` };
}
const connectionsTo = (port) => socks.requests.filter((r) => r.port === port);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Marks the current document, runs `script` in it, waits, and checks that
// the window still shows the same document of the program with a working
// bridge, and that no connection went out for the loopback address.
async function attempt(what, script) {
  const s = app.session;
  const { port, url } = await remote(what);
  await s.execute("window.__zelvorSameDocument = true;");
  try {
    await s.execute(script, [url]);
  } catch {
    // a script that navigated may end without an answer
  }
  await pause(1500);
  assert.equal(await s.url(), "zelvor://localhost/", what);
  assert.deepEqual(
    await s.execute("return [location.href, window.__zelvorSameDocument === true, !!window.__ZELVOR_IPC__]"),
    ["zelvor://localhost/", true, true],
    what,
  );
  assert.deepEqual(await s.invoke("plugin:app|version"), { ok: true, value: "0.1.0" }, what);
  assert.deepEqual(await s.invoke("plugin:window|get_all_windows"), { ok: true, value: ["main"] }, what);
  assert.deepEqual(connectionsTo(port), [], `${what}: the webview connected for ${url}`);
}

test("setting the location to a remote address leaves the program's page in place", async () => {
  await attempt("location", "location.href = arguments[0];");
  await attempt("location-assign", "location.assign(arguments[0]);");
  await attempt("location-replace", "location.replace(arguments[0]);");
});

test("a form posted to a remote address leaves the page in place", async () => {
  await attempt(
    "form",
    `const f = document.createElement("form");
     f.method = "post";
     f.action = arguments[0];
     const i = document.createElement("input");
     i.name = "secret";
     i.value = "x";
     f.appendChild(i);
     document.body.appendChild(f);
     f.submit();`,
  );
});

test("a clicked link, in this window or a new one, leaves the page in place", async () => {
  for (const [name, blank] of [["link", false], ["link-blank", true]]) {
    await attempt(
      name,
      `const a = document.createElement("a");
       a.href = arguments[0];
       ${blank ? 'a.target = "_blank";' : ""}
       a.textContent = "remote";
       document.body.appendChild(a);
       a.click();`,
    );
  }
});

test("a new window to a remote address is refused", async () => {
  await attempt("window", "window.__zelvorOpened = window.open(arguments[0]);");
  assert.equal(await app.session.execute("return window.__zelvorOpened === null"), true);
});

// Every file below `dir`, as paths relative to it.
function filesBelow(dir, rel = "") {
  const out = [];
  for (const e of readdirSync(join(dir, rel), { withFileTypes: true })) {
    const r = join(rel, e.name);
    if (e.isDirectory()) out.push(...filesBelow(dir, r));
    else out.push(r);
  }
  return out;
}

test("nothing is downloaded, not even a file of the program's own origin", async () => {
  const s = app.session;
  // The compiled MLS module: a file of the page that the webview cannot
  // show, so that opening it would download it.
  const wasm = readdirSync(join(repoRoot, "frontend/dist/assets")).find((n) => n.endsWith(".wasm"));
  assert.ok(wasm, "the built front-end has its MLS module");
  const url = `zelvor://localhost/assets/${wasm}`;
  const before = new Set(filesBelow(app.root));
  const elsewhere = await remote("download");
  for (const script of [
    `const a = document.createElement("a"); a.href = arguments[0]; a.download = "zelvor-download.bin";
     document.body.appendChild(a); a.click();`,
    "location.href = arguments[0];",
    `const a = document.createElement("a"); a.href = arguments[1]; a.download = "zelvor-remote.bin";
     document.body.appendChild(a); a.click();`,
  ]) {
    await s.execute("window.__zelvorSameDocument = true;");
    try {
      await s.execute(script, [url, elsewhere.url]);
    } catch {
      // see attempt()
    }
    await pause(1500);
    assert.deepEqual(
      await s.execute("return [location.href, window.__zelvorSameDocument === true]"),
      ["zelvor://localhost/", true],
      script,
    );
  }
  const added = filesBelow(app.root).filter(
    (f) => !before.has(f) && /zelvor-download|zelvor-remote|\.wasm$|mls_wasm/.test(f),
  );
  assert.deepEqual(added, []);
  assert.deepEqual(connectionsTo(elsewhere.port), []);
});

test("the page's own script world has no direct line to the host's message handler", async () => {
  // The bridge lives in a script world of its own, which only the
  // program's own pages get; the page reaches the host through it alone.
  assert.equal(
    await app.session.execute(
      "return typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelvor)",
    ),
    "undefined",
  );
  assert.deepEqual(await app.session.invoke("plugin:app|name"), { ok: true, value: "Zelvor" });
});
