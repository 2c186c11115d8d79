// A relay address in front of another relay whose connections the test can
// cut: while cut, every open connection is ended and new ones are refused,
// as when the user's network is gone; the relay itself keeps taking events
// from others.
import { WebSocket, WebSocketServer } from "ws";
import { closeServer, listeningUrl } from "./loopback";

export interface CutProxy {
  url: string;
  /** Open client connections. */
  connections(): number;
  cut(): void;
  restore(): void;
  close(): Promise<void>;
}

export async function startCutProxy(target: string): Promise<CutProxy> {
  let cut = false;
  const clients = new Set<WebSocket>();
  const wss = new WebSocketServer({
    host: "127.0.0.1",
    port: 0,
    verifyClient: (_info, done) => done(!cut, 503, "cut off"),
  });
  wss.on("connection", (client) => {
    clients.add(client);
    const upstream = new WebSocket(target);
    const early: string[] = [];
    const end = () => {
      clients.delete(client);
      client.terminate();
      upstream.terminate();
    };
    upstream.on("open", () => {
      for (const m of early.splice(0)) upstream.send(m);
    });
    upstream.on("message", (data) => {
      if (client.readyState === client.OPEN) client.send(data.toString());
    });
    client.on("message", (data) => {
      if (upstream.readyState === upstream.OPEN) upstream.send(data.toString());
      else early.push(data.toString());
    });
    upstream.on("close", end);
    upstream.on("error", end);
    client.on("close", end);
    client.on("error", end);
  });
  const url = await listeningUrl(wss);
  return {
    url,
    connections: () => clients.size,
    cut() {
      cut = true;
      for (const c of [...clients]) c.terminate();
    },
    restore() {
      cut = false;
    },
    close: () => closeServer(wss, clients),
  };
}
