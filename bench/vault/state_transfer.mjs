// The MLS state record between the page and the vault, through the real
// program: one record write (save_store_record) and one read
// (get_store_record) of the state of 1, 50 and 200 conversations, built with
// the MLS engine. Side by side in one run: the array of byte numbers (the
// form the page first sent and read, which the host still takes and
// answers), the base64 text (the form after it, still taken and answered)
// and the bytes themselves on the bridge's binary route, the form the page
// uses now. The vault file write that follows a record write (one scrypt
// run) is the same for all and is not timed here.
//   bench/vault/state.sh
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { launch, repoRoot } from "../../tests/gui/lib/harness.mjs";
import { bundleForPage, injectKeys, inPage } from "../../tests/gui/lib/vault-page.mjs";
import { instantiateMls } from "../../mls-engine/src/lib/mls.js";

const ROUNDS = Number(process.env.ROUNDS ?? 3);
const SIZES = (process.env.CONVERSATIONS ?? "1,50,200").split(",").map(Number);

const must = (r) => {
  if (!r.success) throw new Error(r.error);
  return r.data;
};

// The state of a user with `n` conversations of two members, a few messages
// each, and the key packages the program keeps published.
async function stateOf(n) {
  const wasm = await readFile(join(repoRoot, "mls-engine/dist/mls_wasm_bg.wasm"));
  const log = console.log;
  console.log = () => {};
  try {
    const fresh = async (id) => {
      const e = await instantiateMls({ wasmBinary: wasm });
      must(e.init_mls(new Uint8Array(id)));
      return e;
    };
    const me = await fresh([97]);
    const peer = await fresh([112]);
    for (let i = 0; i < 10; i++) must(me.generate_key_package());
    for (let i = 0; i < n; i++) {
      const id = `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`;
      must(me.create_group(id));
      must(me.add_member(id, must(peer.generate_key_package())));
      for (let k = 0; k < 3; k++) must(me.encrypt_message(id, "message"));
    }
    return must(me.save_state());
  } finally {
    console.log = log;
  }
}

// The page side of both forms, bundled with the front-end's own codec.
function pageCodec() {
  return bundleForPage(
    `import { base64ToBytes, bytesToBase64 } from "./vault/base64.ts"; window.__stateCodec = { base64ToBytes, bytesToBase64 };`,
  );
}

const app = await launch("bench-state");
try {
  await app.ready();
  await injectKeys(app);
  await app.session.execute(`if (!window.__stateCodec) { ${pageCodec()} } return true;`);
  const opened = await inPage(app, "await keys.vault.initVault(); return true");
  if (!opened.ok) throw new Error(opened.error);
  console.log(`program ${process.env.ZELVOR_PROGRAM ?? "build/host/bin/zelvor"}; ${ROUNDS} rounds, best and median in ms`);
  for (const n of SIZES) {
    const state = await stateOf(n);
    // The text goes into the page in one piece, outside the timed part.
    await app.session.execute("window.__state = arguments[0]; return true", [state]);
    const r = await inPage(
      app,
      `
      const ipc = window.__ZELVOR_IPC__;
      const ref = keys.vault.getVaultClient();
      const { bytesToBase64 } = window.__stateCodec;
      const state = window.__state;
      const rounds = args[0];
      const time = async (f) => { const t = performance.now(); await f(); return performance.now() - t; };
      const { base64ToBytes } = window.__stateCodec;
      const out = { arrayWrite: [], arrayRead: [], textWrite: [], textRead: [], bytesWrite: [], bytesRead: [] };
      for (let i = 0; i < rounds; i++) {
        out.arrayWrite.push(await time(async () => {
          const value = Array.from(new TextEncoder().encode(state));
          await ipc.invoke("plugin:vault|save_store_record", { ...ref, key: "zelvor_mls_state", value });
        }));
        out.arrayRead.push(await time(async () => {
          const a = await ipc.invoke("plugin:vault|get_store_record", { ...ref, key: "zelvor_mls_state" });
          const bytes = new Uint8Array(a.length);
          for (let k = 0; k < a.length; k++) bytes[k] = a[k];
          if (new TextDecoder().decode(bytes) !== state) throw new Error("array form changed the state");
        }));
        out.textWrite.push(await time(async () => {
          const bytes = new TextEncoder().encode(state);
          const value = bytesToBase64(bytes);
          bytes.fill(0);
          await ipc.invoke("plugin:vault|save_store_record", { ...ref, key: "zelvor_mls_state", value });
        }));
        out.textRead.push(await time(async () => {
          const a = await ipc.invoke("plugin:vault|get_store_record", { ...ref, key: "zelvor_mls_state", encoding: "base64" });
          if (new TextDecoder().decode(base64ToBytes(a)) !== state) throw new Error("text form changed the state");
        }));
        // The vault layer's own write (without its save) and read.
        out.bytesWrite.push(await time(async () => {
          const bytes = new TextEncoder().encode(state);
          await ipc.invoke("plugin:vault|save_store_record", { ...ref, key: "zelvor_mls_state", value: bytes });
          bytes.fill(0);
        }));
        out.bytesRead.push(await time(async () => {
          if ((await keys.vault.getVaultRecord("zelvor_mls_state")) !== state) throw new Error("bytes form changed the state");
        }));
      }
      return out;`,
      [ROUNDS],
    );
    if (!r.ok) throw new Error(r.error);
    const stat = (xs) => {
      const s = [...xs].sort((a, b) => a - b);
      return `${s[0].toFixed(0)} / ${s[Math.floor(s.length / 2)].toFixed(0)}`;
    };
    const best = (xs) => Math.min(...xs);
    const v = r.value;
    console.log(
      `${String(n).padStart(3)} conversations, state ${(state.length / 1e6).toFixed(2)} MB: ` +
        `write array ${stat(v.arrayWrite)}, base64 ${stat(v.textWrite)}, bytes ${stat(v.bytesWrite)} ` +
        `(array/bytes ${(best(v.arrayWrite) / best(v.bytesWrite)).toFixed(1)}x); ` +
        `read array ${stat(v.arrayRead)}, base64 ${stat(v.textRead)}, bytes ${stat(v.bytesRead)} ` +
        `(array/bytes ${(best(v.arrayRead) / best(v.bytesRead)).toFixed(1)}x)`,
    );
  }
} finally {
  await app.stop();
}
