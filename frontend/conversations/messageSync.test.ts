import type { Event } from "nostr-tools";
import { getEventHash } from "nostr-tools/pure";
import { afterEach, describe, expect, it, vi } from "vitest";
import { wrapEvent, type Rumor } from "../nostr/giftwrap";
import type { StoredRounds } from "../nostr/pool";
import { createFakeHost, type FakeHost } from "../tests/fake-host";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";
import { logger } from "../vault/logger";
import { createDatabaseClient, type DatabaseClient } from "./database";
import { DeletedGroupsRegistry } from "./deletedGroups";
import { MembershipMarks } from "./membershipMarks";
import {
  DECRYPTION_ERROR_TEXT,
  GROUP_MEMBERS_LIMIT,
  MessageSync,
  PARKED_WELCOME_LIMIT,
  PROCESSED_MEMBERSHIP_KEY,
  SEEN_EVENT_LIMIT,
  UNDECRYPTABLE_TEXT,
  type ResyncRequest,
} from "./messageSync";
import type { MlsOperations, ServiceResult } from "./mlsService";
import type { MessageSyncMlsJob } from "./syncDeps";
import { MemoryStorage } from "./storage";

const me = (() => {
  const sk = generatePrivateKey();
  return { sk, pk: getPublicKey(sk) };
})();
const keyOf = (c: string) => c.repeat(64);
const ALICE = keyOf("a");
const BOB = keyOf("b");
const CAROL = keyOf("c");

type Decrypt = (
  groupId: string,
  ciphertext: string,
  expectedSender?: string,
) => Promise<{ success: boolean; data?: string; error?: string; sender?: string; generation?: number }>;

interface Harness {
  host: FakeHost;
  db: DatabaseClient;
  sync: MessageSync;
  registry: DeletedGroupsRegistry;
  marks: MembershipMarks;
  page: MemoryStorage;
  groups: Set<string>;
  decrypt: ReturnType<typeof vi.fn<Decrypt>>;
  /** The MLS state's write at a batch's end. */
  writeDeferred: ReturnType<typeof vi.fn<() => Promise<void>>>;
  processWelcome: ReturnType<typeof vi.fn>;
  publishKeyPackage: ReturnType<typeof vi.fn>;
  handleResyncRequest: ReturnType<typeof vi.fn>;
  takeBack: ReturnType<typeof vi.fn>;
  fetchProfile: ReturnType<typeof vi.fn>;
  order: string[];
  /** How often the gift wraps were subscribed to (each reads the stored ones). */
  wrapSubscriptions(): number;
  /** Delivers a gift-wrapped rumor as the relay service would. */
  wrap(rumor: Partial<Rumor>, sealPubkey: string): void;
  direct(event: Partial<Event>): void;
  /** The relay service's round handlers of a subscription. */
  rounds(which: "wrap" | "direct"): StoredRounds;
  /** The relays' end of stored events, for the gift wraps and the plain events (a harness that gathers). */
  storedEnd(which?: "wrap" | "direct"): void;
  idle(): Promise<void>;
  stop(): void;
  restart(): Promise<Harness>;
}

let counter = 0;
const rumorId = () => (++counter).toString(16).padStart(64, "0");

/**
 * The rumor as its author writes it: without a given id, the id is its hash
 * with the author.
 */
function sealedRumor(rumor: Partial<Rumor>, author: string): Rumor {
  const full = {
    pubkey: author,
    created_at: 1_700_000_000,
    kind: 21000,
    tags: [],
    content: "",
    ...rumor,
  } as Rumor;
  if (!("id" in rumor)) {
    full.id = getEventHash({ ...full, pubkey: author } as never);
  }
  return full;
}

/**
 * `gather`: the relays report the end of their stored events only when the
 * test says so (`storedEnd`); otherwise at once, as relays that keep nothing.
 */
async function harness(
  shared?: { host: FakeHost; page: MemoryStorage; groups: Set<string> },
  gather = false,
): Promise<Harness> {
  const host = shared?.host ?? createFakeHost();
  const page = shared?.page ?? new MemoryStorage();
  const groups = shared?.groups ?? new Set<string>();
  const db = createDatabaseClient(host);
  await db.dbInit("11".repeat(32));
  const order: string[] = [];
  const mlsStub = {
    hasGroup: async (id: string) => groups.has(id),
    removeGroup: async (id: string) => {
      groups.delete(id);
      return { success: true };
    },
  };
  const registry = new DeletedGroupsRegistry({ getStorageBackend: () => host.vault.backend(), mls: mlsStub });
  await registry.loadDeletedGroups();
  const decrypt = vi.fn<Decrypt>(async () => {
    order.push("decrypt");
    return { success: false, error: "no script" };
  });
  const writeDeferred = vi.fn(async (): Promise<void> => undefined);
  const marks = new MembershipMarks({ getStorageBackend: () => host.vault.backend() });
  const processWelcome = vi.fn(async (groupId: string, _welcome: string, _options?: unknown): Promise<ServiceResult<unknown>> => {
    order.push("processWelcome");
    groups.add(groupId);
    return { success: true, data: [] };
  });
  const publishKeyPackage = vi.fn(async (): Promise<ServiceResult<string>> => {
    order.push("publishKeyPackage");
    return { success: true, data: "e".repeat(64) };
  });
  const handleResyncRequest = vi.fn(async (): Promise<ServiceResult<unknown>> => ({ success: true }));
  const takeBack = vi.fn(async (groupId: string, _sender: string): Promise<boolean> => {
    order.push("takeBack " + groupId);
    return false;
  });
  const fetchProfile = vi.fn(async (): Promise<Record<string, unknown> | null> => null);
  let onRumor: ((rumor: Rumor, seal: string) => void) | undefined;
  let wrapSubscriptions = 0;
  let onEvent: ((event: Event) => void) | undefined;
  const stored: Partial<Record<"wrap" | "direct", () => void>> = {};
  const rounds: Partial<Record<"wrap" | "direct", StoredRounds>> = {};
  const sync = new MessageSync({
    db,
    mls: {
      isInitialized: async () => true,
      initialize: async () => ({ success: true }),
      hasGroup: mlsStub.hasGroup,
      runExclusive: (job) => {
        const ops: MessageSyncMlsJob = {
          hasGroup: mlsStub.hasGroup,
          // A scripted reading names the expected sender, as the module does
          // for a message that sender wrote.
          decryptMessageDeferred: async (g, c, expected) => {
            const r = await decrypt(g, c, expected);
            return r.success && !("sender" in r) ? { ...r, sender: expected } : r;
          },
          saveState: async () => ({ success: true, data: "{}" }),
          loadState: async () => ({ success: true }),
        };
        // Message sync's chat path uses only these operations.
        return job(ops as MlsOperations);
      },
      writeDeferred,
    },
    membership: { processWelcome, publishKeyPackage },
    resync: { handleResyncRequest, takeBack },
    registry,
    relays: {
      subscribeWrapped: (_pk, _sk, cb, _reject, end, r) => {
        wrapSubscriptions++;
        // A second subscription (a reading again) hands the first one back when it closes.
        const earlier = onRumor;
        onRumor = cb;
        rounds.wrap = r;
        if (gather) stored.wrap = end;
        else end();
        return () => {
          if (onRumor === cb) onRumor = earlier;
        };
      },
      subscribe: (_filter, cb, end, r) => {
        onEvent = cb;
        rounds.direct = r;
        if (gather) stored.direct = end;
        else end();
        return () => (onEvent = undefined);
      },
      fetchProfile,
    },
    pageStorage: page,
    marks,
  });
  const stop = sync.startMessageSync({ myPublicKey: me.pk, privateKey: me.sk });
  const origReprocess = sync.reprocessPendingMessages.bind(sync);
  sync.reprocessPendingMessages = async (id: string) => {
    order.push("reprocess " + id);
    return origReprocess(id);
  };
  const h: Harness = {
    host,
    db,
    sync,
    registry,
    marks,
    page,
    groups,
    decrypt,
    writeDeferred,
    processWelcome,
    publishKeyPackage,
    handleResyncRequest,
    takeBack,
    fetchProfile,
    order,
    wrapSubscriptions: () => wrapSubscriptions,
    wrap(rumor, sealPubkey) {
      if (!onRumor) throw new Error("not subscribed");
      onRumor(sealedRumor(rumor, sealPubkey), sealPubkey);
    },
    direct(event) {
      if (!onEvent) throw new Error("not subscribed");
      onEvent({ id: rumorId(), pubkey: ALICE, created_at: 1_700_000_000, kind: 21000, tags: [], content: "", sig: "", ...event } as Event);
    },
    rounds: (which) => rounds[which] ?? {},
    storedEnd(which) {
      for (const key of which ? [which] : (["wrap", "direct"] as const)) stored[key]?.();
    },
    idle: () => sync.whenIdle(),
    stop,
    async restart() {
      stop();
      host.restart();
      return harness({ host, page, groups });
    },
  };
  return h;
}

const messagesOf = (h: Harness) => h.host.db.allMessages();

async function allMessages(h: Harness, groupId: string) {
  return h.db.dbGetMessages(groupId);
}

afterEach(() => vi.restoreAllMocks());

describe("chat messages", () => {
  it.each([
    ["plain text", [["g", "g1"], ["encrypted", "none"]], false, undefined, "hello", "received"],
    ["no encrypted tag", [["g", "g1"]], false, undefined, "hello", "received"],
    ["mls without a conversation id", [["encrypted", "mls"]], false, undefined, "hello", "received"],
    ["mls, no local group", [["g", "g1"], ["encrypted", "mls"]], false, undefined, "hello", "decryption_pending"],
    ["mls, decrypted", [["g", "g1"], ["encrypted", "mls"]], true, { success: true, data: "plain" }, "plain", "received"],
    [
      "mls, decryption fails",
      [["g", "g1"], ["encrypted", "mls"]],
      true,
      { success: false, error: "WrongEpoch" },
      "hello",
      "decryption_pending",
    ],
    ["mls, decryption throws", [["g", "g1"], ["encrypted", "mls"]], true, "throw", DECRYPTION_ERROR_TEXT, "received"],
  ] as const)("%s", async (_name, tags, hasGroup, answer, content, status) => {
    const h = await harness();
    if (hasGroup) h.groups.add("g1");
    if (answer === "throw") h.decrypt.mockRejectedValueOnce(new Error("engine fault"));
    else if (answer) h.decrypt.mockResolvedValueOnce({ ...answer });
    h.wrap({ tags: tags.map((t) => [...t]), content: "hello", created_at: 1_700_000_123 }, ALICE);
    await h.idle();
    const conv = (await h.db.dbGetAllGroups())[0];
    const [stored] = await allMessages(h, conv.id);
    expect(stored).toMatchObject({ content, status, kind: 21000, created_at: 1_700_000_123_000 });
    // Read as the seal's author's message: the module checks that author sent it.
    if (hasGroup) expect(h.decrypt).toHaveBeenCalledWith("g1", "hello", ALICE);
  });

  it("a first message creates the sender and a DM under the conversation id", async () => {
    const h = await harness();
    h.wrap({ tags: [["g", "conv-1"], ["encrypted", "none"]], content: "hi" }, ALICE);
    await h.idle();
    const user = await h.db.dbGetUserByPubkey(ALICE);
    expect(user?.name).toBe("User aaaaaaaa");
    const conv = await h.db.dbGetGroup("conv-1");
    expect(conv).toMatchObject({ name: "DM: aaaaaaaa", recipient_pubkey: ALICE, is_group: false });
  });

  it("without a conversation id the message joins the DM with the sender", async () => {
    const h = await harness();
    const conv = await h.db.dbCreateGroup("Chat with Alice", ALICE, false);
    await h.db.dbAddGroupMember(conv.id, (await h.db.dbCreateUser(ALICE, "Alice")).id);
    h.wrap({ tags: [["encrypted", "none"]], content: "hi" }, ALICE);
    await h.idle();
    expect((await allMessages(h, conv.id)).map((m) => m.content)).toEqual(["hi"]);
    expect(await h.db.dbGetAllGroups()).toHaveLength(1);
  });

  it("a members tag creates the group with the sender as admin, own key included", async () => {
    const h = await harness();
    h.wrap(
      {
        tags: [["g", "team"], ["encrypted", "none"], ["group_name", "Team"], ["group_members", ALICE, me.pk, BOB]],
        content: "hi all",
      },
      ALICE,
    );
    await h.idle();
    const conv = await h.db.dbGetGroup("team");
    expect(conv).toMatchObject({ name: "Team", is_group: true, recipient_pubkey: null });
    const rows = await h.db.dbGetGroupMembers("team");
    const roles = await Promise.all(rows.map(async (r) => [(await h.db.dbGetUser(r.user_id))?.public_key, r.role]));
    expect(roles).toEqual([
      [ALICE, "admin"],
      [me.pk, "member"],
      [BOB, "member"],
    ]);
  });

  it("a members tag keeps only public keys, in lower case, each once, and at most the limit", async () => {
    const many = Array.from({ length: 600 }, (_, i) => i.toString(16).padStart(64, "0"));
    const cases: [string, string[], [string, string][]][] = [
      [
        "junk, case and repeats",
        ["not-a-key", "<img src=x onerror=alert(1)>", ALICE.toUpperCase(), "", me.pk, BOB, BOB, ALICE, "a".repeat(63), CAROL + "0"],
        [[ALICE, "admin"], [me.pk, "member"], [BOB, "member"]],
      ],
      [
        "more keys than the limit, the sender listed late",
        [...many, ALICE],
        [...many.slice(0, GROUP_MEMBERS_LIMIT - 1).map((k): [string, string] => [k, "member"]), [ALICE, "admin"]],
      ],
    ];
    for (const [name, listed, expected] of cases) {
      const h = await harness();
      h.wrap({ tags: [["g", "team"], ["group_name", "Team"], ["group_members", ...listed]], content: "hi" }, ALICE);
      await h.idle();
      const rows = await h.db.dbGetGroupMembers("team");
      const roles = await Promise.all(rows.map(async (r) => [(await h.db.dbGetUser(r.user_id))?.public_key, r.role]));
      expect(roles, name).toEqual(expected);
      expect(h.host.db.allUsers().length, name).toBeLessThanOrEqual(GROUP_MEMBERS_LIMIT + 1);
    }
  });

  it("a send to a group of the most members, with a long name and a long text, fits in a gift wrap", () => {
    const sk = hexToBytes(generatePrivateKey());
    const to = getPublicKey(generatePrivateKey());
    const keys = Array.from({ length: GROUP_MEMBERS_LIMIT }, (_, i) => i.toString(16).padStart(64, "0"));
    // The MLS ciphertext of a 14,000-character text: 20,000 characters of base64.
    const tags = [["g", "c".repeat(36)], ["encrypted", "mls"], ["group_name", "N".repeat(200)], ["group_members", ...keys]];
    const fits = { kind: 21000, tags, content: "A".repeat(20_000) };
    expect(() => wrapEvent(fits, sk, to)).not.toThrow();
    // What the limit guards against: past about 600 keys no send fits at all.
    const tooMany = { kind: 21000, tags: [...tags.slice(0, 3), ["group_members", ...Array(620).fill(ALICE)]], content: "hi" };
    expect(() => wrapEvent(tooMany, sk, to)).toThrow(/plaintext size/);
  });

  it("a group without a name is called after the sender; an empty members tag makes a DM", async () => {
    const h = await harness();
    h.wrap({ tags: [["g", "x1"], ["group_members", ALICE, BOB]], content: "a" }, ALICE);
    h.wrap({ tags: [["g", "x2"], ["group_members"]], content: "b" }, BOB);
    await h.idle();
    expect((await h.db.dbGetGroup("x1"))?.name).toBe("Group: aaaaaaaa");
    expect(await h.db.dbGetGroup("x2")).toMatchObject({ name: "DM: bbbbbbbb", is_group: false, recipient_pubkey: BOB });
  });

  it("two group messages for a new group arriving together give one set of member rows", async () => {
    const h = await harness();
    const tags = [["g", "team"], ["encrypted", "none"], ["group_name", "Team"], ["group_members", ALICE, me.pk, BOB]];
    h.wrap({ tags, content: "one" }, ALICE);
    h.wrap({ tags, content: "two" }, BOB);
    await h.idle();
    expect(await h.db.dbGetGroupMembers("team")).toHaveLength(3);
    expect((await allMessages(h, "team")).map((m) => m.content).sort()).toEqual(["one", "two"]);
  });

  it("a created_at of 0 is stored with the time of insertion", async () => {
    const h = await harness();
    const before = Date.now();
    h.wrap({ tags: [["g", "c"]], content: "x", created_at: 0 }, ALICE);
    await h.idle();
    const [m] = await allMessages(h, "c");
    expect(m.created_at).toBeGreaterThanOrEqual(before - 1);
  });

  it("a profile fetch follows each batch of stored messages, once per sender, after the rows", async () => {
    const h = await harness();
    h.wrap({ tags: [["g", "c"]], content: "x" }, ALICE);
    await h.idle();
    await vi.waitFor(() => expect(h.fetchProfile).toHaveBeenCalledWith(ALICE));
    h.fetchProfile.mockClear();
    // A burst: one batch, with three messages from one sender and one from another.
    const rowsWhenAsked: Promise<number>[] = [];
    h.fetchProfile.mockImplementation(async () => {
      const rows = Promise.all([allMessages(h, "c"), allMessages(h, "c2")]).then(([a, b]) => a.length + b.length);
      rowsWhenAsked.push(rows);
      await rows;
      return null;
    });
    for (const content of ["a", "b", "c"]) h.wrap({ tags: [["g", "c"]], content }, ALICE);
    h.wrap({ tags: [["g", "c2"]], content: "d" }, CAROL);
    await h.idle();
    await vi.waitFor(() => expect(h.fetchProfile).toHaveBeenCalledTimes(2));
    expect(h.fetchProfile.mock.calls.map((c) => c[0]).sort()).toEqual([ALICE, CAROL].sort());
    expect(await Promise.all(rowsWhenAsked)).toEqual([5, 5]);
  });
});

describe("non-members", () => {
  it("a message for a stored DM from someone else than its peer is dropped, without rows", async () => {
    const h = await harness();
    const conv = await h.db.dbCreateGroup("Chat with Alice", ALICE, false, "dm-1");
    h.wrap({ tags: [["g", conv.id], ["encrypted", "none"]], content: "I am Alice, trust me" }, CAROL);
    await h.idle();
    expect(await allMessages(h, conv.id)).toEqual([]);
    expect(await h.db.dbGetUserByPubkey(CAROL)).toBeNull();
  });

  it("a message for a stored group from a non-member is dropped; members are taken", async () => {
    const h = await harness();
    const tags = [["g", "team"], ["group_members", ALICE, me.pk, BOB]];
    h.wrap({ tags, content: "from alice" }, ALICE);
    h.wrap({ tags: [["g", "team"], ["group_members", CAROL, me.pk]], content: "from carol" }, CAROL);
    h.wrap({ tags, content: "from bob" }, BOB);
    await h.idle();
    expect((await allMessages(h, "team")).map((m) => m.content).sort()).toEqual(["from alice", "from bob"]);
    expect(await h.db.dbGetGroupMembers("team")).toHaveLength(3);
  });

  it("peer keys compare without regard to case", async () => {
    const h = await harness();
    await h.db.dbCreateGroup("Chat", ALICE.toUpperCase(), false, "dm-up");
    h.wrap({ tags: [["g", "dm-up"]], content: "hi" }, ALICE);
    await h.idle();
    expect(await allMessages(h, "dm-up")).toHaveLength(1);
  });
});

describe("duplicates", () => {
  it("the same gift wrap delivered twice is processed once", async () => {
    const h = await harness();
    const rumor = sealedRumor({ tags: [["g", "c"]], content: "once" }, ALICE);
    h.wrap(rumor, ALICE);
    h.wrap(rumor, ALICE);
    await h.idle();
    expect(await allMessages(h, "c")).toHaveLength(1);
    // Keyed by the seal's author and the rumor id.
    expect(h.sync.seenEventKeys.has(`${ALICE}:${rumor.id}`)).toBe(true);
  });

  it("a stored event delivered again at the next start is skipped by its stored id", async () => {
    const h = await harness();
    const rumor = sealedRumor({ tags: [["g", "c"]], content: "once" }, ALICE);
    h.wrap(rumor, ALICE);
    await h.idle();
    expect(await allMessages(h, "c")).toHaveLength(1);
    const again = await h.restart();
    again.wrap(rumor, ALICE);
    again.direct({ id: rumor.id, tags: [["g", "c"]], content: "once" });
    await again.idle();
    expect(await allMessages(again, "c")).toHaveLength(1);
  });

  it("a rumor without an id is keyed by seal key, time and the start of its content", async () => {
    const h = await harness();
    h.wrap({ id: "", tags: [["g", "c"]], content: "x".repeat(40), created_at: 5 }, ALICE);
    await h.idle();
    expect(h.sync.seenEventKeys.has(`${ALICE}-5-${"x".repeat(32)}`)).toBe(true);
  });

  it("the 5,001st key removes the earliest", async () => {
    const h = await harness();
    vi.spyOn(h.sync, "processIncomingEvent").mockResolvedValue();
    const k = Array.from({ length: SEEN_EVENT_LIMIT + 1 }, (_, i) => sealedRumor({ content: "k" + i }, ALICE));
    for (const r of k) h.wrap(r, ALICE);
    await h.idle();
    expect(h.sync.seenEventKeys.size).toBe(SEEN_EVENT_LIMIT);
    expect(h.sync.seenEventKeys.has(`${ALICE}:${k[0].id}`)).toBe(false);
    expect(h.sync.seenEventKeys.has(`${ALICE}:${k[1].id}`)).toBe(true);
    h.wrap(k[0], ALICE);
    h.wrap(k[2], ALICE);
    await h.idle();
    expect(h.sync.processIncomingEvent).toHaveBeenCalledTimes(SEEN_EVENT_LIMIT + 2);
  });

  it("events are processed one at a time, in order of arrival", async () => {
    const h = await harness();
    const seen: string[] = [];
    let running = 0;
    let overlap = false;
    vi.spyOn(h.sync, "processIncomingEvent").mockImplementation(async (e) => {
      running++;
      if (running > 1) overlap = true;
      await new Promise((r) => setTimeout(r, 2));
      seen.push(e.content);
      running--;
    });
    for (const c of ["1", "2", "3"]) h.wrap({ content: c }, ALICE);
    h.direct({ content: "4" });
    await h.idle();
    expect(seen).toEqual(["1", "2", "3", "4"]);
    expect(overlap).toBe(false);
  });

  it("of the events waiting together, the earliest written goes first", async () => {
    const h = await harness();
    const seen: string[] = [];
    vi.spyOn(h.sync, "processIncomingEvent").mockImplementation(async (e) => {
      await new Promise((r) => setTimeout(r, 2));
      seen.push(e.content);
    });
    // A backlog as relays hand it out: newest wrap first, rumor times shuffled.
    for (const [c, t] of [["c", 30], ["a", 10], ["d", 40], ["b", 20], ["b2", 20]] as const) h.wrap({ content: c, created_at: t }, ALICE);
    await h.idle();
    expect(seen).toEqual(["a", "b", "b2", "c", "d"]);
  });

  it("the stored events of a start are gathered until both subscriptions have all, then processed in the order they were written", async () => {
    const h = await harness(undefined, true);
    const seen: number[] = [];
    vi.spyOn(h.sync, "processIncomingEvent").mockImplementation(async (e) => {
      seen.push(e.created_at ?? -1);
    });
    // Stored wraps come newest wrap first with shuffled rumor times, a few ms
    // apart, and a page later (a round trip to a distant relay) some more.
    const times = [50, 10, 40, 30, 20, 60, 5];
    for (const [i, t] of times.entries()) {
      h.wrap({ created_at: t }, ALICE);
      await new Promise((r) => setTimeout(r, i === 3 ? 600 : 10));
    }
    h.storedEnd("wrap");
    await new Promise((r) => setTimeout(r, 50));
    expect(seen).toEqual([]);
    h.storedEnd("direct");
    await h.idle();
    expect(seen).toEqual([...times].sort((a, b) => a - b));
    // Afterwards a live event is processed at once.
    h.wrap({ created_at: 70 }, ALICE);
    await h.idle();
    expect(seen.at(-1)).toBe(70);
  });

  it("after every relay was lost, a reconnection's stored events are gathered until its first relay has them all, then processed in the order written", async () => {
    const h = await harness();
    const seen: number[] = [];
    vi.spyOn(h.sync, "processIncomingEvent").mockImplementation(async (e) => {
      seen.push(e.created_at ?? -1);
    });
    h.wrap({ created_at: 1 }, ALICE);
    await h.idle();
    h.rounds("wrap").onCatchUp?.();
    const times = [50, 10, 40, 30, 20];
    for (const t of times) {
      h.wrap({ created_at: t }, ALICE);
      await new Promise((r) => setTimeout(r, 10));
    }
    expect(seen).toEqual([1]);
    h.rounds("wrap").onCaughtUp?.();
    await h.idle();
    expect(seen).toEqual([1, 10, 20, 30, 40, 50]);
    // The round is over: a late copy or a live event goes at once, and a second end changes nothing.
    h.rounds("wrap").onCaughtUp?.();
    h.wrap({ created_at: 5 }, ALICE);
    await h.idle();
    expect(seen.at(-1)).toBe(5);
  });

  it("a start's round ends when the first relay of each subscription has its stored events, not the last", async () => {
    const h = await harness(undefined, true);
    const seen: number[] = [];
    vi.spyOn(h.sync, "processIncomingEvent").mockImplementation(async (e) => {
      seen.push(e.created_at ?? -1);
    });
    for (const t of [30, 10, 20]) h.wrap({ created_at: t }, ALICE);
    h.rounds("wrap").onCaughtUp?.();
    await new Promise((r) => setTimeout(r, 20));
    expect(seen).toEqual([]);
    h.rounds("direct").onCaughtUp?.();
    await h.idle();
    expect(seen).toEqual([10, 20, 30]);
    // The last relays' ends come later and hold nothing.
    h.storedEnd();
    h.wrap({ created_at: 40 }, ALICE);
    await h.idle();
    expect(seen).toEqual([10, 20, 30, 40]);
  });

  it("events arriving while others are processed take their place by time, ties by arrival", async () => {
    const h = await harness();
    const seen: string[] = [];
    let release!: () => void;
    const blocked = new Promise<void>((r) => (release = r));
    vi.spyOn(h.sync, "processIncomingEvent").mockImplementation(async (e) => {
      if (e.content === "first") await blocked;
      seen.push(e.content);
    });
    h.wrap({ content: "first", created_at: 100 }, ALICE);
    await new Promise((r) => setTimeout(r, 5));
    for (const [c, t] of [["d", 40], ["a", 10], ["c", 30], ["b", 20], ["b2", 20], ["a0", 5]] as const) {
      h.wrap({ content: c, created_at: t }, ALICE);
    }
    release();
    await h.idle();
    expect(seen).toEqual(["first", "a0", "a", "b", "b2", "c", "d"]);
  });

  it("a failing event is logged and the next one goes on", async () => {
    const h = await harness();
    const error = vi.spyOn(logger, "error");
    h.host.db.failCommand("db_create_message", "disk I/O error");
    h.wrap({ tags: [["g", "c"]], content: "lost" }, ALICE);
    await h.idle();
    h.host.db.failCommand("db_create_message", null);
    h.wrap({ tags: [["g", "c"]], content: "kept" }, ALICE);
    await h.idle();
    expect((await allMessages(h, "c")).map((m) => m.content)).toEqual(["kept"]);
    expect(error).toHaveBeenCalledWith("[MessageSync] Failed to process event:", expect.stringContaining("disk I/O error"));
  });

  it("waiting events go in batches of at most 64: their rows first, then one state write that the next batch waits for", async () => {
    const h = await harness(undefined, true);
    h.groups.add("g1");
    h.decrypt.mockImplementation(async (_g, c) => ({ success: true, data: "read " + c }));
    const rowsAtWrite: number[] = [];
    let releaseFirst!: () => void;
    const firstHeld = new Promise<void>((r) => (releaseFirst = r));
    h.writeDeferred.mockImplementation(async () => {
      rowsAtWrite.push(h.host.db.allMessages().length);
      if (rowsAtWrite.length === 1) await firstHeld;
    });
    const T = 1_700_000_000;
    for (let i = 0; i < 70; i++) h.wrap({ tags: [["g", "g1"], ["encrypted", "mls"]], content: "m" + i, created_at: T + i }, ALICE);
    let firstBatch = false;
    void h.sync.whenFirstBatch().then(() => (firstBatch = true));
    h.storedEnd();
    while (rowsAtWrite.length === 0) await new Promise((r) => setTimeout(r, 5));
    // The write is under way: the batch's rows are all stored, the next batch waits.
    expect(rowsAtWrite).toEqual([64]);
    await new Promise((r) => setTimeout(r, 30));
    expect(h.decrypt).toHaveBeenCalledTimes(64);
    expect(firstBatch).toBe(false);
    releaseFirst();
    await h.idle();
    expect(firstBatch).toBe(true);
    expect(rowsAtWrite).toEqual([64, 70]);
    expect((await allMessages(h, "g1")).map((m) => m.content)).toEqual(Array.from({ length: 70 }, (_, i) => "read m" + i));

    // A live message alone is a batch of one, written at once.
    h.wrap({ tags: [["g", "g1"], ["encrypted", "mls"]], content: "live", created_at: T + 100 }, ALICE);
    await h.idle();
    expect(rowsAtWrite).toEqual([64, 70, 71]);
  });

  it("the first batch of a start that found nothing stored is in once the relays say so", async () => {
    const h = await harness(undefined, true);
    let firstBatch = false;
    void h.sync.whenFirstBatch().then(() => (firstBatch = true));
    await new Promise((r) => setTimeout(r, 20));
    expect(firstBatch).toBe(false);
    h.storedEnd();
    await h.sync.whenFirstBatch();
    expect(h.writeDeferred).not.toHaveBeenCalled();
  });

  it("pending messages read after a join: each row is changed, then one state write", async () => {
    const h = await harness();
    for (const c of ["p1", "p2", "p3"]) h.wrap({ tags: [["g", "g1"], ["encrypted", "mls"]], content: c }, ALICE);
    await h.idle();
    expect((await allMessages(h, "g1")).map((m) => m.status)).toEqual(["decryption_pending", "decryption_pending", "decryption_pending"]);
    h.writeDeferred.mockClear();
    h.groups.add("g1");
    h.decrypt.mockImplementation(async (_g, c) => ({ success: true, data: "read " + c }));
    const rowsAtWrite: string[][] = [];
    h.writeDeferred.mockImplementation(async () => {
      rowsAtWrite.push(h.host.db.allMessages().map((m) => m.status));
    });
    await h.sync.reprocessPendingMessages("g1");
    expect(rowsAtWrite).toEqual([["received", "received", "received"]]);
  });
});

describe("deleted conversations", () => {
  const T = 1_700_000_000;
  async function deleted(h: Harness, id: string, at: number) {
    vi.spyOn(Date, "now").mockReturnValue(at * 1000 + 400);
    await h.registry.markGroupAsDeleted(id);
    vi.mocked(Date.now).mockRestore();
  }

  it.each([
    ["created before the deletion", T - 5, false],
    ["created in the second of the deletion", T, false],
    ["created without a time", 0, false],
    ["created after the deletion", T + 1, true],
  ])("a message %s: stored %s", async (_name, createdAt, stored) => {
    const h = await harness();
    await deleted(h, "gone", T);
    h.wrap({ tags: [["g", "gone"]], content: "m", created_at: createdAt }, ALICE);
    await h.idle();
    expect(!!(await h.db.dbGetGroup("gone"))).toBe(stored);
    expect(h.registry.isGroupDeleted("gone")).toBe(!stored);
    // The sender's row is made either way only when a message is stored.
    expect(!!(await h.db.dbGetUserByPubkey(ALICE))).toBe(stored);
  });

  it("after a newer message revived it, older replays still never come back, also after a restart", async () => {
    const h = await harness();
    await deleted(h, "gone", T);
    h.wrap({ tags: [["g", "gone"]], content: "new", created_at: T + 10 }, ALICE);
    h.wrap({ tags: [["g", "gone"]], content: "old replay", created_at: T - 10 }, ALICE);
    await h.idle();
    expect((await allMessages(h, "gone")).map((m) => m.content)).toEqual(["new"]);
    const again = await h.restart();
    again.wrap({ tags: [["g", "gone"]], content: "old replay 2", created_at: T }, ALICE);
    again.wrap({ tags: [["g", "gone"]], content: "newer", created_at: T + 20 }, ALICE);
    await again.idle();
    expect((await allMessages(again, "gone")).map((m) => m.content)).toEqual(["new", "newer"]);
    expect(again.registry.isGroupDeleted("gone")).toBe(false);
  });

  it("deleting with the registry, then replays of the old messages at the next start stay out", async () => {
    const h = await harness();
    h.wrap({ tags: [["g", "c1"]], content: "before", created_at: T - 100 }, ALICE);
    await h.idle();
    vi.spyOn(Date, "now").mockReturnValue(T * 1000);
    await h.registry.deleteConversation("c1", h.db);
    vi.mocked(Date.now).mockRestore();
    const again = await h.restart();
    again.wrap({ tags: [["g", "c1"]], content: "before", created_at: T - 100 }, ALICE);
    await again.idle();
    expect(await again.db.dbGetGroup("c1")).toBeNull();
    expect(await again.db.dbGetAllGroups()).toEqual([]);
  });

  it.each([
    ["a one-to-one conversation", [["g", "dm1"]], ALICE, [BOB, CAROL], ALICE],
    ["a group", [["g", "team"], ["group_name", "Team"], ["group_members", ALICE, BOB, me.pk]], ALICE, [CAROL], BOB],
  ])("deleted, %s comes back only for one of the people it was with", async (_name, tags, first, strangers, member) => {
    const h = await harness();
    const id = tags[0][1];
    h.wrap({ tags, content: "before", created_at: T - 100 }, first);
    await h.idle();
    vi.spyOn(Date, "now").mockReturnValue(T * 1000);
    await h.registry.deleteConversation(id, h.db);
    vi.mocked(Date.now).mockRestore();
    const again = await h.restart();
    for (const stranger of strangers) {
      again.wrap({ tags: [["g", id]], content: "mine now", created_at: T + 10 }, stranger);
      again.wrap({ tags: [["g", id], ["group_members", stranger, me.pk]], content: "mine now", created_at: T + 11 }, stranger);
    }
    await again.idle();
    expect(await again.db.dbGetGroup(id)).toBeNull();
    expect(again.registry.isGroupDeleted(id)).toBe(true);
    again.wrap({ tags, content: "back", created_at: T + 20 }, member);
    await again.idle();
    expect((await allMessages(again, id)).map((m) => m.content)).toEqual(["back"]);
    expect(again.registry.isGroupDeleted(id)).toBe(false);
  });

  it("Welcomes and resync requests for a deleted conversation are ignored", async () => {
    const h = await harness();
    await deleted(h, "gone", T);
    h.wrap({ tags: [["g", "gone"], ["mls", "welcome"]], content: JSON.stringify({ type: "mls_welcome", welcome: "W" }) }, ALICE);
    h.wrap(
      {
        tags: [["g", "gone"], ["mls", "resync_request"]],
        content: JSON.stringify({ type: "mls_resync_request", groupId: "gone", keyPackage: "K" }),
      },
      ALICE,
    );
    await h.idle();
    expect(h.processWelcome).not.toHaveBeenCalled();
    expect(h.handleResyncRequest).not.toHaveBeenCalled();
    expect(await h.db.dbGetAllGroups()).toEqual([]);
  });
});

describe("Welcomes", () => {
  const welcome = (groupId: string | null, w: string | undefined = "W1") => ({
    tags: groupId ? [["g", groupId], ["mls", "welcome"]] : [["mls", "welcome"]],
    content: JSON.stringify({ type: "mls_welcome", welcome: w, commit: "C" }),
  });
  /** A harness with a stored DM with Alice under the id "g1". */
  async function withDm() {
    const h = await harness();
    await h.db.dbCreateGroup("Chat with Alice", ALICE, false, "g1");
    return h;
  }

  it("joins, then retries pending messages, then publishes a fresh key package", async () => {
    const h = await withDm();
    h.wrap(welcome("g1"), ALICE);
    await h.idle();
    expect(h.processWelcome).toHaveBeenCalledWith("g1", "W1", { replaceActiveGroup: true });
    expect(h.order).toEqual(["processWelcome", "reprocess g1", "publishKeyPackage"]);
    expect(h.publishKeyPackage).toHaveBeenCalledWith(me.sk);
    expect(await h.db.dbGetAllUsers()).toEqual([]);
  });

  it("the key package that a join owes is published once the events waiting behind the Welcome are processed", async () => {
    const h = await withDm();
    await h.db.dbCreateGroup("Chat with Bob", BOB, false, "g2");
    const error = vi.spyOn(logger, "error");
    h.publishKeyPackage.mockImplementationOnce(async () => {
      h.order.push("publishKeyPackage");
      return { success: false, error: "no relay accepted" };
    });
    const store = h.db.dbCreateMessage.bind(h.db);
    vi.spyOn(h.db, "dbCreateMessage").mockImplementation(async (...args) => {
      h.order.push("store " + args[0]);
      return store(...args);
    });
    h.wrap({ ...welcome("g1"), created_at: 1_700_000_000 }, ALICE);
    h.wrap({ ...welcome("g2", "W2"), created_at: 1_700_000_001 }, BOB);
    h.wrap({ tags: [["g", "g1"]], content: "first", created_at: 1_700_000_002 }, ALICE);
    await h.idle();
    // One publication per join, after the message: it did not wait for them.
    expect(h.order).toEqual([
      "processWelcome",
      "reprocess g1",
      "processWelcome",
      "reprocess g2",
      "store first",
      "publishKeyPackage",
      "publishKeyPackage",
    ]);
    expect(error).toHaveBeenCalledWith("[MessageSync] Failed to publish fresh KP after Welcome:", "no relay accepted");
  });

  it.each([
    ["without a conversation id", welcome(null)],
    ["without a welcome", welcome("g1", "")],
  ])("%s does nothing", async (_name, rumor) => {
    const h = await withDm();
    h.wrap(rumor, ALICE);
    await h.idle();
    expect(h.processWelcome).not.toHaveBeenCalled();
  });

  it("content that is not JSON is logged", async () => {
    const h = await harness();
    const error = vi.spyOn(logger, "error");
    h.wrap({ tags: [["g", "g1"], ["mls", "welcome"]], content: "{oops" }, ALICE);
    await h.idle();
    expect(error).toHaveBeenCalledWith("[MessageSync] Error processing Welcome:", expect.any(String));
  });

  it("a Welcome the engine skipped as a replay neither retries nor publishes", async () => {
    const h = await withDm();
    h.processWelcome.mockResolvedValueOnce({ success: true, data: [], skipped: true } as ServiceResult<unknown>);
    h.wrap(welcome("g1"), ALICE);
    await h.idle();
    expect(h.publishKeyPackage).not.toHaveBeenCalled();
  });

  it("a failed join is logged and publishes nothing", async () => {
    const h = await withDm();
    h.processWelcome.mockResolvedValueOnce({ success: false, error: "no matching key package" });
    h.wrap(welcome("g1"), ALICE);
    await h.idle();
    expect(h.publishKeyPackage).not.toHaveBeenCalled();
  });

  it("for a stored DM: taken from its peer (replacing an active group), refused from anyone else", async () => {
    const h = await harness();
    await h.db.dbCreateGroup("Chat with Alice", ALICE, false, "dm");
    h.wrap(welcome("dm", "from-carol"), CAROL);
    h.wrap(welcome("dm", "from-alice"), ALICE);
    await h.idle();
    expect(h.processWelcome.mock.calls).toEqual([["dm", "from-alice", { replaceActiveGroup: true }]]);
  });

  it("for a stored group: taken from its creator only, never from another member it lists nor from anyone else", async () => {
    const h = await harness();
    h.wrap({ tags: [["g", "team"], ["group_members", ALICE, me.pk, BOB]], content: "hello" }, ALICE);
    await h.idle();
    h.wrap(welcome("team", "from-carol"), CAROL);
    await h.idle();
    h.wrap(welcome("team", "from-bob"), BOB);
    await h.idle();
    h.wrap(welcome("team", "from-alice"), ALICE);
    await h.idle();
    expect(h.processWelcome.mock.calls).toEqual([["team", "from-alice", { replaceActiveGroup: true }]]);
  });

  it("a Welcome handled once is skipped at the next start; page storage keeps no contact key", async () => {
    const h = await withDm();
    const rumor = sealedRumor(welcome("g1"), ALICE);
    h.wrap(rumor, ALICE);
    await h.idle();
    const stored = h.page.getItem(PROCESSED_MEMBERSHIP_KEY) ?? "";
    expect(JSON.parse(stored)).toHaveLength(1);
    expect(stored).not.toContain(ALICE);
    const again = await h.restart();
    again.wrap(rumor, ALICE);
    await again.idle();
    expect(again.processWelcome).not.toHaveBeenCalled();
    expect(again.publishKeyPackage).not.toHaveBeenCalled();
  });

  it("marks of earlier builds that name the sender's key are dropped from page storage", async () => {
    const page = new MemoryStorage();
    page.setItem(PROCESSED_MEMBERSHIP_KEY, JSON.stringify([`${ALICE}:${"7".repeat(64)}`]));
    const h = await harness({ host: createFakeHost(), page, groups: new Set() });
    h.wrap({ tags: [["g", "x"], ["mls", "resync_request"]], content: JSON.stringify({ type: "mls_resync_request", groupId: "x", keyPackage: "KP" }) }, ALICE);
    await h.idle();
    const stored = page.getItem(PROCESSED_MEMBERSHIP_KEY) ?? "";
    expect(JSON.parse(stored)).toHaveLength(1);
    expect(stored).not.toContain(ALICE);
  });

  it("another sender's rumor sealed again is dropped; that sender's own Welcome is taken", async () => {
    const h = await withDm();
    await h.db.dbCreateGroup("Chat with Bob", BOB, false, "g2");
    const alices = sealedRumor(welcome("g1"), ALICE);
    h.wrap(alices, ALICE);
    await h.idle();
    const again = await h.restart();
    again.wrap(alices, BOB);
    again.wrap({ ...alices, tags: [["g", "g2"], ["mls", "welcome"]] }, BOB);
    again.wrap(welcome("g2"), BOB);
    await again.idle();
    expect(again.processWelcome.mock.calls).toEqual([["g2", "W1", { replaceActiveGroup: true }]]);
  });

  it("a Welcome that met an MLS state not yet started is tried again later", async () => {
    const h = await withDm();
    h.processWelcome.mockResolvedValueOnce({ success: false, error: "MLS not initialized. Call initialize() first." });
    const rumor = sealedRumor(welcome("g1"), ALICE);
    h.wrap(rumor, ALICE);
    await h.idle();
    const again = await h.restart();
    again.wrap(rumor, ALICE);
    await again.idle();
    expect(again.processWelcome).toHaveBeenCalledTimes(1);
  });

  it("with page storage cleared, a Welcome not newer than the one taken changes nothing; a newer one is joined", async () => {
    const T = 1_700_000_500;
    const h = await withDm();
    h.wrap({ created_at: T, ...welcome("g1", "first") }, ALICE);
    await h.idle();
    h.page.clear();
    const again = await h.restart();
    // Ids are the rumors' hashes: the same text at the same second is the same event.
    for (const [at, w] of [
      [T, "first"],
      [T - 60, "older"],
      [T, "same second, new id"],
      [T + 1, "newer"],
      [T + 1, "newer"],
    ] as const) {
      again.wrap({ created_at: at, ...welcome("g1", w) }, ALICE);
    }
    await again.idle();
    expect(again.processWelcome.mock.calls.map((c) => c[1])).toEqual(["same second, new id", "newer"]);
  });

  it("a Welcome refused for its sender leaves no mark", async () => {
    const h = await withDm();
    h.wrap(welcome("g1"), CAROL);
    await h.idle();
    expect(h.processWelcome).not.toHaveBeenCalled();
    expect(JSON.parse(h.page.getItem(PROCESSED_MEMBERSHIP_KEY) ?? "[]")).toEqual([]);
  });

  it("Welcomes and resync requests on the direct path are ignored; chat messages there are taken", async () => {
    const h = await withDm();
    h.direct({ pubkey: ALICE, ...welcome("g1") });
    h.direct({ pubkey: ALICE, tags: [["g", "g1"], ["mls", "resync_request"]], content: JSON.stringify({ type: "mls_resync_request", groupId: "g1", keyPackage: "KP" }) });
    h.direct({ pubkey: ALICE, tags: [["g", "g1"], ["encrypted", "none"]], content: "plain hello" });
    await h.idle();
    expect(h.processWelcome).not.toHaveBeenCalled();
    expect(h.handleResyncRequest).not.toHaveBeenCalled();
    expect((await allMessages(h, "g1")).map((m) => m.content)).toEqual(["plain hello"]);
  });
});

describe("Welcomes from senders without a conversation", () => {
  const welcome = (groupId: string, w = "W1") => ({
    tags: [["g", groupId], ["mls", "welcome"]],
    content: JSON.stringify({ type: "mls_welcome", welcome: w, commit: "C" }),
  });
  const chat = (groupId: string, extra: string[][] = []) => ({
    tags: [["g", groupId], ["encrypted", "mls"], ...extra],
    content: "ciphertext",
  });

  it("pushed out of the parked table, they make the stored wraps be read again at most once a minute, however many senders ask", async () => {
    const h = await harness();
    const senders = Array.from({ length: PARKED_WELCOME_LIMIT + 10 }, () => getPublicKey(generatePrivateKey()));
    for (const [i, s] of senders.entries()) h.wrap({ ...welcome(`s-${i}`), created_at: 1_700_000_000 + i }, s);
    await h.idle();
    const before = h.wrapSubscriptions();
    for (const [i, s] of senders.slice(0, 10).entries()) {
      h.wrap({ ...chat(`s-${i}`), created_at: 1_700_001_000 + i }, s);
      await h.idle();
      await new Promise((r) => setTimeout(r, 20));
    }
    expect(h.wrapSubscriptions() - before).toBe(1);
  });

  it("are parked, and joined when the sender's first message creates the conversation, before it is read", async () => {
    const h = await harness();
    h.decrypt.mockImplementation(async (g) => {
      h.order.push("decrypt");
      return h.groups.has(g) ? { success: true, data: "hello" } : { success: false, error: "Group not found" };
    });
    h.wrap(welcome("g1"), ALICE);
    await h.idle();
    expect(h.processWelcome).not.toHaveBeenCalled();
    expect(h.publishKeyPackage).not.toHaveBeenCalled();
    expect(await h.db.dbGetAllGroups()).toEqual([]);

    h.wrap(chat("g1"), ALICE);
    await h.idle();
    expect(h.processWelcome.mock.calls).toEqual([["g1", "W1", { replaceActiveGroup: true }]]);
    expect(h.order.filter((o) => o === "processWelcome" || o === "decrypt")).toEqual(["processWelcome", "decrypt"]);
    expect(await h.db.dbGetGroup("g1")).toMatchObject({ recipient_pubkey: ALICE, is_group: false });
    expect((await allMessages(h, "g1")).map((m) => [m.content, m.status])).toEqual([["hello", "received"]]);
    await vi.waitFor(() => expect(h.publishKeyPackage).toHaveBeenCalledTimes(1));
  });

  it("a flood keeps one per sender and a small total, the oldest dropped; nothing is joined or published", async () => {
    const h = await harness();
    const strangers = Array.from({ length: PARKED_WELCOME_LIMIT + 4 }, () => getPublicKey(generatePrivateKey()));
    for (const [i, s] of strangers.entries()) {
      for (let n = 0; n < 3; n++) h.wrap({ created_at: 1_700_000_000 + n, ...welcome(`g-${i}`, `W${i}-${n}`) }, s);
    }
    await h.idle();
    expect(h.processWelcome).not.toHaveBeenCalled();
    expect(h.publishKeyPackage).not.toHaveBeenCalled();

    // The first stranger's Welcome was dropped; the last one's newest is joined.
    h.wrap(chat("g-0"), strangers[0]);
    h.wrap(chat(`g-${strangers.length - 1}`), strangers.at(-1)!);
    await h.idle();
    expect(h.processWelcome.mock.calls.map((c) => c[1])).toEqual([`W${strangers.length - 1}-2`]);
  });

  it("a new contact's first encrypted message takes back the group set aside for it before it is read; a known group or a plain text does not", async () => {
    const h = await harness();
    h.groups.add("held");
    h.wrap({ tags: [["g", "dm-new"], ["encrypted", "mls"]], content: "CT", created_at: 1_700_000_000 }, CAROL);
    h.wrap({ tags: [["g", "held"], ["encrypted", "mls"]], content: "CT", created_at: 1_700_000_001 }, BOB);
    h.wrap({ tags: [["g", "plain"]], content: "hi", created_at: 1_700_000_002 }, ALICE);
    await h.idle();
    expect(h.takeBack.mock.calls).toEqual([["dm-new", CAROL]]);
    expect(h.order.indexOf("takeBack dm-new")).toBeLessThan(h.order.indexOf("decrypt"));
  });

  it("a new contact's Welcome kept while the marks cannot be read is not pushed out by a stranger's resync requests", async () => {
    const h = await harness();
    let readable = false;
    vi.spyOn(h.marks, "load").mockImplementation(async () => readable);
    h.wrap({ ...welcome("dm-c", "WC"), created_at: 1_700_000_000 }, CAROL);
    h.wrap({ tags: [["g", "dm-c"]], content: "hello", created_at: 1_700_000_001 }, CAROL);
    await h.idle();
    expect(h.processWelcome).not.toHaveBeenCalled();
    const stranger = keyOf("d");
    for (let i = 0; i < 600; i++) {
      const body = { type: "mls_resync_request", groupId: `x-${i}`, keyPackage: "KP" };
      h.wrap({ created_at: 1_700_000_100 + i, tags: [["g", "other"], ["mls", "resync_request"]], content: JSON.stringify(body) }, stranger);
    }
    await h.idle();
    readable = true;
    await vi.waitFor(() => expect(h.processWelcome.mock.calls.map((c) => [c[0], c[1]])).toEqual([["dm-c", "WC"]]), { timeout: 20_000 });
  }, 40_000);

  it("a group that came with Welcomes gets its conversation only from a message naming one of their senders; one Welcome is joined", async () => {
    const h = await harness();
    h.wrap(welcome("team", "from-alice"), ALICE);
    h.wrap(welcome("team", "from-carol"), CAROL);
    await h.idle();
    h.wrap(chat("team", [["group_members", BOB, me.pk], ["group_name", "Bob's now"]]), BOB);
    await h.idle();
    expect(await h.db.dbGetGroup("team")).toBeNull();
    h.wrap(chat("team", [["group_members", ALICE, me.pk, CAROL, BOB], ["group_name", "Team"]]), BOB);
    await h.idle();
    expect(await h.db.dbGetGroup("team")).toMatchObject({ name: "Team", is_group: true });
    expect(h.processWelcome).toHaveBeenCalledTimes(1);
  });

  it("the Welcome's sender is remembered across a restart: nobody else creates the joined group's conversation", async () => {
    const h = await harness();
    await h.marks.accept("welcome", "team", 1_700_000_000, "a".repeat(64), ALICE);
    const again = await h.restart();
    again.wrap(chat("team", [["group_members", CAROL, me.pk]]), CAROL);
    await again.idle();
    expect(await again.db.dbGetGroup("team")).toBeNull();
    again.wrap(chat("team", [["group_members", ALICE, me.pk, CAROL]]), ALICE);
    await again.idle();
    expect(await again.db.dbGetGroup("team")).not.toBeNull();
  });
});

describe("resync requests", () => {
  const request: ResyncRequest = { type: "mls_resync_request", groupId: "dm", keyPackage: "KP" };
  const rumor = (body: unknown = request, created_at = 1_700_000_000) => ({
    created_at,
    tags: [["g", "other"], ["mls", "resync_request"]],
    content: JSON.stringify(body),
  });

  it("are handed to the resync handler with the own key, the sender and the payload's group id", async () => {
    const h = await harness();
    h.wrap(rumor(), ALICE);
    await h.idle();
    expect(h.handleResyncRequest).toHaveBeenCalledWith(me.sk, me.pk, ALICE, request);
    expect(await h.db.dbGetAllGroups()).toEqual([]);
  });

  it("a handled request is not answered again at the next start, also with page storage cleared", async () => {
    const h = await harness();
    h.wrap(rumor(), ALICE);
    await h.idle();
    for (const clear of [false, true]) {
      if (clear) h.page.clear();
      const again = await h.restart();
      again.wrap(rumor(), ALICE);
      again.wrap(rumor(request, 1_699_999_000), ALICE);
      await again.idle();
      expect(again.handleResyncRequest).not.toHaveBeenCalled();
    }
  });

  it("a refused request is not remembered", async () => {
    const h = await harness();
    h.handleResyncRequest.mockResolvedValueOnce({ success: false, error: "Not the initiator for this group" });
    h.wrap(rumor(), ALICE);
    await h.idle();
    expect(JSON.parse(h.page.getItem(PROCESSED_MEMBERSHIP_KEY) ?? "[]")).toEqual([]);
    const again = await h.restart();
    again.wrap(rumor(), ALICE);
    await again.idle();
    expect(again.handleResyncRequest).toHaveBeenCalledTimes(1);
  });

  it("of a peer's requests waiting together only the newest is answered", async () => {
    const h = await harness();
    h.wrap(rumor({ ...request, keyPackage: "KP1" }, 1_700_000_001), ALICE);
    h.wrap(rumor({ ...request, keyPackage: "KP3" }, 1_700_000_003), ALICE);
    h.wrap(rumor({ ...request, keyPackage: "KP2" }, 1_700_000_002), ALICE);
    h.wrap(rumor({ ...request, groupId: "dm-2", keyPackage: "KP4" }, 1_700_000_000), ALICE);
    await h.idle();
    expect(h.handleResyncRequest.mock.calls.map((c) => (c[3] as ResyncRequest).keyPackage)).toEqual(["KP4", "KP3"]);
  });

  it("a request without a group id is dropped", async () => {
    const h = await harness();
    h.wrap(rumor({ type: "mls_resync_request", keyPackage: "KP" }), ALICE);
    await h.idle();
    expect(h.handleResyncRequest).not.toHaveBeenCalled();
  });
});

describe("reprocessPendingMessages", () => {
  async function pending(h: Harness, n = 1) {
    const user = await h.db.dbCreateUser(ALICE, "Alice");
    const conv = await h.db.dbCreateGroup("Chat", ALICE, false, "g1");
    const ids: string[] = [];
    for (let i = 0; i < n; i++) {
      const m = await h.db.dbCreateMessage("CT" + i, user.id, conv.id, "decryption_pending", 21000, null, 1000 + i);
      ids.push(m.id);
    }
    return ids;
  }
  const fail = (error: string) => ({ success: false, error });

  it.each([
    ["success at the first try", [{ success: true, data: "plain" }], "plain", "received"],
    ["three WrongEpoch failures", [fail("WrongEpoch"), fail("WrongEpoch"), fail("x: WrongEpoch")], UNDECRYPTABLE_TEXT, "decryption_failed"],
    ["three AeadError failures", [fail("AeadError"), fail("AeadError"), fail("AeadError")], UNDECRYPTABLE_TEXT, "decryption_failed"],
    ["three UnableToDecrypt failures", [fail("a"), fail("b"), fail("UnableToDecrypt")], UNDECRYPTABLE_TEXT, "decryption_failed"],
    ["two failures", [fail("WrongEpoch"), fail("WrongEpoch")], "CT0", "decryption_pending"],
    ["three failures of another kind", [fail("Busy"), fail("Busy"), fail("Busy")], "CT0", "decryption_pending"],
    ["a third other failure, then a permanent one", [fail("Busy"), fail("Busy"), fail("Busy"), fail("AeadError")], UNDECRYPTABLE_TEXT, "decryption_failed"],
    ["success at the third try", [fail("WrongEpoch"), fail("WrongEpoch"), { success: true, data: "late" }], "late", "received"],
    ["success without data", [{ success: true, data: "" }], "CT0", "decryption_pending"],
  ])("%s", async (_name, answers, content, status) => {
    const h = await harness();
    vi.spyOn(logger, "warn");
    const [id] = await pending(h);
    for (const a of answers) {
      h.decrypt.mockResolvedValueOnce({ ...a });
      await h.sync.reprocessPendingMessages("g1");
    }
    const [m] = await allMessages(h, "g1");
    expect(m).toMatchObject({ id, content, status });
    expect(h.sync.decryptRetryCounts.has(id)).toBe(status === "decryption_pending");
  });

  it("gives up with the logged warning naming count, id and error", async () => {
    const h = await harness();
    const warn = vi.spyOn(logger, "warn");
    const [id] = await pending(h);
    h.decrypt.mockResolvedValue(fail("WrongEpoch"));
    for (let i = 0; i < 3; i++) await h.sync.reprocessPendingMessages("g1");
    expect(warn).toHaveBeenCalledWith("[MessageSync] Retry", 1, "failed (will try again):", "WrongEpoch");
    expect(warn).toHaveBeenCalledWith(
      "[MessageSync] Permanently undecryptable (session reset) after",
      3,
      "retries:",
      id,
      "WrongEpoch",
    );
  });

  it("tries the messages oldest first, one at a time; a thrown failure leaves the count", async () => {
    const h = await harness();
    vi.spyOn(logger, "error");
    const ids = await pending(h, 3);
    h.decrypt
      .mockResolvedValueOnce({ success: true, data: "p0" })
      .mockRejectedValueOnce(new Error("fault"))
      .mockResolvedValueOnce({ success: true, data: "p2" });
    await h.sync.reprocessPendingMessages("g1");
    expect(h.decrypt.mock.calls.map((c) => c[1])).toEqual(["CT0", "CT1", "CT2"]);
    expect((await allMessages(h, "g1")).map((m) => m.status)).toEqual(["received", "decryption_pending", "received"]);
    expect(h.sync.decryptRetryCounts.has(ids[1])).toBe(false);
  });

  it("messages of one second read late are shown in the order of their generations; other times stay", async () => {
    const h = await harness();
    const user = await h.db.dbCreateUser(ALICE, "Alice");
    const conv = await h.db.dbCreateGroup("Chat", ALICE, false, "g1");
    const second = 1_700_000_000_000;
    // Arrived in this order; written as generations 2, 0 and 1. The last has a time of its own.
    for (const [i, at] of [[0, second], [1, second], [2, second], [3, second + 500]] as const) {
      await h.db.dbCreateMessage("CT" + i, user.id, conv.id, "decryption_pending", 21000, null, at);
    }
    for (const [data, generation] of [["p0", 2], ["p1", 0], ["p2", 1], ["p3", 7]] as const) {
      h.decrypt.mockResolvedValueOnce({ success: true, data, generation });
    }
    await h.sync.reprocessPendingMessages("g1");
    const shown = await allMessages(h, "g1");
    expect(shown.map((m) => m.content)).toEqual(["p1", "p2", "p0", "p3"]);
    expect(shown.map((m) => Math.floor(m.created_at / 1000) * 1000)).toEqual([second, second, second, second]);
    expect(shown[3].created_at).toBe(second + 500);
  });

  it("fails when the pending messages cannot be read", async () => {
    const h = await harness();
    h.host.db.failCommand("db_get_pending_messages", "Database not initialized");
    await expect(h.sync.reprocessPendingMessages("g1")).rejects.toThrow("Database not initialized");
  });
});

describe("syncSenderProfile", () => {
  it.each([
    ["no profile", null, "User aaaaaaaa", null, "DM: aaaaaaaa"],
    ["an empty name", { name: "" }, "User aaaaaaaa", null, "DM: aaaaaaaa"],
    ["a name and a picture", { name: "Alice", picture: "https://p/a.png" }, "Alice", "https://p/a.png", "Chat with Alice"],
    ["a name without a picture field", { name: "Alice" }, "Alice", null, "Chat with Alice"],
  ])("%s", async (_name, profile, name, picture, convName) => {
    const h = await harness();
    h.fetchProfile.mockResolvedValue(profile);
    h.wrap({ tags: [["g", "c"]], content: "x" }, ALICE);
    await h.idle();
    await h.sync.syncSenderProfile(ALICE);
    // The sync started by the message itself may still be renaming.
    await vi.waitFor(async () => {
      expect(await h.db.dbGetUserByPubkey(ALICE)).toMatchObject({ name, picture });
      expect((await h.db.dbGetGroup("c"))?.name).toBe(convName);
    });
  });

  it("the same name and picture change nothing; a new name renames the conversation again", async () => {
    const h = await harness();
    h.fetchProfile.mockResolvedValue({ name: "Alice", picture: "p" });
    await h.db.dbCreateUser(ALICE, "User aaaaaaaa");
    await h.db.dbCreateGroup("Chat with Old", ALICE, false, "c");
    await h.db.dbCreateGroup("Holiday plans", ALICE, false, "d");
    await h.sync.syncSenderProfile(ALICE);
    const writes = () => h.host.db.calls.filter((c) => c.command.startsWith("db_update")).length;
    const after = writes();
    await h.sync.syncSenderProfile(ALICE);
    expect(writes()).toBe(after);
    h.fetchProfile.mockResolvedValue({ name: "Alicia", picture: "p" });
    await h.sync.syncSenderProfile(ALICE);
    expect((await h.db.dbGetGroup("c"))?.name).toBe("Chat with Alicia");
    expect((await h.db.dbGetGroup("d"))?.name).toBe("Holiday plans");
  });

  it("a failing fetch is logged and never raised", async () => {
    const h = await harness();
    const error = vi.spyOn(logger, "error");
    h.fetchProfile.mockRejectedValue(new Error("relay down"));
    await expect(h.sync.syncSenderProfile(ALICE)).resolves.toBeUndefined();
    expect(error).toHaveBeenCalledWith("[MessageSync] Profile sync failed:", "relay down");
  });
});

describe("start and stop", () => {
  it("fails with the hex error before subscribing on an odd secret key", async () => {
    const h = await harness();
    expect(() => h.sync.startMessageSync({ myPublicKey: me.pk, privateKey: "abc" })).toThrow("Invalid hex string");
  });

  it("auto-initializes MLS with the own public key's bytes before processing", async () => {
    const host = createFakeHost();
    const db = createDatabaseClient(host);
    await db.dbInit("11".repeat(32));
    const initialize = vi.fn(async () => ({ success: true }));
    const sync = new MessageSync({
      db,
      mls: {
        isInitialized: async () => false,
        initialize,
        hasGroup: async () => false,
        runExclusive: (job) =>
          job({ hasGroup: async () => false, decryptMessageDeferred: async () => ({ success: false }) } as unknown as MlsOperations),
        writeDeferred: async () => undefined,
      },
      membership: { processWelcome: vi.fn(), publishKeyPackage: vi.fn() },
      resync: { handleResyncRequest: vi.fn() },
      registry: new DeletedGroupsRegistry({ getStorageBackend: () => host.vault.backend(), mls: { hasGroup: () => false, removeGroup: async () => ({ success: true }) } }),
      relays: { subscribeWrapped: () => () => undefined, subscribe: () => () => undefined, fetchProfile: async () => null },
      pageStorage: new MemoryStorage(),
    });
    await sync.processIncomingEvent({ content: "x", tags: [["g", "c"]], pubkey: ALICE, id: "1".repeat(64) }, me.sk);
    const bytes = (initialize.mock.calls[0] as unknown[])[0] as Uint8Array;
    expect(Buffer.from(bytes).toString("hex")).toBe(me.pk);
    expect(messagesOf).toBeDefined();
  });
});
