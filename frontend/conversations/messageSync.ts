// The receiving end of the messenger. Two subscriptions bring the events
// addressed to the user: gift wraps on the gift-wrap relays (checked for
// proof of work and unwrapped by the relay service) and plain signed events
// of kind 21000 on the public relays. Each event is deduplicated, then routed
// by its "mls" tag: Welcomes and resync requests to the membership events
// (membershipEvents.ts), everything else is a chat message (chatMessages.ts).
// The order of processing is the incoming queue's (incomingQueue.ts): one at
// a time, so two messages for a new conversation never race each other into
// duplicate rows, in batches whose decryptions share one write of the MLS
// state after their rows are stored. Membership events come only gift-wrapped.
import type { Filter } from "nostr-tools";
import { getEventHash } from "nostr-tools/pure";
import type { Rumor } from "../nostr/giftwrap";
import { ZelvorKind } from "../nostr/kinds";
import { getPublicKey, hexToBytes } from "../vault/keys";
import { logger as defaultLogger, type Logger } from "../vault/logger";
import { ChatMessages } from "./chatMessages";
import { errorText, normalizeEvent, tagValue, type IncomingEvent } from "./incomingEvent";
import { BACKLOG_MAX_MS, IncomingQueue, type StoredRound } from "./incomingQueue";
import { MembershipEvents } from "./membershipEvents";
import { isDiskFullText } from "./storageProblems";
import type { MessageSyncDeps } from "./syncDeps";

export { DECRYPTION_ERROR_TEXT, GROUP_MEMBERS_LIMIT, MAX_DECRYPT_RETRIES, UNDECRYPTABLE_TEXT } from "./chatMessages";
export type { IncomingEvent, ResyncRequest } from "./incomingEvent";
export { BACKLOG_MAX_MS, BATCH_MAX_EVENTS } from "./incomingQueue";
/** The stored gift wraps are read again for let-go events at most this often. */
export const REREAD_INTERVAL_MS = 60_000;
export { PARKED_WELCOME_LIMIT, PROCESSED_MEMBERSHIP_KEY, PROCESSED_MEMBERSHIP_LIMIT } from "./membershipEvents";
export type * from "./syncDeps";

export const SEEN_EVENT_LIMIT = 5000;

export interface StartOptions {
  myPublicKey: string;
  privateKey: string;
}

export class MessageSync {
  /** Keys of gift-wrapped events already taken; lives as long as the engine. */
  readonly seenEventKeys = new Set<string>();
  private readonly log: Logger;
  private readonly queue: IncomingQueue;
  private readonly membership: MembershipEvents;
  private readonly chat: ChatMessages;
  /** The running start's keys, for reading the stored gift wraps again. */
  private run: { myPublicKey: string; privateKey: string; open: boolean } | null = null;
  private rereading = false;
  private rereadAgain = false;
  private rereadTimer: ReturnType<typeof setTimeout> | undefined;
  private lastReread = Number.NEGATIVE_INFINITY;

  constructor(private readonly deps: MessageSyncDeps) {
    this.log = deps.logger ?? defaultLogger;
    this.queue = new IncomingQueue(
      (event, privateKey) => this.processIncomingEvent(event, privateKey),
      this.log,
      // The batch's rows are stored: one write of the MLS state takes its decryptions.
      () => this.chat.endBatch(),
      // A message that could not be stored for a full disk is read again later.
      (error) => isDiskFullText(errorText(error)),
    );
    this.membership = new MembershipEvents(
      deps,
      this.queue,
      this.log,
      (groupId) => this.reprocessPendingMessages(groupId),
      (sender, id) => this.fetchAgain(sender, id),
    );
    this.chat = new ChatMessages(deps, this.membership, this.log);
  }

  /** Failed decryption tries per stored message, in `reprocessPendingMessages`. */
  get decryptRetryCounts(): Map<string, number> {
    return this.chat.decryptRetryCounts;
  }

  /** Opens both subscriptions; gives the operation that closes them. */
  startMessageSync({ myPublicKey, privateKey }: StartOptions): () => void {
    const secretKey = hexToBytes(privateKey);
    this.log.log("[MessageSync] Starting sync for:", myPublicKey.slice(0, 8));
    // Each subscription's rounds of stored events: the start's, and one after
    // every relay of it was lost and one is back.
    const [wrappedRound, directRound] = this.queue.expectStored(2);
    wrappedRound.begin();
    directRound.begin();
    const run = { myPublicKey, privateKey, open: true };
    this.run = run;
    // Once both parts have handed over the start's stored events and those
    // are processed, the start's clean-up runs.
    let storedParts = 2;
    const startEnd = (round: StoredRound) => {
      let called = false;
      return () => {
        round.end();
        if (called) return;
        called = true;
        if (--storedParts === 0) void this.afterBacklog(run);
      };
    };

    const closeWrapped = this.deps.relays.subscribeWrapped(
      myPublicKey,
      secretKey,
      (rumor, sealPubkey) => this.takeRumor(rumor, sealPubkey, privateKey),
      undefined,
      startEnd(wrappedRound),
      { onCatchUp: wrappedRound.begin, onCaughtUp: wrappedRound.end },
    );

    const filter: Filter = { kinds: [ZelvorKind.ZELVOR_PAYLOAD], "#p": [myPublicKey] };
    const closeDirect = this.deps.relays.subscribe(filter, (event) => {
      this.log.log("[MessageSync] Received direct event:", event.id.slice(0, 8), "from:", event.pubkey.slice(0, 8));
      this.queue.enqueue(
        {
          kind: event.kind,
          content: event.content,
          tags: event.tags,
          pubkey: event.pubkey,
          id: event.id,
          created_at: event.created_at,
          via: "direct",
        },
        privateKey,
      );
    }, startEnd(directRound), { onCatchUp: directRound.begin, onCaughtUp: directRound.end });

    let stopped = false;
    return () => {
      if (stopped) return;
      stopped = true;
      run.open = false;
      this.log.log("[MessageSync] Stopping sync");
      closeWrapped();
      closeDirect();
      this.queue.endGathering();
    };
  }

  /**
   * Completes when every event handed over so far has been processed, and
   * the key packages that their joins owe have been published.
   */
  async whenIdle(): Promise<void> {
    for (;;) {
      await this.queue.whenIdle();
      const publishing = this.membership.publishing;
      if (!publishing) return;
      await publishing;
    }
  }

  private async afterBacklog(run: { open: boolean }): Promise<void> {
    await this.whenIdle();
    if (!run.open || this.run !== run) return;
    await this.deps.resync.sweepUnclaimed?.();
  }

  /** A gift wrap's rumor: checked, deduplicated, then queued. */
  private takeRumor(rumor: Rumor, sealPubkey: string, privateKey: string): void {
    // The seal's author is the sender. A rumor whose id is not its hash
    // with that author is someone else's rumor sealed again.
    if (!rumorIdMatches(rumor, sealPubkey)) {
      this.log.warn("[MessageSync] Dropping a rumor whose id does not match its sender:", sealPubkey.slice(0, 8));
      return;
    }
    const key = this.dedupeKey(rumor, sealPubkey);
    // Claimed before anything waits, so a key is never taken twice.
    if (this.seenEventKeys.has(key)) return;
    this.seenEventKeys.add(key);
    if (this.seenEventKeys.size > SEEN_EVENT_LIMIT) {
      const earliest = this.seenEventKeys.values().next().value as string;
      this.seenEventKeys.delete(earliest);
    }
    this.log.log("[MessageSync] Received Gift Wrap from:", sealPubkey.slice(0, 8));
    this.queue.enqueue(
      {
        kind: rumor.kind,
        content: rumor.content,
        tags: rumor.tags,
        pubkey: sealPubkey,
        id: rumor.id,
        created_at: rumor.created_at,
        via: "wrap",
      },
      privateKey,
    );
  }

  /**
   * Takes a gift-wrapped event that was let go (a Welcome pushed out of the
   * parked table) again: its key is forgotten and the stored gift wraps are
   * read once more; everything else among them is a duplicate. One reading
   * at a time and at most one per REREAD_INTERVAL_MS, whoever asks (senders
   * of pushed-out Welcomes cannot make the user open every stored wrap once
   * per message); asks made meanwhile share the next one.
   */
  private fetchAgain(sender: string, id: string): void {
    this.seenEventKeys.delete(`${sender.toLowerCase()}:${id}`);
    this.askReread();
  }

  private askReread(): void {
    const run = this.run;
    if (!run || !run.open) return;
    if (this.rereading || this.rereadTimer !== undefined) {
      this.rereadAgain = true;
      return;
    }
    const wait = this.lastReread + REREAD_INTERVAL_MS - Date.now();
    if (wait > 0) {
      const timer = setTimeout(() => {
        this.rereadTimer = undefined;
        this.askReread();
      }, wait);
      (timer as { unref?: () => void }).unref?.();
      this.rereadTimer = timer;
      return;
    }
    this.rereading = true;
    this.lastReread = Date.now();
    let closed = false;
    let close: () => void = () => undefined;
    const done = () => {
      if (closed) return;
      closed = true;
      clearTimeout(timer);
      close();
      this.rereading = false;
      if (this.rereadAgain) {
        this.rereadAgain = false;
        this.askReread();
      }
    };
    const timer = setTimeout(done, BACKLOG_MAX_MS);
    close = this.deps.relays.subscribeWrapped(
      run.myPublicKey,
      hexToBytes(run.privateKey),
      (rumor, sealPubkey) => this.takeRumor(rumor, sealPubkey, run.privateKey),
      undefined,
      () => setTimeout(done, 0),
    );
  }

  /**
   * Completes once the stored events of the latest start are gathered and
   * the first batch of them is stored (at once when there were none): what
   * can wait until the first messages are shown waits for this.
   */
  whenFirstBatch(): Promise<void> {
    return this.queue.whenFirstBatch();
  }

  private dedupeKey(rumor: Rumor, sealPubkey: string): string {
    if (typeof rumor.id === "string" && rumor.id !== "") return `${sealPubkey.toLowerCase()}:${rumor.id}`;
    const content = typeof rumor.content === "string" ? rumor.content : "";
    return `${sealPubkey}-${rumor.created_at}-${content.slice(0, 32)}`;
  }

  /** Handles one incoming event; host failures are raised. */
  async processIncomingEvent(raw: IncomingEvent, privateKey: string): Promise<void> {
    const event = normalizeEvent(raw);
    const sender = event.pubkey;
    this.log.log("[MessageSync] Processing Zelvor event from:", sender.slice(0, 8));

    try {
      if (!(await this.deps.mls.isInitialized())) {
        this.log.log("[MessageSync] Auto-initializing MLS...");
        await this.deps.mls.initialize(hexToBytes(getPublicKey(privateKey)));
      }
    } catch (error) {
      this.log.error("[MessageSync] Failed to auto-initialize MLS:", errorText(error));
    }

    if (event.id && (await this.deps.db.dbHasMessageWithNostrId(event.id))) {
      this.log.log("[MessageSync] Event already synced, skipping:", event.id.slice(0, 8));
      return;
    }

    const mlsTag = tagValue(event.tags, "mls");
    if ((mlsTag === "welcome" || mlsTag === "resync_request") && event.via === "direct") {
      // This system sends Welcomes and resync requests only gift-wrapped.
      this.log.warn("[MessageSync] Ignoring a plain membership event from:", sender.slice(0, 8));
      return;
    }
    if (mlsTag === "welcome") return this.membership.handleWelcome(event, privateKey);
    if (mlsTag === "resync_request") return this.membership.handleResync(event, privateKey);
    return this.chat.handleChatMessage(event, privateKey);
  }

  /** Refreshes the sender's name and picture from its profile. Never fails. */
  syncSenderProfile(publicKey: string): Promise<void> {
    return this.chat.syncSenderProfile(publicKey);
  }

  /** Tries every undecrypted message of the conversation once, oldest first. */
  reprocessPendingMessages(groupId: string): Promise<void> {
    return this.chat.reprocessPendingMessages(groupId);
  }
}

/** Whether the rumor's id is its hash with the seal's author; a rumor without an id passes. */
function rumorIdMatches(rumor: Rumor, sealPubkey: string): boolean {
  if (typeof rumor.id !== "string" || rumor.id === "") return true;
  try {
    return (
      getEventHash({
        pubkey: sealPubkey,
        created_at: rumor.created_at,
        kind: rumor.kind,
        tags: rumor.tags,
        content: rumor.content,
      } as Parameters<typeof getEventHash>[0]) === rumor.id
    );
  } catch {
    return false;
  }
}
