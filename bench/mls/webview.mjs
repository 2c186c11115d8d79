// The engine's operations in the program's webview, through fresh engines
// the page offers the automation (the module as the page loads it):
// microseconds per key package, 1 KiB encryption and decryption, and
// milliseconds per save_state and load_state of a state of 20 groups and
// 100 key packages. Prints one JSON line; run on demand under a display:
// bench/mls/webview.sh [program]
// With ZMLS_WASM set to compiled modules (separated by colons; each must
// take the imports of the program's loader), the same measures are taken for
// each of them in turn, twice, in the one page: one line each, with its name
// and the load average.
import { readFileSync } from "node:fs";
import { launch } from "../../tests/gui/lib/harness.mjs";

const modules = (process.env.ZMLS_WASM ?? "").split(":").filter(Boolean)
  .map((f) => [f.split("/").pop(), readFileSync(f).toString("base64")]);
const runs = modules.length ? [0, 1].flatMap(() => modules) : [["", ""]];

const app = await launch("bench-mls");
try {
  await app.ready();
  await app.session.cmd("POST", "/timeouts", { script: 600000 });
  for (const [name, wasm] of runs) {
  const r = await app.session.executeAsync(
    `const done = arguments[arguments.length - 1];
     (async () => {
       const access = window.__ZELVOR_AUTOMATION__;
       const must = (r) => { if (!r.success) throw new Error(r.error); return r.data; };
       const wasmBinary = arguments[0] ? Uint8Array.from(atob(arguments[0]), (ch) => ch.charCodeAt(0)) : undefined;
       const fresh = async (c) => { const e = await access.instantiateMls(wasmBinary ? { wasmBinary } : {}); if (c) must(e.init_mls(new Uint8Array(32).fill(c))); return e; };
       const perOpUs = (iters, fn) => { const t0 = performance.now(); for (let i = 0; i < iters; i++) fn(i);
         return ((performance.now() - t0) * 1000) / iters; };
       const out = {};
       const a = await fresh(0xa1), b = await fresh(0xb2);
       for (let i = 0; i < 10; i++) must(b.generate_key_package());
       out.key_package_us = perOpUs(100, () => must(b.generate_key_package()));
       must(a.create_group("m"));
       const added = JSON.parse(must(a.add_member("m", must(b.generate_key_package()))));
       must(b.process_welcome("m", added.welcome));
       const text = "x".repeat(1024);
       for (let i = 0; i < 30; i++) must(b.decrypt_message("m", must(a.encrypt_message("m", text))));
       const cts = [];
       out.encrypt_1k_us = perOpUs(400, (i) => { cts[i] = must(a.encrypt_message("m", text)); });
       out.decrypt_1k_us = perOpUs(400, (i) => must(b.decrypt_message("m", cts[i])));
       const s = await fresh(0x5a), peer = await fresh(0x70);
       for (let i = 0; i < 100; i++) must(s.generate_key_package());
       for (let i = 0; i < 20; i++) {
         const id = "00000000-0000-4000-8000-0000000000" + (10 + i);
         must(s.create_group(id));
         must(s.add_member(id, must(peer.generate_key_package())));
       }
       let snapshot = must(s.save_state());
       out.save_state_ms = perOpUs(5, () => { snapshot = must(s.save_state()); }) / 1000;
       const e = await fresh();
       must(e.load_state(snapshot));
       out.load_state_ms = perOpUs(5, () => must(e.load_state(snapshot))) / 1000;
       out.snapshot_bytes = snapshot.length;
       done(JSON.stringify(out));
     })().catch((e) => done(JSON.stringify({ error: String((e && e.stack) || e) })));`,
    [wasm],
  );
  const out = JSON.parse(r);
  if (out.error) throw new Error(out.error);
  if (name) console.log(name, readFileSync("/proc/loadavg", "utf8").split(" ")[0], JSON.stringify(out));
  else console.log(JSON.stringify(out));
  }
} finally {
  await app.stop();
}
