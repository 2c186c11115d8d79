// The order in which incoming events are processed. Events are processed one
// at a time. Among those waiting, the one written earliest (its own
// `created_at`, then arrival) goes first: relays hand out stored gift wraps
// newest wrap first, and wraps carry randomised times, so a backlog arrives
// shuffled, while the MLS group reads a sender's messages only within a
// bounded distance (256 generations) of the order they were written in, and a
// Welcome is best joined before the messages it opens. So the stored events
// of a round (a start, or a reconnection after every relay of a subscription
// was lost) are first gathered and then processed in the order they were
// written. A round of a subscription ends when its first relay has handed
// over all it keeps: what other relays still bring is mostly copies, and the
// rest reads in whatever order it comes, as the group keeps the keys of a
// sender's skipped generations that far back; so a slow relay holds nothing,
// and a live event waits at most for the first relay's pages. (The order
// shown does not rest on this: a message is stored with its sender
// generation, see chatMessages.ts.)
//
// The events waiting are taken in batches of at most `BATCH_MAX_EVENTS`: each
// is processed (its row stored), then the batch's end is handed to the
// processor (which writes the MLS state once for the whole batch) and waited
// for before the next batch is taken. A live event alone is a batch of one.
import type { Logger } from "../vault/logger";
import { errorText, type IncomingEvent } from "./incomingEvent";

/**
 * The stored events of a round are gathered for at most this long: the relay
 * service says when a subscription's first relay has handed over all it keeps
 * (it reads them page by page, one round trip each, and gives up on a relay
 * that does not answer in time), and the processing waits for every
 * subscription of the round, never longer.
 */
export const BACKLOG_MAX_MS = 20_000;

/** Most events processed before the batch's end is handed over. */
export const BATCH_MAX_EVENTS = 64;

/**
 * An event whose processing failed for a passing reason (the disk is full)
 * is held and tried again after this long, then twice as long each time up
 * to `HELD_RETRY_MAX_MS`, until it goes through.
 */
export const HELD_RETRY_MS = 2_000;
export const HELD_RETRY_MAX_MS = 30_000;

/** One subscription's rounds of stored events. */
export interface StoredRound {
  /** Its stored events come (again): events are gathered until `end`. */
  begin(): void;
  /** It has handed over what its relays keep, or the wait for that is over. */
  end(): void;
}

export interface Waiting {
  event: IncomingEvent;
  privateKey: string;
  arrival: number;
  /** The event's own `created_at` (0 when it has none). */
  time: number;
}

export class IncomingQueue {
  /**
   * Events taken and not yet processed, from `waitingHead` on, kept in
   * processing order: earliest written first, then order of arrival.
   */
  private waiting: Waiting[] = [];
  private waitingHead = 0;
  private arrivals = 0;
  private draining = false;
  private idleWaiters: (() => void)[] = [];
  /** While true, events are collected and not processed: a round's stored events are still coming. */
  private gathering = false;
  private gatherTimer: ReturnType<typeof setTimeout> | undefined;
  /** Subscriptions of the current start whose round has begun and not ended. */
  private readonly outstanding = new Set<number>();
  private starts = 0;
  /** Waiting for the current start's first batch (or for a gathering that found nothing). */
  private firstBatchWaiters: (() => void)[] = [];
  private firstBatchDue = false;

  /** Events whose processing failed for a passing reason, to be tried again. */
  private held: Waiting[] = [];
  private heldTimer: ReturnType<typeof setTimeout> | undefined;
  private heldDelay = HELD_RETRY_MS;

  constructor(
    private readonly process: (event: IncomingEvent, privateKey: string) => Promise<void>,
    private readonly log: Logger,
    /** Called after each batch; the next batch waits for it. */
    private readonly batchEnd: () => Promise<void> = async () => undefined,
    /** Whether a failure is a passing one, after which the event is tried again (not dropped). */
    private readonly passing: (error: unknown) => boolean = () => false,
  ) {}

  /** Events held after a passing failure, waiting for their next try. */
  get heldCount(): number {
    return this.held.length;
  }

  /**
   * A start of `parts` subscriptions: gives each its rounds. The caller
   * begins the first round of each (the start's stored events) before it
   * subscribes. Rounds of an earlier start count no more.
   */
  expectStored(parts: number): StoredRound[] {
    const start = ++this.starts;
    this.outstanding.clear();
    this.firstBatchDue = true;
    return Array.from({ length: parts }, (_, part) => ({
      begin: () => {
        if (start === this.starts) this.beginRound(part);
      },
      end: () => {
        if (start === this.starts) this.endRound(part);
      },
    }));
  }

  /** Completes when every event handed over so far has been processed. */
  whenIdle(): Promise<void> {
    if (!this.draining && this.waitingCount() === 0) return Promise.resolve();
    // Events gathered at a start are processed once the gathering ends.
    return new Promise((resolve) => this.idleWaiters.push(resolve));
  }

  /**
   * Completes once the current start's stored events are gathered and the
   * first batch of them is processed (at once when nothing was stored).
   */
  whenFirstBatch(): Promise<void> {
    if (!this.firstBatchDue) return Promise.resolve();
    return new Promise((resolve) => this.firstBatchWaiters.push(resolve));
  }

  /** The events still waiting, in processing order. */
  *waitingEvents(): IterableIterator<IncomingEvent> {
    for (let i = this.waitingHead; i < this.waiting.length; i++) yield this.waiting[i].event;
  }

  enqueue(event: IncomingEvent, privateKey: string): void {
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

  /**
   * Holds an event whose processing met a passing failure that it handled
   * itself (nothing was raised): it is tried again as a held event is.
   */
  retryLater(event: IncomingEvent, privateKey: string): void {
    this.hold({ event, privateKey, arrival: this.arrivals++, time: writtenAt(event) });
  }

  private beginRound(part: number): void {
    if (this.outstanding.has(part)) return;
    this.outstanding.add(part);
    if (this.gathering) return;
    this.gathering = true;
    clearTimeout(this.gatherTimer);
    this.gatherTimer = setTimeout(() => {
      if (!this.gathering) return;
      this.log.warn("[MessageSync] Stored events still coming after", BACKLOG_MAX_MS, "ms; processing what came");
      this.endGathering();
    }, BACKLOG_MAX_MS);
  }

  private endRound(part: number): void {
    if (!this.outstanding.delete(part)) return;
    if (this.outstanding.size === 0) this.endGathering();
  }

  /** Ends the gathering under way, if any: what waits is put in order and processed. */
  endGathering(): void {
    clearTimeout(this.gatherTimer);
    this.outstanding.clear();
    if (!this.gathering) return;
    this.gathering = false;
    const rest = this.waiting.slice(this.waitingHead).sort(processingOrder);
    this.waiting = rest;
    this.waitingHead = 0;
    if (this.waiting.length > 0 && !this.draining) {
      this.draining = true;
      void this.drain();
    } else if (!this.draining) {
      this.firstBatchDone();
    }
  }

  private firstBatchDone(): void {
    this.firstBatchDue = false;
    for (const resolve of this.firstBatchWaiters.splice(0)) resolve();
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

  /** Keeps an event for a later try; the tries back off while they fail. */
  private hold(item: Waiting): void {
    this.held.push(item);
    if (this.heldTimer !== undefined) return;
    this.heldTimer = setTimeout(() => {
      this.heldTimer = undefined;
      const again = this.held.splice(0);
      this.heldDelay = Math.min(this.heldDelay * 2, HELD_RETRY_MAX_MS);
      for (const w of again) {
        if (this.gathering) this.waiting.push(w);
        else this.insertWaiting(w);
      }
      if (!this.draining && !this.gathering && this.waitingCount() > 0) {
        this.draining = true;
        void this.drain();
      }
    }, this.heldDelay);
  }

  private async drain(): Promise<void> {
    // While gathering, nothing is taken: the stored events are not in order yet.
    for (;;) {
      let taken = 0;
      while (taken < BATCH_MAX_EVENTS) {
        const next = this.gathering ? undefined : this.takeWaiting();
        if (!next) break;
        taken++;
        try {
          await this.process(next.event, next.privateKey);
          this.heldDelay = HELD_RETRY_MS;
        } catch (error) {
          if (this.passing(error)) {
            this.log.warn("[MessageSync] Event held for a later try:", errorText(error));
            this.hold(next);
          } else {
            this.log.error("[MessageSync] Failed to process event:", errorText(error));
          }
        }
      }
      if (taken === 0) break;
      try {
        await this.batchEnd();
      } catch (error) {
        this.log.error("[MessageSync] Failed to end a batch:", errorText(error));
      }
      if (!this.gathering) this.firstBatchDone();
    }
    this.draining = false;
    // Events left waiting for a gathering's end are not idle yet.
    if (this.waitingCount() === 0) for (const resolve of this.idleWaiters.splice(0)) resolve();
  }
}

function writtenAt(event: IncomingEvent): number {
  return typeof event.created_at === "number" && Number.isFinite(event.created_at) ? event.created_at : 0;
}

/** Earliest written first; of the same second, the one that arrived first. */
function processingOrder(a: Waiting, b: Waiting): number {
  return a.time - b.time || a.arrival - b.arrival;
}
