import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { ConversationEngine } from "../../conversations/engine";
import { fakeEngine, FakePageHost, type EngineLog, type ServiceResult } from "../../tests/ui-services";
import type { ProfilePublisher } from "./profilePublisher";
import { startMessageSyncLoop, SYNC_START_RETRY_MS } from "./startLoop";

const PK = "aa".repeat(32);
const SK = "bb".repeat(32);

function setup({ keys = true, keyPackages = [] as Array<ServiceResult | Error>, markReads = [] as Error[] } = {}) {
  const log: EngineLog = { calls: [], keyPackageResults: keyPackages, mlsInitialized: false, syncStops: 0 };
  const engine = fakeEngine(new FakePageHost(), log);
  const current = { pk: keys ? PK : null, sk: keys ? SK : null };
  const s = {
    keys: {
      getCurrentPublicKey: () => current.pk,
      getCurrentPrivateKey: () => current.sk,
    } as never,
    engine: engine as unknown as ConversationEngine,
    publishRelayList: async () => {
      log.calls.push("publishRelayList");
    },
    startup: { keyPackagePublished: false, relayListPublished: false },
    // Reading the unpublished-profile mark fails once per entry of `markReads`.
    profile: {
      resumeUnpublished: vi.fn(async (sk: string) => {
        log.calls.push(`resumeProfile ${sk === SK}`);
        const failure = markReads.shift();
        if (failure) throw failure;
      }),
    } as unknown as ProfilePublisher,
  };
  return { s, log, current, engine };
}

const tick = () => vi.advanceTimersByTimeAsync(SYNC_START_RETRY_MS);
/** Every step of a start that goes through at once, in order. */
const FULL_START = [
  "mls.initialize",
  "loadDeletedGroups",
  "startMessageSync",
  "resumeProfile true",
  "publishKeyPackage",
  "publishRelayList",
];

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("start loop", () => {
  it("starts everything once, in order, and then stays quiet", async () => {
    const { s, log } = setup();
    const stop = startMessageSyncLoop(s);
    await vi.advanceTimersByTimeAsync(0);
    expect(log.calls).toEqual(FULL_START);
    for (let i = 0; i < 5; i++) await tick();
    expect(log.calls.length).toBe(FULL_START.length);
    expect(vi.getTimerCount()).toBe(0);
    stop();
    expect(log.syncStops).toBe(1);
  });

  it("the key package is made before message sync starts, so that the first batch's write holds it; once per page life", async () => {
    const { s, log } = setup({ keyPackages: [{ success: false, error: "No relay accepted the event" }, { success: true, data: "id" }] });
    const stop = startMessageSyncLoop(s);
    await vi.advanceTimersByTimeAsync(0);
    // Made after the deleted conversations are read, before message sync starts.
    expect(log.preparedAt).toEqual([2]);
    for (let i = 0; i < 10; i++) await tick();
    expect(log.calls.filter((c) => c === "publishKeyPackage").length).toBe(2);
    expect(log.preparedAt).toEqual([2]);
    stop();
    const again = setup();
    again.s.startup.keyPackagePublished = true;
    startMessageSyncLoop(again.s);
    await vi.advanceTimersByTimeAsync(0);
    expect(again.log.preparedAt).toBeUndefined();
  });

  it("the publications wait for message sync's first batch of stored messages, and come once", async () => {
    const { s, log } = setup();
    let firstBatchIn!: () => void;
    log.firstBatch = new Promise<void>((r) => (firstBatchIn = r));
    startMessageSyncLoop(s);
    await vi.advanceTimersByTimeAsync(0);
    expect(log.calls).toEqual(["mls.initialize", "loadDeletedGroups", "startMessageSync"]);
    for (let i = 0; i < 3; i++) await tick();
    expect(log.calls).toEqual(["mls.initialize", "loadDeletedGroups", "startMessageSync"]);
    firstBatchIn();
    await vi.advanceTimersByTimeAsync(0);
    expect(log.calls).toEqual(FULL_START);
    for (let i = 0; i < 3; i++) await tick();
    expect(log.calls).toEqual(FULL_START);
  });

  it("stopped while the first batch is still coming: nothing is published", async () => {
    const { s, log } = setup();
    let firstBatchIn!: () => void;
    log.firstBatch = new Promise<void>((r) => (firstBatchIn = r));
    const stop = startMessageSyncLoop(s);
    await vi.advanceTimersByTimeAsync(0);
    stop();
    firstBatchIn();
    await vi.advanceTimersByTimeAsync(10000);
    expect(log.calls).toEqual(["mls.initialize", "loadDeletedGroups", "startMessageSync"]);
    expect(log.syncStops).toBe(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("a profile mark that could not be read is read again on later ticks, then never again", async () => {
    const { s, log } = setup({ markReads: [new Error("vault busy"), new Error("vault busy")] });
    startMessageSyncLoop(s);
    await vi.advanceTimersByTimeAsync(0);
    expect(log.calls).toContain("startMessageSync");
    await tick();
    await tick();
    await tick();
    await tick();
    expect(log.calls.filter((c) => c.startsWith("resumeProfile")).length).toBe(3);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("waits silently for the keys, then starts", async () => {
    const { s, log, current } = setup({ keys: false });
    startMessageSyncLoop(s);
    await tick();
    await tick();
    expect(log.calls).toEqual([]);
    current.pk = PK;
    current.sk = SK;
    await tick();
    expect(log.calls).toContain("startMessageSync");
  });

  it("a key package that no relay took is retried on later ticks; sync does not wait for it", async () => {
    const fail = { success: false, error: "No relay accepted the event" };
    const { s, log } = setup({ keyPackages: [fail, fail, { success: true, data: "id" }] });
    startMessageSyncLoop(s);
    await vi.advanceTimersByTimeAsync(0);
    expect(log.calls).toEqual(["mls.initialize", "loadDeletedGroups", "startMessageSync", "resumeProfile true", "publishKeyPackage"]);
    expect(s.startup.keyPackagePublished).toBe(false);
    await tick(); // 2 s after the first failure
    expect(log.calls.filter((c) => c === "publishKeyPackage").length).toBe(2);
    await tick(); // the second failure waits 4 s
    expect(log.calls.filter((c) => c === "publishKeyPackage").length).toBe(2);
    await tick();
    expect(s.startup.keyPackagePublished).toBe(true);
    expect(log.calls.slice(-2)).toEqual(["publishKeyPackage", "publishRelayList"]);
    const n = log.calls.length;
    await tick();
    await tick();
    expect(log.calls.length).toBe(n);
    expect(log.calls.filter((c) => c === "startMessageSync").length).toBe(1);
    expect(log.calls.filter((c) => c === "mls.initialize").length).toBe(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("without any relay the retries slow down to one every 5 minutes", async () => {
    const { s, log } = setup({ keyPackages: [{ success: false, error: "offline" }] });
    startMessageSyncLoop(s);
    await vi.advanceTimersByTimeAsync(60 * 60 * 1000);
    const attempts = log.calls.filter((c) => c === "publishKeyPackage").length;
    // 0, 2, 6, 14, 30, 62, 122, 242, 542 s, then every 300 s until an hour.
    expect(attempts).toBe(9 + Math.floor((3600 - 542) / 300));
    expect(log.calls).not.toContain("publishRelayList");
  });

  it("a key package publication that throws is retried too", async () => {
    const { s, log } = setup({ keyPackages: [new Error("relay down"), { success: true }] });
    startMessageSyncLoop(s);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.startup.keyPackagePublished).toBe(false);
    expect(log.calls).toContain("startMessageSync");
    await tick();
    expect(s.startup.keyPackagePublished).toBe(true);
  });

  it("a failed MLS start is retried from the beginning on the next tick", async () => {
    const { s, log, engine } = setup();
    let failures = 1;
    const init = engine.mls.initialize;
    engine.mls.initialize = async (id) => {
      if (failures-- > 0) throw new Error("module failed to load");
      return init(id);
    };
    startMessageSyncLoop(s);
    await vi.advanceTimersByTimeAsync(0);
    expect(log.calls).toEqual([]);
    await tick();
    expect(log.calls).toEqual(FULL_START);
  });

  it("an MLS service that is already initialized is not initialized again", async () => {
    const { s, log } = setup();
    log.mlsInitialized = true;
    startMessageSyncLoop(s);
    await vi.advanceTimersByTimeAsync(0);
    expect(log.calls).not.toContain("mls.initialize");
    expect(log.calls).toContain("startMessageSync");
  });

  it("never runs two attempts at once", async () => {
    const { s, log, engine } = setup();
    let release!: () => void;
    engine.keyPackages.publishKeyPackage = () =>
      new Promise((resolve) => {
        log.calls.push("publishKeyPackage");
        release = () => resolve({ success: true });
      });
    startMessageSyncLoop(s);
    for (let i = 0; i < 5; i++) await tick();
    expect(log.calls.filter((c) => c === "publishKeyPackage").length).toBe(1);
    release();
    await vi.advanceTimersByTimeAsync(0);
    for (let i = 0; i < 3; i++) await tick();
    expect(log.calls.filter((c) => c === "startMessageSync").length).toBe(1);
    expect(log.calls.filter((c) => c === "publishKeyPackage").length).toBe(1);
  });

  it("stopped during an attempt: a sync that starts afterwards is stopped at once", async () => {
    const { s, log, engine } = setup();
    let release!: () => void;
    engine.deletedGroups.loadDeletedGroups = () => new Promise<void>((r) => (release = r));
    const stop = startMessageSyncLoop(s);
    await vi.advanceTimersByTimeAsync(0);
    stop();
    release();
    await vi.advanceTimersByTimeAsync(10000);
    expect(log.calls).not.toContain("startMessageSync");
    expect(vi.getTimerCount()).toBe(0);
  });

  it("the key package is published once per page life, not per loop", async () => {
    const { s, log } = setup();
    const stop = startMessageSyncLoop(s);
    await vi.advanceTimersByTimeAsync(0);
    stop();
    const again = setup();
    const s2 = { ...again.s, startup: s.startup };
    startMessageSyncLoop(s2);
    await vi.advanceTimersByTimeAsync(0);
    expect(log.calls.filter((c) => c === "publishKeyPackage").length).toBe(1);
    // Resuming the profile is safe to repeat: the publisher skips a publication that runs.
    expect(again.log.calls).toEqual(["mls.initialize", "loadDeletedGroups", "startMessageSync", "resumeProfile true"]);
  });
});
