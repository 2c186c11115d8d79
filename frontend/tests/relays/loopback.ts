// Starting and stopping the test relays' WebSocket servers on loopback.
import type { AddressInfo } from "node:net";
import type { WebSocket, WebSocketServer } from "ws";

/** Resolves with the server's ws:// address once it listens; rejects when it cannot. */
export async function listeningUrl(wss: WebSocketServer): Promise<string> {
  await new Promise<void>((resolve, reject) => {
    wss.once("listening", () => resolve());
    wss.once("error", reject);
  });
  const { port } = wss.address() as AddressInfo;
  return `ws://127.0.0.1:${port}`;
}

/** Ends the given client connections, then the server. */
export async function closeServer(wss: WebSocketServer, sockets: Iterable<WebSocket>): Promise<void> {
  for (const ws of sockets) ws.terminate();
  await new Promise<void>((resolve) => wss.close(() => resolve()));
}
