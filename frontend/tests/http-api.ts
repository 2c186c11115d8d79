// A stand-in for the relay-monitoring API on loopback: answers each path with
// a scripted status and body, or holds the request open.
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

export type Answer = { status?: number; body: string } | "hang";

export interface MonitorApi {
  url: string;
  paths: string[];
  answer: Answer;
  /** Resolves when the next request has arrived. */
  nextRequest(): Promise<string>;
  close(): Promise<void>;
}

export async function startMonitorApi(): Promise<MonitorApi> {
  const held: ServerResponse[] = [];
  const waiters: ((path: string) => void)[] = [];
  const api: MonitorApi = {
    url: "",
    paths: [],
    answer: { body: "[]" },
    nextRequest: () => new Promise((resolve) => waiters.push(resolve)),
    close: async () => {
      for (const res of held) res.destroy();
      server.closeAllConnections();
      await new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
  const server = createServer((req: IncomingMessage, res: ServerResponse) => {
    const path = req.url ?? "";
    api.paths.push(path);
    waiters.splice(0).forEach((w) => w(path));
    if (api.answer === "hang") {
      held.push(res);
      return;
    }
    res.writeHead(api.answer.status ?? 200, { "content-type": "application/json" });
    res.end(api.answer.body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", () => resolve()));
  api.url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/v1`;
  return api;
}
