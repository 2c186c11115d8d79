import { describe, expect, it, vi } from "vitest";
import { FakeVaultRecords } from "../tests/fake-host";
import { loadTestMls } from "../tests/mls";
import type { Logger } from "../vault/logger";
import type { StorageBackend } from "./storage";
import {
  MLS_STATE_BACKUP_KEY,
  MLS_STATE_KEY,
  NOT_INITIALIZED,
  NO_STORAGE_BACKEND,
  REMOVE_GROUP_UNSUPPORTED,
  createMlsService,
  normalizeMlsResult,
  previousGroupKey,
  type MlsModule,
  type MlsService,
} from "./mlsService";

const ID_A = new Uint8Array(32).fill(0xa1);
const ID_B = new Uint8Array(32).fill(0xb2);

function recordingLogger(): Logger & { lines: [string, unknown[]][] } {
  const lines: [string, unknown[]][] = [];
  return {
    lines,
    enable() {},
    disable() {},
    isEnabled: () => true,
    log: (...a: unknown[]) => void lines.push(["log", a]),
    warn: (...a: unknown[]) => void lines.push(["warn", a]),
    error: (...a: unknown[]) => void lines.push(["error", a]),
  };
}

/** A service over a fresh real engine and the given vault records. */
async function setup(records = new FakeVaultRecords(), module?: MlsModule) {
  const m = module ?? (await loadTestMls());
  const logger = recordingLogger();
  const mls = createMlsService({ loadModule: async () => m, logger });
  mls.setStorageBackend(records.backend());
  return { mls, m, records, logger };
}

async function ready(records = new FakeVaultRecords(), identity = ID_A) {
  const s = await setup(records);
  expect((await s.mls.initialize(identity)).success).toBe(true);
  return s;
}

/** A second engine's key package, for adds. */
async function peerKeyPackage(identity = ID_B): Promise<{ kp: string; peer: MlsService }> {
  const { mls } = await ready(new FakeVaultRecords(), identity);
  const r = await mls.generateKeyPackage();
  return { kp: r.data as string, peer: mls };
}

describe("normalizeMlsResult", () => {
  const invalid = { success: false, data: undefined, error: "Invalid result format" };
  it.each([
    ["a result record", { success: true, data: "x", error: undefined }, { success: true, data: "x", error: undefined }],
    ["a failed record", { success: false, data: undefined, error: "e" }, { success: false, data: undefined, error: "e" }],
    ["undefined", undefined, invalid],
    ["null", null, invalid],
    ["a boolean", true, invalid],
    ["a number", 3, invalid],
    ["a text", "ok", invalid],
    ["an object without success", { data: "x" }, invalid],
    ["success that is not boolean", { success: "true" }, invalid],
  ])("%s", (_n, value, expected) => {
    expect(normalizeMlsResult(value)).toEqual(expected);
  });
});

describe("initialize", () => {
  it("with no saved state makes a fresh state and writes it", async () => {
    const { mls, records } = await setup();
    expect(mls.initialized).toBe(false);
    const r = await mls.initialize(ID_A);
    expect(r).toMatchObject({ success: true, data: "MLS initialized successfully" });
    expect(mls.initialized).toBe(true);
    expect(records.writes.map((w) => [w.op, w.key])).toEqual([["set", MLS_STATE_KEY]]);
    expect(records.get(MLS_STATE_KEY)).toMatch(/^\{"credential_bytes":\[/);
  });

  it("an empty saved text counts as absent and is written over", async () => {
    const records = new FakeVaultRecords();
    records.records.set(MLS_STATE_KEY, "");
    const { mls } = await setup(records);
    expect((await mls.initialize(ID_A)).data).toBe("MLS initialized successfully");
    expect(records.get(MLS_STATE_KEY)).not.toBe("");
  });

  it("a saved state that loads: no write, and the identity given makes no difference", async () => {
    const first = await ready();
    await first.mls.createGroup("g-1");
    await first.mls.persistState();
    const saved = first.records.get(MLS_STATE_KEY) as string;
    const records = new FakeVaultRecords();
    records.records.set(MLS_STATE_KEY, saved);
    const { mls, m } = await setup(records);
    const init = vi.spyOn(m, "init_mls");
    expect(await mls.initialize(ID_B)).toMatchObject({ success: true, data: "State loaded successfully" });
    expect(init).not.toHaveBeenCalled();
    expect(records.writes).toEqual([]);
    expect(await mls.hasGroup("g-1")).toBe(true);
  });

  it("a saved state that fails to load is kept aside before a fresh state is made", async () => {
    const records = new FakeVaultRecords();
    records.records.set(MLS_STATE_KEY, '{"not":"a snapshot"}');
    const { mls, logger } = await setup(records);
    expect((await mls.initialize(ID_A)).data).toBe("MLS initialized successfully");
    expect(records.get(MLS_STATE_BACKUP_KEY)).toBe('{"not":"a snapshot"}');
    expect(records.writes.map((w) => [w.op, w.key])).toEqual([
      ["set", MLS_STATE_BACKUP_KEY],
      ["remove", MLS_STATE_KEY],
      ["set", MLS_STATE_KEY],
    ]);
    expect(logger.lines.some(([lvl, a]) => lvl === "warn" && a[0] === "[MLS] Failed to load saved state:")).toBe(true);
  });

  it("when the unreadable state cannot be kept aside, nothing fresh is made and the record stays", async () => {
    const records = new FakeVaultRecords();
    records.records.set(MLS_STATE_KEY, "garbage");
    records.failWrites = "vault locked";
    const { mls, m } = await setup(records);
    const init = vi.spyOn(m, "init_mls");
    await expect(mls.initialize(ID_A)).rejects.toThrow("vault locked");
    expect(init).not.toHaveBeenCalled();
    expect(records.get(MLS_STATE_KEY)).toBe("garbage");
    expect(mls.initialized).toBe(false);
  });

  it("a failing read fails initialize", async () => {
    const records = new FakeVaultRecords();
    records.failReads = "read failed";
    const { mls } = await setup(records);
    await expect(mls.initialize(ID_A)).rejects.toThrow("read failed");
    expect(mls.initialized).toBe(false);
  });

  it("without a storage backend it fails instead of making a state that could overwrite the real one", async () => {
    const m = await loadTestMls();
    const mls = createMlsService({ loadModule: async () => m, logger: recordingLogger() });
    await expect(mls.initialize(ID_A)).rejects.toThrow(NO_STORAGE_BACKEND);
    expect(m.is_initialized()).toBe(false);
  });

  it("overlapping calls share one run: one credential, one write", async () => {
    const { mls, m, records } = await setup();
    const init = vi.spyOn(m, "init_mls");
    const [a, b, c] = await Promise.all([mls.initialize(ID_A), mls.initialize(ID_A), mls.initialize(ID_B)]);
    expect(init).toHaveBeenCalledTimes(1);
    expect(a).toBe(b);
    expect(b).toBe(c);
    expect(records.writes).toHaveLength(1);
  });

  it("never makes a new credential over a state that exists", async () => {
    const { mls, m } = await ready();
    await mls.createGroup("g-1");
    const init = vi.spyOn(m, "init_mls");
    expect(await mls.initialize(ID_B)).toMatchObject({ success: true });
    expect(init).not.toHaveBeenCalled();
    // The group can still be signed for: an add works.
    const { kp } = await peerKeyPackage();
    expect((await mls.addMember("g-1", kp)).success).toBe(true);
  });

  it("a state given by loadState counts as initialised", async () => {
    const first = await ready();
    const snap = (await first.mls.saveState()).data as string;
    const { mls, m } = await setup();
    expect((await mls.loadState(snap)).success).toBe(true);
    expect(mls.initialized).toBe(true);
    const init = vi.spyOn(m, "init_mls");
    await mls.initialize(ID_A);
    expect(init).not.toHaveBeenCalled();
  });
});

describe("before initialisation", () => {
  it.each([
    ["generateKeyPackage", (s: MlsService) => s.generateKeyPackage()],
    ["createGroup", (s: MlsService) => s.createGroup("g")],
    ["addMember", (s: MlsService) => s.addMember("g", "AAAA")],
    ["addMembersBatch", (s: MlsService) => s.addMembersBatch("g", ["AAAA"])],
    ["joinGroup", (s: MlsService) => s.joinGroup("g", "AAAA")],
    ["encryptMessage", (s: MlsService) => s.encryptMessage("g", "hi")],
  ])("%s fails with the initialisation text", async (_n, op) => {
    const { mls, records } = await setup();
    await expect(op(mls)).rejects.toThrow(NOT_INITIALIZED);
    expect(records.writes).toEqual([]);
  });

  it("decryptMessage answers with the module's own failure", async () => {
    const { mls } = await setup();
    const r = await mls.decryptMessage("g", "AAAA");
    expect(r.success).toBe(false);
    expect(r.error).not.toBe(NOT_INITIALIZED);
  });
});

describe("operations", () => {
  it("counters: a new group is at epoch 0 with one member; a missing group fails", async () => {
    const { mls } = await ready();
    await mls.createGroup("g-1");
    expect(await mls.getGroupEpoch("g-1")).toEqual({ success: true, data: 0 });
    expect(await mls.getGroupMemberCount("g-1")).toEqual({ success: true, data: 1 });
    expect(await mls.getGroupMemberCount("nope")).toEqual({ success: false, error: "Group not found" });
  });

  it("an add gives the parsed add result, moves the epoch and writes the state", async () => {
    const { mls, records } = await ready();
    await mls.createGroup("g-1");
    const { kp } = await peerKeyPackage();
    const before = records.writes.length;
    const r = await mls.addMember("g-1", kp);
    expect(r.success).toBe(true);
    expect(Object.keys(r.data!)).toEqual(["welcome", "commit"]);
    expect(await mls.getGroupEpoch("g-1")).toEqual({ success: true, data: 1 });
    expect(records.writes.length).toBe(before + 1);
  });

  it("a batch add hands the module one JSON array in order", async () => {
    const { mls, m } = await ready();
    await mls.createGroup("g-1");
    const a = await peerKeyPackage(ID_B);
    const b = await peerKeyPackage(new Uint8Array(32).fill(0xc3));
    const spy = vi.spyOn(m, "add_members_batch");
    const r = await mls.addMembersBatch("g-1", [a.kp, b.kp]);
    expect(r.success).toBe(true);
    expect(spy).toHaveBeenCalledWith("g-1", JSON.stringify([a.kp, b.kp]));
    expect(await mls.getGroupMemberCount("g-1")).toEqual({ success: true, data: 3 });
  });

  it.each([
    ["addMember", "add_member", "Failed to parse add member result"],
    ["addMembersBatch", "add_members_batch", "Failed to parse batch add result"],
  ] as const)("%s whose data is not JSON fails with its text, after the write", async (op, fn, text) => {
    const { mls, m, records } = await ready();
    vi.spyOn(m, fn).mockReturnValue({ success: true, data: "not json", error: undefined });
    const before = records.writes.length;
    const r = op === "addMember" ? await mls.addMember("g", "kp") : await mls.addMembersBatch("g", ["kp"]);
    expect(r).toEqual({ success: false, error: text });
    expect(records.writes.length).toBe(before + 1);
  });

  it("an add the module refuses writes nothing and carries the module's error", async () => {
    const { mls, records } = await ready();
    await mls.createGroup("g-1");
    const before = records.writes.length;
    const r = await mls.addMember("g-1", "AAAA");
    expect(r.success).toBe(false);
    expect(r.error).toMatch(/^Invalid key package: /);
    expect(records.writes.length).toBe(before);
  });

  it("two changes in quick succession: writes in request order, the last holding both", async () => {
    const { mls, records } = await ready();
    records.writeDelayMs = 20;
    const before = records.writes.length;
    await Promise.all([mls.createGroup("g-1"), mls.createGroup("g-2")]);
    await mls.persistState();
    const writes = records.writes.slice(before);
    expect(writes[0].value).toContain('"g-1"');
    expect(writes.at(-1)!.value).toContain('"g-1"');
    expect(writes.at(-1)!.value).toContain('"g-2"');
  });

  it("a removed group stays removed after a restart", async () => {
    const { mls, records } = await ready();
    await mls.createGroup("g-1");
    expect((await mls.removeGroup("g-1")).success).toBe(true);
    const restarted = await setup(records);
    await restarted.mls.initialize(ID_A);
    expect(await restarted.mls.hasGroup("g-1")).toBe(false);
  });

  it("a group kept for reading reads what its members wrote after it was made again, also after a restart; outside ids never take its key", async () => {
    const { mls, records } = await ready();
    const { kp, peer } = await peerKeyPackage();
    await mls.createGroup("g-1");
    const added = await mls.addMember("g-1", kp);
    expect((await peer.joinGroup("g-1", added.data!.welcome)).success).toBe(true);
    const written = await peer.encryptMessage("g-1", "in the old group");

    expect((await mls.keepPrevious("g-1")).success).toBe(true);
    await mls.removeGroup("g-1");
    await mls.createGroup("g-1");
    const restarted = await setup(records);
    await restarted.mls.initialize(ID_A);
    expect((await restarted.mls.decryptMessage("g-1", written.data!)).success).toBe(false);
    const read = await restarted.mls.decryptMessage(previousGroupKey("g-1"), written.data!);
    expect(read.data).toBe("in the old group");

    const key = previousGroupKey("g-2");
    expect((await mls.createGroup(key)).success).toBe(false);
    expect((await mls.joinGroup(key, added.data!.welcome)).success).toBe(false);
    expect((await mls.peekWelcome(key, added.data!.welcome)).success).toBe(false);
    expect((await mls.keepPrevious(key)).success).toBe(false);
    expect((await mls.keepPrevious("missing")).success).toBe(false);
  });

  it("a module without group removal: a warning and a failure, the module untouched", async () => {
    const real = await loadTestMls();
    const { remove_group: _drop, ...rest } = real;
    const { mls, logger } = await setup(new FakeVaultRecords(), rest as MlsModule);
    expect(await mls.removeGroup("g")).toEqual({ success: false, data: undefined, error: REMOVE_GROUP_UNSUPPORTED });
    expect(logger.lines.some(([lvl]) => lvl === "warn")).toBe(true);
  });

  it("restoreGroup puts one group back and leaves the others as they are now", async () => {
    const { mls } = await ready();
    await mls.createGroup("g-1");
    await mls.createGroup("g-2");
    const snap = (await mls.saveState()).data as string;
    const { kp } = await peerKeyPackage();
    await mls.addMember("g-1", kp);
    const other = await peerKeyPackage(new Uint8Array(32).fill(0xc3));
    await mls.addMember("g-2", other.kp);
    await mls.createGroup("g-3");
    expect(await mls.restoreGroup("g-1", snap)).toEqual({ success: true });
    expect(await mls.getGroupEpoch("g-1")).toEqual({ success: true, data: 0 });
    expect(await mls.getGroupEpoch("g-2")).toEqual({ success: true, data: 1 });
    expect(await mls.hasGroup("g-3")).toBe(true);
    // A group the earlier snapshot did not hold is removed.
    expect(await mls.restoreGroup("g-3", snap)).toEqual({ success: true });
    expect(await mls.hasGroup("g-3")).toBe(false);
  });
});

/** The records' backend with every write held until the test lets it land. */
function heldWrites(records: FakeVaultRecords) {
  const held: { key: string; value: string; land: () => void }[] = [];
  const base = records.backend();
  let under = 0;
  let most = 0;
  const backend: StorageBackend = {
    ...base,
    async setItem(key, value) {
      under++;
      most = Math.max(most, under);
      try {
        await new Promise<void>((land) => held.push({ key, value, land }));
        await base.setItem(key, value);
      } finally {
        under--;
      }
    },
  };
  return {
    backend,
    held,
    /** The most writes that were under way at once. */
    most: () => most,
    /** Lets the oldest held write land, once one is held. */
    async landNext() {
      await vi.waitFor(() => expect(held.length).toBeGreaterThan(0));
      held.shift()!.land();
    },
  };
}

/**
 * A store that keeps its writes in order, as the vault does: it says when it
 * holds a write of several records and lands them one by one, oldest first.
 */
function orderedStore(records: FakeVaultRecords) {
  const base = records.backend();
  const held: (() => void)[] = [];
  const backend: StorageBackend = {
    ...base,
    async setItems(rs, handedOver) {
      const landed = new Promise<void>((land) => held.push(land));
      handedOver?.();
      await landed;
      await base.setItems!(rs);
    },
  };
  return {
    backend,
    held,
    /** Lets the oldest held write land, once one is held. */
    async landNext() {
      await vi.waitFor(() => expect(held.length).toBeGreaterThan(0));
      held.shift()!();
    },
  };
}

/** Whether the promise has settled, after the jobs queued now have run. */
async function settled(p: Promise<unknown>): Promise<boolean> {
  let done = false;
  void p.then(
    () => (done = true),
    () => (done = true),
  );
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
  return done;
}

describe("the write queue", () => {
  it("a new group is made while an earlier write is under way; the add answers only after a write that holds both", async () => {
    const { mls, records } = await ready();
    const { kp } = await peerKeyPackage();
    const gate = heldWrites(records);
    mls.setStorageBackend(gate.backend);
    const made = mls.generateKeyPackage();
    await vi.waitFor(() => expect(gate.held).toHaveLength(1));
    // The key package's write is held; the group is made meanwhile.
    expect(await mls.createGroup("g-1")).toMatchObject({ success: true });
    const add = mls.addMember("g-1", kp);
    expect(await settled(made)).toBe(false);
    expect(await settled(add)).toBe(false);
    await gate.landNext();
    expect((await made).success).toBe(true);
    expect(await settled(add)).toBe(false);
    await gate.landNext();
    expect((await add).success).toBe(true);
    const stored = JSON.parse(records.get(MLS_STATE_KEY)!) as { serialized_groups: [string, unknown][] };
    expect(stored.serialized_groups.map((g) => g[0])).toEqual(["g-1"]);
    // The stored state is the one after the add: a restart is at epoch 1.
    const restarted = await setup(records);
    await restarted.mls.initialize(ID_A);
    expect(await restarted.mls.getGroupEpoch("g-1")).toEqual({ success: true, data: 1 });
    expect(gate.most()).toBe(1);
  });

  it("writes go one at a time in request order; one asked for during another serves every change until it begins, and each ciphertext waits for it", async () => {
    const { mls: alice, records } = await ready();
    const { mls: bob } = await ready(new FakeVaultRecords(), ID_B);
    await alice.createGroup("g-1");
    const add = await alice.addMember("g-1", (await bob.generateKeyPackage()).data as string);
    expect((await bob.joinGroup("g-1", add.data!.welcome)).success).toBe(true);
    const gate = heldWrites(records);
    alice.setStorageBackend(gate.backend);
    const before = records.writes.length;
    const sent = ["one", "two", "three"].map((t) => alice.encryptMessage("g-1", t));
    await vi.waitFor(() => expect(gate.held).toHaveLength(1));
    expect(await settled(Promise.race(sent))).toBe(false);
    await gate.landNext();
    expect((await sent[0]).success).toBe(true);
    expect(await settled(Promise.race(sent.slice(1)))).toBe(false);
    await gate.landNext();
    const cts = await Promise.all(sent);
    expect(records.writes.length - before).toBe(2);
    expect(gate.most()).toBe(1);
    // The last write holds the state after the third message: a restart encrypts
    // with fresh keys that Bob reads after the three.
    for (const ct of cts) expect((await bob.decryptMessage("g-1", ct.data!)).success).toBe(true);
    const restarted = await setup(records);
    await restarted.mls.initialize(ID_A);
    const after = await restarted.mls.encryptMessage("g-1", "after the restart");
    expect((await bob.decryptMessage("g-1", after.data!)).data).toBe("after the restart");
  });

  it("a write with a record follows the one before it into a store that keeps them in order; each answers after its own write, and the state holds both", async () => {
    const { mls: alice, records } = await ready();
    const { mls: bob } = await ready(new FakeVaultRecords(), ID_B);
    await alice.createGroup("g-1");
    const add = await alice.addMember("g-1", (await bob.generateKeyPackage()).data as string);
    expect((await bob.joinGroup("g-1", add.data!.welcome)).success).toBe(true);
    const store = orderedStore(records);
    alice.setStorageBackend(store.backend);
    const one = await alice.encryptMessageDeferred("g-1", "one");
    const wroteOne = alice.writeWith("zelvor_outbox", () => "with one");
    await vi.waitFor(() => expect(store.held).toHaveLength(1));
    const two = await alice.encryptMessageDeferred("g-1", "two");
    const wroteTwo = alice.writeWith("zelvor_outbox", () => "with two");
    // In the store's hands before the first landed: a store that waits for a
    // header (the vault) writes both with one.
    await vi.waitFor(() => expect(store.held).toHaveLength(2));
    expect(await settled(Promise.race([wroteOne, wroteTwo]))).toBe(false);
    await store.landNext();
    expect(await wroteOne).toBe(true);
    expect(await settled(wroteTwo)).toBe(false);
    await store.landNext();
    expect(await wroteTwo).toBe(true);
    expect(records.get("zelvor_outbox")).toBe("with two");
    for (const ct of [one, two]) expect((await bob.decryptMessage("g-1", ct.data!)).success).toBe(true);
    const restarted = await setup(records);
    await restarted.mls.initialize(ID_A);
    const after = await restarted.mls.encryptMessage("g-1", "after the restart");
    expect((await bob.decryptMessage("g-1", after.data!)).data).toBe("after the restart");
  });

  it("a new group and its add take one write: the add's", async () => {
    const { mls, records } = await ready();
    const { kp } = await peerKeyPackage();
    const writes = () => records.writes.filter((w) => w.key === MLS_STATE_KEY).length;
    const before = writes();
    expect((await mls.createGroup("g-1")).success).toBe(true);
    expect((await mls.addMember("g-1", kp)).success).toBe(true);
    expect(writes()).toBe(before + 1);
    const restarted = await setup(records);
    await restarted.mls.initialize(ID_A);
    expect(await restarted.mls.getGroupEpoch("g-1")).toEqual({ success: true, data: 1 });
  });

  it("a new group whose write failed stays, and the next write holds it", async () => {
    const { mls, records } = await ready();
    records.failWrites = "vault save failed";
    expect((await mls.createGroup("g-1")).success).toBe(true);
    await mls.persistState();
    expect(await mls.hasGroup("g-1")).toBe(true);
    records.failWrites = null;
    await mls.persistState();
    expect(records.get(MLS_STATE_KEY)).toContain('"g-1"');
  });

  it("hands out no ciphertext whose state was not saved; after a restart the next one is read, and the next write still runs", async () => {
    const { mls: alice, records, logger } = await ready();
    const { mls: bob } = await ready(new FakeVaultRecords(), ID_B);
    await alice.createGroup("g-1");
    const add = await alice.addMember("g-1", (await bob.generateKeyPackage()).data as string);
    expect((await bob.joinGroup("g-1", add.data!.welcome)).success).toBe(true);
    records.failWrites = "disk full";
    const r = await alice.encryptMessage("g-1", "hello");
    expect(r).toEqual({ success: false, data: undefined, error: "Failed to save MLS state: disk full" });
    expect(logger.lines.some(([lvl, a]) => lvl === "error" && a[0] === "[MLS] Failed to auto-persist state:")).toBe(true);
    // The program ends before any write succeeds: the next start encrypts
    // from the stored state, and nothing was sent with the keys it reuses.
    records.failWrites = null;
    const restarted = await setup(records);
    await restarted.mls.initialize(ID_A);
    const again = await restarted.mls.encryptMessage("g-1", "hello");
    expect(again.success).toBe(true);
    expect((await bob.decryptMessage("g-1", again.data!)).data).toBe("hello");
    // In the same session, the write after the failure succeeds and the next ciphertext goes out.
    const before = records.writes.length;
    await alice.persistState();
    expect(records.writes.length).toBe(before + 1);
    const later = await alice.encryptMessage("g-1", "later");
    expect(later.success).toBe(true);
  });

  it("hands out no key package whose state was not saved; once the store works the next one is, and a restart holds it", async () => {
    const { mls, records } = await ready();
    records.failWrites = "vault save failed";
    const refused = await mls.generateKeyPackage();
    expect(refused.success).toBe(false);
    expect(refused.data).toBeUndefined();
    expect(refused.error).toMatch(/^Failed to save MLS state: .*vault save failed/);
    records.failWrites = null;
    const kp = await mls.generateKeyPackage();
    expect(kp.success).toBe(true);
    // A Welcome for the key package handed out joins after a restart.
    const restarted = await setup(records);
    await restarted.mls.initialize(ID_A);
    const { mls: creator } = await ready(new FakeVaultRecords(), ID_B);
    await creator.createGroup("g-1");
    const add = await creator.addMember("g-1", kp.data!);
    expect((await restarted.mls.joinGroup("g-1", add.data!.welcome)).success).toBe(true);
  });

  it("a failing snapshot is logged and the requester completes normally", async () => {
    const { mls, m, records, logger } = await ready();
    vi.spyOn(m, "save_state").mockReturnValueOnce({ success: false, data: undefined, error: "boom" });
    const before = records.writes.length;
    await expect(mls.persistState()).resolves.toBeUndefined();
    expect(records.writes.length).toBe(before);
    expect(logger.lines).toContainEqual(["error", ["[MLS DEBUG] Failed to save state:", "boom"]]);
  });

  // A change that the store did not keep is reported and undone, so that the
  // page and the stored state agree and the next attempt starts clean.
  it.each([
    [
      "addMember",
      async (s: MlsService, kp: string) => s.addMember("g-1", kp),
      async (s: MlsService) => expect(await s.getGroupEpoch("g-1")).toEqual({ success: true, data: 0 }),
    ],
    [
      "addMembersBatch",
      async (s: MlsService, kp: string) => s.addMembersBatch("g-1", [kp]),
      async (s: MlsService) => expect(await s.getGroupMemberCount("g-1")).toEqual({ success: true, data: 1 }),
    ],
  ])("a failed write after %s is reported and undone", async (_n, op, check) => {
    const { mls, records } = await ready();
    await mls.createGroup("g-1");
    const { kp } = await peerKeyPackage();
    records.failWrites = "vault save failed";
    const r = await op(mls, kp);
    expect(r.success).toBe(false);
    expect(r.error).toBe("Failed to save MLS state: vault save failed");
    await check(mls);
    records.failWrites = null;
    // The same step works once the store does.
    expect((await op(mls, kp)).success).toBe(true);
  });

  it("a failed write after a join is reported and undone; the Welcome joins once the store works", async () => {
    const { mls: alice } = await ready();
    const { mls: bob, records } = await ready(new FakeVaultRecords(), ID_B);
    const kp = (await bob.generateKeyPackage()).data as string;
    await alice.createGroup("g-1");
    const add = await alice.addMember("g-1", kp);
    records.failWrites = "vault save failed";
    const first = await bob.joinGroup("g-1", add.data!.welcome);
    expect(first).toEqual({ success: false, data: undefined, error: "Failed to save MLS state: vault save failed" });
    expect(await bob.hasGroup("g-1")).toBe(false);
    records.failWrites = null;
    expect((await bob.joinGroup("g-1", add.data!.welcome)).success).toBe(true);
    const ct = await alice.encryptMessage("g-1", "after retry");
    expect((await bob.decryptMessage("g-1", ct.data!)).data).toBe("after retry");
  });

  it("decryptMessage names the sender; a message from another than the expected sender is refused and stays readable", async () => {
    const { mls: alice } = await ready();
    const { mls: bob, records } = await ready(new FakeVaultRecords(), ID_B);
    await alice.createGroup("g-1");
    const add = await alice.addMember("g-1", (await bob.generateKeyPackage()).data as string);
    expect((await bob.joinGroup("g-1", add.data!.welcome)).success).toBe(true);
    const ct = (await alice.encryptMessage("g-1", "hi bob")).data!;
    const hex = (b: Uint8Array) => Buffer.from(b).toString("hex");

    const writes = records.writes.length;
    const refused = await bob.decryptMessage("g-1", ct, hex(ID_B));
    expect(refused).toMatchObject({ success: false, error: "Failed to process message: SenderMismatch" });
    expect(records.writes.length).toBe(writes);
    const read = await bob.decryptMessage("g-1", ct, hex(ID_A).toUpperCase());
    expect(read).toMatchObject({ success: true, data: "hi bob", sender: hex(ID_A) });
  });

  it("deferred decryptions are written by one later write: writeDeferred's, or any other change's", async () => {
    const { mls: alice } = await ready();
    const { mls: bob, records } = await ready(new FakeVaultRecords(), ID_B);
    await alice.createGroup("g-1");
    const add = await alice.addMember("g-1", (await bob.generateKeyPackage()).data as string);
    expect((await bob.joinGroup("g-1", add.data!.welcome)).success).toBe(true);
    const cts: string[] = [];
    for (let i = 0; i < 4; i++) cts.push((await alice.encryptMessage("g-1", "m" + i)).data!);
    const stateWrites = () => records.writes.filter((w) => w.key === MLS_STATE_KEY).length;
    const stored = records.get(MLS_STATE_KEY)!;

    const writes = stateWrites();
    expect((await bob.decryptMessageDeferred("g-1", cts[0])).data).toBe("m0");
    expect((await bob.decryptMessageDeferred("g-1", cts[1])).data).toBe("m1");
    expect(stateWrites()).toBe(writes);
    // The stored state still holds both keys: a run that ends now reads them again.
    const earlier = await ready(new FakeVaultRecords(), ID_B);
    expect((await earlier.mls.loadState(stored)).success).toBe(true);
    expect((await earlier.mls.decryptMessage("g-1", cts[1])).data).toBe("m1");

    await bob.writeDeferred();
    expect(stateWrites()).toBe(writes + 1);
    // Nothing changed since: no write.
    await bob.writeDeferred();
    expect(stateWrites()).toBe(writes + 1);
    // The keys used left the stored state with that write.
    const later = await ready(new FakeVaultRecords(), ID_B);
    expect((await later.mls.loadState(records.get(MLS_STATE_KEY)!)).success).toBe(true);
    expect((await later.mls.decryptMessage("g-1", cts[1])).success).toBe(false);
    expect((await later.mls.decryptMessage("g-1", cts[2])).data).toBe("m2");

    // A failed decryption changes nothing and asks for no write.
    expect((await bob.decryptMessageDeferred("g-1", cts[0])).success).toBe(false);
    await bob.writeDeferred();
    expect(stateWrites()).toBe(writes + 1);

    // A write that fails leaves the change for the next one; a send's write takes it.
    expect((await bob.decryptMessageDeferred("g-1", cts[2])).data).toBe("m2");
    records.failWrites = "vault save failed";
    await expect(bob.writeDeferred()).resolves.toBeUndefined();
    records.failWrites = null;
    expect((await bob.encryptMessage("g-1", "reply")).success).toBe(true);
    expect(stateWrites()).toBe(writes + 2);
    await bob.writeDeferred();
    expect(stateWrites()).toBe(writes + 2);
    const last = await ready(new FakeVaultRecords(), ID_B);
    expect((await last.mls.loadState(records.get(MLS_STATE_KEY)!)).success).toBe(true);
    expect((await last.mls.decryptMessage("g-1", cts[2])).success).toBe(false);
    expect((await last.mls.decryptMessage("g-1", cts[3])).data).toBe("m3");
  }, 30_000);

  it("a write asked for earlier does not begin inside a job between a decryption and the storing of what it read", async () => {
    const { mls: alice } = await ready();
    const { mls: bob, records } = await ready(new FakeVaultRecords(), ID_B);
    await alice.createGroup("g-1");
    const add = await alice.addMember("g-1", (await bob.generateKeyPackage()).data as string);
    expect((await bob.joinGroup("g-1", add.data!.welcome)).success).toBe(true);
    const incoming = (await alice.encryptMessage("g-1", "incoming")).data!;
    const gate = heldWrites(records);
    bob.setStorageBackend(gate.backend);
    // Bob's own sends: the first write is under way, the second waits behind it.
    const first = bob.encryptMessage("g-1", "one");
    await vi.waitFor(() => expect(gate.held).toHaveLength(1));
    const second = bob.encryptMessage("g-1", "two");
    expect(await settled(second)).toBe(false);

    let startedInside = -1;
    const job = bob.runExclusive(async (ops) => {
      expect((await ops.decryptMessageDeferred("g-1", incoming)).data).toBe("incoming");
      // The earlier write lands while the row is being stored (slowly).
      await gate.landNext();
      expect((await first).success).toBe(true);
      await settled(new Promise(() => undefined));
      startedInside = gate.held.length;
      // The row cannot be stored: the decryption is undone.
      throw new Error("database or disk is full");
    });
    await expect(job).rejects.toThrow("disk is full");
    expect(startedInside).toBe(0);
    // The waiting write begins once the job is over and holds the second message.
    await gate.landNext();
    expect((await second).success).toBe(true);
  });

  it("a job that asks for a write itself after a decryption is not held up by its own decryption", async () => {
    const { mls: alice } = await ready();
    const { mls: bob } = await ready(new FakeVaultRecords(), ID_B);
    await alice.createGroup("g-1");
    const add = await alice.addMember("g-1", (await bob.generateKeyPackage()).data as string);
    expect((await bob.joinGroup("g-1", add.data!.welcome)).success).toBe(true);
    const incoming = (await alice.encryptMessage("g-1", "incoming")).data!;
    const done = await bob.runExclusive(async (ops) => {
      expect((await ops.decryptMessageDeferred("g-1", incoming)).success).toBe(true);
      return ops.createGroup("g-2");
    });
    expect(done.success).toBe(true);
  });

  it("runExclusive: a job's steps are not interleaved with other changes", async () => {
    const { mls, records } = await ready();
    records.writeDelayMs = 10;
    const order: string[] = [];
    const job = mls.runExclusive(async (ops) => {
      order.push("job start");
      await ops.createGroup("g-a");
      await new Promise((r) => setTimeout(r, 30));
      await ops.createGroup("g-b");
      order.push("job end");
    });
    const other = mls.createGroup("g-c").then(() => order.push("other"));
    await Promise.all([job, other]);
    expect(order).toEqual(["job start", "job end", "other"]);
  });
});

describe("module loading", () => {
  it("loads once, shared by every caller", async () => {
    const m = await loadTestMls();
    const loadModule = vi.fn(async () => m);
    const mls = createMlsService({ loadModule, logger: recordingLogger() });
    await Promise.all([mls.isInitialized(), mls.hasGroup("x"), mls.loadMlsModule()]);
    await mls.isInitialized();
    expect(loadModule).toHaveBeenCalledTimes(1);
  });

  it("a failed load is never retried; every operation fails with it", async () => {
    const loadModule = vi.fn(async (): Promise<MlsModule> => {
      throw new Error("wasm missing");
    });
    const mls = createMlsService({ loadModule, logger: recordingLogger() });
    await expect(mls.isInitialized()).rejects.toThrow("wasm missing");
    await expect(mls.initialize(ID_A)).rejects.toThrow("wasm missing");
    await expect(mls.decryptMessage("g", "x")).rejects.toThrow("wasm missing");
    expect(loadModule).toHaveBeenCalledTimes(1);
  });

  it("two services in one process hold independent engines and slots", async () => {
    const a = await ready();
    const b = await ready(new FakeVaultRecords(), ID_B);
    await a.mls.createGroup("shared-id");
    expect(await b.mls.hasGroup("shared-id")).toBe(false);
    expect(a.mls.getStorageBackend()).not.toBe(b.mls.getStorageBackend());
  });
});
