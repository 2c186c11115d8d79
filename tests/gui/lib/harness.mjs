// Starts real Zelvor programs under WebKitWebDriver, each with data, state
// and cache folders of its own (ZELVOR_DATA_DIR and the XDG folders), so that
// several instances can run side by side.
import { mkdtempSync, rmSync, existsSync, readdirSync, readFileSync, readlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { spawn } from "node:child_process";
import { Driver, freePort, waitFor } from "./webdriver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "../../..");

export function programPath() {
  const p = process.env.ZELVOR_PROGRAM ?? join(repoRoot, "build/host/bin/zelvor");
  if (!existsSync(p)) throw new Error(`no program at ${p} (set ZELVOR_PROGRAM)`);
  return p;
}

// Every process started for one instance carries this mark in its
// environment: the driver, the program, the webview's processes and Tor.
const MARK = "ZELVOR_GUI_INSTANCE";

export function processesMarked(root) {
  const needle = Buffer.from(`\0${MARK}=${root}\0`);
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(name) || Number(name) === process.pid) continue;
    let env;
    try {
      env = readFileSync(`/proc/${name}/environ`);
    } catch {
      continue; // gone, or not ours
    }
    if (Buffer.concat([Buffer.from([0]), env, Buffer.from([0])]).includes(needle)) found.push(Number(name));
  }
  return found;
}

// The program's own process of an instance (not the driver, not the
// webview's processes, not Tor).
export function programPids(app) {
  const exe = programPath();
  return processesMarked(app.root).filter((pid) => {
    try {
      return readlinkSync(`/proc/${pid}/exe`) === exe;
    } catch {
      return false;
    }
  });
}

function signal(pids, sig) {
  for (const pid of pids) {
    try {
      process.kill(pid, sig);
    } catch {
      // already gone
    }
  }
}

async function waitGone(root, limitMs) {
  const end = Date.now() + limitMs;
  let left = processesMarked(root);
  while (left.length && Date.now() < end) {
    await new Promise((r) => setTimeout(r, 100));
    left = processesMarked(root);
  }
  return left;
}

// Ends every process of the instance (politely first) and waits until they
// are gone, so that nothing writes into its folders any more.
async function endProcesses(root) {
  let left = await waitGone(root, 5000);
  if (left.length) {
    signal(left, "SIGTERM");
    left = await waitGone(root, 5000);
  }
  if (left.length) {
    signal(left, "SIGKILL");
    left = await waitGone(root, 5000);
  }
  return left;
}

// Removes an instance's folders; a late writer or a busy file never fails
// the suite (the folder lies in the temporary directory).
function removeFolder(root) {
  try {
    rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  } catch (e) {
    process.emitWarning(`could not remove ${root}: ${e.message}`);
  }
}

async function release(root, driver, keep = false) {
  await driver.stop();
  const left = await endProcesses(root);
  if (left.length) process.emitWarning(`processes of ${root} still running: ${left.join(" ")}`);
  if (!keep) removeFolder(root);
}

export class Instance {
  constructor(name, root, driver, session, env, keep = false) {
    this.name = name;
    this.root = root;
    // A kept instance leaves its folders behind when it stops, so that a
    // later launch with the same root starts the program again on them.
    this.keep = keep;
    // The environment of the program's processes.
    this.env = env;
    this.driver = driver;
    this.session = session;
  }
  get dataDir() {
    return join(this.root, "data");
  }
  output() {
    return this.driver.output;
  }
  // A new session to the program when the driver lost the last one: the
  // driver ends its session when the page's web process ends. Only for an
  // instance launched with `attach`.
  async reconnect() {
    if (!this.attached) throw new Error(`${this.name} was not launched with attach`);
    const old = this.session;
    this.session = await waitFor(async () => {
      // The driver lets go of a session it lost only once that one is used.
      await old?.url().catch(() => undefined);
      return this.driver.attachSession();
    }, `a new session with ${this.name}`, 60000, 250);
    return this;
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
  // Closes the session, ends the driver and every process of the instance,
  // then removes its folders. Safe to call more than once.
  stop() {
    this.stopping ??= (async () => {
      try {
        await this.session.delete();
      } finally {
        await release(this.root, this.driver, this.keep);
      }
    })();
    return this.stopping;
  }
  // Removes the folders of a kept instance once it has stopped.
  async discard() {
    await this.stop();
    removeFolder(this.root);
  }
}

// Launches one program; `env` adds to its environment. With `root` (the root
// of an instance launched before with `keep`), the program starts again on
// that instance's folders; with `keep`, stopping leaves them in place.
// `install(root)`, when given, prepares an installation of its own inside
// the instance's folder (for example the program with a fake Tor beside it)
// and gives the path of the program to start.
//
// With `attach`, the test starts the program itself (with its inspector
// server on a local port) and the driver attaches to it, so that a session
// lost with the page's web process can be replaced (`reconnect`) while the
// same program runs on.
export async function launch(name = "zelvor", { env = {}, args = [], root, keep = !!root, install, attach = false } = {}) {
  root ??= mkdtempSync(join(tmpdir(), `zelvor-gui-${name}-`));
  const program = install ? install(root) : programPath();
  const fullEnv = {
    ...process.env,
    HOME: root,
    XDG_DATA_HOME: join(root, "xdg-data"),
    XDG_STATE_HOME: join(root, "xdg-state"),
    XDG_CACHE_HOME: join(root, "xdg-cache"),
    XDG_CONFIG_HOME: join(root, "xdg-config"),
    ZELVOR_DATA_DIR: join(root, "data"),
    ...env,
    [MARK]: root,
  };
  if (attach) return launchAttached(name, root, program, fullEnv, args, keep);
  const driver = await Driver.start({ env: fullEnv });
  let session;
  try {
    session = await driver.newSession(program, ["--automation", ...args]);
  } catch (e) {
    await release(root, driver, keep);
    throw new Error(`${e.message}\n--- program output ---\n${driver.output}`);
  }
  const instance = new Instance(name, root, driver, session, fullEnv, keep);
  instance.program = program;
  return instance;
}

async function launchAttached(name, root, program, env, args, keep) {
  const target = `127.0.0.1:${await freePort()}`;
  const fullEnv = { ...env, WEBKIT_INSPECTOR_SERVER: target };
  const proc = spawn(program, ["--automation", ...args], { env: fullEnv, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  proc.stdout.on("data", (d) => (output += d.toString()));
  proc.stderr.on("data", (d) => (output += d.toString()));
  let driver;
  try {
    driver = await Driver.start({ env: fullEnv, target });
    const instance = new Instance(name, root, driver, null, fullEnv, keep);
    instance.attached = true;
    instance.output = () => output;
    instance.program = program;
    await instance.reconnect();
    return instance;
  } catch (e) {
    if (driver) await release(root, driver, keep);
    else proc.kill("SIGKILL");
    throw new Error(`${e.message}\n--- program output ---\n${output}`);
  } finally {
    // The program's pipes must not keep the test process alive.
    proc.once("exit", () => {
      proc.stdout.destroy();
      proc.stderr.destroy();
    });
  }
}

// Launches `n` programs side by side; when one fails, the others are
// stopped again.
export async function launchMany(n, options = {}) {
  const out = [];
  try {
    for (let i = 0; i < n; i++) out.push(await launch(`zelvor${i + 1}`, options));
    return await Promise.all(out.map((i) => i.ready()));
  } catch (e) {
    for (const i of out) await i.stop();
    throw e;
  }
}
