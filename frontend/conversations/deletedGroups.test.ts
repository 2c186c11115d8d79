import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeVaultRecords } from "../tests/fake-host";
import { logger } from "../vault/logger";
import { DELETED_GROUPS_RECORD, DeletedGroupsRegistry } from "./deletedGroups";

function setup(options: { groups?: string[]; stored?: string } = {}) {
  const vault = new FakeVaultRecords();
  if (options.stored !== undefined) vault.records.set(DELETED_GROUPS_RECORD, options.stored);
  const groups = new Set(options.groups ?? []);
  const order: string[] = [];
  const mls = {
    hasGroup: vi.fn((id: string) => groups.has(id)),
    removeGroup: vi.fn(async (id: string) => {
      order.push("removeGroup " + id);
      groups.delete(id);
      return { success: true };
    }),
  };
  let nowMs = 1_700_000_000_500;
  const backend = vault.backend();
  const registry = new DeletedGroupsRegistry({
    getStorageBackend: () => ({
      getItem: (k) => backend.getItem(k),
      setItem: async (k, v) => {
        order.push("write");
        await backend.setItem(k, v);
      },
      removeItem: (k) => backend.removeItem(k),
    }),
    mls,
    now: () => nowMs,
    retryMs: 50,
  });
  return {
    vault,
    groups,
    mls,
    order,
    registry,
    setNow(ms: number) {
      nowMs = ms;
    },
    stored: () => vault.get(DELETED_GROUPS_RECORD),
  };
}

afterEach(() => vi.restoreAllMocks());

/** Resolves once `test` holds, checking every 20 ms; fails after 10 s. */
async function until(test: () => Promise<boolean>): Promise<void> {
  const end = Date.now() + 10_000;
  while (!(await test())) {
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((r) => setTimeout(r, 20));
  }
}

describe("marking and unmarking", () => {
  it("marks with the time in whole seconds, writes the record, then removes the MLS group", async () => {
    const t = setup({ groups: ["g1"] });
    await t.registry.markGroupAsDeleted("g1");
    expect(t.registry.isGroupDeleted("g1")).toBe(true);
    expect(t.registry.getGroupDeletedAt("g1")).toBe(1_700_000_000);
    expect(t.stored()).toBe('[["g1",1700000000]]');
    expect(t.order).toEqual(["write", "removeGroup g1"]);
    expect(t.groups.has("g1")).toBe(false);
  });

  it("marking without a local MLS group removes nothing", async () => {
    const t = setup();
    await t.registry.markGroupAsDeleted("g1");
    expect(t.mls.removeGroup).not.toHaveBeenCalled();
  });

  it("marking twice keeps one entry in its first place with the later time", async () => {
    const t = setup();
    await t.registry.markGroupAsDeleted("a");
    await t.registry.markGroupAsDeleted("b");
    t.setNow(1_700_000_100_000);
    await t.registry.markGroupAsDeleted("a");
    expect(t.stored()).toBe('[["a",1700000100],["b",1700000000]]');
  });

  it("a clock that went back does not move the watermark back", async () => {
    const t = setup();
    await t.registry.markGroupAsDeleted("a");
    t.setNow(1_600_000_000_000);
    await t.registry.markGroupAsDeleted("a");
    expect(t.registry.getGroupDeletedAt("a")).toBe(1_700_000_000);
  });

  it("unmarking a recorded id revives it and keeps its watermark", async () => {
    const t = setup();
    await t.registry.markGroupAsDeleted("a");
    await t.registry.unmarkGroupAsDeleted("a");
    expect(t.registry.isGroupDeleted("a")).toBe(false);
    expect(t.registry.getGroupDeletedAt("a")).toBeUndefined();
    expect(t.registry.getDeletionWatermark("a")).toBe(1_700_000_000);
    expect(t.stored()).toBe('[["a",1700000000,false]]');
  });

  it("unmarking an id that is not recorded writes nothing", async () => {
    const t = setup();
    await t.registry.unmarkGroupAsDeleted("x");
    expect(t.vault.writes).toEqual([]);
    await t.registry.markGroupAsDeleted("a");
    await t.registry.unmarkGroupAsDeleted("a");
    const writes = t.vault.writes.length;
    await t.registry.unmarkGroupAsDeleted("a");
    expect(t.vault.writes).toHaveLength(writes);
  });

  it("a failed write is logged and the registry in memory keeps the change", async () => {
    const t = setup();
    const error = vi.spyOn(logger, "error");
    t.vault.failWrites = "vault locked";
    await expect(t.registry.markGroupAsDeleted("a")).resolves.toBeUndefined();
    expect(t.registry.isGroupDeleted("a")).toBe(true);
    expect(error).toHaveBeenCalledWith("[DeletedGroups] Failed to persist:", expect.any(Error));
  });

  it("a failing MLS removal is only a warning", async () => {
    const t = setup({ groups: ["a"] });
    const warn = vi.spyOn(logger, "warn");
    t.mls.removeGroup.mockRejectedValueOnce(new Error("boom"));
    await expect(t.registry.markGroupAsDeleted("a")).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith("[DeletedGroups] Failed to remove MLS group:", expect.any(Error));
  });

  it("writes land in the order of the changes", async () => {
    const t = setup();
    t.vault.writeDelayMs = 5;
    await Promise.all([t.registry.markGroupAsDeleted("a"), t.registry.markGroupAsDeleted("b"), t.registry.unmarkGroupAsDeleted("a")]);
    expect(t.stored()).toBe('[["a",1700000000,false],["b",1700000000]]');
  });
});

describe("loading", () => {
  it.each([
    ["two pairs", '[["a",10],["b",20]]', { a: 10, b: 20 }, {}],
    ["a revived entry keeps only its watermark", '[["a",10,false],["b",20]]', { b: 20 }, { a: 10 }],
    ["an id twice: the later occurrence wins", '[["a",10],["a",30]]', { a: 30 }, {}],
    ["an empty array", "[]", {}, {}],
  ])("%s", async (_name, stored, deleted: Record<string, number>, revived: Record<string, number>) => {
    const t = setup({ stored });
    await t.registry.loadDeletedGroups();
    expect(t.registry.deletedGroupIds()).toEqual(Object.keys(deleted));
    for (const [id, at] of Object.entries(deleted)) {
      expect(t.registry.isGroupDeleted(id)).toBe(true);
      expect(t.registry.getGroupDeletedAt(id)).toBe(at);
    }
    for (const [id, at] of Object.entries(revived)) {
      expect(t.registry.isGroupDeleted(id)).toBe(false);
      expect(t.registry.getDeletionWatermark(id)).toBe(at);
    }
  });

  it.each([
    ["not JSON", "{oops"],
    ["not an array", '{"a":1}'],
    ["a pair with a number id", "[[1,2]]"],
    ["a pair without a time", '[["a"]]'],
    ["a time that is text", '[["a","10"]]'],
  ])("%s: error log and an empty registry", async (_name, stored) => {
    const t = setup({ stored });
    await t.registry.markGroupAsDeleted("before");
    const error = vi.spyOn(logger, "error");
    t.vault.records.set(DELETED_GROUPS_RECORD, stored);
    await t.registry.loadDeletedGroups();
    expect(error).toHaveBeenCalledWith("[DeletedGroups] Failed to load:", expect.anything());
    expect(t.registry.deletedGroupIds()).toEqual([]);
    expect(t.registry.isGroupDeleted("before")).toBe(false);
  });

  it("a failing backend read is raised; nothing is written over the record until a read succeeds", async () => {
    const t = setup({ stored: '[["old-conv",1000]]' });
    t.vault.failReads = "vault closed";
    const error = vi.spyOn(logger, "error");
    await expect(t.registry.loadDeletedGroups()).rejects.toThrow("vault closed");
    expect(error).toHaveBeenCalledWith("[DeletedGroups] Failed to load:", expect.anything());
    const db = { dbDeleteGroup: vi.fn(async () => undefined) };
    await expect(t.registry.deleteConversation("new-conv", db)).rejects.toThrow(/record the deletion/);
    expect(db.dbDeleteGroup).not.toHaveBeenCalled();
    await t.registry.markGroupAsDeleted("marked-conv");
    expect(t.stored()).toBe('[["old-conv",1000]]');

    // The next change after a successful read keeps what was stored.
    t.vault.failReads = null;
    await t.registry.markGroupAsDeleted("later-conv");
    expect(JSON.parse(t.stored()!)).toEqual([
      ["old-conv", 1000],
      ["marked-conv", 1_700_000_000],
      ["later-conv", 1_700_000_000],
    ]);
    expect(t.registry.isGroupDeleted("old-conv")).toBe(true);
  });

  it("a deletion kept only in memory after failed reads is written once a read or a write succeeds; a fresh load has it", async () => {
    const t = setup({ stored: '[["old-conv",1000]]' });
    vi.spyOn(logger, "error").mockImplementation(() => undefined);
    t.vault.failReads = "vault closed";
    await expect(t.registry.loadDeletedGroups()).rejects.toThrow("vault closed");
    await t.registry.markGroupAsDeleted("marked-conv");
    expect(t.stored()).toBe('[["old-conv",1000]]');
    // The start's next read succeeds: the deletion is written with what was stored.
    t.vault.failReads = null;
    await t.registry.loadDeletedGroups();
    const fresh = () =>
      new DeletedGroupsRegistry({ getStorageBackend: () => t.vault.backend(), mls: t.mls, now: () => 1_700_000_000_500 });
    let next = fresh();
    await until(async () => {
      next = fresh();
      await next.loadDeletedGroups();
      return next.isGroupDeleted("marked-conv");
    });
    expect(next.isGroupDeleted("old-conv")).toBe(true);

    // A write that fails is tried again until it lands, without any further change.
    t.vault.failWrites = "disk full";
    await t.registry.markGroupAsDeleted("while-full");
    t.vault.failWrites = null;
    await until(async () => {
      next = fresh();
      await next.loadDeletedGroups();
      return next.isGroupDeleted("while-full");
    });
    expect(next.deletedGroupIds()).toEqual(["old-conv", "marked-conv", "while-full"]);
  });

  it("a deletion before the first read of a record that is no registry is still recorded", async () => {
    const t = setup({ stored: "{oops" });
    vi.spyOn(logger, "error");
    const db = { dbDeleteGroup: vi.fn(async () => undefined) };
    await t.registry.deleteConversation("new-conv", db);
    expect(t.stored()).toBe('[["new-conv",1700000000]]');
    expect(t.registry.isGroupDeleted("new-conv")).toBe(true);
  });

  it("a change before the first read keeps what is stored", async () => {
    const t = setup({ stored: '[["old-conv",1000]]' });
    await t.registry.markGroupAsDeleted("new-conv");
    expect(JSON.parse(t.stored()!)).toEqual([
      ["old-conv", 1000],
      ["new-conv", 1_700_000_000],
    ]);
    // The start's own read then changes nothing.
    await t.registry.loadDeletedGroups();
    expect(t.registry.deletedGroupIds()).toEqual(["old-conv", "new-conv"]);
  });

  it("nothing stored leaves the registry unchanged", async () => {
    const t = setup();
    await t.registry.markGroupAsDeleted("a");
    t.vault.records.delete(DELETED_GROUPS_RECORD);
    await t.registry.loadDeletedGroups();
    expect(t.registry.isGroupDeleted("a")).toBe(true);
  });

  it("a restart reads back what was written, watermarks included", async () => {
    const t = setup();
    await t.registry.markGroupAsDeleted("a");
    await t.registry.markGroupAsDeleted("b");
    await t.registry.unmarkGroupAsDeleted("b");
    const restarted = new DeletedGroupsRegistry({
      getStorageBackend: () => t.vault.backend(),
      mls: t.mls,
    });
    await restarted.loadDeletedGroups();
    expect(restarted.isGroupDeleted("a")).toBe(true);
    expect(restarted.isGroupDeleted("b")).toBe(false);
    expect(restarted.getDeletionWatermark("b")).toBe(1_700_000_000);
  });
});

describe("the people of a deletion", () => {
  const A = "a".repeat(64);
  const B = "b".repeat(64);
  const C = "c".repeat(64);
  const dbOf = (group: { recipient_pubkey: string | null; is_group: boolean } | null, members: string[] = []) => ({
    dbDeleteGroup: vi.fn(async () => undefined),
    dbGetGroup: vi.fn(async () => group),
    getGroupMemberPubkeys: vi.fn(async () => members),
  });
  /** What a build reads that knows only [id, seconds] and [id, seconds, false]. */
  const olderBuildReads = (text: string) =>
    (JSON.parse(text) as unknown[][]).map((row) => {
      expect(row.length === 2 || (row.length === 3 && row[2] === false)).toBe(true);
      expect([typeof row[0], typeof row[1]]).toEqual(["string", "number"]);
      return row[0] as string;
    });

  it.each([
    ["a one-to-one conversation: its peer", { recipient_pubkey: A.toUpperCase(), is_group: false }, [], [A], [B]],
    ["a group: its members", { recipient_pubkey: null, is_group: true }, [A, B, B, "not-a-key"], [A, B], [C]],
    ["a conversation without rows: nobody", null, [], [], []],
  ])("%s may bring it back, after a restart too", async (_name, group, members, allowed, refused) => {
    const t = setup();
    await t.registry.deleteConversation("conv", dbOf(group, members));
    const restarted = new DeletedGroupsRegistry({ getStorageBackend: () => t.vault.backend(), mls: t.mls });
    await restarted.loadDeletedGroups();
    for (const r of [t.registry, restarted]) {
      for (const k of allowed) expect(r.mayRevive("conv", k.toUpperCase())).toBe(true);
      for (const k of refused) expect(r.mayRevive("conv", k)).toBe(false);
      expect(r.deletedGroupIds()).toEqual(["conv"]);
    }
    if (group === null) expect(restarted.mayRevive("conv", A)).toBe(true);
    // Older builds read the record and see the deletion under its id.
    expect(olderBuildReads(t.stored()!)).toContain("conv");
  });

  it("a deletion recorded without its people (older builds) is open to anyone, as before", async () => {
    const t = setup({ stored: '[["old",1000]]' });
    await t.registry.loadDeletedGroups();
    expect(t.registry.mayRevive("old", C)).toBe(true);
  });

  it("the people stay through a revival and a later deletion; odd ids keep their form", async () => {
    const t = setup();
    const odd = "\u0000" + JSON.stringify(["conv", C]);
    await t.registry.deleteConversation("conv", dbOf({ recipient_pubkey: A, is_group: false }));
    await t.registry.deleteConversation(odd, dbOf({ recipient_pubkey: B, is_group: false }));
    await t.registry.unmarkGroupAsDeleted("conv");
    await t.registry.markGroupAsDeleted("conv");
    const restarted = new DeletedGroupsRegistry({ getStorageBackend: () => t.vault.backend(), mls: t.mls });
    await restarted.loadDeletedGroups();
    expect(restarted.deletedGroupIds()).toEqual(["conv", odd]);
    expect(restarted.mayRevive("conv", A)).toBe(true);
    expect(restarted.mayRevive("conv", C)).toBe(false);
    expect(restarted.mayRevive(odd, B)).toBe(true);
    expect(restarted.mayRevive(odd, A)).toBe(false);
  });
});

describe("deleteConversation", () => {
  it("writes the registry, deletes the rows, then removes the MLS group", async () => {
    const t = setup({ groups: ["a"] });
    const db = { dbDeleteGroup: vi.fn(async () => void t.order.push("dbDeleteGroup")) };
    await t.registry.deleteConversation("a", db);
    expect(t.order).toEqual(["write", "dbDeleteGroup", "removeGroup a"]);
    expect(t.registry.isGroupDeleted("a")).toBe(true);
  });

  it("the rows go at once while the MLS queue is held by a send still under way", async () => {
    const t = setup({ groups: ["a"] });
    // A job of the MLS queue (a send waiting for its peer) holds it.
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const waiting = (id: string) => held.then(() => t.groups.has(id));
    t.mls.hasGroup.mockImplementation(waiting as unknown as (id: string) => boolean);
    const db = { dbDeleteGroup: vi.fn(async () => void t.order.push("dbDeleteGroup")) };
    const deleting = t.registry.deleteConversation("a", db);
    await vi.waitFor(() => expect(t.order).toEqual(["write", "dbDeleteGroup"]));
    expect(t.registry.isGroupDeleted("a")).toBe(true);
    release();
    await deleting;
    expect(t.order).toEqual(["write", "dbDeleteGroup", "removeGroup a"]);
  });

  it("deletes nothing when the record cannot be written", async () => {
    const t = setup({ groups: ["a"] });
    vi.spyOn(logger, "error");
    t.vault.failWrites = "disk full";
    const db = { dbDeleteGroup: vi.fn(async () => undefined) };
    await expect(t.registry.deleteConversation("a", db)).rejects.toThrow(/record the deletion/);
    expect(db.dbDeleteGroup).not.toHaveBeenCalled();
    expect(t.groups.has("a")).toBe(true);
    expect(t.registry.isGroupDeleted("a")).toBe(false);
  });
});
