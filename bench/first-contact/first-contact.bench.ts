// First contact between two engines on loopback relays, and one encrypted
// message, timed stage by stage:
//   A publishes a key package → B fetches it (relay list, then A's write
//   relays) → B creates the group and adds A → the Welcome is mined and sent
//   → A receives and joins it → one message A→B is encrypted, mined, sent,
//   received and decrypted.
// Each stage's wall time is split into MLS work, state snapshots with their
// writes to the vault records, proof-of-work mining and relay traffic.
// The vault here is the page's vault layer over the in-memory host double,
// so "vault" covers the snapshot, its encoding and the record commands; the
// host's own cost of saving the vault file is measured by bench/vault. Run on demand: bench/first-contact/run.sh
import { NostrService } from "../../frontend/nostr/service";
import { publishRelayList } from "../../frontend/nostr/nip65";
import type { Rumor } from "../../frontend/nostr/giftwrap";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../../frontend/vault/keys";
import { createConversationEngine, type ConversationEngine } from "../../frontend/conversations/engine";
import { MemoryStorage } from "../../frontend/conversations/storage";
import type { MlsModule } from "../../frontend/conversations/mlsService";
import { createFakeHost } from "../../frontend/tests/fake-host";
import { createVault } from "../../frontend/vault/vault";
import { createVaultStorage } from "../../frontend/vault/storage";
import { loadTestMls } from "../../frontend/tests/mls";
import { quietLogger } from "../../frontend/tests/engines";
import { startNpmRelay } from "../../frontend/tests/relays/npm-relay";
import { startFaultRelay } from "../../frontend/tests/relays/fault-relay";
import { startLoopbackBench } from "../../frontend/tests/bench";

const print = startLoopbackBench("bench/first-contact/run.sh");

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 5);

type Part = "mls" | "vault" | "mining" | "relay";
const PARTS: Part[] = ["mls", "vault", "mining", "relay"];

/** Time spent per part since the last `take`. */
class Meter {
  private acc: Record<Part, number> = { mls: 0, vault: 0, mining: 0, relay: 0 };
  add(part: Part, ms: number) {
    this.acc[part] += ms;
  }
  take(): Record<Part, number> {
    const out = this.acc;
    this.acc = { mls: 0, vault: 0, mining: 0, relay: 0 };
    return out;
  }
}

const meter = new Meter();

// Snapshots and restores belong to keeping the state; every other module call is MLS work.
const SNAPSHOT_OPS = new Set(["save_state", "load_state"]);
function timedModule(m: MlsModule): MlsModule {
  const out: Record<string, unknown> = {};
  for (const [name, fn] of Object.entries(m)) {
    out[name] = (...args: unknown[]) => {
      const t = performance.now();
      try {
        return (fn as (...a: unknown[]) => unknown)(...args);
      } finally {
        meter.add(SNAPSHOT_OPS.has(name) ? "vault" : "mls", performance.now() - t);
      }
    };
  }
  return out as unknown as MlsModule;
}

interface Side {
  sk: string;
  pk: string;
  nostr: NostrService;
  engine: ConversationEngine;
  rumors: { rumor: Rumor; at: number }[];
  saves: number;
}

async function side(relays: string[]): Promise<Side> {
  const sk = generatePrivateKey();
  const pk = getPublicKey(sk);
  const host = createFakeHost();
  const nostr = new NostrService(relays);
  // Relay time of a publication: from handing it to the pool until the first relay accepts.
  const pool = nostr.pool;
  const publish = pool.publish.bind(pool);
  pool.publish = (urls, event) => {
    const t = performance.now();
    const outcomes = publish(urls, event);
    void Promise.any(outcomes).finally(() => meter.add("relay", performance.now() - t)).catch(() => undefined);
    return outcomes;
  };
  const engine = createConversationEngine({
    host,
    loadMls: async () => timedModule(await loadTestMls()),
    nostr,
    pageStorage: new MemoryStorage(),
    logger: quietLogger,
  });
  const s: Side = { sk, pk, nostr, engine, rumors: [], saves: 0 };
  const vault = createVault(host, { logger: quietLogger });
  await vault.initVault();
  const records = createVaultStorage(vault);
  engine.mls.setStorageBackend({
    getItem: (k) => records.getItem(k),
    removeItem: (k) => records.removeItem(k),
    setItem: async (k, v) => {
      const t = performance.now();
      await records.setItem(k, v);
      s.saves++;
      meter.add("vault", performance.now() - t);
    },
  });
  await engine.db.dbInit("d".repeat(64));
  await engine.mls.initialize(hexToBytes(pk));
  nostr.subscribeWrapped(pk, hexToBytes(sk), (rumor) => {
    if (!s.rumors.some((r) => r.rumor.id === rumor.id)) s.rumors.push({ rumor, at: performance.now() });
  });
  return s;
}

async function until<T>(get: () => T | undefined, ms = 30_000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const v = get();
    if (v !== undefined) return v;
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 1));
  }
}

type Row = { wall: number } & Record<Part, number>;
const STAGES = [
  "publish key package",
  "fetch key package",
  "create group + add",
  "mine + send Welcome",
  "Welcome delivery",
  "join",
  "encrypt + mine + send",
  "message delivery",
  "decrypt",
] as const;
type Stage = (typeof STAGES)[number];

async function round(urls: string[]): Promise<Record<Stage, Row>> {
  const a = await side(urls);
  const b = await side(urls);
  await publishRelayList(a.sk, a.nostr);
  const rows = {} as Record<Stage, Row>;
  let t = performance.now();
  meter.take();
  const stage = (name: Stage, extra: Partial<Record<Part, number>> = {}) => {
    const now = performance.now();
    const parts = meter.take();
    for (const p of PARTS) parts[p] += extra[p] ?? 0;
    rows[name] = { wall: now - t, ...parts };
    t = now;
  };
  const group = crypto.randomUUID();

  const published = await a.engine.keyPackages.publishKeyPackage(a.sk);
  if (!published.success) throw new Error("publish: " + published.error);
  stage("publish key package");

  const fetched = await b.engine.keyPackages.fetchKeyPackage(a.pk);
  if (!fetched.success) throw new Error("fetch: " + fetched.error);
  stage("fetch key package", { relay: performance.now() - t });

  await b.engine.mls.createGroup(group);
  const added = await b.engine.mls.addMember(group, fetched.data!.keyPackage);
  if (!added.success) throw new Error("add: " + added.error);
  stage("create group + add");

  const bundle = { groupId: group, welcome: added.data!.welcome, commit: added.data!.commit };
  const sendStart = performance.now();
  const sent = await b.engine.keyPackages.sendWelcomeMessage(b.sk, a.pk, bundle);
  if (!sent.success) throw new Error("send: " + sent.error);
  {
    const parts = meter.take();
    const wall = performance.now() - sendStart;
    rows["mine + send Welcome"] = { wall, mls: parts.mls, vault: parts.vault, relay: parts.relay, mining: wall - parts.relay - parts.mls - parts.vault };
    t = performance.now();
  }

  const welcome = await until(() => a.rumors.find((r) => r.rumor.tags.some((x) => x[0] === "mls" && x[1] === "welcome")));
  rows["Welcome delivery"] = { wall: Math.max(0, welcome.at - t), mls: 0, vault: 0, mining: 0, relay: Math.max(0, welcome.at - t) };
  t = performance.now();
  meter.take();

  const joined = await a.engine.keyPackages.processWelcome(group, JSON.parse(welcome.rumor.content).welcome);
  if (!joined.success) throw new Error("join: " + joined.error);
  stage("join");

  const encStart = performance.now();
  const ct = await a.engine.mls.encryptMessage(group, "hello from A");
  await a.nostr.publishWrapped({ kind: 21000, tags: [["g", group], ["encrypted", "mls"]], content: ct.data! }, hexToBytes(a.sk), b.pk);
  {
    const parts = meter.take();
    const wall = performance.now() - encStart;
    rows["encrypt + mine + send"] = { wall, mls: parts.mls, vault: parts.vault, relay: parts.relay, mining: wall - parts.relay - parts.mls - parts.vault };
    t = performance.now();
  }

  const message = await until(() => b.rumors.find((r) => r.rumor.tags.some((x) => x[0] === "encrypted")));
  rows["message delivery"] = { wall: Math.max(0, message.at - t), mls: 0, vault: 0, mining: 0, relay: Math.max(0, message.at - t) };
  t = performance.now();
  meter.take();

  const plain = await b.engine.mls.decryptMessage(group, message.rumor.content);
  if (plain.data !== "hello from A") throw new Error("decrypt: " + plain.error);
  stage("decrypt");

  a.nostr.close();
  b.nostr.close();
  return rows;
}

const median = (xs: number[]) => [...xs].sort((p, q) => p - q)[Math.floor(xs.length / 2)];
const ms = (x: number) => x.toFixed(1).padStart(8);

async function main() {
  const npm = await startNpmRelay();
  const keeper = await startFaultRelay();
  const urls = [npm.url, keeper.url];
  print(`first contact on loopback, ${ROUNDS} rounds (+1 warm-up); medians in ms`);
  await round(urls);
  const all: Record<Stage, Row>[] = [];
  for (let i = 0; i < ROUNDS; i++) all.push(await round(urls));

  print("stage".padEnd(24) + ["wall", ...PARTS, "other"].map((h) => h.padStart(8)).join(""));
  const other = (r: Row) => Math.max(0, r.wall - PARTS.reduce((n, p) => n + r[p], 0));
  const totals: Row = { wall: 0, mls: 0, vault: 0, mining: 0, relay: 0 };
  for (const s of STAGES) {
    const row: Row = { wall: median(all.map((r) => r[s].wall)), mls: 0, vault: 0, mining: 0, relay: 0 };
    for (const p of PARTS) row[p] = median(all.map((r) => r[s][p]));
    for (const k of ["wall", ...PARTS] as const) totals[k] += row[k];
    print(s.padEnd(24) + ms(row.wall) + PARTS.map((p) => ms(row[p])).join("") + ms(other(row)));
  }
  print("sum of medians".padEnd(24) + ms(totals.wall) + PARTS.map((p) => ms(totals[p])).join("") + ms(other(totals)));
  print("other: signing, sealing, JSON and the engine's own waits; vault: snapshots, their encoding and the record commands");
  await npm.close();
  await keeper.close();
  process.exit(0);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
