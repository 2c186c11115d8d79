// Key custody: the vault, the identity and database keys, the vault-record
// storage backend, and the shared key utilities and logger.
export {
  createVault,
  VAULT_CLIENT_NAME,
  VAULT_FILE_NAME,
  VAULT_RECORDS,
  VaultNotInitializedError,
  VaultReadError,
  VaultRekeyError,
  type Vault,
  type VaultClientRef,
  type VaultOptions,
  type VaultRecord,
} from "./vault";
export {
  createIdentity,
  DB_KEY_RECORD,
  LEGACY_SECRET_KEY_ENTRY,
  SECRET_KEY_RECORD,
  type Identity,
  type IdentityOptions,
  type PageStorage,
} from "./identity";
export { createVaultStorage, type StorageBackend } from "./storage";
export { bytesToHex, generatePrivateKey, getPublicKey, hexToBytes } from "./keys";
export { logger, type Logger } from "./logger";
