// Plugin commands of the page through the real bridge: the grant check in
// front of every plugin, the shell's own plugins, and the answer for granted
// commands that the shell does not offer.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { launch } from "./lib/harness.mjs";

let app;

before(async () => {
  app = await launch("grants");
  await app.ready();
});

after(async () => {
  await app?.stop();
});

test("commands outside the grant table are refused with the ACL text", async () => {
  const refused = [
    ["plugin:window|set_title", { title: "x" }],
    ["plugin:window|set_size", { value: { Physical: { width: 10, height: 10 } } }],
    ["plugin:window|close", {}],
    ["plugin:window|create", { options: { label: "second" } }],
    ["plugin:window|destroy", {}],
    ["plugin:opener|open_path", { path: "/etc/passwd" }],
    ["plugin:shell|spawn", { program: "binaries/tor", args: [] }],
    ["plugin:shell|kill", { pid: 1 }],
    ["plugin:shell|open", { path: "file:///etc/passwd" }],
    ["plugin:shell|stdin_write", { pid: 1, buffer: "x" }],
    ["plugin:vault|destroy", { snapshotPath: "/tmp/x" }],
    ["plugin:vault|remove_secret", { snapshotPath: "/tmp/x" }],
    ["plugin:nothing|here", {}],
  ];
  for (const [cmd, args] of refused) {
    assert.deepEqual(
      await app.session.invoke(cmd, args),
      { ok: false, error: `Command ${cmd} not allowed by ACL` },
      cmd,
    );
  }
  // The refused window changes did not happen.
  assert.deepEqual(await app.session.invoke("plugin:window|title"), { ok: true, value: "Zelvor" });
  assert.deepEqual(await app.session.invoke("plugin:window|get_all_windows"), { ok: true, value: ["main"] });
});

test("granted commands answer from the shell's plugins", async () => {
  const xdgData = join(app.root, "xdg-data", "org.zelvor.desktop");
  const cases = [
    ["plugin:app|name", {}, "Zelvor"],
    ["plugin:app|version", {}, "0.1.0"],
    ["plugin:app|identifier", {}, "org.zelvor.desktop"],
    ["plugin:app|bundle_type", {}, null],
    ["plugin:path|join", { paths: [app.dataDir, "zelvor.hold"] }, join(app.dataDir, "zelvor.hold")],
    ["plugin:path|resolve_directory", { directory: 14 }, xdgData],
    ["plugin:window|inner_size", {}, { width: 1024, height: 768 }],
    ["plugin:window|is_visible", {}, true],
    ["plugin:window|title", { label: "main" }, "Zelvor"],
    // A host command needs no grant.
    ["get_effective_data_dir", {}, app.dataDir],
  ];
  for (const [cmd, args, value] of cases) {
    assert.deepEqual(await app.session.invoke(cmd, args), { ok: true, value }, cmd);
  }
});

test("granted commands the shell does not offer fail with the shell's own text", async () => {
  for (const [cmd, args] of [
    ["plugin:shell|execute", { program: "binaries/tor", args: ["--version"], options: { sidecar: true } }],
    ["plugin:menu|new", {}],
    ["plugin:tray|new", {}],
    ["plugin:path|normalize", { path: "/a/../b" }],
    ["plugin:opener|reveal_item_in_dir", { path: "/etc" }],
  ]) {
    assert.deepEqual(
      await app.session.invoke(cmd, args),
      { ok: false, error: `Command ${cmd} is not offered by any plugin of this shell` },
      cmd,
    );
  }
});

test("the opener refuses URLs outside its scope without opening anything", async () => {
  for (const url of ["file:///etc/passwd", "ftp://example.org/file", "javascript:alert(1)"]) {
    assert.deepEqual(
      await app.session.invoke("plugin:opener|open_url", { url }),
      { ok: false, error: `URL not allowed by the opener's scope: ${url}` },
      url,
    );
  }
});
