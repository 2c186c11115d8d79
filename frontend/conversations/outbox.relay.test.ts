// The outbox over real relays on loopback: a relay killed while the user
// writes, a relay that refuses, a program ended with messages queued, a
// vault that refuses the MLS state's writes. Every message reaches the peer
// once and in the order written, or reads as not sent when it never can.
import { afterEach, describe, expect, it } from "vitest";
import { startFaultRelay, type FaultRelay } from "../tests/relays/fault-relay";
import { startSlowRoad, type SlowRoad } from "../tests/relays/slow-road";
import { orderedKeys, settle, startSyncUser, until, type SyncUser } from "../tests/syncEngines";
import { OUTBOX_RECORD } from "./outbox";
import { MLS_STATE_KEY } from "./mlsService";
import { getPublicKey } from "../vault/keys";

const faults: FaultRelay[] = [];
const users: SyncUser[] = [];
const roads: SlowRoad[] = [];

afterEach(async () => {
  for (const u of users.splice(0)) {
    u.engine.outbox.stop();
    u.close();
  }
  for (const r of roads.splice(0)) await r.close();
  for (const r of faults.splice(0)) await r.close();
});

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const QUICK = { reconnectBaseMs: 100, reconnectMaxMs: 400 };

async function user(urls: string[], options: Parameters<typeof startSyncUser>[1] = {}) {
  const u = await startSyncUser(urls, { timing: QUICK, ...options });
  users.push(u);
  await u.engine.outbox.start({ myPublicKey: u.pk, privateKey: u.sk });
  return u;
}

async function relay(options: Parameters<typeof startFaultRelay>[0] = {}) {
  const r = await startFaultRelay(options);
  faults.push(r);
  return r;
}

/** Stops the relay and starts it again on its port with its events, after `ms`. */
async function outage(r: FaultRelay, ms: number): Promise<FaultRelay> {
  await r.close();
  faults.splice(faults.indexOf(r), 1);
  await sleep(ms);
  return relay({ port: Number(new URL(r.url).port), events: r.events });
}

async function firstContact(a: SyncUser, b: SyncUser): Promise<string> {
  const conv = await a.engine.db.dbCreateGroup("Chat with B", b.pk, false);
  await a.engine.mls.createGroup(conv.id);
  let initiated: unknown;
  for (let attempt = 0; attempt < 3; attempt++) {
    const initiating = a.engine.keyPackages.initiateSecureChat(a.sk, conv.id, b.pk);
    await sleep(300);
    expect((await b.engine.keyPackages.publishKeyPackage(b.sk)).success).toBe(true);
    initiated = await initiating;
    if ((initiated as { success?: boolean }).success) break;
  }
  expect(initiated).toEqual({ success: true, data: "Secure chat initiated" });
  await settle(b);
  return conv.id;
}

/** B's rows from A in the order shown. */
async function fromA(b: SyncUser, a: SyncUser, g: string) {
  const author = (await b.engine.db.dbGetUserByPubkey(a.pk))?.id;
  return (await b.engine.db.dbGetMessages(g)).filter((m) => m.author_id === author).map((m) => m.content);
}

async function ownStatuses(a: SyncUser, g: string) {
  const me = (await a.engine.db.dbGetUserByPubkey(a.pk))?.id;
  return (await a.engine.db.dbGetMessages(g)).filter((m) => m.author_id === me).map((m) => m.status);
}

describe("the outbox over loopback relays", () => {
  it("a relay killed after the fourth of six messages: all six arrive once, in order, when it is back", async () => {
    let r = await relay();
    const { low, high } = orderedKeys();
    const a = await user([r.url], { sk: low });
    const b = await user([r.url], { sk: high });
    const g = await firstContact(a, b);
    const texts = ["one", "two", "three", "four", "five", "six"];
    for (const t of texts.slice(0, 4)) await a.engine.outbox.send(g, t, a.pk);
    await a.engine.outbox.whenEmpty();
    const down = outage(r, 3000);
    await sleep(100);
    for (const t of texts.slice(4)) await a.engine.outbox.send(g, t, a.pk);
    expect(a.engine.outbox.size()).toBe(2);
    r = await down;
    await until(async () => (await fromA(b, a, g)).length === 6, 60_000, "six messages");
    await a.engine.outbox.whenEmpty();
    await settle(b);
    expect(await fromA(b, a, g)).toEqual(texts);
    expect(await ownStatuses(a, g)).toEqual(texts.map(() => "sent"));
  }, 120_000);

  it("a burst of ten typed at once over a slow vault: the writes are shared, the order kept, nothing published before its state and entry are saved", async () => {
    const r = await relay();
    const { low, high } = orderedKeys();
    const a = await user([r.url], { sk: low });
    const b = await user([r.url], { sk: high });
    const g = await firstContact(a, b);
    await a.engine.outbox.whenSent();
    // Which texts each stored snapshot of the MLS state holds the encryption of.
    const m = await a.engine.mls.loadMlsModule();
    const encrypted: string[] = [];
    const holds = new Map<string, number>();
    const encrypt = m.encrypt_message.bind(m);
    const save = m.save_state.bind(m);
    m.encrypt_message = (groupId, text) => {
      const out = encrypt(groupId, text);
      encrypted.push(text);
      return out;
    };
    m.save_state = () => {
      const out = save();
      if (out.success && out.data) holds.set(out.data, encrypted.length);
      return out;
    };
    // At each publication: what the vault holds on its disk.
    const faults: string[] = [];
    const publishWrap = a.nostr.publishWrap.bind(a.nostr);
    a.nostr.publishWrap = async (event) => {
      const stored = a.host.vault.get(OUTBOX_RECORD) ?? "";
      const entry = (JSON.parse(stored || "{\"entries\":[]}").entries as { text: string; wraps: { event: { id: string } }[] | null }[]).find(
        (e) => e.wraps?.some((w) => w.event.id === event.id),
      );
      if (!entry) faults.push(`${event.id.slice(0, 8)} published before its entry was saved`);
      else if ((holds.get(a.host.vault.get(MLS_STATE_KEY) ?? "") ?? 0) < encrypted.indexOf(entry.text) + 1) {
        faults.push(`"${entry.text}" published before the state that encrypted it was saved`);
      }
      return publishWrap(event);
    };
    a.host.vault.writeDelayMs = 1000;
    const writesBefore = a.host.vault.writes.length;
    const texts = Array.from({ length: 10 }, (_, i) => `burst ${i + 1}`);
    // Enter after each, as fast as keys go: no send waits for the one before.
    await Promise.all(texts.map((t) => a.engine.outbox.send(g, t, a.pk)));
    await until(async () => (await fromA(b, a, g)).length === 10, 90_000, "ten messages");
    await a.engine.outbox.whenSent();
    await settle(b);
    expect(await fromA(b, a, g)).toEqual(texts);
    expect(encrypted).toEqual(texts);
    expect(faults).toEqual([]);
    const writes = a.host.vault.writes.slice(writesBefore);
    const count = (key: string) => writes.filter((w) => w.key === key).length;
    // One each would be ten and twenty: the burst shares them.
    expect(count(MLS_STATE_KEY)).toBeLessThanOrEqual(4);
    expect(count(OUTBOX_RECORD)).toBeLessThanOrEqual(6);
    // Each write of the record takes the state along in the same save, and
    // the burst needs no more than three saves in all.
    const saves = new Set(writes.map((w) => w.save));
    for (const save of saves) {
      const keys = writes.filter((w) => w.save === save).map((w) => w.key);
      if (keys.includes(OUTBOX_RECORD)) expect(keys).toEqual([MLS_STATE_KEY, OUTBOX_RECORD]);
    }
    expect(saves.size).toBeLessThanOrEqual(3);
  }, 150_000);

  it("one message alone: one write of the state and one of the record, each change saved once", async () => {
    const r = await relay();
    const { low, high } = orderedKeys();
    const a = await user([r.url], { sk: low });
    const b = await user([r.url], { sk: high });
    const g = await firstContact(a, b);
    await a.engine.outbox.whenSent();
    await settle(a);
    const before = a.host.vault.writes.length;
    await a.engine.outbox.send(g, "alone", a.pk);
    await until(async () => (await fromA(b, a, g)).length === 1, 60_000, "the message");
    await until(async () => (await ownStatuses(a, g)).every((st) => st === "sent"), 30_000, "sent");
    await settle(a);
    const writes = a.host.vault.writes.slice(before);
    // The own copy in the database keeps the message until its wraps are
    // stored; the state that encrypted it is saved with them, in one save.
    expect(writes.map((w) => w.key)).toEqual([MLS_STATE_KEY, OUTBOX_RECORD]);
    expect(writes[0].save).toBe(writes[1].save);
  }, 120_000);

  it("ended with two queued: the next start publishes the stored wraps themselves, and they arrive once", async () => {
    let r = await relay();
    const { low, high } = orderedKeys();
    let a = await user([r.url], { sk: low });
    const b = await user([r.url], { sk: high });
    const g = await firstContact(a, b);
    const down = outage(r, 4000);
    await sleep(100);
    await a.engine.outbox.send(g, "queued one", a.pk);
    await a.engine.outbox.send(g, "queued two", a.pk);
    // The wraps are made and stored while no relay can be reached.
    await until(async () => {
      const rec = JSON.parse((await a.host.vault.backend().getItem(OUTBOX_RECORD)) ?? "{}");
      return rec.entries?.length === 2 && rec.entries[0].wraps?.length === 1 && rec.entries[1].wraps?.length === 1;
    }, 20_000, "stored wraps");
    const stored = JSON.parse((await a.host.vault.backend().getItem(OUTBOX_RECORD))!);
    // The second is made behind the first, before the first was taken.
    const ids = stored.entries.map((e: { wraps: { event: { id: string } }[] }) => e.wraps[0].event.id as string);
    a.engine.outbox.stop();
    a.close();
    users.splice(users.indexOf(a), 1);
    r = await down;
    a = await user([r.url], { sk: low, host: a.host, page: a.page });
    await until(async () => (await fromA(b, a, g)).length === 2, 60_000, "two messages");
    await a.engine.outbox.whenEmpty();
    await settle(b);
    expect(await fromA(b, a, g)).toEqual(["queued one", "queued two"]);
    // What the relay holds for B is what was stored before the end: the same events.
    expect(ids.every((id: string) => r.events.some((e) => e.id === id))).toBe(true);
  }, 120_000);

  it.each(["before", "after"] as const)(
    "a run ended %s the save that holds a message's state and wraps: the next start sends it once, and the next message reads",
    async (when) => {
      const r = await relay();
      const { low, high } = orderedKeys();
      const a = await user([r.url], { sk: low });
      const b = await user([r.url], { sk: high });
      const g = await firstContact(a, b);
      await a.engine.outbox.whenSent();
      await settle(a);
      a.engine.outbox.stop();
      a.close();
      users.splice(users.indexOf(a), 1);
      const ending = await user([r.url], { sk: low, host: a.host, page: a.page, endAtStateWrite: when });
      await ending.engine.outbox.send(g, "at the end", ending.pk);
      await ending.ended;
      users.splice(users.indexOf(ending), 1);
      await sleep(300);
      expect(await fromA(b, a, g)).toEqual([]);
      const again = await user([r.url], { sk: low, host: a.host, page: a.page });
      await until(async () => (await fromA(b, again, g)).length === 1, 60_000, "the message");
      await again.engine.outbox.send(g, "after the end", again.pk);
      await until(async () => (await fromA(b, again, g)).length === 2, 60_000, "the next message");
      await again.engine.outbox.whenEmpty();
      await settle(b);
      expect(await fromA(b, again, g)).toEqual(["at the end", "after the end"]);
    },
    120_000,
  );

  it("a relay that refuses the event: the message is given up as not sent, and the next one is tried", async () => {
    const r = await relay({ refuse: "blocked: not on the list" });
    const { low, high } = orderedKeys();
    const a = await user([r.url], { sk: low });
    const conv = await a.engine.db.dbCreateGroup("Chat", getPublicKey(high), false);
    const id = await a.engine.outbox.send(conv.id, "refused", a.pk);
    await a.engine.outbox.whenEmpty();
    expect(a.engine.outbox.isQueued(id)).toBe(false);
    expect(await ownStatuses(a, conv.id)).toEqual(["pending"]);
    // A start after it does not queue it again.
    a.engine.outbox.stop();
    a.close();
    users.splice(users.indexOf(a), 1);
    const again = await user([r.url], { sk: low, host: a.host, page: a.page });
    expect(again.engine.outbox.size()).toBe(0);
  }, 60_000);

  it("a vault that refuses the MLS state's writes: nothing is published until a write succeeds, then the message arrives once", async () => {
    const r = await relay();
    const { low, high } = orderedKeys();
    const a = await user([r.url], { sk: low });
    const b = await user([r.url], { sk: high });
    const g = await firstContact(a, b);
    a.host.vault.failWrites = "disk full";
    const before = r.events.length;
    await a.engine.outbox.send(g, "after the full disk", a.pk);
    await sleep(2500);
    expect(r.events.length).toBe(before);
    expect(a.engine.outbox.size()).toBe(1);
    a.host.vault.failWrites = null;
    await until(async () => (await fromA(b, a, g)).length === 1, 60_000, "the message");
    await settle(b);
    expect(await fromA(b, a, g)).toEqual(["after the full disk"]);
  }, 120_000);

  it.each([1500, 2500])("a road of %i ms each way (a slow Tor circuit): three messages go out, once each", async (oneWayMs) => {
    const r = await relay();
    const road = await startSlowRoad(r.url, oneWayMs);
    roads.push(road);
    const { low, high } = orderedKeys();
    // The program's own waits: 3 s for a connection, 4.4 s for an answer.
    const a = await user([road.url], { sk: low, noSync: true });
    const peer = getPublicKey(high);
    const conv = await a.engine.db.dbCreateGroup("Chat", peer, false);
    for (const t of ["one", "two", "three"]) await a.engine.outbox.send(conv.id, t, a.pk);
    await until(async () => (await ownStatuses(a, conv.id)).every((st) => st === "sent"), 150_000, "all sent");
    const toPeer = r.events.filter((e) => e.kind === 1059 && e.tags.some((t) => t[0] === "p" && t[1] === peer));
    expect(toPeer).toHaveLength(3);
  }, 180_000);
});
