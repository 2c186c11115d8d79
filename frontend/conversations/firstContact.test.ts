// Two and three whole engines in one process over real relays on loopback:
// the npm relay (stores regular events, forwards ephemeral ones, as most
// public relays do) and a relay that also keeps ephemeral key packages.
import { afterEach, describe, expect, it, vi } from "vitest";
import { WebSocketServer } from "ws";
import { finalizeEvent, type Event } from "nostr-tools/pure";
import { startNpmRelay, type TestRelay } from "../tests/relays/npm-relay";
import { closeServer, listeningUrl } from "../tests/relays/loopback";
import { startFaultRelay, type FaultRelay } from "../tests/relays/fault-relay";
import { startUser, type TestUser } from "../tests/engines";
import { loadTestMls } from "../tests/mls";
import { publishRelayList } from "../nostr/nip65";
import { hexToBytes } from "../vault/keys";
import { MLS_STATE_KEY } from "./mlsService";
import { shouldInitiateChat } from "./keyPackages";

const closers: (() => Promise<void> | void)[] = [];
afterEach(async () => {
  for (const c of closers.splice(0).reverse()) await c();
  vi.restoreAllMocks();
});

async function relays(): Promise<{ npm: TestRelay; keeper: FaultRelay; urls: string[] }> {
  const npm = await startNpmRelay();
  const keeper = await startFaultRelay();
  closers.push(() => npm.close(), () => keeper.close());
  return { npm, keeper, urls: [npm.url, keeper.url] };
}

async function user(urls: string[], options: Parameters<typeof startUser>[1] = {}): Promise<TestUser> {
  const u = await startUser(urls, options);
  closers.push(() => u.close());
  return u;
}

/** A user who has announced its relays and a key package, as start-up does. */
async function announced(urls: string[], options: Parameters<typeof startUser>[1] = {}): Promise<TestUser> {
  const u = await user(urls, options);
  await publishRelayList(u.sk, u.nostr);
  const kp = await u.engine.keyPackages.publishKeyPackage(u.sk);
  expect(kp.success).toBe(true);
  u.listen();
  return u;
}

/** Makes the 1:1 conversation on both sides, lets the side the key order names initiate, and waits for the join. */
async function firstContact(a: TestUser, b: TestUser, groupId: string) {
  const [initiator, receiver] = shouldInitiateChat(a.pk, b.pk) ? [a, b] : [b, a];
  for (const [self, peer] of [
    [a, b],
    [b, a],
  ]) {
    await self.engine.db.dbCreateGroup("Chat", peer.pk, false, groupId);
  }
  const r = await initiator.engine.keyPackages.initiateSecureChat(initiator.sk, groupId, receiver.pk);
  expect(r).toEqual({ success: true, data: "Secure chat initiated" });
  await receiver.until(() => receiver.welcomes.some((w) => w.groupId === groupId && w.success));
  return { initiator, receiver };
}

describe("key package lookup over real relays", () => {
  it("NIP-65 path: found on the write relays that the peer's relay list names", async () => {
    const { npm, urls } = await relays();
    const a = await announced(urls);
    // B knows only the npm relay; the list there names the relay that kept the key package.
    const b = await user([npm.url]);
    const subscribe = vi.spyOn(b.nostr, "subscribe");
    const r = await b.engine.keyPackages.fetchKeyPackage(a.pk);
    expect(r.success).toBe(true);
    expect(r.data?.pubkey).toBe(a.pk);
    expect(subscribe).not.toHaveBeenCalled();
  }, 60_000);

  // Windows far longer than the test's own time limit: a lookup that waited
  // its window out would fail the test.
  it("fallback path: no relay list; the window stays open while nothing came, and a key package published meanwhile ends it", async () => {
    const { npm } = await relays();
    const a = await user([npm.url]);
    const b = await user([npm.url], { keyPackageWaitMs: 600_000 });
    const lookup = b.engine.keyPackages.fetchKeyPackage(a.pk);
    await new Promise((r) => setTimeout(r, 600));
    const published = await a.engine.keyPackages.publishKeyPackage(a.sk);
    const r = await lookup;
    expect(r).toMatchObject({ success: true, data: { pubkey: a.pk, eventId: published.data } });
  }, 60_000);

  it("fallback path ends once every relay has handed over its stored events, with the newest key package of them all", async () => {
    const quick = await startFaultRelay();
    const slow = await startFaultRelay({ reqDelayMs: 300 });
    closers.push(() => quick.close(), () => slow.close());
    const a = await user([quick.url]);
    const now = Math.floor(Date.now() / 1000);
    const keyPackageEvent = async (createdAt: number) => {
      const kp = await a.engine.mls.generateKeyPackage();
      return finalizeEvent(
        { kind: 21001, created_at: createdAt, tags: [["mls", "keypackage"], ["version", "1"]], content: kp.data as string },
        hexToBytes(a.sk),
      );
    };
    // The relay that answers first holds an older one; the newer comes later from the other.
    const older = await keyPackageEvent(now - 100);
    const newer = await keyPackageEvent(now - 10);
    quick.seed(older);
    slow.seed(newer);
    const b = await user([quick.url, slow.url], { keyPackageWaitMs: 600_000 });
    const r = await b.engine.keyPackages.fetchKeyPackage(a.pk);
    expect(r).toMatchObject({ success: true, data: { eventId: newer.id, createdAt: now - 10 } });
  }, 60_000);

  it("none: nothing within the window", async () => {
    const { urls } = await relays();
    const a = await user(urls);
    const b = await user(urls, { keyPackageWaitMs: 800 });
    expect(await b.engine.keyPackages.fetchKeyPackage(a.pk)).toEqual({ success: false, error: "No KeyPackage found for user" });
  }, 60_000);

  it("a key package signed by someone else than the peer is refused, even from a relay that ignores filters", async () => {
    const { npm } = await relays();
    const bob = await user([npm.url]);
    const mallory = await user([npm.url]);
    // Mallory's engine with Bob's key as its identity, and Mallory's own key package.
    const forger = await loadTestMls();
    forger.init_mls(hexToBytes(bob.pk));
    const inBobsName = forger.generate_key_package().data as string;
    const now = Math.floor(Date.now() / 1000);
    const forged: Event[] = [
      finalizeEvent({ kind: 21001, created_at: now + 60, tags: [["mls", "keypackage"]], content: inBobsName }, hexToBytes(mallory.sk)),
      { ...finalizeEvent({ kind: 21001, created_at: now + 60, tags: [["mls", "keypackage"]], content: inBobsName }, hexToBytes(mallory.sk)), pubkey: bob.pk },
    ];
    // A relay that answers every request with the forged events.
    const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
    wss.on("connection", (ws) =>
      ws.on("message", (data) => {
        const msg = JSON.parse(data.toString());
        if (msg[0] !== "REQ") return;
        for (const e of forged) ws.send(JSON.stringify(["EVENT", msg[1], e]));
        ws.send(JSON.stringify(["EOSE", msg[1]]));
      }),
    );
    const liar = await listeningUrl(wss);
    closers.push(() => closeServer(wss, wss.clients));

    const alice = await user([npm.url, liar], { keyPackageWaitMs: 1500 });
    expect(await alice.engine.keyPackages.fetchKeyPackage(bob.pk)).toEqual({ success: false, error: "No KeyPackage found for user" });

    // With Bob's own (older) key package on the way too, Bob's is the one used.
    const lookup = alice.engine.keyPackages.fetchKeyPackage(bob.pk);
    await new Promise((r) => setTimeout(r, 300));
    const own = await bob.engine.keyPackages.publishKeyPackage(bob.sk);
    expect((await lookup).data?.eventId).toBe(own.data);
  }, 60_000);
});

describe("first contact between two engines", () => {
  it("the key order picks the initiator, the Welcome is joined, and messages flow both ways", async () => {
    const { urls } = await relays();
    const a = await announced(urls);
    const b = await announced(urls);
    const { initiator, receiver } = await firstContact(a, b, "conv-1");
    expect(initiator.pk < receiver.pk).toBe(true);
    expect(receiver.welcomes[0]).toMatchObject({ groupId: "conv-1", sender: initiator.pk, success: true });

    await initiator.sendChat("conv-1", receiver.pk, "hello from the initiator");
    await receiver.until(() => receiver.messages.length === 1);
    await receiver.sendChat("conv-1", initiator.pk, "hello back");
    await initiator.until(() => initiator.messages.length === 1);
    expect(receiver.messages[0]).toEqual({ groupId: "conv-1", sender: initiator.pk, text: "hello from the initiator" });
    expect(initiator.messages[0]).toEqual({ groupId: "conv-1", sender: receiver.pk, text: "hello back" });
  }, 90_000);

  it("the other key order: B initiates when its key sorts first", async () => {
    const { urls } = await relays();
    // Draw pairs until the second user's key sorts first.
    let a: TestUser;
    let b: TestUser;
    for (;;) {
      a = await announced(urls);
      b = await announced(urls);
      if (shouldInitiateChat(b.pk, a.pk)) break;
    }
    const { initiator } = await firstContact(a, b, "conv-2");
    expect(initiator).toBe(b);
  }, 90_000);

  it("a message sent before the Welcome stays pending and is read after the join", async () => {
    const { urls } = await relays();
    const a = await announced(urls);
    const b = await announced(urls);
    const [initiator, receiver] = shouldInitiateChat(a.pk, b.pk) ? [a, b] : [b, a];
    const kps = initiator.engine.keyPackages;
    await initiator.engine.mls.createGroup("conv-3");
    const added = await kps.addMemberToGroup("conv-3", receiver.pk);
    expect(added.success).toBe(true);
    // The chat message goes out first; the Welcome only after it has arrived.
    await initiator.sendChat("conv-3", receiver.pk, "sent before the Welcome");
    await receiver.until(() => (receiver.page.getItem("zelvor_pending_messages") ?? "[]").includes("conv-3"));
    expect(receiver.messages).toEqual([]);
    expect((await kps.sendWelcomeMessage(initiator.sk, receiver.pk, added.data!)).success).toBe(true);
    await receiver.until(() => receiver.messages.length === 1);
    expect(receiver.messages[0]).toMatchObject({ groupId: "conv-3", text: "sent before the Welcome" });
    expect(JSON.parse(receiver.page.getItem("zelvor_pending_messages")!)).toEqual([]);
  }, 90_000);

  it.each(["initiator", "receiver"] as const)(
    "a restart of the %s reloads the state from the vault record and keeps the conversation readable both ways",
    async (who) => {
      const { urls } = await relays();
      const a = await announced(urls);
      const b = await announced(urls);
      const { initiator, receiver } = await firstContact(a, b, "conv-4");
      await initiator.sendChat("conv-4", receiver.pk, "before the restart");
      await receiver.until(() => receiver.messages.length === 1);

      const gone = who === "initiator" ? initiator : receiver;
      const other = gone === initiator ? receiver : initiator;
      const stored = gone.host.vaultHost.fileRecords()?.[MLS_STATE_KEY];
      expect(stored).toMatch(/^\{"credential_bytes":/);
      gone.close();
      const back = await user(urls, { sk: gone.sk, host: gone.host, page: gone.page });
      expect(await back.vault.getVaultRecord(MLS_STATE_KEY)).toBe(stored);
      expect(await back.engine.mls.hasGroup("conv-4")).toBe(true);
      back.listen();

      await other.sendChat("conv-4", back.pk, "to the restarted side");
      await back.until(() => back.messages.some((m) => m.text === "to the restarted side"));
      await back.sendChat("conv-4", other.pk, "from the restarted side");
      await other.until(() => other.messages.some((m) => m.text === "from the restarted side"));
    },
    90_000,
  );
});

describe("a group of three engines", () => {
  it("the admin adds both members with one commit; each joins and reads everyone", async () => {
    const { urls } = await relays();
    const admin = await announced(urls);
    const b = await announced(urls);
    const c = await announced(urls);
    await admin.engine.mls.createGroup("group-1");
    const r = await admin.engine.keyPackages.addMembersToGroup(admin.sk, "group-1", [b.pk, c.pk]);
    expect(r).toEqual({ success: true, data: { added: [b.pk, c.pk], failed: [] } });
    await b.until(() => b.welcomes.some((w) => w.success));
    await c.until(() => c.welcomes.some((w) => w.success));
    expect(await admin.engine.mls.getGroupMemberCount("group-1")).toEqual({ success: true, data: 3 });

    await admin.sendChat("group-1", b.pk, "to everyone");
    await admin.sendChat("group-1", c.pk, "to everyone");
    await b.until(() => b.messages.length === 1);
    await c.until(() => c.messages.length === 1);
    // One ciphertext per message is readable by each member once; here each got its own copy.
    await b.sendChat("group-1", admin.pk, "from B");
    await admin.until(() => admin.messages.some((m) => m.text === "from B"));
    expect([b.messages[0].text, c.messages[0].text]).toEqual(["to everyone", "to everyone"]);
  }, 120_000);
});
