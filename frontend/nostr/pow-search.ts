// The nonce search behind the gift-wrap miner. A search hashes
// prefix ‖ decimal counter ‖ suffix for counters 0, 1, 2, … until a digest
// has the target number of leading zero bits.
//
// Two engines: the search on the calling thread (counters in order, the page
// given back only at progress points) and a pool of dedicated workers that
// share the counters between the machine's cores. Every search of the pool,
// however many run at once, draws on the same workers; the first valid
// counter found wins and the workers still hashing for that search are told
// to stop. The workers live on between searches, so a search starts hashing
// at once.
import { createCounterHasher } from "./pow-sha256";
import { createSimdCounterHasher } from "./pow-sha256-simd";

export const PROGRESS_INTERVAL = 10_000;
/** Counters handed to a worker at a time. */
export const CHUNK_SIZE = 8_192;
/**
 * Counters a worker hashes between two looks at its messages: a stop reaches
 * it within one slice (a few milliseconds to a few tens).
 */
export const SLICE_SIZE = 2_048;
/** Chunks a worker holds at once: the one it hashes and the next. */
export const CHUNKS_IN_FLIGHT = 2;
/** Upper bound on the workers of one page, whatever the machine reports. */
export const MAX_WORKERS = 16;

export interface SearchJob {
  prefix: Uint8Array;
  suffix: Uint8Array;
  target: number;
  maxIterations: number;
  /** Called with the tries so far and the tries per second. */
  onProgress?: (tries: number, triesPerSecond: number) => void;
}

export interface SearchHit {
  counter: number;
  hash: Uint8Array;
  /** Tries made when the hit was taken (over every worker). */
  tries: number;
}

/** Finds a counter, or fails with null when every counter below the limit misses. */
export interface NonceSearch {
  search(job: SearchJob): Promise<SearchHit | null>;
}

/** A chunk worker's way of trying a range of counters: the first hit in counter order, or null. */
export type RangeSearch = (target: number, start: number, count: number) => { counter: number; hash: Uint8Array } | null;

/**
 * The range search of one search's prefix and suffix: four counters at a
 * time on WebAssembly's vectors where the runtime compiles them, else the
 * plain hasher. Both give the same digests and so the same first hits.
 * `vectors` tells which one it is.
 */
export function createRangeSearch(prefix: Uint8Array, suffix: Uint8Array): RangeSearch & { vectors: boolean } {
  const vector = createSimdCounterHasher(prefix, suffix);
  const hasher = vector ?? createCounterHasher(prefix, suffix);
  return Object.assign((target: number, start: number, count: number) => hasher.search(target, start, count), {
    vectors: vector !== null,
  });
}

const yieldToEventLoop = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** The search on the calling thread: counters in order, the page given back at progress points only. */
export const inThreadSearch: NonceSearch = {
  async search(job) {
    const hasher = createCounterHasher(job.prefix, job.suffix);
    const started = Date.now();
    for (let b = 0; b < job.maxIterations; ) {
      // Up to the next progress point, or the limit.
      const next = job.onProgress ? Math.min(job.maxIterations, (Math.floor(b / PROGRESS_INTERVAL) + 1) * PROGRESS_INTERVAL) : job.maxIterations;
      const hit = hasher.search(job.target, b, next - b);
      if (hit) return { ...hit, tries: hit.counter + 1 };
      b = next;
      if (job.onProgress && b < job.maxIterations) {
        job.onProgress(b, b / ((Date.now() - started) / 1000));
        await yieldToEventLoop();
      }
    }
    return null;
  },
};

// Messages between the pool and a worker.
export interface ChunkRequest {
  type: "chunk";
  job: number;
  prefix: Uint8Array;
  suffix: Uint8Array;
  target: number;
  start: number;
  count: number;
}
/** Drops the chunks of a search that is over: the one being hashed and any not yet begun. */
export interface StopRequest {
  type: "stop";
  job: number;
}
export type WorkerRequest = ChunkRequest | StopRequest;
export interface ChunkAnswer {
  type: "done";
  job: number;
  start: number;
  /** Counters tried: the whole chunk, or up to and with the hit. */
  count: number;
  counter: number | null;
  hash: Uint8Array | null;
  /** Whether the worker hashed it on WebAssembly's vectors. */
  vectors: boolean;
}

/** Runs `turn` on a later turn of the event loop; gives back a way to cancel it. */
export type TurnScheduler = (turn: () => void) => () => void;

/**
 * Later turns of the worker's event loop, so that messages that arrived
 * meanwhile (a stop, the next chunk) are handled between two slices: a timer
 * in a page's worker, an immediate in Node (the benchmarks, the tests). Not
 * a message to itself: a MessageChannel of a page's worker goes by way of
 * the browser's other processes, which costs far more than a slice and holds
 * up the page.
 */
export function createTurnScheduler(): TurnScheduler {
  const g = globalThis as { setImmediate?: (f: () => void) => unknown; clearImmediate?: (h: unknown) => void };
  if (typeof g.setImmediate === "function" && typeof g.clearImmediate === "function") {
    const set = g.setImmediate;
    const clear = g.clearImmediate;
    return (turn) => {
      const h = set(turn);
      return () => clear(h);
    };
  }
  return (turn) => {
    const h = setTimeout(turn, 0);
    return () => clearTimeout(h);
  };
}

/**
 * The worker's side: hashes the chunks it is given one after another, one
 * slice a turn of its event loop, keeping the prefix state of its current
 * search. Answers each chunk it ends with the first hit or none; a stopped
 * chunk gets no answer. The pool keeps a chunk waiting behind the one being
 * hashed, so the worker goes on to it without waiting for the page's thread.
 *
 * A timer set by a timer's own callback is held to a minimum delay once such
 * calls nest a few deep, so hashing chunk after chunk on one chain of timers
 * would leave the worker idle part of every slice. Each chunk that arrives
 * starts the chain again from its message, which nests in nothing.
 */
export function createChunkWorker(
  post: (answer: ChunkAnswer) => void,
  schedule: TurnScheduler = createTurnScheduler(),
): (req: WorkerRequest) => void {
  let hasher: { job: number; search: RangeSearch & { vectors: boolean } } | null = null;
  // The chunk being hashed first, then those not yet begun.
  let queue: ChunkRequest[] = [];
  // The first counter of the first chunk not yet hashed.
  let next = 0;
  let cancel: (() => void) | null = null;

  function turn(): void {
    cancel = null;
    const req = queue[0];
    if (!req) return;
    if (!hasher || hasher.job !== req.job) {
      hasher = { job: req.job, search: createRangeSearch(req.prefix, req.suffix) };
    }
    const end = req.start + req.count;
    const from = Math.max(next, req.start);
    const n = Math.min(SLICE_SIZE, end - from);
    const hit = n > 0 ? hasher.search(req.target, from, n) : null;
    if (hit || from + n >= end) {
      queue.shift();
      next = 0;
      post({
        type: "done",
        job: req.job,
        start: req.start,
        count: hit ? hit.counter - req.start + 1 : req.count,
        counter: hit ? hit.counter : null,
        hash: hit ? hit.hash : null,
        vectors: hasher.search.vectors,
      });
    } else {
      next = from + n;
    }
    if (queue.length > 0) cancel = schedule(turn);
  }

  return (req) => {
    if (req.type === "stop") {
      if (queue.length > 0 && queue[0].job === req.job) next = 0;
      queue = queue.filter((c) => c.job !== req.job);
      if (queue.length === 0 && cancel) {
        cancel();
        cancel = null;
      }
      return;
    }
    if (req.type !== "chunk") return;
    queue.push(req);
    // The next turn, set again from this message.
    cancel?.();
    cancel = schedule(turn);
  };
}

/** What the pool needs of a worker (a dedicated Worker in the page, a stand-in in tests). */
export interface WorkerPort {
  postMessage(message: WorkerRequest): void;
  terminate(): void;
  onmessage: ((ev: { data: ChunkAnswer }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
}

interface Job {
  id: number;
  params: SearchJob;
  next: number; // first counter not yet handed out
  outstanding: number; // chunks handed out and not answered
  tries: number; // counters answered
  started: number;
  lastProgress: number;
  settle: (hit: SearchHit | null) => void;
  fail: (e: unknown) => void;
}

interface Slot {
  port: WorkerPort;
  /** Chunks handed to the worker and not answered, in the order it hashes them. */
  held: { job: Job; chunk: ChunkRequest }[];
}

/**
 * Dedicated workers shared by every search and kept between searches.
 * Chunks of counters are handed out round-robin across the searches that
 * are running, so several wraps of one send are mined side by side on the
 * same cores. Each worker holds the chunk it hashes and the next one, so it
 * never waits for the page's thread between two chunks.
 */
export class WorkerPoolSearch implements NonceSearch {
  private slots: Slot[] = [];
  private jobs: Job[] = [];
  private nextJobId = 1;
  private rr = 0;
  private broken = false;
  private growing = false;
  private closed = false;
  private made = 0;
  private answers = { vectors: 0, plain: 0 };

  constructor(
    private readonly spawn: () => WorkerPort,
    readonly size: number,
    private readonly fallback: NonceSearch = inThreadSearch,
    private readonly clock: () => number = Date.now,
  ) {}

  /** Workers alive now (idle or hashing). */
  get workers(): number {
    return this.slots.length;
  }
  /** Workers made so far (more than `workers` only after a failure ended them). */
  get spawned(): number {
    return this.made;
  }
  /** True once a worker failed and searches run on the fallback. */
  get fellBack(): boolean {
    return this.broken;
  }
  /** Chunks the workers answered so far, by the hasher they took. */
  get answeredOn(): { vectors: number; plain: number } {
    return { ...this.answers };
  }
  /** Workers hashing now. */
  get busy(): number {
    return this.slots.filter((s) => s.held.length > 0).length;
  }

  search(params: SearchJob): Promise<SearchHit | null> {
    if (this.broken || this.closed) return this.fallback.search(params);
    return new Promise((resolve, reject) => {
      const job: Job = {
        id: this.nextJobId++,
        params,
        next: 0,
        outstanding: 0,
        tries: 0,
        started: this.clock(),
        lastProgress: 0,
        settle: resolve,
        fail: reject,
      };
      this.jobs.push(job);
      try {
        this.fill();
      } catch (e) {
        this.giveUp(e);
      }
    });
  }

  /** Makes the workers before the first search, one per turn of the event loop. */
  warm(): void {
    this.grow();
  }

  /** Ends every worker; running searches move to the fallback. */
  close(): void {
    this.closed = true;
    this.giveUp(null);
  }

  private addSlot(): Slot {
    const slot: Slot = { port: this.spawn(), held: [] };
    this.made++;
    slot.port.onmessage = (ev) => this.answered(slot, ev.data);
    slot.port.onerror = (ev) => this.giveUp(ev);
    this.slots.push(slot);
    return slot;
  }

  private pickJob(): Job | null {
    const open = this.jobs.filter((j) => j.next < j.params.maxIterations);
    if (open.length === 0) return null;
    const job = open[this.rr % open.length];
    this.rr++;
    return job;
  }

  // Making a worker costs the page's thread a few milliseconds: at most one
  // is made per task, the others follow on later turns of the event loop.
  private grow(): void {
    if (this.growing || this.broken || this.closed || this.slots.length >= this.size) return;
    this.growing = true;
    setTimeout(() => {
      this.growing = false;
      if (this.broken || this.closed || this.slots.length >= this.size) return;
      try {
        this.addSlot();
        this.fill();
      } catch (e) {
        this.giveUp(e);
        return;
      }
      this.grow();
    }, 0);
  }

  // Every worker gets a chunk before any gets a second.
  private roomiest(): Slot | undefined {
    let best: Slot | undefined;
    for (const s of this.slots) if (s.held.length < CHUNKS_IN_FLIGHT && (!best || s.held.length < best.held.length)) best = s;
    return best;
  }

  private fill(): void {
    let made = false;
    for (;;) {
      let slot = this.roomiest();
      if ((!slot || slot.held.length > 0) && !made && this.slots.length < this.size && this.pickableExists()) {
        slot = this.addSlot();
        made = true;
      }
      if (!slot) {
        if (this.pickableExists()) this.grow();
        return;
      }
      const job = this.pickJob();
      if (!job) return;
      const count = Math.min(CHUNK_SIZE, job.params.maxIterations - job.next);
      const chunk: ChunkRequest = {
        type: "chunk",
        job: job.id,
        prefix: job.params.prefix,
        suffix: job.params.suffix,
        target: job.params.target,
        start: job.next,
        count,
      };
      job.next += count;
      job.outstanding++;
      slot.held.push({ job, chunk });
      slot.port.postMessage(chunk);
    }
  }

  private pickableExists(): boolean {
    return this.jobs.some((j) => j.next < j.params.maxIterations);
  }

  private answered(slot: Slot, answer: ChunkAnswer): void {
    const at = slot.held.findIndex((h) => h.job.id === answer.job && h.chunk.start === answer.start);
    if (at < 0) return; // a late answer of a chunk that was stopped
    const { job } = slot.held[at];
    slot.held.splice(at, 1);
    job.outstanding--;
    job.tries += answer.count;
    if (answer.vectors) this.answers.vectors++;
    else this.answers.plain++;
    if (answer.counter !== null && answer.hash) {
      this.finish(job, { counter: answer.counter, hash: answer.hash, tries: job.tries });
    } else if (job.next >= job.params.maxIterations && job.outstanding === 0) {
      this.finish(job, null);
    } else if (job.params.onProgress) {
      const point = Math.floor(job.tries / PROGRESS_INTERVAL) * PROGRESS_INTERVAL;
      if (point > job.lastProgress) {
        job.lastProgress = point;
        const seconds = Math.max(1e-3, (this.clock() - job.started) / 1000);
        try {
          job.params.onProgress(job.tries, job.tries / seconds);
        } catch {
          // a progress listener never stops the search
        }
      }
    }
    this.fill();
  }

  private finish(job: Job, hit: SearchHit | null): void {
    this.jobs = this.jobs.filter((j) => j !== job);
    // Workers still hashing for this search drop its chunk within a slice
    // and take the next one; they stay, with their hash engine loaded. A
    // late answer of the dropped chunk is ignored (it names this search).
    for (const s of this.slots) {
      if (!s.held.some((h) => h.job === job)) continue;
      s.port.postMessage({ type: "stop", job: job.id });
      s.held = s.held.filter((h) => h.job !== job);
    }
    job.settle(hit);
    this.fill();
  }

  private giveUp(reason: unknown): void {
    // A worker that cannot start or fails (a runtime without workers, a
    // policy that refuses the script) sends every search to the fallback.
    if (reason !== null) this.broken = true;
    for (const s of this.slots) s.port.terminate();
    this.slots = [];
    const jobs = this.jobs;
    this.jobs = [];
    for (const job of jobs) this.fallback.search(job.params).then(job.settle, job.fail);
  }
}

/**
 * How many workers the page uses: one per reported core but one, which stays
 * with the page's own thread (with every core hashing, the page waits for the
 * scheduler and stutters), at least one and at most `MAX_WORKERS`.
 */
export function workerCount(reported: number | undefined): number {
  const n = Number.isFinite(reported) && (reported as number) > 0 ? Math.floor(reported as number) : 1;
  return Math.max(1, Math.min(MAX_WORKERS, n - 1));
}
