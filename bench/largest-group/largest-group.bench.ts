// The largest group that can be set up, from its admin's side: the members'
// key packages, one add of all of them with the compiled engine, the Welcome
// and its gift wrap, and the proof of work of one Welcome wrap against one
// chat message's (the same expected number of tries; each try hashes the
// whole wrap). Run on demand: bench/largest-group/run.sh
import { availableParallelism, loadavg } from "node:os";
import { readFileSync } from "node:fs";
import { createGiftWrapWithPow, createRumor, createSeal, wrapEvent } from "../../frontend/nostr/giftwrap";
import { inThreadSearch } from "../../frontend/nostr/pow-search";
import { GROUP_SETUP_MEMBER_LIMIT } from "../../frontend/conversations/groupLimits";
import { welcomeTemplate } from "../../frontend/conversations/keyPackages";
import { instantiateMls } from "../../frontend/conversations/mlsModule";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../../frontend/vault/keys";

const DIFFICULTY = Number(process.env.BENCH_DIFFICULTY ?? 16);
const SOLVES = Number(process.env.BENCH_SOLVES ?? 8);
const GROUP = "0f8fad5b-d9cb-469f-a165-70867728950e";
const wasmBinary = readFileSync(new URL("../../mls-engine/dist/mls_wasm_bg.wasm", import.meta.url));
const engine = () => instantiateMls({ wasmBinary });
const print = console.log.bind(console);
console.log = () => undefined;

async function main() {
  const n = GROUP_SETUP_MEMBER_LIMIT;
  const maker = await engine();
  const packages: string[] = [];
  for (let i = 0; i < n - 1; i++) {
    maker.init_mls(hexToBytes(getPublicKey(generatePrivateKey())));
    packages.push(maker.generate_key_package().data as string);
  }
  const admin = await engine();
  admin.init_mls(hexToBytes(getPublicKey(generatePrivateKey())));
  admin.create_group(GROUP);
  let t = performance.now();
  const add = JSON.parse(admin.add_members_batch(GROUP, JSON.stringify(packages)).data as string);
  const addMs = performance.now() - t;
  const saveT = performance.now();
  const state = admin.save_state().data as string;
  const saveMs = performance.now() - saveT;

  const sk = hexToBytes(generatePrivateKey());
  const to = getPublicKey(generatePrivateKey());
  const welcomeRumor = welcomeTemplate({ groupId: GROUP, ...add });
  const wrap = wrapEvent(welcomeRumor, sk, to);
  const chat = { kind: 21000, tags: [["g", GROUP], ["encrypted", "mls"]], content: "A".repeat(248) };

  const mine = async (template: typeof chat) => {
    let ms = 0;
    let tries = 0;
    for (let i = 0; i < SOLVES; i++) {
      const seal = createSeal(createRumor(template, sk), sk, to);
      t = performance.now();
      const r = await createGiftWrapWithPow(seal, to, { difficulty: DIFFICULTY, search: inThreadSearch });
      ms += performance.now() - t;
      tries += r.iterations;
    }
    return { ms: ms / SOLVES, perTryUs: (ms * 1000) / tries };
  };
  const chatMine = await mine(chat);
  const welcomeMine = await mine(welcomeRumor as typeof chat);

  print(`${n} members (the admin and ${n - 1} newcomers); ${availableParallelism()} cores; load ${loadavg()[0].toFixed(1)}`);
  print(`add of ${n - 1} key packages: ${addMs.toFixed(0)} ms; state after it ${state.length} characters (save ${saveMs.toFixed(0)} ms)`);
  print(`Welcome ${add.welcome.length} characters of base64 (the commit left out: ${add.commit.length}); rumor ${JSON.stringify(welcomeRumor).length} B; wrap ${JSON.stringify(wrap).length} B`);
  print(`mining at ${DIFFICULTY} bits on one thread, mean of ${SOLVES}: chat message ${chatMine.ms.toFixed(0)} ms (${chatMine.perTryUs.toFixed(2)} us a try), Welcome ${welcomeMine.ms.toFixed(0)} ms (${welcomeMine.perTryUs.toFixed(2)} us a try, ${(welcomeMine.perTryUs / chatMine.perTryUs).toFixed(1)}x)`);
  print(`all ${n - 1} Welcome wraps, one thread: about ${((welcomeMine.ms * (n - 1)) / 1000).toFixed(1)} s`);
}

void main();
