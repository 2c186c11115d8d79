// Membership events between whole engines on loopback relays: Welcomes that
// must not be lost to junk or to a failed read, a chat with one's own key.
import { afterEach, describe, expect, it, vi } from "vitest";
import { startNpmRelay, type TestRelay } from "../tests/relays/npm-relay";
import { orderedKeys, settle, startSyncUser, until, type SyncUser } from "../tests/syncEngines";
import { NostrService } from "../nostr/service";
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
