// The outbox's decisions with doubles of its parts: what is published again,
// what is encrypted anew, what is given up, and in which order.
import { describe, expect, it } from "vitest";
import type { Event } from "nostr-tools/pure";
import { RelayRefusal } from "../nostr/pool";
import { MemoryStorage, pageStorageBackend } from "./storage";
import { createOutbox, OUTBOX_GIVE_UP_MS, type OutboxDeps } from "./outbox";
import type { Group, Message } from "./database";
import { quietLogger } from "../tests/engines";

const ME = "1".repeat(64);
const SK = "a".repeat(63) + "1";
const PEER = "2".repeat(64);

function parts() {
  const groups: Group[] = [{ id: "g1", name: "Chat", recipient_pubkey: PEER, is_group: false, created_at: 0 } as Group];
  const messages: Message[] = [];
  let n = 0;
  const state = {
    epoch: 1,
    down: false,
    refuse: null as string | null,
    clock: 1_000_000,
    encryptFails: false,
    /** Texts whose next encryption fails (its state write refused). */
    failOnce: new Set<string>(),
    /** Ciphertexts carry the sender's generation: one more for each encryption, failed ones too. */
    numbered: false,
    generation: 0,
    /** Writes of the outbox record are refused. */
    outboxWritesFail: false,
    outboxWrites: 0,
  };
  const made: Event[] = [];
  const published: string[] = [];
  const openListeners = new Set<(url: string) => void>();
  const storage = new MemoryStorage();
  const deps: OutboxDeps = {
    db: {
      dbGetUserByPubkey: async (pk) => (pk === ME ? { id: "me", public_key: ME, name: "Me", picture: null, created_at: 0 } : null) as never,
      dbCreateUser: async () => ({ id: "me" }) as never,
      dbCreateMessage: async (content, authorId, groupId, status) => {
        const m = { id: `m${++n}`, content, author_id: authorId, group_id: groupId, status, created_at: state.clock } as Message;
        messages.push(m);
        return m;
      },
      dbUpdateMessage: async (id, _c, status) => {
        const m = messages.find((x) => x.id === id)!;
        if (status) m.status = status as Message["status"];
      },
      dbGetGroup: async (id) => groups.find((g) => g.id === id) ?? null,
      dbGetAllGroups: async () => groups,
      dbGetMessages: async (id) => messages.filter((m) => m.group_id === id),
      getGroupMemberPubkeys: async () => [ME, PEER],
    },
    mls: {
      hasGroup: async () => true,
      getGroupMemberCount: async () => ({ success: true, data: 2 }),
      encryptMessage: async (_g, text) => {
        const generation = ++state.generation;
        if (state.encryptFails || state.failOnce.delete(text)) {
          return { success: false, data: undefined, error: "Failed to save MLS state: disk full" };
        }
        const data = state.numbered ? `ct@${state.epoch}#${generation}:${text}` : `ct@${state.epoch}:${text}`;
        return { success: true, data, error: undefined };
      },
      exportGroupSecret: async () => ({ success: true, data: `secret-${state.epoch}`, error: undefined }),
    },
    relays: {
      async makeWrap(template) {
        const e = { id: `w${made.length + 1}`, content: template.content, kind: 1059, tags: [], pubkey: "", sig: "", created_at: 0 } as Event;
        made.push(e);
        return e;
      },
      async publishWrap(event) {
        if (state.refuse) throw new AggregateError([new RelayRefusal(state.refuse)]);
        if (state.down) throw new AggregateError([new Error("connection failure: refused")]);
        published.push(event.id);
      },
      onRelayOpen(listener) {
        openListeners.add(listener);
        return () => openListeners.delete(listener);
      },
    },
    storage: () => ({
      ...pageStorageBackend(storage),
      async setItem(key, value) {
        if (state.outboxWritesFail) throw new Error("disk full");
        state.outboxWrites++;
        storage.setItem(key, value);
      },
    }),
    clock: () => state.clock,
    logger: quietLogger,
    retryMs: [60_000],
  };
  const reopen = () => openListeners.forEach((l) => l("ws://relay"));
  return { deps, state, made, published, messages, storage, reopen };
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe("the outbox", () => {
  it("a deleted conversation's queued message is withdrawn: its wraps waiting for a relay connection never go out", async () => {
    const p = parts();
    // As the relay pool does: a publication waits for its connection to open, unless withdrawn.
    const held = new Map<string, { go: () => void; stop: () => void }>();
    p.deps.relays.publishWrap = (event) =>
      new Promise<void>((resolve, reject) =>
        held.set(event.id, {
          go: () => {
            p.published.push(event.id);
            resolve();
          },
          stop: () => reject(new Error("withdrawn before it was sent")),
        }),
      );
    p.deps.relays.withdrawWrap = (event) => {
      held.get(event.id)?.stop();
      held.delete(event.id);
    };
    const outbox = createOutbox(p.deps);
    await outbox.start({ myPublicKey: ME, privateKey: SK });
    await outbox.send("g1", "queued at the deletion", ME);
    for (let i = 0; i < 200 && held.size === 0; i++) await sleep(10);
    expect(held.size).toBe(1);

    outbox.withdraw("g1");
    expect(outbox.size()).toBe(0);
    // The connection opens.
    for (const h of held.values()) h.go();
    p.reopen();
    await sleep(50);
    expect(p.published).toEqual([]);
    outbox.stop();
  });

  it("a copy whose group changed while it waited is encrypted anew; its old wraps are never published", async () => {
    const p = parts();
    p.state.down = true;
    const outbox = createOutbox(p.deps);
    await outbox.start({ myPublicKey: ME, privateKey: SK });
    await outbox.send("g1", "hi", ME);
    await sleep(50);
    expect(p.made.map((e) => e.content)).toEqual(["ct@1:hi"]);
    p.state.epoch = 2;
    p.state.down = false;
    p.reopen();
    await outbox.whenEmpty();
    expect(p.made.map((e) => e.content)).toEqual(["ct@1:hi", "ct@2:hi"]);
    expect(p.published).toEqual(["w2"]);
    expect(p.messages.map((m) => m.status)).toEqual(["sent"]);
  });

  it("the same group: the stored wraps go out again as they are, at a later start too", async () => {
    const p = parts();
    p.state.down = true;
    const first = createOutbox(p.deps);
    await first.start({ myPublicKey: ME, privateKey: SK });
    await first.send("g1", "a", ME);
    await first.send("g1", "b", ME);
    await sleep(50);
    first.stop();
    p.state.down = false;
    const second = createOutbox(p.deps);
    expect(second.isQueued("m1")).toBe(true); // not read yet: it may be on its way
    await second.start({ myPublicKey: ME, privateKey: SK });
    expect(second.size()).toBe(2);
    await second.whenEmpty();
    expect(p.published).toEqual(["w1", "w2"]);
    expect(p.made.map((e) => e.content)).toEqual(["ct@1:a", "ct@1:b"]);
    expect(second.isQueued("m1")).toBe(false);
  });

  it.each([
    ["a refusal", { refuse: "blocked: no" }, "failed"],
    ["a rate limit", { refuse: "rate-limited: slow down" }, "queued"],
    ["a duplicate", { refuse: "duplicate: have it" }, "sent"],
    ["no relay", { down: true }, "queued"],
    ["a failed state write", { encryptFails: true }, "queued"],
  ] as const)("%s: the copy is %s", async (_n, how, expected) => {
    const p = parts();
    Object.assign(p.state, how);
    const outbox = createOutbox(p.deps);
    await outbox.start({ myPublicKey: ME, privateKey: SK });
    const id = await outbox.send("g1", "x", ME);
    await sleep(50);
    const got = outbox.isQueued(id) ? "queued" : p.messages[0].status === "sent" ? "sent" : "failed";
    expect(got).toBe(expected);
    if (expected === "failed") expect(p.messages[0].status).toBe("pending");
    if ("encryptFails" in how) expect(p.made).toEqual([]);
    outbox.stop();
  });

  it("made ahead of the publication: a message made anew puts the later ones' unpublished wraps after it, so ciphertexts go out in the order made", async () => {
    const p = parts();
    p.state.numbered = true;
    p.state.failOnce.add("a");
    const outbox = createOutbox(p.deps);
    await outbox.start({ myPublicKey: ME, privateKey: SK });
    await Promise.all([outbox.send("g1", "a", ME), outbox.send("g1", "b", ME)]);
    await sleep(50);
    // "b" was encrypted behind "a", whose state write failed.
    expect(p.made.map((e) => e.content)).toEqual(["ct@1#2:b"]);
    expect(p.published).toEqual([]);
    p.reopen();
    await outbox.whenEmpty();
    expect(p.made.map((e) => e.content)).toEqual(["ct@1#2:b", "ct@1#3:a", "ct@1#4:b"]);
    expect(p.published).toEqual(["w2", "w3"]);
    expect(p.messages.map((m) => m.status)).toEqual(["sent", "sent"]);
  });

  it("written with the MLS state: the next write of the record follows the one under way into the store; each message goes out once its own write completed, in order", async () => {
    const p = parts();
    // A store that keeps its writes in order: it says when it holds one and lands them oldest first.
    const held: { text: string; land: (ok: boolean) => void }[] = [];
    p.deps.mls.encryptMessageDeferred = p.deps.mls.encryptMessage;
    p.deps.mls.writeWith = (_key, value, handedOver) =>
      new Promise<boolean>((land) => {
        held.push({ text: value(), land });
        handedOver?.();
      });
    const outbox = createOutbox(p.deps);
    await outbox.start({ myPublicKey: ME, privateKey: SK });
    await outbox.send("g1", "a", ME);
    await expect.poll(() => held.length).toBe(1);
    await outbox.send("g1", "b", ME);
    await expect.poll(() => held.length).toBe(2);
    expect(held[1].text).toContain('"w2"');
    expect(p.published).toEqual([]);
    held[0].land(true);
    await expect.poll(() => p.published).toEqual(["w1"]);
    await sleep(20);
    expect(p.published).toEqual(["w1"]);
    held[1].land(true);
    await outbox.whenEmpty();
    expect(p.published).toEqual(["w1", "w2"]);
    expect(p.messages.map((m) => m.status)).toEqual(["sent", "sent"]);
  });

  it("an outbox record that cannot be written: nothing is published until a write holding the wraps succeeded", async () => {
    const p = parts();
    p.state.outboxWritesFail = true;
    const outbox = createOutbox(p.deps);
    await outbox.start({ myPublicKey: ME, privateKey: SK });
    await outbox.send("g1", "kept back", ME);
    await sleep(50);
    p.reopen();
    await sleep(50);
    expect(p.made).toHaveLength(1);
    expect(p.published).toEqual([]);
    p.state.outboxWritesFail = false;
    p.reopen();
    await outbox.whenEmpty();
    expect(p.published).toEqual(["w1"]);
    expect(p.storage.getItem("zelvor_outbox")).toContain('"w1"');
  });

  it("a sent copy still in the record is not sent again at the next start, even in a changed group", async () => {
    const p = parts();
    const first = createOutbox(p.deps);
    await first.start({ myPublicKey: ME, privateKey: SK });
    await first.send("g1", "once", ME);
    await first.whenEmpty();
    first.stop();
    p.state.epoch = 2;
    const next = createOutbox(p.deps);
    await next.start({ myPublicKey: ME, privateKey: SK });
    expect(next.size()).toBe(0);
    await sleep(50);
    expect(p.made).toHaveLength(1);
    expect(p.published).toEqual(["w1"]);
  });

  it("gives up after its bound, and a start does not queue the given-up copy again", async () => {
    const p = parts();
    p.state.down = true;
    const outbox = createOutbox(p.deps);
    await outbox.start({ myPublicKey: ME, privateKey: SK });
    await outbox.send("g1", "old", ME);
    await sleep(50);
    p.state.clock += OUTBOX_GIVE_UP_MS + 1;
    p.reopen();
    await outbox.whenEmpty();
    expect(p.messages[0].status).toBe("pending");
    outbox.stop();
    const next = createOutbox(p.deps);
    await next.start({ myPublicKey: ME, privateKey: SK });
    expect(next.size()).toBe(0);
  });

  it("a pending copy stored without its entry (a crash between the two) is queued at the next start, oldest first", async () => {
    const p = parts();
    await p.deps.db.dbCreateMessage("lost one", "me", "g1", "pending", 21000);
    p.state.clock += 1000;
    await p.deps.db.dbCreateMessage("lost two", "me", "g1", "pending", 21000);
    const outbox = createOutbox(p.deps);
    await outbox.start({ myPublicKey: ME, privateKey: SK });
    await outbox.whenEmpty();
    expect(p.made.map((e) => e.content)).toEqual(["ct@1:lost one", "ct@1:lost two"]);
    expect(p.messages.map((m) => m.status)).toEqual(["sent", "sent"]);
  });

  it("pending copies found at a start cost no write of the record until their wraps are made", async () => {
    const p = parts();
    await p.deps.db.dbCreateMessage("found again", "me", "g1", "pending", 21000);
    p.state.encryptFails = true;
    const outbox = createOutbox(p.deps);
    await outbox.start({ myPublicKey: ME, privateKey: SK });
    await sleep(50);
    expect(outbox.size()).toBe(1);
    expect(p.state.outboxWrites).toBe(0);
    p.state.encryptFails = false;
    p.reopen();
    await outbox.whenEmpty();
    expect(p.state.outboxWrites).toBe(1);
    expect(p.published).toEqual(["w1"]);
  });

  it("an unreadable record loses nothing: the pending copies are found in the database", async () => {
    const p = parts();
    await p.deps.db.dbCreateMessage("kept", "me", "g1", "pending", 21000);
    p.storage.setItem("zelvor_outbox", "{not json");
    const outbox = createOutbox(p.deps);
    await outbox.start({ myPublicKey: ME, privateKey: SK });
    await outbox.whenEmpty();
    expect(p.published).toEqual(["w1"]);
  });
});
