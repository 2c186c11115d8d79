// Publishes the user's profile in the background until a relay accepts it.
// Onboarding hands the profile over once the identity is stored locally, so
// a network without reachable relays never holds the user back; a newer
// publication (profile settings) replaces a pending one.
import { logger } from "../../vault/logger";

export const PROFILE_RETRY_DELAYS_MS: readonly number[] = [2000, 4000, 8000, 16000, 30000];
export const PROFILE_MAX_ATTEMPTS = 20;

export interface ProfilePublisher {
  /** Publishes now and retries on failure; replaces any pending publication. */
  publishInBackground(profile: Record<string, unknown>, secretKeyHex: string): void;
  /** Drops a pending publication (a newer profile is being published). */
  cancel(): void;
}

export function createProfilePublisher(
  publishProfile: (profile: Record<string, unknown>, secretKeyHex: string) => Promise<void>,
): ProfilePublisher {
  let generation = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const cancel = () => {
    generation++;
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  return {
    publishInBackground(profile, secretKeyHex) {
      cancel();
      const mine = generation;
      let attempt = 0;
      const run = async () => {
        timer = null;
        if (mine !== generation) return;
        attempt++;
        try {
          await publishProfile(profile, secretKeyHex);
          if (mine === generation) logger.log("[Zelvor] Profile published");
        } catch (error) {
          if (mine !== generation) return;
          if (attempt >= PROFILE_MAX_ATTEMPTS) {
            logger.warn("[Zelvor] Profile not published; giving up for this session:", error);
            return;
          }
          const delay = PROFILE_RETRY_DELAYS_MS[Math.min(attempt - 1, PROFILE_RETRY_DELAYS_MS.length - 1)];
          logger.warn(`[Zelvor] Profile not published, retrying in ${delay} ms:`, error);
          timer = setTimeout(() => void run(), delay);
        }
      };
      void run();
    },
    cancel,
  };
}
