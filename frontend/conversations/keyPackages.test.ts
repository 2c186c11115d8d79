import { afterEach, describe, expect, it, vi } from "vitest";
import { finalizeEvent, type Event } from "nostr-tools/pure";
import { base64 } from "@scure/base";
import { FakeVaultRecords } from "../tests/fake-host";
import { loadTestMls } from "../tests/mls";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";
import type { Logger } from "../vault/logger";
import type { NostrService } from "../nostr/service";
import { MemoryStorage } from "./storage";
import { MLS_STATE_KEY, NOT_INITIALIZED, createMlsService, type MlsService } from "./mlsService";
import {
  PENDING_MESSAGES_KEY,
  createKeyPackageService,
  keyPackageEventProblem,
  readKeyPackageIdentity,
  shouldInitiateChat,
  welcomeTemplate,
  type KeyPackageService,
  type PendingQueueEntry,
} from "./keyPackages";

const quiet: Logger = { enable() {}, disable() {}, isEnabled: () => false, log() {}, warn() {}, error() {} };

interface StubNostr {
  publish: ReturnType<typeof vi.fn>;
  queryFromRelays: ReturnType<typeof vi.fn>;
  subscribe: ReturnType<typeof vi.fn>;
  publishWrapped: ReturnType<typeof vi.fn>;
}

function stubNostr(): StubNostr {
  return {
    publish: vi.fn(async () => undefined),
    queryFromRelays: vi.fn(async () => null),
    subscribe: vi.fn(() => () => undefined),
    publishWrapped: vi.fn(async () => undefined),
  };
}

interface User {
  sk: string;
  pk: string;
  mls: MlsService;
  records: FakeVaultRecords;
  page: MemoryStorage;
  kps: KeyPackageService;
  nostr: StubNostr;
}

async function user(options: { init?: boolean; writeRelays?: (pk: string) => Promise<string[]> } = {}): Promise<User> {
  const sk = generatePrivateKey();
  const pk = getPublicKey(sk);
  const m = await loadTestMls();
  const records = new FakeVaultRecords();
  const mls = createMlsService({ loadModule: async () => m, logger: quiet });
  mls.setStorageBackend(records.backend());
  if (options.init !== false) await mls.initialize(hexToBytes(pk));
  const page = new MemoryStorage();
  const nostr = stubNostr();
  const kps = createKeyPackageService({
    mls,
    nostr: nostr as unknown as NostrService,
    pageStorage: page,
    logger: quiet,
    keyPackageWaitMs: 60,
    writeRelays: options.writeRelays ?? (async () => []),
  });
  return { sk, pk, mls, records, page, kps, nostr };
}

/** A signed key-package event of `author` carrying `keyPackage`. */
function kpEvent(authorSk: string, keyPackage: string, createdAt = Math.floor(Date.now() / 1000), tags = [["mls", "keypackage"], ["version", "1"]]): Event {
  return finalizeEvent({ kind: 21001, created_at: createdAt, tags, content: keyPackage }, hexToBytes(authorSk));
}

async function freshKp(u: User): Promise<string> {
  return (await u.mls.generateKeyPackage()).data as string;
}

afterEach(() => vi.restoreAllMocks());

describe("readKeyPackageIdentity", () => {
  it("reads the credential identity of one of the engine's key packages", async () => {
    const u = await user();
    expect(readKeyPackageIdentity(await freshKp(u))).toEqual({ version: 1, cipherSuite: 1, credentialType: 1, identity: u.pk });
  });

  it.each([
    ["not base64", () => "%%%"],
    ["base64 without its padding", (kp: string) => kp.replace(/=+$/, "")],
    ["cut inside the identity", (kp: string) => base64.encode(base64.decode(kp).subarray(0, 40))],
    ["empty", () => ""],
    ["another protocol version", (kp: string) => patch(kp, 0, 2)],
    ["another ciphersuite", (kp: string) => patch(kp, 2, 3)],
    ["another credential type", (kp: string) => patch(kp, 5 + 32 + 1, 2)],
  ])("refuses %s", async (_n, mangle) => {
    const u = await user();
    const kp = await freshKp(u);
    const mangled = mangle(kp);
    if (mangled.length % 4 === 0 && mangled !== "") expect(mangled).not.toBe(kp);
    expect(readKeyPackageIdentity(mangled)).toBeNull();
  });

  function patch(kp: string, at: number, value: number): string {
    const b = base64.decode(kp).slice();
    b[at] = value;
    return base64.encode(b);
  }
});

describe("keyPackageEventProblem", () => {
  it("accepts the peer's own signed key package", async () => {
    const peer = await user();
    expect(keyPackageEventProblem(kpEvent(peer.sk, await freshKp(peer)), peer.pk)).toBeNull();
    expect(keyPackageEventProblem(kpEvent(peer.sk, await freshKp(peer)), peer.pk.toUpperCase())).toBeNull();
  });

  it.each([
    [
      "an event by someone else",
      async (peer: User, mallory: User) => kpEvent(mallory.sk, await freshKp(mallory)),
      "author is not the peer",
    ],
    [
      "an event by someone else carrying a credential in the peer's name",
      async (peer: User, mallory: User) => {
        // Mallory's engine made with the peer's key as its identity.
        const m = await loadTestMls();
        m.init_mls(hexToBytes(peer.pk));
        return kpEvent(mallory.sk, m.generate_key_package().data as string);
      },
      "author is not the peer",
    ],
    [
      "the peer's name with Mallory's signature",
      async (peer: User, mallory: User) => {
        const e = kpEvent(mallory.sk, await freshKp(peer));
        return { ...e, pubkey: peer.pk };
      },
      "bad id or signature",
    ],
    [
      "a content changed after signing",
      async (peer: User) => {
        const e = kpEvent(peer.sk, await freshKp(peer));
        return { ...e, content: (await freshKp(peer)).toString() };
      },
      "bad id or signature",
    ],
    [
      "the peer's event carrying Mallory's key package",
      async (peer: User, mallory: User) => kpEvent(peer.sk, await freshKp(mallory)),
      "credential identity is not the peer",
    ],
    ["no keypackage tag", async (peer: User) => kpEvent(peer.sk, await freshKp(peer), undefined, [["version", "1"]]), "no keypackage tag"],
    ["a content that is no key package", async (peer: User) => kpEvent(peer.sk, "aGVsbG8="), "not a key package"],
    [
      "another kind",
      async (peer: User) =>
        finalizeEvent({ kind: 1, created_at: 1, tags: [["mls", "keypackage"]], content: await freshKp(peer) }, hexToBytes(peer.sk)),
      "wrong kind",
    ],
  ])("refuses %s", async (_n, make, problem) => {
    const peer = await user();
    const mallory = await user();
    expect(keyPackageEventProblem((await make(peer, mallory)) as Event, peer.pk)).toBe(problem);
  });
});

describe("shouldInitiateChat", () => {
  const lo = "0a" + "1".repeat(62);
  const hi = "0b" + "1".repeat(62);
  it.each([
    ["own key sorts first", lo, hi, true],
    ["own key sorts last", hi, lo, false],
    ["equal keys", lo, lo, false],
    ["the same key in upper case on one side", lo.toUpperCase(), lo, false],
    ["the same key in lower case on the other side", lo, lo.toUpperCase(), false],
    ["case does not change the order", "0A" + "1".repeat(62), hi, true],
    ["upper case does not move a key before digits", "F" + "0".repeat(63), "1" + "0".repeat(63), false],
  ])("%s", (_n, own, peer, expected) => {
    expect(shouldInitiateChat(own, peer)).toBe(expected);
  });

  it("of two different keys exactly one side initiates", () => {
    for (let i = 0; i < 20; i++) {
      const a = getPublicKey(generatePrivateKey());
      const b = getPublicKey(generatePrivateKey());
      expect(Number(shouldInitiateChat(a, b)) + Number(shouldInitiateChat(b, a))).toBe(1);
    }
  });
});

describe("welcomeTemplate", () => {
  it("builds the Welcome inner event with its payload keys in order, the commit left empty", () => {
    const t = welcomeTemplate({ groupId: "g-1", welcome: "V0U=", commit: "Q08=" });
    expect(t).toEqual({
      kind: 21000,
      tags: [
        ["g", "g-1"],
        ["mls", "welcome"],
      ],
      content: '{"type":"mls_welcome","welcome":"V0U=","commit":""}',
    });
  });
});

describe("publishKeyPackage", () => {
  it("publishes a signed kind 21001 event with the tags in order", async () => {
    const u = await user();
    const r = await u.kps.publishKeyPackage(u.sk);
    expect(r.success).toBe(true);
    const event = u.nostr.publish.mock.calls[0][0] as Event;
    expect(event).toMatchObject({ kind: 21001, pubkey: u.pk, tags: [["mls", "keypackage"], ["version", "1"]], id: r.data });
    expect(keyPackageEventProblem(event, u.pk)).toBeNull();
  });

  it("no relay accepting: the relay service's text, while the key package is generated and stored", async () => {
    const u = await user();
    u.nostr.publish.mockRejectedValue(new Error("No relay accepted the event"));
    const before = u.records.get(MLS_STATE_KEY)!.length;
    expect(await u.kps.publishKeyPackage(u.sk)).toEqual({ success: false, error: "No relay accepted the event" });
    expect(u.records.get(MLS_STATE_KEY)!.length).toBeGreaterThan(before);
  });

  it("a key package made ahead is held by the next write of the state (a batch's decryptions), published after it, with no write of its own; a stored state that lacks it publishes nothing", async () => {
    const u = await user();
    const writes = () => u.records.writes.filter((w) => w.key === MLS_STATE_KEY).length;
    const start = writes();
    u.kps.prepareKeyPackage();
    // What a start's first batch does: decryptions written by one write.
    await u.mls.writeDeferred();
    expect(writes()).toBe(start + 1);
    const r = await u.kps.publishKeyPackage(u.sk);
    expect(r.success).toBe(true);
    expect(writes()).toBe(start + 1);
    // The stored state holds the published key package: a restart from it joins by its Welcome.
    const kp = (u.nostr.publish.mock.calls[0][0] as Event).content;
    const peer = await user();
    await peer.mls.createGroup("g-kp");
    const add = await peer.mls.addMember("g-kp", kp);
    expect(add.success).toBe(true);
    const restarted = createMlsService({ loadModule: loadTestMls, logger: quiet });
    restarted.setStorageBackend(u.records.backend());
    expect((await restarted.initialize(hexToBytes(u.pk))).success).toBe(true);
    expect((await restarted.joinGroup("g-kp", add.data!.welcome)).success).toBe(true);

    // Without a write holding it (the vault refuses), nothing is published; the next try writes that same one.
    const v = await user();
    v.kps.prepareKeyPackage();
    v.records.failWrites = "vault save failed";
    expect((await v.kps.publishKeyPackage(v.sk)).success).toBe(false);
    expect(v.nostr.publish).not.toHaveBeenCalled();
    v.records.failWrites = null;
    const vWrites = v.records.writes.filter((w) => w.key === MLS_STATE_KEY).length;
    expect((await v.kps.publishKeyPackage(v.sk)).success).toBe(true);
    expect(v.records.writes.filter((w) => w.key === MLS_STATE_KEY).length).toBe(vWrites + 1);
    const again = createMlsService({ loadModule: loadTestMls, logger: quiet });
    again.setStorageBackend(v.records.backend());
    expect((await again.initialize(hexToBytes(v.pk))).success).toBe(true);
    const other = await user();
    await other.mls.createGroup("g-kp2");
    const add2 = await other.mls.addMember("g-kp2", (v.nostr.publish.mock.calls[0][0] as Event).content);
    expect((await again.joinGroup("g-kp2", add2.data!.welcome)).success).toBe(true);
  }, 30_000);

  it("a key package whose state write failed is not published", async () => {
    const u = await user();
    u.records.failWrites = "vault save failed";
    const r = await u.kps.publishKeyPackage(u.sk);
    expect(r.success).toBe(false);
    expect(u.nostr.publish).not.toHaveBeenCalled();
  });

  it.each([
    ["not initialised", { init: false }, "", NOT_INITIALIZED],
    ["an odd-length key", {}, "abc", "Invalid hex string"],
  ])("%s: a failed result with the failure's text", async (_n, opts, key, text) => {
    const u = await user(opts);
    expect(await u.kps.publishKeyPackage(key || u.sk)).toEqual({ success: false, error: text });
    expect(u.nostr.publish).not.toHaveBeenCalled();
  });
});

describe("fetchKeyPackage", () => {
  /** Makes `subscribe` deliver the events, each after its delay in ms. */
  function deliver(u: User, events: [Event, number][]) {
    const close = vi.fn();
    u.nostr.subscribe.mockImplementation((_f: unknown, onEvent: (e: Event) => void) => {
      for (const [e, delay] of events) setTimeout(() => onEvent(e), delay);
      return close;
    });
    return close;
  }

  it("takes a valid event from the peer's write relays without subscribing", async () => {
    const peer = await user();
    const event = kpEvent(peer.sk, await freshKp(peer));
    const me = await user({ writeRelays: async () => ["ws://write.example"] });
    me.nostr.queryFromRelays.mockResolvedValue(event);
    const r = await me.kps.fetchKeyPackage(peer.pk);
    expect(r).toEqual({ success: true, data: { pubkey: peer.pk, keyPackage: event.content, createdAt: event.created_at, eventId: event.id } });
    expect(me.nostr.queryFromRelays).toHaveBeenCalledWith({ kinds: [21001], authors: [peer.pk], limit: 1 }, ["ws://write.example"], 60);
    expect(me.nostr.subscribe).not.toHaveBeenCalled();
  });

  it.each([
    ["no relay list", async () => [], null],
    ["no event on the write relays", async () => ["ws://w"], "none"],
    ["an event without the keypackage tag", async () => ["ws://w"], "untagged"],
    ["an event by someone else", async () => ["ws://w"], "foreign"],
    ["a failing relay-list lookup", async () => Promise.reject(new Error("lookup broke")), null],
  ] as const)("falls back to the public relays after %s", async (_n, writeRelays, onWrite) => {
    const peer = await user();
    const mallory = await user();
    const me = await user({ writeRelays });
    if (onWrite === "untagged") me.nostr.queryFromRelays.mockResolvedValue(kpEvent(peer.sk, await freshKp(peer), undefined, []));
    if (onWrite === "foreign") me.nostr.queryFromRelays.mockResolvedValue(kpEvent(mallory.sk, await freshKp(mallory)));
    const good = kpEvent(peer.sk, await freshKp(peer));
    const close = deliver(me, [[good, 5]]);
    const r = await me.kps.fetchKeyPackage(peer.pk);
    expect(r.data?.eventId).toBe(good.id);
    expect(me.nostr.subscribe).toHaveBeenCalledTimes(1);
    expect(close).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["newer delivered first", [0, 20]],
    ["newer delivered last", [20, 0]],
  ])("the newest created_at wins, %s", async (_n, [newerDelay, olderDelay]) => {
    const peer = await user();
    const me = await user();
    const newer = kpEvent(peer.sk, await freshKp(peer), 2_000_000_000 - 10);
    const older = kpEvent(peer.sk, await freshKp(peer), 2_000_000_000 - 100);
    deliver(me, [
      [newer, newerDelay],
      [older, olderDelay],
    ]);
    expect((await me.kps.fetchKeyPackage(peer.pk)).data?.eventId).toBe(newer.id);
  });

  it("a forged newer event does not displace the peer's own", async () => {
    const peer = await user();
    const mallory = await user();
    const me = await user();
    const own = kpEvent(peer.sk, await freshKp(peer), 1_000);
    const forged = kpEvent(peer.sk, await freshKp(mallory), 2_000);
    deliver(me, [
      [own, 0],
      [forged, 10],
    ]);
    expect((await me.kps.fetchKeyPackage(peer.pk)).data?.eventId).toBe(own.id);
  });

  it("nothing within the window: the fixed text, and add and initiate pass it on", async () => {
    const peer = await user();
    const me = await user();
    expect(await me.kps.fetchKeyPackage(peer.pk)).toEqual({ success: false, error: "No KeyPackage found for user" });
    await me.mls.createGroup("g-1");
    expect(await me.kps.addMemberToGroup("g-1", peer.pk)).toEqual({ success: false, error: "No KeyPackage found for user" });
    expect(await me.kps.initiateSecureChat(me.sk, "g-1", peer.pk)).toEqual({ success: false, error: "No KeyPackage found for user" });
  });
});

describe("processWelcome by local epoch", () => {
  /** Alice adds Bob to `groupId` and gives the Welcome. */
  async function welcomeFor(bob: User, groupId: string, alice?: User) {
    const a = alice ?? (await user());
    await a.mls.createGroup(groupId);
    const add = await a.mls.addMember(groupId, await freshKp(bob));
    return { alice: a, welcome: add.data!.welcome };
  }

  it("absent: joins", async () => {
    const bob = await user();
    const { alice, welcome } = await welcomeFor(bob, "g-1");
    expect(await bob.kps.processWelcome("g-1", welcome)).toEqual({ success: true, data: [] });
    const ct = await alice.mls.encryptMessage("g-1", "hi");
    expect((await bob.mls.decryptMessage("g-1", ct.data!)).data).toBe("hi");
  });

  it("absent, and the join fails: the join's error, no write, queue untouched", async () => {
    const bob = await user();
    const stranger = await user();
    const { welcome } = await welcomeFor(stranger, "g-1");
    const queue: PendingQueueEntry[] = [{ id: "m1", groupId: "g-1", ciphertext: "AAAA", retryCount: 0 }];
    bob.page.setItem(PENDING_MESSAGES_KEY, JSON.stringify(queue));
    const writes = bob.records.writes.length;
    const r = await bob.kps.processWelcome("g-1", welcome);
    expect(r.success).toBe(false);
    expect(r.error).toContain("NoMatchingKeyPackageBundle");
    expect(bob.records.writes.length).toBe(writes);
    expect(JSON.parse(bob.page.getItem(PENDING_MESSAGES_KEY)!)).toEqual(queue);
  });

  it("epoch 0: the group is replaced by the Welcome's", async () => {
    const bob = await user();
    await bob.mls.createGroup("g-1");
    const { alice, welcome } = await welcomeFor(bob, "g-1");
    expect((await bob.kps.processWelcome("g-1", welcome)).success).toBe(true);
    expect(await bob.mls.getGroupEpoch("g-1")).toEqual({ success: true, data: 1 });
    expect(await bob.mls.getGroupMemberCount("g-1")).toEqual({ success: true, data: 2 });
    const ct = await alice.mls.encryptMessage("g-1", "joined");
    expect((await bob.mls.decryptMessage("g-1", ct.data!)).data).toBe("joined");
  });

  it("epoch 0, and the join fails: the earlier group is back, in memory and in the stored state", async () => {
    const bob = await user();
    await bob.mls.createGroup("g-1");
    const stranger = await user();
    const { welcome } = await welcomeFor(stranger, "g-1");
    const stored = bob.records.get(MLS_STATE_KEY);
    const r = await bob.kps.processWelcome("g-1", welcome);
    expect(r.success).toBe(false);
    expect(r.error).toMatch(/^Failed to join group: /);
    expect(await bob.mls.getGroupEpoch("g-1")).toEqual({ success: true, data: 0 });
    // The failed join wrote nothing; the next write holds the group, and a restart from it finds it.
    expect(bob.records.get(MLS_STATE_KEY)).toBe(stored);
    await bob.mls.persistState();
    const m = await loadTestMls();
    expect(m.load_state(bob.records.get(MLS_STATE_KEY)!).success).toBe(true);
    expect(m.has_group("g-1")).toBe(true);
  });

  it("epoch 2: a replay; success with an empty list, and the group unchanged", async () => {
    const bob = await user();
    const carol = await user();
    const dave = await user();
    await bob.mls.createGroup("g-1");
    await bob.mls.addMember("g-1", await freshKp(carol));
    await bob.mls.addMember("g-1", await freshKp(dave));
    const { welcome } = await welcomeFor(bob, "g-1");
    const writes = bob.records.writes.length;
    expect(await bob.kps.processWelcome("g-1", welcome)).toEqual({ success: true, data: [], skipped: true });
    expect(await bob.mls.getGroupEpoch("g-1")).toEqual({ success: true, data: 2 });
    expect(await bob.mls.getGroupMemberCount("g-1")).toEqual({ success: true, data: 3 });
    expect(bob.records.writes.length).toBe(writes);
  });

  it("a stranger's Welcome for an active conversation changes nothing", async () => {
    const bob = await user();
    const { alice, welcome } = await welcomeFor(bob, "g-1");
    await bob.kps.processWelcome("g-1", welcome);
    const mallory = await user();
    const forged = await welcomeFor(bob, "g-1", mallory);
    expect(await bob.kps.processWelcome("g-1", forged.welcome)).toEqual({ success: true, data: [], skipped: true });
    const ct = await alice.mls.encryptMessage("g-1", "still Alice's group");
    expect((await bob.mls.decryptMessage("g-1", ct.data!)).data).toBe("still Alice's group");
  });

  it("epoch 1 with replaceActiveGroup: a new Welcome replaces the group", async () => {
    const bob = await user();
    const first = await welcomeFor(bob, "g-1");
    await bob.kps.processWelcome("g-1", first.welcome);
    const second = await welcomeFor(bob, "g-1");
    expect(await bob.kps.processWelcome("g-1", second.welcome, { replaceActiveGroup: true })).toEqual({ success: true, data: [] });
    const ct = await second.alice.mls.encryptMessage("g-1", "new group");
    expect((await bob.mls.decryptMessage("g-1", ct.data!)).data).toBe("new group");
  });

  it("epoch 1 with replaceActiveGroup and a Welcome that fails: the active group is back, stored too", async () => {
    const bob = await user();
    const first = await welcomeFor(bob, "g-1");
    await bob.kps.processWelcome("g-1", first.welcome);
    const stranger = await user();
    const other = await welcomeFor(stranger, "g-1");
    const r = await bob.kps.processWelcome("g-1", other.welcome, { replaceActiveGroup: true });
    expect(r.success).toBe(false);
    const ct = await first.alice.mls.encryptMessage("g-1", "still here");
    expect((await bob.mls.decryptMessage("g-1", ct.data!)).data).toBe("still here");
    const m = await loadTestMls();
    m.load_state(bob.records.get(MLS_STATE_KEY)!);
    expect(m.get_group_epoch("g-1").data).toBe("1");
  });

  it("before initialisation: a failed result with the initialisation text", async () => {
    const bob = await user({ init: false });
    expect(await bob.kps.processWelcome("g-1", "AAAA")).toEqual({ success: false, error: NOT_INITIALIZED });
  });
});

describe("the pending queue", () => {
  async function joined() {
    const alice = await user();
    const bob = await user();
    await alice.mls.createGroup("g-1");
    const add = await alice.mls.addMember("g-1", await freshKp(bob));
    return { alice, bob, welcome: add.data!.welcome };
  }

  it("is drained after a join: messages sent before the Welcome arrived are read", async () => {
    const { alice, bob, welcome } = await joined();
    const c1 = (await alice.mls.encryptMessage("g-1", "first")).data!;
    const c2 = (await alice.mls.encryptMessage("g-1", "second")).data!;
    bob.page.setItem(
      PENDING_MESSAGES_KEY,
      JSON.stringify([
        { id: "x", groupId: "other", ciphertext: "AAAA", retryCount: 1 },
        { id: "m1", groupId: "g-1", ciphertext: c1, retryCount: 0, note: "kept along" },
        { id: "m2", groupId: "g-1", ciphertext: c2, retryCount: 2 },
      ]),
    );
    expect(await bob.kps.processWelcome("g-1", welcome)).toEqual({
      success: true,
      data: [
        { id: "m1", plaintext: "first" },
        { id: "m2", plaintext: "second" },
      ],
    });
    expect(JSON.parse(bob.page.getItem(PENDING_MESSAGES_KEY)!)).toEqual([{ id: "x", groupId: "other", ciphertext: "AAAA", retryCount: 1 }]);
  });

  it.each([
    ["a failed try raises the count and keeps the entry", 0, "bad", [], [{ retryCount: 1 }]],
    ["the third failed try still keeps it", 2, "bad", [], [{ retryCount: 3 }]],
    ["an entry at 3 is dropped without a try", 3, "good", [], []],
    ["an entry without a count counts as 0", undefined, "good", ["hello"], []],
  ] as const)("%s", async (_n, retryCount, which, plaintexts, keptShape) => {
    const { alice, bob, welcome } = await joined();
    await bob.mls.joinGroup("g-1", welcome);
    const good = (await alice.mls.encryptMessage("g-1", "hello")).data!;
    const entry: Record<string, unknown> = { id: "m", groupId: "g-1", ciphertext: which === "good" ? good : "AAAA" };
    if (retryCount !== undefined) entry.retryCount = retryCount;
    bob.page.setItem(PENDING_MESSAGES_KEY, JSON.stringify([entry]));
    const decrypt = vi.spyOn(bob.mls, "decryptMessage");
    const drained = await bob.kps.processPendingMessages("g-1");
    expect(drained.map((d) => d.plaintext)).toEqual(plaintexts);
    expect(JSON.parse(bob.page.getItem(PENDING_MESSAGES_KEY)!)).toEqual(keptShape.map((k) => ({ ...entry, ...k })));
    expect(decrypt).toHaveBeenCalledTimes(retryCount === 3 ? 0 : 1);
  });

  it.each([
    ["nothing stored", null],
    ["no entry of the conversation", JSON.stringify([{ id: "x", groupId: "other", ciphertext: "AAAA", retryCount: 0 }])],
    ["text that is no JSON", "{broken"],
  ])("%s: an empty list and page storage not written", async (_n, stored) => {
    const { bob } = await joined();
    if (stored !== null) bob.page.setItem(PENDING_MESSAGES_KEY, stored);
    const set = vi.spyOn(bob.page, "setItem");
    expect(await bob.kps.processPendingMessages("g-1")).toEqual([]);
    expect(set).not.toHaveBeenCalled();
  });
});

describe("adding members", () => {
  /** Makes fetchKeyPackage answer from a table of peers to key packages (missing: not found). */
  function keyPackagesFrom(u: User, table: Map<string, string>) {
    vi.spyOn(u.kps, "fetchKeyPackage").mockImplementation(async (peer) =>
      table.has(peer)
        ? { success: true, data: { pubkey: peer, keyPackage: table.get(peer)!, createdAt: 1, eventId: "e" } }
        : { success: false, error: "No KeyPackage found for user" },
    );
  }

  it("an empty list: no valid key packages, both lists empty", async () => {
    const admin = await user();
    expect(await admin.kps.addMembersToGroup(admin.sk, "g-1", [])).toEqual({
      success: false,
      data: { added: [], failed: [] },
      error: "No valid KeyPackages found for any member",
    });
  });

  it("three peers, one without a key package: two added in one commit, one Welcome each", async () => {
    const admin = await user();
    const [b, c, d] = [await user(), await user(), await user()];
    keyPackagesFrom(admin, new Map([[b.pk, await freshKp(b)], [d.pk, await freshKp(d)]]));
    await admin.mls.createGroup("g-1");
    const r = await admin.kps.addMembersToGroup(admin.sk, "g-1", [b.pk, c.pk, d.pk]);
    expect(r).toEqual({ success: true, data: { added: [b.pk, d.pk], failed: [c.pk] }, error: "Failed to add 1 member(s)" });
    expect(await admin.mls.getGroupEpoch("g-1")).toEqual({ success: true, data: 1 });
    expect(await admin.mls.getGroupMemberCount("g-1")).toEqual({ success: true, data: 3 });
    const sends = admin.nostr.publishWrapped.mock.calls;
    expect(sends.map((s) => s[2])).toEqual([b.pk, d.pk]);
    expect(sends[0][0]).toEqual(sends[1][0]);
    // Both join from the same Welcome.
    const payload = JSON.parse((sends[0][0] as { content: string }).content);
    expect((await b.kps.processWelcome("g-1", payload.welcome)).success).toBe(true);
    expect((await d.kps.processWelcome("g-1", payload.welcome)).success).toBe(true);
  });

  it("a Welcome that reached nobody: the add is undone, and the next attempt adds cleanly", async () => {
    const admin = await user();
    const [b, c] = [await user(), await user()];
    keyPackagesFrom(admin, new Map([[b.pk, await freshKp(b)], [c.pk, await freshKp(c)]]));
    await admin.mls.createGroup("g-1");
    admin.nostr.publishWrapped.mockRejectedValue(new Error("No relay accepted the event"));
    const r = await admin.kps.addMembersToGroup(admin.sk, "g-1", [b.pk, c.pk]);
    expect(r).toEqual({ success: false, data: { added: [], failed: [b.pk, c.pk] }, error: "Failed to add 2 member(s)" });
    expect(await admin.mls.getGroupMemberCount("g-1")).toEqual({ success: true, data: 1 });
    admin.nostr.publishWrapped.mockResolvedValue(undefined);
    const again = await admin.kps.addMembersToGroup(admin.sk, "g-1", [b.pk, c.pk]);
    expect(again).toEqual({ success: true, data: { added: [b.pk, c.pk], failed: [] } });
  });

  it("a Welcome that reached one of two: the add stays", async () => {
    const admin = await user();
    const [b, c] = [await user(), await user()];
    keyPackagesFrom(admin, new Map([[b.pk, await freshKp(b)], [c.pk, await freshKp(c)]]));
    await admin.mls.createGroup("g-1");
    admin.nostr.publishWrapped.mockImplementation(async (_t: unknown, _k: unknown, to: string) => {
      if (to === c.pk) throw new Error("refused");
    });
    const r = await admin.kps.addMembersToGroup(admin.sk, "g-1", [b.pk, c.pk]);
    expect(r).toEqual({ success: true, data: { added: [b.pk], failed: [c.pk] }, error: "Failed to add 1 member(s)" });
    expect(await admin.mls.getGroupMemberCount("g-1")).toEqual({ success: true, data: 3 });
  });

  it("a batch the module refuses: every collected peer failed, with the module's error", async () => {
    const admin = await user();
    const b = await user();
    keyPackagesFrom(admin, new Map([[b.pk, await freshKp(b)]]));
    const r = await admin.kps.addMembersToGroup(admin.sk, "no-such-group", [b.pk]);
    expect(r).toEqual({ success: false, data: { added: [], failed: [b.pk] }, error: "Group not found" });
  });

  it("not initialised: the operation itself fails", async () => {
    const admin = await user({ init: false });
    const b = await user();
    keyPackagesFrom(admin, new Map([[b.pk, await freshKp(b)]]));
    await expect(admin.kps.addMembersToGroup(admin.sk, "g-1", [b.pk])).rejects.toThrow(NOT_INITIALIZED);
  });
});

describe("initiateSecureChat", () => {
  it("creates the group, adds the peer and sends the Welcome", async () => {
    const alice = await user();
    const bob = await user();
    alice.nostr.queryFromRelays.mockResolvedValue(kpEvent(bob.sk, await freshKp(bob)));
    const withRelays = createKeyPackageService({
      mls: alice.mls,
      nostr: alice.nostr as unknown as NostrService,
      pageStorage: alice.page,
      logger: quiet,
      writeRelays: async () => ["ws://w"],
    });
    expect(await withRelays.initiateSecureChat(alice.sk, "g-1", bob.pk)).toEqual({ success: true, data: "Secure chat initiated" });
    const [template, key, to] = alice.nostr.publishWrapped.mock.calls[0];
    expect(to).toBe(bob.pk);
    expect(key).toEqual(hexToBytes(alice.sk));
    expect((template as { tags: string[][] }).tags).toEqual([
      ["g", "g-1"],
      ["mls", "welcome"],
    ]);
  });

  it("a failed send is undone, so the next attempt adds the peer instead of failing on ExistingIdentityAddProposal", async () => {
    const alice = await user({ writeRelays: async () => ["ws://w"] });
    const bob = await user();
    alice.nostr.queryFromRelays.mockImplementation(async () => kpEvent(bob.sk, await freshKp(bob)));
    alice.nostr.publishWrapped.mockRejectedValueOnce(new Error("mining failed"));
    expect(await alice.kps.initiateSecureChat(alice.sk, "g-1", bob.pk)).toEqual({ success: false, error: "mining failed" });
    expect(await alice.mls.getGroupEpoch("g-1")).toEqual({ success: true, data: 0 });
    const second = await alice.kps.initiateSecureChat(alice.sk, "g-1", bob.pk);
    expect(second).toEqual({ success: true, data: "Secure chat initiated" });
    const payload = JSON.parse((alice.nostr.publishWrapped.mock.calls[1][0] as { content: string }).content);
    expect((await bob.kps.processWelcome("g-1", payload.welcome)).success).toBe(true);
  });

  it("a group that exists is used unchanged", async () => {
    const alice = await user({ writeRelays: async () => ["ws://w"] });
    const bob = await user();
    await alice.mls.createGroup("g-1");
    const create = vi.spyOn(alice.mls, "createGroup");
    alice.nostr.queryFromRelays.mockResolvedValue(kpEvent(bob.sk, await freshKp(bob)));
    expect((await alice.kps.initiateSecureChat(alice.sk, "g-1", bob.pk)).success).toBe(true);
    expect(create).not.toHaveBeenCalled();
  });

  it("a bad secret key: the add stays undone too", async () => {
    const alice = await user({ writeRelays: async () => ["ws://w"] });
    const bob = await user();
    alice.nostr.queryFromRelays.mockResolvedValue(kpEvent(bob.sk, await freshKp(bob)));
    expect(await alice.kps.initiateSecureChat("abc", "g-1", bob.pk)).toEqual({ success: false, error: "Invalid hex string" });
    expect(await alice.mls.getGroupMemberCount("g-1")).toEqual({ success: true, data: 1 });
  });
});
