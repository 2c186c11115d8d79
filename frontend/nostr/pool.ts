// The relay pool behind the relay service: one WebSocket connection per relay
// URL, shared by every publication, query and subscription on it.
//
// What it guarantees, relay by relay, whatever the relays do:
// - every connection attempt and every answer wait has a time limit;
// - a subscription kept for the page's life survives drops: a closed socket is
//   noticed at once, a silent one (half-open TCP after sleep, a stalled proxy)
//   by a keep-alive request, and the connection is opened again with backoff
//   (short for the kept relays, the user's own, so that what came during a
//   cut is read soon after the road is back; and at once for every relay
//   when one connection opens again, the sign that the road is back) and
//   every live subscription asked again with its original filter (no
//   `since`: gift wraps are back-dated, so a bound would lose those that came
//   during the outage; the seen-id set removes the repeats);
// - a filter without a limit gets every stored event, whatever the relay's own
//   cap on one answer: after the relay's end of stored events, that relay's
//   subscription asks
//   again for what is older than the oldest it was given (`until`), page after
//   page, until a page brings nothing new; the live part stays open meanwhile.
//   Gift wraps carry random times of the last two days, so a capped answer
//   (the newest N wraps) would miss random messages, not the oldest ones;
// - an event reaches a subscriber only after it matched the filter and its id
//   and signature verified, and an id is marked as seen only then, so a forged
//   copy from one relay cannot hide the genuine copy from another;
// - concurrent publications of one event to one relay share one answer;
// - connections that no operation uses and that lie outside the kept set are
//   closed;
// - nothing is written to the console: diagnostics go to the logger, and never
//   with event contents.
import { verifyEvent, type Event } from "nostr-tools/pure";
import { matchFilter, type Filter } from "nostr-tools/filter";
import { logger } from "../vault/logger";

export interface PoolTiming {
  /** Longest wait for a connection to open. */
  connectTimeoutMs: number;
  /** Longest time a connection attempt goes on after its callers stopped waiting (at least `connectTimeoutMs`). */
  slowOpenMs?: number;
  /** Longest wait for a relay's OK to a publication, or for its end of stored events. */
  answerTimeoutMs: number;
  /** Silence on an open connection after which the relay is asked whether it is still there. */
  keepAliveIdleMs: number;
  /** Longest wait for any answer to that question before the connection counts as dead. */
  keepAliveTimeoutMs: number;
  /** First delay before opening a dropped connection again; doubled per failed attempt. */
  reconnectBaseMs: number;
  /** Longest delay between attempts. */
  reconnectMaxMs: number;
  /** Longest delay between attempts for a relay of the kept set (the user's own relays). */
  keptReconnectMaxMs: number;
  /** A connection that stayed open this long starts its backoff afresh when it drops. */
  stableMs: number;
}

export const DEFAULT_TIMING: PoolTiming = {
  connectTimeoutMs: 3000,
  slowOpenMs: 30_000,
  answerTimeoutMs: 4400,
  keepAliveIdleMs: 30_000,
  keepAliveTimeoutMs: 10_000,
  reconnectBaseMs: 1000,
  reconnectMaxMs: 60_000,
  keptReconnectMaxMs: 5000,
  stableMs: 10_000,
};

/** A relay's answer that it did not take an event (its OK false), with the relay's reason. */
export class RelayRefusal extends Error {
  constructor(reason: string) {
    super(reason);
    this.name = "RelayRefusal";
  }
}

/** Ids of accepted events remembered per relay. */
const ACCEPTED_KEPT = 2000;
/** Seen ids kept per subscription; the oldest leave first. */
export const DEFAULT_SEEN_LIMIT = 20_000;
/** Pages of older stored events asked of one relay after one answer, at most (a hostile relay could go on for ever). */
export const MAX_STORED_PAGES = 1000;

export interface PoolOptions {
  timing?: Partial<PoolTiming>;
  seenLimit?: number;
  /** Pages of older stored events asked of one relay after one answer (`MAX_STORED_PAGES`). */
  maxStoredPages?: number;
}

// The subset of the page's WebSocket that the pool uses.
interface Socket {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  terminate?: () => void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
}
type SocketConstructor = new (url: string) => Socket;

let socketImpl: SocketConstructor | undefined;

/** Replaces the page's WebSocket (Node has none before version 22). */
export function useWebSocketImplementation(impl: unknown): void {
  socketImpl = impl as SocketConstructor;
}

function socketConstructor(): SocketConstructor {
  const impl = socketImpl ?? (globalThis as { WebSocket?: unknown }).WebSocket;
  if (!impl) throw new Error("no WebSocket implementation");
  return impl as SocketConstructor;
}

/**
 * The one form of a relay URL under which its connection is kept, or null for
 * a text that is no WebSocket URL. A missing scheme means wss; http and https
 * map to ws and wss; repeated slashes collapse, a trailing one, the default
 * port and the fragment go, the query is sorted. User names and passwords are
 * refused.
 */
export function normalizeRelayUrl(value: unknown): string | null {
  if (typeof value !== "string" || value.trim() === "") return null;
  let text = value.trim();
  if (!text.includes("://")) text = "wss://" + text;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol === "http:") url.protocol = "ws:";
  else if (url.protocol === "https:") url.protocol = "wss:";
  if (url.protocol !== "ws:" && url.protocol !== "wss:") return null;
  if (url.hostname === "" || url.username !== "" || url.password !== "") return null;
  url.pathname = url.pathname.replace(/\/+/g, "/");
  if (url.pathname.endsWith("/")) url.pathname = url.pathname.slice(0, -1);
  if ((url.port === "80" && url.protocol === "ws:") || (url.port === "443" && url.protocol === "wss:")) url.port = "";
  url.searchParams.sort();
  url.hash = "";
  return url.toString();
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// Relay-supplied texts are logged cut short: they are not ours.
function clip(text: unknown, max = 200): string {
  const s = String(text);
  return s.length > max ? s.slice(0, max) + "…" : s;
}

/** Runs a caller's handler; a throw or a rejected promise goes to the logger, without the event. */
export function guarded(what: string, run: () => unknown): void {
  try {
    const result = run();
    if (result && typeof (result as Promise<unknown>).then === "function") {
      (result as Promise<unknown>).then(undefined, (error: unknown) => logger.error(what, errorText(error)));
    }
  } catch (error) {
    logger.error(what, errorText(error));
  }
}

interface PendingPublish {
  promise: Promise<string>;
  resolve(message: string): void;
  reject(error: Error): void;
  timer?: ReturnType<typeof setTimeout>;
  /** The event went out on the connection. */
  sent?: boolean;
}

/** The answer of a publication withdrawn before it went out. */
export const WITHDRAWN = "withdrawn before it was sent";

/**
 * The reading of one relay's stored events for a part, page by page. Relays
 * give the newest events first and cut an answer at a cap of their own; each
 * page asks for those not newer than the oldest given so far (`until` is
 * inclusive, so events of that second that the cut left out come too).
 */
interface StoredPages {
  /** The REQ whose answer is being read: the subscription's own first, then each page's. */
  reqId: string;
  /** The filter of that REQ. */
  filter: Filter;
  /** The lowest `created_at` among the events given so far. */
  floor: number;
  /** Ids given so far with that `created_at`. */
  atFloor: Set<string>;
  /** Events in the answer being read, and those among them not given before. */
  got: number;
  fresh: number;
  pages: number;
}

/** One subscription's part on one relay. */
interface RelaySub {
  readonly id: string;
  readonly filter: Filter;
  /** Without a limit in the filter, the stored events are read page by page. */
  readonly paged: boolean;
  stored?: StoredPages;
  /** Asked again after every reconnection; otherwise it ends with its connection. */
  readonly persistent: boolean;
  /** A REQ for it went out on the current socket. */
  requested: boolean;
  /** The relay ended it with CLOSED; a persistent one is asked again after a pause. */
  refusals: number;
  retryTimer?: ReturnType<typeof setTimeout>;
  eoseTimer?: ReturnType<typeof setTimeout>;
  /** Takes an event the relay sent for a REQ of this part with that filter; gives it back when it is a valid match. */
  onEvent(event: unknown, filter: Filter): Event | null;
  /** A REQ for it went out: the relay hands over its stored events again. */
  onRequest(): void;
  /** End of stored events, or the wait for it is over. */
  onEose(): void;
  /** Its connection dropped or the relay refused it; nothing comes from it until it is asked again. */
  onDown(): void;
  /** This part ended for good (a one-shot part whose connection failed or dropped, or the pool closed it). */
  onEnd(reason: string): void;
}

/** What a connection tells its pool about itself. */
interface ConnectionEvents {
  /** Whether its relay is one of the kept set. */
  kept(url: string): boolean;
  /** It opened. */
  opened(conn: Connection): void;
  /** It opened, dropped, or an attempt failed. */
  changed(): void;
}
const NO_EVENTS: ConnectionEvents = { kept: () => false, opened: () => {}, changed: () => {} };

/**
 * The kept relays' connections: how many are open, and how many are down
 * (dropped or failed, waiting for their next attempt); those still opening
 * count as neither.
 */
export interface PoolStatus {
  open: number;
  down: number;
}

let serial = 0;
const nextId = (prefix: string) => `${prefix}${(++serial).toString(36)}`;
const PROBE_FILTER = JSON.stringify({ ids: ["0".repeat(64)], limit: 1 });

class Connection {
  private socket?: Socket;
  private opening?: Promise<void>;
  private cancelOpening?: (reason: string) => void;
  private openedAt = 0;
  private lastHeard = 0;
  private keepAliveTimer?: ReturnType<typeof setTimeout>;
  private probe?: { id: string; timer: ReturnType<typeof setTimeout> };
  private reconnectTimer?: ReturnType<typeof setTimeout>;
  private attempts = 0;
  /** An attempt failed or the connection dropped, and it has not been open since. */
  private failedSinceOpen = false;
  private readonly publishes = new Map<string, PendingPublish>();
  /** Ids of events this relay took after their answer wait; the oldest leave first. */
  private readonly accepted = new Set<string>();
  private dead = false;
  readonly subs = new Map<string, RelaySub>();
  /** Parts by the REQ id of the page of stored events they are reading. */
  private readonly pages = new Map<string, RelaySub>();
  /** Operations holding the connection (subscription parts and pending publications). */
  users = 0;
  /** Told each time the connection opens. */
  onOpened?: (url: string) => void;

  constructor(
    readonly url: string,
    private readonly timing: PoolTiming,
    private readonly idle: (conn: Connection) => void,
    private readonly maxStoredPages = MAX_STORED_PAGES,
    private readonly events: ConnectionEvents = NO_EVENTS,
  ) {}

  get isOpen(): boolean {
    return this.socket !== undefined && this.opening === undefined;
  }

  /**
   * Opens the connection, or joins the attempt under way; the caller waits at
   * most the connection wait. The attempt itself goes on up to `slowOpenMs`,
   * so that a slow road (a Tor circuit of seconds per round trip) opens in the
   * end, and what waits for it (the outbox, the subscriptions) goes on then.
   */
  open(): Promise<void> {
    if (this.dead) return Promise.reject(new Error("connection closed"));
    if (this.isOpen) return Promise.resolve();
    const attempt = this.opening ?? this.startOpening();
    return new Promise<void>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("connection timed out")), this.timing.connectTimeoutMs);
      attempt.then(
        () => {
          clearTimeout(timer);
          resolve();
        },
        (error: unknown) => {
          clearTimeout(timer);
          reject(error instanceof Error ? error : new Error(errorText(error)));
        },
      );
    });
  }

  private startOpening(): Promise<void> {
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = undefined;
    let resolve!: () => void;
    let reject!: (error: Error) => void;
    const attempt = new Promise<void>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    this.opening = attempt;
    let socket: Socket | undefined;
    let settled = false;
    const fail = (reason: string) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      clearTimeout(soft);
      this.discard(socket);
      if (this.socket === socket) this.socket = undefined;
      if (this.opening === attempt) this.opening = undefined;
      this.cancelOpening = undefined;
      reject(new Error(reason));
      this.afterFailure(reason);
    };
    attempt.catch(() => undefined);
    const slowMs = this.timing.slowOpenMs ?? 0;
    const timer = setTimeout(() => fail("connection timed out"), Math.max(this.timing.connectTimeoutMs, slowMs));
    // Past the connection wait the subscriptions hear of a failure as
    // before, while the socket may still open and serve them then.
    const soft =
      slowMs > this.timing.connectTimeoutMs
        ? setTimeout(() => {
            if (!settled) this.afterFailure("connection timed out");
          }, this.timing.connectTimeoutMs)
        : undefined;
    this.cancelOpening = fail;
    try {
      socket = new (socketConstructor())(this.url);
    } catch (error) {
      fail(errorText(error));
      return attempt;
    }
    const opened = socket;
    this.socket = opened;
    opened.onerror = () => fail("connection failed");
    opened.onclose = () => fail("connection closed");
    opened.onmessage = (ev) => this.receive(ev.data);
    opened.onopen = () => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      clearTimeout(soft);
      this.opening = undefined;
      this.cancelOpening = undefined;
      this.openedAt = this.lastHeard = Date.now();
      this.failedSinceOpen = false;
      opened.onerror = () => this.drop("connection error");
      opened.onclose = () => this.drop("connection closed");
      this.scheduleKeepAlive();
      for (const sub of [...this.subs.values()]) this.request(sub);
      resolve();
      this.events.changed();
      this.events.opened(this);
      this.onOpened?.(this.url);
    };
    return attempt;
  }

  private discard(socket: Socket | undefined): void {
    if (!socket) return;
    // No-op handlers rather than none: some implementations raise an error
    // event with no listener as an uncaught exception.
    const ignore = () => {};
    socket.onopen = socket.onmessage = socket.onclose = socket.onerror = ignore;
    try {
      if (socket.terminate) socket.terminate();
      else socket.close();
    } catch {
      // already closed
    }
  }

  private send(message: string): boolean {
    if (!this.isOpen) return false;
    try {
      this.socket!.send(message);
      return true;
    } catch {
      return false;
    }
  }

  private request(sub: RelaySub): void {
    clearTimeout(sub.retryTimer);
    sub.retryTimer = undefined;
    this.endPages(sub);
    if (!this.send(`["REQ",${JSON.stringify(sub.id)},${JSON.stringify(sub.filter)}]`)) return;
    sub.requested = true;
    sub.onRequest();
    if (sub.paged) {
      sub.stored = { reqId: sub.id, filter: sub.filter, floor: Infinity, atFloor: new Set(), got: 0, fresh: 0, pages: 0 };
    }
    clearTimeout(sub.eoseTimer);
    sub.eoseTimer = setTimeout(() => sub.onEose(), this.timing.answerTimeoutMs);
  }

  /** An event given in answer to the REQ `reqId` of this relay's subscription: counted while its stored events are read. */
  private storedEvent(sub: RelaySub, reqId: string, raw: unknown): void {
    const stored = sub.stored?.reqId === reqId ? sub.stored : undefined;
    const event = sub.onEvent(raw, stored ? stored.filter : sub.filter);
    if (!stored || !event || typeof event.created_at !== "number") return;
    // An answer still coming is not late: the wait for it runs from its last
    // event. (A long answer takes the page's own time to check and unwrap;
    // ending the stored events meanwhile would hand the rest over as live,
    // after newer ones were processed.)
    clearTimeout(sub.eoseTimer);
    sub.eoseTimer = setTimeout(() => sub.onEose(), this.timing.answerTimeoutMs);
    stored.got++;
    if (event.created_at < stored.floor) {
      stored.floor = event.created_at;
      stored.atFloor = new Set([event.id]);
      stored.fresh++;
    } else if (event.created_at === stored.floor) {
      if (!stored.atFloor.has(event.id)) {
        stored.atFloor.add(event.id);
        stored.fresh++;
      }
    } else if (stored.reqId === sub.id) {
      // Newer than the floor: only the first answer holds such events.
      stored.fresh++;
    }
  }

  /**
   * The relay ended an answer of stored events for its subscription: the next
   * page is asked for, or the subscription has every stored event and says so. A page that
   * brought nothing new but events of the floor's second (more of them than the
   * relay gives at once) moves on to the second before it.
   */
  private storedEnd(sub: RelaySub): void {
    clearTimeout(sub.eoseTimer);
    const stored = sub.stored;
    if (!stored) {
      sub.onEose();
      return;
    }
    if (stored.reqId !== sub.id) {
      this.pages.delete(stored.reqId);
      this.send(`["CLOSE",${JSON.stringify(stored.reqId)}]`);
    }
    const until = stored.fresh > 0 ? stored.floor : stored.floor - 1;
    const since = typeof sub.filter.since === "number" ? sub.filter.since : 0;
    if (stored.got === 0 || !Number.isFinite(until) || until < Math.max(since, 0)) {
      this.finishStored(sub);
      return;
    }
    if (stored.pages >= this.maxStoredPages) {
      logger.warn("[RelayPool] Stopped reading stored events after", stored.pages, "pages from", this.url);
      this.finishStored(sub);
      return;
    }
    stored.pages++;
    stored.reqId = `${sub.id}.${stored.pages.toString(36)}`;
    stored.filter = { ...sub.filter, until };
    stored.got = stored.fresh = 0;
    if (!this.send(`["REQ",${JSON.stringify(stored.reqId)},${JSON.stringify(stored.filter)}]`)) {
      this.finishStored(sub);
      return;
    }
    this.pages.set(stored.reqId, sub);
    sub.eoseTimer = setTimeout(() => sub.onEose(), this.timing.answerTimeoutMs);
  }

  private finishStored(sub: RelaySub): void {
    sub.stored = undefined;
    sub.onEose();
  }

  /** Forgets the page of stored events under way for this subscription; `sendClose` ends it at the relay too. */
  private endPages(sub: RelaySub, sendClose = false): void {
    const stored = sub.stored;
    sub.stored = undefined;
    if (!stored || stored.reqId === sub.id) return;
    this.pages.delete(stored.reqId);
    if (sendClose) this.send(`["CLOSE",${JSON.stringify(stored.reqId)}]`);
  }

  addSub(sub: RelaySub): void {
    this.subs.set(sub.id, sub);
    this.users++;
    if (this.isOpen) this.request(sub);
    else this.open().catch(() => {});
  }

  removeSub(sub: RelaySub, sendClose: boolean): void {
    if (this.subs.get(sub.id) !== sub) return;
    this.subs.delete(sub.id);
    clearTimeout(sub.retryTimer);
    clearTimeout(sub.eoseTimer);
    this.endPages(sub, sendClose && sub.requested);
    if (sendClose && sub.requested) this.send(`["CLOSE",${JSON.stringify(sub.id)}]`);
    this.release();
  }

  private release(): void {
    if (this.dead) return;
    this.users = Math.max(0, this.users - 1);
    if (!this.hasPersistent()) {
      clearTimeout(this.reconnectTimer);
      this.reconnectTimer = undefined;
    }
    if (this.users === 0) this.idle(this);
  }

  private hasPersistent(): boolean {
    for (const sub of this.subs.values()) if (sub.persistent) return true;
    return false;
  }

  publish(event: Event): Promise<string> {
    const existing = this.publishes.get(event.id);
    if (existing) return existing.promise;
    if (this.accepted.has(event.id)) return Promise.resolve("");
    const pending = {} as PendingPublish;
    pending.promise = new Promise<string>((resolve, reject) => {
      pending.resolve = resolve;
      pending.reject = reject;
    });
    this.publishes.set(event.id, pending);
    this.users++;
    const settle = () => {
      clearTimeout(pending.timer);
      if (this.publishes.get(event.id) === pending) {
        this.publishes.delete(event.id);
        this.release();
      }
    };
    pending.promise.then(settle, settle);
    this.open().then(
      () => {
        if (this.publishes.get(event.id) !== pending) return;
        if (!this.send(`["EVENT",${JSON.stringify(event)}]`)) {
          pending.reject(new Error("relay connection closed"));
          return;
        }
        pending.sent = true;
        pending.timer = setTimeout(() => pending.reject(new Error("publish timed out")), this.timing.answerTimeoutMs);
      },
      (error: unknown) => pending.reject(new Error("connection failure: " + errorText(error))),
    );
    return pending.promise;
  }

  /**
   * Withdraws a publication still waiting for the connection to open: it
   * never goes out on it, and fails with WITHDRAWN. One sent already stays.
   */
  withdraw(id: string): void {
    const pending = this.publishes.get(id);
    if (pending && !pending.sent) pending.reject(new Error(WITHDRAWN));
  }

  private receive(data: unknown): void {
    if (typeof data !== "string") return;
    this.lastHeard = Date.now();
    if (this.probe) {
      clearTimeout(this.probe.timer);
      this.send(`["CLOSE",${JSON.stringify(this.probe.id)}]`);
      this.probe = undefined;
      this.scheduleKeepAlive();
    }
    let message: unknown;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (!Array.isArray(message) || typeof message[1] !== "string") return;
    const [type, key] = message as [unknown, string];
    if (type === "EVENT") {
      const sub = this.subs.get(key) ?? this.pages.get(key);
      if (sub) this.storedEvent(sub, key, message[2]);
    } else if (type === "EOSE") {
      const sub = this.subs.get(key) ?? this.pages.get(key);
      if (!sub || (sub.stored ? sub.stored.reqId !== key : key !== sub.id)) return;
      if (key === sub.id) sub.refusals = 0;
      this.storedEnd(sub);
    } else if (type === "OK") {
      // An acceptance that comes after the answer wait is kept: publishing
      // the event again then completes at once rather than waiting for
      // another late answer.
      if (message[2] === true && !this.publishes.has(key) && /^[0-9a-f]{64}$/.test(key)) {
        this.accepted.add(key);
        if (this.accepted.size > ACCEPTED_KEPT) this.accepted.delete(this.accepted.values().next().value as string);
      }
      const pending = this.publishes.get(key);
      if (!pending) return;
      const text = typeof message[3] === "string" ? message[3] : "";
      if (message[2] === true) pending.resolve(text);
      else pending.reject(new RelayRefusal(text || "refused"));
    } else if (type === "CLOSED") {
      const paged = this.pages.get(key);
      if (paged) {
        // A page refused (too many subscriptions, say): the stored events of this round end here.
        logger.warn("[RelayPool] Page of stored events refused by", this.url, clip(message[2]));
        this.pages.delete(key);
        clearTimeout(paged.eoseTimer);
        this.finishStored(paged);
        return;
      }
      const sub = this.subs.get(key);
      if (!sub) return;
      logger.warn("[RelayPool] Subscription refused by", this.url, clip(message[2]));
      this.refused(sub, typeof message[2] === "string" ? message[2] : "closed by relay");
    } else if (type === "NOTICE") {
      logger.log("[RelayPool] Notice from", this.url, clip(key));
    }
  }

  /** Ends a one-shot part for good; a persistent one waits for the next connection. */
  private interrupt(sub: RelaySub, reason: string): void {
    if (this.subs.get(sub.id) !== sub) return;
    sub.requested = false;
    clearTimeout(sub.eoseTimer);
    clearTimeout(sub.retryTimer);
    this.endPages(sub, this.isOpen);
    sub.onDown();
    sub.onEose();
    if (sub.persistent) return;
    this.subs.delete(sub.id);
    sub.onEnd(reason);
    this.release();
  }

  private refused(sub: RelaySub, reason: string): void {
    this.interrupt(sub, reason);
    if (!sub.persistent || this.subs.get(sub.id) !== sub) return;
    const delay = this.backoff(sub.refusals++);
    sub.retryTimer = setTimeout(() => {
      if (this.subs.get(sub.id) === sub && this.isOpen) this.request(sub);
    }, delay);
  }

  private scheduleKeepAlive(): void {
    clearTimeout(this.keepAliveTimer);
    const due = this.lastHeard + this.timing.keepAliveIdleMs - Date.now();
    this.keepAliveTimer = setTimeout(() => {
      if (!this.isOpen || this.probe) return;
      if (Date.now() - this.lastHeard < this.timing.keepAliveIdleMs) {
        this.scheduleKeepAlive();
        return;
      }
      const id = nextId("ka:");
      // The final check waits one more turn of the event loop: after a long
      // synchronous task (mining a wrap) the answer may be queued behind the timer.
      const expire = () => setTimeout(() => this.probe?.id === id && this.drop("no answer to keep-alive"), 0);
      this.probe = { id, timer: setTimeout(expire, this.timing.keepAliveTimeoutMs) };
      this.send(`["REQ",${JSON.stringify(id)},${PROBE_FILTER}]`);
    }, Math.max(0, due));
  }

  /** The open connection is gone: settle what waited on it and, for live subscriptions, open it again. */
  drop(reason: string): void {
    if (!this.isOpen) return;
    const lived = Date.now() - this.openedAt;
    this.discard(this.socket);
    this.socket = undefined;
    this.stopTimers();
    logger.warn("[RelayPool] Connection lost:", this.url, reason);
    if (lived >= this.timing.stableMs) this.attempts = 0;
    for (const pending of [...this.publishes.values()]) pending.reject(new Error("relay connection closed"));
    this.afterFailure(reason);
  }

  private afterFailure(reason: string): void {
    this.failedSinceOpen = true;
    for (const sub of [...this.subs.values()]) this.interrupt(sub, reason);
    this.scheduleReconnect();
    this.events.changed();
  }

  private backoff(attempt: number, max = this.timing.reconnectMaxMs): number {
    const ceiling = Math.min(max, this.timing.reconnectBaseMs * 2 ** Math.min(attempt, 30));
    return Math.round(ceiling * (0.5 + Math.random() * 0.5));
  }

  /** Down: not open, and either no attempt under way or one failed since it was last open (closed for good included). */
  get isDown(): boolean {
    if (this.dead) return true;
    if (this.isOpen) return false;
    return this.failedSinceOpen || this.opening === undefined;
  }

  /** A connection waiting for its next attempt makes it now. */
  retryNow(): void {
    if (this.dead || !this.reconnectTimer) return;
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = undefined;
    if (this.hasPersistent()) this.open().catch(() => {});
  }

  private scheduleReconnect(): void {
    if (this.dead || this.reconnectTimer || !this.hasPersistent()) return;
    const max = this.events.kept(this.url) ? Math.min(this.timing.keptReconnectMaxMs, this.timing.reconnectMaxMs) : this.timing.reconnectMaxMs;
    const delay = this.backoff(this.attempts++, max);
    logger.log("[RelayPool] Reconnecting to", this.url, "in", delay, "ms");
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = undefined;
      if (this.hasPersistent()) this.open().catch(() => {});
    }, delay);
  }

  private stopTimers(): void {
    clearTimeout(this.keepAliveTimer);
    this.keepAliveTimer = undefined;
    if (this.probe) clearTimeout(this.probe.timer);
    this.probe = undefined;
  }

  /** Closes for good: every part and publication on it ends, nothing reconnects. */
  shutdown(reason: string): void {
    if (this.dead) return;
    this.dead = true;
    const subs = [...this.subs.values()];
    this.subs.clear();
    this.pages.clear();
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = undefined;
    this.cancelOpening?.(reason);
    for (const sub of subs) {
      clearTimeout(sub.eoseTimer);
      clearTimeout(sub.retryTimer);
      this.endPages(sub, true);
      if (sub.requested) this.send(`["CLOSE",${JSON.stringify(sub.id)}]`);
      sub.onEose();
      sub.onEnd(reason);
    }
    for (const pending of [...this.publishes.values()]) pending.reject(new Error(reason));
    this.publishes.clear();
    this.users = 0;
    this.stopTimers();
    this.discard(this.socket);
    this.socket = undefined;
  }
}

/**
 * Rounds of stored events. The first begins with the subscription. Another
 * begins when a relay asks again (after a reconnection or a refusal) while no
 * relay of the subscription is caught up, that is, has handed over its stored
 * events on a connection still open: what was sent in between then comes only
 * among the stored events, page by page, in no useful order. A round ends
 * when its first relay is caught up (its end of stored events, for a filter
 * without a limit that of its last page, or its answer wait passed), or when
 * no relay is reading any more.
 */
export interface StoredRounds {
  /** A later round begins (never called for the first). */
  onCatchUp?(): void;
  /** The round ended: from now on each event comes as it is sent, or as one relay's late copy. */
  onCaughtUp?(): void;
}

export interface SubscribeHandlers extends StoredRounds {
  onEvent(event: Event): void;
  /**
   * Once: every relay has sent its end of stored events (for a filter without
   * a limit, that of its last page), let an answer wait pass, or failed.
   */
  onEose?(): void;
}

export interface PoolSubscription {
  close(): void;
}

/** A bounded set that forgets its oldest members first. */
class SeenIds {
  private readonly ids = new Set<string>();
  constructor(private readonly limit: number) {}
  has(id: string): boolean {
    return this.ids.has(id);
  }
  add(id: string): void {
    this.ids.add(id);
    if (this.ids.size > this.limit) this.ids.delete(this.ids.values().next().value as string);
  }
}

export class RelayPool {
  private readonly connections = new Map<string, Connection>();
  private kept = new Set<string>();
  private readonly statusListeners = new Set<(status: PoolStatus) => void>();
  private lastStatus: PoolStatus = { open: 0, down: 0 };
  readonly timing: PoolTiming;
  readonly seenLimit: number;
  readonly maxStoredPages: number;

  constructor(options: PoolOptions = {}) {
    this.timing = { ...DEFAULT_TIMING, ...options.timing };
    this.seenLimit = Math.max(1, options.seenLimit ?? DEFAULT_SEEN_LIMIT);
    this.maxStoredPages = Math.max(0, options.maxStoredPages ?? MAX_STORED_PAGES);
  }

  /** The relays whose connections stay open while unused; others close when their last operation ends. */
  keep(urls: readonly string[]): void {
    this.kept = new Set(urls.map(normalizeRelayUrl).filter((u): u is string => u !== null));
    for (const conn of [...this.connections.values()]) if (conn.users === 0) this.idle(conn);
    this.statusChanged();
  }

  private readonly connectionEvents: ConnectionEvents = {
    kept: (url) => this.kept.has(url),
    // A connection that opens shows the road is back: every other one that
    // waits for its next attempt makes it now.
    opened: (conn) => {
      for (const other of [...this.connections.values()]) if (other !== conn) other.retryNow();
    },
    changed: () => this.statusChanged(),
  };

  /** The kept relays' connections now (every connection's when nothing is kept). */
  status(): PoolStatus {
    const conns = [...this.connections.values()];
    const counted = this.kept.size > 0 ? conns.filter((c) => this.kept.has(c.url)) : conns;
    return { open: counted.filter((c) => c.isOpen).length, down: counted.filter((c) => c.isDown).length };
  }

  /** Calls `listener` with the status each time it changes; gives its removal. */
  onStatus(listener: (status: PoolStatus) => void): () => void {
    this.statusListeners.add(listener);
    return () => void this.statusListeners.delete(listener);
  }

  private statusChanged(): void {
    const now = this.status();
    if (now.open === this.lastStatus.open && now.down === this.lastStatus.down) return;
    this.lastStatus = now;
    for (const listener of [...this.statusListeners]) guarded("[RelayPool] Status listener failed:", () => listener(now));
  }

  /** Every connection that waits for its next attempt makes it now (the road is back: Tor came up again, say). */
  reconnectNow(): void {
    for (const conn of [...this.connections.values()]) conn.retryNow();
  }

  private readonly openListeners = new Set<(url: string) => void>();
  private opened = (url: string): void => {
    for (const listener of [...this.openListeners]) guarded("[RelayPool] Open listener failed:", () => listener(url));
  };

  /** Calls `listener` each time a connection to a relay opens; gives its removal. */
  onConnectionOpen(listener: (url: string) => void): () => void {
    this.openListeners.add(listener);
    return () => this.openListeners.delete(listener);
  }

  private idle = (conn: Connection): void => {
    if (conn.users > 0 || this.kept.has(conn.url)) return;
    if (this.connections.get(conn.url) === conn) this.connections.delete(conn.url);
    conn.shutdown("connection no longer used");
  };

  private connection(url: string): Connection {
    let conn = this.connections.get(url);
    if (!conn) {
      conn = new Connection(url, this.timing, this.idle, this.maxStoredPages, this.connectionEvents);
      conn.onOpened = this.opened;
      this.connections.set(url, conn);
    }
    return conn;
  }

  /** URLs of the connections the pool holds now, open or not. */
  connectedUrls(): string[] {
    return [...this.connections.values()].filter((c) => c.isOpen).map((c) => c.url);
  }

  /** Opens (or reuses) the connection to one relay, within the connection wait. */
  async ensureRelay(url: string): Promise<void> {
    const normal = normalizeRelayUrl(url);
    if (!normal) throw new Error("invalid relay URL");
    const conn = this.connection(normal);
    try {
      await conn.open();
    } finally {
      if (conn.users === 0) this.idle(conn);
    }
  }

  /** Withdraws the event's publications still waiting for their connections (see Connection.withdraw). */
  withdraw(eventId: string): void {
    for (const conn of this.connections.values()) conn.withdraw(eventId);
  }

  /** One outcome per URL, in order: the relay's message on acceptance, its error otherwise. */
  publish(urls: readonly string[], event: Event): Promise<string>[] {
    const done = new Set<string>();
    return urls.map((url) => {
      const normal = normalizeRelayUrl(url);
      if (!normal) {
        logger.warn("[RelayPool] Skipping invalid relay URL:", clip(url));
        return Promise.reject(new Error("invalid relay URL"));
      }
      if (done.has(normal)) return Promise.reject(new Error("duplicate url"));
      done.add(normal);
      return this.connection(normal).publish(event);
    });
  }

  /**
   * Sends one filter to every relay. A persistent subscription lives until it
   * is closed, through drops and reconnections; a one-shot one ends on each
   * relay with its connection.
   */
  subscribe(urls: readonly string[], filter: Filter, handlers: SubscribeHandlers, persistent = true): PoolSubscription {
    const seen = new SeenIds(this.seenLimit);
    const parts: { conn: Connection; sub: RelaySub }[] = [];
    const pending = new Set<string>();
    let eosed = false;
    let closed = false;
    const partEose = (id: string) => {
      if (!pending.delete(id) || eosed || pending.size > 0) return;
      eosed = true;
      if (handlers.onEose) guarded("[RelayPool] End-of-stored-events handler failed:", () => handlers.onEose!());
    };
    // Each part's reading of its relay's stored events, for the rounds.
    const reading = new Map<string, "reading" | "caughtUp" | "down">();
    let round = true;
    const endRound = () => {
      if (!round || closed) return;
      round = false;
      if (handlers.onCaughtUp) guarded("[RelayPool] Caught-up handler failed:", () => handlers.onCaughtUp!());
    };
    const partRequested = (id: string) => {
      reading.set(id, "reading");
      if (round || closed || [...reading.values()].includes("caughtUp")) return;
      round = true;
      if (handlers.onCatchUp) guarded("[RelayPool] Catch-up handler failed:", () => handlers.onCatchUp!());
    };
    const partStored = (id: string) => {
      if (reading.get(id) !== "reading") return;
      reading.set(id, "caughtUp");
      endRound();
    };
    const partDown = (id: string) => {
      reading.set(id, "down");
      if (![...reading.values()].includes("reading")) endRound();
    };
    // An event of one relay's answer under `filter` (the subscription's own, or a page's
    // of stored events): handed on once, after it matched and verified. A repeat
    // of one handed on already is given back too, as the relay did give it.
    const deliver = (filter: Filter, raw: unknown): Event | null => {
      if (closed || typeof raw !== "object" || raw === null) return null;
      const event = raw as Event;
      if (typeof event.id !== "string") return null;
      try {
        if (!matchFilter(filter, event)) return null;
        if (seen.has(event.id)) return event;
        if (!verifyEvent(event)) return null;
      } catch {
        return null;
      }
      seen.add(event.id);
      guarded("[RelayPool] Event handler failed:", () => handlers.onEvent(event));
      return event;
    };

    const normals: string[] = [];
    for (const url of urls) {
      const normal = normalizeRelayUrl(url);
      if (!normal) logger.warn("[RelayPool] Skipping invalid relay URL:", clip(url));
      else if (!normals.includes(normal)) normals.push(normal);
    }
    for (const url of normals) {
      const conn = this.connection(url);
      const sub: RelaySub = {
        id: nextId(persistent ? "sub:" : "q:"),
        filter: { ...filter },
        paged: filter.limit === undefined,
        persistent,
        requested: false,
        refusals: 0,
        onEvent: (raw, answerFilter) => deliver(answerFilter, raw),
        onRequest: () => partRequested(sub.id),
        onEose: () => {
          partStored(sub.id);
          partEose(sub.id);
        },
        onDown: () => partDown(sub.id),
        onEnd: () => {
          partDown(sub.id);
          partEose(sub.id);
        },
      };
      pending.add(sub.id);
      reading.set(sub.id, "reading");
      parts.push({ conn, sub });
    }
    if (normals.length === 0) {
      eosed = true;
      round = false;
      if (handlers.onCaughtUp) queueMicrotask(() => guarded("[RelayPool] Caught-up handler failed:", () => handlers.onCaughtUp!()));
      if (handlers.onEose) queueMicrotask(() => guarded("[RelayPool] End-of-stored-events handler failed:", () => handlers.onEose!()));
    }
    for (const { conn, sub } of parts) conn.addSub(sub);

    return {
      close: () => {
        if (closed) return;
        closed = true;
        for (const { conn, sub } of parts) conn.removeSub(sub, true);
      },
    };
  }

  /**
   * A one-shot query: asks every relay for the filter with limit 1, waits until
   * each has ended, and gives the event with the highest `created_at` (the
   * first to arrive among equals), or null; null too when `signal` aborts it
   * first. Never fails.
   */
  query(urls: readonly string[], filter: Filter, signal?: AbortSignal): Promise<Event | null> {
    return new Promise((resolve) => {
      let best: Event | null = null;
      let sub: PoolSubscription | undefined;
      let finished = false;
      const finish = () => {
        if (finished) return;
        finished = true;
        signal?.removeEventListener("abort", abandon);
        sub?.close();
        resolve(best);
      };
      // An abandoned query gives nothing, whatever came so far.
      const abandon = () => {
        best = null;
        finish();
      };
      if (signal?.aborted) return resolve(null);
      signal?.addEventListener("abort", abandon);
      sub = this.subscribe(
        urls,
        { ...filter, limit: 1 },
        {
          onEvent: (event) => {
            if (!best || event.created_at > best.created_at) best = event;
          },
          onEose: finish,
        },
        false,
      );
      if (finished) sub.close();
    });
  }

  /** Closes the connections to these relays; what ran on them ends. */
  close(urls: readonly string[]): void {
    for (const url of urls) {
      const normal = normalizeRelayUrl(url);
      const conn = normal ? this.connections.get(normal) : undefined;
      if (!conn) continue;
      this.connections.delete(conn.url);
      conn.shutdown("relay connection closed by us");
    }
    this.statusChanged();
  }

  /** Closes every connection. */
  closeAll(): void {
    this.close([...this.connections.keys()]);
  }
}
