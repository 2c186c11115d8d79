// Starts real Zelvor programs under WebKitWebDriver, each with data, state
// and cache folders of its own (ZELVOR_DATA_DIR and the XDG folders), so that
// several instances can run side by side.
import { mkdtempSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { Driver, waitFor } from "./webdriver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "../../..");

export function programPath() {
  const p = process.env.ZELVOR_PROGRAM ?? join(repoRoot, "build/host/bin/zelvor");
  if (!existsSync(p)) throw new Error(`no program at ${p} (set ZELVOR_PROGRAM)`);
  return p;
}

export class Instance {
  constructor(name, root, driver, session) {
    this.name = name;
    this.root = root;
    this.driver = driver;
    this.session = session;
  }
  get dataDir() {
    return join(this.root, "data");
  }
  output() {
    return this.driver.output;
  }
  // Waits until the page of the main window has loaded from the program.
  async ready() {
    await waitFor(async () => {
      const state = await this.session.execute(
        "return [document.readyState, location.href, !!window.__ZELVOR_IPC__]",
      );
      return state[0] === "complete" && state[1].startsWith("zelvor://localhost/") && state[2];
    }, `the page of ${this.name}`);
    return this;
  }
  async stop() {
    await this.session.delete();
    await this.driver.stop();
    rmSync(this.root, { recursive: true, force: true });
  }
}

// Launches one program; `env` adds to its environment.
export async function launch(name = "zelvor", { env = {}, args = [] } = {}) {
  const root = mkdtempSync(join(tmpdir(), `zelvor-gui-${name}-`));
  const fullEnv = {
    ...process.env,
    HOME: root,
    XDG_DATA_HOME: join(root, "xdg-data"),
    XDG_STATE_HOME: join(root, "xdg-state"),
    XDG_CACHE_HOME: join(root, "xdg-cache"),
    XDG_CONFIG_HOME: join(root, "xdg-config"),
    ZELVOR_DATA_DIR: join(root, "data"),
    ...env,
  };
  const driver = await Driver.start({ env: fullEnv });
  let session;
  try {
    session = await driver.newSession(programPath(), ["--automation", ...args]);
  } catch (e) {
    await driver.stop();
    rmSync(root, { recursive: true, force: true });
    throw new Error(`${e.message}\n--- program output ---\n${driver.output}`);
  }
  return new Instance(name, root, driver, session);
}

// Launches `n` programs side by side.
export async function launchMany(n, options = {}) {
  const out = [];
  for (let i = 0; i < n; i++) out.push(await launch(`zelvor${i + 1}`, options));
  return Promise.all(out.map((i) => i.ready()));
}
