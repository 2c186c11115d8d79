// A mining worker: hashes the chunks of counters the page hands it, one
// after another, and answers each with the first hit or none; drops the
// chunks of a search the page says is over.
import { createChunkWorker, type ChunkAnswer, type WorkerRequest } from "./pow-search";

interface WorkerScope {
  onmessage: ((ev: MessageEvent<WorkerRequest>) => void) | null;
  postMessage(message: ChunkAnswer): void;
}
const scope = globalThis as unknown as WorkerScope;
const receive = createChunkWorker((answer) => scope.postMessage(answer));

scope.onmessage = (ev) => {
  const req = ev.data;
  if (req && typeof req === "object") receive(req);
};
