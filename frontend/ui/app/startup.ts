// What the user sees first after the splash: the unlock screen, or the routes
// (with the vault opened under the default password, or a key from before
// the vault moved into a new vault, or onboarding), or, when the start
// without a PIN failed after it, the failure with a way to try again.
import { logger } from "../../vault/logger";
import { classifyVaultOpenFailure, missingSaltPath, type Services } from "../services";

export type AppState = "splash" | "unlock" | "ready" | "start-failed" | "vault-missing";

export const LEGACY_KEY_NAME = "zelvor_sk";

/** Shown on the unlock screen when the vault file exists but cannot be read. */
export const VAULT_UNREADABLE_MESSAGE = "The vault file could not be read. It may be damaged.";

/** Shown on the unlock screen when the vault file is there but its salt file is not. */
export function saltMissingMessage(saltPath: string | null): string {
  const where = saltPath ? ` (${saltPath})` : "";
  return `The vault's salt file is missing${where}. The vault cannot be opened without it, whatever the PIN: put the salt file back from a backup and try again.`;
}

/** What the start says when the vault file is gone beside an earlier profile. */
export const VAULT_MISSING_TITLE = "The vault file is missing";
export const VAULT_MISSING_MESSAGE =
  "This device holds Zelvor's messages from an earlier start, but not the vault file (zelvor.hold) that holds your identity key and the key to those messages. Without it they cannot be read. If you have a copy of the vault file, put it back in the data folder and try again. A new identity starts over: the old messages are set aside, unreadable without the old vault.";

/** Shown when the vault opened without a PIN but the start after it failed. */
export const START_FAILED_MESSAGE = "Zelvor could not open your encrypted data. Please try again.";

export interface StartupOutcome {
  state: Exclude<AppState, "splash">;
  /** A message for the unlock screen to show from the start. */
  unlockMessage?: string;
}

type StartupServices = Pick<Services, "vault" | "keys" | "pageStorage">;

function hasLegacyKey(storage: StartupServices["pageStorage"]): boolean {
  try {
    const v = storage.getItem(LEGACY_KEY_NAME);
    return typeof v === "string" && v !== "";
  } catch {
    return false;
  }
}

async function openWithoutPin(s: StartupServices, initializeDb: () => Promise<void>): Promise<void> {
  await s.vault.initVault();
  await s.keys.migrateLegacyPrivateKey();
  await s.keys.loadPrivateKey();
  await initializeDb();
}

/**
 * Decides the state after the splash. A vault file that does not open under
 * the default password leads to the unlock screen even without the PIN flag:
 * onboarding would write a new vault over the one that holds the real key.
 */
export async function resolveStartupState(
  s: StartupServices,
  initializeDb: () => Promise<void>,
): Promise<StartupOutcome> {
  const vaultExists = await s.vault.vaultFileExists();
  const pinFlag = await s.vault.pinFlagExists();

  if (vaultExists && pinFlag) return { state: "unlock" };

  if (vaultExists) {
    try {
      await s.vault.initVault();
    } catch (error) {
      logger.error("[App] Failed to auto-unlock vault:", error);
      const reason = classifyVaultOpenFailure(error);
      if (reason === "salt-missing") return { state: "unlock", unlockMessage: saltMissingMessage(missingSaltPath(error)) };
      return reason === "unreadable" ? { state: "unlock", unlockMessage: VAULT_UNREADABLE_MESSAGE } : { state: "unlock" };
    }
    try {
      await s.keys.migrateLegacyPrivateKey();
      await s.keys.loadPrivateKey();
      await initializeDb();
    } catch (error) {
      // The routes would show an empty list over a closed database, and
      // nothing would sync: say so and let the user try again.
      logger.error("[App] Failed to auto-unlock vault:", error);
      return { state: "start-failed" };
    }
    return { state: "ready" };
  }

  // A database or a PIN flag of an earlier run without the vault file: the
  // vault was lost (or moved), not never made. A new identity would set the
  // database aside for good, so the person is told first.
  if (!hasLegacyKey(s.pageStorage) && (pinFlag || (await s.vault.databaseFileExists()))) {
    return { state: "vault-missing" };
  }

  if (hasLegacyKey(s.pageStorage)) {
    try {
      await openWithoutPin(s, initializeDb);
    } catch (error) {
      // The key stays in page storage until a vault holds it, so a new try
      // (which finds the vault file, when it got written) moves it again.
      logger.error("[App] Failed to move the key from page storage into a new vault:", error);
      return { state: "start-failed" };
    }
  }
  return { state: "ready" };
}
