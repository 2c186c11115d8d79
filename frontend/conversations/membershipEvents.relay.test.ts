// Membership events between whole engines on loopback relays: Welcomes that
// must not be lost to junk or to a failed read, a chat with one's own key.
import { afterEach, describe, expect, it, vi } from "vitest";
import { startNpmRelay, type TestRelay } from "../tests/relays/npm-relay";
import { startFaultRelay } from "../tests/relays/fault-relay";
import { orderedKeys, settle, startSyncUser, until, type SyncUser } from "../tests/syncEngines";
import { NostrService } from "../nostr/service";
import { createGiftWrapWithPow, createRumor, createSeal } from "../nostr/giftwrap";
import { loadTestMls } from "../tests/mls";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";

const relays: TestRelay[] = [];
const users: SyncUser[] = [];
const closers: (() => void)[] = [];

async function twoRelays(): Promise<string[]> {
  for (let i = 0; i < 2; i++) relays.push(await startNpmRelay());
  return relays.map((r) => r.url);
}
async function user(urls: string[], options: Parameters<typeof startSyncUser>[1] = {}) {
  const u = await startSyncUser(urls, options);
  users.push(u);
  return u;
}
const keyPackageReqs = () =>
  relays.map((r) => r.received.filter((m) => m[0] === "REQ" && JSON.stringify(m.slice(2)).includes("21001")).length);

/** The initiator's add while the peer publishes its key package (they are ephemeral events). */
async function addWhilePeerPublishes(initiator: SyncUser, peer: SyncUser, groupId: string) {
  const before = keyPackageReqs();
  const initiating = initiator.engine.keyPackages.initiateSecureChat(initiator.sk, groupId, peer.pk);
  await until(() => keyPackageReqs().every((n, i) => n > before[i]), 10_000, "key-package lookup open");
  expect((await peer.engine.keyPackages.publishKeyPackage(peer.sk)).success).toBe(true);
  return initiating;
}

/** A sends B its Welcome for a new one-to-one conversation; B has none with A yet. */
async function welcomeOnly(a: SyncUser, b: SyncUser): Promise<string> {
  const conv = await a.engine.db.dbCreateGroup("Chat with B", b.pk, false);
  await a.engine.mls.createGroup(conv.id);
  expect(await addWhilePeerPublishes(a, b, conv.id)).toEqual({ success: true, data: "Secure chat initiated" });
  return conv.id;
}

/** Throwaway keys, each sending one gift-wrapped Welcome for an id of its own. */
async function junkWelcomes(urls: string[], to: string, count: number) {
  const nostr = new NostrService(urls);
  closers.push(() => nostr.close());
  for (let i = 0; i < count; i++) {
    const sk = generatePrivateKey();
    await nostr.publishWrapped(
      {
        kind: 21000,
        tags: [
          ["g", `junk-${i}-${getPublicKey(sk).slice(0, 8)}`],
          ["mls", "welcome"],
        ],
        content: JSON.stringify({ type: "mls_welcome", welcome: "AAAA", commit: "" }),
      },
      hexToBytes(sk),
      to,
    );
  }
}

afterEach(async () => {
  for (const c of closers.splice(0)) c();
  for (const u of users.splice(0)) u.close();
  for (const r of relays.splice(0)) await r.close();
  vi.restoreAllMocks();
});

describe("a new contact's Welcome is never lost", () => {
  it("to sixteen and more other senders' Welcomes: the contact's first messages are read", async () => {
    const urls = await twoRelays();
    const { low, high } = orderedKeys();
    const a = await user(urls, { sk: low });
    const b = await user(urls, { sk: high });
    const g = await welcomeOnly(a, b);
    await settle(b);
    await junkWelcomes(urls, b.pk, 20);
    await settle(b);

    await a.send(g, "first");
    await a.send(g, "second");
    await until(async () => (await b.texts(g)).join() === "first,second", 30_000, "B reads A's first messages");
    expect(await b.engine.mls.hasGroup(g)).toBe(true);
    for (const m of b.host.db.allMessages()) expect(m.status).toBe("received");
  }, 120_000);

  it("to a failed read of the membership marks: the join waits until they can be read", async () => {
    const urls = await twoRelays();
    const { low, high } = orderedKeys();
    const a = await user(urls, { sk: low });
    const b = await user(urls, { sk: high });
    const g = await welcomeOnly(a, b);
    await settle(b);

    b.host.vault.failReads = "vault busy";
    await a.send(g, "while B cannot read");
    await until(async () => (await b.engine.db.dbGetGroup(g)) !== null, 20_000, "B's conversation made");
    await settle(b);
    expect(await b.engine.mls.hasGroup(g)).toBe(false);

    b.host.vault.failReads = null;
    await until(async () => (await b.texts(g)).join() === "while B cannot read", 30_000, "B reads it once the marks load");
    expect(await b.engine.mls.hasGroup(g)).toBe(true);
  }, 120_000);
});

describe("a chat with one's own key", () => {
  it("shows each message once", async () => {
    const urls = await twoRelays();
    const me = await user(urls);
    const conv = await me.engine.db.dbCreateGroup("Notes", me.pk, false);
    await me.send(conv.id, "note to self");
    await me.send(conv.id, "note to self");
    await me.send(conv.id, "another");
    // The echoes of what was sent come back; a note sent from elsewhere with this key is kept.
    const other = new NostrService(urls);
    closers.push(() => other.close());
    await other.publishWrapped(
      { kind: 21000, tags: [["g", conv.id], ["encrypted", "none"]], content: "from my other device" },
      hexToBytes(me.sk),
      me.pk,
    );
    await until(async () => (await me.engine.db.dbGetMessages(conv.id)).length >= 4, 20_000, "the other device's note");
    await settle(me, 800);
    const shown = (await me.engine.db.dbGetMessages(conv.id)).map((m) => m.content).sort();
    expect(shown).toEqual(["another", "from my other device", "note to self", "note to self"]);
  }, 120_000);
});

/** A relay on loopback that keeps key packages, beside one that only forwards them. */
async function keepingRelays(): Promise<string[]> {
  const npm = await startNpmRelay();
  relays.push(npm);
  const keeper = await startFaultRelay();
  closers.push(() => void keeper.close());
  return [npm.url, keeper.url];
}

/** A's group conversation with the members, as the sidebar makes it: A its admin. */
async function groupOf(a: SyncUser, members: string[]): Promise<string> {
  const { db } = a.engine;
  const group = await db.dbCreateGroup("Three of us", null, true);
  const rows: [string, string][] = [[a.pk, "admin"], ...members.map((k): [string, string] => [k, "member"])];
  for (const [pk, role] of rows) {
    const u = (await db.dbGetUserByPubkey(pk)) ?? (await db.dbCreateUser(pk, "User " + pk.slice(0, 8)));
    await db.dbAddGroupMember(group.id, u.id, role);
  }
  expect((await a.engine.mls.createGroup(group.id)).success).toBe(true);
  return group.id;
}

async function everyoneReads(from: SyncUser, to: SyncUser[], g: string, text: string) {
  await from.send(g, text);
  for (const u of to) await until(async () => (await u.texts(g)).includes(text), 30_000, `${text} read`);
}

describe("a group member who starts after the group was made", () => {
  it("asks its creator for a Welcome, reads every message sent after its join, and the others read it", async () => {
    const urls = await keepingRelays();
    const a = await user(urls);
    const b = await user(urls);
    // C has not started the program yet: no key package of its anywhere.
    const cSk = generatePrivateKey();
    const cPk = getPublicKey(cSk);
    const g = await groupOf(a, [b.pk, cPk]);
    expect((await b.engine.keyPackages.publishKeyPackage(b.sk)).success).toBe(true);
    const added = await a.engine.keyPackages.addMembersToGroup(a.sk, g, [b.pk, cPk]);
    expect(added.data).toEqual({ added: [b.pk], failed: [cPk] });
    await everyoneReads(a, [b], g, "before C");
    await until(() => b.keyPackagesPublished === 2, 10_000, "B's key package after its join");

    const c = await user(urls, { sk: cSk });
    await until(async () => (await c.engine.db.dbGetGroup(g)) !== null, 20_000, "C's conversation");
    await settle(c);
    expect(await c.engine.mls.hasGroup(g)).toBe(false);
    // A request from someone who is not a member changes nothing.
    const stranger = await user(urls);
    const epoch = (await a.engine.mls.getGroupEpoch(g)).data;
    expect((await stranger.engine.resync.requestGroupResync(stranger.sk, g, [a.pk])).success).toBe(true);
    await settle(a, 800);
    expect((await a.engine.mls.getGroupEpoch(g)).data).toBe(epoch);

    // C's view asks; the creator re-creates the group for all three.
    expect((await c.engine.resync.requestGroupResync(c.sk, g, [b.pk, a.pk])).success).toBe(true);
    await until(() => c.engine.mls.hasGroup(g), 40_000, "C joined");
    await until(async () => (await b.engine.mls.getGroupMemberCount(g)).data === 3, 20_000, "B in the new group");
    await everyoneReads(a, [b, c], g, "after C joined");
    await everyoneReads(b, [a, c], g, "B here");
    await everyoneReads(c, [a, b], g, "C here");
    expect(await c.texts(g)).toEqual(expect.arrayContaining(["after C joined", "B here"]));
  }, 180_000);
});

/** Publishes a gift wrap whose rumor carries the given time, as a sender with its own clock can. */
async function publishDated(from: SyncUser, to: string, urls: string[], at: number, tags: string[][], content: string) {
  const rumor = createRumor({ kind: 21000, tags, content, created_at: at } as Parameters<typeof createRumor>[0], hexToBytes(from.sk));
  const wrap = await createGiftWrapWithPow(createSeal(rumor, hexToBytes(from.sk), to), to, { difficulty: 8 });
  await from.nostr.publishToRelays(wrap.event, urls);
}

describe("a group id named by Welcomes from two senders", () => {
  it.each([
    ["the taker's group lacks a listed member: the admin's is joined and its messages read", false, false],
    ["the same when the conversation was there before the Welcomes", false, true],
    ["the taker's group holds every listed member too: still only the creator's is joined", true, false],
  ])("%s", async (_name, padded, known) => {
    const urls = await keepingRelays();
    const a = await user(urls);
    const b = await user(urls);
    const cSk = generatePrivateKey();
    const cPk = getPublicKey(cSk);
    const g = await groupOf(a, [b.pk, cPk]);
    // C published a key package once (and, known, got a first plain message), then went offline.
    const c0 = await user(urls, { sk: cSk, noSync: !known });
    expect((await c0.engine.keyPackages.publishKeyPackage(cSk)).success).toBe(true);
    if (known) {
      await a.send(g, "hello before the group");
      await until(async () => (await c0.engine.db.dbGetGroup(g)) !== null, 20_000, "C's conversation");
      await settle(c0);
    }
    c0.close();

    expect((await b.engine.keyPackages.publishKeyPackage(b.sk)).success).toBe(true);
    const sentAt = Math.floor(Date.now() / 1000);
    expect((await a.engine.keyPackages.addMembersToGroup(a.sk, g, [b.pk, cPk])).data?.added).toEqual([b.pk, cPk]);
    await a.send(g, "from A");
    await until(async () => (await b.texts(g)).includes("from A"), 20_000, "B reads A");

    // B makes its own group under the id with C's key package (and, padded, A's too).
    const taker = await loadTestMls();
    expect(taker.init_mls(hexToBytes(b.pk)).success).toBe(true);
    expect(taker.create_group(g).success).toBe(true);
    const kps = [(await b.engine.keyPackages.fetchKeyPackage(cPk)).data!.keyPackage];
    if (padded) {
      expect((await a.engine.keyPackages.publishKeyPackage(a.sk)).success).toBe(true);
      kps.push((await b.engine.keyPackages.fetchKeyPackage(a.pk)).data!.keyPackage);
    }
    const made = taker.add_members_batch(g, JSON.stringify(kps));
    expect(made.success).toBe(true);
    const { welcome, commit } = JSON.parse(made.data!) as { welcome: string; commit: string };
    const early = sentAt - 10;
    await publishDated(b, cPk, urls, early, [["g", g], ["mls", "welcome"]], JSON.stringify({ type: "mls_welcome", welcome, commit }));
    const takeover = taker.encrypt_message(g, "B's group now");
    const members = ["group_members", a.pk, b.pk, cPk];
    await publishDated(b, cPk, urls, early + 1, [["g", g], ["encrypted", "mls"], ["group_name", "Three of us"], members], takeover.data!);

    // C starts: the backlog holds both Welcomes, the taker's dated first.
    const c = await user(urls, { sk: cSk, host: c0.host, page: c0.page });
    await until(async () => (await c.engine.db.dbGetGroup(g)) !== null, 20_000, "C's conversation");
    await settle(c, 800);
    expect((await c.engine.mls.getGroupMembers(g)).data).toEqual([a.pk, b.pk, cPk]);
    await until(async () => (await c.texts(g)).includes("from A"), 20_000, "C reads A");
    expect(await c.texts(g)).not.toContain("B's group now");
    await everyoneReads(c, [a, b], g, "C here");
  }, 180_000);
});
