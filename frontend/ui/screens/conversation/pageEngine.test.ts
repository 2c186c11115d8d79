import { describe, expect, it, vi } from "vitest";
import type { Services } from "../../services";
import { pageChatEngine } from "./pageEngine";

function services() {
  const order: string[] = [];
  const engine = {
    db: { dbDeleteGroup: vi.fn() },
    mls: {},
    keyPackages: {
      addMembersToGroup: vi.fn(async () => ({ success: true })),
      shouldInitiateChat: vi.fn(() => true),
      initiateSecureChat: vi.fn(async () => ({ success: true })),
    },
    resync: { requestGroupResync: vi.fn(async () => ({ success: true })) },
    deletedGroups: {
      isGroupDeleted: vi.fn(() => true),
      markGroupAsDeleted: vi.fn(async () => undefined),
      deleteConversation: vi.fn(async () => undefined),
    },
    messageSync: { reprocessPendingMessages: vi.fn(async () => undefined) },
  };
  const nostr = {
    fetchProfile: vi.fn(async () => null),
    publishProfile: vi.fn(async (..._args: unknown[]) => void order.push("publish")),
    publishWrapped: vi.fn(async () => undefined),
    publishWrappedToMultiple: vi.fn(async () => ({ sent: [], failed: [] })),
  };
  const s = {
    engine,
    nostr,
    keys: { getCurrentPublicKey: () => "pk", getCurrentPrivateKey: () => "sk" },
    profile: {
      publishNow: vi.fn(async (p: Record<string, unknown>, sk: string) => {
        order.push("publishNow");
        await nostr.publishProfile(p, sk);
      }),
    },
  } as unknown as Services;
  return { s, engine, nostr, order };
}

describe("the page's engine for the conversation screens", () => {
  it("routes each operation to the conversation engine's own service", async () => {
    const { s, engine, nostr } = services();
    const e = pageChatEngine(s);
    await e.membership.addMembersToGroup("sk", "g", ["a"]);
    expect(engine.keyPackages.addMembersToGroup).toHaveBeenCalledWith("sk", "g", ["a"]);
    await e.membership.initiateSecureChat("sk", "g", "p");
    expect(engine.keyPackages.initiateSecureChat).toHaveBeenCalledWith("sk", "g", "p");
    await e.membership.requestGroupResync("sk", "g", "p");
    expect(engine.resync.requestGroupResync).toHaveBeenCalledWith("sk", "g", "p");
    await e.membership.reprocessPendingMessages("g");
    expect(engine.messageSync.reprocessPendingMessages).toHaveBeenCalledWith("g");
    expect(e.membership.isGroupDeleted("g")).toBe(true);
    await e.membership.deleteConversation!("g");
    expect(engine.deletedGroups.deleteConversation).toHaveBeenCalledWith("g", engine.db);
    const template = { kind: 21000, tags: [["g", "g"]], content: "x" };
    await e.relays.publishWrapped(template, new Uint8Array(32), "p");
    expect(nostr.publishWrapped).toHaveBeenCalledWith(template, expect.any(Uint8Array), "p");
    expect(e.keys.getCurrentPrivateKey()).toBe("sk");
  });

  it("a profile save goes through the profile publisher (which drops the onboarding retry and its mark)", async () => {
    const { s, order } = services();
    await pageChatEngine(s).relays.publishProfile({ name: "x" }, "sk");
    expect(order).toEqual(["publishNow", "publish"]);
  });

});
