// A relay address whose TCP connection is accepted but whose WebSocket
// handshake never completes: the server reads the upgrade request and answers
// nothing, as a stalled relay or a black-holed route behind a proxy would.
import { createServer, type Socket } from "node:net";
import type { AddressInfo } from "node:net";

export interface HangingRelay {
  url: string;
  /** Connections accepted so far. */
  accepted(): number;
  close(): Promise<void>;
}

export async function startHangingRelay(): Promise<HangingRelay> {
  const sockets = new Set<Socket>();
  let accepted = 0;
  const server = createServer((socket) => {
    accepted++;
    sockets.add(socket);
    socket.on("data", () => {});
    socket.on("error", () => {});
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", () => resolve()));
  const { port } = server.address() as AddressInfo;
  return {
    url: `ws://127.0.0.1:${port}`,
    accepted: () => accepted,
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
}
