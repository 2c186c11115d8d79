// The front-end's only door to the relays: one relay pool, the public set and
// the gift-wrap set, publishing where the first accepting relay wins, timed
// queries, subscriptions, profiles and gift wraps with proof of work.
import { finalizeEvent, type Event, type Filter } from "nostr-tools";
import { decode as decodeNip19 } from "nostr-tools/nip19";
import { hexToBytes } from "../vault/keys";
import { logger } from "../vault/logger";
import {
  wrapEvent,
  wrapEventWithPow,
  unwrapEvent,
  validateProofOfWork,
  type ProgressCallback,
  type Rumor,
  type RumorTemplate,
  type UnwrapResult,
} from "./giftwrap";
import { DEFAULT_POW_DIFFICULTY, NostrKind } from "./kinds";
import { createConversationKeys } from "./nip44";
import { FALLBACK_RELAYS, clearRelayCache, getAuthRelays, getPublicRelays } from "./relays";
import { RelayPool, guarded, type PoolTiming, type StoredRounds } from "./pool";
import { cleanProfile } from "./peerText";

export type { Event, Filter };

export const CONNECTION_WAIT_MS = 3000;
export const DEFAULT_QUERY_TIMEOUT_MS = 5000;

export interface NostrServiceConfig {
  enablePow: boolean;
  powDifficulty: number;
  minIncomingPowDifficulty: number;
}

const DEFAULT_CONFIG: NostrServiceConfig = {
  enablePow: true,
  powDifficulty: DEFAULT_POW_DIFFICULTY,
  minIncomingPowDifficulty: 8,
};

export type Closer = () => void;

/** Opens one gift wrap with the secret key given (see `UnwrapPool`). */
export type Unwrapper = (wrap: Event, secretKey: Uint8Array) => Promise<UnwrapResult>;

export interface NostrServiceOptions {
  /** The pool's waits, keep-alive and reconnection backoff; the defaults suit real relays. */
  timing?: Partial<PoolTiming>;
  /** How many seen event ids each subscription remembers. */
  seenLimit?: number;
}

const HEX_KEY = /^[0-9a-f]{64}$/i;

/**
 * A public key in the one form the relays match on: 64 lower-case hex digits.
 * Accepts hex in any case and NIP-19 npub; anything else fails with a clear
 * error, so that nothing is sent under a key that no subscription asks for.
 */
export function canonicalPublicKey(key: unknown): string {
  if (typeof key === "string") {
    const text = key.trim();
    if (HEX_KEY.test(text)) return text.toLowerCase();
    if (/^npub1/i.test(text)) {
      try {
        const decoded = decodeNip19(text.toLowerCase());
        if (decoded.type === "npub" && HEX_KEY.test(decoded.data)) return decoded.data.toLowerCase();
      } catch {
        // falls through to the error below
      }
    }
  }
  throw new Error("Invalid public key: expected 64 hex digits or an npub");
}

/** The filter with its keys ("authors", "#p") made canonical; fails on a key that cannot be. */
export function canonicalFilter(filter: Filter): Filter {
  const out: Filter = { ...filter };
  if (filter.authors !== undefined) out.authors = filter.authors.map(canonicalPublicKey);
  if (filter["#p"] !== undefined) out["#p"] = filter["#p"].map(canonicalPublicKey);
  return out;
}

function uniqueUrls(...lists: readonly (readonly string[])[]): string[] {
  const out: string[] = [];
  for (const list of lists) for (const url of list) if (!out.includes(url)) out.push(url);
  return out;
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** Failure of a publication that no relay accepted; `errors` holds each relay's error in URL order. */
export class PublishError extends AggregateError {
  constructor(
    errors: unknown[],
    readonly urls: string[],
  ) {
    super(
      errors,
      "No relay accepted the event: " + urls.map((url, i) => `${url}: ${errorText(errors[i])}`).join("; "),
    );
    this.name = "PublishError";
  }
}

/** An ordered set of relay URLs over a pool of its own. */
export class RelayManager {
  private readonly urls: string[] = [];
  private readonly pool = new RelayPool();

  constructor(relays: readonly string[] = []) {
    for (const url of relays) this.addRelay(url);
  }
  addRelay(url: string): void {
    if (!this.urls.includes(url)) this.urls.push(url);
  }
  removeRelay(url: string): void {
    const i = this.urls.indexOf(url);
    if (i >= 0) this.urls.splice(i, 1);
  }
  getRelays(): string[] {
    return this.urls.slice();
  }
  getPool(): RelayPool {
    return this.pool;
  }
  close(): void {
    this.pool.close(this.urls);
  }
}

export class NostrService {
  readonly pool: RelayPool;
  private relays: string[];
  private authRelays: string[];
  private manager: RelayManager;
  private initialized = false;
  private config: NostrServiceConfig = { ...DEFAULT_CONFIG };
  /** The seals' keys with each peer, kept between messages (see `createConversationKeys`). */
  private readonly conversationKeys = createConversationKeys();
  /** Where incoming gift wraps are opened when not on the page's thread (see `setUnwrapper`). */
  private unwrapper: Unwrapper | null = null;

  constructor(relays: readonly string[] = FALLBACK_RELAYS, options: NostrServiceOptions = {}) {
    this.pool = new RelayPool({
      timing: { connectTimeoutMs: CONNECTION_WAIT_MS, ...options.timing },
      seenLimit: options.seenLimit,
    });
    this.relays = [...relays];
    this.authRelays = [...relays];
    this.manager = new RelayManager(relays);
    this.keepSets();
  }

  // Connections to the two sets stay open between operations; any other
  // relay's (a peer's relay-list entry, an explicit query target) closes when
  // its last operation ends.
  private keepSets(): void {
    this.pool.keep(uniqueUrls(this.relays, this.authRelays));
  }

  hexToBytes(hex: string): Uint8Array {
    return hexToBytes(hex);
  }

  async initialize(): Promise<void> {
    if (this.initialized) return;
    logger.log("[NostrService] Initializing immediately with fallback relays...");
    this.initialized = true;
    void this.checkConnectivity();
    this.startDynamicDiscovery().catch((error) => logger.error("[NostrService] Background discovery failed:", error));
  }

  async checkConnectivity(): Promise<void> {
    const urls = uniqueUrls(this.relays, this.authRelays);
    logger.log(`[NostrService] Checking ${urls.length} unique relays...`);
    const outcomes = await Promise.allSettled(urls.map((url) => this.pool.ensureRelay(url)));
    const failed = urls.filter((_, i) => outcomes[i].status === "rejected");
    logger.log(`[NostrService] Connected to ${urls.length - failed.length}/${urls.length} relays.`);
    if (failed.length > 0) logger.warn("[NostrService] Failed to connect to:", failed);
  }

  async startDynamicDiscovery(): Promise<void> {
    logger.log("[NostrService] Starting background relay discovery...");
    try {
      const auth = await getAuthRelays(8);
      if (auth.length > 0) {
        this.authRelays = auth;
        this.keepSets();
        logger.log("[NostrService] Updated AUTH relays:", auth.length);
      }
      const pub = await getPublicRelays(5);
      if (pub.length > 0) {
        this.relays = pub;
        this.manager = new RelayManager(pub);
        this.keepSets();
        logger.log("[NostrService] Updated Public relays:", pub.length);
      }
      logger.log("[NostrService] Background discovery complete. New relays ready.");
      await this.checkConnectivity();
    } catch (error) {
      logger.warn("[NostrService] Background discovery encountered an issue (keeping fallbacks):", error);
    }
  }

  /** Completes once one relay has accepted the event; fails with every relay's error when none does. */
  private async publishTo(event: Event, urls: string[]): Promise<void> {
    const outcomes = this.pool.publish(urls, event);
    try {
      await Promise.any(outcomes);
    } catch (error) {
      const errors = error instanceof AggregateError ? error.errors : [error];
      throw new PublishError(errors, urls);
    }
  }

  async publish(event: Event): Promise<void> {
    const urls = this.relays;
    logger.log("[NostrService] Publishing event:", event.id.slice(0, 8), "to relays:", urls);
    try {
      await this.publishTo(event, urls);
      logger.log("[NostrService] Published successfully");
    } catch (error) {
      logger.error("[NostrService] Publish failed to all relays:", error);
      logger.error("[NostrService] Individual errors:", error instanceof AggregateError ? error.errors : [error]);
      throw error;
    }
  }

  async publishToRelays(event: Event, urls: readonly string[]): Promise<void> {
    if (urls.length === 0) return;
    try {
      await this.publishTo(event, [...urls]);
    } catch (error) {
      logger.error("[NostrService] publishToRelays failed:", error);
      throw error;
    }
  }

  async publishProfile(profile: Record<string, unknown>, secretKeyHex: string): Promise<void> {
    logger.log("[NostrService] Publishing profile:", profile);
    const event = finalizeEvent(
      { kind: 0, created_at: Math.floor(Date.now() / 1000), tags: [], content: JSON.stringify(profile) },
      hexToBytes(secretKeyHex),
    );
    await this.publish(event);
  }

  async fetchProfile(publicKey: string): Promise<Record<string, unknown> | null> {
    let author: string;
    try {
      author = canonicalPublicKey(publicKey);
    } catch (error) {
      logger.error("[NostrService] fetchProfile refused:", errorText(error));
      return null;
    }
    const event = await this.pool.query(this.relays, { kinds: [0], authors: [author], limit: 1 });
    if (!event) return null;
    try {
      const profile: unknown = JSON.parse(event.content);
      if (!profile || typeof profile !== "object" || Array.isArray(profile)) return null;
      return cleanProfile(profile as Record<string, unknown>);
    } catch (error) {
      logger.error("[NostrService] Failed to parse profile content:", error);
      return null;
    }
  }

  /**
   * Keeps the filter subscribed on the public set as it stands now, through
   * relay drops, until the closer is called. Fails at once on a filter key
   * that is no public key. Without a limit in the filter every stored event
   * comes, however many a relay gives in one answer; `onStored` is called
   * once, after the last of them (or when the wait for them is over).
   * `rounds` hears of each round of stored events (see `StoredRounds`).
   */
  subscribe(filter: Filter, onEvent: (event: Event) => void, onStored?: () => void, rounds?: StoredRounds): Closer {
    const canonical = canonicalFilter(filter);
    logger.log("[NostrService] Subscribing with filter:", canonical);
    const sub = this.pool.subscribe(this.relays, canonical, {
      onEvent: (event) => {
        logger.log("[NostrService] Received event:", event.id.slice(0, 8));
        guarded("[NostrService] Event handler failed:", () => onEvent(event));
      },
      onEose: () => {
        logger.log("[NostrService] End of stored events, listening for real-time...");
        if (onStored) guarded("[NostrService] End-of-stored-events handler failed:", onStored);
      },
      ...roundHandlers(rounds),
    });
    return () => {
      logger.log("[NostrService] Closing subscription");
      sub.close();
    };
  }

  /** One event matching the filter from the given relays, or null after the time limit. Never fails. */
  async queryFromRelays(
    filter: Filter,
    urls: readonly string[],
    timeoutMs: number = DEFAULT_QUERY_TIMEOUT_MS,
  ): Promise<Event | null> {
    if (urls.length === 0) return null;
    // The timer ends the query: what relays delivered so far is dropped and
    // their connections are released.
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), timeoutMs);
    try {
      return await this.pool.query(urls, canonicalFilter(filter), abort.signal);
    } catch (error) {
      logger.error("[NostrService] queryFromRelays failed:", errorText(error));
      return null;
    } finally {
      clearTimeout(timer);
    }
  }

  /**
   * The gift wrap of the rumor for one recipient, mined when proof of work
   * is on; nothing is published. Publishing the same wrap again later lets
   * relays and the recipient drop the repeat by its id.
   */
  async makeWrap(
    template: RumorTemplate,
    senderSecretKey: Uint8Array,
    recipientPublicKey: string,
    onProgress?: ProgressCallback,
  ): Promise<Event> {
    // A wrap under any other form of the key would be accepted by the relays
    // and never reach the recipient, whose subscription asks for this form.
    const recipient = canonicalPublicKey(recipientPublicKey);
    if (this.config.enablePow) {
      const difficulty = this.config.powDifficulty || DEFAULT_POW_DIFFICULTY;
      logger.log(`[NostrService] Mining PoW with difficulty ${this.config.powDifficulty}...`);
      const result = await wrapEventWithPow(
        template,
        senderSecretKey,
        recipient,
        { difficulty },
        onProgress,
        this.conversationKeys,
      );
      logger.log(`[NostrService] PoW mined: difficulty=${result.difficulty}, iterations=${result.iterations}`);
      return result.event;
    }
    return wrapEvent(template, senderSecretKey, recipient, [], this.conversationKeys);
  }

  /** Publishes a gift wrap made earlier to the gift-wrap set; completes once one relay has taken it. */
  async publishWrap(event: Event, extraRelays?: readonly string[]): Promise<void> {
    const targets = extraRelays && extraRelays.length > 0 ? uniqueUrls(this.authRelays, extraRelays) : this.authRelays;
    logger.log("[NostrService] Publishing Gift Wrap to", targets.length, "relays:", event.id.slice(0, 8));
    await this.publishTo(event, targets);
    logger.log("[NostrService] Gift Wrap published successfully");
  }

  /** Withdraws a gift wrap's publications still waiting for their relays: it never goes out on them. */
  withdrawWrap(event: Event): void {
    this.pool.withdraw(event.id);
  }

  /** Calls `listener` each time a connection to a relay opens; gives its removal. */
  onRelayOpen(listener: (url: string) => void): () => void {
    return this.pool.onConnectionOpen(listener);
  }

  async publishWrapped(
    template: RumorTemplate,
    senderSecretKey: Uint8Array,
    recipientPublicKey: string,
    onProgress?: ProgressCallback,
    extraRelays?: readonly string[],
  ): Promise<void> {
    const event = await this.makeWrap(template, senderSecretKey, recipientPublicKey, onProgress);
    await this.publishWrap(event, extraRelays);
  }

  async publishWrappedToMultiple(
    template: RumorTemplate,
    senderSecretKey: Uint8Array,
    recipients: readonly string[],
    onProgress?: ProgressCallback,
  ): Promise<{ sent: string[]; failed: string[] }> {
    const sent: string[] = [];
    const failed: string[] = [];
    // The wraps are mined side by side on the page's mining workers; the
    // lists keep the order of the recipients.
    const outcomes = await Promise.allSettled(
      recipients.map((recipient) => this.publishWrapped(template, senderSecretKey, recipient, onProgress)),
    );
    outcomes.forEach((outcome, i) => {
      const recipient = recipients[i];
      if (outcome.status === "fulfilled") sent.push(recipient);
      else {
        logger.error("[NostrService] Failed to send to:", recipient.slice(0, 8), outcome.reason);
        failed.push(recipient);
      }
    });
    logger.log(`[NostrService] Group message sent to ${sent.length}/${recipients.length} recipients`);
    return { sent, failed };
  }

  /**
   * Every gift wrap addressed to the key, the stored ones (all of them, page
   * by page) and the new ones, checked and unwrapped; `onStored` is called
   * once, after the last stored one was handed to `onRumor` (or when the wait
   * for them is over). `rounds` hears of each round of stored events (see
   * `StoredRounds`).
   */
  subscribeWrapped(
    ownPublicKey: string,
    ownSecretKey: Uint8Array,
    onRumor: (rumor: Rumor, sealPubkey: string) => void,
    onReject?: (giftWrap: Event, reason: string) => void,
    onStored?: () => void,
    rounds?: StoredRounds,
  ): Closer {
    const filter: Filter = { kinds: [NostrKind.GIFT_WRAP], "#p": [canonicalPublicKey(ownPublicKey)] };
    const minimum = this.config.minIncomingPowDifficulty;
    logger.log("[NostrService] Subscribing to Gift Wraps on AUTH relays");
    logger.log(`[NostrService] PoW validation: minDifficulty=${minimum}`);
    const deliver = (opened: UnwrapResult) => {
      logger.log("[NostrService] Unwrapped Gift Wrap from:", opened.sealPubkey.slice(0, 8));
      // The handler's errors are logged by their text only: the rumor is plaintext.
      guarded("[NostrService] Failed to unwrap event:", () => onRumor(opened.rumor, opened.sealPubkey));
    };
    const failed = (error: unknown) => logger.error("[NostrService] Failed to unwrap event:", errorText(error));
    // With an unwrapper, wraps open off the page's thread, several at once;
    // what they give, the end of the stored events and the rounds' news are
    // still handed on in the order the relays gave them.
    const unwrapper = this.unwrapper;
    let closed = false;
    let order: Promise<void> = Promise.resolve();
    const inOrder = (step: () => void) => {
      order = order.then(() => {
        if (!closed) step();
      });
    };
    const stored = () => {
      logger.log("[NostrService] Gift Wrap subscription: EOSE, listening for real-time...");
      if (onStored) guarded("[NostrService] End-of-stored-events handler failed:", onStored);
    };
    const news = roundHandlers(rounds);
    const sub = this.pool.subscribe(this.authRelays, filter, {
      onEvent: (wrap) => {
        if (minimum > 0) {
          const check = validateProofOfWork(wrap.id, wrap.tags, minimum);
          if (!check.valid) {
            logger.warn(`[NostrService] Rejecting event ${wrap.id.slice(0, 8)} - PoW validation failed: ${check.reason}`);
            if (onReject) guarded("[NostrService] Reject handler failed:", () => onReject(wrap, check.reason ?? ""));
            return;
          }
          logger.log(`[NostrService] PoW validated: difficulty=${check.difficulty}`);
        }
        if (unwrapper) {
          const opening = unwrapper(wrap, ownSecretKey);
          opening.catch(() => undefined);
          order = order.then(() =>
            opening.then(
              (opened) => {
                if (!closed) deliver(opened);
              },
              failed,
            ),
          );
          return;
        }
        let opened: UnwrapResult;
        try {
          opened = unwrapEvent(wrap, ownSecretKey, this.conversationKeys);
        } catch (error) {
          failed(error);
          return;
        }
        deliver(opened);
      },
      onEose: () => (unwrapper ? inOrder(stored) : stored()),
      onCatchUp: news.onCatchUp && (unwrapper ? () => inOrder(news.onCatchUp!) : news.onCatchUp),
      onCaughtUp: news.onCaughtUp && (unwrapper ? () => inOrder(news.onCaughtUp!) : news.onCaughtUp),
    });
    return () => {
      logger.log("[NostrService] Closing Gift Wrap subscription");
      closed = true;
      sub.close();
    };
  }

  /**
   * Incoming gift wraps of subscriptions made from now on are opened by
   * `unwrapper` (the page's workers), or on the page's thread with null.
   */
  setUnwrapper(unwrapper: Unwrapper | null): void {
    this.unwrapper = unwrapper;
  }

  getRelays(): string[] {
    return this.relays.slice();
  }
  getAuthRelays(): string[] {
    return this.authRelays.slice();
  }
  getManager(): RelayManager {
    return this.manager;
  }
  addRelay(url: string): void {
    if (this.relays.includes(url)) return;
    this.relays = [...this.relays, url];
    this.manager.addRelay(url);
    this.keepSets();
  }
  configure(config: Partial<NostrServiceConfig>): void {
    this.config = { ...this.config, ...config };
    logger.log("[NostrService] Config updated:", this.config);
  }
  configurePow(config: Partial<NostrServiceConfig>): void {
    this.config = { ...this.config, ...config };
    logger.log("[NostrService] PoW config updated:", this.config);
  }
  getPowConfig(): NostrServiceConfig {
    return { ...this.config };
  }
  async refreshRelays(): Promise<void> {
    clearRelayCache();
    this.initialized = false;
    await this.initialize();
  }
  /** Closes every connection of the service (the two sets and any other relay it reached) and the manager. */
  close(): void {
    logger.log("[NostrService] Closing all connections");
    this.pool.closeAll();
    this.manager.close();
  }
}

/** The caller's round handlers, each run guarded. */
function roundHandlers(rounds: StoredRounds | undefined): StoredRounds {
  if (!rounds) return {};
  const { onCatchUp, onCaughtUp } = rounds;
  return {
    onCatchUp: onCatchUp && (() => guarded("[NostrService] Catch-up handler failed:", onCatchUp)),
    onCaughtUp: onCaughtUp && (() => guarded("[NostrService] Caught-up handler failed:", onCaughtUp)),
  };
}

/** The page's single relay service. */
export const nostrService = new NostrService();
