// Onboarding's operations: key import, PIN rules and the finish that stores
// the identity and opens the database.
import * as nip19 from "nostr-tools/nip19";

import { bytesToHex } from "../../../vault/keys";
import { PIN_LENGTH } from "../../components/PinField";
import type { Services } from "../../services";

export interface PendingIdentity {
  sk: string;
  pk: string;
  alias: string;
}

export const INVALID_KEY_MESSAGE = "Invalid key. Use nsec1... format or hex (64 characters)";

/** A secret key typed as nsec or 64 hex digits → 64 lower-case hex digits, or null. */
export function normalizeSecretKey(text: string): string | null {
  const typed = text.trim();
  // bech32 is valid in one case only; an all-capitals code is the same code.
  const t = typed === typed.toUpperCase() ? typed.toLowerCase() : typed;
  if (t.startsWith("nsec1")) {
    try {
      const decoded = nip19.decode(t);
      if (decoded.type !== "nsec") return null;
      return bytesToHex(decoded.data as Uint8Array);
    } catch {
      return null;
    }
  }
  return /^[0-9a-fA-F]{64}$/.test(t) ? t.toLowerCase() : null;
}

/** The first rule that a PIN choice breaks, as its message; null when it is sound. */
export function pinChoiceError(pin: string, confirmation: string): string | null {
  if (pin.length !== PIN_LENGTH) return "PIN must be exactly 6 digits";
  if (!/^[0-9]{6}$/.test(pin)) return "PIN must contain only digits";
  if (pin !== confirmation) return "PINs do not match";
  return null;
}

type FinishServices = Pick<Services, "vault" | "keys" | "engine" | "profile">;

/**
 * Stores the identity and opens the database, each step after the previous
 * one: the vault (with the PIN or the default password), the PIN flag, the
 * database, the user's own row, and last the key itself (with the profile's
 * mark, in the same save), so that a program
 * ended half-way never leaves a key without its own user row (the next start
 * then simply shows onboarding again). The profile goes out to the relays
 * afterwards, in the background, so no relay is needed to get in; its mark
 * in the vault lets a later start publish it when this page life does not.
 */
export async function finalizeIdentity(
  s: FinishServices,
  initializeDb: () => Promise<void>,
  identity: PendingIdentity,
  pin?: string,
): Promise<void> {
  await s.vault.initVault(pin);
  await s.vault.setPinFlag(pin !== undefined && pin !== "");
  await initializeDb();
  await s.engine.db.dbCreateUser(identity.pk, identity.alias);
  // With the key, in one save: a start that finds the key also finds the
  // mark, and publishes the profile when this one does not get it out.
  await s.keys.savePrivateKey(identity.sk, [s.profile.unpublishedRecord({ name: identity.alias })]);
  await s.keys.loadPrivateKey();
  s.profile.publishInBackground({ name: identity.alias }, identity.sk);
}
