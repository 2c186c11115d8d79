import { describe, expect, it } from "vitest";
import type { Group } from "./engine";
import { sendChatMessage, storeOwnCopy, ZELVOR_PAYLOAD_KIND } from "./sendMessage";
import { GROUP_NAME_MAX } from "../../../nostr/peerText";
import { ME, ME_SK, PEER_HIGH, PEER_LOW, fakeEngine } from "../../../tests/conversation-screens";

const K3 = "3".repeat(64);

async function world(kind: "direct" | "group" | "solo" | "no-peer") {
  const f = fakeEngine();
  let group: Group;
  if (kind === "direct") {
    group = await f.db.dbCreateGroup("Chat with Bob", PEER_HIGH, false);
  } else if (kind === "no-peer") {
    group = await f.db.dbCreateGroup("Notes", null, false);
  } else {
    group = await f.db.dbCreateGroup("Team", null, true);
    const keys = kind === "group" ? [ME, PEER_LOW, K3] : [ME];
    for (const k of keys) {
      const u = await f.db.dbCreateUser(k, k === ME ? "Me" : null);
      await f.db.dbAddGroupMember(group.id, u.id, k === ME ? "admin" : "member");
    }
  }
  const send = (text: string, isMlsReady: boolean) =>
    sendChatMessage(
      { db: f.db, mls: f.mls, relays: f.relays, logger: f.logger },
      { group, text, myPublicKey: ME, privateKey: ME_SK, isMlsReady },
    );
  return { f, group, send };
}

describe("the send path", () => {
  it.each([
    // isMlsReady, MLS member count, encrypted tag
    [false, 2, "none"],
    [true, 1, "none"],
    [true, 2, "mls"],
  ])("direct: MLS ready %s, count %i -> encrypted %s", async (ready, count, tag) => {
    const { f, group, send } = await world("direct");
    f.groupsWithMls.add(group.id);
    f.counts.set(group.id, count);
    expect(await send(" hello ", ready)).toBe("sent");
    const [payload, secret, recipient] = f.relays.publishWrapped.mock.calls[0] as unknown as [
      { kind: number; tags: string[][]; content: string },
      Uint8Array,
      string,
    ];
    expect(payload.kind).toBe(ZELVOR_PAYLOAD_KIND);
    expect(payload.tags).toEqual([
      ["g", group.id],
      ["encrypted", tag],
    ]);
    expect(payload.content).toBe(tag === "mls" ? "mls:7" : " hello ");
    expect(secret).toHaveLength(32);
    expect(recipient).toBe(PEER_HIGH);
    // the own copy holds the text as typed, never the ciphertext
    expect(f.db.messages).toMatchObject([{ content: " hello ", status: "sent", kind: 21000, group_id: group.id }]);
  });

  it("a failed encryption sends the text tagged none", async () => {
    const { f, group, send } = await world("direct");
    f.groupsWithMls.add(group.id);
    f.counts.set(group.id, 2);
    f.mls.encryptMessage.mockResolvedValue({ success: false, error: "epoch" } as never);
    expect(await send("hi", true)).toBe("sent");
    const payload = f.relays.publishWrapped.mock.calls[0][0] as unknown as { tags: string[][]; content: string };
    expect(payload.tags[1]).toEqual(["encrypted", "none"]);
    expect(payload.content).toBe("hi");
    expect(f.logger.lines).toContainEqual(["warn", "[Zelvor] MLS encryption failed:", "epoch"]);
  });

  it("group: tags carry the name and every member's key; each other member receives it once", async () => {
    const { f, group, send } = await world("group");
    expect(await send("yo", false)).toBe("sent");
    const [payload, , recipients] = f.relays.publishWrappedToMultiple.mock.calls[0] as unknown as [
      { tags: string[][] },
      Uint8Array,
      string[],
    ];
    expect(payload.tags).toEqual([
      ["g", group.id],
      ["encrypted", "none"],
      ["group_name", "Team"],
      ["group_members", ME, PEER_LOW, K3],
    ]);
    expect(recipients).toEqual([PEER_LOW, K3]);
    expect(f.relays.publishWrapped).not.toHaveBeenCalled();
  });

  it("group: a member with two rows is listed twice in the tag and sent to once", async () => {
    const { f, group, send } = await world("group");
    const peer = (await f.db.dbGetUserByPubkey(PEER_LOW))!;
    await f.db.dbAddGroupMember(group.id, peer.id, "member");
    await send("yo", false);
    const [payload, , recipients] = f.relays.publishWrappedToMultiple.mock.calls[0] as unknown as [{ tags: string[][] }, Uint8Array, string[]];
    expect(payload.tags[3]).toEqual(["group_members", ME, PEER_LOW, K3, PEER_LOW]);
    expect(recipients).toEqual([PEER_LOW, K3]);
  });

  it.each([
    ["reaches one of two", { sent: [PEER_LOW], failed: [K3] }, "sent"],
    ["reaches nobody", { sent: [], failed: [PEER_LOW, K3] }, "pending"],
  ])("group: a publication that %s leaves the copy %s", async (_w, result, status) => {
    const { f, send } = await world("group");
    f.relays.publishWrappedToMultiple.mockResolvedValue(result);
    expect(await send("yo", false)).toBe(status);
    expect(f.db.messages[0].status).toBe(status);
  });

  it("a group with only the user stores the copy as sent and publishes nothing", async () => {
    const { f, send } = await world("solo");
    expect(await send("note", false)).toBe("sent");
    expect(f.relays.publishWrappedToMultiple).not.toHaveBeenCalled();
    expect(f.relays.publishWrapped).not.toHaveBeenCalled();
    expect(f.db.messages[0].status).toBe("sent");
  });

  it("a direct conversation without a peer is addressed to the user", async () => {
    const { f, send } = await world("no-peer");
    await send("note", false);
    expect(f.relays.publishWrapped.mock.calls[0][2]).toBe(ME);
  });

  it("a failed publication leaves the copy pending", async () => {
    const { f, send } = await world("direct");
    f.relays.publishWrapped.mockRejectedValue(new Error("all relays refused"));
    expect(await send("hi", false)).toBe("pending");
    expect(f.db.messages[0].status).toBe("pending");
    expect(f.logger.lines.some((l) => l[1] === "[Zelvor] Failed to send message:")).toBe(true);
  });

  it("a failed store sends nothing", async () => {
    const { f, send } = await world("direct");
    f.db.failing.set("dbCreateMessage", "FOREIGN KEY constraint failed");
    expect(await send("hi", false)).toBe("failed");
    expect(f.relays.publishWrapped).not.toHaveBeenCalled();
  });

  it("the user's own row is made as Me when missing, and reused after", async () => {
    const { f, send } = await world("direct");
    await send("a", false);
    await send("b", false);
    const me = f.db.users.filter((u) => u.public_key === ME);
    expect(me).toMatchObject([{ name: "Me" }]);
    expect(f.db.messages.map((m) => m.author_id)).toEqual([me[0].id, me[0].id]);
  });

  it.each([
    ["direct, encrypted", "direct" as const, true],
    ["group, plain", "group" as const, false],
  ])("%s: a message that cannot fit one gift wrap is refused before anything is encrypted, stored or sent", async (_w, kind, ready) => {
    const { f, group, send } = await world(kind);
    f.groupsWithMls.add(group.id);
    f.counts.set(group.id, 3);
    expect(await send("x".repeat(60_000), ready)).toBe("too_long");
    expect(f.mls.encryptMessage).not.toHaveBeenCalled();
    expect(f.db.messages).toEqual([]);
    expect(f.relays.publishWrapped).not.toHaveBeenCalled();
    expect(f.relays.publishWrappedToMultiple).not.toHaveBeenCalled();
  });

  it("a ciphertext larger than the bound expects is still refused before the copy is stored", async () => {
    const { f, group, send } = await world("direct");
    f.groupsWithMls.add(group.id);
    f.counts.set(group.id, 2);
    f.mls.encryptMessage.mockResolvedValue({ success: true, data: "A".repeat(70_000) } as never);
    expect(await send("short", true)).toBe("too_long");
    expect(f.db.messages).toEqual([]);
    expect(f.relays.publishWrapped).not.toHaveBeenCalled();
  });

  it("group: a stored name with controls or above the cap goes out cleaned and cut", async () => {
    const { f, group, send } = await world("group");
    const long = { ...group, name: "Te\u202Eam\n" + "n".repeat(38_000) };
    await sendChatMessage(
      { db: f.db, mls: f.mls, relays: f.relays, logger: f.logger },
      { group: long, text: "yo", myPublicKey: ME, privateKey: ME_SK, isMlsReady: false },
    );
    const [payload] = f.relays.publishWrappedToMultiple.mock.calls[0] as unknown as [{ tags: string[][] }];
    expect(payload.tags[2]).toEqual(["group_name", ("Team " + "n".repeat(38_000)).slice(0, GROUP_NAME_MAX)]);
    expect(await send("ok", false)).toBe("sent");
  });

  it("a copy stored beforehand is the one sent and marked; no second copy", async () => {
    const { f, group } = await world("direct");
    const id = await storeOwnCopy(f.db, ME, group.id, "queued");
    expect(f.db.messages).toMatchObject([{ id, content: "queued", status: "pending" }]);
    const outcome = await sendChatMessage(
      { db: f.db, mls: f.mls, relays: f.relays, logger: f.logger },
      { group, text: "queued", myPublicKey: ME, privateKey: ME_SK, isMlsReady: false, storedCopyId: id },
    );
    expect(outcome).toBe("sent");
    expect(f.db.messages).toMatchObject([{ id, content: "queued", status: "sent" }]);
    f.relays.publishWrapped.mockRejectedValue(new Error("refused"));
    const next = await storeOwnCopy(f.db, ME, group.id, "later");
    expect(
      await sendChatMessage(
        { db: f.db, mls: f.mls, relays: f.relays, logger: f.logger },
        { group, text: "later", myPublicKey: ME, privateKey: ME_SK, isMlsReady: false, storedCopyId: next },
      ),
    ).toBe("pending");
    expect(f.db.messages).toHaveLength(2);
  });

  it("the copy is stored pending before the publication and marked sent after it", async () => {
    const { f, send } = await world("direct");
    const seen: string[] = [];
    f.relays.publishWrapped.mockImplementation(async () => {
      seen.push(f.db.messages[0].status);
    });
    await send("hi", false);
    expect(seen).toEqual(["pending"]);
    expect(f.db.messages[0].status).toBe("sent");
  });
});
