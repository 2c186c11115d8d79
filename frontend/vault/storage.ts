// The key-value store of the MLS state and the deleted-conversations list,
// over the vault's records once the vault is open.
import type { Vault } from "./vault";

export interface StorageBackend {
  getItem(key: string): Promise<string | null>;
  setItem(key: string, value: string): Promise<void>;
  /**
   * Sets the records in order and saves them with one save of the vault;
   * `handedOver` is called once the save is asked for (records set from
   * then on join that save or a later one, never an earlier one).
   */
  setItems(records: ReadonlyArray<[string, string]>, handedOver?: () => void): Promise<void>;
  removeItem(key: string): Promise<void>;
}

/**
 * Vault records as a StorageBackend. `getItem` rejects when the host cannot
 * read the record (VaultReadError) instead of answering null, so a state
 * that exists is never taken for a missing one and overwritten.
 */
export function createVaultStorage(vault: Vault): StorageBackend {
  return {
    getItem: (key) => vault.getVaultRecord(key),
    setItem: (key, value) => vault.setVaultRecord(key, value),
    setItems: (records, handedOver) => vault.setVaultRecords(records, handedOver),
    removeItem: (key) => vault.removeVaultRecord(key),
  };
}
