import { describe, expect, it } from "vitest";

import { DEFAULT_VAULT_PASSWORD } from "../../config";
import { makeTestServices, type TestServices } from "../../tests/ui-services";
import { resolveStartupState, saltMissingMessage, VAULT_UNREADABLE_MESSAGE } from "./startup";

const SK = "11".repeat(32);
const LEGACY = "22".repeat(32);

interface Case {
  name: string;
  vault?: "default" | "pin" | "unreadable" | "salt-missing";
  flag?: boolean;
  legacy?: boolean;
  /** A database of an earlier run lies in the data folder. */
  database?: boolean;
  dbFails?: boolean;
  state: "unlock" | "ready" | "start-failed" | "vault-missing";
  message?: string;
  key: string | null;
  dbStarted: boolean;
  vaultRecords?: Record<string, string> | null;
  legacyLeft: boolean;
}

const cases: Case[] = [
  { name: "first start", state: "ready", key: null, dbStarted: false, vaultRecords: null, legacyLeft: false },
  {
    name: "vault and PIN flag: unlock, page storage not looked at",
    vault: "pin", flag: true, legacy: true,
    state: "unlock", key: null, dbStarted: false, legacyLeft: true,
  },
  {
    name: "vault without PIN flag opens under the default password",
    vault: "default", state: "ready", key: SK, dbStarted: true, legacyLeft: false,
  },
  {
    name: "vault without PIN flag and a key in page storage: the page key replaces it",
    vault: "default", legacy: true, state: "ready", key: LEGACY, dbStarted: true, legacyLeft: false,
  },
  {
    name: "vault under a PIN whose flag is missing: unlock, never onboarding",
    vault: "pin", state: "unlock", key: null, dbStarted: false, legacyLeft: false,
    vaultRecords: { zelvor_sk: SK },
  },
  {
    name: "unreadable vault without PIN flag: unlock with the unreadable message",
    vault: "unreadable", state: "unlock", message: VAULT_UNREADABLE_MESSAGE, key: null, dbStarted: false, legacyLeft: false,
  },
  {
    name: "vault without PIN flag whose salt file is missing: unlock saying so",
    vault: "salt-missing", state: "unlock", message: saltMissingMessage("/l/salt.txt"), key: null, dbStarted: false,
    legacyLeft: false,
  },
  {
    name: "unreadable vault with PIN flag: unlock",
    vault: "unreadable", flag: true, state: "unlock", key: null, dbStarted: false, legacyLeft: false,
  },
  {
    name: "no vault, key in page storage: moved into a new vault",
    legacy: true, state: "ready", key: LEGACY, dbStarted: true, legacyLeft: false,
  },
  {
    name: "PIN flag without vault: the vault is missing, no onboarding yet",
    flag: true, state: "vault-missing", key: null, dbStarted: false, vaultRecords: null, legacyLeft: false,
  },
  {
    name: "a database without vault: the vault is missing, no onboarding yet",
    database: true, state: "vault-missing", key: null, dbStarted: false, vaultRecords: null, legacyLeft: false,
  },
  {
    name: "database and PIN flag without vault: the vault is missing",
    flag: true, database: true, state: "vault-missing", key: null, dbStarted: false, vaultRecords: null, legacyLeft: false,
  },
  {
    name: "PIN flag without vault, key in page storage: moved",
    flag: true, legacy: true, state: "ready", key: LEGACY, dbStarted: true, legacyLeft: false,
  },
  {
    name: "database start fails after the key was loaded: the failure, never the routes",
    vault: "default", dbFails: true, state: "start-failed", key: SK, dbStarted: false, legacyLeft: false,
  },
  {
    name: "the moved key's database does not open: the failure, and the key has left page storage",
    legacy: true, dbFails: true, state: "start-failed", key: LEGACY, dbStarted: false, legacyLeft: false,
  },
];

function prepare(c: Case): TestServices {
  const s = makeTestServices();
  const fv = s.pageHost.vault;
  if (c.vault === "default") fv.putFile({ zelvor_sk: SK }, DEFAULT_VAULT_PASSWORD);
  if (c.vault === "pin") fv.putFile({ zelvor_sk: SK }, "246810");
  if (c.vault === "unreadable") {
    fv.putFile({ zelvor_sk: SK }, DEFAULT_VAULT_PASSWORD);
    fv.failOn("plugin:vault|initialize", "the vault file is too short");
  }
  if (c.vault === "salt-missing") {
    fv.putFile({ zelvor_sk: SK }, DEFAULT_VAULT_PASSWORD);
    fv.failOn("plugin:vault|initialize", "the salt file is missing (/l/salt.txt): the vault file cannot be opened without it");
  }
  fv.pinFlag = !!c.flag;
  fv.databaseFile = !!c.database;
  if (c.legacy) s.local.set("zelvor_sk", LEGACY);
  if (c.dbFails) s.pageHost.dbInitError = "Failed to set encryption key: file is not a database";
  return s;
}

async function initializeDbOf(s: TestServices) {
  const key = await s.keys.getDbEncryptionKey();
  await s.engine.db.dbInit(key);
}

describe("start-up decision", () => {
  it.each(cases)("$name", async (c) => {
    const s = prepare(c);
    const outcome = await resolveStartupState(s, () => initializeDbOf(s));
    expect(outcome.state).toBe(c.state);
    expect(outcome.unlockMessage).toBe(c.message);
    expect(s.keys.getCurrentPrivateKey()).toBe(c.key);
    expect(s.pageHost.dbKey !== null).toBe(c.dbStarted);
    expect(s.local.has("zelvor_sk")).toBe(c.legacyLeft);
    if (c.vaultRecords !== undefined) expect(s.pageHost.vault.fileRecords()).toEqual(c.vaultRecords);
  });

  it("a moved key lies in a vault under the default password", async () => {
    const s = prepare({ ...cases.find((c) => c.name.startsWith("no vault, key in page storage"))! });
    await resolveStartupState(s, () => initializeDbOf(s));
    const file = s.pageHost.vault.files.get(s.pageHost.vault.vaultPath);
    expect(file?.password).toBe(DEFAULT_VAULT_PASSWORD);
    expect(s.pageHost.vault.fileRecords()?.zelvor_sk).toBe(LEGACY);
  });

  it("a vault under a PIN whose flag is missing is never written", async () => {
    const s = prepare(cases[4]);
    const writes = s.pageHost.vault.writes;
    await resolveStartupState(s, () => initializeDbOf(s));
    expect(s.pageHost.vault.writes).toBe(writes);
    expect(s.pageHost.vault.files.get(s.pageHost.vault.vaultPath)?.password).toBe("246810");
  });
});
