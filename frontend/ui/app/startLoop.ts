// The start loop of the messaging services: once the database is open it
// tries every 2 s to start the MLS service, load the deleted conversations,
// start message sync, and then, once the first stored messages are in,
// resume a profile that an earlier start did not get out and publish this
// page life's key package and relay list. Each step that has succeeded is not
// repeated.
import { hexToBytes } from "../../vault/keys";
import { logger } from "../../vault/logger";
import type { Services } from "../services";

type StopSync = () => void;

export const SYNC_START_RETRY_MS = 2000;
/**
 * Waits before the next key-package attempt after 1, 2, 3 ... failures. Each
 * attempt makes a fresh key package and saves the MLS state in the vault, so
 * a machine without any relay does not retry every 2 s.
 */
export const KEY_PACKAGE_RETRY_MS: readonly number[] = [2000, 4000, 8000, 16000, 32000, 60000, 120000, 300000];

type LoopServices = Pick<Services, "keys" | "engine" | "publishRelayList" | "startup" | "profile">;

/**
 * Starts the loop; the returned operation stops it (and message sync, when it
 * runs). The key package counts as published only when a relay accepted it:
 * the relays connect in the background, so an early attempt often fails, and
 * without a key package no peer could start a conversation with this user.
 * Message sync does not wait for it: it starts first, and the publication
 * begins once the first batch of stored messages is stored; later ticks
 * retry it until it succeeds.
 */
export function startMessageSyncLoop(s: LoopServices): () => void {
  let stopSync: StopSync | null = null;
  let inProgress = false;
  let stopped = false;
  let timer: ReturnType<typeof setInterval> | null = null;
  let keyPackageFailures = 0;
  let nextKeyPackageAt = 0;
  let profileResumed = false;

  let outboxStarted = false;
  const finished = () => stopSync !== null && s.startup.keyPackagePublished && profileResumed && outboxStarted;

  async function startOutbox(myPublicKey: string, privateKey: string): Promise<void> {
    if (outboxStarted) return;
    try {
      await s.engine.outbox.start({ myPublicKey, privateKey });
      outboxStarted = true;
    } catch (error) {
      logger.error("[Zelvor] The outbox could not be read, retrying:", error);
    }
  }

  // The publisher retries on its own until a relay takes the profile; the
  // loop only hands it a mark found in the vault, once the mark was read.
  async function resumeProfile(privateKey: string): Promise<void> {
    if (profileResumed) return;
    try {
      await s.profile.resumeUnpublished(privateKey);
      profileResumed = true;
    } catch (error) {
      logger.warn("[Zelvor] Could not read the unpublished-profile mark, retrying:", error);
    }
  }

  async function publishStartEvents(privateKey: string): Promise<void> {
    if (s.startup.keyPackagePublished || Date.now() < nextKeyPackageAt) return;
    let published = false;
    try {
      const result = await s.engine.keyPackages.publishKeyPackage(privateKey);
      published = !!result?.success;
      if (!published) logger.warn("[Zelvor] Key package not published, retrying:", result?.error);
    } catch (error) {
      logger.warn("[Zelvor] Key package not published, retrying:", error);
    }
    if (stopped) return;
    if (!published) {
      keyPackageFailures++;
      nextKeyPackageAt = Date.now() + KEY_PACKAGE_RETRY_MS[Math.min(keyPackageFailures, KEY_PACKAGE_RETRY_MS.length) - 1];
      return;
    }
    s.startup.keyPackagePublished = true;
    if (s.startup.relayListPublished) return;
    s.startup.relayListPublished = true;
    try {
      await s.publishRelayList(privateKey);
    } catch (error) {
      logger.error("[Zelvor] NIP-65 relay list publish failed:", error);
    }
  }

  async function attempt(): Promise<void> {
    if (stopped || inProgress || finished()) return;
    inProgress = true;
    try {
      const myPublicKey = s.keys.getCurrentPublicKey();
      const privateKey = s.keys.getCurrentPrivateKey();
      if (!myPublicKey || !privateKey) return;
      if (stopSync === null) {
        logger.log("[Zelvor] Starting Nostr message sync...");
        try {
          if (!(await s.engine.mls.isInitialized())) {
            await s.engine.mls.initialize(hexToBytes(myPublicKey));
          }
          await s.engine.deletedGroups.loadDeletedGroups();
        } catch (error) {
          logger.error("[Zelvor] Failed to initialize MLS on startup:", error);
          return;
        }
        if (stopped) return;
        // This page life's key package is made now, ahead of the stored
        // messages' decryptions: the first batch's write of the state holds
        // it, and the publication after that batch needs no write of its own.
        if (!s.startup.keyPackagePublished) s.engine.keyPackages.prepareKeyPackage();
        // The messages queued by an earlier run (or this page before a
        // reload) go out from here on; a failed read is tried again next tick.
        await startOutbox(myPublicKey, privateKey);
        const stop = await s.engine.messageSync.startMessageSync({ myPublicKey, privateKey });
        if (stopped) {
          // The page is ending; a sync that started meanwhile ends at once.
          stop();
          return;
        }
        stopSync = stop;
        // The publications follow the first stored messages: the key
        // package's state write would otherwise hold the MLS queue (and
        // wait for the vault) ahead of their decryptions.
        await s.engine.messageSync.whenFirstBatch();
        if (stopped) return;
      }
      await startOutbox(myPublicKey, privateKey);
      await resumeProfile(privateKey);
      await publishStartEvents(privateKey);
      if (finished() && timer !== null) {
        clearInterval(timer);
        timer = null;
      }
    } catch (error) {
      logger.error("[Zelvor] Failed to start message sync:", error);
    } finally {
      inProgress = false;
    }
  }

  void attempt();
  timer = setInterval(() => void attempt(), SYNC_START_RETRY_MS);

  return () => {
    if (stopped) return;
    stopped = true;
    logger.log("[Zelvor] Stopping Nostr message sync");
    if (timer !== null) clearInterval(timer);
    timer = null;
    const stop = stopSync;
    stopSync = null;
    stop?.();
    s.engine.outbox.stop();
  };
}
