// Publishes the user's profile in the background until a relay accepts it.
// Onboarding hands the profile over once the identity is stored locally, so
// a network without reachable relays never holds the user back. Until a
// relay has taken it, a mark in the vault holds the profile, so that a later
// start publishes it when this page life did not get to (offline, or the
// program closed first); a newer publication (profile settings) replaces a
// pending one and, once a relay took it, clears the mark.
import { logger } from "../../vault/logger";
import type { VaultRecord } from "../../vault";

/** Waits before the next attempt after 1, 2, 3 ... failures; the last repeats. */
export const PROFILE_RETRY_DELAYS_MS: readonly number[] = [2000, 4000, 8000, 16000, 30000, 60000, 120000, 300000];

/** The vault record that holds a profile no relay has accepted yet (its JSON text). */
export const UNPUBLISHED_PROFILE_RECORD = "zelvor_profile_unpublished";

/** Where the "profile not yet published" mark lives (the vault's record). */
export interface UnpublishedProfileMark {
  read(): Promise<string | null>;
  write(text: string): Promise<void>;
  clear(): Promise<void>;
  /**
   * Removes the mark without a save of its own: the next save of the vault
   * holds the removal. A run that ends before it publishes the same
   * profile once more at its next start.
   */
  clearLater?(): Promise<void>;
  /** The mark holding `text` as a vault record, for a caller that writes it in one save with others. */
  record(text: string): VaultRecord;
}

export interface ProfilePublisher {
  /** Stores the mark: the profile is not yet published. */
  markUnpublished(profile: Record<string, unknown>): Promise<void>;
  /** The mark for `profile` as a vault record, unwritten (written along with the identity key). */
  unpublishedRecord(profile: Record<string, unknown>): VaultRecord;
  /**
   * Publishes now and retries until a relay accepts it; replaces any pending
   * publication. Onboarding's: the mark's clear goes with the next save.
   */
  publishInBackground(profile: Record<string, unknown>, secretKeyHex: string): void;
  /** At a start: publishes in the background a profile whose mark an earlier page life left. */
  resumeUnpublished(secretKeyHex: string): Promise<void>;
  /** Publishes a newer profile at once (no retries); drops a pending one; clears the mark on success. */
  publishNow(profile: Record<string, unknown>, secretKeyHex: string): Promise<void>;
  /** Drops a pending publication. */
  cancel(): void;
}

function profileOf(text: string | null): Record<string, unknown> | null {
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export function createProfilePublisher(
  publishProfile: (profile: Record<string, unknown>, secretKeyHex: string) => Promise<void>,
  mark: UnpublishedProfileMark,
): ProfilePublisher {
  let generation = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let running = false;

  const cancel = () => {
    generation++;
    running = false;
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  const clearMark = () =>
    mark.clear().catch((error) => logger.warn("[Zelvor] Could not clear the unpublished-profile mark:", error));

  // After onboarding's publication the mark goes with the next save (the
  // start's first writes follow at once): a save of its own would cost a
  // key derivation right after onboarding. A resumed one saves its clear.
  const clearMarkLater = () =>
    (mark.clearLater ?? mark.clear)().catch((error) => logger.warn("[Zelvor] Could not clear the unpublished-profile mark:", error));

  const publishInBackground = (profile: Record<string, unknown>, secretKeyHex: string, clear = clearMarkLater) => {
    cancel();
    const mine = generation;
    running = true;
    let failures = 0;
    const run = async () => {
      timer = null;
      if (mine !== generation) return;
      try {
        await publishProfile(profile, secretKeyHex);
        if (mine !== generation) return;
        running = false;
        logger.log("[Zelvor] Profile published");
        await clear();
      } catch (error) {
        if (mine !== generation) return;
        failures++;
        const delay = PROFILE_RETRY_DELAYS_MS[Math.min(failures, PROFILE_RETRY_DELAYS_MS.length) - 1];
        logger.warn(`[Zelvor] Profile not published, retrying in ${delay} ms:`, error);
        timer = setTimeout(() => void run(), delay);
      }
    };
    void run();
  };

  return {
    markUnpublished: (profile) => mark.write(JSON.stringify(profile)),
    unpublishedRecord: (profile) => mark.record(JSON.stringify(profile)),
    publishInBackground,
    async resumeUnpublished(secretKeyHex) {
      if (running) return;
      const mine = generation;
      const text = await mark.read();
      if (text === null || running || mine !== generation) return;
      const profile = profileOf(text);
      if (!profile) {
        logger.warn("[Zelvor] Dropping an unpublished-profile mark that holds no profile");
        await clearMark();
        return;
      }
      logger.log("[Zelvor] Publishing the profile that an earlier start did not get out");
      publishInBackground(profile, secretKeyHex, clearMark);
    },
    async publishNow(profile, secretKeyHex) {
      cancel();
      const mine = generation;
      await publishProfile(profile, secretKeyHex);
      if (mine === generation) await clearMark();
    },
    cancel,
  };
}
