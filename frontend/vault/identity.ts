// Custody of the two keys the front-end keeps in the vault: the identity
// secret key (with its in-memory copy for the screens) and the database key.
import { randomBytes } from "@noble/hashes/utils.js";
import { bytesToHex, getPublicKey } from "./keys";
import { logger as sharedLogger, type Logger } from "./logger";
import type { Vault, VaultRecord } from "./vault";

export const SECRET_KEY_RECORD = "zelvor_sk";
export const DB_KEY_RECORD = "zelvor_db_encryption_key";
/** Page-storage entry where versions from before the vault kept the secret key. */
export const LEGACY_SECRET_KEY_ENTRY = "zelvor_sk";

/** What this module uses of the page's storage. */
export interface PageStorage {
  getItem(key: string): string | null;
  removeItem(key: string): void;
}

export interface IdentityOptions {
  /** Page storage holding a key from before the vault (default: the page's localStorage). */
  pageStorage?: PageStorage;
  logger?: Logger;
  /** Secure random bytes (default: the platform's source). */
  randomBytes?: (n: number) => Uint8Array;
}

export interface Identity {
  /** Reads the secret key from the open vault into memory; null when the vault is closed or holds none. */
  loadPrivateKey(): Promise<string | null>;
  getCurrentPrivateKey(): string | null;
  /**
   * Stores the secret key; `alongWith` are records written before it into
   * the same save, so that the file never holds the key without them.
   */
  savePrivateKey(secretKeyHex: string, alongWith?: ReadonlyArray<VaultRecord>): Promise<void>;
  hasPrivateKey(): boolean;
  getCurrentPublicKey(): string | null;
  migrateLegacyPrivateKey(): Promise<void>;
  getDbEncryptionKey(): Promise<string>;
}

function defaultPageStorage(): PageStorage | undefined {
  try {
    return typeof localStorage !== "undefined" ? localStorage : undefined;
  } catch {
    return undefined;
  }
}

export function createIdentity(vault: Vault, options: IdentityOptions = {}): Identity {
  const log = options.logger ?? sharedLogger;
  const random = options.randomBytes ?? randomBytes;
  const pageStorage = () => options.pageStorage ?? defaultPageStorage();

  let cached: string | null = null;

  return {
    // A failed read rejects (VaultReadError) and keeps the cache: a key that
    // could not be read is not "no identity".
    async loadPrivateKey() {
      if (!vault.isVaultUnlocked()) return null;
      cached = await vault.getVaultRecord(SECRET_KEY_RECORD);
      return cached;
    },

    getCurrentPrivateKey() {
      return cached;
    },

    async savePrivateKey(secretKeyHex: string, alongWith: ReadonlyArray<VaultRecord> = []) {
      await vault.setVaultRecords([...alongWith, [SECRET_KEY_RECORD, secretKeyHex]]);
      cached = secretKeyHex;
    },

    hasPrivateKey() {
      return cached !== null && cached !== "";
    },

    getCurrentPublicKey() {
      if (cached === null || cached === "") return null;
      try {
        return getPublicKey(cached);
      } catch (e) {
        log.error("Invalid private key", e);
        return null;
      }
    },

    async migrateLegacyPrivateKey() {
      const storage = pageStorage();
      const legacy = storage?.getItem(LEGACY_SECRET_KEY_ENTRY) ?? null;
      if (!storage || typeof legacy !== "string" || legacy === "" || !vault.isVaultUnlocked()) return;
      log.log("[Auth] Moving the private key from page storage into the vault");
      await vault.setVaultRecord(SECRET_KEY_RECORD, legacy);
      cached = legacy;
      storage.removeItem(LEGACY_SECRET_KEY_ENTRY);
      log.log("[Auth] Private key moved into the vault; page storage entry removed");
    },

    // The key is stored before it is handed out: a database keyed with a key
    // that is not kept could never be opened again. A failed read rejects
    // rather than minting a new key, which would make the host replace the
    // existing database with an empty one.
    async getDbEncryptionKey() {
      const stored = await vault.getVaultRecord(DB_KEY_RECORD);
      if (stored !== null && stored !== "") return stored;
      const bytes = random(32);
      const key = bytesToHex(bytes);
      bytes.fill(0);
      await vault.setVaultRecord(DB_KEY_RECORD, key);
      log.log("[Zelvor] Generated and stored new DB encryption key");
      return key;
    },
  };
}
