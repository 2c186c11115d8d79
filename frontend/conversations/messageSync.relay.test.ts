// Several whole engines with message sync running against real relays on
// loopback: first contact, lost state and resync, restarts, strangers,
// duplicates and deleted conversations.
import { afterEach, describe, expect, it, vi } from "vitest";
import { startNpmRelay, type TestRelay } from "../tests/relays/npm-relay";
import { orderedKeys, settle, startSyncUser, until, type SyncUser } from "../tests/syncEngines";
import { createGiftWrapWithPow, createSeal, type Rumor } from "../nostr/giftwrap";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";
import { MLS_STATE_KEY } from "./mlsService";

const relays: TestRelay[] = [];
const users: SyncUser[] = [];

async function twoRelays(): Promise<string[]> {
  for (let i = 0; i < 2; i++) relays.push(await startNpmRelay());
  return relays.map((r) => r.url);
}
async function user(urls: string[], options: Parameters<typeof startSyncUser>[1] = {}) {
  const u = await startSyncUser(urls, options);
  users.push(u);
  return u;
}
/** The same user's next run: same host (database, vault records) and page storage. */
async function restart(urls: string[], u: SyncUser) {
  u.close();
  return user(urls, { sk: u.sk, host: u.host, page: u.page });
}
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
/** Requests for key packages (kind 21001) each relay has received so far. */
const keyPackageReqs = () =>
  relays.map((r) => r.received.filter((m) => m[0] === "REQ" && JSON.stringify(m.slice(2)).includes("21001")).length);

/**
 * Runs the initiator's add while the peer publishes its key package. Key
 * packages are ephemeral events: a relay forwards one only to subscriptions
 * open at that moment, so the peer publishes once the lookup has subscribed.
 */
async function addWhilePeerPublishes(initiator: SyncUser, peer: SyncUser, groupId: string) {
  const before = keyPackageReqs();
  const initiating = initiator.engine.keyPackages.initiateSecureChat(initiator.sk, groupId, peer.pk);
  await until(() => keyPackageReqs().every((n, i) => n > before[i]), 10_000, "key-package lookup open");
  expect((await peer.engine.keyPackages.publishKeyPackage(peer.sk)).success).toBe(true);
  return initiating;
}

afterEach(async () => {
  for (const u of users.splice(0)) u.close();
  for (const r of relays.splice(0)) await r.close();
  vi.restoreAllMocks();
});

/**
 * A starts a one-to-one conversation with B and sends B its Welcome, as the
 * initiator's view does. B has no conversation with A yet: it keeps the
 * Welcome and joins when A's first message creates the conversation.
 */
async function firstContact(a: SyncUser, b: SyncUser): Promise<string> {
  const conv = await a.engine.db.dbCreateGroup("Chat with B", b.pk, false);
  await a.engine.mls.createGroup(conv.id);
  expect(await addWhilePeerPublishes(a, b, conv.id)).toEqual({ success: true, data: "Secure chat initiated" });
  await settle(b);
  return conv.id;
}

/** Two relays and two users on them, the first the initiator, after their first contact. */
async function connectedPair() {
  const urls = await twoRelays();
  const { low, high } = orderedKeys();
  const a = await user(urls, { sk: low });
  const b = await user(urls, { sk: high });
  return { urls, a, b, g: await firstContact(a, b) };
}

/** Sends a text in the conversation and waits until the receiver has read it. */
async function deliver(from: SyncUser, to: SyncUser, g: string, text: string, what: string) {
  await from.send(g, text);
  await until(async () => (await to.texts(g)).includes(text), 20_000, what);
}

/** Sends the conversation's first text and waits until the receiver has one text. */
async function deliverFirst(from: SyncUser, to: SyncUser, g: string, text: string) {
  await from.send(g, text);
  await until(async () => (await to.texts(g)).length === 1, 20_000, "first message");
}

async function epochOf(u: SyncUser, groupId: string) {
  return (await u.engine.mls.getGroupEpoch(groupId)).data;
}

describe("two engines over relays", () => {
  it("first contact, then messages both ways, each stored once although two relays deliver it", async () => {
    const { a, b, g } = await connectedPair();
    // The Welcome waits for the conversation: nothing joined, no key package yet.
    expect(await b.engine.mls.hasGroup(g)).toBe(false);
    expect(b.keyPackagesPublished).toBe(1);

    await a.send(g, "hello B");
    await until(async () => (await b.texts(g)).length === 1, 20_000, "B got the message");
    await until(async () => b.keyPackagesPublished === 2, 10_000, "B's fresh key package after the join");
    expect(await b.engine.db.dbGetGroup(g)).toMatchObject({ name: "DM: " + a.pk.slice(0, 8), recipient_pubkey: a.pk });
    await b.send(g, "hello A");
    await until(async () => (await a.texts(g)).length === 1, 20_000, "A got the message");
    await settle(a);
    await settle(b);
    expect(await b.texts(g)).toEqual(["hello B"]);
    expect(await a.texts(g)).toEqual(["hello A"]);
    expect(b.host.db.allMessages().filter((m) => m.status === "received")).toHaveLength(1);
  }, 120_000);

  it("a receiver that lost its MLS state resyncs and reads new messages; restarts keep it working", async () => {
    let { urls, a, b, g } = await connectedPair();
    await deliverFirst(a, b, g, "before the loss");
    await settle(b);

    // B's next run starts without its MLS state (its vault record is gone).
    b.host.vault.records.delete(MLS_STATE_KEY);
    b = await restart(urls, b);
    await settle(b);
    expect(await b.engine.mls.hasGroup(g)).toBe(false);
    // The replayed Welcome and message changed nothing.
    expect(await b.texts(g)).toEqual(["before the loss"]);

    // The receiver's view: a conversation older than 30 s without a group asks for a Welcome.
    expect(await b.engine.resync.requestGroupResync(b.sk, g, a.pk)).toEqual({ success: true });
    await until(() => b.engine.mls.hasGroup(g), 20_000, "B rejoined");
    const epochA = await epochOf(a, g);
    await deliver(a, b, g, "after the resync", "B reads new messages");
    await deliver(b, a, g, "B is back", "A reads B");
    await settle(a);
    await settle(b);

    // Both restart: every Welcome and the resync request come again from the relays.
    const kpBefore = relays[0].received.filter((m) => m[0] === "EVENT" && (m[1] as { kind: number }).kind === 21001).length;
    a = await restart(urls, a);
    b = await restart(urls, b);
    await settle(a);
    await settle(b);
    expect(a.keyPackagesPublished).toBe(0);
    expect(b.keyPackagesPublished).toBe(0);
    const kpAfter = relays[0].received.filter((m) => m[0] === "EVENT" && (m[1] as { kind: number }).kind === 21001).length;
    expect(kpAfter).toBe(kpBefore);
    expect(await epochOf(a, g)).toBe(epochA);

    await a.send(g, "after both restarts");
    await b.send(g, "me too");
    await until(async () => (await b.texts(g)).includes("after both restarts"), 20_000, "A to B after restarts");
    await until(async () => (await a.texts(g)).includes("me too"), 20_000, "B to A after restarts");
    await settle(a);
    await settle(b);
    expect(await b.texts(g)).toEqual(["before the loss", "after the resync", "after both restarts"]);
    expect(await a.texts(g)).toEqual(["B is back", "me too"]);
  }, 180_000);

  it("a resync request and a message from a stranger are refused", async () => {
    const { urls, a, b, g } = await connectedPair();
    await deliverFirst(a, b, g, "private");
    // A stranger whose key sorts above A's, so that A would be the initiator towards it.
    let strangerSk = generatePrivateKey();
    while (getPublicKey(strangerSk) < a.pk) strangerSk = generatePrivateKey();
    const m = await user(urls, { sk: strangerSk });
    const epoch = await epochOf(a, g);

    // A publication can miss a relay connection on a loaded machine; the view would ask again.
    let requested = await m.engine.resync.requestGroupResync(m.sk, g, a.pk);
    for (let i = 0; i < 2 && !requested.success; i++) requested = await m.engine.resync.requestGroupResync(m.sk, g, a.pk);
    expect(requested.error).toBeUndefined();
    // M also claims the conversation towards B, plainly and in the clear.
    await m.engine.db.dbCreateGroup("x", b.pk, false, g);
    await m.send(g, "I am A, send me your secrets", { plain: true });
    await settle(a, 800);
    await settle(b, 800);

    expect(await epochOf(a, g)).toBe(epoch);
    expect((await a.engine.mls.getGroupMemberCount(g)).data).toBe(2);
    expect(m.host.db.allMessages().filter((x) => x.status === "received")).toEqual([]);
    expect(await m.engine.mls.hasGroup(g)).toBe(false);
    expect(await b.texts(g)).toEqual(["private"]);
    expect(await b.engine.db.dbGetUserByPubkey(m.pk)).toBeNull();
    // The conversation still works.
    await deliver(a, b, g, "still private", "still working");
  }, 120_000);

  it("an initiator that lost its state re-creates the group and the peer joins the new one", async () => {
    let { urls, a, b, g } = await connectedPair();
    await deliverFirst(a, b, g, "one");
    await settle(b);
    expect(await epochOf(b, g)).toBe(1);

    a.host.vault.records.delete(MLS_STATE_KEY);
    a = await restart(urls, a);
    await settle(a);
    // The initiator's view: no group, so create it and add the peer again.
    await a.engine.mls.createGroup(g);
    expect((await addWhilePeerPublishes(a, b, g)).success).toBe(true);

    await deliver(a, b, g, "two", "B reads the new group");
    await deliver(b, a, g, "three", "A reads B");
  }, 120_000);
});

describe("group conversations and deletions over relays", () => {
  it("two group messages for a new group arriving together give one set of member rows", async () => {
    const urls = await twoRelays();
    const a = await user(urls);
    const b = await user(urls);
    const c = await user(urls);
    const team = await a.engine.db.dbCreateGroup("Team", null, true);
    for (const [u, role] of [
      [a, "admin"],
      [b, "member"],
      [c, "member"],
    ] as const) {
      const row = await a.engine.db.dbCreateUser(u.pk, u === a ? "Me" : "User");
      await a.engine.db.dbAddGroupMember(team.id, row.id, role);
    }
    await Promise.all([a.send(team.id, "first", { plain: true }), a.send(team.id, "second", { plain: true })]);
    await until(async () => (await c.texts(team.id)).length === 2, 30_000, "C got both");
    await settle(c);
    expect(await c.engine.db.dbGetGroup(team.id)).toMatchObject({ name: "Team", is_group: true });
    const rows = await c.engine.db.dbGetGroupMembers(team.id);
    expect(rows).toHaveLength(3);
    expect(rows.filter((r) => r.role === "admin")).toHaveLength(1);
    // B forwards nothing it is not a member of... and C refuses a non-member's message.
    await b.engine.db.dbCreateGroup("Team", null, true, team.id);
    const stranger = await user(urls);
    await stranger.engine.db.dbCreateGroup("Team", null, true, team.id);
    const srow = await stranger.engine.db.dbCreateUser(c.pk, "C");
    await stranger.engine.db.dbAddGroupMember(team.id, srow.id);
    await stranger.send(team.id, "let me in", { plain: true });
    await settle(c, 800);
    expect(await c.texts(team.id)).toHaveLength(2);
  }, 120_000);

  it("a member cannot pass off another member's message as its own; the genuine copy still reads", async () => {
    const urls = await twoRelays();
    const a = await user(urls);
    const b = await user(urls);
    // C forges by hand: it reads B's rumors itself and runs no sync of its own.
    const c = await user(urls, { noSync: true });
    const team = await a.engine.db.dbCreateGroup("Team", null, true);
    for (const u of [a, b, c]) {
      await u.engine.db.dbCreateGroup("Team", null, true, team.id);
      for (const [m, role] of [
        [a, "admin"],
        [b, "member"],
        [c, "member"],
      ] as const) {
        const row = await u.engine.db.dbCreateUser(m.pk, "User");
        await u.engine.db.dbAddGroupMember(team.id, row.id, role);
      }
    }
    await a.engine.mls.createGroup(team.id);
    const kps = [(await b.engine.mls.generateKeyPackage()).data!, (await c.engine.mls.generateKeyPackage()).data!];
    const add = await a.engine.mls.addMembersBatch(team.id, kps);
    for (const u of [b, c]) expect((await u.engine.mls.joinGroup(team.id, add.data!.welcome)).success).toBe(true);

    // B's wrap to A is held back; C gets its own copy and forges two for A.
    const held: Parameters<typeof b.nostr.publishWrapped>[] = [];
    const publish = b.nostr.publishWrapped.bind(b.nostr);
    vi.spyOn(b.nostr, "publishWrapped").mockImplementation(async (...args) => {
      if (args[2] === a.pk) held.push(args);
      else await publish(...args);
    });
    const rumors: Rumor[] = [];
    const closeC = c.nostr.subscribeWrapped(c.pk, hexToBytes(c.sk), (rumor) => void rumors.push(rumor));
    await b.send(team.id, "from B");
    await until(() => rumors.length > 0, 20_000, "C got B's rumor");
    closeC();
    const genuine = rumors[0];
    expect(genuine.pubkey).toBe(b.pk);
    // B's own rumor, id and all, under C's seal.
    const seal = createSeal(genuine, hexToBytes(c.sk), a.pk);
    const wrap = await createGiftWrapWithPow(seal, a.pk, { difficulty: 8 });
    await c.nostr.publishToRelays(wrap.event, urls);
    // B's ciphertext in a rumor of C's own.
    await c.nostr.publishWrapped({ kind: 21000, tags: genuine.tags, content: genuine.content }, hexToBytes(c.sk), a.pk);
    await settle(a, 800);
    const byAuthor = async (u: SyncUser) => {
      const rows = await a.engine.db.dbGetMessages(team.id);
      const id = (await a.engine.db.dbGetUserByPubkey(u.pk))!.id;
      return rows.filter((m) => m.author_id === id).map((m) => m.content);
    };
    expect(await byAuthor(c)).toEqual([]);

    // The genuine copy arrives late and still reads, under B.
    for (const args of held) await publish(...args);
    await until(async () => (await byAuthor(b)).length > 0, 20_000, "A got B's message");
    await settle(a);
    expect(await byAuthor(b)).toEqual(["from B"]);
    expect(await byAuthor(c)).toEqual([]);
  }, 120_000);

  it("a deleted conversation stays deleted across a restart, and a newer message brings it back", async () => {
    let { urls, a, b, g } = await connectedPair();
    await deliverFirst(a, b, g, "old one");
    await settle(b);
    // The gift wrap's rumor carries its own time; a deletion in a later second lies after it.
    await sleep(1100);
    await b.engine.deletedGroups.deleteConversation(g, b.engine.db);
    expect(await b.engine.mls.hasGroup(g)).toBe(false);

    b = await restart(urls, b);
    await settle(b);
    expect(await b.engine.db.dbGetGroup(g)).toBeNull();
    expect(b.engine.deletedGroups.isGroupDeleted(g)).toBe(true);

    await sleep(1100);
    await a.send(g, "new one", { plain: true });
    await until(async () => !!(await b.engine.db.dbGetGroup(g)), 20_000, "revived");
    await settle(b);
    expect(await b.texts(g)).toEqual(["new one"]);
    expect(b.engine.deletedGroups.isGroupDeleted(g)).toBe(false);

    b = await restart(urls, b);
    await settle(b);
    expect(await b.texts(g)).toEqual(["new one"]);
  }, 120_000);
});

describe("a run that ended before its last state write landed", () => {
  it("the Welcome marked handled whose join the stored state lacks is joined again at the next start: the stored messages read", async () => {
    let { urls, a, b, g } = await connectedPair();
    // B's vault before its join: what a run that lost the join's save leaves, beside the page's marks.
    const beforeJoin = new Map(b.host.vault.records);
    expect(beforeJoin.get(MLS_STATE_KEY)).toBeTruthy();
    await deliverFirst(a, b, g, "first contact");
    await settle(b);
    expect(await b.engine.mls.hasGroup(g)).toBe(true);
    b.close();
    b.host.vault.records.clear();
    for (const [k, v] of beforeJoin) b.host.vault.records.set(k, v);

    // A writes while B is closed; the relays keep the Welcome and every message.
    const texts = Array.from({ length: 5 }, (_, i) => `stored ${i + 1}`);
    for (const t of texts) await a.send(g, t);
    b = await restart(urls, b);
    await until(async () => (await b.texts(g)).length === 6, 30_000, "B stored every message");
    await settle(b);
    expect(await b.engine.mls.hasGroup(g)).toBe(true);
    expect(await b.texts(g)).toEqual(["first contact", ...texts]);
    expect(b.host.db.allMessages().filter((m) => m.status !== "received" && m.status !== "sent")).toEqual([]);
    await deliver(b, a, g, "B answers", "A reads B after the second start");
  }, 120_000);
});

/** A logger that keeps the warnings and errors, for waiting on what the engine went through. */
function noting() {
  const lines: string[] = [];
  const note = (...args: unknown[]) => void lines.push(args.map(String).join(" "));
  return {
    lines,
    logger: { enable() {}, disable() {}, isEnabled: () => false, log() {}, warn: note, error: note },
  };
}

/** Whether a stored MLS state holds the group under its own id. */
function holdsGroup(state: string | null | undefined, g: string): boolean {
  if (!state) return false;
  const groups = (JSON.parse(state) as { serialized_groups?: [string, unknown][] }).serialized_groups ?? [];
  return groups.some((p) => p[0] === g);
}

const VAULT_FULL = "cannot write the vault file: No space left on device";

describe("a Welcome whose join could not be saved", () => {
  it("is joined once the vault takes writes again: the first contact's messages read, without a restart", async () => {
    const urls = await twoRelays();
    const { low, high } = orderedKeys();
    const a = await user(urls, { sk: low });
    const seen = noting();
    const b = await user(urls, { sk: high, logger: seen.logger });
    const g = await firstContact(a, b);
    // B's disk is full when A's first message brings the conversation and B joins the parked Welcome.
    b.host.vault.failWrites = VAULT_FULL;
    await deliverFirst(a, b, g, "first contact");
    await until(() => seen.lines.some((l) => l.includes("Failed to process Welcome")), 20_000, "B's join failed");
    expect(await b.engine.mls.hasGroup(g)).toBe(false);
    b.host.vault.failWrites = null;

    await until(async () => (await b.texts(g)).includes("first contact"), 40_000, "B read the first message once it could save");
    await deliver(a, b, g, "then another", "B reads the next one");
    expect(await b.engine.mls.hasGroup(g)).toBe(true);
    await deliver(b, a, g, "B answers", "A reads B");
  }, 120_000);

  it("a replacing Welcome is joined once the vault takes writes again", async () => {
    const urls = await twoRelays();
    const { low, high } = orderedKeys();
    const a = await user(urls, { sk: low });
    const seen = noting();
    const b = await user(urls, { sk: high, logger: seen.logger });
    const g = await firstContact(a, b);
    await deliverFirst(a, b, g, "first contact");
    await settle(b);
    // B asks for a new group (its key package is saved before the disk fills); A makes it and sends its Welcome.
    expect((await b.engine.resync.requestGroupResync(b.sk, g, a.pk)).success).toBe(true);
    b.host.vault.failWrites = VAULT_FULL;
    await until(() => seen.lines.some((l) => l.includes("Failed to process Welcome")), 30_000, "B's join of the new group failed");
    b.host.vault.failWrites = null;

    await deliver(a, b, g, "in the new group", "B reads A in the new group once it could save");
    await deliver(b, a, g, "B answers in it", "A reads B");
    expect(b.host.db.allMessages().filter((m) => m.status !== "received" && m.status !== "sent")).toEqual([]);
  }, 120_000);

  it("a replacing Welcome whose join met the window's closing is joined at the next start: the messages written meanwhile read", async () => {
    const urls = await twoRelays();
    const { low, high } = orderedKeys();
    const a = await user(urls, { sk: low });
    const seen = noting();
    let b = await user(urls, { sk: high, logger: seen.logger });
    const g = await firstContact(a, b);
    await deliverFirst(a, b, g, "first contact");
    await settle(b);
    expect((await b.engine.resync.requestGroupResync(b.sk, g, a.pk)).success).toBe(true);
    // The window closes as the new group's Welcome is joined: the host refuses the vault's saves from then on.
    b.host.vault.failWrites = "the vault is shutting down";
    await until(() => seen.lines.some((l) => l.includes("Failed to process Welcome")), 30_000, "B's join of the new group failed");
    b.close();
    b.host.vault.failWrites = null;

    const texts = ["one while B was closed", "two while B was closed", "three while B was closed"];
    for (const t of texts) await a.send(g, t);
    b = await restart(urls, b);
    await until(async () => {
      const read = await b.texts(g);
      return texts.every((t) => read.includes(t));
    }, 40_000, "B read what A wrote while it was closed");
    await settle(b);
    expect(await b.texts(g)).toEqual(["first contact", ...texts]);
    expect(b.host.db.allMessages().filter((m) => m.status !== "received" && m.status !== "sent")).toEqual([]);
    await deliver(b, a, g, "B answers", "A reads B in the new group");
  }, 120_000);

  it("a message of the new group that came meanwhile is not given up on, however often it is tried", async () => {
    const urls = await twoRelays();
    const { low, high } = orderedKeys();
    const a = await user(urls, { sk: low });
    const seen = noting();
    const b = await user(urls, { sk: high, logger: seen.logger });
    const g = await firstContact(a, b);
    await deliverFirst(a, b, g, "first contact");
    await settle(b);
    expect((await b.engine.resync.requestGroupResync(b.sk, g, a.pk)).success).toBe(true);
    b.host.vault.failWrites = VAULT_FULL;
    await until(() => seen.lines.some((l) => l.includes("Failed to process Welcome")), 30_000, "B's join of the new group failed");
    // A writes in the new group; B keeps the row and tries it, as each opening of the conversation does.
    await a.send(g, "while B cannot save");
    await until(async () => (await b.engine.db.dbGetPendingMessages(g)).length === 1, 20_000, "B kept A's message");
    for (let i = 0; i < 4; i++) await b.engine.messageSync.reprocessPendingMessages(g);
    b.host.vault.failWrites = null;

    await until(async () => (await b.texts(g)).includes("while B cannot save"), 40_000, "B read it once it could save");
    expect(b.host.db.allMessages().filter((m) => m.status !== "received" && m.status !== "sent")).toEqual([]);
  }, 120_000);

  it("a replacing Welcome leaves no stored state without the group on the way", async () => {
    const { a, b, g } = await connectedPair();
    await deliverFirst(a, b, g, "first contact");
    await settle(b);
    const writesBefore = b.host.vault.writes.length;
    expect((await b.engine.resync.requestGroupResync(b.sk, g, a.pk)).success).toBe(true);
    await until(async () => (await b.engine.mls.hasGroup(g + "#previous")), 30_000, "B took the new group");
    await deliver(a, b, g, "in the new group", "B reads A in the new group");
    const states = b.host.vault.writes.slice(writesBefore).filter((w) => w.op === "set" && w.key === MLS_STATE_KEY);
    expect(states.every((w) => holdsGroup(w.op === "set" ? w.value : null, g))).toBe(true);
  }, 120_000);
});

describe("a deleted one-to-one conversation and its peer over relays", () => {
  it("comes back with the peer's encrypted message written after the deletion, read, also after a restart", async () => {
    let { urls, a, b, g } = await connectedPair();
    await deliverFirst(a, b, g, "before the deletion");
    await settle(b);
    await sleep(1100);
    await b.engine.deletedGroups.deleteConversation(g, b.engine.db);
    expect(await b.engine.mls.hasGroup(g)).toBe(false);
    expect(await b.engine.db.dbGetGroup(g)).toBeNull();

    // A still holds the group and writes in it, encrypted.
    await sleep(1100);
    await a.send(g, "written after the deletion");
    await until(async () => !!(await b.engine.db.dbGetGroup(g)), 20_000, "came back");
    await settle(b);
    expect(await b.texts(g)).toEqual(["written after the deletion"]);
    expect(b.host.db.allMessages().filter((m) => m.status !== "received" && m.status !== "sent")).toEqual([]);
    await deliver(a, b, g, "and one more", "B reads the next one");
    await deliver(b, a, g, "B answers", "A reads B's answer");

    b = await restart(urls, b);
    await settle(b);
    expect(await b.texts(g)).toEqual(["written after the deletion", "and one more"]);
  }, 120_000);

  it("a send queued at the deletion never goes out, also once the peer's message has brought the conversation back", async () => {
    const { a, b, g } = await connectedPair();
    await deliverFirst(a, b, g, "before the deletion");
    await settle(b);
    // B's send is under way while its relays do not answer.
    let fail!: (e: Error) => void;
    const hanging = new Promise<void>((_, reject) => (fail = reject));
    const publishWrap = vi.spyOn(b.nostr, "publishWrap").mockImplementation(() => hanging);
    await b.engine.outbox.start({ myPublicKey: b.pk, privateKey: b.sk });
    await b.engine.outbox.send(g, "queued at B", b.pk);
    await until(() => publishWrap.mock.calls.length > 0, 20_000, "B's send under way");
    await sleep(1100);
    await b.engine.deletedGroups.deleteConversation(g, b.engine.db);
    expect(await b.engine.db.dbGetGroup(g)).toBeNull();

    await sleep(1100);
    await a.send(g, "written after the deletion");
    await until(async () => (await b.texts(g)).includes("written after the deletion"), 20_000, "came back");
    // Now the relays answer again.
    fail(new Error("relay gone"));
    publishWrap.mockRestore();
    await until(() => b.engine.outbox.size() === 0, 20_000, "the queued send left the outbox");
    await deliver(b, a, g, "B answers", "A reads B's answer");
    await settle(a);
    await settle(b);
    expect(await a.texts(g)).toEqual(["B answers"]);
    expect((await b.engine.db.dbGetMessages(g)).map((m) => m.content)).toEqual(["written after the deletion", "B answers"]);
  }, 120_000);

  it("a new chat with the same peer after the deletion is the one entry for that peer, and both read each other", async () => {
    const { a, b, g } = await connectedPair();
    await deliverFirst(a, b, g, "before the deletion");
    await settle(b);
    await sleep(1100);
    await b.engine.deletedGroups.deleteConversation(g, b.engine.db);
    await settle(b);

    // B starts a new chat with A, as the new-chat dialog does.
    const chat = await b.engine.startDirectConversation(a.pk, "Chat with A");
    expect(chat.id).toBe(g);
    await sleep(1100);
    await deliver(b, a, g, "hello again", "A reads B's new chat in its conversation");
    await deliver(a, b, g, "A answers", "B reads A's answer in the new chat");
    await settle(a);
    await settle(b);
    const withA = (await b.engine.db.dbGetAllGroups()).filter((c) => c.recipient_pubkey === a.pk);
    expect(withA.map((c) => c.id)).toEqual([g]);
    expect(await b.texts(g)).toEqual(["A answers"]);
    expect((await a.engine.db.dbGetAllGroups()).map((c) => c.id)).toEqual([g]);
    expect(await a.texts(g)).toEqual(["hello again"]);
    expect(b.host.db.allMessages().filter((m) => m.status !== "received" && m.status !== "sent")).toEqual([]);
  }, 120_000);
});

describe("replays and strangers over relays", () => {
  it("with page storage cleared on both sides, the stored Welcomes and the answered request change nothing", async () => {
    let { urls, a, b, g } = await connectedPair();
    await deliverFirst(a, b, g, "one");
    await settle(b);
    // B loses its state and asks again: A re-creates the group, B joins the new one.
    b.host.vault.records.delete(MLS_STATE_KEY);
    b = await restart(urls, b);
    await settle(b);
    expect((await b.engine.resync.requestGroupResync(b.sk, g, a.pk)).success).toBe(true);
    await until(() => b.engine.mls.hasGroup(g), 20_000, "B rejoined");
    await deliver(a, b, g, "two", "B reads after the resync");
    await deliver(b, a, g, "three", "A reads after the resync");
    await settle(a);
    await settle(b);
    const epochs = [await epochOf(a, g), await epochOf(b, g)];

    // Page storage is gone on both sides; the relays hand out every Welcome and the request again.
    for (const u of [a, b]) u.page.clear();
    a = await restart(urls, a);
    b = await restart(urls, b);
    await settle(a);
    await settle(b);
    expect([await epochOf(a, g), await epochOf(b, g)]).toEqual(epochs);
    expect(a.mlsCalls.get("create_group") ?? 0).toBe(0);
    expect(b.mlsCalls.get("process_welcome") ?? 0).toBe(0);

    await deliver(a, b, g, "four", "A to B after the restarts");
    await deliver(b, a, g, "five", "B to A after the restarts");
    await settle(a);
    await settle(b);
    expect(await b.texts(g)).toEqual(["one", "two", "four"]);
    expect(await a.texts(g)).toEqual(["three", "five"]);
    expect(a.host.db.allMessages().filter((m) => m.status !== "received" && m.status !== "sent")).toEqual([]);
    expect(b.host.db.allMessages().filter((m) => m.status !== "received" && m.status !== "sent")).toEqual([]);
  }, 180_000);

  it("a stranger's Welcomes are kept, not joined, until its first message; then one is joined and one key package published", async () => {
    const urls = await twoRelays();
    const { low, high } = orderedKeys();
    const m = await user(urls, { sk: low });
    const b = await user(urls, { sk: high });
    const first = await m.engine.db.dbCreateGroup("Chat with B", b.pk, false);
    await m.engine.mls.createGroup(first.id);
    expect((await addWhilePeerPublishes(m, b, first.id)).success).toBe(true);
    // The same key package of B's, added to more groups, each with its Welcome.
    const kpEvent = relays[0].received.find((x) => x[0] === "EVENT" && (x[1] as { kind: number; pubkey: string }).kind === 21001 && (x[1] as { pubkey: string }).pubkey === b.pk)?.[1] as { content: string };
    const ids = [first.id];
    for (let i = 0; i < 4; i++) {
      const id = `flood-${i}-${Date.now()}`;
      await m.engine.mls.createGroup(id);
      const added = await m.engine.mls.addMember(id, kpEvent.content);
      expect(added.success).toBe(true);
      const sent = await m.engine.keyPackages.sendWelcomeMessage(m.sk, b.pk, { groupId: id, welcome: added.data!.welcome, commit: added.data!.commit });
      expect(sent.success).toBe(true);
      ids.push(id);
    }
    const stateBefore = b.host.vault.records.get(MLS_STATE_KEY);
    await settle(b, 800);
    for (const id of ids) expect(await b.engine.mls.hasGroup(id)).toBe(false);
    // Each Welcome was looked into once, on a join undone at once: nothing joined, nothing written.
    expect(b.mlsCalls.get("process_welcome") ?? 0).toBe(ids.length);
    expect(b.keyPackagesPublished).toBe(1);
    expect(b.host.vault.records.get(MLS_STATE_KEY)).toEqual(stateBefore);
    expect(await b.engine.db.dbGetAllGroups()).toEqual([]);

    // M writes in its last group: that conversation is made, its Welcome joined, the text read.
    const last = ids.at(-1)!;
    await m.engine.db.dbCreateGroup("Chat with B", b.pk, false, last);
    await deliverFirst(m, b, last, "hi, it's M");
    expect(await b.texts(last)).toEqual(["hi, it's M"]);
    await until(() => b.keyPackagesPublished === 2, 10_000, "one fresh key package");
    await settle(b);
    expect(b.keyPackagesPublished).toBe(2);
    expect(b.mlsCalls.get("process_welcome")).toBe(ids.length + 1);
    for (const id of ids.slice(0, -1)) expect(await b.engine.mls.hasGroup(id)).toBe(false);
  }, 120_000);
});

describe("catching up after a closed run", () => {
  it("every message written while the receiver was closed is stored and read, though each relay gives only a few stored events at once", async () => {
    // Relays cut an answer to a filter without a limit at a cap of their own
    // (this package at 100 by default; here 3 and 4). Gift wraps carry random
    // times, so the newest wraps of a capped answer are random messages.
    for (const cap of [3, 4]) relays.push(await startNpmRelay(0, { defaultLimit: cap }));
    const urls = relays.map((r) => r.url);
    const { low, high } = orderedKeys();
    const a = await user(urls, { sk: low });
    let b = await user(urls, { sk: high });
    // A lighter proof of work for the sender's wraps: still above what the receiver asks for.
    a.nostr.configure({ powDifficulty: 10 });
    const g = await firstContact(a, b);
    await deliverFirst(a, b, g, "before closing");
    await settle(b);
    b.close();

    // At most a few to a second: within one second the processing order is the
    // order of arrival, and the group reads a sender's messages only a few
    // generations out of order.
    const texts = Array.from({ length: 10 }, (_, i) => `while closed ${i + 1}`);
    for (const t of texts) {
      await a.send(g, t);
      await sleep(350);
    }
    b = await user(urls, { sk: b.sk, host: b.host, page: b.page });
    await until(async () => (await b.texts(g)).length >= texts.length + 1, 30_000, "B has every message").catch(() => undefined);
    await settle(b);
    expect([...(await b.texts(g))].sort()).toEqual(["before closing", ...texts].sort());
    const fromA = (await b.engine.db.dbGetUserByPubkey(a.pk))!.id;
    const rows = b.host.db.allMessages().filter((m) => m.author_id === fromA);
    expect(rows.map((m) => m.status)).toEqual(rows.map(() => "received"));
    expect(rows).toHaveLength(texts.length + 1);
  }, 120_000);
});

describe("a run that ends in the middle of a catch-up", () => {
  /**
   * A and B after first contact and B's first message; B closes and A
   * writes `count` more, which the relays keep. Gives A's ciphertexts by
   * text.
   */
  async function backlog(count: number) {
    const { urls, a, b, g } = await connectedPair();
    a.nostr.configure({ powDifficulty: 10 });
    const ciphertexts = new Map<string, string>();
    const encrypt = a.engine.mls.encryptMessage.bind(a.engine.mls);
    a.engine.mls.encryptMessage = async (groupId, text) => {
      const r = await encrypt(groupId, text);
      if (r.success && r.data) ciphertexts.set(text, r.data);
      return r;
    };
    await deliverFirst(a, b, g, "m0");
    await settle(b);
    b.close();
    const texts = Array.from({ length: count }, (_, i) => `m${i + 1}`);
    // A few to a second, as in the catch-up above (in one second the order is
    // that of arrival, so rows may be stored in another order than written).
    for (const t of texts) {
      await a.send(g, t);
      await sleep(350);
    }
    return { urls, a, b, g, texts: ["m0", ...texts], ciphertexts };
  }

  /** The rows of the conversation from A, as the host holds them. */
  function rowsFrom(b: SyncUser, g: string) {
    const me = b.host.db.allUsers().find((u) => u.public_key === b.pk);
    return b.host.db.allMessages().filter((m) => m.group_id === g && m.author_id !== me?.id);
  }

  it("ended after the batch's rows are stored and before its state write: the next run has each message once, and the older state still holds their keys", async () => {
    const { urls, a, b: closed, g, texts, ciphertexts } = await backlog(5);
    const stateBefore = closed.host.vault.get(MLS_STATE_KEY);
    const ending = await user(urls, { sk: closed.sk, host: closed.host, page: closed.page, endAtStateWrite: "before" });
    await ending.ended;
    // Where it ended: every row of the batch is stored, the state is the older one.
    expect(rowsFrom(ending, g).map((m) => [m.content, m.status]).sort()).toEqual(texts.map((t) => [t, "received"]));
    expect(ending.host.vault.get(MLS_STATE_KEY)).toBe(stateBefore);

    const b = await restart(urls, ending);
    await settle(b);
    // The stored events come again and are found by their event ids: each message once.
    expect((await b.texts(g)).sort()).toEqual(texts);
    expect(rowsFrom(b, g)).toHaveLength(texts.length);
    // The cost: the keys of the messages read in that batch are still in the stored state.
    expect((await b.engine.mls.decryptMessage(g, ciphertexts.get("m3")!, a.pk)).data).toBe("m3");
    // And the conversation goes on both ways.
    await deliver(a, b, g, "after the end", "B reads the next message");
    await deliver(b, a, g, "B is back", "A reads B");
  }, 180_000);

  it("ended right after the batch's state write: nothing is lost and the keys used are gone", async () => {
    const { urls, a, b: closed, g, texts, ciphertexts } = await backlog(5);
    const stateBefore = closed.host.vault.get(MLS_STATE_KEY);
    const writesBefore = closed.host.vault.writes.filter((w) => w.key === MLS_STATE_KEY).length;
    const ending = await user(urls, { sk: closed.sk, host: closed.host, page: closed.page, endAtStateWrite: "after" });
    await ending.ended;
    // One write took the whole catch-up, after its rows.
    expect(ending.host.vault.writes.filter((w) => w.key === MLS_STATE_KEY).length).toBe(writesBefore + 1);
    expect(ending.host.vault.get(MLS_STATE_KEY)).not.toBe(stateBefore);
    expect(rowsFrom(ending, g).map((m) => [m.content, m.status]).sort()).toEqual(texts.map((t) => [t, "received"]));

    const b = await restart(urls, ending);
    await settle(b);
    expect((await b.texts(g)).sort()).toEqual(texts);
    expect(rowsFrom(b, g).map((m) => m.status)).toEqual(texts.map(() => "received"));
    // The stored state no longer holds the keys of the messages read.
    expect((await b.engine.mls.decryptMessage(g, ciphertexts.get("m3")!, a.pk)).success).toBe(false);
    await deliver(a, b, g, "after the end", "B reads the next message");
    await deliver(b, a, g, "B is back", "A reads B");
  }, 180_000);
});
