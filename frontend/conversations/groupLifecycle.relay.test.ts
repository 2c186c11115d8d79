// A group conversation's MLS group between whole engines on loopback relays:
// the creator's group is the group. A member who makes a group of its own
// under the id (a hostile member, or one whose state went wrong) never takes
// it from anyone, and members who lost the group, came late or were missed
// once get the creator's group and read the creator.
import { afterEach, describe, expect, it, vi } from "vitest";
import { startNpmRelay, type TestRelay } from "../tests/relays/npm-relay";
import { startFaultRelay, type FaultRelay } from "../tests/relays/fault-relay";
import { settle, startSyncUser, until, type SyncUser } from "../tests/syncEngines";
import { loadTestMls } from "../tests/mls";
import { welcomeTemplate } from "./keyPackages";
import { groupCreator } from "./groupLifecycle";
import { UNDECRYPTABLE_TEXT } from "./chatMessages";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";

const relays: TestRelay[] = [];
const keepers: FaultRelay[] = [];
const users: SyncUser[] = [];

afterEach(async () => {
  for (const u of users.splice(0)) u.close();
  for (const r of relays.splice(0)) await r.close();
  for (const k of keepers.splice(0)) await k.close();
  vi.restoreAllMocks();
});

async function user(urls: string[], options: Parameters<typeof startSyncUser>[1] = {}) {
  const u = await startSyncUser(urls, options);
  users.push(u);
  return u;
}

/** A relay that only forwards key packages, beside one that keeps them. */
async function keepingRelays(): Promise<{ urls: string[]; keeper: FaultRelay }> {
  const npm = await startNpmRelay();
  relays.push(npm);
  const keeper = await startFaultRelay();
  keepers.push(keeper);
  return { urls: [npm.url, keeper.url], keeper };
}

/** A's group conversation with the members, as the sidebar makes it: A its admin, listed first. */
async function groupOf(a: SyncUser, members: string[]): Promise<string> {
  const { db } = a.engine;
  const group = await db.dbCreateGroup("Team", null, true);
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

/** Whose group the user holds for the id: the identity of its first leaf, or none. */
async function holder(u: SyncUser, g: string): Promise<string | undefined> {
  const r = await u.engine.mls.getGroupMembers(g);
  return r.success ? r.data?.[0] : undefined;
}

/** A, B and C in A's group, each having read A's first message. */
async function groupOfThree() {
  const { urls, keeper } = await keepingRelays();
  const a = await user(urls);
  const b = await user(urls);
  const c = await user(urls);
  const g = await groupOf(a, [b.pk, c.pk]);
  for (const m of [b, c]) expect((await m.engine.keyPackages.publishKeyPackage(m.sk)).success).toBe(true);
  expect((await a.engine.keyPackages.addMembersToGroup(a.sk, g, [b.pk, c.pk])).data?.added).toEqual([b.pk, c.pk]);
  await everyoneReads(a, [b, c], g, "from A");
  await until(() => b.keyPackagesPublished === 2 && c.keyPackagesPublished === 2, 10_000, "key packages after the joins");
  return { urls, keeper, a, b, c, g };
}

/** B makes a group of its own under the id with the newest key packages of `others`, and sends its Welcome to them. */
async function rivalWelcome(b: SyncUser, g: string, others: SyncUser[]) {
  const rival = await loadTestMls();
  expect(rival.init_mls(hexToBytes(b.pk)).success).toBe(true);
  expect(rival.create_group(g).success).toBe(true);
  const kps: string[] = [];
  for (const o of others) kps.push((await b.engine.keyPackages.fetchKeyPackage(o.pk)).data!.keyPackage);
  const made = rival.add_members_batch(g, JSON.stringify(kps));
  expect(made.success).toBe(true);
  const { welcome, commit } = JSON.parse(made.data!) as { welcome: string; commit: string };
  for (const o of others) await b.nostr.publishWrapped(welcomeTemplate({ groupId: g, welcome, commit }), hexToBytes(b.sk), o.pk);
  return rival;
}

describe("a member's own group under the id", () => {
  it("never removes the creator's group, at the creator or at another member, also after a restart", async () => {
    const { urls, a, b, c, g } = await groupOfThree();
    expect((await a.engine.keyPackages.publishKeyPackage(a.sk)).success).toBe(true);
    await rivalWelcome(b, g, [a, c]);
    await settle(a, 800);
    await settle(c, 800);

    for (const u of [a, c]) expect(await holder(u, g)).toBe(a.pk);
    await everyoneReads(a, [b, c], g, "still ours");
    await everyoneReads(c, [a, b], g, "C answers");
    expect((await c.engine.db.dbGetMessages(g)).every((m) => m.status !== "decryption_pending")).toBe(true);

    c.close();
    const again = await user(urls, { sk: c.sk, host: c.host, page: c.page });
    await settle(again, 800);
    expect(await holder(again, g)).toBe(a.pk);
    await everyoneReads(a, [again], g, "after C's restart");
  }, 180_000);

  it("is never weighed on the saved state: a run ended at its first state write comes back with the group it held", async () => {
    const { urls, a, b, c, g } = await groupOfThree();
    expect((await a.engine.keyPackages.publishKeyPackage(a.sk)).success).toBe(true);
    c.close();
    const ending = await user(urls, { sk: c.sk, host: c.host, page: c.page, endAtStateWrite: "after" });
    await settle(ending, 800);
    await rivalWelcome(b, g, [a, ending]);
    await Promise.race([ending.ended, settle(ending, 1500)]);
    ending.close();

    const back = await user(urls, { sk: c.sk, host: c.host, page: c.page });
    await settle(back, 800);
    expect(await holder(back, g)).toBe(a.pk);
    await everyoneReads(a, [back], g, "read after the restart");
  }, 180_000);
});

describe("a member without the group", () => {
  it("takes only the creator's group, and asks the creator otherwise", async () => {
    const { urls } = await keepingRelays();
    const a = await user(urls);
    const b = await user(urls);
    // C has not started the program yet: no key package of its anywhere.
    const cSk = generatePrivateKey();
    const cPk = getPublicKey(cSk);
    const g = await groupOf(a, [b.pk, cPk]);
    expect((await b.engine.keyPackages.publishKeyPackage(b.sk)).success).toBe(true);
    expect((await a.engine.keyPackages.addMembersToGroup(a.sk, g, [b.pk, cPk])).data?.added).toEqual([b.pk]);
    await everyoneReads(a, [b], g, "before C");

    // C starts with nothing; B hands it a two-member group of B's own, then writes in it.
    const c = await user(urls, { sk: cSk, noSync: true });
    expect((await c.engine.keyPackages.publishKeyPackage(cSk)).success).toBe(true);
    c.close();
    const rival = await rivalWelcome(b, g, [c]);
    const ct = rival.encrypt_message(g, "B's own group");
    const members = ["group_members", a.pk, b.pk, cPk];
    await b.nostr.publishWrapped(
      { kind: 21000, tags: [["g", g], ["encrypted", "mls"], ["group_name", "Team"], members], content: ct.data! },
      hexToBytes(b.sk),
      cPk,
    );

    const late = await user(urls, { sk: cSk, host: c.host, page: c.page });
    await until(async () => (await late.engine.db.dbGetGroup(g)) !== null, 20_000, "C's conversation");
    await settle(late, 800);
    expect(await late.engine.mls.hasGroup(g)).toBe(false);

    expect((await late.engine.resync.requestGroupResync(cSk, g, [a.pk])).success).toBe(true);
    await until(() => late.engine.mls.hasGroup(g), 40_000, "C joined");
    expect(await holder(late, g)).toBe(a.pk);
    await everyoneReads(a, [b, late], g, "after C joined");
    await everyoneReads(late, [a, b], g, "C here");
  }, 180_000);

  it("that lost it and asks gets the creator's Welcome, also when the id was recorded as contested", async () => {
    const { a, b, c, g } = await groupOfThree();
    // C's group is gone (a restored backup) and an earlier build recorded the id as contested.
    expect((await c.engine.mls.removeGroup(g)).success).toBe(true);
    expect(await c.engine.membershipMarks.markContested(g)).toBe(true);

    expect((await c.engine.resync.requestGroupResync(c.sk, g, [a.pk])).success).toBe(true);
    await until(() => c.engine.mls.hasGroup(g), 40_000, "C joined again");
    expect(await holder(c, g)).toBe(a.pk);
    await everyoneReads(a, [b, c], g, "after C's return");
    await everyoneReads(c, [a, b], g, "C is back");
  }, 180_000);
});

describe("a re-creation for a late member", () => {
  it("never drops a member of the current group whose key package is not found: it waits", async () => {
    const { urls, keeper } = await keepingRelays();
    const a = await user(urls);
    const b = await user(urls);
    const d = await user(urls);
    const cSk = generatePrivateKey();
    const cPk = getPublicKey(cSk);
    const eSk = generatePrivateKey();
    const ePk = getPublicKey(eSk);
    const g = await groupOf(a, [b.pk, cPk, d.pk, ePk]);
    for (const m of [b, d]) expect((await m.engine.keyPackages.publishKeyPackage(m.sk)).success).toBe(true);
    expect((await a.engine.keyPackages.addMembersToGroup(a.sk, g, [b.pk, cPk, d.pk, ePk])).data?.added).toEqual([b.pk, d.pk]);
    await everyoneReads(a, [b, d], g, "before C and E");
    await until(() => d.keyPackagesPublished === 2, 10_000, "D's key package after its join");

    // E published a key package once and went offline; D's key packages are nowhere to be found now.
    const e = await user(urls, { sk: eSk, noSync: true });
    expect((await e.engine.keyPackages.publishKeyPackage(eSk)).success).toBe(true);
    e.close();
    for (let i = keeper.events.length - 1; i >= 0; i--) {
      if (keeper.events[i].kind === 21001 && keeper.events[i].pubkey === d.pk) keeper.events.splice(i, 1);
    }

    const c = await user(urls, { sk: cSk });
    await until(async () => (await c.engine.db.dbGetGroup(g)) !== null, 20_000, "C's conversation");
    expect((await c.engine.resync.requestGroupResync(cSk, g, [a.pk])).success).toBe(true);
    await settle(a, 1500);
    await settle(d, 800);

    const held = await a.engine.mls.getGroupMembers(g);
    expect(held.data).toEqual(expect.arrayContaining([a.pk, b.pk, d.pk]));
    await everyoneReads(a, [b, d], g, "D still reads");
    await everyoneReads(d, [a, b], g, "D still writes");
  }, 180_000);
});

describe("a late member's history", () => {
  it("written before its join is shown once as unreadable, never left decrypting", async () => {
    const { urls } = await keepingRelays();
    const a = await user(urls);
    const b = await user(urls);
    const cSk = generatePrivateKey();
    const cPk = getPublicKey(cSk);
    const g = await groupOf(a, [b.pk, cPk]);
    expect((await b.engine.keyPackages.publishKeyPackage(b.sk)).success).toBe(true);
    expect((await a.engine.keyPackages.addMembersToGroup(a.sk, g, [b.pk, cPk])).data?.added).toEqual([b.pk]);
    await everyoneReads(a, [b], g, "before C");
    await everyoneReads(b, [a], g, "B before C");

    const c = await user(urls, { sk: cSk });
    await until(async () => (await c.engine.db.dbGetMessages(g)).length === 2, 20_000, "C's copies of the history");
    expect((await c.engine.resync.requestGroupResync(cSk, g, [a.pk])).success).toBe(true);
    await until(() => c.engine.mls.hasGroup(g), 40_000, "C joined");
    await everyoneReads(a, [c], g, "after C joined");
    await settle(c, 800);

    const rows = await c.engine.db.dbGetMessages(g);
    const byText = (t: string) => rows.filter((m) => m.content === t);
    expect(byText("after C joined").map((m) => m.status)).toEqual(["received"]);
    const history = rows.filter((m) => m.content !== "after C joined");
    expect(history.map((m) => [m.content, m.status])).toEqual([
      [UNDECRYPTABLE_TEXT, "decryption_failed"],
      [UNDECRYPTABLE_TEXT, "decryption_failed"],
    ]);
  }, 180_000);
});

describe("an invitee", () => {
  it("sees the new group in its list with its Welcome, before any message, and takes the creator's name and list", async () => {
    const { urls } = await keepingRelays();
    const a = await user(urls);
    const b = await user(urls);
    const c = await user(urls);
    const dPk = getPublicKey(generatePrivateKey());
    const g = await groupOf(a, [b.pk, c.pk, dPk]);
    for (const m of [b, c]) expect((await m.engine.keyPackages.publishKeyPackage(m.sk)).success).toBe(true);
    expect((await a.engine.keyPackages.addMembersToGroup(a.sk, g, [b.pk, c.pk, dPk])).data?.added).toEqual([b.pk, c.pk]);

    for (const m of [b, c]) {
      await until(async () => (await m.engine.db.dbGetGroup(g)) !== null, 20_000, "the group in the invitee's list");
      expect((await m.engine.db.dbGetGroup(g))?.is_group).toBe(true);
      expect(await m.engine.mls.hasGroup(g)).toBe(true);
      expect(await m.engine.db.isGroupAdmin(g, a.pk)).toBe(true);
    }
    await everyoneReads(a, [b, c], g, "first words");
    for (const m of [b, c]) {
      expect((await m.engine.db.dbGetGroup(g))?.name).toBe("Team");
      expect(new Set(await m.engine.db.getGroupMemberPubkeys(g))).toEqual(new Set([a.pk, b.pk, c.pk, dPk]));
    }
    await everyoneReads(b, [a, c], g, "B answers");
  }, 180_000);
});

describe("messages written in the group a re-creation replaces", () => {
  it("are read by the creator and by a member who already joined the new group", async () => {
    const { urls } = await keepingRelays();
    const a = await user(urls);
    const b = await user(urls);
    const c = await user(urls);
    const dSk = generatePrivateKey();
    const dPk = getPublicKey(dSk);
    const g = await groupOf(a, [b.pk, c.pk, dPk]);
    for (const m of [b, c]) expect((await m.engine.keyPackages.publishKeyPackage(m.sk)).success).toBe(true);
    expect((await a.engine.keyPackages.addMembersToGroup(a.sk, g, [b.pk, c.pk, dPk])).data?.added).toEqual([b.pk, c.pk]);
    await everyoneReads(a, [b, c], g, "before D");
    await until(() => b.keyPackagesPublished === 2 && c.keyPackagesPublished === 2, 10_000, "key packages after the joins");

    // B writes in the group it holds; its message is on its way while D's request re-creates the group.
    const inFlight = await b.engine.mls.encryptMessage(g, "B in the old group");
    expect(inFlight.success).toBe(true);
    const d = await user(urls, { sk: dSk });
    await until(async () => (await d.engine.db.dbGetGroup(g)) !== null, 20_000, "D's conversation");
    expect((await d.engine.resync.requestGroupResync(dSk, g, [a.pk])).success).toBe(true);
    await until(() => d.engine.mls.hasGroup(g), 40_000, "D joined");
    for (const m of [b, c]) {
      await until(async () => ((await m.engine.mls.getGroupMembers(g)).data ?? []).includes(dPk), 30_000, "the new group at a member");
    }

    // C restarts before the message comes: what it keeps for reading is in its saved state.
    c.close();
    const c2 = await user(urls, { sk: c.sk, host: c.host, page: c.page });
    await settle(c2, 800);

    const tags = [["g", g], ["encrypted", "mls"], ["group_name", "Team"], ["group_members", a.pk, b.pk, c.pk, dPk]];
    for (const to of [a.pk, c.pk]) await b.nostr.publishWrapped({ kind: 21000, tags, content: inFlight.data! }, hexToBytes(b.sk), to);
    for (const m of [a, c2]) await until(async () => (await m.texts(g)).includes("B in the old group"), 30_000, "the old group's message read");
    await everyoneReads(a, [b, c2, d], g, "after the re-creation");
    await everyoneReads(b, [a, c2, d], g, "B in the new group");
    // Encryption stays with the new group: D reads what B writes now.
    expect(await holder(b, g)).toBe(a.pk);
  }, 180_000);
});

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** The same user's next run: same host (database, vault records) and page storage. */
async function restart(urls: string[], u: SyncUser) {
  u.close();
  const next = await user(urls, { sk: u.sk, host: u.host, page: u.page });
  await settle(next, 800);
  return next;
}

/** Messages of the user that are not read (still decrypting, or unreadable). */
const unread = (u: SyncUser) => u.host.db.allMessages().filter((m) => m.status !== "received" && m.status !== "sent" && m.status !== "pending");

describe("a deleted group conversation", () => {
  it("deleted by a member with a send queued is gone at once and stays gone; a member's later message brings it back read", async () => {
    let { urls, a, b, c, g } = await groupOfThree();
    await settle(b);
    // B's send is under way while its relays do not answer.
    let fail!: (e: Error) => void;
    const hanging = new Promise<void>((_, reject) => (fail = reject));
    const publishWrap = vi.spyOn(b.nostr, "publishWrap").mockImplementation(() => hanging);
    await b.engine.outbox.start({ myPublicKey: b.pk, privateKey: b.sk });
    await b.engine.outbox.send(g, "queued at B", b.pk);
    await until(() => publishWrap.mock.calls.length > 0, 20_000, "B's send under way");

    // The rumor carries its own second; the deletion lies in a later one.
    await sleep(1100);
    await b.engine.deletedGroups.deleteConversation(g, b.engine.db);
    expect(await b.engine.db.dbGetGroup(g)).toBeNull();
    // The relays answer again: the queued send is dropped and brings nothing back.
    fail(new Error("relay gone"));
    publishWrap.mockRestore();
    await until(() => b.engine.outbox.size() === 0, 20_000, "the queued send dropped");
    await settle(b);
    expect(await b.engine.db.dbGetGroup(g)).toBeNull();
    expect(await b.engine.mls.hasGroup(g)).toBe(false);

    b = await restart(urls, b);
    expect(await b.engine.db.dbGetGroup(g)).toBeNull();
    expect(b.engine.deletedGroups.isGroupDeleted(g)).toBe(true);

    await sleep(1100);
    await everyoneReads(c, [a, b], g, "C writes after the deletion");
    await settle(b);
    expect(await b.texts(g)).toEqual(["C writes after the deletion"]);
    expect(unread(b)).toEqual([]);
    await everyoneReads(b, [a, c], g, "B is back");
    await everyoneReads(a, [b, c], g, "A goes on");

    b = await restart(urls, b);
    expect(await b.texts(g)).toEqual(["C writes after the deletion", "A goes on"]);
    expect(unread(b)).toEqual([]);
    await everyoneReads(c, [b], g, "after B's restart");
  }, 180_000);

  it("deleted by its creator comes back with a member's later message read, and the creator's group is still the group", async () => {
    let { urls, a, b, c, g } = await groupOfThree();
    await settle(a);
    await sleep(1100);
    await a.engine.deletedGroups.deleteConversation(g, a.engine.db);
    expect(await a.engine.db.dbGetGroup(g)).toBeNull();
    a = await restart(urls, a);
    expect(await a.engine.db.dbGetGroup(g)).toBeNull();

    await sleep(1100);
    await everyoneReads(b, [a, c], g, "B writes after the deletion");
    await settle(a);
    expect(await a.texts(g)).toEqual(["B writes after the deletion"]);
    expect(unread(a)).toEqual([]);
    expect(await holder(a, g)).toBe(a.pk);
    expect(await groupCreator(a.engine.db, g, a.pk)).toBe(a.pk);
    await everyoneReads(a, [b, c], g, "A is back");

    a = await restart(urls, a);
    expect(await a.texts(g)).toEqual(["B writes after the deletion"]);
    expect(await groupCreator(a.engine.db, g, a.pk)).toBe(a.pk);
    await everyoneReads(c, [a, b], g, "after A's restart");
    expect(unread(a)).toEqual([]);
  }, 180_000);
});
