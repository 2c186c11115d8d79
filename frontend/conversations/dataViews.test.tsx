// @vitest-environment jsdom
import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createFakeHost } from "../tests/fake-host";
import { logger } from "../vault/logger";
import { createDatabaseClient, type ConversationRow, type DataChangeEvent, type Group, type GroupMember, type Message, type User } from "./database";
import {
  DataViewsProvider,
  RELOAD_GAP_MS,
  useGroup,
  useGroupMembers,
  useGroups,
  useMessages,
  useUserByPubkey,
  type DataViewsSource,
} from "./dataViews";

type Call = { method: keyof Omit<DataViewsSource, "subscribeDataChanges">; arg?: string };

interface Deferred {
  call: Call;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

/** A database client double: every read waits until the test answers it. */
function fakeSource() {
  const listeners = new Set<(e: DataChangeEvent) => void>();
  const pending: Deferred[] = [];
  const calls: Call[] = [];
  const read =
    (method: Call["method"]) =>
    (arg?: string): Promise<never> => {
      const call = { method, arg };
      calls.push(call);
      return new Promise((resolve, reject) => pending.push({ call, resolve, reject }));
    };
  const source: DataViewsSource = {
    subscribeDataChanges(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    dbGetGroupsWithLastMessage: read("dbGetGroupsWithLastMessage"),
    dbGetMessages: read("dbGetMessages"),
    dbGetGroup: read("dbGetGroup"),
    dbGetGroupMembers: read("dbGetGroupMembers"),
    dbGetUserByPubkey: read("dbGetUserByPubkey"),
  };
  return {
    source,
    calls,
    pending,
    listeners,
    emit(event: DataChangeEvent) {
      act(() => {
        for (const l of [...listeners]) l(event);
      });
    },
    /** Answers the oldest unanswered read, once there is one (a reload may wait its turn). */
    async answer(value: unknown) {
      await vi.waitFor(() => expect(pending.length).toBeGreaterThan(0), { timeout: 2000 });
      const d = pending.shift();
      if (!d) throw new Error("no read in flight");
      await act(async () => {
        d.resolve(value);
      });
      return d.call;
    },
    async fail(error: unknown) {
      await vi.waitFor(() => expect(pending.length).toBeGreaterThan(0), { timeout: 2000 });
      const d = pending.shift();
      if (!d) throw new Error("no read in flight");
      await act(async () => {
        d.reject(error);
      });
    },
  };
}

function wrapperFor(source: DataViewsSource) {
  return ({ children }: { children?: ReactNode }) => <DataViewsProvider db={source}>{children}</DataViewsProvider>;
}

const A = "conv-a";
const B = "conv-b";
const KEY = "ab".repeat(32);

const group = (id: string, name = "Chat"): Group => ({
  id,
  name,
  recipient_pubkey: null,
  encrypted_state: null,
  is_group: false,
  created_at: 1,
});
const message = (id: string, groupId = A): Message => ({
  id,
  content: "hi",
  author_id: "u",
  group_id: groupId,
  created_at: 1,
  status: "received",
  kind: 21000,
  nostr_event_id: null,
});
const member = (id: string, groupId = A): GroupMember => ({ id, group_id: groupId, user_id: "u", role: "member", created_at: 1 });
const user = (name: string): User => ({ id: "u", public_key: KEY, name, picture: null, created_at: 1 });
const row = (id: string): ConversationRow => ({
  id,
  name: "Chat",
  recipient_pubkey: null,
  is_group: false,
  created_at: 1,
  last_message_content: null,
  last_message_at: null,
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const EVENTS: [string, DataChangeEvent][] = [
  ["users_changed", { type: "users_changed" }],
  ["groups_changed", { type: "groups_changed" }],
  ["members_changed A", { type: "members_changed", groupId: A }],
  ["members_changed B", { type: "members_changed", groupId: B }],
  ["messages_changed A", { type: "messages_changed", groupId: A }],
  ["messages_changed B", { type: "messages_changed", groupId: B }],
  ["messages_changed (update)", { type: "messages_changed", groupId: "" }],
];

// Which events make which view (showing conversation A, or the key) load again.
const VIEWS: [string, () => unknown, Call["method"], string[]][] = [
  [
    "useGroups",
    () => useGroups(),
    "dbGetGroupsWithLastMessage",
    ["groups_changed", "messages_changed A", "messages_changed B", "messages_changed (update)"],
  ],
  ["useMessages", () => useMessages(A), "dbGetMessages", ["messages_changed A", "messages_changed (update)"]],
  ["useGroup", () => useGroup(A), "dbGetGroup", ["groups_changed"]],
  ["useGroupMembers", () => useGroupMembers(A), "dbGetGroupMembers", ["members_changed A"]],
  ["useUserByPubkey", () => useUserByPubkey(KEY), "dbGetUserByPubkey", ["users_changed"]],
];

describe("reload matrix", () => {
  for (const [name, hook, method, reloadsOn] of VIEWS) {
    for (const [eventName, event] of EVENTS) {
      const expected = reloadsOn.includes(eventName);
      it(`${name} ${expected ? "reloads" : "ignores"} ${eventName}`, async () => {
        const db = fakeSource();
        renderHook(hook, { wrapper: wrapperFor(db.source) });
        expect(db.calls).toHaveLength(1);
        expect(db.calls[0].method).toBe(method);
        await db.answer(null);
        db.emit(event);
        expect(db.calls).toHaveLength(expected ? 2 : 1);
        if (expected) expect(db.calls[1]).toEqual(db.calls[0]);
      });
    }
  }

  it("events during a load are answered by one more load after it, whose value stays", async () => {
    const db = fakeSource();
    const view = renderHook(() => useGroups(), { wrapper: wrapperFor(db.source) });
    // A burst of a hundred changes while the first load runs.
    for (let i = 0; i < 100; i++) db.emit(i % 2 ? { type: "groups_changed" } : { type: "messages_changed", groupId: B });
    expect(db.calls).toHaveLength(1);
    await db.answer([row("first")]);
    expect(view.result.current).toEqual([row("first")]);
    await vi.waitFor(() => expect(db.calls).toHaveLength(2));
    await db.answer([row("after the burst")]);
    expect(view.result.current).toEqual([row("after the burst")]);
    expect(db.calls).toHaveLength(2);
    // Changes right after a reload wait for the gap and are loaded once; so
    // is one after a failed load.
    const ended = Date.now();
    db.emit({ type: "groups_changed" });
    db.emit({ type: "groups_changed" });
    expect(db.calls).toHaveLength(2);
    await vi.waitFor(() => expect(db.calls).toHaveLength(3));
    expect(Date.now() - ended).toBeGreaterThanOrEqual(RELOAD_GAP_MS - 5);
    db.emit({ type: "groups_changed" });
    await db.fail(new Error("busy"));
    await vi.waitFor(() => expect(db.calls).toHaveLength(4));
    await db.answer([row("latest")]);
    expect(view.result.current).toEqual([row("latest")]);
    expect(db.calls).toHaveLength(4);
  });
});

describe("values", () => {
  it("initial values before the first load, then the loaded ones", async () => {
    const db = fakeSource();
    const wrapper = wrapperFor(db.source);
    const groups = renderHook(() => useGroups(), { wrapper });
    const messages = renderHook(() => useMessages(A), { wrapper });
    const conv = renderHook(() => useGroup(A), { wrapper });
    const members = renderHook(() => useGroupMembers(A), { wrapper });
    const peer = renderHook(() => useUserByPubkey(KEY), { wrapper });
    expect(groups.result.current).toEqual([]);
    expect(messages.result.current).toEqual([]);
    expect(conv.result.current).toBeNull();
    expect(members.result.current).toEqual([]);
    expect(peer.result.current).toBeNull();

    await db.answer([row(A)]);
    await db.answer([message("m1")]);
    await db.answer(group(A));
    await db.answer([member("r1")]);
    await db.answer(user("Alice"));
    expect(groups.result.current).toEqual([row(A)]);
    expect(messages.result.current).toEqual([message("m1")]);
    expect(conv.result.current).toEqual(group(A));
    expect(members.result.current).toEqual([member("r1")]);
    expect(peer.result.current).toEqual(user("Alice"));
  });

  it("an empty parameter loads nothing and listens to nothing", () => {
    const db = fakeSource();
    const wrapper = wrapperFor(db.source);
    const messages = renderHook(() => useMessages(""), { wrapper });
    const conv = renderHook(() => useGroup(""), { wrapper });
    const members = renderHook(() => useGroupMembers(""), { wrapper });
    const peer = renderHook(() => useUserByPubkey(""), { wrapper });
    for (const [, event] of EVENTS) db.emit(event);
    expect(db.calls).toEqual([]);
    expect(db.listeners.size).toBe(0);
    expect(messages.result.current).toEqual([]);
    expect(conv.result.current).toBeNull();
    expect(members.result.current).toEqual([]);
    expect(peer.result.current).toBeNull();
  });

  it("a deleted conversation becomes null; its members view keeps its rows", async () => {
    const db = fakeSource();
    const wrapper = wrapperFor(db.source);
    const conv = renderHook(() => useGroup(A), { wrapper });
    const members = renderHook(() => useGroupMembers(A), { wrapper });
    await db.answer(group(A));
    await db.answer([member("r1")]);
    db.emit({ type: "groups_changed" });
    await db.answer(null);
    expect(conv.result.current).toBeNull();
    expect(members.result.current).toEqual([member("r1")]);
    expect(db.pending).toHaveLength(0);
  });

  it("a user view gives the record after the write that creates the user", async () => {
    const db = fakeSource();
    const peer = renderHook(() => useUserByPubkey(KEY), { wrapper: wrapperFor(db.source) });
    await db.answer(null);
    expect(peer.result.current).toBeNull();
    db.emit({ type: "users_changed" });
    await db.answer(user("Bob"));
    expect(peer.result.current).toEqual(user("Bob"));
  });

  it("a failed load keeps the value, logs the tagged failure and the next event tries again", async () => {
    const db = fakeSource();
    const error = vi.spyOn(logger, "error");
    const messages = renderHook(() => useMessages(A), { wrapper: wrapperFor(db.source) });
    await db.fail("Database not initialized");
    expect(messages.result.current).toEqual([]);
    expect(error).toHaveBeenCalledWith("[useMessages]", "Failed to load:", "Database not initialized");
    db.emit({ type: "messages_changed", groupId: A });
    await db.answer([message("m1")]);
    expect(messages.result.current).toEqual([message("m1")]);
    db.emit({ type: "messages_changed", groupId: "" });
    await db.fail(new Error("gone"));
    expect(messages.result.current).toEqual([message("m1")]);
  });

  it.each<[string, () => unknown]>([
    ["[useGroups]", () => useGroups()],
    ["[useGroup]", () => useGroup(A)],
    ["[useGroupMembers]", () => useGroupMembers(A)],
    ["[useUserByPubkey]", () => useUserByPubkey(KEY)],
  ])("%s logs its own tag on failure", async (tag, hook) => {
    const db = fakeSource();
    const error = vi.spyOn(logger, "error");
    renderHook(hook, { wrapper: wrapperFor(db.source) });
    await db.fail("Database not initialized");
    expect(error).toHaveBeenCalledWith(tag, "Failed to load:", "Database not initialized");
  });

  it("outside a provider a view fails with a clear text", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => renderHook(() => useGroups())).toThrow(/DataViewsProvider/);
  });
});

describe("parameter changes", () => {
  it("keeps the previous conversation's data until the new one's load completes", async () => {
    const db = fakeSource();
    const view = renderHook(({ id }) => useMessages(id), { wrapper: wrapperFor(db.source), initialProps: { id: A } });
    await db.answer([message("a1")]);
    view.rerender({ id: B });
    expect(view.result.current).toEqual([message("a1")]);
    expect(db.calls[1]).toEqual({ method: "dbGetMessages", arg: B });
    await db.answer([message("b1", B)]);
    expect(view.result.current).toEqual([message("b1", B)]);
  });

  it("a load for a parameter that is no longer current is ignored", async () => {
    const db = fakeSource();
    const view = renderHook(({ id }) => useGroup(id), { wrapper: wrapperFor(db.source), initialProps: { id: A } });
    view.rerender({ id: B });
    // B's load completes first, A's (older, no longer shown) afterwards.
    const second = db.pending.splice(1, 1)[0];
    await act(async () => second.resolve(group(B, "B")));
    expect(view.result.current).toEqual(group(B, "B"));
    await db.answer(group(A, "A"));
    expect(view.result.current).toEqual(group(B, "B"));
  });


  it("stops listening to the old parameter after a change and to everything after unmount", async () => {
    const db = fakeSource();
    const view = renderHook(({ id }) => useGroupMembers(id), {
      wrapper: wrapperFor(db.source),
      initialProps: { id: A },
    });
    view.rerender({ id: B });
    expect(db.listeners.size).toBe(1);
    await db.answer([]);
    await db.answer([]);
    db.emit({ type: "members_changed", groupId: A });
    expect(db.calls.map((c) => c.arg)).toEqual([A, B]);
    db.emit({ type: "members_changed", groupId: B });
    expect(db.calls.map((c) => c.arg)).toEqual([A, B, B]);
    view.unmount();
    expect(db.listeners.size).toBe(0);
  });

  it("an empty parameter after a real one keeps the last value and stops loading", async () => {
    const db = fakeSource();
    const view = renderHook(({ key }) => useUserByPubkey(key), {
      wrapper: wrapperFor(db.source),
      initialProps: { key: KEY },
    });
    await db.answer(user("Carol"));
    view.rerender({ key: "" });
    db.emit({ type: "users_changed" });
    expect(db.calls).toHaveLength(1);
    await waitFor(() => expect(view.result.current).toEqual(user("Carol")));
  });
});

describe("over the database client and the host's store", () => {
  it("each write through the client shows in the views that follow it", async () => {
    const host = createFakeHost();
    const db = createDatabaseClient(host);
    await db.dbInit("00".repeat(32));
    const wrapper = wrapperFor(db);
    const peer = renderHook(() => useUserByPubkey(KEY), { wrapper });
    const list = renderHook(() => useGroups(), { wrapper });
    const bob = await db.dbCreateUser(KEY, "Bob");
    await waitFor(() => expect(peer.result.current?.id).toBe(bob.id));
    const conv = await db.dbCreateGroup("Chat with Bob", KEY, false);
    const messages = renderHook(() => useMessages(conv.id), { wrapper });
    const members = renderHook(() => useGroupMembers(conv.id), { wrapper });
    await db.dbAddGroupMember(conv.id, bob.id);
    const sent = await db.dbCreateMessage("hello", bob.id, conv.id, "pending", 21000);
    await waitFor(() => expect(messages.result.current.map((m) => m.content)).toEqual(["hello"]));
    await waitFor(() => expect(members.result.current).toHaveLength(1));
    await waitFor(() => expect(list.result.current[0]?.last_message_content).toBe("hello"));
    await db.dbUpdateMessage(sent.id, null, "sent");
    await waitFor(() => expect(messages.result.current[0]?.status).toBe("sent"));
    await db.dbDeleteGroup(conv.id);
    await waitFor(() => expect(list.result.current).toEqual([]));
  });
});
