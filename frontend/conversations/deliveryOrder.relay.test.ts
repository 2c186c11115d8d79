// Reordered delivery over real relays on loopback: a receiver cut off while
// its peer writes, a start's backlog of one rumor second, a slow relay. Every
// message is read and shown in the order its sender wrote it.
import { afterEach, describe, expect, it, vi } from "vitest";
import { startNpmRelay, type TestRelay } from "../tests/relays/npm-relay";
import { startFaultRelay, type FaultRelay } from "../tests/relays/fault-relay";
import { startCutProxy, type CutProxy } from "../tests/relays/cut-proxy";
import { orderedKeys, settle, startSyncUser, until, type SyncUser } from "../tests/syncEngines";
import { quietLogger } from "../tests/engines";
import { createGiftWrapWithPow, createSeal, type Rumor } from "../nostr/giftwrap";
import { getEventHash, type UnsignedEvent } from "nostr-tools/pure";
import { hexToBytes } from "../vault/keys";
import type { Logger } from "../vault/logger";

const relays: TestRelay[] = [];
const faults: FaultRelay[] = [];
const proxies: CutProxy[] = [];
const users: SyncUser[] = [];

afterEach(async () => {
  for (const u of users.splice(0)) u.close();
  for (const p of proxies.splice(0)) await p.close();
  for (const r of relays.splice(0)) await r.close();
  for (const r of faults.splice(0)) await r.close();
  vi.restoreAllMocks();
});

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
/** Short reconnection backoff: the test's cut is short. */
const QUICK = { reconnectBaseMs: 100, reconnectMaxMs: 400 };

async function user(urls: string[], options: Parameters<typeof startSyncUser>[1] = {}) {
  const u = await startSyncUser(urls, options);
  users.push(u);
  return u;
}

/** Runs the initiator's add while the peer publishes its key package (see messageSync.relay.test.ts). */
async function firstContact(a: SyncUser, b: SyncUser, relayList: { received: unknown[][] }[]): Promise<string> {
  const reqs = () => relayList.map((r) => r.received.filter((m) => m[0] === "REQ" && JSON.stringify(m.slice(2)).includes("21001")).length);
  const conv = await a.engine.db.dbCreateGroup("Chat with B", b.pk, false);
  await a.engine.mls.createGroup(conv.id);
  // On a loaded machine the lookup can miss the key package; the view would ask again.
  let initiated: unknown;
  for (let attempt = 0; attempt < 3; attempt++) {
    const before = reqs();
    const initiating = a.engine.keyPackages.initiateSecureChat(a.sk, conv.id, b.pk);
    await until(() => reqs().every((n, i) => n > before[i]), 10_000, "key-package lookup open");
    expect((await b.engine.keyPackages.publishKeyPackage(b.sk)).success).toBe(true);
    initiated = await initiating;
    if ((initiated as { success?: boolean }).success) break;
  }
  expect(initiated).toEqual({ success: true, data: "Secure chat initiated" });
  await settle(b);
  return conv.id;
}

/** B's stored rows from A: texts in the order shown, and whether each was read. */
async function fromA(b: SyncUser, a: SyncUser, g: string) {
  const author = (await b.engine.db.dbGetUserByPubkey(a.pk))?.id;
  const shown = (await b.engine.db.dbGetMessages(g)).filter((m) => m.author_id === author);
  return { texts: shown.map((m) => m.content), statuses: [...new Set(shown.map((m) => m.status))] };
}

/** A's chat message for B, encrypted in the group, in a rumor of the given second, gift-wrapped for B. */
async function wrappedAt(a: SyncUser, b: SyncUser, g: string, text: string, second: number) {
  const ct = await a.engine.mls.encryptMessage(g, text);
  if (!ct.success || !ct.data) throw new Error("encrypt failed: " + ct.error);
  const rumor = {
    kind: 21000,
    created_at: second,
    tags: [["g", g], ["encrypted", "mls"]],
    content: ct.data,
    pubkey: a.pk,
  } as Record<string, unknown>;
  rumor.id = getEventHash(rumor as unknown as UnsignedEvent);
  const seal = createSeal(rumor as unknown as Rumor, hexToBytes(a.sk), b.pk);
  return (await createGiftWrapWithPow(seal, b.pk, { difficulty: 8 })).event;
}

describe("delivery order", () => {
  it("a receiver cut off while its peer writes 12 messages reads all 12, in order, from relays giving 20 events per answer", async () => {
    for (let i = 0; i < 2; i++) relays.push(await startNpmRelay(0, { defaultLimit: 20 }));
    const urls = relays.map((r) => r.url);
    for (const url of urls) proxies.push(await startCutProxy(url));
    const { low, high } = orderedKeys();
    const a = await user(urls, { sk: low });
    const b = await user(proxies.map((p) => p.url), { sk: high, timing: QUICK });
    a.nostr.configure({ powDifficulty: 10 });
    const g = await firstContact(a, b, relays);

    // 60 older wraps: messages B has read already.
    const older = Array.from({ length: 60 }, (_, i) => `older ${i + 1}`);
    for (const t of older) await a.send(g, t);
    await until(async () => (await fromA(b, a, g)).texts.length === older.length, 60_000, "B read the older ones");
    await settle(b);

    for (const p of proxies) p.cut();
    await until(() => proxies.every((p) => p.connections() === 0), 10_000, "B cut off");
    const texts = Array.from({ length: 12 }, (_, i) => `while cut off ${String(i + 1).padStart(2, "0")}`);
    for (const t of texts) {
      await a.send(g, t);
      await sleep(250);
    }
    for (const p of proxies) p.restore();
    await until(async () => (await fromA(b, a, g)).texts.length >= older.length + texts.length, 60_000, "B has every message").catch(() => undefined);
    await settle(b);

    const shown = await fromA(b, a, g);
    expect(shown.texts).toEqual([...older, ...texts]);
    expect(shown.statuses).toEqual(["received"]);
    // The reconnection's stored events were processed in the order written:
    // the rows were made second by second.
    const author = (await b.engine.db.dbGetUserByPubkey(a.pk))!.id;
    const made = b.host.db.allMessages().filter((m) => m.author_id === author && texts.includes(m.content));
    const seconds = made.map((m) => Math.floor(m.created_at / 1000));
    expect(seconds).toEqual([...seconds].sort((x, y) => x - y));
  }, 240_000);

  it("at a start, 12 messages of one sender in one rumor second are all read and shown in the order written", async () => {
    for (let i = 0; i < 2; i++) relays.push(await startNpmRelay(0, { defaultLimit: 5 }));
    const urls = relays.map((r) => r.url);
    const { low, high } = orderedKeys();
    const a = await user(urls, { sk: low });
    let b = await user(urls, { sk: high });
    a.nostr.configure({ powDifficulty: 10 });
    const g = await firstContact(a, b, relays);
    await a.send(g, "before closing");
    await until(async () => (await fromA(b, a, g)).texts.length === 1, 20_000, "first message");
    await settle(b);
    b.close();

    const second = Math.floor(Date.now() / 1000);
    const texts = Array.from({ length: 12 }, (_, i) => `same second ${String(i + 1).padStart(2, "0")}`);
    const wraps = [];
    for (const t of texts) wraps.push(await wrappedAt(a, b, g, t, second));
    // Published newest first, as a relay would hand them back.
    for (const w of [...wraps].reverse()) await a.nostr.publish(w);

    b = await user(urls, { sk: b.sk, host: b.host, page: b.page });
    await until(async () => (await fromA(b, a, g)).texts.length >= 13, 30_000, "B has every message").catch(() => undefined);
    await settle(b);
    const shown = await fromA(b, a, g);
    expect(shown.texts).toEqual(["before closing", ...texts]);
    expect(shown.statuses).toEqual(["received"]);

    // And after a restart.
    b = await user(urls, { sk: b.sk, host: b.host, page: b.page });
    await settle(b);
    expect((await fromA(b, a, g)).texts).toEqual(["before closing", ...texts]);
  }, 180_000);

  it("a relay that never ends its stored events holds neither a waiting message nor a live one", async () => {
    relays.push(await startNpmRelay());
    const slow = await startFaultRelay({ withholdEose: true });
    faults.push(slow);
    const urls = [relays[0].url, slow.url];
    const { low, high } = orderedKeys();
    const a = await user(urls, { sk: low });
    let b = await user(urls, { sk: high });
    a.nostr.configure({ powDifficulty: 10 });
    const g = await firstContact(a, b, [relays[0], slow]);
    await a.send(g, "first");
    await until(async () => (await fromA(b, a, g)).texts.length === 1, 20_000, "first message");
    await settle(b);
    b.close();
    await a.send(g, "waiting");

    // B's waits for an answer outlast the test: only the relays decide.
    const warnings: unknown[][] = [];
    const logger: Logger = { ...quietLogger, warn: (...args: unknown[]) => void warnings.push(args) };
    b = await user(urls, { sk: b.sk, host: b.host, page: b.page, logger, timing: { answerTimeoutMs: 600_000 } });
    await until(async () => (await fromA(b, a, g)).texts.includes("waiting"), 60_000, "the waiting message");
    await a.send(g, "live");
    await until(async () => (await fromA(b, a, g)).texts.includes("live"), 60_000, "the live message");
    // Neither waited for the longest gathering.
    expect(warnings.filter((w) => String(w[0]).includes("Stored events still coming"))).toEqual([]);
    expect((await fromA(b, a, g)).texts).toEqual(["first", "waiting", "live"]);
  }, 180_000);
});
