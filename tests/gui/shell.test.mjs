// The real program in its webview: the main window, the page served from
// the embedded table under its content security policy, the splash, the
// page bridge and the webview's proxy.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, programPath } from "./lib/harness.mjs";
import { decodePng } from "./lib/png.mjs";
import { startSocksRecorder } from "./lib/socks.mjs";
import { waitFor } from "./lib/webdriver.mjs";

let socks;
let app;

before(async () => {
  // The SOCKS listener takes Tor's port first, so every connection the
  // webview makes arrives here.
  socks = await startSocksRecorder(9050);
  // Beside the program, a Tor that neither bootstraps nor ends: the host
  // tells the page nothing, so the splash stays until its fallback.
  app = await launch("shell", {
    install: (root) => {
      const bin = join(root, "bin");
      mkdirSync(bin, { recursive: true });
      copyFileSync(programPath(), join(bin, "zelvor"));
      chmodSync(join(bin, "zelvor"), 0o755);
      writeFileSync(join(bin, "tor"), "#!/bin/sh\nexec sleep 1000\n");
      chmodSync(join(bin, "tor"), 0o755);
      return join(bin, "zelvor");
    },
  });
  await app.ready();
});

after(async () => {
  await app?.stop();
  await socks?.close();
});

test("one window main, titled Zelvor, 1024 by 768 inside", async () => {
  const s = app.session;
  assert.deepEqual(await s.invoke("plugin:window|get_all_windows"), { ok: true, value: ["main"] });
  assert.deepEqual(await s.invoke("plugin:window|title"), { ok: true, value: "Zelvor" });
  assert.deepEqual(await s.execute("return [window.innerWidth, window.innerHeight]"), [1024, 768]);
  assert.equal(await s.title(), "Zelvor");
});

test("the proxy line is printed as written", () => {
  assert.match(app.output(), /^Configuring webview proxy: socks5:\/\/127\.0\.0\.1:9050$/m);
});

test("the page comes from the embedded table under its policy header", async () => {
  const s = app.session;
  assert.equal(await s.url(), "zelvor://localhost/");
  const [nonce, attr, html] = await s.execute(
    `const st = document.querySelector("head style");
     return [st.nonce, st.getAttribute("nonce"), document.documentElement.outerHTML];`,
  );
  // Only the serving layer writes a number there; a policy delivered as a
  // header hides the attribute from the page.
  assert.match(nonce, /^[0-9]+$/);
  assert.equal(attr, "");
  assert.ok(!html.includes("__ZELVOR_STYLE_NONCE__"));
  assert.ok(html.includes('id="root"'));
});

test("the policy blocks an inline script and style without the nonce; the splash style applies", async () => {
  const s = app.session;
  const r = await s.executeAsync(`
    const done = arguments[arguments.length - 1];
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
    const sc = document.createElement("script");
    sc.textContent = "window.__zelvorInlineRan = true;";
    document.body.appendChild(sc);
    const st = document.createElement("style");
    st.textContent = "#root { color: rgb(1, 2, 3); }";
    document.head.appendChild(st);
    setTimeout(() => {
      const splash = getComputedStyle(document.getElementById("native-splash"));
      done({
        ran: window.__zelvorInlineRan === true,
        rootColor: getComputedStyle(document.getElementById("root")).color,
        violations,
        splash: [splash.backgroundColor, splash.position, splash.zIndex, splash.display],
        body: getComputedStyle(document.body).backgroundColor,
      });
    }, 200);`);
  assert.equal(r.ran, false);
  assert.notEqual(r.rootColor, "rgb(1, 2, 3)");
  assert.ok(r.violations.some((v) => v.startsWith("script-src")), JSON.stringify(r.violations));
  assert.ok(r.violations.some((v) => v.startsWith("style-src")), JSON.stringify(r.violations));
  // The page's style applies; the script has hidden the CSS-only splash
  // (a style set by script, which the policy allows) and drawn its own.
  assert.deepEqual(r.splash, ["rgb(17, 24, 39)", "fixed", "9999", "none"]);
  assert.equal(r.body, "rgb(17, 24, 39)");
});

test("a screenshot shows the dark splash with its logo and title", async () => {
  const s = app.session;
  // A fresh splash, well inside its 15 s wait.
  await s.execute("location.reload()");
  await app.ready();
  await waitFor(
    () => s.execute("const img = document.querySelector('[data-screen=splash] img'); return !!img && img.complete"),
    "the splash logo",
  );
  // Under load the first frames after a reload may not hold the whole
  // splash yet: look again for a few seconds, well inside its 15 s wait.
  const shot = async () => {
    const { width, height, pixels } = decodePng(await s.screenshot());
    let dark = 0, white = 0, blue = 0;
    for (let i = 0; i < pixels.length; i += 4) {
      const [r, g, b] = [pixels[i], pixels[i + 1], pixels[i + 2]];
      // The page's background (#111827) or the splash's frame background (#101828).
      if (Math.abs(r - 0x10) <= 4 && Math.abs(g - 0x18) <= 3 && Math.abs(b - 0x28) <= 4) dark++;
      else if (r > 230 && g > 230 && b > 230) white++;
      else if (b > 150 && b > r + 40) blue++;
    }
    return { width, height, dark, white, blue };
  };
  let v = await shot();
  for (const until = Date.now() + 8000; Date.now() < until; v = await shot()) {
    if (v.dark / (v.width * v.height) > 0.9 && v.white > 50 && v.blue > 200) break;
    await new Promise((r) => setTimeout(r, 250));
  }
  const { width, height, dark, white, blue } = v;
  assert.ok(width >= 800 && height >= 600, `${width}x${height}`);
  const total = width * height;
  assert.ok(dark / total > 0.9, `dark share ${dark / total} of ${width}x${height}`);
  assert.ok(white > 50, `title pixels ${white}`);
  assert.ok(blue > 200, `logo pixels ${blue}`);
});

test("a WebSocket of the page goes to the SOCKS proxy by host name", async () => {
  const s = app.session;
  await s.execute(`
    try { new WebSocket("ws://relay.zelvor-test.invalid:7447/"); } catch (e) {}`);
  const req = await waitFor(
    () => socks.requests.find((r) => r.host === "relay.zelvor-test.invalid"),
    "the SOCKS request",
  );
  assert.deepEqual(req, { command: 1, addressType: 3, host: "relay.zelvor-test.invalid", port: 7447 });
});

test("the bridge answers, refuses and routes", async () => {
  const s = app.session;
  assert.deepEqual(await s.invoke("no_such_command"), { ok: false, error: "Command no_such_command not found" });
  assert.deepEqual(await s.invoke("plugin:window|set_title", { title: "x" }), {
    ok: false,
    error: "Command plugin:window|set_title not allowed by ACL",
  });
  assert.deepEqual(await s.invoke("plugin:app|version"), { ok: true, value: "0.1.0" });
});

test("events reach the listeners registered at that moment only", async () => {
  const s = app.session;
  const r = await s.executeAsync(`
    const done = arguments[arguments.length - 1];
    const ipc = window.__ZELVOR_IPC__;
    const got = [];
    (async () => {
      const id = await ipc.listen("zelvor-test", (e) => got.push(e.payload));
      await ipc.invoke("plugin:event|emit", { event: "zelvor-test", payload: { n: 1 } });
      await new Promise((r) => setTimeout(r, 100));
      await ipc.unlisten("zelvor-test", id);
      await ipc.invoke("plugin:event|emit", { event: "zelvor-test", payload: { n: 2 } });
      await new Promise((r) => setTimeout(r, 100));
      done({ id, got });
    })().catch((e) => done({ error: String(e) }));`);
  assert.equal(typeof r.id, "number");
  assert.deepEqual(r.got, [{ n: 1 }]);
});

test("the window cannot be made smaller than 800 by 600", async () => {
  const s = app.session;
  try {
    await s.setWindowRect({ width: 400, height: 300 });
  } catch {
    // a refused resize leaves the window as it is
  }
  const [w, h] = await s.execute("return [window.innerWidth, window.innerHeight]");
  assert.ok(w >= 800 && h >= 600, `inner size ${w}x${h}`);
});
