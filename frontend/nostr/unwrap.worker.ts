// An unwrapping worker: opens the gift wraps the page hands it, each with the
// secret key that came with it, and answers each with the opened layers or
// the reason it does not open.
import { unwrapEvent } from "./giftwrap";
import { createConversationKeys } from "./nip44";
import { answerUnwrap, type UnwrapAnswer, type UnwrapRequest } from "./unwrap-pool";

interface WorkerScope {
  onmessage: ((ev: MessageEvent<UnwrapRequest>) => void) | null;
  postMessage(message: UnwrapAnswer): void;
}
const scope = globalThis as unknown as WorkerScope;
const keys = createConversationKeys();

scope.onmessage = (ev) => {
  const req = ev.data;
  if (!req || typeof req !== "object" || typeof req.id !== "number") return;
  scope.postMessage(answerUnwrap(req, (wrap, secretKey) => unwrapEvent(wrap, secretKey, keys)));
};
