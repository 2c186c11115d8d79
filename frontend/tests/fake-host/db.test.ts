import { describe, expect, it } from "vitest";
import { createFakeHost } from ".";

// The double must refuse what the host refuses, or client faults go unseen.
describe("the host double's db_* commands", () => {
  const ready = async () => {
    const host = createFakeHost();
    await host.invoke("db_init", { encryptionKey: "k" });
    return host;
  };
  const refusal = (p: Promise<unknown>) => p.then(() => "accepted", (e: unknown) => String(e));

  it.each([
    ["an optional argument left out", "db_create_user", { publicKey: "a", name: null }, /missing required key picture/],
    ["a camelCase key sent in snake_case", "db_get_group_members", { group_id: "g" }, /missing required key groupId/],
    ["a kind that is no integer", "db_create_message", { content: "x", authorId: "u", groupId: "g", status: "sent", kind: 1.5, nostrEventId: null, createdAt: null }, /invalid type/],
    ["a boolean sent as text", "db_create_group", { name: "n", recipientPubkey: null, isGroup: "false", id: null }, /invalid type/],
    ["an unknown command", "db_drop_everything", {}, /not found/],
  ])("refuses %s", async (_n, cmd, args, text) => {
    const host = await ready();
    expect(await refusal(host.invoke(cmd, args))).toMatch(text);
  });

  it("answers 'Database not initialized' before db_init, and again after a restart", async () => {
    const host = createFakeHost();
    expect(await refusal(host.invoke("db_get_all_users", {}))).toBe("Database not initialized");
    await host.invoke("db_init", { encryptionKey: "k" });
    await host.invoke("db_create_user", { publicKey: "a", name: null, picture: null });
    host.restart();
    expect(await refusal(host.invoke("db_get_all_users", {}))).toBe("Database not initialized");
    await host.invoke("db_init", { encryptionKey: "k" });
    expect(await host.invoke("db_get_all_users", {})).toHaveLength(1);
  });

  it("a key that does not open the store gives a new, empty one", async () => {
    const host = await ready();
    await host.invoke("db_create_user", { publicKey: "a", name: null, picture: null });
    await host.invoke("db_init", { encryptionKey: "other" });
    expect(await host.invoke("db_get_all_users", {})).toEqual([]);
  });

  it("orders users by name with unnamed ones first, and keeps the most recent 500 messages", async () => {
    const host = await ready();
    for (const [pk, name] of [["1", "bob"], ["2", null], ["3", "Alice"], ["4", "alice"]]) {
      await host.invoke("db_create_user", { publicKey: pk, name, picture: null });
    }
    const users = (await host.invoke("db_get_all_users", {})) as { name: string | null }[];
    expect(users.map((u) => u.name)).toEqual([null, "Alice", "alice", "bob"]);
    const author = (await host.invoke("db_get_user_by_pubkey", { publicKey: "1" })) as { id: string };
    await host.invoke("db_create_group", { name: "g", recipientPubkey: null, isGroup: false, id: "g" });
    for (let i = 0; i < 502; i++) {
      await host.invoke("db_create_message", { content: String(i), authorId: author.id, groupId: "g", status: "sent", kind: 0, nostrEventId: null, createdAt: 1000 + i });
    }
    const all = (await host.invoke("db_get_messages", { groupId: "g", limit: null })) as { content: string }[];
    expect(all).toHaveLength(500);
    expect([all[0].content, all[499].content]).toEqual(["2", "501"]);
    const three = (await host.invoke("db_get_messages", { groupId: "g", limit: 3 })) as { content: string }[];
    expect(three.map((m) => m.content)).toEqual(["499", "500", "501"]);
  });
});
