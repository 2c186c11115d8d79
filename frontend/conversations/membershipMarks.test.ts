import { afterEach, describe, expect, it, vi } from "vitest";
import { logger } from "../vault/logger";
import { MARK_AHEAD_LIMIT_S, MEMBERSHIP_MARKS_LIMIT, MEMBERSHIP_MARKS_RECORD, MembershipMarks } from "./membershipMarks";
import type { StorageBackend } from "./storage";

/** A backend over a map whose reads fail while `failReads` is set. */
function backend() {
  const records = new Map<string, string>();
  const state = { failReads: false, writes: 0 };
  const b: StorageBackend = {
    getItem: async (key) => {
      if (state.failReads) throw new Error("host refused the read");
      return records.get(key) ?? null;
    },
    setItem: async (key, value) => {
      state.writes++;
      records.set(key, value);
    },
    removeItem: async (key) => void records.delete(key),
  };
  return { records, state, b };
}

afterEach(() => vi.restoreAllMocks());

describe("membership marks", () => {
  it("a later second, or the same second with a new id, is newer; the rest is not; all across a reload", async () => {
    const { b } = backend();
    const marks = new MembershipMarks({ getStorageBackend: () => b });
    expect(await marks.isNewer("welcome", "g", 100, "w1")).toBe(true);
    expect(await marks.accept("welcome", "g", 100, "w1", "AB".repeat(32))).toBe(true);
    expect(await marks.accept("resync", "g", 50, "r1")).toBe(true);
    const reloaded = new MembershipMarks({ getStorageBackend: () => b });
    expect(
      await Promise.all([
        reloaded.isNewer("welcome", "g", 100, "w1"),
        reloaded.isNewer("welcome", "g", 99, "w0"),
        reloaded.isNewer("welcome", "g", 100, "w2"),
        reloaded.isNewer("welcome", "g", 100, undefined),
        reloaded.isNewer("welcome", "g", undefined, "w3"),
        reloaded.isNewer("welcome", "g", 101, "w1"),
        reloaded.isNewer("resync", "g", 50, "r1"),
        reloaded.isNewer("resync", "g", 51, "r2"),
        reloaded.isNewer("welcome", "other", 1, "x"),
      ]),
    ).toEqual([false, false, true, false, false, true, false, true, true]);
    expect(await reloaded.welcomeSender("g")).toBe("ab".repeat(32));
  });

  it("a failed read is never written over: unknown until a read succeeds, then the stored marks hold", async () => {
    vi.spyOn(logger, "error").mockImplementation(() => undefined);
    const { b, records, state } = backend();
    const before = new MembershipMarks({ getStorageBackend: () => b });
    await before.accept("welcome", "g", 100, "w1", "ab".repeat(32));
    const stored = records.get(MEMBERSHIP_MARKS_RECORD);
    const writes = state.writes;

    state.failReads = true;
    const marks = new MembershipMarks({ getStorageBackend: () => b });
    expect(await marks.isNewer("welcome", "g", 1, "old")).toBeNull();
    expect(await marks.accept("welcome", "h", 200, "w9")).toBe(false);
    expect(await marks.welcomeSender("g")).toBeUndefined();
    expect(state.writes).toBe(writes);
    expect(records.get(MEMBERSHIP_MARKS_RECORD)).toBe(stored);

    state.failReads = false;
    expect(await marks.isNewer("welcome", "g", 1, "old")).toBe(false);
    expect(await marks.accept("welcome", "h", 200, "w9")).toBe(true);
    const again = new MembershipMarks({ getStorageBackend: () => b });
    expect(await again.isNewer("welcome", "g", 100, "w1")).toBe(false);
    expect(await again.isNewer("welcome", "h", 200, "w9")).toBe(false);
  });

  it("a stored text that is not a list of marks counts as none", async () => {
    vi.spyOn(logger, "error").mockImplementation(() => undefined);
    const { b, records } = backend();
    records.set(MEMBERSHIP_MARKS_RECORD, "{not json");
    const marks = new MembershipMarks({ getStorageBackend: () => b });
    expect(await marks.isNewer("welcome", "g", 1, "x")).toBe(true);
    expect(await marks.accept("welcome", "g", 1, "x")).toBe(true);
    expect(JSON.parse(records.get(MEMBERSHIP_MARKS_RECORD) as string)).toEqual([["g", { welcome: { at: 1, ids: ["x"] } }]]);
  });

  it("beyond the limit the conversation marked longest ago goes", async () => {
    const { b } = backend();
    const marks = new MembershipMarks({ getStorageBackend: () => b, limit: 3 });
    for (const g of ["g0", "g1", "g2"]) await marks.accept("resync", g, 10, "r");
    await marks.accept("welcome", "g0", 10, "w"); // marked again: now the newest
    await marks.accept("resync", "g3", 10, "r");
    const reloaded = new MembershipMarks({ getStorageBackend: () => b });
    expect(await Promise.all(["g0", "g1", "g2", "g3"].map((g) => reloaded.isNewer("resync", g, 10, "r")))).toEqual([
      false,
      true,
      false,
      false,
    ]);
    expect(MEMBERSHIP_MARKS_LIMIT).toBeGreaterThanOrEqual(1000);
  });

  it("a mark is never later than this side's own time plus a few minutes; a replay of the early-dated event stays old", async () => {
    const { b } = backend();
    const clock = { s: 1_800_000_000 };
    const marks = new MembershipMarks({ getStorageBackend: () => b, now: () => clock.s * 1000 });
    // A peer whose clock runs a day ahead.
    expect(await marks.accept("welcome", "g", clock.s + 86_400, "ahead")).toBe(true);
    expect(await marks.accept("resync", "g", clock.s + 86_400, "ahead-r")).toBe(true);
    // Ten minutes later its clock is right again: what it sends now is newer.
    clock.s += 600;
    expect(await marks.isNewer("welcome", "g", clock.s, "fixed")).toBe(true);
    expect(await marks.isNewer("resync", "g", clock.s, "fixed-r")).toBe(true);
    expect(await marks.accept("welcome", "g", clock.s, "fixed")).toBe(true);
    // The day-ahead event delivered again is no newer, also after a reload.
    const reloaded = new MembershipMarks({ getStorageBackend: () => b, now: () => clock.s * 1000 });
    for (const m of [marks, reloaded]) {
      expect(await m.isNewer("welcome", "g", clock.s + 86_400 - 600, "ahead")).toBe(false);
      expect(await m.isNewer("welcome", "g", clock.s, "fixed")).toBe(false);
      expect(await m.isNewer("resync", "g", clock.s + 86_400 - 600, "ahead-r")).toBe(false);
      expect(await m.isNewer("welcome", "g", clock.s + 1, "next")).toBe(true);
    }
    expect(MARK_AHEAD_LIMIT_S).toBeLessThanOrEqual(600);
  });

  it.each([
    ["a day", 86_400],
    ["four minutes", 240],
    ["ten seconds", 10],
  ])("after an event dated %s ahead, a correctly dated one made a moment later is newer at once; the early-dated one delivered again is not", async (_name, ahead) => {
    const { b } = backend();
    const clock = { s: 1_800_000_000 };
    const marks = new MembershipMarks({ getStorageBackend: () => b, now: () => clock.s * 1000 });
    expect(await marks.accept("welcome", "g", clock.s + ahead, "early")).toBe(true);
    clock.s += 5;
    expect(await marks.isNewer("welcome", "g", clock.s, "re-made")).toBe(true);
    expect(await marks.accept("welcome", "g", clock.s, "re-made")).toBe(true);
    const reloaded = new MembershipMarks({ getStorageBackend: () => b, now: () => clock.s * 1000 });
    for (const m of [marks, reloaded]) {
      expect(await m.isNewer("welcome", "g", clock.s + ahead - 5, "early")).toBe(false);
      expect(await m.isNewer("welcome", "g", clock.s, "re-made")).toBe(false);
      expect(await m.isNewer("welcome", "g", clock.s - 10, "older")).toBe(false);
    }
  });
});
