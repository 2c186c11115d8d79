// A small relay of our own for tests that need faults a real relay does not
// produce on demand: refusing events, answering late, withholding the end of
// stored events, going silent on a live connection (a half-open socket). It
// keeps every event it accepts, ephemeral kinds included; a relay restarted on
// the same port with the same store comes back with its events.
import { WebSocketServer, type WebSocket } from "ws";
import { closeServer, listeningUrl } from "./loopback";
import { matchFilters, type Filter } from "nostr-tools/filter";
import { verifyEvent, type Event } from "nostr-tools/pure";

export interface FaultOptions {
  /** Refuse every EVENT with this message (OK false). */
  refuse?: string;
  /** Wait this long before answering an EVENT. */
  okDelayMs?: number;
  /** Never send EOSE. */
  withholdEose?: boolean;
  /** Wait this long before answering a REQ with stored events. */
  reqDelayMs?: number;
  /** Listen on this port (0: a free one). */
  port?: number;
  /** The event store to use; pass a stopped relay's `events` to restart it with them. */
  events?: Event[];
}

export interface FaultRelay {
  url: string;
  events: Event[];
  received: unknown[][];
  reqCount(): number;
  /** Open client connections. */
  connections(): number;
  /** Puts an event in the store as if it had been published. */
  seed(event: Event): void;
  /** Sends a raw text to every connected client. */
  broadcast(text: string): void;
  /** The connections open now stop reading and sending, but stay open; new ones work. */
  freeze(): void;
  close(): Promise<void>;
}

export async function startFaultRelay(options: FaultOptions = {}): Promise<FaultRelay> {
  const wss = new WebSocketServer({ host: "127.0.0.1", port: options.port ?? 0 });
  const events: Event[] = options.events ?? [];
  const frozen = new Set<WebSocket>();
  const received: unknown[][] = [];
  const subs = new Map<WebSocket, Map<string, Filter[]>>();
  const sleep = (ms?: number) => (ms ? new Promise((r) => setTimeout(r, ms)) : Promise.resolve());
  const send = (ws: WebSocket, msg: unknown[]) => {
    if (ws.readyState === ws.OPEN && !frozen.has(ws)) ws.send(JSON.stringify(msg));
  };

  const accept = (event: Event) => {
    events.push(event);
    for (const [ws, map] of subs) {
      for (const [id, filters] of map) if (matchFilters(filters, event)) send(ws, ["EVENT", id, event]);
    }
  };

  wss.on("connection", (ws) => {
    subs.set(ws, new Map());
    ws.on("message", async (data) => {
      if (frozen.has(ws)) return;
      let msg: unknown[];
      try {
        msg = JSON.parse(data.toString());
      } catch {
        send(ws, ["NOTICE", "invalid: not JSON"]);
        return;
      }
      received.push(msg);
      if (msg[0] === "EVENT") {
        const event = msg[1] as Event;
        await sleep(options.okDelayMs);
        if (options.refuse) {
          send(ws, ["OK", event.id, false, options.refuse]);
        } else if (!verifyEvent(event)) {
          send(ws, ["OK", event.id, false, "invalid: bad id or signature"]);
        } else {
          if (!events.some((e) => e.id === event.id)) accept(event);
          send(ws, ["OK", event.id, true, ""]);
        }
      } else if (msg[0] === "REQ") {
        const [, id, ...filters] = msg as [string, string, ...Filter[]];
        subs.get(ws)?.set(id, filters);
        await sleep(options.reqDelayMs);
        const limit = Math.min(...filters.map((f) => f.limit ?? Infinity));
        const matching = events
          .filter((e) => matchFilters(filters, e))
          .sort((a, b) => b.created_at - a.created_at)
          .slice(0, limit);
        for (const e of matching) send(ws, ["EVENT", id, e]);
        if (!options.withholdEose) send(ws, ["EOSE", id]);
      } else if (msg[0] === "CLOSE") {
        subs.get(ws)?.delete(msg[1] as string);
      }
    });
    ws.on("close", () => {
      subs.delete(ws);
      frozen.delete(ws);
    });
  });
  const url = await listeningUrl(wss);
  return {
    url,
    events,
    received,
    reqCount: () => received.filter((m) => m[0] === "REQ").length,
    connections: () => subs.size,
    seed: accept,
    broadcast(text) {
      for (const ws of subs.keys()) if (ws.readyState === ws.OPEN && !frozen.has(ws)) ws.send(text);
    },
    freeze() {
      for (const ws of subs.keys()) frozen.add(ws);
    },
    async close() {
      await closeServer(wss, subs.keys());
    },
  };
}
