// The front-end's only door to the relays: one relay pool, the public set and
// the gift-wrap set, publishing where the first accepting relay wins, timed
// queries, subscriptions, profiles and gift wraps with proof of work.
import { SimplePool } from "nostr-tools/pool";
import { finalizeEvent, type Event, type Filter } from "nostr-tools";
import { hexToBytes } from "../vault/keys";
import { logger } from "../vault/logger";
import { wrapEvent, wrapEventWithPow, unwrapEvent, validateProofOfWork, type ProgressCallback, type Rumor, type RumorTemplate } from "./giftwrap";
import { DEFAULT_POW_DIFFICULTY, NostrKind } from "./kinds";
import { FALLBACK_RELAYS, clearRelayCache, getAuthRelays, getPublicRelays } from "./relays";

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

function createPool(): SimplePool {
  // Events are verified on arrival (the pool's default); no pings, no
  // reconnection and no NIP-42 authentication.
  const pool = new SimplePool({ enablePing: false, enableReconnect: false });
  pool.maxWaitForConnection = CONNECTION_WAIT_MS;
  // Connections stay open until a relay drops them or the service closes them.
  pool.idleTimeout = 0;
  return pool;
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
  private readonly pool = createPool();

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
  getPool(): SimplePool {
    return this.pool;
  }
  close(): void {
    this.pool.close(this.urls);
  }
}

export class NostrService {
  readonly pool: SimplePool = createPool();
  private relays: string[];
  private authRelays: string[];
  private manager: RelayManager;
  private initialized = false;
  private config: NostrServiceConfig = { ...DEFAULT_CONFIG };

  constructor(relays: readonly string[] = FALLBACK_RELAYS) {
    this.relays = [...relays];
    this.authRelays = [...relays];
    this.manager = new RelayManager(relays);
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
        logger.log("[NostrService] Updated AUTH relays:", auth.length);
      }
      const pub = await getPublicRelays(5);
      if (pub.length > 0) {
        this.relays = pub;
        this.manager = new RelayManager(pub);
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
    const event = await this.pool.get(this.relays, { kinds: [0], authors: [publicKey], limit: 1 });
    if (!event) return null;
    try {
      return JSON.parse(event.content) as Record<string, unknown>;
    } catch (error) {
      logger.error("[NostrService] Failed to parse profile content:", error);
      return null;
    }
  }

  subscribe(filter: Filter, onEvent: (event: Event) => void): Closer {
    logger.log("[NostrService] Subscribing with filter:", filter);
    const sub = this.pool.subscribe(this.relays, filter, {
      onevent: (event) => {
        logger.log("[NostrService] Received event:", event.id.slice(0, 8));
        onEvent(event);
      },
      oneose: () => logger.log("[NostrService] End of stored events, listening for real-time..."),
    });
    return () => {
      logger.log("[NostrService] Closing subscription");
      void sub.close();
    };
  }

  /** One event matching the filter from the given relays, or null after the time limit. Never fails. */
  async queryFromRelays(
    filter: Filter,
    urls: readonly string[],
    timeoutMs: number = DEFAULT_QUERY_TIMEOUT_MS,
  ): Promise<Event | null> {
    if (urls.length === 0) return null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    try {
      const expired = new Promise<null>((resolve) => {
        timer = setTimeout(() => resolve(null), timeoutMs);
      });
      return await Promise.race([this.pool.get([...urls], { ...filter }), expired]);
    } catch (error) {
      logger.error("[NostrService] queryFromRelays failed:", error);
      return null;
    } finally {
      clearTimeout(timer);
    }
  }

  async publishWrapped(
    template: RumorTemplate,
    senderSecretKey: Uint8Array,
    recipientPublicKey: string,
    onProgress?: ProgressCallback,
    extraRelays?: readonly string[],
  ): Promise<void> {
    let event: Event;
    if (this.config.enablePow) {
      const difficulty = this.config.powDifficulty || DEFAULT_POW_DIFFICULTY;
      logger.log(`[NostrService] Mining PoW with difficulty ${this.config.powDifficulty}...`);
      const result = await wrapEventWithPow(template, senderSecretKey, recipientPublicKey, { difficulty }, onProgress);
      logger.log(`[NostrService] PoW mined: difficulty=${result.difficulty}, iterations=${result.iterations}`);
      event = result.event;
    } else {
      event = wrapEvent(template, senderSecretKey, recipientPublicKey);
    }
    const targets = extraRelays && extraRelays.length > 0 ? uniqueUrls(this.authRelays, extraRelays) : this.authRelays;
    logger.log("[NostrService] Publishing Gift Wrap to", targets.length, "relays:", event.id.slice(0, 8));
    await this.publishTo(event, targets);
    logger.log("[NostrService] Gift Wrap published successfully");
  }

  async publishWrappedToMultiple(
    template: RumorTemplate,
    senderSecretKey: Uint8Array,
    recipients: readonly string[],
    onProgress?: ProgressCallback,
  ): Promise<{ sent: string[]; failed: string[] }> {
    const sent: string[] = [];
    const failed: string[] = [];
    for (const recipient of recipients) {
      try {
        await this.publishWrapped(template, senderSecretKey, recipient, onProgress);
        sent.push(recipient);
      } catch (error) {
        logger.error("[NostrService] Failed to send to:", recipient.slice(0, 8), error);
        failed.push(recipient);
      }
    }
    logger.log(`[NostrService] Group message sent to ${sent.length}/${recipients.length} recipients`);
    return { sent, failed };
  }

  subscribeWrapped(
    ownPublicKey: string,
    ownSecretKey: Uint8Array,
    onRumor: (rumor: Rumor, sealPubkey: string) => void,
    onReject?: (giftWrap: Event, reason: string) => void,
  ): Closer {
    const filter: Filter = { kinds: [NostrKind.GIFT_WRAP], "#p": [ownPublicKey] };
    const minimum = this.config.minIncomingPowDifficulty;
    logger.log("[NostrService] Subscribing to Gift Wraps on AUTH relays");
    logger.log(`[NostrService] PoW validation: minDifficulty=${minimum}`);
    const sub = this.pool.subscribe(this.authRelays, filter, {
      onevent: (wrap) => {
        if (minimum > 0) {
          const check = validateProofOfWork(wrap.id, wrap.tags, minimum);
          if (!check.valid) {
            logger.warn(`[NostrService] Rejecting event ${wrap.id.slice(0, 8)} - PoW validation failed: ${check.reason}`);
            onReject?.(wrap, check.reason ?? "");
            return;
          }
          logger.log(`[NostrService] PoW validated: difficulty=${check.difficulty}`);
        }
        try {
          const { rumor, sealPubkey } = unwrapEvent(wrap, ownSecretKey);
          logger.log("[NostrService] Unwrapped Gift Wrap from:", sealPubkey.slice(0, 8));
          onRumor(rumor, sealPubkey);
        } catch (error) {
          logger.error("[NostrService] Failed to unwrap event:", error);
        }
      },
      oneose: () => logger.log("[NostrService] Gift Wrap subscription: EOSE, listening for real-time..."),
    });
    return () => {
      logger.log("[NostrService] Closing Gift Wrap subscription");
      void sub.close();
    };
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
  close(): void {
    logger.log("[NostrService] Closing all connections");
    this.pool.close(this.relays);
    this.pool.close(this.authRelays);
    this.manager.close();
  }
}

/** The page's single relay service. */
export const nostrService = new NostrService();
