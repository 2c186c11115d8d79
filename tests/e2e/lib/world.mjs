// One end-to-end world: the tests' SOCKS proxy on 127.0.0.1:9050 (where
// Tor's would be), a relay on the loopback port the test build names, and
// real programs, each with folders of its own that outlive a restart.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch } from "../../gui/lib/harness.mjs";
import { startProxy } from "./proxy.mjs";
import { startRelay } from "./relay.mjs";
import { Screen } from "./screen.mjs";

export const RELAY_PORT = Number(process.env.ZELVOR_E2E_RELAY_PORT ?? 39471);
// Where each world leaves what its programs wrote, for reading after a run.
const LOG_DIR = process.env.ZELVOR_E2E_LOG_DIR;
let worldCount = 0;

export class World {
  constructor() {
    this.programs = [];
    this.all = [];
    this.outputs = [];
    this.relay = null;
    this.proxy = null;
  }
  // `port`: the relay port the program build names (a build made with
  // another ZELVOR_E2E_RELAY_PORT); `pageSize`: the relay's answer size;
  // `proxy`: false when something else serves 127.0.0.1:9050 (real Tor).
  static async start({ storeZelvorKinds = true, port = RELAY_PORT, pageSize, proxy = true } = {}) {
    const w = new World();
    w.id = `${process.pid}-${++worldCount}`;
    if (proxy) w.proxy = await startProxy({ allow: (host, p) => (host === "127.0.0.1" || host === "localhost") && p === port });
    try {
      w.relay = await startRelay({ port, storeZelvorKinds, pageSize });
    } catch (e) {
      await w.proxy?.close();
      throw e;
    }
    return w;
  }
  // Starts a program (again, with `root` of an earlier one) and waits for
  // its page. `install(root)`: an installation of its own (see launch).
  // With `attach`, a session lost with the page's web process can be made
  // again (`instance.reconnect()`).
  async open(name, { root, install, attach = false } = {}) {
    const inst = await launch(name, { root, keep: true, install, attach });
    this.programs.push(inst);
    this.all.push(inst);
    try {
      await inst.ready();
    } catch (e) {
      throw new Error(`${e.message}\n--- output ---\n${inst.output()}`);
    }
    return new Screen(inst);
  }
  // Closes a program the way its window closes; its folders stay.
  async close(screen) {
    const inst = screen.instance;
    this.outputs.push({ name: inst.name, text: inst.output() });
    await inst.stop();
    this.programs = this.programs.filter((p) => p !== inst);
  }
  // Everything the programs wrote, those still running included.
  allOutput() {
    return [...this.outputs, ...this.programs.map((p) => ({ name: p.name, text: p.output() }))];
  }
  // Writes each program's output to the log folder, a file per run of a
  // program (a restarted one has several).
  keepOutputs() {
    if (!LOG_DIR) return;
    try {
      const dir = join(LOG_DIR, this.id);
      mkdirSync(dir, { recursive: true });
      this.outputs.forEach((o, i) => writeFileSync(join(dir, `${String(i).padStart(2, "0")}-${o.name}.log`), o.text));
    } catch (e) {
      process.emitWarning(`could not keep the programs' output: ${e.message}`);
    }
  }
  async end() {
    for (const p of this.programs) this.outputs.push({ name: p.name, text: p.output() });
    for (const p of this.programs) await p.stop().catch(() => {});
    for (const p of this.all) await p.discard().catch(() => {});
    this.programs = [];
    this.keepOutputs();
    await this.relay?.close().catch(() => {});
    await this.proxy?.close().catch(() => {});
  }
}
