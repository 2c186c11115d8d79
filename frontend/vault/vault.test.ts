import { describe, expect, it } from "vitest";
import { FAKE_APP_DATA_DIR, FAKE_DATA_DIR, FakeVaultHost } from "../tests/fake-host/vault";
import type { Logger } from "./logger";
import type { InvokeOptions } from "./bridge";
import {
  createVault,
  VAULT_RECORDS,
  VaultNotInitializedError,
  VaultReadError,
  VaultRekeyError,
  type Vault,
} from "./vault";

const DEFAULT_PW = "default-test-password";

interface Entry {
  level: "log" | "warn" | "error";
  items: unknown[];
}

function captureLogger(): Logger & { entries: Entry[]; text(): string } {
  const entries: Entry[] = [];
  const push = (level: Entry["level"]) => (...items: unknown[]) => void entries.push({ level, items });
  return {
    entries,
    enable() {},
    disable() {},
    isEnabled: () => true,
    log: push("log"),
    warn: push("warn"),
    error: push("error"),
    text: () => entries.map((e) => e.items.map((i) => (typeof i === "string" ? i : JSON.stringify(i))).join(" ")).join("\n"),
  };
}

function setup(options: { dataDir?: string | null } = {}) {
  const host = new FakeVaultHost(options);
  const log = captureLogger();
  const vault = createVault(host, { defaultPassword: DEFAULT_PW, logger: log });
  return { host, log, vault };
}

async function storeAll(vault: Vault): Promise<Record<string, string>> {
  const values: Record<string, string> = {
    zelvor_sk: "11".repeat(32),
    zelvor_db_encryption_key: "ab".repeat(32),
    zelvor_mls_state: JSON.stringify({ groups: { g: "ü" } }),
    zelvor_deleted_groups: '["a","b"]',
    zelvor_membership_marks: '[["g",{"welcome":{"at":1,"ids":["x"]}}]]',
    zelvor_profile_unpublished: '{"name":"Ada"}',
  };
  for (const [k, v] of Object.entries(values)) await vault.setVaultRecord(k, v);
  return values;
}

describe("getVaultPath", () => {
  it.each([
    ["the data directory", {}, undefined, `${FAKE_DATA_DIR}/zelvor.hold`],
    ["the app data folder when the data directory fails", { dataDir: null }, undefined, `${FAKE_APP_DATA_DIR}/zelvor.hold`],
    ["the app data folder when the first join fails", {}, "first-join", `${FAKE_APP_DATA_DIR}/zelvor.hold`],
  ])("lies in %s", async (_name, opts, fault, expected) => {
    const { host, vault } = setup(opts);
    if (fault === "first-join") {
      let n = 0;
      host.failOn("plugin:path|join", undefined, () => (n++ === 0 ? "join failed" : undefined));
    }
    await expect(vault.getVaultPath()).resolves.toBe(expected);
  });

  it("fails when the fallback fails too", async () => {
    const { host, vault } = setup({ dataDir: null });
    host.failOn("plugin:path|resolve_directory", "no such folder");
    await expect(vault.getVaultPath()).rejects.toBe("no such folder");
  });
});

describe("initVault: open", () => {
  it.each([
    ["no PIN", undefined, DEFAULT_PW],
    ["an empty PIN", "", DEFAULT_PW],
    ["a PIN", "123456", "123456"],
  ])("with %s opens an empty vault, creates the client and writes nothing", async (_n, pin, password) => {
    const { host, vault } = setup();
    await vault.initVault(pin);
    expect(vault.isVaultUnlocked()).toBe(true);
    expect(host.held.get(host.vaultPath)?.password).toBe(password);
    expect(host.held.get(host.vaultPath)?.clients.has("zelvor")).toBe(true);
    expect(host.files.size).toBe(0);
    expect(host.commands().filter((c) => c.startsWith("plugin:vault|"))).toEqual([
      "plugin:vault|initialize",
      "plugin:vault|load_client",
      "plugin:vault|create_client",
    ]);
  });

  it("loads the client of an existing vault", async () => {
    const { host, vault } = setup();
    host.putFile({ zelvor_sk: "aa" }, DEFAULT_PW);
    await vault.initVault();
    expect(host.commands()).not.toContain("plugin:vault|create_client");
    await expect(vault.getVaultRecord("zelvor_sk")).resolves.toBe("aa");
  });

  it("sends no second initialize for the same PIN", async () => {
    const { host, log, vault } = setup();
    await vault.initVault("123456");
    await vault.initVault("123456");
    expect(host.commands().filter((c) => c === "plugin:vault|initialize")).toHaveLength(1);
    expect(log.text()).toContain("[Vault] Already unlocked with same password, reusing");
  });

  it("leaves the state unchanged when initialize fails", async () => {
    const { host, vault } = setup();
    host.putFile({}, "other");
    await expect(vault.initVault()).rejects.toBe("wrong password or damaged vault file");
    expect(vault.isVaultUnlocked()).toBe(false);
    expect(() => vault.getVaultHandle()).toThrow(VaultNotInitializedError);
  });

  it("is half-open when both load_client and create_client fail", async () => {
    const { host, vault } = setup();
    host.failOn("plugin:vault|create_client", "no client");
    await expect(vault.initVault()).rejects.toBe("no client");
    expect(vault.isVaultUnlocked()).toBe(false);
    expect(vault.getVaultHandle()).toBe(host.vaultPath);
    expect(() => vault.getVaultClient()).toThrow(VaultNotInitializedError);
  });

  it("logs the call without the password", async () => {
    const { log, vault } = setup();
    await vault.initVault("654321");
    await vault.initVault("654321");
    const text = log.text();
    expect(text).not.toContain("654321");
    expect(text).not.toContain(DEFAULT_PW);
    const calls = log.entries.filter((e) => e.items[0] === "[Vault] initVault called");
    expect(calls.map((e) => e.items[1])).toEqual([
      { vaultPath: `${FAKE_DATA_DIR}/zelvor.hold`, hasPin: true, isUnlocked: false, currentPassword: null, samePassword: false },
      { vaultPath: `${FAKE_DATA_DIR}/zelvor.hold`, hasPin: true, isUnlocked: true, currentPassword: "***", samePassword: true },
    ]);
  });
});

describe("unlockWithPin", () => {
  it("returns false on a wrong PIN, closes the vault, and opens with the right one", async () => {
    const { host, log, vault } = setup();
    host.putFile({ zelvor_sk: "cd" }, "111111");
    await expect(vault.unlockWithPin("222222")).resolves.toBe(false);
    expect(vault.isVaultUnlocked()).toBe(false);
    expect(log.entries.some((e) => e.level === "error" && e.items[0] === "[Vault] PIN validation failed:")).toBe(true);
    await expect(vault.unlockWithPin("111111")).resolves.toBe(true);
    await expect(vault.getVaultRecord("zelvor_sk")).resolves.toBe("cd");
    expect(log.text()).not.toMatch(/111111|222222/);
  });
});

describe("initVault: password change", () => {
  it.each([
    ["default password to a PIN", undefined, "123456"],
    ["a PIN to another PIN", "123456", "654321"],
    ["a PIN to the default password", "123456", undefined],
  ])("from %s keeps every record in a file that opens only with the new password", async (_n, from, to) => {
    const { host, log, vault } = setup();
    await vault.initVault(from);
    const values = await storeAll(vault);
    await vault.initVault(to);
    expect(log.text()).toContain("[Vault] Vault re-encrypted with new password");
    const newPw = to ?? DEFAULT_PW;
    expect(host.files.get(host.vaultPath)?.password).toBe(newPw);
    expect(host.fileRecords()).toEqual(values);
    // A fresh page: the old password fails, the new one opens with every record.
    const page2 = createVault(host, { defaultPassword: DEFAULT_PW, logger: captureLogger() });
    await expect(page2.unlockWithPin(from ?? DEFAULT_PW)).resolves.toBe(false);
    await page2.initVault(to);
    for (const name of VAULT_RECORDS) await expect(page2.getVaultRecord(name)).resolves.toBe(values[name]);
    expect(log.text()).not.toMatch(/123456|654321/);
  });

  it("then reuses the vault for the new password", async () => {
    const { host, vault } = setup();
    await vault.initVault();
    await vault.initVault("123456");
    const before = host.calls.length;
    await vault.initVault("123456");
    expect(host.commands().slice(before)).not.toContain("plugin:vault|initialize");
    expect(host.commands().slice(before)).not.toContain("plugin:vault|change_password");
  });

  it("never deletes the vault file", async () => {
    const { host, vault } = setup();
    await vault.initVault();
    await storeAll(vault);
    await vault.initVault("123456");
    expect(host.commands()).not.toContain("delete_vault_file");
  });

  it.each([
    ["the host refuses the change", "change_password"],
    ["the host cannot resolve the vault path", "get_effective_data_dir+fallback"],
  ])("when %s, fails visibly and leaves the old vault open and on disk", async (_n, step) => {
    const { host, vault } = setup();
    await vault.initVault();
    const values = await storeAll(vault);
    const faults =
      step === "change_password"
        ? [host.failOn("plugin:vault|change_password", "cannot replace the vault file: No space left on device")]
        : [host.failOn("get_effective_data_dir", "gone"), host.failOn("plugin:path|resolve_directory", "gone too")];
    const err = await vault.initVault("123456").catch((e) => e);
    if (step === "change_password") {
      expect(err).toBeInstanceOf(VaultRekeyError);
      expect(String(err.message)).toContain("No space left on device");
    } else {
      expect(err).toBe("gone too");
    }
    // Still open under the old password, with every record, in memory and on disk.
    expect(vault.isVaultUnlocked()).toBe(true);
    for (const name of VAULT_RECORDS) await expect(vault.getVaultRecord(name)).resolves.toBe(values[name]);
    expect(host.files.get(host.vaultPath)?.password).toBe(DEFAULT_PW);
    expect(host.fileRecords()).toEqual(values);
    // The reuse path still holds for the old password.
    faults.forEach((remove) => remove());
    host.calls.length = 0;
    await vault.initVault();
    expect(host.commands()).not.toContain("plugin:vault|initialize");
  });

  it("through unlockWithPin reports false when the change fails", async () => {
    const { host, vault } = setup();
    await vault.initVault();
    await vault.setVaultRecord("zelvor_sk", "ee");
    host.failOn("plugin:vault|change_password", "disk full");
    await expect(vault.unlockWithPin("123456")).resolves.toBe(false);
    expect(host.files.get(host.vaultPath)?.password).toBe(DEFAULT_PW);
    expect(host.fileRecords()).toEqual({ zelvor_sk: "ee" });
  });
});

describe("records", () => {
  it.each([
    ["never written", undefined, null],
    ["written as an empty text", "", null],
    ["written as text", "hello", "hello"],
    ["written with characters outside ASCII", "grüße 🔑", "grüße 🔑"],
  ])("a record %s reads back as expected", async (_n, value, expected) => {
    const { vault } = setup();
    await vault.initVault();
    if (value !== undefined) await vault.setVaultRecord("zelvor_x", value);
    await expect(vault.getVaultRecord("zelvor_x")).resolves.toBe(expected);
  });

  it("decodes invalid UTF-8 with the replacement character", async () => {
    const { host, vault } = setup();
    host.files.set(host.vaultPath, { password: DEFAULT_PW, clients: new Map([["zelvor", new Map([["k", [0x61, 0xff, 0x62]]])]]) });
    await vault.initVault();
    await expect(vault.getVaultRecord("k")).resolves.toBe("a\ufffdb");
  });

  it.each([
    ["the command fails", "fail"],
    ["the host answers something other than bytes", "not bytes"],
    ["the host answers base64 with white space", "YW Jj"],
    ["the host answers base64 without its padding", "YWI"],
    ["the host answers another alphabet", "-_-_"],
    ["the host answers an array with a value above 255", [97, 256]],
  ])("a read is a failure, not an absent record, when %s", async (_n, how) => {
    const { host, log, vault } = setup();
    await vault.initVault();
    await vault.setVaultRecord("zelvor_sk", "aa");
    if (how === "fail") host.failOn("plugin:vault|get_store_record", "the vault is not initialized for this snapshot path");
    else patchAnswer(host, "plugin:vault|get_store_record", how);
    await expect(vault.getVaultRecord("zelvor_sk")).rejects.toBeInstanceOf(VaultReadError);
    if (how === "fail") expect(log.entries.some((e) => e.level === "error")).toBe(true);
  });

  it("writes the vault file at once", async () => {
    const { host, vault } = setup();
    await vault.initVault();
    await vault.setVaultRecord("zelvor_sk", "abc");
    expect(host.fileRecords()).toEqual({ zelvor_sk: "abc" });
    expect(host.commands().slice(-2)).toEqual(["plugin:vault|save_store_record", "plugin:vault|save"]);
    const write = host.calls.find((c) => c.cmd === "plugin:vault|save_store_record")!;
    // The bytes themselves (the bridge's binary route), not a number per byte.
    expect(write.args).toEqual({ snapshotPath: host.vaultPath, client: "zelvor", key: "zelvor_sk", value: new Uint8Array([97, 98, 99]) });
  });

  it("wipes its copy of a record's bytes once the host has them", async () => {
    const { host, vault } = setup();
    await vault.initVault();
    const sent: Uint8Array[] = [];
    const invoke = host.invoke.bind(host);
    host.invoke = (async (cmd: string, args?: Record<string, unknown>, options?: InvokeOptions) => {
      if (ArrayBuffer.isView(args?.value)) sent.push(args.value as Uint8Array);
      return invoke(cmd, args, options);
    }) as typeof host.invoke;
    await vault.setVaultRecord("zelvor_sk", "abc");
    expect(sent).toHaveLength(1);
    expect([...sent[0]]).toEqual([0, 0, 0]);
    expect(host.fileRecords()).toEqual({ zelvor_sk: "abc" });
  });

  it("reads records as bytes on the binary route", async () => {
    const { host, vault } = setup();
    await vault.initVault();
    await vault.setVaultRecord("zelvor_sk", "abc");
    await expect(vault.getVaultRecord("zelvor_sk")).resolves.toBe("abc");
    const read = host.calls.find((c) => c.cmd === "plugin:vault|get_store_record")!;
    expect(read.args).toEqual({ snapshotPath: host.vaultPath, client: "zelvor", key: "zelvor_sk", encoding: "bytes" });
    expect(read.options).toEqual({ binary: true });
  });

  it("reads a record the host answers as base64 text (a route that carries only texts)", async () => {
    const { host, vault } = setup();
    await vault.initVault();
    await vault.setVaultRecord("k", "hé");
    patchAnswer(host, "plugin:vault|get_store_record", "aMOp");
    await expect(vault.getVaultRecord("k")).resolves.toBe("hé");
  });

  it.each([
    ["every character of the first plane", Array.from({ length: 0xd800 }, (_, i) => String.fromCharCode(i)).join("")],
    ["characters outside the first plane", "🔑🗝️𝄞"],
    ["an MLS state of a megabyte", JSON.stringify({ groups: Array.from({ length: 4_000 }, (_, i) => ({ id: i, b: [1, 255, 34] })) }).repeat(8)],
  ])("a record of %s is stored as its UTF-8 bytes and reads back unchanged", async (_n, value) => {
    const { host, vault } = setup();
    await vault.initVault();
    await vault.setVaultRecord("zelvor_mls_state", value);
    const stored = host.files.get(host.vaultPath)!.clients.get("zelvor")!.get("zelvor_mls_state")!;
    expect(Buffer.from(stored).equals(Buffer.from(value, "utf8"))).toBe(true);
    const text = await vault.getVaultRecord("zelvor_mls_state");
    expect(text === value).toBe(true);
  });

  it("writes a lone surrogate as the replacement character, as the host's reader does", async () => {
    const { host, vault } = setup();
    await vault.initVault();
    await vault.setVaultRecord("k", "a\ud800b\udc00");
    expect(host.fileRecords()).toEqual({ k: "a\ufffdb\ufffd" });
  });

  it("reads a record the host answers as an array of byte values", async () => {
    const { host, vault } = setup();
    await vault.initVault();
    await vault.setVaultRecord("k", "hé");
    patchAnswer(host, "plugin:vault|get_store_record", [104, 195, 169]);
    await expect(vault.getVaultRecord("k")).resolves.toBe("hé");
  });

  it.each([
    ["save_store_record", false],
    ["save", true],
  ])("a failed %s propagates", async (cmd, inMemory) => {
    const { host, vault } = setup();
    await vault.initVault();
    host.failOn(`plugin:vault|${cmd}`, "write failed");
    await expect(vault.setVaultRecord("zelvor_sk", "abc")).rejects.toBe("write failed");
    expect(host.fileRecords()).toBeNull();
    expect(host.commands().includes("plugin:vault|save")).toBe(inMemory);
  });

  it("says the records are handed over once their save is asked for, before it is answered; a failed record says so only at the end", async () => {
    const { host, vault } = setup();
    await vault.initVault();
    const original = host.invoke.bind(host);
    let answer!: () => void;
    const held = new Promise<void>((r) => (answer = r));
    host.invoke = (async (c: string, a?: Record<string, unknown>, o?: InvokeOptions) => {
      if (c === "plugin:vault|save") await held;
      return original(c, a, o);
    }) as typeof host.invoke;
    let handed = false;
    let saved = false;
    const write = vault.setVaultRecords([["zelvor_mls_state", "{}"], ["zelvor_outbox", "[]"]], () => (handed = true)).then(() => (saved = true));
    await expect.poll(() => handed).toBe(true);
    expect(saved).toBe(false);
    answer();
    await write;
    expect(host.fileRecords()).toMatchObject({ zelvor_mls_state: "{}", zelvor_outbox: "[]" });

    host.failOn("plugin:vault|save_store_record", "write failed");
    handed = false;
    await expect(vault.setVaultRecords([["zelvor_sk", "abc"]], () => (handed = true))).rejects.toBe("write failed");
    expect(handed).toBe(false);
  });

  it("removes a record and saves", async () => {
    const { host, vault } = setup();
    await vault.initVault();
    await vault.setVaultRecord("zelvor_mls_state", "{}");
    await vault.removeVaultRecord("zelvor_mls_state");
    expect(host.fileRecords()).toEqual({});
    await expect(vault.getVaultRecord("zelvor_mls_state")).resolves.toBeNull();
  });

  it("a removal without a save of its own: the file keeps the record until the next save, which holds the removal", async () => {
    const { host, vault } = setup();
    await vault.initVault();
    await vault.setVaultRecords([["zelvor_profile_unpublished", "{}"], ["zelvor_sk", "abc"]]);
    const saves = host.commands().filter((c) => c === "plugin:vault|save").length;
    await vault.removeVaultRecord("zelvor_profile_unpublished", { save: false });
    expect(host.commands().filter((c) => c === "plugin:vault|save").length).toBe(saves);
    expect(host.fileRecords()).toHaveProperty("zelvor_profile_unpublished");
    await expect(vault.getVaultRecord("zelvor_profile_unpublished")).resolves.toBeNull();
    await vault.setVaultRecord("zelvor_mls_state", "{}");
    expect(host.fileRecords()).not.toHaveProperty("zelvor_profile_unpublished");
  });

  it.each(["remove_store_record", "save"])("a refused %s is a logged warning, not a failure", async (cmd) => {
    const { host, log, vault } = setup();
    await vault.initVault();
    host.failOn(`plugin:vault|${cmd}`, "refused");
    await expect(vault.removeVaultRecord("zelvor_mls_state")).resolves.toBeUndefined();
    const warn = log.entries.find((e) => e.level === "warn");
    expect(warn?.items).toEqual(["[Vault] removeVaultRecord failed:", "zelvor_mls_state", "refused"]);
  });

  it.each([
    ["getVaultRecord", (v: Vault) => v.getVaultRecord("zelvor_sk")],
    ["setVaultRecord", (v: Vault) => v.setVaultRecord("zelvor_sk", "aa")],
    ["removeVaultRecord", (v: Vault) => v.removeVaultRecord("zelvor_sk")],
  ])("%s before the vault is open fails at once and sends nothing", async (_n, op) => {
    const { host, vault } = setup();
    await expect(op(vault)).rejects.toBeInstanceOf(VaultNotInitializedError);
    expect(host.calls).toHaveLength(0);
  });
});

describe("host flags", () => {
  it.each([
    ["vaultFileExists", "vault_file_exists"],
    ["pinFlagExists", "pin_flag_exists"],
    ["databaseFileExists", "database_file_exists"],
  ] as const)("%s counts a failure as false", async (op, cmd) => {
    const { host, vault } = setup();
    host.failOn(cmd, "cannot resolve");
    await expect(vault[op]()).resolves.toBe(false);
  });

  it("reports the vault file and the PIN flag", async () => {
    const { host, vault } = setup();
    expect(await vault.vaultFileExists()).toBe(false);
    await vault.initVault();
    await vault.setVaultRecord("a", "b");
    expect(await vault.vaultFileExists()).toBe(true);
    await vault.setPinFlag(true);
    expect(await vault.pinFlagExists()).toBe(true);
    expect(host.calls.find((c) => c.cmd === "set_pin_flag")?.args).toEqual({ enabled: true });
    await vault.setPinFlag(false);
    expect(await vault.pinFlagExists()).toBe(false);
  });

  it("passes a failure of set_pin_flag on", async () => {
    const { host, vault } = setup();
    host.failOn("set_pin_flag", "Permission denied (os error 13)");
    await expect(vault.setPinFlag(true)).rejects.toBe("Permission denied (os error 13)");
  });
});

// Replaces the answer of a command with `value`.
function patchAnswer(host: FakeVaultHost, cmd: string, value: unknown) {
  const original = host.invoke.bind(host);
  host.invoke = (async (c: string, a?: Record<string, unknown>) => {
    const r = await original(c, a);
    return c === cmd ? value : r;
  }) as typeof host.invoke;
}
