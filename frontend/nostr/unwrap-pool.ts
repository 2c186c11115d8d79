// Opening gift wraps off the page's thread. Each wrap costs a key agreement
// with its one-time key (the seal's key with a known peer is kept, see
// `createConversationKeys`), so a backlog of a hundred wraps holds the page
// for a second or more; the pool opens them side by side on a few workers
// while the page goes on. Answers come back in any order; the caller keeps
// its own order (see `NostrService.subscribeWrapped`).
import type { Event } from "nostr-tools";
import { unwrapEvent, type UnwrapResult } from "./giftwrap";
import { logger } from "../vault/logger";
import { createConversationKeys } from "./nip44";

/** What the page asks of a worker: open this wrap with this secret key. */
export interface UnwrapRequest {
  id: number;
  wrap: Event;
  secretKey: Uint8Array;
}

/** A worker's answer: the opened layers, or why the wrap does not open. */
export type UnwrapAnswer = { id: number; opened: UnwrapResult } | { id: number; error: string };

export interface UnwrapWorkerPort {
  postMessage(message: UnwrapRequest): void;
  terminate(): void;
  onmessage: ((ev: { data: UnwrapAnswer }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
}

/** Opens one wrap where the caller runs (the pool's fallback). */
export type OpenHere = (wrap: Event, secretKey: Uint8Array) => UnwrapResult;

/** Most workers the pool starts. */
export const MAX_UNWRAP_WORKERS = 4;

/**
 * A worker that holds wraps and has answered none of them for this long is
 * taken for dead (a worker can end without an error event): the pool fails
 * over to the page's thread, so that a stuck worker never holds up the
 * messages after its wraps.
 */
export const UNWRAP_SILENCE_MS = 10_000;

interface Waiting {
  resolve(opened: UnwrapResult): void;
  reject(error: Error): void;
  wrap: Event;
  secretKey: Uint8Array;
  worker: number;
}

/**
 * A fixed set of workers made on first use, handed wraps in turn. When a
 * worker fails (it could not load, it died, or it went silent for
 * `UNWRAP_SILENCE_MS` while holding wraps), every worker is ended, the wraps
 * they had are opened here, and so is every later one: a wrap is never lost
 * to a broken worker.
 */
export class UnwrapPool {
  private workers: UnwrapWorkerPort[] = [];
  private waiting = new Map<number, Waiting>();
  private nextId = 1;
  private turn = 0;
  private broken = false;
  /** Per worker: when it last answered, or was first given a wrap after a quiet time. */
  private heard: number[] = [];
  private watch: ReturnType<typeof setInterval> | undefined;

  constructor(
    private readonly spawn: () => UnwrapWorkerPort,
    readonly size: number,
    private readonly openHere: OpenHere,
    private readonly clock: () => number = Date.now,
  ) {}

  /** True once a worker failed and wraps are opened on the caller's thread. */
  get fellBack(): boolean {
    return this.broken;
  }

  open(wrap: Event, secretKey: Uint8Array): Promise<UnwrapResult> {
    if (this.broken || !this.start()) return this.here(wrap, secretKey);
    const id = this.nextId++;
    const worker = this.turn++ % this.workers.length;
    if (![...this.waiting.values()].some((j) => j.worker === worker)) this.heard[worker] = this.clock();
    this.watchSilence();
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, wrap, secretKey, worker });
      try {
        this.workers[worker].postMessage({ id, wrap, secretKey });
      } catch {
        this.fail();
      }
    });
  }

  /** Starts the workers before the first wrap comes, so that it does not wait for them. */
  warm(): void {
    if (!this.broken) this.start();
  }

  /** Ends the workers; wraps still open are opened here. */
  close(): void {
    this.fail();
  }

  private here(wrap: Event, secretKey: Uint8Array): Promise<UnwrapResult> {
    try {
      return Promise.resolve(this.openHere(wrap, secretKey));
    } catch (error) {
      return Promise.reject(error instanceof Error ? error : new Error(String(error)));
    }
  }

  private start(): boolean {
    if (this.workers.length > 0) return true;
    try {
      for (let i = 0; i < Math.max(1, this.size); i++) {
        const w = this.spawn();
        w.onmessage = (ev) => this.answer(ev.data);
        w.onerror = () => this.fail();
        this.workers.push(w);
      }
      return true;
    } catch {
      this.fail();
      return false;
    }
  }

  /** While wraps wait, looks every second for a worker that went silent. */
  private watchSilence(): void {
    if (this.watch !== undefined) return;
    this.watch = setInterval(() => {
      if (this.waiting.size === 0) {
        clearInterval(this.watch);
        this.watch = undefined;
        return;
      }
      const now = this.clock();
      for (const job of this.waiting.values()) {
        if (now - (this.heard[job.worker] ?? now) >= UNWRAP_SILENCE_MS) {
          this.fail();
          return;
        }
      }
    }, 1000);
  }

  private answer(data: UnwrapAnswer): void {
    const job = data && typeof data === "object" ? this.waiting.get(data.id) : undefined;
    if (!job) return;
    this.heard[job.worker] = this.clock();
    this.waiting.delete(data.id);
    if ("opened" in data) job.resolve(data.opened);
    else job.reject(new Error(data.error));
  }

  private fail(): void {
    if (!this.broken && this.workers.length > 0) logger.warn("[NostrService] The unwrapping workers failed; gift wraps open on the page's thread");
    this.broken = true;
    for (const w of this.workers) {
      try {
        w.terminate();
      } catch {
        // already gone
      }
    }
    this.workers = [];
    clearInterval(this.watch);
    this.watch = undefined;
    const left = [...this.waiting.values()];
    this.waiting.clear();
    for (const job of left) this.here(job.wrap, job.secretKey).then(job.resolve, job.reject);
  }
}

/** Answers one request by opening the wrap with `open`; what a worker runs. */
export function answerUnwrap(request: UnwrapRequest, open: OpenHere): UnwrapAnswer {
  try {
    return { id: request.id, opened: open(request.wrap, request.secretKey) };
  } catch (error) {
    return { id: request.id, error: error instanceof Error ? error.message : String(error) };
  }
}

/**
 * The page's unwrapper: a pool of dedicated workers loaded from the page's
 * own files, or null where the runtime has no workers (wraps then open on
 * the page's thread, as they arrive).
 */
export function pageUnwrapper(
  hardwareConcurrency: number | undefined,
): (((wrap: Event, secretKey: Uint8Array) => Promise<UnwrapResult>) & { warm(): void }) | null {
  if (typeof Worker !== "function") return null;
  const keys = createConversationKeys();
  const openHere: OpenHere = (wrap, secretKey) => unwrapEvent(wrap, secretKey, keys);
  const n = Number.isFinite(hardwareConcurrency) && (hardwareConcurrency as number) > 1 ? Math.floor(hardwareConcurrency as number) : 2;
  const pool = new UnwrapPool(
    () => new Worker(new URL("./unwrap.worker.ts", import.meta.url), { type: "module", name: "unwrap" }) as unknown as UnwrapWorkerPort,
    Math.max(1, Math.min(MAX_UNWRAP_WORKERS, Math.floor(n / 2))),
    openHere,
  );
  return Object.assign((wrap: Event, secretKey: Uint8Array) => pool.open(wrap, secretKey), { warm: () => pool.warm() });
}
