// Only while a WebDriver session controls the page (the program was started
// with --automation by WebKitWebDriver): lets the driver's scripts mine a
// gift wrap between two fresh throw-away keys with the page's own miner, and
// watch the page's thread while it runs. Never touches the user's keys.
import { verifyEvent } from "nostr-tools/pure";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";
import { createGiftWrapWithPow, createRumor, createSeal, unwrapEvent } from "./giftwrap";
import { countLeadingZeroBits } from "./pow";
import { defaultNonceSearch } from "./pow-pool";
import { inThreadSearch, WorkerPoolSearch, type NonceSearch } from "./pow-search";
import { simdModule } from "./pow-sha256-simd";

export interface MiningProbe {
  /** `engine`: the page's own miner (default) or the search on the page's thread. */
  mineGiftWrap(difficulty: number, engine?: "page" | "thread"): Promise<{
    id: string;
    nonceTag: string[] | undefined;
    difficulty: number;
    iterations: number;
    verified: boolean;
    unwrapped: boolean;
    elapsedMs: number;
    /** Of which the nonce search (the rest: the wrap's encryption and signature). */
    searchMs: number;
    /** Longest time between two ticks of a 5 ms timer while mining. */
    longestGapMs: number;
    /** Ticks of that timer while mining. */
    ticks: number;
    workers: number;
    /** The pool's workers alive after the solve, and made since the page loaded. */
    workersAlive: number;
    workersMade: number;
    pool: boolean;
    /** Chunks the pool's workers answered since the page loaded, by the hasher they took. */
    answeredOn: { vectors: number; plain: number };
    /** Whether the page's own thread compiles the vector hasher. */
    pageVectors: boolean;
  }>;
}

declare global {
  interface Window {
    __ZELVOR_MINER__?: MiningProbe;
  }
}

async function mineGiftWrap(difficulty: number, engine: "page" | "thread" = "page") {
  const sender = generatePrivateKey();
  const recipient = generatePrivateKey();
  const recipientPk = getPublicKey(recipient);
  // A seal of the usual size (~2 KB once wrapped).
  const rumor = createRumor({ kind: 21000, content: "x".repeat(1200), tags: [["g", "probe"]] }, hexToBytes(sender));
  const sealEvent = createSeal(rumor, hexToBytes(sender), recipientPk);
  let last = performance.now();
  let longest = 0;
  let ticks = 0;
  const timer = setInterval(() => {
    ticks++;
    const t = performance.now();
    longest = Math.max(longest, t - last);
    last = t;
  }, 5);
  const started = performance.now();
  try {
    const search = engine === "thread" ? inThreadSearch : defaultNonceSearch();
    let searchMs = 0;
    const timed: NonceSearch = {
      async search(job) {
        const t = performance.now();
        try {
          return await search.search(job);
        } finally {
          searchMs += performance.now() - t;
        }
      },
    };
    const result = await createGiftWrapWithPow(sealEvent, recipientPk, { difficulty, search: timed });
    const elapsedMs = performance.now() - started;
    longest = Math.max(longest, performance.now() - last);
    let unwrapped = false;
    try {
      unwrapped = unwrapEvent(result.event, hexToBytes(recipient)).rumor.id === rumor.id;
    } catch {
      unwrapped = false;
    }
    return {
      id: result.event.id,
      nonceTag: result.event.tags.find((t) => t[0] === "nonce"),
      difficulty: countLeadingZeroBits(result.event.id),
      iterations: result.iterations,
      verified: verifyEvent(result.event),
      unwrapped,
      elapsedMs,
      searchMs,
      longestGapMs: longest,
      ticks,
      workers: search instanceof WorkerPoolSearch ? search.size : 0,
      workersAlive: search instanceof WorkerPoolSearch ? search.workers : 0,
      workersMade: search instanceof WorkerPoolSearch ? search.spawned : 0,
      pool: search instanceof WorkerPoolSearch && !search.fellBack,
      answeredOn: search instanceof WorkerPoolSearch ? search.answeredOn : { vectors: 0, plain: 0 },
      pageVectors: simdModule() !== null,
    };
  } finally {
    clearInterval(timer);
  }
}

export function offerMiningToAutomation(): void {
  if (typeof window === "undefined" || typeof navigator === "undefined" || navigator.webdriver !== true) return;
  if (window.__ZELVOR_MINER__) return;
  Object.defineProperty(window, "__ZELVOR_MINER__", {
    value: Object.freeze({ mineGiftWrap }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
}
