// The page's miner: a pool of dedicated workers loaded from the page's own
// files when the runtime has workers, else the search on the page's thread.
import { inThreadSearch, workerCount, WorkerPoolSearch, type NonceSearch, type WorkerPort } from "./pow-search";

let pageSearch: NonceSearch | null = null;

function spawnMiningWorker(): WorkerPort {
  const worker = new Worker(new URL("./pow.worker.ts", import.meta.url), { type: "module", name: "pow" });
  return worker as unknown as WorkerPort;
}

/** The nonce search every gift wrap of this page uses unless told otherwise. */
export function defaultNonceSearch(): NonceSearch {
  if (!pageSearch) {
    pageSearch =
      typeof Worker === "function"
        ? new WorkerPoolSearch(spawnMiningWorker, workerCount(globalThis.navigator?.hardwareConcurrency))
        : inThreadSearch;
  }
  return pageSearch;
}

/** Makes the page's mining workers now, before the first gift wrap needs them. */
export function warmMining(): void {
  const search = defaultNonceSearch();
  if (search instanceof WorkerPoolSearch) search.warm();
}
