// The receiving end of the messenger. Two subscriptions bring the events
// addressed to the user: gift wraps on the gift-wrap relays (checked for
// proof of work and unwrapped by the relay service) and plain signed events
// of kind 21000 on the public relays. Each event is deduplicated, then routed
// by its "mls" tag: Welcomes to the membership protocol, resync requests to
// the resync handler, everything else is a chat message that is decrypted (or
// kept for a later try) and stored with its sender and conversation.
//
// Events are processed one at a time in the order they arrive, so two
// messages for a new conversation never race each other into duplicate rows.
// Welcomes and resync requests that were handled are remembered by id across
// runs: the subscriptions have no time bound and the relays deliver them
// again at every start. What guards the groups is the durable mark of each
// conversation's newest Welcome taken and request answered (the vault); a
// Welcome from someone without a conversation waits, unjoined, for that
// sender's first message. Membership events come only gift-wrapped.
import type { Event, Filter } from "nostr-tools";
import { getEventHash } from "nostr-tools/pure";
import { sha256 } from "@noble/hashes/sha2.js";
import type { Rumor } from "../nostr/giftwrap";
import { ZelvorKind } from "../nostr/kinds";
import { bytesToHex, getPublicKey, hexToBytes } from "../vault/keys";
import { logger as defaultLogger, type Logger } from "../vault/logger";
import type { DatabaseClient, Group, User } from "./database";
import type { ProcessWelcomeOptions, WelcomePayload } from "./keyPackages";
import type { ServiceResult } from "./mlsService";
import type { PageStorage } from "./storage";
import type { MarkKind } from "./membershipMarks";
import { cleanGroupName } from "../nostr/peerText";

export const SEEN_EVENT_LIMIT = 5000;
export const MAX_DECRYPT_RETRIES = 3;
export const DECRYPTION_ERROR_TEXT = "[Encrypted message - decryption error]";
export const UNDECRYPTABLE_TEXT = "[Message from a previous session \u2014 unable to decrypt]";
/** Page-storage record of the Welcomes and resync requests already handled. */
export const PROCESSED_MEMBERSHIP_KEY = "zelvor_processed_membership_events";
export const PROCESSED_MEMBERSHIP_LIMIT = 2000;
/** Welcomes parked for conversations that do not exist yet: one per sender, this many in all. */
export const PARKED_WELCOME_LIMIT = 16;
/**
 * The stored events are gathered for at most this long: the relay service
 * says when each subscription has handed over all that its relays keep (it
 * reads them page by page, one round trip each, and gives up on a relay that
 * does not answer in time), and the processing waits for both, never longer.
 */
export const BACKLOG_MAX_MS = 20_000;

/**
 * Most member keys taken from a message's "group_members" tag. A send to the
 * group carries every member's key in its rumor, and the rumor must stay
 * within what the seal can carry: NIP-44 takes at most 65,535 bytes, the
 * seal's JSON (its base64 payload plus about 330 bytes) has to fit, so the
 * rumor's JSON may be at most 40,960 bytes (the padded size just below the
 * next step, 49,152, which no longer fits). 256 keys take 17,152 bytes of
 * it, leaving more than 20 KB for the text's ciphertext and the name.
 */
export const GROUP_MEMBERS_LIMIT = 256;
const PUBLIC_KEY = /^[0-9a-f]{64}$/;

const PERMANENT_DECRYPT_ERRORS = ["WrongEpoch", "AeadError", "UnableToDecrypt"];
const NOT_INITIALIZED_MARK = "MLS not initialized";

export interface IncomingEvent {
  kind?: number;
  content: string;
  tags: string[][];
  /** The sender: the seal's author for a gift wrap, the signer for a direct event. */
  pubkey: string;
  id?: string;
  created_at?: number;
  /** The road it came by: a gift wrap, or a plain event on the public relays. */
  via?: "wrap" | "direct";
}

export interface ResyncRequest {
  type: string;
  groupId: string;
  keyPackage: string;
}

/** What message sync needs of the MLS service. */
export interface MessageSyncMls {
  isInitialized(): Promise<boolean> | boolean;
  initialize(identity: Uint8Array): Promise<unknown>;
  hasGroup(groupId: string): Promise<boolean> | boolean;
  /**
   * `expectedSender`: the public key that must have sent the message; the
   * answer's `sender` is the sending member's credential identity (hex).
   */
  decryptMessage(
    groupId: string,
    ciphertext: string,
    expectedSender?: string,
  ): Promise<{ success: boolean; data?: string; error?: string; sender?: string }>;
}

/** What message sync needs of the membership protocol. */
export interface MessageSyncMembership {
  processWelcome(groupId: string, welcome: string, options?: ProcessWelcomeOptions): Promise<ServiceResult<unknown>>;
  publishKeyPackage(secretKeyHex: string): Promise<ServiceResult<string>>;
}

export interface MessageSyncResync {
  handleResyncRequest(
    secretKeyHex: string,
    ownPublicKey: string,
    senderPublicKey: string,
    request: ResyncRequest,
  ): Promise<ServiceResult<unknown>>;
  /** A Welcome for the conversation was joined: its resync request is answered. */
  welcomeArrived?(groupId: string): void;
}

/** The durable marks of the newest Welcome accepted and resync request answered, per conversation. */
export interface MessageSyncMarks {
  isNewer(kind: MarkKind, groupId: string, at: number | undefined, id: string | undefined): Promise<boolean | null>;
  accept(kind: MarkKind, groupId: string, at: number | undefined, id: string | undefined, from?: string): Promise<boolean>;
  welcomeSender(groupId: string): Promise<string | undefined>;
}

export interface MessageSyncRegistry {
  isGroupDeleted(groupId: string): boolean;
  getGroupDeletedAt(groupId: string): number | undefined;
  getDeletionWatermark(groupId: string): number | undefined;
  /** Whether the sender was one of the people of the deleted conversation. */
  mayRevive(groupId: string, sender: string): boolean;
  unmarkGroupAsDeleted(groupId: string): Promise<void>;
}

/**
 * What message sync needs of the relay service. Each subscription hands over
 * every event its relays keep, then calls `onStored` once (also when the wait
 * for them is over); the stored events of a start are processed after both
 * have called it.
 */
export interface MessageSyncRelays {
  subscribeWrapped(
    publicKey: string,
    secretKey: Uint8Array,
    onRumor: (rumor: Rumor, sealPubkey: string) => void,
    onReject: undefined,
    onStored: () => void,
  ): () => void;
  subscribe(filter: Filter, onEvent: (event: Event) => void, onStored: () => void): () => void;
  fetchProfile(publicKey: string): Promise<Record<string, unknown> | null>;
}

export interface MessageSyncDeps {
  db: DatabaseClient;
  mls: MessageSyncMls;
  membership: MessageSyncMembership;
  resync: MessageSyncResync;
  registry: MessageSyncRegistry;
  relays: MessageSyncRelays;
  /** Page storage: the marks of handled Welcomes and resync requests. */
  pageStorage: PageStorage;
  /** The durable per-conversation marks (the vault); without them only page-storage marks guard replays. */
  marks?: MessageSyncMarks;
  logger?: Logger;
}

export interface StartOptions {
  myPublicKey: string;
  privateKey: string;
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** The first tag of that name: its value, or undefined. */
function tagValue(tags: string[][], name: string): string | undefined {
  const tag = tags.find((t) => t[0] === name);
  return tag ? tag[1] : undefined;
}

/** Only well-formed tags (lists of texts) are read. */
function cleanTags(tags: unknown): string[][] {
  if (!Array.isArray(tags)) return [];
  return tags.filter((t): t is string[] => Array.isArray(t) && t.length > 0 && t.every((v) => typeof v === "string"));
}

const sameKey = (a: string | null | undefined, b: string | null | undefined) =>
  !!a && !!b && a.toLowerCase() === b.toLowerCase();

/** Remembers handled membership events in page storage, newest last, bounded. */
class ProcessedMarks {
  private ids: string[] | null = null;
  private set = new Set<string>();

  constructor(
    private readonly storage: PageStorage,
    private readonly log: Logger,
  ) {}

  private load(): void {
    if (this.ids) return;
    this.ids = [];
    try {
      const text = this.storage.getItem(PROCESSED_MEMBERSHIP_KEY);
      const value: unknown = text ? JSON.parse(text) : [];
      if (Array.isArray(value)) {
        const all = value.filter((v): v is string => typeof v === "string");
        // Marks of earlier builds named the sender's key: they are dropped.
        this.ids = all.filter((v) => !v.includes(":"));
        if (this.ids.length !== all.length) this.storage.setItem(PROCESSED_MEMBERSHIP_KEY, JSON.stringify(this.ids));
      }
    } catch (error) {
      this.log.warn("[MessageSync] Failed to read handled membership events:", error);
    }
    this.set = new Set(this.ids);
  }

  has(key: string): boolean {
    this.load();
    return this.set.has(key);
  }

  add(key: string): void {
    this.load();
    if (this.set.has(key)) return;
    const ids = this.ids as string[];
    ids.push(key);
    this.set.add(key);
    while (ids.length > PROCESSED_MEMBERSHIP_LIMIT) this.set.delete(ids.shift() as string);
    try {
      this.storage.setItem(PROCESSED_MEMBERSHIP_KEY, JSON.stringify(ids));
    } catch (error) {
      this.log.warn("[MessageSync] Failed to store handled membership events:", error);
    }
  }
}

export class MessageSync {
  /** Keys of gift-wrapped events already taken; lives as long as the engine. */
  readonly seenEventKeys = new Set<string>();
  /** Failed decryption tries per stored message, in `reprocessPendingMessages`. */
  readonly decryptRetryCounts = new Map<string, number>();
  private readonly log: Logger;
  private readonly marks: ProcessedMarks;
  /**
   * Events taken and not yet processed, from `waitingHead` on, kept in
   * processing order: earliest written first, then order of arrival.
   */
  private waiting: Waiting[] = [];
  private waitingHead = 0;
  private arrivals = 0;
  private draining = false;
  private idleWaiters: (() => void)[] = [];
  /** While true, events are collected and not processed: the start's stored events are still coming. */
  private gathering = false;
  private gatherTimer: ReturnType<typeof setTimeout> | undefined;
  /** Subscriptions of the current start that have not yet handed over all their stored events. */
  private storedOutstanding = 0;
  private starts = 0;
  /** Replacement key packages owed for joins, published once the event queue is idle. */
  private owedKeyPackages: string[] = [];
  private publishing: Promise<void> | null = null;
  /**
   * Welcomes from senders with whom no conversation exists yet, by sender
   * (lower case), oldest first: joined when that sender's first message
   * creates the conversation, never before.
   */
  private readonly parked = new Map<string, { groupId: string; welcome: string; event: IncomingEvent }>();

  constructor(private readonly deps: MessageSyncDeps) {
    this.log = deps.logger ?? defaultLogger;
    this.marks = new ProcessedMarks(deps.pageStorage, this.log);
  }

  /** Opens both subscriptions; gives the operation that closes them. */
  startMessageSync({ myPublicKey, privateKey }: StartOptions): () => void {
    const secretKey = hexToBytes(privateKey);
    this.log.log("[MessageSync] Starting sync for:", myPublicKey.slice(0, 8));
    const start = ++this.starts;
    this.storedOutstanding = 2;
    const storedEnd = () => {
      let called = false;
      return () => {
        if (called || start !== this.starts) return;
        called = true;
        this.storedOutstanding--;
        if (this.storedOutstanding <= 0 && this.gathering) this.endGathering();
      };
    };

    const closeWrapped = this.deps.relays.subscribeWrapped(myPublicKey, secretKey, (rumor, sealPubkey) => {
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
      this.enqueue({
        kind: rumor.kind,
        content: rumor.content,
        tags: rumor.tags,
        pubkey: sealPubkey,
        id: rumor.id,
        created_at: rumor.created_at,
        via: "wrap",
      }, privateKey);
    }, undefined, storedEnd());

    const filter: Filter = { kinds: [ZelvorKind.ZELVOR_PAYLOAD], "#p": [myPublicKey] };
    const closeDirect = this.deps.relays.subscribe(filter, (event) => {
      this.log.log("[MessageSync] Received direct event:", event.id.slice(0, 8), "from:", event.pubkey.slice(0, 8));
      this.enqueue(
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
    }, storedEnd());

    this.startGathering();
    let stopped = false;
    return () => {
      if (stopped) return;
      stopped = true;
      this.log.log("[MessageSync] Stopping sync");
      closeWrapped();
      closeDirect();
      this.endGathering();
    };
  }

  /**
   * Completes when every event handed over so far has been processed, and
   * the key packages that their joins owe have been published.
   */
  async whenIdle(): Promise<void> {
    for (;;) {
      await this.whenQueueIdle();
      if (!this.publishing) return;
      await this.publishing;
    }
  }

  private whenQueueIdle(): Promise<void> {
    if (!this.draining && this.waitingCount() === 0) return Promise.resolve();
    // Events gathered at a start are processed once the gathering ends.
    return new Promise((resolve) => this.idleWaiters.push(resolve));
  }

  /**
   * A join used up one of the user's key packages: one replacement is
   * published for it, once the events waiting now (the peer's first
   * messages among them) have been processed, so that they do not wait for
   * its state write and relay round trip. One at a time; failures are logged.
   */
  private owePublish(privateKey: string): void {
    this.owedKeyPackages.push(privateKey);
    if (this.publishing) return;
    this.publishing = (async () => {
      while (this.owedKeyPackages.length > 0) {
        await this.whenQueueIdle();
        const key = this.owedKeyPackages.shift() as string;
        try {
          const published = await this.deps.membership.publishKeyPackage(key);
          if (published.success && typeof published.data === "string") {
            this.log.log("[MessageSync] Published fresh KeyPackage after Welcome join:", published.data.slice(0, 8));
          } else {
            this.log.error("[MessageSync] Failed to publish fresh KP after Welcome:", published.error);
          }
        } catch (error) {
          this.log.error("[MessageSync] Failed to publish fresh KP after Welcome:", errorText(error));
        }
      }
      this.publishing = null;
    })();
  }

  private dedupeKey(rumor: Rumor, sealPubkey: string): string {
    if (typeof rumor.id === "string" && rumor.id !== "") return `${sealPubkey.toLowerCase()}:${rumor.id}`;
    const content = typeof rumor.content === "string" ? rumor.content : "";
    return `${sealPubkey}-${rumor.created_at}-${content.slice(0, 32)}`;
  }

  /**
   * Events are processed one at a time. Among those waiting, the one written
   * earliest (its own `created_at`, then arrival) goes first: relays hand out
   * stored gift wraps newest wrap first, and wraps carry randomised times, so
   * a backlog arrives shuffled, while the MLS group reads a sender's messages
   * only within a short distance of the order they were written in. So at a
   * start, the stored events are first gathered (until the relays have handed
   * over all they keep, `BACKLOG_MAX_MS` at most) and then processed in the
   * order they were written.
   */
  private enqueue(event: IncomingEvent, privateKey: string): void {
    const item: Waiting = { event, privateKey, arrival: this.arrivals++, time: writtenAt(event) };
    if (this.gathering) {
      // Sorted once, when the gathering ends.
      this.waiting.push(item);
      return;
    }
    this.insertWaiting(item);
    if (this.draining) return;
    this.draining = true;
    // Let the rest of a burst arrive before choosing the first.
    setTimeout(() => void this.drain(), 0);
  }

  private startGathering(): void {
    // The relays may have handed everything over already.
    if (this.storedOutstanding <= 0) return;
    this.gathering = true;
    clearTimeout(this.gatherTimer);
    this.gatherTimer = setTimeout(() => {
      if (!this.gathering) return;
      this.log.warn("[MessageSync] Stored events still coming after", BACKLOG_MAX_MS, "ms; processing what came");
      this.endGathering();
    }, BACKLOG_MAX_MS);
  }

  private endGathering(): void {
    clearTimeout(this.gatherTimer);
    if (!this.gathering) return;
    this.gathering = false;
    const rest = this.waiting.slice(this.waitingHead).sort(processingOrder);
    this.waiting = rest;
    this.waitingHead = 0;
    if (this.waiting.length > 0 && !this.draining) {
      this.draining = true;
      void this.drain();
    }
  }

  private waitingCount(): number {
    return this.waiting.length - this.waitingHead;
  }

  /** Puts a live event into its place among those waiting (binary search). */
  private insertWaiting(item: Waiting): void {
    let lo = this.waitingHead;
    let hi = this.waiting.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (processingOrder(this.waiting[mid], item) <= 0) lo = mid + 1;
      else hi = mid;
    }
    if (lo === this.waiting.length) this.waiting.push(item);
    else this.waiting.splice(lo, 0, item);
  }

  private takeWaiting(): Waiting | undefined {
    if (this.waitingCount() === 0) return undefined;
    const next = this.waiting[this.waitingHead];
    this.waiting[this.waitingHead++] = undefined as unknown as Waiting;
    // Drop the taken part now and then, so that memory stays with what waits.
    if (this.waitingHead >= 1024 && this.waitingHead * 2 >= this.waiting.length) {
      this.waiting = this.waiting.slice(this.waitingHead);
      this.waitingHead = 0;
    }
    return next;
  }

  private async drain(): Promise<void> {
    // While gathering, nothing is taken: the stored events are not in order yet.
    for (;;) {
      const next = this.gathering ? undefined : this.takeWaiting();
      if (!next) break;
      try {
        await this.processIncomingEvent(next.event, next.privateKey);
      } catch (error) {
        this.log.error("[MessageSync] Failed to process event:", errorText(error));
      }
    }
    this.draining = false;
    // Events left waiting for a gathering's end are not idle yet.
    if (this.waitingCount() === 0) for (const resolve of this.idleWaiters.splice(0)) resolve();
  }

  /** Handles one incoming event; host failures are raised. */
  async processIncomingEvent(raw: IncomingEvent, privateKey: string): Promise<void> {
    const event: IncomingEvent = {
      ...raw,
      content: typeof raw.content === "string" ? raw.content : "",
      tags: cleanTags(raw.tags),
      id: typeof raw.id === "string" && raw.id !== "" ? raw.id : undefined,
      created_at: typeof raw.created_at === "number" && Number.isFinite(raw.created_at) ? raw.created_at : undefined,
    };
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
    if (mlsTag === "welcome") return this.handleWelcome(event, privateKey);
    if (mlsTag === "resync_request") return this.handleResync(event, privateKey);
    return this.handleChatMessage(event, privateKey);
  }

  /** The page-storage mark of a membership event: a hash of sender and id, so no contact key is kept there. */
  private markKey(event: IncomingEvent): string | undefined {
    return event.id ? bytesToHex(sha256(new TextEncoder().encode(`${event.pubkey.toLowerCase()}:${event.id}`))) : undefined;
  }

  /** Whether the event is newer than the conversation's durable mark of its kind; null while unknown. */
  private async isNewerMark(kind: MarkKind, groupId: string, event: IncomingEvent): Promise<boolean | null> {
    const marks = this.deps.marks;
    if (!marks) return true;
    return marks.isNewer(kind, groupId, event.created_at, event.id);
  }

  private async acceptMark(kind: MarkKind, groupId: string, event: IncomingEvent): Promise<void> {
    const written = await this.deps.marks?.accept(kind, groupId, event.created_at, event.id, kind === "welcome" ? event.pubkey : undefined);
    if (written === false) this.log.error("[MessageSync] Failed to record the", kind, "for:", groupId);
  }

  /**
   * Parks a Welcome from a sender with whom no conversation exists: one per
   * sender (the newest), the first sender for a group id keeps it, and the
   * oldest goes beyond the limit.
   */
  private parkWelcome(groupId: string, welcome: string, event: IncomingEvent): void {
    const sender = event.pubkey.toLowerCase();
    for (const [key, p] of this.parked) {
      if (p.groupId === groupId && key !== sender) {
        this.log.warn("[MessageSync] Ignoring a second sender's Welcome for a parked group:", groupId, "from:", sender.slice(0, 8));
        return;
      }
    }
    const earlier = this.parked.get(sender);
    if (earlier && (earlier.event.created_at ?? 0) > (event.created_at ?? 0)) return;
    this.parked.delete(sender);
    this.parked.set(sender, { groupId, welcome, event });
    while (this.parked.size > PARKED_WELCOME_LIMIT) this.parked.delete(this.parked.keys().next().value as string);
    this.log.log("[MessageSync] Welcome parked until a conversation with the sender exists:", groupId, "from:", sender.slice(0, 8));
  }

  /** The sender of a Welcome parked for that group id, if any. */
  private parkedOwner(groupId: string): string | undefined {
    for (const [key, p] of this.parked) if (p.groupId === groupId) return key;
    return undefined;
  }

  /**
   * The sender's parked Welcome for the conversation its first message
   * creates: joined now, before the message is read. A replacement key
   * package follows a successful join.
   */
  private async joinParkedWelcome(groupId: string, sender: string, privateKey: string): Promise<void> {
    const key = sender.toLowerCase();
    const parked = this.parked.get(key);
    if (!parked || parked.groupId !== groupId) return;
    this.parked.delete(key);
    const { event, welcome } = parked;
    try {
      const newer = await this.isNewerMark("welcome", groupId, event);
      if (newer !== true) {
        if (newer === false) this.markHandled(event);
        return;
      }
      this.log.log("[MessageSync] Processing parked MLS Welcome for group:", groupId);
      const result = await this.deps.membership.processWelcome(groupId, welcome, { replaceActiveGroup: true });
      if (!result.success) {
        this.log.warn("[MessageSync] Failed to process Welcome:", result.error);
        if (!(result.error ?? "").includes(NOT_INITIALIZED_MARK)) this.markHandled(event);
        return;
      }
      this.markHandled(event);
      if (isSkippedReplay(result)) return;
      await this.acceptMark("welcome", groupId, event);
      this.deps.resync.welcomeArrived?.(groupId);
      this.log.log("[MessageSync] Successfully joined MLS group:", groupId);
      this.owePublish(privateKey);
    } catch (error) {
      this.log.error("[MessageSync] Error processing Welcome:", errorText(error));
    }
  }

  private markHandled(event: IncomingEvent, result?: ServiceResult<unknown>): void {
    const key = this.markKey(event);
    // A Welcome or request that met an MLS state not yet started may succeed later.
    if (!key || (result && !result.success && (result.error ?? "").includes(NOT_INITIALIZED_MARK))) return;
    this.marks.add(key);
  }

  /** The public keys of the conversation's member rows with their roles. */
  private async memberRoles(conversationId: string): Promise<{ key: string; role: string }[]> {
    const rows = await this.deps.db.dbGetGroupMembers(conversationId);
    const out: { key: string; role: string }[] = [];
    for (const row of rows) {
      const user = await this.deps.db.dbGetUser(row.user_id);
      if (user) out.push({ key: user.public_key, role: row.role });
    }
    return out;
  }

  /** Whether the sender may hand this conversation a Welcome: its peer, or its admin. */
  private async isWelcomeSenderAllowed(conversation: Group, sender: string): Promise<boolean> {
    if (!conversation.is_group) return sameKey(conversation.recipient_pubkey, sender);
    const members = await this.memberRoles(conversation.id);
    return members.some((m) => m.role === "admin" && sameKey(m.key, sender));
  }

  private async handleWelcome(event: IncomingEvent, privateKey: string): Promise<void> {
    try {
      const payload = JSON.parse(event.content) as Partial<WelcomePayload> | null;
      const groupId = tagValue(event.tags, "g");
      if (groupId && this.deps.registry.isGroupDeleted(groupId)) {
        this.log.log("[MessageSync] Ignoring Welcome for deleted group:", groupId);
        this.markHandled(event);
        return;
      }
      const welcome = payload && typeof payload === "object" ? payload.welcome : undefined;
      if (!groupId || typeof welcome !== "string" || welcome === "") return;

      const markKey = this.markKey(event);
      if (markKey && this.marks.has(markKey)) {
        this.log.log("[MessageSync] Welcome already processed, skipping:", (event.id as string).slice(0, 8));
        return;
      }

      // Without a conversation the Welcome waits for the sender's first message.
      const conversation = await this.deps.db.dbGetGroup(groupId);
      if (!conversation) {
        this.parkWelcome(groupId, welcome, event);
        return;
      }
      // A Welcome for a stored conversation is taken only from its peer or admin,
      // and only when it is newer than the one taken last; such a Welcome may
      // replace an active group (the other side re-created it).
      if (!(await this.isWelcomeSenderAllowed(conversation, event.pubkey))) {
        this.log.warn("[MessageSync] Ignoring Welcome from neither peer nor admin of:", groupId, "from:", event.pubkey.slice(0, 8));
        return;
      }
      const newer = await this.isNewerMark("welcome", groupId, event);
      if (newer === null) {
        this.log.warn("[MessageSync] Welcome left for later, the marks cannot be read:", groupId);
        return;
      }
      if (!newer) {
        this.log.log("[MessageSync] Ignoring a Welcome not newer than the one taken for:", groupId);
        this.markHandled(event);
        return;
      }

      this.log.log("[MessageSync] Processing MLS Welcome for group:", groupId);
      const result = await this.deps.membership.processWelcome(groupId, welcome, { replaceActiveGroup: true });
      this.markHandled(event, result);
      if (!result.success) {
        this.log.warn("[MessageSync] Failed to process Welcome:", result.error);
        return;
      }
      if (isSkippedReplay(result)) return;
      await this.acceptMark("welcome", groupId, event);
      this.deps.resync.welcomeArrived?.(groupId);
      this.log.log("[MessageSync] Successfully joined MLS group:", groupId);
      await this.reprocessPendingMessages(groupId);
      this.owePublish(privateKey);
    } catch (error) {
      this.log.error("[MessageSync] Error processing Welcome:", errorText(error));
    }
  }

  private async handleResync(event: IncomingEvent, privateKey: string): Promise<void> {
    try {
      const request = JSON.parse(event.content) as ResyncRequest;
      if (!request || typeof request !== "object" || typeof request.groupId !== "string" || request.groupId === "") {
        this.log.warn("[MessageSync] Ignoring malformed resync request from:", event.pubkey.slice(0, 8));
        return;
      }
      if (this.deps.registry.isGroupDeleted(request.groupId)) {
        this.log.log("[MessageSync] Ignoring resync request for deleted group:", request.groupId);
        this.markHandled(event);
        return;
      }
      const markKey = this.markKey(event);
      if (markKey && this.marks.has(markKey)) {
        this.log.log("[MessageSync] Resync request already handled, skipping:", (event.id as string).slice(0, 8));
        return;
      }
      // Of a peer's requests waiting together, only the newest is answered.
      if (this.newerRequestWaiting(event, request.groupId)) {
        this.log.log("[MessageSync] Skipping a resync request, a newer one of the peer is waiting:", request.groupId);
        return;
      }
      const newer = await this.isNewerMark("resync", request.groupId, event);
      if (newer === null) {
        this.log.warn("[MessageSync] Resync request left for later, the marks cannot be read:", request.groupId);
        return;
      }
      if (!newer) {
        this.log.log("[MessageSync] Ignoring a resync request not newer than the one answered for:", request.groupId);
        this.markHandled(event);
        return;
      }
      const ownPublicKey = getPublicKey(privateKey);
      this.log.log("[MessageSync] Processing MLS Resync Request from:", event.pubkey.slice(0, 8));
      const result = await this.deps.resync.handleResyncRequest(privateKey, ownPublicKey, event.pubkey, request);
      if (result.success) {
        // Only an answered request is remembered: a refused one changed nothing.
        await this.acceptMark("resync", request.groupId, event);
        this.markHandled(event, result);
        this.log.log("[MessageSync] Resync request handled successfully");
      } else this.log.warn("[MessageSync] Failed to handle resync request:", result.error);
    } catch (error) {
      this.log.error("[MessageSync] Error processing resync request:", errorText(error));
    }
  }

  /** Whether a resync request of the same sender for the same conversation, written later, waits to be processed. */
  private newerRequestWaiting(event: IncomingEvent, groupId: string): boolean {
    const at = event.created_at ?? 0;
    for (let i = this.waitingHead; i < this.waiting.length; i++) {
      const other = this.waiting[i].event;
      if (other === event || !sameKey(other.pubkey, event.pubkey) || (other.created_at ?? 0) <= at) continue;
      if (tagValue(cleanTags(other.tags), "mls") !== "resync_request" || other.via === "direct") continue;
      try {
        const body = JSON.parse(typeof other.content === "string" ? other.content : "") as Partial<ResyncRequest> | null;
        if (body && body.groupId === groupId && typeof body.keyPackage === "string" && body.keyPackage !== "") return true;
      } catch {
        continue;
      }
    }
    return false;
  }

  private async handleChatMessage(event: IncomingEvent, privateKey: string): Promise<void> {
    const { db, registry } = this.deps;
    const sender = event.pubkey;
    const encrypted = tagValue(event.tags, "encrypted") === "mls";
    const groupId = tagValue(event.tags, "g") || undefined;
    const groupName = cleanGroupName(tagValue(event.tags, "group_name"));
    const membersTag = event.tags.find((t) => t[0] === "group_members");
    const memberKeys = membersTag ? memberKeysOf(membersTag.slice(1), sender) : undefined;
    const createdAt = event.created_at && event.created_at > 0 ? event.created_at : undefined;

    // The conversation, first match wins: by id, else the one-to-one conversation with the sender.
    let conversation: Group | null = null;
    if (groupId) conversation = await db.dbGetGroup(groupId);
    if (!conversation && !membersTag) conversation = await db.dbFindGroupByRecipient(sender);

    if (conversation) {
      if (!(await this.isMember(conversation, sender))) {
        this.log.warn("[MessageSync] Dropping message from a non-member of:", conversation.id, "from:", sender.slice(0, 8));
        return;
      }
      if (this.isBelowWatermark(conversation.id, createdAt)) return;
      // The peer's Welcome parked under the id its message names joins now.
      if (groupId && groupId !== conversation.id) await this.joinParkedWelcome(groupId, sender, privateKey);
    } else if (groupId) {
      // A group that came with a Welcome is given its conversation only by that Welcome's sender.
      const owner = this.parkedOwner(groupId) ?? (await this.deps.marks?.welcomeSender(groupId));
      if (owner && !sameKey(owner, sender)) {
        this.log.warn("[MessageSync] Dropping a first message for a group that another sender's Welcome made:", groupId, "from:", sender.slice(0, 8));
        return;
      }
      if (registry.isGroupDeleted(groupId) || registry.getDeletionWatermark(groupId) !== undefined) {
        if (this.isBelowWatermark(groupId, createdAt)) return;
        if (registry.isGroupDeleted(groupId)) {
          if (!registry.mayRevive(groupId, sender)) {
            this.log.warn("[MessageSync] Dropping message for deleted group from someone it was not with:", groupId, "from:", sender.slice(0, 8));
            return;
          }
          this.log.log("[MessageSync] New message for previously deleted group, allowing:", groupId);
          await registry.unmarkGroupAsDeleted(groupId);
        }
      }
      await this.joinParkedWelcome(groupId, sender, privateKey);
    }

    // Decrypt with the conversation's group, or keep the ciphertext for a later try.
    let text = event.content;
    let status: "received" | "decryption_pending" = "received";
    if (encrypted && groupId) {
      try {
        if (await this.deps.mls.hasGroup(groupId)) {
          const result = await this.deps.mls.decryptMessage(groupId, event.content, sender);
          if (isOtherSender(result, sender)) {
            // Another member's message passed off as the sender's own: its
            // key stays unused, so the genuine copy still reads.
            this.log.warn("[MessageSync] Dropping MLS message not sent by its sender:", groupId, "from:", sender.slice(0, 8));
            return;
          }
          if (result.success && result.data) {
            text = result.data;
            this.log.log("[MessageSync] Decrypted MLS message");
          } else {
            this.log.warn("[MessageSync] MLS decryption failed (group exists, will retry):", result.error);
            status = "decryption_pending";
          }
        } else {
          this.log.log("[MessageSync] MLS group not found for decryption:", groupId);
          status = "decryption_pending";
        }
      } catch (error) {
        this.log.error("[MessageSync] MLS decryption error:", errorText(error));
        text = DECRYPTION_ERROR_TEXT;
        status = "received";
      }
    }

    const author = await this.findOrCreateUser(sender, true);

    if (!conversation) {
      if (memberKeys && memberKeys.length > 0) {
        conversation = await db.dbCreateGroup(
          groupName ? groupName : "Group: " + sender.slice(0, 8),
          null,
          true,
          groupId ?? null,
        );
        this.log.log("[MessageSync] Created multi-user group:", conversation.id);
        for (const key of memberKeys) {
          const user = await this.findOrCreateUser(key, false);
          await db.dbAddGroupMember(conversation.id, user.id, sameKey(key, sender) ? "admin" : "member");
        }
        this.log.log("[MessageSync] Added", memberKeys.length, "members to group");
      } else {
        conversation = await db.dbCreateGroup("DM: " + sender.slice(0, 8), sender, false, groupId ?? null);
        this.log.log("[MessageSync] Created DM group:", conversation.id);
      }
    }

    await db.dbCreateMessage(
      text,
      author.id,
      conversation.id,
      status,
      ZelvorKind.ZELVOR_PAYLOAD,
      event.id ?? null,
      createdAt !== undefined ? createdAt * 1000 : null,
    );
    this.log.log("[MessageSync] Message saved, Status:", status);
    void this.syncSenderProfile(sender);
  }

  /** A message for a stored conversation is taken only from its peer or one of its members. */
  private async isMember(conversation: Group, sender: string): Promise<boolean> {
    if (sameKey(conversation.recipient_pubkey, sender)) return true;
    const members = await this.memberRoles(conversation.id);
    return members.some((m) => sameKey(m.key, sender));
  }

  /** Messages created at or before the conversation's last deletion are replays and never come back. */
  private isBelowWatermark(groupId: string, createdAt: number | undefined): boolean {
    const watermark = this.deps.registry.getDeletionWatermark(groupId);
    if (watermark === undefined) return false;
    if (createdAt !== undefined && createdAt > watermark) return false;
    this.log.log("[MessageSync] Dropping replayed message for deleted group:", groupId);
    return true;
  }

  private async findOrCreateUser(publicKey: string, logCreation: boolean): Promise<User> {
    const found = await this.deps.db.dbGetUserByPubkey(publicKey);
    if (found) return found;
    const created = await this.deps.db.dbCreateUser(publicKey, "User " + publicKey.slice(0, 8));
    if (logCreation) this.log.log("[MessageSync] Created new user for sender:", created.id);
    return created;
  }

  /** Refreshes the sender's name and picture from its profile. Never fails. */
  async syncSenderProfile(publicKey: string): Promise<void> {
    try {
      const profile = await this.deps.relays.fetchProfile(publicKey);
      const name = profile && typeof profile.name === "string" ? profile.name : "";
      if (!profile || name === "") return;
      this.log.log("[MessageSync] Found profile for:", publicKey.slice(0, 8), "Name:", name);
      const user = await this.deps.db.dbGetUserByPubkey(publicKey);
      if (!user) return;
      const hasPicture = Object.prototype.hasOwnProperty.call(profile, "picture");
      const picture = hasPicture && typeof profile.picture === "string" ? profile.picture : null;
      const changed = name !== user.name || !hasPicture || picture !== user.picture;
      if (!changed) return;
      await this.deps.db.dbUpdateUser(user.id, name, picture);
      this.log.log("[MessageSync] Updated user profile for:", publicKey.slice(0, 8));
      const groups = await this.deps.db.dbGetAllGroups();
      for (const group of groups) {
        if (group.recipient_pubkey !== publicKey) continue;
        const current = group.name ?? "";
        if (current.includes("User ") || current.startsWith("Chat with ") || current.startsWith("DM: ")) {
          await this.deps.db.dbUpdateGroup(group.id, "Chat with " + name);
        }
      }
    } catch (error) {
      this.log.error("[MessageSync] Profile sync failed:", errorText(error));
    }
  }

  /** Tries every undecrypted message of the conversation once, oldest first. */
  async reprocessPendingMessages(groupId: string): Promise<void> {
    this.log.log("[MessageSync] Reprocessing pending messages for group:", groupId);
    const pending = await this.deps.db.dbGetPendingMessages(groupId);
    for (const message of pending) {
      try {
        this.log.log("[MessageSync] Retrying decryption for:", message.id);
        const author = (await this.deps.db.dbGetUser(message.author_id))?.public_key;
        const result = author
          ? await this.deps.mls.decryptMessage(groupId, message.content, author)
          : { success: false, error: "Unknown author" };
        if (author && isOtherSender(result, author)) {
          // Stored under a member who did not send it: it never reads as theirs.
          await this.deps.db.dbUpdateMessage(message.id, UNDECRYPTABLE_TEXT, "decryption_failed");
          this.decryptRetryCounts.delete(message.id);
          this.log.warn("[MessageSync] Pending message not sent by its author:", message.id);
          continue;
        }
        if (result.success && result.data) {
          await this.deps.db.dbUpdateMessage(message.id, result.data, "received");
          this.decryptRetryCounts.delete(message.id);
          this.log.log("[MessageSync] Successfully decrypted pending message:", message.id);
          continue;
        }
        const error = result.error ?? "";
        const count = (this.decryptRetryCounts.get(message.id) ?? 0) + 1;
        this.decryptRetryCounts.set(message.id, count);
        if (count >= MAX_DECRYPT_RETRIES && PERMANENT_DECRYPT_ERRORS.some((e) => error.includes(e))) {
          await this.deps.db.dbUpdateMessage(message.id, UNDECRYPTABLE_TEXT, "decryption_failed");
          this.decryptRetryCounts.delete(message.id);
          this.log.warn(
            "[MessageSync] Permanently undecryptable (session reset) after",
            count,
            "retries:",
            message.id,
            error,
          );
        } else {
          this.log.warn("[MessageSync] Retry", count, "failed (will try again):", error);
        }
      } catch (error) {
        this.log.error("[MessageSync] Error reprocessing message:", errorText(error));
      }
    }
  }
}

/**
 * The public keys of a members tag: 64 hex digits, in lower case, each once,
 * at most `GROUP_MEMBERS_LIMIT`; the sender keeps its place when listed.
 */
function memberKeysOf(listed: readonly string[], sender: string): string[] {
  const keys = new Set<string>();
  for (const k of listed) {
    const key = k.toLowerCase();
    if (PUBLIC_KEY.test(key)) keys.add(key);
  }
  const all = [...keys];
  if (all.length <= GROUP_MEMBERS_LIMIT) return all;
  const own = sender.toLowerCase();
  const kept = all.slice(0, GROUP_MEMBERS_LIMIT);
  if (keys.has(own) && !kept.includes(own)) kept[GROUP_MEMBERS_LIMIT - 1] = own;
  return kept;
}

interface Waiting {
  event: IncomingEvent;
  privateKey: string;
  arrival: number;
  /** The event's own `created_at` (0 when it has none). */
  time: number;
}

function writtenAt(event: IncomingEvent): number {
  return typeof event.created_at === "number" && Number.isFinite(event.created_at) ? event.created_at : 0;
}

/** Earliest written first; of the same second, the one that arrived first. */
function processingOrder(a: Waiting, b: Waiting): number {
  return a.time - b.time || a.arrival - b.arrival;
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

const SENDER_MISMATCH = "SenderMismatch";

/** A decryption that shows the message was sent by another member than `sender`. */
function isOtherSender(result: { success: boolean; error?: string; sender?: string }, sender: string): boolean {
  if (!result.success) return (result.error ?? "").includes(SENDER_MISMATCH);
  return typeof result.sender !== "string" || result.sender.toLowerCase() !== sender.toLowerCase();
}

/** A Welcome that `processWelcome` recognised as a replay: it changed nothing. */
function isSkippedReplay(result: ServiceResult<unknown>): boolean {
  return (result as { skipped?: boolean }).skipped === true;
}
