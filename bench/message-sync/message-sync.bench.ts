// A start of message sync with many stored gift wraps for the user on the
// relay (1,000 by default). The subscriptions have no time bound, so every
// start receives them all again. Measured twice:
//   first start  — every wrap is new: unwrapped, decrypted with MLS, stored;
//   restart      — every wrap is already stored: unwrapped and skipped.
// For each: wall time from the start of the sync until it is idle (every
// wrap taken and processed), host commands by name, MLS module calls by
// name, vault record writes and relay requests. The wraps are mined to the
// incoming minimum (8 bits) to keep the preparation short; the sync's cost
// does not depend on the difficulty. Knobs: BENCH_WRAPS (1000), and
// BENCH_VAULT_WRITE_MS (0): how long each vault record write takes, as the
// program's vault save waiting for a prepared file header does (about 900 ms
// when the stock of headers is empty). Run on demand: bench/message-sync/run.sh
import { hexToBytes } from "../../frontend/vault/keys";
import { startNpmRelay } from "../../frontend/tests/relays/npm-relay";
import { orderedKeys, startSyncUser, type SyncUser } from "../../frontend/tests/syncEngines";
import { startLoopbackBench } from "../../frontend/tests/bench";

const print = startLoopbackBench("bench/message-sync/run.sh");

const COUNT = Number(process.env.BENCH_WRAPS ?? 1000);
const VAULT_WRITE_MS = Number(process.env.BENCH_VAULT_WRITE_MS ?? 0);

const sum = (m: Map<string, number>) => [...m.values()].reduce((a, b) => a + b, 0);

function byName(items: string[]): string {
  const counts = new Map<string, number>();
  for (const i of items) counts.set(i, (counts.get(i) ?? 0) + 1);
  return [...counts].sort((x, y) => y[1] - x[1]).map(([k, v]) => `${k} ${v}`).join(", ");
}

async function measure(label: string, user: SyncUser, reqs: () => number) {
  const calls0 = user.host.db.calls.length;
  const writes0 = user.host.vault.writes.length;
  const mls0 = new Map(user.mlsCalls);
  const reqs0 = reqs();
  const sync = user.engine.messageSync;
  const t0 = performance.now();
  user.stopSync = sync.startMessageSync({ myPublicKey: user.pk, privateKey: user.sk });
  const deadline = Date.now() + 600_000;
  const rows0 = user.host.db.allMessages().length;
  let tFirstRow: number | null = null;
  const watchFirstRow = async () => {
    while (tFirstRow === null && !idle) {
      if (user.host.db.allMessages().length > rows0) tFirstRow = performance.now();
      else await new Promise((r) => setTimeout(r, 5));
    }
  };
  let idle = false;
  const watching = watchFirstRow();
  while (sync.seenEventKeys.size < COUNT) {
    if (Date.now() > deadline) throw new Error(`only ${sync.seenEventKeys.size} of ${COUNT} wraps arrived`);
    await new Promise((r) => setTimeout(r, 5));
  }
  const tArrived = performance.now();
  await sync.whenIdle();
  const tIdle = performance.now();
  idle = true;
  await watching;
  const calls = user.host.db.calls.slice(calls0).map((c) => c.command);
  const mls = new Map<string, number>();
  for (const [k, v] of user.mlsCalls) if (v - (mls0.get(k) ?? 0) > 0) mls.set(k, v - (mls0.get(k) ?? 0));
  const statuses = byName(user.host.db.allMessages().map((m) => m.status));
  print(`\n${label}`);
  print(`  wall time to idle        ${(tIdle - t0).toFixed(0)} ms (all ${COUNT} wraps delivered after ${(tArrived - t0).toFixed(0)} ms)`);
  print(`  per wrap                 ${((tIdle - t0) / COUNT).toFixed(2)} ms`);
  print(`  first row stored after   ${tFirstRow === null ? "-" : (tFirstRow - t0).toFixed(0) + " ms"}`);
  print(`  host commands            ${calls.length} (${(calls.length / COUNT).toFixed(2)} per wrap): ${byName(calls)}`);
  print(`  MLS module calls         ${sum(mls)}: ${[...mls].map(([k, v]) => `${k} ${v}`).join(", ") || "none"}`);
  print(`  vault record writes      ${user.host.vault.writes.length - writes0}`);
  print(`  relay requests (REQ)     ${reqs() - reqs0}`);
  print(`  stored messages          ${statuses}`);
}

async function main() {
  // The relay package gives 100 stored events for a filter without a limit;
  // public relays have limits of their own. Here it gives them all.
  const relay = await startNpmRelay(0, { defaultLimit: COUNT * 2 });
  const urls = [relay.url];
  const { low, high } = orderedKeys();
  const a = await startSyncUser(urls, { sk: low, noSync: true });
  let b = await startSyncUser(urls, { sk: high, noSync: true });

  // The conversation and its group, set up directly.
  const conv = await a.engine.db.dbCreateGroup("Chat with B", b.pk, false);
  await a.engine.mls.createGroup(conv.id);
  const kp = await b.engine.mls.generateKeyPackage();
  const added = await a.engine.mls.addMember(conv.id, kp.data!);
  const joined = await b.engine.mls.joinGroup(conv.id, added.data!.welcome);
  if (!joined.success) throw new Error("join failed: " + joined.error);

  b.host.vault.writeDelayMs = VAULT_WRITE_MS;
  print(`preparing ${COUNT} encrypted gift wraps for B on ${relay.url} (vault writes take ${VAULT_WRITE_MS} ms) ...`);
  a.nostr.configurePow({ powDifficulty: 8 });
  const tPrep = performance.now();
  // Written one per second over the last COUNT seconds, as a backlog would be.
  const first = Math.floor(Date.now() / 1000) - COUNT;
  for (let i = 0; i < COUNT; i++) {
    const ct = await a.engine.mls.encryptMessage(conv.id, `message ${i}`);
    await a.nostr.publishWrapped(
      { kind: 21000, created_at: first + i, tags: [["g", conv.id], ["encrypted", "mls"]], content: ct.data! },
      hexToBytes(a.sk),
      b.pk,
    );
  }
  print(`prepared in ${(performance.now() - tPrep).toFixed(0)} ms`);

  await measure("first start: every wrap new", b, () => relay.reqCount());
  b.close();
  b = await startSyncUser(urls, { sk: b.sk, host: b.host, page: b.page, noSync: true });
  b.host.vault.writeDelayMs = VAULT_WRITE_MS;
  await measure("restart: every wrap already stored", b, () => relay.reqCount());

  b.close();
  a.close();
  await relay.close();
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(error);
    process.exit(1);
  },
);
