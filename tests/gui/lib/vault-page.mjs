// The front-end's vault layer (frontend/vault) run inside the program's page
// over the real bridge: the sources are bundled once with the front-end's
// esbuild and injected into the page by WebDriver, as
// `window.__zelvorKeys` = { vault, identity, storage } over `pageHost`.
import { createRequire } from "node:module";
import { existsSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { spawnSync } from "node:child_process";
import { launch, programPids, repoRoot } from "./harness.mjs";
import { waitFor } from "./webdriver.mjs";

// One script for the page: `contents` (module text whose imports are read
// from frontend/, e.g. "./vault/index.ts") bundled with the front-end's esbuild.
export function bundleForPage(contents) {
  const require = createRequire(join(repoRoot, "frontend", "package.json"));
  const esbuild = require("esbuild");
  const result = esbuild.buildSync({
    stdin: { contents, resolveDir: join(repoRoot, "frontend"), loader: "ts" },
    bundle: true,
    format: "iife",
    target: "es2022",
    write: false,
    logLevel: "silent",
  });
  return result.outputFiles[0].text;
}

let bundled;

function bundle() {
  bundled ??= bundleForPage(`
    import { createVault, createIdentity, createVaultStorage } from "./vault/index.ts";
    import { pageHost } from "./vault/bridge.ts";
    const vault = createVault(pageHost);
    const identity = createIdentity(vault);
    window.__zelvorKeys = { vault, identity, storage: createVaultStorage(vault) };`);
  return bundled;
}

// Injects the vault layer into the instance's page (once per page load).
export async function injectKeys(app) {
  // Saves run scrypt with 512 MiB; on a loaded machine a few of them in a
  // row take longer than the driver's default 30 s.
  await app.session.cmd("POST", "/timeouts", { script: 300000 });
  await app.session.execute(`if (!window.__zelvorKeys) { ${bundle()} } return true;`);
}

// Runs `body` (the text of an async function body with `keys` and `args` in
// scope) in the page; resolves with { ok, value } or { ok: false, error }.
export async function inPage(app, body, args = []) {
  const text = await app.session.executeAsync(
    `const done = arguments[arguments.length - 1];
     const args = Array.prototype.slice.call(arguments, 0, -1);
     const keys = window.__zelvorKeys;
     (async () => { ${body} })().then(
       (value) => done(JSON.stringify({ ok: true, value: value === undefined ? null : value })),
       (e) => done(JSON.stringify({ ok: false, error: String(e && e.message !== undefined ? e.message : e),
                                    name: e && e.name })));`,
    args,
  );
  return JSON.parse(text);
}

// The salt file of an instance (XDG state home / <application id> / salt.txt).
export function saltFileOf(app) {
  const state = app.env.XDG_STATE_HOME;
  for (const name of readdirSync(state)) {
    const p = join(state, name, "salt.txt");
    if (existsSync(p)) return p;
  }
  throw new Error(`no salt file under ${state}`);
}

// Opens a vault file outside the program (host/vault/tests/vault_read.cpp):
// { ok: true, records } or { ok: false, error }.
export function readVaultFile(vaultFile, saltFile, password) {
  const tool = process.env.ZELVOR_VAULT_READ ?? join(repoRoot, "build/host/vault/zelvor_vault_read");
  if (!existsSync(tool)) throw new Error(`no vault reader at ${tool} (set ZELVOR_VAULT_READ)`);
  const r = spawnSync(tool, [vaultFile, saltFile], {
    env: { ...process.env, ZELVOR_VAULT_PASSWORD: password },
    encoding: "utf8",
    maxBuffer: 64 * 1024 * 1024, // a state record may be megabytes
  });
  if (r.status === 0) return { ok: true, records: JSON.parse(r.stdout) };
  return { ok: false, error: r.stderr.trim() };
}


// ---- runs of the program on kept folders ------------------------------------

export const DEFAULT_PASSWORD = "copper-orchard-lanes-q4";
export const SECRET = "5f2a8d0c3b1e4f6a7d9c0b2e4f6a8d1c3b5e7f9a0c2d4e6f8a1b3c5d7e9f0a2b";
export const ok = (value) => ({ ok: true, value });
export const vaultFile = (app) => join(app.dataDir, "zelvor.hold");

// The program's own page decides, once its splash ends (on "tor-ready", or
// 15 s without it, as in a namespace without a network), whether to open
// the vault itself: a vault file there then gets `initialize` with the
// default password. A test that drives the vault before that decision has
// a second caller it does not see: such an open landing between a
// deletion and the test's own `initialize` under a new password replaces
// the new vault with one under the default password. So the runs start
// only once the page shows the screen it decided on.
const START_DECISION_LIMIT_MS = 90000;
async function pastStartDecision(app) {
  await waitFor(
    () => app.session.execute(
      `return !document.querySelector('[data-screen="splash"]') && !!document.querySelector('[data-screen]');`,
    ),
    `the page of ${app.name} to leave its splash`,
    START_DECISION_LIMIT_MS,
    250,
  );
}

// Starts runs of the program with the vault layer in their pages: `start(name)`
// on new folders, `start(name, root)` again on those of an earlier run.
// `endAll` (for `after`) ends every run, also after a failure, and removes
// the folders.
export function programRuns() {
  const started = [];
  return {
    async start(name, root) {
      const app = await launch(name, root ? { root } : { keep: true });
      app.first = !root;
      started.push(app);
      await app.ready();
      await pastStartDecision(app);
      await injectKeys(app);
      return app;
    },
    async endAll() {
      for (const a of started) await a.stop();
      for (const a of started) if (a.first) await a.discard();
    },
  };
}

// Closes the main window the way a user does and waits for the program to
// end by itself (it may finish vault saves first). Resolves with the run's
// output.
export async function closeWindow(app) {
  if (programPids(app).length === 0) throw new Error(`the program of ${app.name} is not running`);
  await app.session.cmd("DELETE", "/window").catch(() => undefined);
  await waitFor(async () => programPids(app).length === 0, "the program to end after its window closed", 60000, 100);
  const output = app.output();
  await app.stop();
  return output;
}
