// Relay soak: two relay services exchange gift wraps through two loopback
// relays while one of them is restarted on the same port every 30 s, keeping
// its store, so that every reconnection re-delivers every stored wrap. At the
// end the steady relay is stopped and a last batch goes through the restarted
// one alone. Every wrap must arrive exactly once. Run on demand:
//   bench/nostr/soak.sh            (ten minutes)
//   SOAK_SECONDS=60 bench/nostr/soak.sh
import WebSocket from "ws";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../../frontend/vault/keys";
import { logger } from "../../frontend/vault/logger";
import { useWebSocketImplementation } from "../../frontend/nostr/pool";
import { NostrService } from "../../frontend/nostr/service";
import { startFaultRelay, type FaultRelay } from "../../frontend/tests/relays/fault-relay";
import { startNpmRelay } from "../../frontend/tests/relays/npm-relay";
import type { Event } from "nostr-tools/pure";

useWebSocketImplementation(WebSocket);

const SECONDS = Number(process.env.SOAK_SECONDS ?? 600);
const RESTART_EVERY_S = Number(process.env.SOAK_RESTART_EVERY_S ?? 30);
const SEND_INTERVAL_MS = Number(process.env.SOAK_SEND_INTERVAL_MS ?? 500);
const POW = Number(process.env.SOAK_POW ?? 12);
const FINAL_BATCH = Number(process.env.SOAK_FINAL_BATCH ?? 20);

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Counts of the transport's own diagnostics, without printing them.
const counts = new Map<string, number>();
const count = (items: unknown[]) => {
  const key = String(items[0]);
  if (key.startsWith("[RelayPool]")) counts.set(key, (counts.get(key) ?? 0) + 1);
};
logger.warn = (...items: unknown[]) => count(items);
logger.log = (...items: unknown[]) => count(items);
logger.error = (...items: unknown[]) => count(items);

interface Party {
  name: string;
  sk: Uint8Array;
  pk: string;
  service: NostrService;
  /** seq → times received */
  received: Map<number, number>;
  latencies: number[];
}

function party(name: string, relays: string[]): Party {
  const hex = generatePrivateKey();
  const service = new NostrService(relays);
  service.configurePow({ powDifficulty: POW, minIncomingPowDifficulty: Math.min(8, POW) });
  return { name, sk: hexToBytes(hex), pk: getPublicKey(hex), service, received: new Map(), latencies: [] };
}

function percentile(sorted: number[], p: number): number {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function main() {
  const steady = await startNpmRelay();
  let restarting: FaultRelay = await startFaultRelay();
  const port = Number(new URL(restarting.url).port);
  const store: Event[] = restarting.events;
  let restartReqs = 0;
  const urls = [steady.url, restarting.url];

  const alice = party("alice", urls);
  const bob = party("bob", urls);
  const peers = new Map([
    [alice, bob],
    [bob, alice],
  ]);
  const sentAt = new Map<string, number>(); // "from:seq" → ms
  const sent = new Map<Party, number[]>([
    [alice, []],
    [bob, []],
  ]);
  let failedSends = 0;

  for (const me of [alice, bob]) {
    me.service.subscribeWrapped(me.pk, me.sk, (rumor) => {
      const { from, seq } = JSON.parse(rumor.content) as { from: string; seq: number };
      const key = `${from}:${seq}`;
      me.received.set(seq, (me.received.get(seq) ?? 0) + 1);
      const at = sentAt.get(key);
      if (me.received.get(seq) === 1 && at !== undefined) me.latencies.push(Date.now() - at);
    });
  }

  let seq = 0;
  const send = async (from: Party) => {
    const to = peers.get(from)!;
    const n = ++seq;
    const content = JSON.stringify({ from: from.name, seq: n });
    // Latency runs from the start of the send, mining included.
    sentAt.set(`${from.name}:${n}`, Date.now());
    try {
      await from.service.publishWrapped({ kind: 21000, tags: [["g", "soak"]], content }, from.sk, to.pk);
      sent.get(from)!.push(n);
    } catch {
      failedSends++;
    }
  };

  const started = Date.now();
  let restarts = 0;
  let stopping = false;
  const restarter = (async () => {
    while (!stopping) {
      await sleep(RESTART_EVERY_S * 1000);
      if (stopping) break;
      restartReqs += restarting.reqCount();
      await restarting.close();
      await sleep(200);
      restarting = await startFaultRelay({ port, events: store });
      restarts++;
    }
  })();

  console.log(`soak: ${SECONDS} s, relay restart every ${RESTART_EVERY_S} s, a wrap every ${SEND_INTERVAL_MS} ms, PoW ${POW} bits`);
  let turn = 0;
  let nextReport = started + 60_000;
  while (Date.now() - started < SECONDS * 1000) {
    const tick = Date.now();
    await send(turn++ % 2 === 0 ? alice : bob);
    if (Date.now() >= nextReport) {
      nextReport += 60_000;
      const got = alice.received.size + bob.received.size;
      console.log(`  ${Math.round((Date.now() - started) / 1000)} s: sent ${seq - failedSends}, received ${got}, restarts ${restarts}`);
    }
    await sleep(Math.max(0, SEND_INTERVAL_MS - (Date.now() - tick)));
  }
  stopping = true;
  await restarter;

  // The last batch goes through the restarted relay alone.
  await steady.close();
  await sleep(500);
  const beforeFinal = seq;
  for (let i = 0; i < FINAL_BATCH; i++) await send(i % 2 === 0 ? alice : bob);
  const finalSent = seq - beforeFinal;

  // Let the last deliveries land.
  const deadline = Date.now() + 15_000;
  const expected = () => sent.get(alice)!.length + sent.get(bob)!.length;
  while (Date.now() < deadline && alice.received.size + bob.received.size < expected()) await sleep(200);
  await sleep(1000);
  restartReqs += restarting.reqCount();

  let missing = 0;
  let duplicates = 0;
  let finalMissing = 0;
  for (const [from, to] of peers) {
    for (const n of sent.get(from)!) {
      const times = to.received.get(n) ?? 0;
      if (times === 0) {
        missing++;
        if (n > beforeFinal) finalMissing++;
      }
      if (times > 1) duplicates += times - 1;
    }
  }
  const latencies = [...alice.latencies, ...bob.latencies].sort((a, b) => a - b);
  const elapsed = (Date.now() - started) / 1000;

  console.log("results:");
  console.log(`  duration                 ${elapsed.toFixed(0)} s`);
  console.log(`  wraps sent               ${expected()} (alice ${sent.get(alice)!.length}, bob ${sent.get(bob)!.length}); send failures ${failedSends}`);
  console.log(`  wraps received           ${alice.received.size + bob.received.size}`);
  console.log(`  missing                  ${missing} (of the final ${finalSent} through the restarted relay alone: ${finalMissing})`);
  console.log(`  duplicates delivered     ${duplicates}`);
  console.log(`  relay restarts           ${restarts}; REQs at the restarted relay ${restartReqs}; wraps in its store ${store.length}`);
  console.log(`  latency send→receive     p50 ${percentile(latencies, 50)} ms, p95 ${percentile(latencies, 95)} ms, max ${latencies.at(-1)} ms`);
  console.log(`  transport log lines      ${[...counts].map(([k, v]) => `${k} ${v}`).join("; ")}`);
  const ok = missing === 0 && duplicates === 0 && failedSends === 0;
  console.log(ok ? "PASS: every wrap arrived exactly once" : "FAIL");

  alice.service.close();
  bob.service.close();
  await restarting.close();
  process.exit(ok ? 0 : 1);
}

main().catch((error) => {
  console.error(error);
  process.exit(2);
});
