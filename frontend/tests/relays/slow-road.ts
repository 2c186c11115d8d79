// A TCP road to a relay on which every chunk is held a while each way, as a
// Tor circuit holds it: with 1.5 s each way a round trip costs 3 s, and the
// WebSocket upgrade alone takes one. `extraOpenRoundTrips` holds the first
// bytes for that many more round trips (the circuit's stream and TLS).
import { createServer, connect, type Socket } from "node:net";
import type { AddressInfo } from "node:net";

export interface SlowRoad {
  url: string;
  close(): Promise<void>;
}

export async function startSlowRoad(target: string, oneWayMs: number, extraOpenRoundTrips = 2): Promise<SlowRoad> {
  const { hostname, port } = new URL(target);
  const sockets = new Set<Socket>();
  const server = createServer((client) => {
    const upstream = connect(Number(port), hostname);
    sockets.add(client);
    sockets.add(upstream);
    const openAt = Date.now() + extraOpenRoundTrips * 2 * oneWayMs;
    // Each direction keeps its order: a chunk leaves no earlier than the one before it.
    const pipe = (from: Socket, to: Socket) => {
      let last = 0;
      from.on("data", (chunk) => {
        const due = Math.max(Date.now() + oneWayMs, openAt, last);
        last = due;
        setTimeout(() => {
          if (!to.destroyed) to.write(chunk);
        }, due - Date.now());
      });
    };
    pipe(client, upstream);
    pipe(upstream, client);
    const end = () => {
      client.destroy();
      upstream.destroy();
      sockets.delete(client);
      sockets.delete(upstream);
    };
    for (const s of [client, upstream]) {
      s.on("error", end);
      s.on("close", end);
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", () => resolve()));
  const address = server.address() as AddressInfo;
  return {
    url: `ws://127.0.0.1:${address.port}`,
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
}
