// A small W3C WebDriver client for WebKitWebDriver, over node's fetch.
import { spawn } from "node:child_process";
import { createServer } from "node:net";

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Polls `check` until it gives a truthy value; fails after `limitMs`.
export async function waitFor(check, what, limitMs = 30000, stepMs = 100) {
  const end = Date.now() + limitMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await check();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, stepMs));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value?.error ?? status}: ${value?.message ?? ""}`);
    this.value = value;
  }
}

// One WebKitWebDriver process; its output includes the output of the
// program it launches.
export class Driver {
  constructor(proc, port) {
    this.proc = proc;
    this.port = port;
    this.base = `http://127.0.0.1:${port}`;
    this.output = "";
    proc.stdout.on("data", (d) => (this.output += d.toString()));
    proc.stderr.on("data", (d) => (this.output += d.toString()));
    this.exited = new Promise((resolve) => {
      proc.once("exit", (code, signal) => resolve({ code, signal }));
      // A driver that cannot be started at all counts as ended.
      proc.once("error", (error) => {
        this.output += `\n${error.message}\n`;
        resolve({ code: null, signal: null, error });
      });
    });
  }

  // With `target` (the address of a running program's inspector server),
  // the driver starts no program: its sessions attach to that one.
  static async start({ env, target } = {}) {
    const port = await freePort();
    const args = [`--port=${port}`, ...(target ? [`--target=${target}`] : [])];
    const proc = spawn("WebKitWebDriver", args, { env, stdio: ["ignore", "pipe", "pipe"] });
    const d = new Driver(proc, port);
    try {
      await waitFor(async () => (await d.request("GET", "/status")).ready, "WebKitWebDriver to be ready");
    } catch (e) {
      await d.stop();
      throw new Error(`${e.message}\n--- driver output ---\n${d.output}`);
    }
    return d;
  }

  async request(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      // A program that never answers fails the call instead of hanging.
      signal: AbortSignal.timeout(120000),
      headers: body ? { "content-type": "application/json" } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const json = await res.json();
    if (!res.ok) throw new WebDriverError(res.status, json.value);
    return json.value;
  }

  async newSession(binary, args = []) {
    const value = await this.request("POST", "/session", {
      capabilities: {
        alwaysMatch: { "webkitgtk:browserOptions": { binary, args } },
      },
    });
    return new Session(this, value.sessionId);
  }

  // A session of a driver started with `target`.
  async attachSession() {
    const value = await this.request("POST", "/session", { capabilities: {} });
    return new Session(this, value.sessionId);
  }

  async stop() {
    let r;
    if (this.proc.exitCode === null && this.proc.signalCode === null && this.proc.pid !== undefined) {
      this.proc.kill("SIGTERM");
      const timer = setTimeout(() => this.proc.kill("SIGKILL"), 10000);
      r = await this.exited;
      clearTimeout(timer);
    } else {
      r = await this.exited;
    }
    // Processes the driver started may still hold its output pipes; they
    // must not keep the test process alive.
    this.proc.stdout?.destroy();
    this.proc.stderr?.destroy();
    return r;
  }
}

export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }
  cmd(method, path, body) {
    return this.driver.request(method, `/session/${this.id}${path}`, body);
  }
  url() {
    return this.cmd("GET", "/url");
  }
  title() {
    return this.cmd("GET", "/title");
  }
  execute(script, args = []) {
    return this.cmd("POST", "/execute/sync", { script, args });
  }
  // `script` gets the arguments and a `done` callback as its last argument.
  executeAsync(script, args = []) {
    return this.cmd("POST", "/execute/async", { script, args });
  }
  // Calls the page bridge: { ok: true, value } or { ok: false, error }.
  invoke(cmd, payload) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__ZELVOR_IPC__.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
      [cmd, payload ?? {}],
    );
  }
  // The driver's screenshot is the last frame the page drew, which may be
  // older than the document when the page changed a moment ago (a new route,
  // an open dialog). Two animation frames first let the page draw what it
  // holds now; a page that draws no frames within a second is taken as it is.
  async screenshot() {
    await this.executeAsync(
      `const done = arguments[arguments.length - 1];
       const timer = setTimeout(done, 1000);
       requestAnimationFrame(() => requestAnimationFrame(() => { clearTimeout(timer); done(); }));`,
    );
    return Buffer.from(await this.cmd("GET", "/screenshot"), "base64");
  }
  windowRect() {
    return this.cmd("GET", "/window/rect");
  }
  setWindowRect(rect) {
    return this.cmd("POST", "/window/rect", rect);
  }
  async delete() {
    try {
      await this.driver.request("DELETE", `/session/${this.id}`);
    } catch {
      // the program may already be gone
    }
  }
}
