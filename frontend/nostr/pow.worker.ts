// A mining worker: hashes the chunks of counters the page hands it, one
// after another, and answers each with the first hit or none.
import { createChunkWorker, type ChunkAnswer, type ChunkRequest } from "./pow-search";

interface WorkerScope {
  onmessage: ((ev: MessageEvent<ChunkRequest>) => void) | null;
  postMessage(message: ChunkAnswer): void;
}
const scope = globalThis as unknown as WorkerScope;
const handle = createChunkWorker();
let queue: Promise<void> = Promise.resolve();

scope.onmessage = (ev) => {
  const req = ev.data;
  if (!req || req.type !== "chunk") return;
  queue = queue.then(async () => scope.postMessage(await handle(req)));
};
