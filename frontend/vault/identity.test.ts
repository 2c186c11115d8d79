import { describe, expect, it } from "vitest";
import { FakeVaultHost } from "../tests/fake-host/vault";
import { createIdentity, type PageStorage } from "./identity";
import type { Logger } from "./logger";
import { createVaultStorage } from "./storage";
import { createVault, VaultNotInitializedError, VaultReadError } from "./vault";

const KEY_A = "11".repeat(32);
const KEY_B = "22".repeat(32);
const KEY_ONE = "0".repeat(63) + "1";
const G_X = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

function memoryStorage(init: Record<string, string> = {}): PageStorage & { data: Map<string, string> } {
  const data = new Map(Object.entries(init));
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    removeItem: (k) => void data.delete(k),
  };
}

function captureLogger(): Logger & { lines: Array<[string, unknown[]]> } {
  const lines: Array<[string, unknown[]]> = [];
  const push = (level: string) => (...items: unknown[]) => void lines.push([level, items]);
  return { lines, enable() {}, disable() {}, isEnabled: () => true, log: push("log"), warn: push("warn"), error: push("error") };
}

async function setup(opts: { open?: boolean; page?: Record<string, string>; records?: Record<string, string> } = {}) {
  const host = new FakeVaultHost();
  if (opts.records) host.putFile(opts.records, "pw");
  const log = captureLogger();
  const vault = createVault(host, { defaultPassword: "pw", logger: log });
  if (opts.open ?? true) await vault.initVault();
  const storage = memoryStorage(opts.page);
  let n = 0;
  const identity = createIdentity(vault, {
    pageStorage: storage,
    logger: log,
    randomBytes: (len) => new Uint8Array(len).fill(0xa0 + n++),
  });
  host.calls.length = 0;
  return { host, log, vault, storage, identity };
}

describe("migrateLegacyPrivateKey", () => {
  it("moves the page-storage key over the vault's own", async () => {
    const { host, storage, identity } = await setup({ page: { zelvor_sk: KEY_A }, records: { zelvor_sk: KEY_B } });
    await identity.migrateLegacyPrivateKey();
    expect(host.fileRecords()?.zelvor_sk).toBe(KEY_A);
    expect(identity.getCurrentPrivateKey()).toBe(KEY_A);
    expect(storage.data.has("zelvor_sk")).toBe(false);
  });

  it.each([
    ["the vault is closed", { open: false, page: { zelvor_sk: KEY_A } }],
    ["the entry is empty", { page: { zelvor_sk: "" } }],
    ["there is no entry", { page: {} }],
  ])("does nothing when %s", async (_n, opts) => {
    const { host, storage, identity } = await setup(opts);
    await identity.migrateLegacyPrivateKey();
    expect(host.calls).toHaveLength(0);
    expect(identity.getCurrentPrivateKey()).toBeNull();
    expect(storage.data.get("zelvor_sk")).toBe((opts.page as Record<string, string>).zelvor_sk);
  });

  it.each(["save_store_record", "save"])("keeps the entry and the cache when %s fails", async (cmd) => {
    const { host, storage, identity } = await setup({ page: { zelvor_sk: KEY_A } });
    host.failOn(`plugin:vault|${cmd}`, "disk full");
    await expect(identity.migrateLegacyPrivateKey()).rejects.toBe("disk full");
    expect(storage.data.get("zelvor_sk")).toBe(KEY_A);
    expect(identity.getCurrentPrivateKey()).toBeNull();
  });
});

describe("loadPrivateKey", () => {
  it("reads the key into the cache", async () => {
    const { identity } = await setup({ records: { zelvor_sk: KEY_A } });
    await expect(identity.loadPrivateKey()).resolves.toBe(KEY_A);
    expect(identity.hasPrivateKey()).toBe(true);
    expect(identity.getCurrentPublicKey()).toMatch(/^[0-9a-f]{64}$/);
  });

  it("on an open vault without a key returns null and empties the cache", async () => {
    const { vault, identity } = await setup();
    await identity.savePrivateKey(KEY_A);
    await vault.removeVaultRecord("zelvor_sk");
    expect(identity.hasPrivateKey()).toBe(true);
    await expect(identity.loadPrivateKey()).resolves.toBeNull();
    expect(identity.hasPrivateKey()).toBe(false);
  });

  it("with the vault closed returns null and keeps the cache", async () => {
    const { identity } = await setup({ open: false });
    await expect(identity.loadPrivateKey()).resolves.toBeNull();
    expect(identity.getCurrentPrivateKey()).toBeNull();
  });

  it("fails, and keeps the cache, when the read fails: a failed read is no missing identity", async () => {
    const { host, identity } = await setup({ records: { zelvor_sk: KEY_A } });
    await identity.loadPrivateKey();
    host.failOn("plugin:vault|get_store_record", "the vault is not initialized for this snapshot path");
    await expect(identity.loadPrivateKey()).rejects.toBeInstanceOf(VaultReadError);
    expect(identity.getCurrentPrivateKey()).toBe(KEY_A);
  });
});

describe("savePrivateKey", () => {
  it("stores the key and caches it", async () => {
    const { host, identity } = await setup();
    await identity.savePrivateKey(KEY_B);
    expect(host.fileRecords()).toEqual({ zelvor_sk: KEY_B });
    expect(identity.getCurrentPrivateKey()).toBe(KEY_B);
  });

  it.each([
    ["the vault is closed", "closed"],
    ["the save fails", "save"],
  ])("leaves the cache unchanged when %s", async (_n, how) => {
    const { host, identity } = await setup({ open: how !== "closed" });
    if (how === "save") host.failOn("plugin:vault|save", "disk full");
    const err = await identity.savePrivateKey(KEY_B).catch((e) => e);
    if (how === "closed") expect(err).toBeInstanceOf(VaultNotInitializedError);
    else expect(err).toBe("disk full");
    expect(identity.getCurrentPrivateKey()).toBeNull();
  });
});

describe("getCurrentPublicKey", () => {
  it.each([
    ["an empty cache", null, null, false],
    ["the key 1", KEY_ONE, G_X, false],
    ["a key of zeros", "0".repeat(64), null, true],
    ["a short key", "ab".repeat(31), null, true],
  ])("with %s", async (_n, key, expected, logged) => {
    const { identity, log } = await setup();
    if (key !== null) await identity.savePrivateKey(key);
    log.lines.length = 0;
    expect(identity.getCurrentPublicKey()).toBe(expected);
    expect(log.lines.some(([level, items]) => level === "error" && items[0] === "Invalid private key")).toBe(logged);
    if (key !== null) expect(identity.getCurrentPrivateKey()).toBe(key);
  });
});

describe("getDbEncryptionKey", () => {
  it("makes one key, stores it before returning it, and reads it back afterwards", async () => {
    const { host, identity, log } = await setup();
    const first = await identity.getDbEncryptionKey();
    expect(first).toBe("a0".repeat(32));
    expect(host.fileRecords()).toEqual({ zelvor_db_encryption_key: first });
    expect(log.lines.some(([, items]) => items[0] === "[Zelvor] Generated and stored new DB encryption key")).toBe(true);
    host.calls.length = 0;
    await expect(identity.getDbEncryptionKey()).resolves.toBe(first);
    expect(host.commands()).toEqual(["plugin:vault|get_store_record"]);
  });

  it("uses the platform's random source by default", async () => {
    const host = new FakeVaultHost();
    const vault = createVault(host, { defaultPassword: "pw" });
    await vault.initVault();
    const a = await createIdentity(vault, { pageStorage: memoryStorage() }).getDbEncryptionKey();
    expect(a).toMatch(/^[0-9a-f]{64}$/);
  });

  it.each([
    ["the read fails", "get_store_record", VaultReadError],
    ["the vault is closed", "closed", VaultNotInitializedError],
  ])("never mints a key when %s", async (_n, how, errorType) => {
    const { host, identity } = await setup({ open: how !== "closed", records: { zelvor_db_encryption_key: "cd".repeat(32) } });
    if (how !== "closed") host.failOn(`plugin:vault|${how}`, "read failed");
    await expect(identity.getDbEncryptionKey()).rejects.toBeInstanceOf(errorType);
    expect(host.commands()).not.toContain("plugin:vault|save_store_record");
    expect(host.fileRecords()?.zelvor_db_encryption_key).toBe("cd".repeat(32));
  });

  it.each(["save_store_record", "save"])("does not hand out a key whose %s failed", async (cmd) => {
    const { host, identity } = await setup();
    host.failOn(`plugin:vault|${cmd}`, "disk full");
    await expect(identity.getDbEncryptionKey()).rejects.toBe("disk full");
  });

  it("survives a change of password", async () => {
    const { vault, identity } = await setup();
    const key = await identity.getDbEncryptionKey();
    await vault.initVault("123456");
    await expect(identity.getDbEncryptionKey()).resolves.toBe(key);
  });
});

describe("vault storage backend", () => {
  it("reads, writes and removes vault records", async () => {
    const { host, vault } = await setup();
    const storage = createVaultStorage(vault);
    await expect(storage.getItem("zelvor_mls_state")).resolves.toBeNull();
    await storage.setItem("zelvor_mls_state", '{"v":1}');
    expect(host.fileRecords()).toEqual({ zelvor_mls_state: '{"v":1}' });
    await expect(storage.getItem("zelvor_mls_state")).resolves.toBe('{"v":1}');
    await storage.removeItem("zelvor_mls_state");
    expect(host.fileRecords()).toEqual({});
  });

  it("fails a read the host cannot answer instead of answering null", async () => {
    const { host, vault } = await setup();
    const storage = createVaultStorage(vault);
    host.failOn("plugin:vault|get_store_record", "broken");
    await expect(storage.getItem("zelvor_mls_state")).rejects.toBeInstanceOf(VaultReadError);
  });
});
