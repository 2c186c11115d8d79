import { beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeHost, type FakeHost } from "../tests/fake-host";
import { createDatabaseClient, DatabaseError, type DatabaseClient, type DataChangeEvent } from "./database";
import type { Logger } from "../vault/logger";

const PK_A = "a".repeat(64);
const PK_B = "b".repeat(64);

let clock = 1_700_000_000_000;
let host: FakeHost;
let db: DatabaseClient;
let events: DataChangeEvent[];

function quietLogger(): Logger & { errors: unknown[][] } {
  const errors: unknown[][] = [];
  return {
    errors,
    enable() {},
    disable() {},
    isEnabled: () => true,
    log() {},
    warn() {},
    error: (...items: unknown[]) => void errors.push(items),
  };
}

beforeEach(async () => {
  clock = 1_700_000_000_000;
  host = createFakeHost({ now: () => (clock += 1) });
  db = createDatabaseClient(host);
  await db.dbInit("k".repeat(64));
  events = [];
  db.subscribeDataChanges((e) => events.push(e));
  host.db.calls.length = 0;
});

const lastCall = () => host.db.calls.at(-1);

describe("wrappers: arguments sent and events emitted", () => {
  // Each case: what the caller does, the command and exact argument map sent,
  // and the one event that follows (null for reads).
  type Case = [
    name: string,
    run: (ctx: { userId: string; groupId: string; messageId: string }) => Promise<unknown>,
    command: string,
    args: (ctx: { userId: string; groupId: string; messageId: string }) => Record<string, unknown>,
    event: ((ctx: { groupId: string }) => DataChangeEvent) | null,
  ];
  const cases: Case[] = [
    ["dbCreateUser without a name", () => db.dbCreateUser(PK_B), "db_create_user", () => ({ publicKey: PK_B, name: null, picture: null }), () => ({ type: "users_changed" })],
    ["dbCreateUser with a name", () => db.dbCreateUser(PK_B, "Bob"), "db_create_user", () => ({ publicKey: PK_B, name: "Bob", picture: null }), () => ({ type: "users_changed" })],
    ["dbGetUser", (c) => db.dbGetUser(c.userId), "db_get_user", (c) => ({ id: c.userId }), null],
    ["dbGetUserByPubkey", () => db.dbGetUserByPubkey(PK_A), "db_get_user_by_pubkey", () => ({ publicKey: PK_A }), null],
    ["dbGetAllUsers", () => db.dbGetAllUsers(), "db_get_all_users", () => ({}), null],
    ["dbUpdateUser name only", (c) => db.dbUpdateUser(c.userId, "Al"), "db_update_user", (c) => ({ id: c.userId, name: "Al", picture: null }), () => ({ type: "users_changed" })],
    ["dbUpdateUser picture only", (c) => db.dbUpdateUser(c.userId, undefined, "https://p/x.png"), "db_update_user", (c) => ({ id: c.userId, name: null, picture: "https://p/x.png" }), () => ({ type: "users_changed" })],
    ["dbCreateGroup defaults", () => db.dbCreateGroup("G"), "db_create_group", () => ({ name: "G", recipientPubkey: null, isGroup: false, id: null }), () => ({ type: "groups_changed" })],
    ["dbCreateGroup with all", () => db.dbCreateGroup("G", PK_B, true, "gid"), "db_create_group", () => ({ name: "G", recipientPubkey: PK_B, isGroup: true, id: "gid" }), () => ({ type: "groups_changed" })],
    ["dbGetAllGroups", () => db.dbGetAllGroups(), "db_get_all_groups", () => ({}), null],
    ["dbGetGroup", (c) => db.dbGetGroup(c.groupId), "db_get_group", (c) => ({ id: c.groupId }), null],
    ["dbFindGroupByRecipient", () => db.dbFindGroupByRecipient(PK_B), "db_find_group_by_recipient", () => ({ recipientPubkey: PK_B }), null],
    ["dbUpdateGroup", (c) => db.dbUpdateGroup(c.groupId, "New"), "db_update_group", (c) => ({ id: c.groupId, name: "New", encryptedState: null }), () => ({ type: "groups_changed" })],
    ["dbUpdateGroup without name", (c) => db.dbUpdateGroup(c.groupId), "db_update_group", (c) => ({ id: c.groupId, name: null, encryptedState: null }), () => ({ type: "groups_changed" })],
    ["dbDeleteGroup", (c) => db.dbDeleteGroup(c.groupId), "db_delete_group", (c) => ({ id: c.groupId }), () => ({ type: "groups_changed" })],
    ["dbGetGroupsWithLastMessage", () => db.dbGetGroupsWithLastMessage(), "db_get_groups_with_last_message", () => ({}), null],
    ["dbAddGroupMember default role", (c) => db.dbAddGroupMember(c.groupId, c.userId), "db_add_group_member", (c) => ({ groupId: c.groupId, userId: c.userId, role: "member" }), (c) => ({ type: "members_changed", groupId: c.groupId })],
    ["dbAddGroupMember admin", (c) => db.dbAddGroupMember(c.groupId, c.userId, "admin"), "db_add_group_member", (c) => ({ groupId: c.groupId, userId: c.userId, role: "admin" }), (c) => ({ type: "members_changed", groupId: c.groupId })],
    ["dbGetGroupMembers", (c) => db.dbGetGroupMembers(c.groupId), "db_get_group_members", (c) => ({ groupId: c.groupId }), null],
    ["dbCreateMessage defaults", (c) => db.dbCreateMessage("hi", c.userId, c.groupId), "db_create_message", (c) => ({ content: "hi", authorId: c.userId, groupId: c.groupId, status: "sent", kind: 0, nostrEventId: null, createdAt: null }), (c) => ({ type: "messages_changed", groupId: c.groupId })],
    ["dbCreateMessage with all", (c) => db.dbCreateMessage("hi", c.userId, c.groupId, "received", 21000, "e".repeat(64), 1234), "db_create_message", (c) => ({ content: "hi", authorId: c.userId, groupId: c.groupId, status: "received", kind: 21000, nostrEventId: "e".repeat(64), createdAt: 1234 }), (c) => ({ type: "messages_changed", groupId: c.groupId })],
    ["dbGetMessages", (c) => db.dbGetMessages(c.groupId), "db_get_messages", (c) => ({ groupId: c.groupId, limit: null }), null],
    ["dbHasMessageWithNostrId", () => db.dbHasMessageWithNostrId("x"), "db_has_message_with_nostr_id", () => ({ nostrEventId: "x" }), null],
    ["dbUpdateMessage status only", (c) => db.dbUpdateMessage(c.messageId, undefined, "sent"), "db_update_message", (c) => ({ id: c.messageId, content: null, status: "sent", createdAt: null }), () => ({ type: "messages_changed", groupId: "" })],
    ["dbUpdateMessage content only", (c) => db.dbUpdateMessage(c.messageId, "t"), "db_update_message", (c) => ({ id: c.messageId, content: "t", status: null, createdAt: null }), () => ({ type: "messages_changed", groupId: "" })],
    ["dbGetPendingMessages", (c) => db.dbGetPendingMessages(c.groupId), "db_get_pending_messages", (c) => ({ groupId: c.groupId }), null],
  ];

  it.each(cases)("%s", async (_name, run, command, args, event) => {
    const user = await db.dbCreateUser(PK_A, "Alice");
    const group = await db.dbCreateGroup("Chat", PK_B, false, "g-1");
    const message = await db.dbCreateMessage("m", user.id, group.id);
    const ctx = { userId: user.id, groupId: group.id, messageId: message.id };
    events.length = 0;
    await run(ctx);
    expect(lastCall()).toEqual({ command, args: args(ctx) });
    expect(events).toEqual(event ? [event(ctx)] : []);
  });

  it("dbInit emits nothing and sends only the key", async () => {
    await db.dbInit("f".repeat(64));
    expect(lastCall()).toEqual({ command: "db_init", args: { encryptionKey: "f".repeat(64) } });
    expect(events).toEqual([]);
  });
});

describe("host semantics seen through the client", () => {
  it("a second user with a stored key gives the stored record and still emits", async () => {
    const first = await db.dbCreateUser(PK_A, "Alice");
    const again = await db.dbCreateUser(PK_A, "Other");
    expect(again).toEqual(first);
    expect(again.name).toBe("Alice");
    expect(events.filter((e) => e.type === "users_changed")).toHaveLength(2);
  });

  it("returns records with the host's keys in order", async () => {
    const user = await db.dbCreateUser(PK_A, "Alice");
    expect(Object.keys(user)).toEqual(["id", "public_key", "name", "picture", "created_at"]);
    expect(user.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const group = await db.dbCreateGroup("G");
    expect(Object.keys(group)).toEqual(["id", "name", "recipient_pubkey", "encrypted_state", "is_group", "created_at"]);
    const member = await db.dbAddGroupMember(group.id, user.id);
    expect(Object.keys(member)).toEqual(["id", "group_id", "user_id", "role", "created_at"]);
    const message = await db.dbCreateMessage("x", user.id, group.id);
    expect(Object.keys(message)).toEqual(["id", "content", "author_id", "group_id", "created_at", "status", "kind", "nostr_event_id"]);
    const [row] = await db.dbGetGroupsWithLastMessage();
    expect(Object.keys(row)).toEqual(["id", "name", "recipient_pubkey", "is_group", "created_at", "last_message_content", "last_message_at"]);
  });

  it("an existing conversation id gives that conversation unchanged and still emits", async () => {
    const first = await db.dbCreateGroup("Original", PK_B, false, "same");
    const again = await db.dbCreateGroup("Renamed", null, true, "same");
    expect(again).toEqual(first);
    expect(events).toEqual([{ type: "groups_changed" }, { type: "groups_changed" }]);
  });

  it("a null argument keeps the stored value: no field can be cleared", async () => {
    const user = await db.dbCreateUser(PK_A, "Alice");
    await db.dbUpdateUser(user.id, undefined, "https://pic");
    await db.dbUpdateUser(user.id, "Alicia");
    expect(await db.dbGetUser(user.id)).toMatchObject({ name: "Alicia", picture: "https://pic" });
    await db.dbUpdateUser(user.id, null, null);
    expect(await db.dbGetUser(user.id)).toMatchObject({ name: "Alicia", picture: "https://pic" });
  });

  it("the same user added twice gives two rows and two events", async () => {
    const user = await db.dbCreateUser(PK_A);
    const group = await db.dbCreateGroup("G");
    events.length = 0;
    await db.dbAddGroupMember(group.id, user.id);
    await db.dbAddGroupMember(group.id, user.id);
    expect(await db.dbGetGroupMembers(group.id)).toHaveLength(2);
    expect(events).toEqual([
      { type: "members_changed", groupId: group.id },
      { type: "members_changed", groupId: group.id },
    ]);
    expect(await db.getGroupMemberPubkeys(group.id)).toEqual([PK_A, PK_A]);
  });

  it("messages come oldest first and pending reads only decryption_pending", async () => {
    const user = await db.dbCreateUser(PK_A);
    const group = await db.dbCreateGroup("G");
    await db.dbCreateMessage("late", user.id, group.id, "received", 21000, null, 3000);
    await db.dbCreateMessage("early", user.id, group.id, "decryption_pending", 21000, null, 1000);
    await db.dbCreateMessage("mid", user.id, group.id, "decryption_pending", 21000, null, 2000);
    expect((await db.dbGetMessages(group.id)).map((m) => m.content)).toEqual(["early", "mid", "late"]);
    expect((await db.dbGetPendingMessages(group.id)).map((m) => m.content)).toEqual(["early", "mid"]);
  });

  it("the conversation list is ordered by the latest message, else the conversation's time", async () => {
    const user = await db.dbCreateUser(PK_A);
    const old = await db.dbCreateGroup("old");
    const fresh = await db.dbCreateGroup("fresh");
    await db.dbCreateMessage("ping", user.id, old.id, "sent", 0, null, clock + 10_000);
    const rows = await db.dbGetGroupsWithLastMessage();
    expect(rows.map((r) => [r.name, r.last_message_content])).toEqual([
      ["old", "ping"],
      ["fresh", null],
    ]);
    expect(rows[1].last_message_at).toBeNull();
    expect(fresh.is_group).toBe(false);
  });

  it("deleting a conversation takes its messages and members with it, emitting only groups_changed", async () => {
    const user = await db.dbCreateUser(PK_A);
    const group = await db.dbCreateGroup("G");
    await db.dbAddGroupMember(group.id, user.id);
    await db.dbCreateMessage("x", user.id, group.id);
    events.length = 0;
    await db.dbDeleteGroup(group.id);
    expect(events).toEqual([{ type: "groups_changed" }]);
    expect(await db.dbGetGroup(group.id)).toBeNull();
    expect(await db.dbGetMessages(group.id)).toEqual([]);
    expect(await db.dbGetGroupMembers(group.id)).toEqual([]);
  });

  it("a record handed out is a copy: changing it changes nothing stored", async () => {
    const user = await db.dbCreateUser(PK_A, "Alice");
    user.name = "Mallory";
    expect((await db.dbGetUser(user.id))?.name).toBe("Alice");
  });
});

describe("failures", () => {
  it.each([
    ["a message by an unknown author", (g: string) => db.dbCreateMessage("x", "no-such-user", g), "FOREIGN KEY constraint failed"],
    ["a member of an unknown conversation", () => db.dbAddGroupMember("no-such-group", "u"), "FOREIGN KEY constraint failed"],
  ])("%s fails with the host's text and emits nothing", async (_n, run, text) => {
    const group = await db.dbCreateGroup("G");
    events.length = 0;
    const failure = await run(group.id).then(
      () => null,
      (e: unknown) => e,
    );
    expect(failure).toBeInstanceOf(DatabaseError);
    expect((failure as Error).message).toBe(text);
    expect(events).toEqual([]);
    expect(host.db.allMessages()).toEqual([]);
  });

  it("every command fails with the host's text before db_init, and no event follows", async () => {
    const fresh = createFakeHost();
    const client = createDatabaseClient(fresh);
    const seen: DataChangeEvent[] = [];
    client.subscribeDataChanges((e) => seen.push(e));
    await expect(client.dbCreateUser(PK_A)).rejects.toThrow(/^Database not initialized$/);
    await expect(client.dbGetAllGroups()).rejects.toThrow("Database not initialized");
    await expect(client.getGroupMemberPubkeys("g")).rejects.toThrow("Database not initialized");
    await expect(client.isGroupAdmin("g", PK_A)).rejects.toThrow("Database not initialized");
    expect(seen).toEqual([]);
  });

  it("a failing lookup inside getGroupMemberPubkeys fails the whole operation", async () => {
    const user = await db.dbCreateUser(PK_A);
    const group = await db.dbCreateGroup("G");
    await db.dbAddGroupMember(group.id, user.id);
    host.db.failCommand("db_get_user", "disk I/O error");
    await expect(db.getGroupMemberPubkeys(group.id)).rejects.toThrow("disk I/O error");
  });
});

describe("member queries", () => {
  it("getGroupMemberPubkeys: empty, skips a member whose user is missing, keeps the host's order", async () => {
    const group = await db.dbCreateGroup("G");
    expect(await db.getGroupMemberPubkeys(group.id)).toEqual([]);
    const a = await db.dbCreateUser(PK_A);
    const b = await db.dbCreateUser(PK_B);
    await db.dbAddGroupMember(group.id, b.id);
    await db.dbAddGroupMember(group.id, a.id);
    expect(await db.getGroupMemberPubkeys(group.id)).toEqual([PK_B, PK_A]);
    // A row naming a user the host no longer returns is skipped.
    const realGet = host.invoke.bind(host);
    const spy = vi.spyOn(host, "invoke").mockImplementation(async (cmd, args) =>
      cmd === "db_get_user" && (args as { id: string }).id === b.id ? (null as never) : realGet(cmd, args),
    );
    expect(await db.getGroupMemberPubkeys(group.id)).toEqual([PK_A]);
    spy.mockRestore();
  });

  it("looks users up one at a time, in row order", async () => {
    const group = await db.dbCreateGroup("G");
    for (const pk of [PK_A, PK_B]) await db.dbAddGroupMember(group.id, (await db.dbCreateUser(pk)).id);
    host.db.calls.length = 0;
    await db.getGroupMemberPubkeys(group.id);
    expect(host.db.calls.map((c) => c.command)).toEqual(["db_get_group_members", "db_get_user", "db_get_user"]);
  });

  it.each([
    ["no stored user", null, false, ["db_get_user_by_pubkey"]],
    ["a member with role member", "member", false, ["db_get_user_by_pubkey", "db_get_group_members"]],
    ["an admin", "admin", true, ["db_get_user_by_pubkey", "db_get_group_members"]],
    ["a stored user who is no member", "none", false, ["db_get_user_by_pubkey", "db_get_group_members"]],
  ] as const)("isGroupAdmin with %s", async (_n, role, expected, commands) => {
    const group = await db.dbCreateGroup("G");
    if (role !== null) {
      const user = await db.dbCreateUser(PK_A);
      if (role !== "none") await db.dbAddGroupMember(group.id, user.id, role);
    }
    host.db.calls.length = 0;
    expect(await db.isGroupAdmin(group.id, PK_A)).toBe(expected);
    expect(host.db.calls.map((c) => c.command)).toEqual(commands);
  });

  it("isGroupAdmin reads the first row of the user only", async () => {
    const group = await db.dbCreateGroup("G");
    const user = await db.dbCreateUser(PK_A);
    await db.dbAddGroupMember(group.id, user.id, "member");
    await db.dbAddGroupMember(group.id, user.id, "admin");
    expect(await db.isGroupAdmin(group.id, PK_A)).toBe(false);
  });
});

describe("the change bus", () => {
  it("calls listeners in the order first added, once each; unsubscribe twice is harmless", async () => {
    const order: string[] = [];
    const first = (e: DataChangeEvent) => order.push("first:" + e.type);
    const second = (e: DataChangeEvent) => order.push("second:" + e.type);
    const offFirst = db.subscribeDataChanges(first);
    db.subscribeDataChanges(second);
    db.subscribeDataChanges(first);
    db.notifyDataChanged({ type: "users_changed" });
    expect(order).toEqual(["first:users_changed", "second:users_changed"]);
    offFirst();
    offFirst();
    order.length = 0;
    db.notifyDataChanged({ type: "groups_changed" });
    expect(order).toEqual(["second:groups_changed"]);
  });

  it("emits after the host stored the change, so a listener that reads sees it", async () => {
    let seen: unknown = "not called";
    db.subscribeDataChanges((e) => {
      if (e.type === "users_changed") seen = db.dbGetUserByPubkey(PK_A);
    });
    await db.dbCreateUser(PK_A, "Alice");
    expect(await seen).toMatchObject({ public_key: PK_A, name: "Alice" });
  });

  it("a throwing listener is logged, the others still run, and the write succeeds", async () => {
    const log = quietLogger();
    const client = createDatabaseClient(host, { logger: log });
    const after: DataChangeEvent[] = [];
    client.subscribeDataChanges(() => {
      throw new Error("listener broke");
    });
    client.subscribeDataChanges((e) => after.push(e));
    const user = await client.dbCreateUser(PK_B, "Bob");
    expect(user.public_key).toBe(PK_B);
    expect(after).toEqual([{ type: "users_changed" }]);
    expect(log.errors).toHaveLength(1);
    expect(String(log.errors[0][0])).toContain("[Database]");
  });

  it("each client instance has a bus of its own", async () => {
    const other = createDatabaseClient(host);
    const seen: DataChangeEvent[] = [];
    other.subscribeDataChanges((e) => seen.push(e));
    await db.dbCreateUser(PK_A);
    expect(seen).toEqual([]);
    expect(events).toEqual([{ type: "users_changed" }]);
  });
});

describe("damage and a full disk are told whoever called", () => {
  // A host whose every command answers as given.
  function answering(answer: (cmd: string) => unknown) {
    return {
      invoke: async <T,>(cmd: string): Promise<T> => {
        const a = answer(cmd);
        if (a instanceof Error) throw a.message;
        return a as T;
      },
      listen: async () => () => {},
    };
  }

  it("the open's report of a damaged log becomes a line naming the kept copy", async () => {
    const client = createDatabaseClient(
      answering(() => ({ damage: "its log is cut short: the last changes it held are missing", kept_as: "/d/zelvor.damaged-1.db" })),
      { logger: quietLogger() },
    );
    const report = await client.dbInit("k");
    expect(report?.kept_as).toBe("/d/zelvor.damaged-1.db");
    expect(client.problems.list()).toEqual([
      expect.objectContaining({ kind: "damaged", text: expect.stringContaining("/d/zelvor.damaged-1.db") }),
    ]);
    expect(client.problems.list()[0].text).toMatch(/^The database is damaged: its log is cut short/);
  });

  it("a healthy open reports nothing", async () => {
    const client = createDatabaseClient(answering(() => null), { logger: quietLogger() });
    expect(await client.dbInit("k")).toBeNull();
    expect(client.problems.list()).toEqual([]);
  });

  const failures: [what: string, text: string, kind: string | null][] = [
    ["a read that met a damaged page", "The database is damaged (file is not a database). A copy of the damaged files was kept as /d/x.db.", "damaged"],
    ["a write refused for space", "database or disk is full", "disk-full"],
    ["any other failure", "UNIQUE constraint failed: users.public_key", null],
  ];
  it.each(failures)("%s", async (_what, text, kind) => {
    const client = createDatabaseClient(answering(() => new Error(text)), { logger: quietLogger() });
    await expect(client.dbGetMessages("g")).rejects.toBeInstanceOf(DatabaseError);
    expect(client.problems.list().map((p) => p.kind)).toEqual(kind ? [kind] : []);
  });

  it("the disk-full line names the folder and goes once a write succeeds again", async () => {
    let full = true;
    const client = createDatabaseClient(
      answering(() => (full ? new Error("database or disk is full") : { id: "u" })),
      { logger: quietLogger() },
    );
    client.problems.setFolder("/data/zelvor");
    await expect(client.dbCreateUser(PK_A)).rejects.toBeInstanceOf(DatabaseError);
    expect(client.problems.list()).toEqual([{ kind: "disk-full", text: expect.stringMatching(/^disk full: .*\/data\/zelvor/) }]);
    full = false;
    await client.dbCreateUser(PK_A);
    expect(client.problems.list()).toEqual([]);
  });
});
