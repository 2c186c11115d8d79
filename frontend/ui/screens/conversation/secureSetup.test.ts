import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { GROUP_SETUP_MEMBER_LIMIT } from "../../../conversations/groupLimits";
import type { Group } from "./engine";
import {
  ResyncLedger,
  SecureSetup,
  chooseSetupPath,
  isInitiator,
  isResync,
  type SetupFacts,
  type SetupPath,
} from "./secureSetup";
import { ME, ME_SK, MemoryDb, PEER_HIGH, PEER_LOW, fakeEngine } from "../../../tests/conversation-screens";

describe("the set-up decision table", () => {
  const base: SetupFacts = { isGroup: false, isAdmin: false, hasGroup: false, deleted: false, initiator: false, resync: false };
  it.each<[string, Partial<SetupFacts>, SetupPath]>([
    ["group, admin, no local group", { isGroup: true, isAdmin: true }, "admin"],
    ["group, admin, local group", { isGroup: true, isAdmin: true, hasGroup: true }, "admin"],
    ["group, member, joined", { isGroup: true, hasGroup: true }, "group-joined"],
    ["group, member, not joined", { isGroup: true }, "group-wait"],
    ["group, member, not joined, deleted flag ignored", { isGroup: true, deleted: true }, "group-wait"],
    ["direct, local group, receiver", { hasGroup: true }, "direct-ready"],
    ["direct, local group, initiator", { hasGroup: true, initiator: true }, "direct-ready"],
    ["direct, local group, deleted", { hasGroup: true, deleted: true }, "direct-ready"],
    ["direct, deleted, initiator", { deleted: true, initiator: true }, "deleted"],
    ["direct, deleted, receiver, resync", { deleted: true, resync: true }, "deleted"],
    ["direct, initiator", { initiator: true }, "direct-create"],
    ["direct, initiator, resync", { initiator: true, resync: true }, "direct-create"],
    ["direct, receiver, resync", { resync: true }, "direct-resync"],
    ["direct, receiver", {}, "direct-wait"],
  ])("%s", (_w, facts, path) => {
    expect(chooseSetupPath({ ...base, ...facts })).toBe(path);
  });

  const should = (a: string, b: string) => a.toLowerCase() < b.toLowerCase();
  const g = (over: Partial<Group>): Group => ({
    id: "g1",
    name: "n",
    recipient_pubkey: PEER_HIGH,
    encrypted_state: null,
    is_group: false,
    created_at: 1_000_000,
    ...over,
  });
  it.each([
    ["own key sorts lower", g({}), ME, true],
    ["own key sorts higher", g({ recipient_pubkey: PEER_LOW }), ME, false],
    ["peer key in capitals, still decided on lower case", g({ recipient_pubkey: "A".repeat(64) }), "b".repeat(64), false],
    ["own key in capitals", g({ recipient_pubkey: "b".repeat(64) }), "A".repeat(64), true],
    ["peer is the user", g({ recipient_pubkey: ME }), ME, false],
    ["no peer", g({ recipient_pubkey: null }), ME, true],
  ])("initiator: %s", (_w, group, me, out) => {
    expect(isInitiator(group, me, should)).toBe(out);
  });
  it.each([
    ["10 s old", g({}), 1_010_000, false],
    ["exactly 30 s old", g({}), 1_030_000, false],
    ["31 s old", g({}), 1_031_000, true],
    ["no peer", g({ recipient_pubkey: null }), 9_000_000, false],
    ["no creation time", g({ created_at: 0 }), 9_000_000, false],
  ])("resync: %s", (_w, group, now, out) => {
    expect(isResync(group, now)).toBe(out);
  });
});

function sinkRecorder() {
  const state = { ready: false, count: 1, initiating: false, history: [] as string[] };
  return {
    state,
    sink: {
      setMlsReady: () => {
        state.ready = true;
        state.history.push("ready");
      },
      setMemberCount: (n: number) => {
        state.count = n;
        state.history.push(`count:${n}`);
      },
      setInitiating: (on: boolean) => {
        state.initiating = on;
        state.history.push(`initiating:${on}`);
      },
    },
  };
}

function direct(over: Partial<Group> = {}): Group {
  return { id: "chat-1", name: "Chat with Bob", recipient_pubkey: PEER_HIGH, encrypted_state: null, is_group: false, created_at: Date.now(), ...over };
}

describe("the secure set-up of a view", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: 5_000_000 });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  // One page's record of resync requests per test: a view opened again is the same page.
  let ledger: ResyncLedger;
  beforeEach(() => {
    ledger = new ResyncLedger();
  });

  function setup(group: Group, f = fakeEngine()) {
    // The view's conversation is a stored one.
    if (!f.db.groups.some((g) => g.id === group.id)) f.db.groups.push({ ...group });
    const { state, sink } = sinkRecorder();
    const s = new SecureSetup({ mls: f.mls, db: f.db, membership: f.membership, logger: f.logger, resyncLedger: ledger }, group, sink);
    return { s, state, f };
  }

  it("without keys nothing happens", async () => {
    const { s, f } = setup(direct());
    await s.start(null, ME_SK);
    await s.start(ME, null);
    expect(f.mls.isInitialized).not.toHaveBeenCalled();
  });

  it("initialises the MLS service with the public key's 32 bytes when needed", async () => {
    const { s, f } = setup(direct());
    f.mls.isInitialized.mockResolvedValue(false);
    await s.start(ME, ME_SK);
    expect(f.mls.initialize).toHaveBeenCalledOnce();
    expect(Array.from(f.mls.initialize.mock.calls[0][0] as Uint8Array)).toEqual(new Array(32).fill(0x11));
  });

  it("a failed initialisation ends the set-up", async () => {
    const { s, f, state } = setup(direct());
    f.mls.isInitialized.mockResolvedValue(false);
    f.mls.initialize.mockResolvedValue({ success: false, error: "boom" } as never);
    await s.start(ME, ME_SK);
    expect(f.mls.hasGroup).not.toHaveBeenCalled();
    expect(state.history).toEqual([]);
    expect(f.logger.lines).toContainEqual(["error", "[Zelvor] MLS init failed:", "boom"]);
  });

  it("an exception ends the set-up with its diagnostic", async () => {
    const { s, f } = setup(direct());
    f.mls.hasGroup.mockRejectedValue(new Error("module gone"));
    await expect(s.start(ME, ME_SK)).resolves.toBeUndefined();
    expect(f.logger.lines.some((l) => l[1] === "[Zelvor] MLS initialization error:")).toBe(true);
  });

  it("the initiator's chain: 11 attempts 2 s apart, then the flag clears one wait later", async () => {
    const { s, f, state } = setup(direct());
    await s.start(ME, ME_SK);
    expect(f.mls.createGroup).toHaveBeenCalledWith("chat-1");
    expect(state.ready).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(f.membership.initiateSecureChat).toHaveBeenCalledTimes(1);
    expect(f.membership.initiateSecureChat).toHaveBeenCalledWith(ME_SK, "chat-1", PEER_HIGH);
    expect(state.initiating).toBe(true);
    for (let n = 2; n <= 11; n++) {
      await vi.advanceTimersByTimeAsync(1999);
      expect(f.membership.initiateSecureChat).toHaveBeenCalledTimes(n - 1);
      await vi.advanceTimersByTimeAsync(1);
      expect(f.membership.initiateSecureChat).toHaveBeenCalledTimes(n);
    }
    expect(state.initiating).toBe(true);
    await vi.advanceTimersByTimeAsync(1999);
    expect(state.initiating).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(state.initiating).toBe(false);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.membership.initiateSecureChat).toHaveBeenCalledTimes(11);
  });

  it.each([
    ["deleted from the list (rows gone, deletion recorded)", { rows: true, recorded: true }],
    ["whose rows are gone", { rows: true, recorded: false }],
    ["recorded as deleted", { rows: false, recorded: true }],
  ])("a conversation %s ends the initiator's chain at its next attempt, also with the view closed", async (_w, how) => {
    const { s, f, state } = setup(direct());
    await s.start(ME, ME_SK);
    await vi.advanceTimersByTimeAsync(0);
    expect(f.membership.initiateSecureChat).toHaveBeenCalledTimes(1);
    s.close();
    if (how.rows) await f.db.dbDeleteGroup("chat-1");
    if (how.recorded) f.membership.isGroupDeleted.mockImplementation((id: string) => id === "chat-1");
    await vi.advanceTimersByTimeAsync(2000 * 12);
    expect(f.membership.initiateSecureChat).toHaveBeenCalledTimes(1);
    expect(state.initiating).toBe(true); // the closed view hears nothing more

    // Deleted while the set-up made the group: no attempt is made.
    const again = setup(direct({ id: "chat-2" }));
    again.f.mls.createGroup.mockImplementationOnce(async (id: string) => {
      again.f.groupsWithMls.add(id);
      if (how.rows) await again.f.db.dbDeleteGroup(id);
      if (how.recorded) again.f.membership.isGroupDeleted.mockImplementation((g: string) => g === id);
      return { success: true };
    });
    await again.s.start(ME, ME_SK);
    await vi.advanceTimersByTimeAsync(2000 * 12);
    expect(again.f.membership.initiateSecureChat).not.toHaveBeenCalled();
    expect(again.state.initiating).toBe(false);
  });

  it("on a resync the attempts are 3 s apart", async () => {
    const { s, f, state } = setup(direct({ created_at: Date.now() - 31_000 }));
    await s.start(ME, ME_SK);
    expect(f.logger.lines).toContainEqual(["log", "[Zelvor] Resync detected - initiator will re-add peer"]);
    expect(f.logger.lines).toContainEqual(["log", "[Zelvor] We are initiator, attempting to add peer... (RESYNC)"]);
    await vi.advanceTimersByTimeAsync(0);
    expect(f.membership.initiateSecureChat).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(2999);
    expect(f.membership.initiateSecureChat).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(f.membership.initiateSecureChat).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(3000 * 9);
    expect(f.membership.initiateSecureChat).toHaveBeenCalledTimes(11);
    await vi.advanceTimersByTimeAsync(3000);
    expect(state.initiating).toBe(false);
    expect(f.membership.requestGroupResync).not.toHaveBeenCalled();
  });

  it("a successful attempt reads the member count and ends the chain", async () => {
    const { s, f, state } = setup(direct());
    f.membership.initiateSecureChat
      .mockResolvedValueOnce({ success: false, error: "No KeyPackage found for user" })
      .mockImplementationOnce(async () => {
        f.counts.set("chat-1", 2);
        return { success: true, data: "Secure chat initiated" };
      });
    await s.start(ME, ME_SK);
    await vi.advanceTimersByTimeAsync(2000);
    expect(f.membership.initiateSecureChat).toHaveBeenCalledTimes(2);
    expect(state.count).toBe(2);
    expect(state.initiating).toBe(false);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(f.membership.initiateSecureChat).toHaveBeenCalledTimes(2);
  });

  it("the chain stops once the group has the peer from elsewhere, with the real count", async () => {
    const { s, f, state } = setup(direct());
    await s.start(ME, ME_SK);
    await vi.advanceTimersByTimeAsync(0);
    expect(f.membership.initiateSecureChat).toHaveBeenCalledTimes(1);
    // a resync reply or another chain added the peer meanwhile
    f.counts.set("chat-1", 2);
    await vi.advanceTimersByTimeAsync(2000);
    expect(f.membership.initiateSecureChat).toHaveBeenCalledTimes(1);
    expect(state.count).toBe(2);
    expect(state.initiating).toBe(false);
  });

  it("an initiator whose group already holds the peer makes no attempt", async () => {
    const f = fakeEngine();
    f.groupsWithMls.add("chat-1");
    f.counts.set("chat-1", 2);
    const { s, state } = setup(direct(), f);
    await s.start(ME, ME_SK);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(f.membership.initiateSecureChat).not.toHaveBeenCalled();
    expect(f.mls.createGroup).not.toHaveBeenCalled();
    expect(state).toMatchObject({ ready: true, count: 2, initiating: false });
    expect(f.membership.reprocessPendingMessages).toHaveBeenCalledWith("chat-1");
  });

  it("a receiver of a young conversation polls every 2 s, sends no resync, and joins when the welcome lands", async () => {
    const { s, f, state } = setup(direct({ recipient_pubkey: PEER_LOW, created_at: Date.now() - 10_000 }));
    await s.start(ME, ME_SK);
    expect(f.mls.createGroup).not.toHaveBeenCalled();
    expect(f.membership.requestGroupResync).not.toHaveBeenCalled();
    expect(state.initiating).toBe(true);
    expect(s.polling).toBe(true);
    await vi.advanceTimersByTimeAsync(6000);
    expect(f.mls.hasGroup).toHaveBeenCalledTimes(1 + 3);
    f.groupsWithMls.add("chat-1");
    f.counts.set("chat-1", 2);
    await vi.advanceTimersByTimeAsync(2000);
    expect(state).toMatchObject({ ready: true, count: 2, initiating: false });
    expect(s.polling).toBe(false);
    expect(f.membership.reprocessPendingMessages).toHaveBeenCalledWith("chat-1");
    const calls = f.mls.hasGroup.mock.calls.length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(f.mls.hasGroup.mock.calls.length).toBe(calls);
  });

  it("a receiver of an older conversation sends exactly one resync request, then polls", async () => {
    const { s, f, state } = setup(direct({ recipient_pubkey: PEER_LOW, created_at: Date.now() - 31_000 }));
    await s.start(ME, ME_SK);
    expect(f.membership.requestGroupResync).toHaveBeenCalledTimes(1);
    expect(f.membership.requestGroupResync).toHaveBeenCalledWith(ME_SK, "chat-1", PEER_LOW);
    expect(state.initiating).toBe(true);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(f.membership.requestGroupResync).toHaveBeenCalledTimes(1);
    expect(s.polling).toBe(true);
  });

  it("a receiver's open view asks for a fresh welcome by itself once the conversation passes 30 s, and joins when it lands", async () => {
    const { s, f, state } = setup(direct({ recipient_pubkey: PEER_LOW, created_at: Date.now() - 10_000 }));
    await s.start(ME, ME_SK);
    expect(f.membership.requestGroupResync).not.toHaveBeenCalled();
    // the poll ticks every 2 s; the conversation is 30 s old 20 s from now
    await vi.advanceTimersByTimeAsync(20_000);
    expect(f.membership.requestGroupResync).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(2000);
    expect(f.membership.requestGroupResync).toHaveBeenCalledTimes(1);
    expect(f.membership.requestGroupResync).toHaveBeenCalledWith(ME_SK, "chat-1", PEER_LOW);
    expect(f.logger.lines).toContainEqual(["log", "[Zelvor] Resync detected - requesting fresh Welcome from initiator"]);
    expect(f.logger.lines).toContainEqual(["log", "[Zelvor] Resync request sent, waiting for Welcome..."]);
    expect(state.initiating).toBe(true);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(f.membership.requestGroupResync).toHaveBeenCalledTimes(1);
    f.groupsWithMls.add("chat-1");
    f.counts.set("chat-1", 2);
    await vi.advanceTimersByTimeAsync(2000);
    expect(state).toMatchObject({ ready: true, count: 2, initiating: false });
    expect(s.polling).toBe(false);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(f.membership.requestGroupResync).toHaveBeenCalledTimes(1);
  });

  it("resync requests of one conversation: never two within 60 s, however the views come and go", async () => {
    const group = direct({ recipient_pubkey: PEER_LOW, created_at: Date.now() - 31_000 });
    const f = fakeEngine();
    const at = () => f.membership.requestGroupResync.mock.calls.length;
    const first = setup(group, f);
    await first.s.start(ME, ME_SK);
    expect(at()).toBe(1);
    // left and opened again at once, twice: no new request, the poll runs
    first.s.close();
    const second = setup(group, f);
    await second.s.start(ME, ME_SK);
    second.s.close();
    const third = setup(group, f);
    await third.s.start(ME, ME_SK);
    expect(at()).toBe(1);
    expect(third.s.polling).toBe(true);
    expect(f.logger.lines).toContainEqual(["log", "[Zelvor] Resync requested less than a minute ago, waiting for Welcome..."]);
    // the open view asks again once the minute is over, then less and less often
    const times: number[] = [];
    const t0 = Date.now();
    f.membership.requestGroupResync.mockImplementation(async () => {
      times.push(Date.now() - t0);
      return { success: true };
    });
    await vi.advanceTimersByTimeAsync(600_000);
    expect(times).toEqual([60_000, 120_000, 240_000, 480_000]);
    // a different conversation is not held back by this one's requests
    const other = setup(direct({ id: "chat-2", recipient_pubkey: PEER_LOW, created_at: Date.now() - 31_000 }), f);
    await other.s.start(ME, ME_SK);
    expect(f.membership.requestGroupResync).toHaveBeenLastCalledWith(ME_SK, "chat-2", PEER_LOW);
    third.s.close();
    other.s.close();
  });

  it("a failed resync request is tried again after a minute while the view is open", async () => {
    const { s, f } = setup(direct({ recipient_pubkey: PEER_LOW, created_at: Date.now() - 31_000 }));
    f.membership.requestGroupResync.mockResolvedValueOnce({ success: false, error: "no relay" } as never);
    await s.start(ME, ME_SK);
    await vi.advanceTimersByTimeAsync(58_000);
    expect(f.membership.requestGroupResync).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(4000);
    expect(f.membership.requestGroupResync).toHaveBeenCalledTimes(2);
    s.close();
  });

  it("a view that closes stops asking; a conversation with the user's own key never asks by itself", async () => {
    const closing = setup(direct({ recipient_pubkey: PEER_LOW, created_at: Date.now() - 10_000 }));
    await closing.s.start(ME, ME_SK);
    await vi.advanceTimersByTimeAsync(10_000);
    closing.s.close();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(closing.f.membership.requestGroupResync).not.toHaveBeenCalled();

    const self = setup(direct({ id: "notes", recipient_pubkey: ME, created_at: Date.now() - 10_000 }));
    await self.s.start(ME, ME_SK);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(self.f.membership.requestGroupResync).not.toHaveBeenCalled();
    expect(self.s.polling).toBe(true);
    self.s.close();
  });

  it("the initiator's open view shows the group once the peer is in it, even while an attempt hangs", async () => {
    const { s, f, state } = setup(direct());
    // an attempt that never ends (a lookup that never answers)
    f.membership.initiateSecureChat.mockImplementation(() => new Promise<never>(() => undefined));
    await s.start(ME, ME_SK);
    await vi.advanceTimersByTimeAsync(5000);
    expect(state.count).toBe(1);
    // the peer's resync request was answered by message sync
    f.counts.set("chat-1", 2);
    await vi.advanceTimersByTimeAsync(2000);
    expect(state).toMatchObject({ count: 2, initiating: false });
    expect(f.membership.reprocessPendingMessages).toHaveBeenCalledTimes(2);
    const reads = f.mls.getGroupMemberCount.mock.calls.length;
    await vi.advanceTimersByTimeAsync(20_000);
    expect(f.mls.getGroupMemberCount.mock.calls.length).toBe(reads);
  });

  it("the initiator's open view shows the group that a resync made after its attempts ran out; closing stops the watch", async () => {
    const { s, f, state } = setup(direct());
    await s.start(ME, ME_SK);
    await vi.advanceTimersByTimeAsync(2000 * 12);
    expect(f.membership.initiateSecureChat).toHaveBeenCalledTimes(11);
    expect(state).toMatchObject({ count: 1, initiating: false });
    await vi.advanceTimersByTimeAsync(60_000);
    f.counts.set("chat-1", 2);
    await vi.advanceTimersByTimeAsync(2000);
    expect(state.count).toBe(2);

    const again = setup(direct({ id: "chat-9" }));
    await again.s.start(ME, ME_SK);
    again.s.close();
    // the attempt chain outlives the view (and reads the count); the watch does not
    await vi.advanceTimersByTimeAsync(30_000);
    const reads = again.f.mls.getGroupMemberCount.mock.calls.length;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(again.f.mls.getGroupMemberCount.mock.calls.length).toBe(reads);
  });

  it("a failed resync request still starts the poll", async () => {
    const { s, f } = setup(direct({ recipient_pubkey: PEER_LOW, created_at: Date.now() - 31_000 }));
    f.membership.requestGroupResync.mockResolvedValue({ success: false, error: "no relay" } as never);
    await s.start(ME, ME_SK);
    expect(f.logger.lines).toContainEqual(["warn", "[Zelvor] Resync request failed:", "no relay"]);
    expect(s.polling).toBe(true);
  });

  it("a direct conversation with the user's own key: receiver, no group, polls", async () => {
    const { s, f } = setup(direct({ recipient_pubkey: ME }));
    await s.start(ME, ME_SK);
    expect(f.mls.createGroup).not.toHaveBeenCalled();
    expect(s.polling).toBe(true);
  });

  it("a deleted conversation without a local group: no group, no request, no poll", async () => {
    const f = fakeEngine();
    f.membership.isGroupDeleted.mockReturnValue(true);
    const { s, state } = setup(direct({ recipient_pubkey: PEER_LOW, created_at: Date.now() - 60_000 }), f);
    await s.start(ME, ME_SK);
    expect(f.mls.createGroup).not.toHaveBeenCalled();
    expect(f.membership.requestGroupResync).not.toHaveBeenCalled();
    expect(s.polling).toBe(false);
    expect(state.history).toEqual([]);
  });

  it("a poll tick that raises is logged and the poll goes on", async () => {
    const { s, f } = setup(direct({ recipient_pubkey: PEER_LOW }));
    await s.start(ME, ME_SK);
    f.mls.hasGroup.mockRejectedValueOnce(new Error("tick"));
    await vi.advanceTimersByTimeAsync(2000);
    expect(f.logger.lines.some((l) => l[1] === "Polling error")).toBe(true);
    expect(s.polling).toBe(true);
  });

  it("closing the view stops its poll; the chain runs on but reports nothing", async () => {
    const receiver = setup(direct({ recipient_pubkey: PEER_LOW }));
    await receiver.s.start(ME, ME_SK);
    receiver.s.close();
    expect(receiver.s.polling).toBe(false);
    const before = receiver.f.mls.hasGroup.mock.calls.length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(receiver.f.mls.hasGroup.mock.calls.length).toBe(before);

    const initiator = setup(direct());
    await initiator.s.start(ME, ME_SK);
    await vi.advanceTimersByTimeAsync(0);
    const seen = initiator.state.history.length;
    initiator.s.close();
    await vi.advanceTimersByTimeAsync(2000 * 12);
    expect(initiator.f.membership.initiateSecureChat).toHaveBeenCalledTimes(11);
    expect(initiator.state.history.length).toBe(seen);
  });

  it("a view closed before its set-up gets to the poll starts none", async () => {
    const { s, f } = setup(direct({ recipient_pubkey: PEER_LOW }));
    const started = s.start(ME, ME_SK);
    s.close();
    await started;
    expect(s.polling).toBe(false);
    expect(f.mls.hasGroup).toHaveBeenCalledTimes(1);
  });

  async function groupWith(db: MemoryDb, members: string[], adminKey: string) {
    const g = await db.dbCreateGroup("Team", null, true);
    for (const key of members) {
      const u = await db.dbCreateUser(key, null);
      await db.dbAddGroupMember(g.id, u.id, key === adminKey ? "admin" : "member");
    }
    return g;
  }

  it("the admin creates the group, waits for the members to settle and adds the others at once", async () => {
    const f = fakeEngine();
    const g = await groupWith(f.db, [ME, PEER_LOW, PEER_HIGH], ME);
    f.membership.addMembersToGroup.mockImplementation(async () => {
      f.counts.set(g.id, 3);
      return { success: true, data: { added: [PEER_LOW, PEER_HIGH], failed: [] } } as never;
    });
    const pubkeys = vi.spyOn(f.db, "getGroupMemberPubkeys");
    const { s, state } = setup(g, f);
    const run = s.start(ME, ME_SK);
    await vi.advanceTimersByTimeAsync(600);
    await run;
    expect(pubkeys).toHaveBeenCalledTimes(3);
    expect(f.membership.addMembersToGroup).toHaveBeenCalledWith(ME_SK, g.id, [PEER_LOW, PEER_HIGH]);
    expect(state).toMatchObject({ ready: true, count: 3, initiating: false });
    expect(state.history).toContain("initiating:true");
  });

  it("the member-settle loop reads at most ten times, 300 ms apart", async () => {
    const f = fakeEngine();
    const g = await groupWith(f.db, [ME], ME);
    const pubkeys = vi.spyOn(f.db, "getGroupMemberPubkeys");
    const { s } = setup(g, f);
    const run = s.start(ME, ME_SK);
    await vi.advanceTimersByTimeAsync(2999);
    expect(pubkeys).toHaveBeenCalledTimes(10);
    await vi.advanceTimersByTimeAsync(1);
    await run;
    expect(pubkeys).toHaveBeenCalledTimes(10);
    expect(f.membership.addMembersToGroup).not.toHaveBeenCalled();
  });

  it("a failed batch add clears the flag and is not retried", async () => {
    const f = fakeEngine();
    const g = await groupWith(f.db, [ME, PEER_HIGH], ME);
    const { s, state } = setup(g, f);
    const run = s.start(ME, ME_SK);
    await vi.advanceTimersByTimeAsync(10_000);
    await run;
    expect(f.membership.addMembersToGroup).toHaveBeenCalledTimes(1);
    expect(state).toMatchObject({ ready: true, count: 1, initiating: false });
  });

  it("an admin of a group above the member limit (an earlier build's) fetches no key packages and says why", async () => {
    const f = fakeEngine();
    const many = Array.from({ length: GROUP_SETUP_MEMBER_LIMIT }, (_, i) => (i + 1).toString(16).padStart(64, "0"));
    const g = await groupWith(f.db, [ME, ...many], ME);
    const { s, state } = setup(g, f);
    const run = s.start(ME, ME_SK);
    await vi.advanceTimersByTimeAsync(10_000);
    await run;
    expect(f.membership.addMembersToGroup).not.toHaveBeenCalled();
    expect(state.initiating).toBe(false);
    expect(f.logger.lines).toContainEqual(["warn", "[Zelvor] Group too large for end-to-end encryption:", GROUP_SETUP_MEMBER_LIMIT + 1, "members, at most", GROUP_SETUP_MEMBER_LIMIT]);
  });

  it("an admin whose group holds others already adds nobody", async () => {
    const f = fakeEngine();
    const g = await groupWith(f.db, [ME, PEER_HIGH], ME);
    f.groupsWithMls.add(g.id);
    f.counts.set(g.id, 2);
    const { s, state } = setup(g, f);
    const run = s.start(ME, ME_SK);
    await vi.advanceTimersByTimeAsync(10_000);
    await run;
    expect(f.mls.createGroup).not.toHaveBeenCalled();
    expect(f.membership.addMembersToGroup).not.toHaveBeenCalled();
    expect(state.count).toBe(2);
  });

  it("a group member waits for the admin's welcome; one already joined reprocesses its queue", async () => {
    const f = fakeEngine();
    const g = await groupWith(f.db, [PEER_LOW, ME], PEER_LOW);
    const waiting = setup(g, f);
    await waiting.s.start(ME, ME_SK);
    expect(waiting.state.initiating).toBe(true);
    expect(waiting.s.polling).toBe(true);
    waiting.s.close();

    f.groupsWithMls.add(g.id);
    f.counts.set(g.id, 2);
    const joined = setup(g, f);
    await joined.s.start(ME, ME_SK);
    expect(joined.state).toMatchObject({ ready: true, count: 2, initiating: false });
    expect(f.membership.reprocessPendingMessages).toHaveBeenCalledWith(g.id);
    expect(f.mls.createGroup).not.toHaveBeenCalled();
  });

  it("a group member without the group asks its creator, the first listed member, for a Welcome once the conversation passes 30 s", async () => {
    const f = fakeEngine();
    // The first listed member is the creator as the members' lists go; the admin row is whoever wrote first,
    // who is not asked: only the creator answers.
    const g = { ...(await groupWith(f.db, [PEER_HIGH, PEER_LOW, ME], PEER_LOW)), created_at: Date.now() };
    const { s, state } = setup(g, f);
    await s.start(ME, ME_SK);
    expect(f.membership.requestGroupResync).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(32_000);
    expect(f.membership.requestGroupResync).toHaveBeenCalledTimes(1);
    expect(f.membership.requestGroupResync).toHaveBeenCalledWith(ME_SK, g.id, [PEER_HIGH]);
    // Not again within the minute.
    await vi.advanceTimersByTimeAsync(50_000);
    expect(f.membership.requestGroupResync).toHaveBeenCalledTimes(1);
    f.groupsWithMls.add(g.id);
    f.counts.set(g.id, 3);
    await vi.advanceTimersByTimeAsync(2000);
    expect(state).toMatchObject({ ready: true, count: 3, initiating: false });
    expect(f.membership.reprocessPendingMessages).toHaveBeenCalledWith(g.id);
  });

  it("an admin who leaves while the members settle adds nobody; opening again starts over", async () => {
    const f = fakeEngine();
    const g = await groupWith(f.db, [ME, PEER_HIGH], ME);
    const first = setup(g, f);
    const run = first.s.start(ME, ME_SK);
    await vi.advanceTimersByTimeAsync(300);
    first.s.close();
    await vi.advanceTimersByTimeAsync(5000);
    await run;
    expect(f.membership.addMembersToGroup).not.toHaveBeenCalled();
    const again = setup(g, f);
    const run2 = again.s.start(ME, ME_SK);
    await vi.advanceTimersByTimeAsync(5000);
    await run2;
    expect(f.membership.addMembersToGroup).toHaveBeenCalledTimes(1);
  });
});
