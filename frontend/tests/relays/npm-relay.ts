// A real Nostr relay on loopback for tests: the @nostr-relay packages with
// their SQLite event store (in memory), behind a ws server on a free port.
// Like most public relays it stores regular events and only forwards
// ephemeral ones (kinds 20000–29999).
import { WebSocketServer, type WebSocket } from "ws";
import { closeServer, listeningUrl } from "./loopback";
import { NostrRelay } from "@nostr-relay/core";
import { createOutgoingNoticeMessage } from "@nostr-relay/common";
import { EventRepositorySqlite } from "@nostr-relay/event-repository-sqlite";
import { Validator } from "@nostr-relay/validator";

export interface TestRelay {
  url: string;
  /** Every message received from clients, parsed. */
  received: unknown[][];
  /** REQ messages received so far. */
  reqCount(): number;
  /** Open client connections. */
  connections(): number;
  close(): Promise<void>;
}

export interface NpmRelayOptions {
  /** Stored events given for a filter without a limit (the package's default is 100). */
  defaultLimit?: number;
}

/** `port` 0 takes a free one; a relay restarted on the same port starts with an empty store. */
export async function startNpmRelay(listenPort = 0, options: NpmRelayOptions = {}): Promise<TestRelay> {
  const repository = new EventRepositorySqlite(":memory:", { defaultLimit: options.defaultLimit });
  await repository.init();
  // No filter-result cache: a test reads its own writes at once.
  const relay = new NostrRelay(repository, { filterResultCacheTtl: 0 });
  const validator = new Validator();
  const wss = new WebSocketServer({ host: "127.0.0.1", port: listenPort });
  const received: unknown[][] = [];
  const sockets = new Set<WebSocket>();

  wss.on("connection", (ws) => {
    sockets.add(ws);
    relay.handleConnection(ws);
    ws.on("message", async (data) => {
      try {
        received.push(JSON.parse(data.toString()));
      } catch {
        // not JSON; the validator answers it
      }
      try {
        const message = await validator.validateIncomingMessage(data);
        await relay.handleMessage(ws, message);
      } catch (error) {
        ws.send(JSON.stringify(createOutgoingNoticeMessage((error as Error).message)));
      }
    });
    ws.on("close", () => {
      sockets.delete(ws);
      relay.handleDisconnect(ws);
    });
  });
  const url = await listeningUrl(wss);

  return {
    url,
    received,
    reqCount: () => received.filter((m) => m[0] === "REQ").length,
    connections: () => sockets.size,
    async close() {
      await closeServer(wss, sockets);
      await relay.destroy();
      await repository.destroy();
    },
  };
}
