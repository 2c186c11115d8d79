// Access to the key vault that the host keeps: finding the vault file,
// opening it with the PIN or the default vault password, changing its
// password while it is open, record reads and writes, and the host's
// vault-file and PIN-flag commands.
//
// The vault itself (guarded memory, the encrypted file) lives in the host's
// "vault" plugin; this layer only sends its commands. Each vault instance
// talks to the host it was made with, so tests can run several side by side.
import { DEFAULT_VAULT_PASSWORD } from "../config";
import type { HostBridge } from "./bridge";
import { base64ToBytes } from "./base64";
import { logger as sharedLogger, type Logger } from "./logger";

export const VAULT_FILE_NAME = "zelvor.hold";
export const VAULT_CLIENT_NAME = "zelvor";

/** The records the system keeps in the vault. */
export const VAULT_RECORDS = [
  "zelvor_sk",
  "zelvor_db_encryption_key",
  "zelvor_mls_state",
  "zelvor_deleted_groups",
  "zelvor_membership_marks",
  "zelvor_profile_unpublished",
] as const;

/** The shell's roaming application data folder, for `plugin:path|resolve_directory`. */
const APP_DATA_DIRECTORY = 14;

const TAG = "[Vault]";

/** Raised by record access while no vault is open. */
export class VaultNotInitializedError extends Error {
  constructor() {
    super("Vault not initialized: call initVault first");
    this.name = "VaultNotInitializedError";
  }
}

/**
 * Raised when the host could not read a record. This is not an absent
 * record: callers must not replace the value with a new one.
 */
export class VaultReadError extends Error {
  readonly record: string;
  readonly hostError: unknown;
  constructor(record: string, hostError: unknown) {
    super(`Vault record ${record} could not be read: ${describe(hostError)}`);
    this.name = "VaultReadError";
    this.record = record;
    this.hostError = hostError;
  }
}

/**
 * Raised when a change of the vault password did not happen. The vault file
 * on disk is still the one under the old password, with every record, and
 * the vault stays open under the old password.
 */
export class VaultRekeyError extends Error {
  readonly hostError: unknown;
  constructor(message: string, hostError: unknown) {
    super(`${message}: ${describe(hostError)}`);
    this.name = "VaultRekeyError";
    this.hostError = hostError;
  }
}

export interface VaultClientRef {
  snapshotPath: string;
  client: string;
}

export interface VaultOptions {
  /** Password of a vault without a PIN (default: the build's setting). */
  defaultPassword?: string;
  logger?: Logger;
}

/** A record of the vault: its name and its text. */
export type VaultRecord = readonly [name: string, value: string];

export interface Vault {
  getVaultPath(): Promise<string>;
  initVault(pin?: string): Promise<void>;
  unlockWithPin(pin: string): Promise<boolean>;
  isVaultUnlocked(): boolean;
  getVaultClient(): VaultClientRef;
  getVaultHandle(): string;
  /** The record's text; null when it is absent or empty. Rejects with VaultReadError when the host fails. */
  getVaultRecord(name: string): Promise<string | null>;
  /** Writes the record and saves the vault file. */
  setVaultRecord(name: string, value: string): Promise<void>;
  /**
   * Writes the records, in order, and saves the vault file once: the file
   * then holds all of them or none. `handedOver` is called once the save is
   * asked for: records written from then on join that save or a later one.
   */
  setVaultRecords(records: ReadonlyArray<VaultRecord>, handedOver?: () => void): Promise<void>;
  /**
   * Removes the record and saves; a refusal of the host is logged, not
   * raised. With `save: false` the removal waits for the next save of the
   * vault (a caller for whom a record that comes back after a crash is harmless).
   */
  removeVaultRecord(name: string, options?: { save?: boolean }): Promise<void>;
  vaultFileExists(): Promise<boolean>;
  pinFlagExists(): Promise<boolean>;
  /** Whether the data folder holds a database of an earlier run. */
  databaseFileExists(): Promise<boolean>;
  setPinFlag(enabled: boolean): Promise<void>;
}

function describe(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

const vaultCommand = (name: string) => `plugin:vault|${name}`;

const utf8Decoder = new TextDecoder("utf-8", { fatal: false });
const utf8Encoder = new TextEncoder();

// Records travel as bytes on the bridge's binary route: the page sends a
// value as a Uint8Array and asks for the "bytes" form. A host route that
// carries only texts answers that form with the base64 text, and a JSON
// array of byte values (the host's answer when no form is asked for) is
// read too.
function recordBytes(answer: unknown): Uint8Array | null {
  if (ArrayBuffer.isView(answer)) return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
  if (typeof answer === "string") return base64ToBytes(answer);
  if (!Array.isArray(answer)) return null;
  const out = new Uint8Array(answer.length);
  for (let i = 0; i < answer.length; i++) {
    const b = answer[i];
    if (typeof b !== "number" || !Number.isInteger(b) || b < 0 || b > 255) return null;
    out[i] = b;
  }
  return out;
}

export function createVault(host: HostBridge, options: VaultOptions = {}): Vault {
  const log = options.logger ?? sharedLogger;
  const defaultPassword = options.defaultPassword ?? DEFAULT_VAULT_PASSWORD;

  // Module state, memory only.
  let handle: string | null = null; // snapshot path that `initialize` accepted
  let client: VaultClientRef | null = null;
  let unlocked = false;
  let passwordInUse: string | null = null;

  async function joinVaultFile(dir: string): Promise<string> {
    return host.invoke<string>("plugin:path|join", { paths: [dir, VAULT_FILE_NAME] });
  }

  async function getVaultPath(): Promise<string> {
    try {
      const dir = await host.invoke<string>("get_effective_data_dir");
      return await joinVaultFile(dir);
    } catch {
      const dir = await host.invoke<string>("plugin:path|resolve_directory", { directory: APP_DATA_DIRECTORY });
      return joinVaultFile(dir);
    }
  }

  function getVaultClient(): VaultClientRef {
    if (!client) throw new VaultNotInitializedError();
    return client;
  }

  function getVaultHandle(): string {
    if (handle === null) throw new VaultNotInitializedError();
    return handle;
  }

  function forget(): void {
    handle = null;
    client = null;
    unlocked = false;
  }

  // The host re-encrypts the vault it holds under the new password and
  // replaces the file in one step, so a failure (or the program ending)
  // at any moment leaves a vault file under one of the two passwords, with
  // every record.
  async function rekey(path: string, password: string): Promise<void> {
    log.log(`${TAG} Password change detected, re-encrypting vault...`);
    getVaultClient();
    try {
      await host.invoke(vaultCommand("change_password"), { snapshotPath: path, password });
    } catch (e) {
      log.error(`${TAG} Re-encryption failed; the vault stays under its old password:`, e);
      throw new VaultRekeyError("Password not changed", e);
    }
    passwordInUse = password;
    log.log(`${TAG} Vault re-encrypted with new password`);
  }

  async function open(path: string, password: string): Promise<void> {
    log.log(`${TAG} Loading vault from:`, path);
    await host.invoke(vaultCommand("initialize"), { snapshotPath: path, password });
    handle = path;
    client = null;
    unlocked = false;
    const ref = { snapshotPath: path, client: VAULT_CLIENT_NAME };
    try {
      await host.invoke(vaultCommand("load_client"), ref);
    } catch {
      await host.invoke(vaultCommand("create_client"), ref);
    }
    client = ref;
    passwordInUse = password;
    unlocked = true;
    log.log(`${TAG} Vault unlocked successfully`);
  }

  async function initVault(pin?: string): Promise<void> {
    const path = await getVaultPath();
    const password = pin !== undefined && pin !== "" ? pin : defaultPassword;
    const samePassword = passwordInUse !== null && passwordInUse === password;
    log.log(`${TAG} initVault called`, {
      vaultPath: path,
      hasPin: pin !== undefined && pin !== "",
      isUnlocked: unlocked,
      currentPassword: passwordInUse !== null ? "***" : null,
      samePassword,
    });
    if (unlocked && handle !== null && samePassword) {
      log.log(`${TAG} Already unlocked with same password, reusing`);
      return;
    }
    if (unlocked && handle !== null && passwordInUse !== null) {
      await rekey(handle, password);
      return;
    }
    await open(path, password);
  }

  async function unlockWithPin(pin: string): Promise<boolean> {
    try {
      await initVault(pin);
      return true;
    } catch (e) {
      log.error(`${TAG} PIN validation failed:`, e);
      forget();
      return false;
    }
  }

  async function getVaultRecord(name: string): Promise<string | null> {
    const ref = getVaultClient();
    let answer: unknown;
    try {
      answer = await host.invoke(vaultCommand("get_store_record"), { ...ref, key: name, encoding: "bytes" }, { binary: true });
    } catch (e) {
      log.error(`${TAG} Reading record failed:`, name, e);
      throw new VaultReadError(name, e);
    }
    if (answer === null || answer === undefined) return null;
    const bytes = recordBytes(answer);
    if (!bytes) throw new VaultReadError(name, "the host answered something other than bytes");
    if (Array.isArray(answer)) answer.fill(0);
    if (bytes.length === 0) return null;
    const text = utf8Decoder.decode(bytes);
    bytes.fill(0);
    return text;
  }

  async function setVaultRecords(records: ReadonlyArray<VaultRecord>, handedOver?: () => void): Promise<void> {
    const ref = getVaultClient();
    for (const [name, value] of records) {
      const bytes = utf8Encoder.encode(value);
      try {
        await host.invoke(vaultCommand("save_store_record"), { ...ref, key: name, value: bytes });
      } finally {
        bytes.fill(0);
      }
    }
    // The host runs the vault's commands in the order they came and writes
    // the records as they are when the save's write begins: once the save
    // is asked for, a later write's records can only join it or follow it.
    const saved = host.invoke(vaultCommand("save"), { snapshotPath: getVaultHandle() });
    handedOver?.();
    await saved;
  }

  function setVaultRecord(name: string, value: string): Promise<void> {
    return setVaultRecords([[name, value]]);
  }

  async function removeVaultRecord(name: string, options: { save?: boolean } = {}): Promise<void> {
    const ref = getVaultClient();
    try {
      await host.invoke(vaultCommand("remove_store_record"), { ...ref, key: name });
      if (options.save === false) return;
      await host.invoke(vaultCommand("save"), { snapshotPath: getVaultHandle() });
    } catch (e) {
      log.warn(`${TAG} removeVaultRecord failed:`, name, e);
    }
  }

  async function hostFlag(command: string): Promise<boolean> {
    try {
      return (await host.invoke<boolean>(command)) === true;
    } catch {
      return false;
    }
  }

  return {
    getVaultPath,
    initVault,
    unlockWithPin,
    isVaultUnlocked: () => unlocked && client !== null,
    getVaultClient,
    getVaultHandle,
    getVaultRecord,
    setVaultRecord,
    setVaultRecords,
    removeVaultRecord,
    vaultFileExists: () => hostFlag("vault_file_exists"),
    pinFlagExists: () => hostFlag("pin_flag_exists"),
    databaseFileExists: () => hostFlag("database_file_exists"),
    async setPinFlag(enabled: boolean) {
      await host.invoke("set_pin_flag", { enabled });
    },
  };
}
