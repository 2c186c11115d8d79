// A real Nostr relay on loopback: the @nostr-relay packages (from the
// front-end's node_modules) with their SQLite event store, behind a ws
// server on a fixed port, the one the test build of the front-end names.
//
// `storeZelvorKinds`: the program's own kinds 21000 and 21001 are ephemeral
// under NIP-01, so this relay, like many public ones, only forwards them.
// With the option set it also keeps them, as the relays Zelvor is meant for
// do, so that a key package published before the peer asks can be fetched.
//
// `pageSize`: how many stored events the relay gives for a filter without a
// limit (its store's default, 100, unless set); a reader wanting all of them
// asks again, page by page.
import { createRequire } from "node:module";
import { join } from "node:path";
import { repoRoot } from "../../gui/lib/harness.mjs";

// The packages are CommonJS; they are taken from the front-end's install.
const requireFront = createRequire(join(repoRoot, "frontend", "package.json"));
const load = async (name) => requireFront(name);

export const ZELVOR_KINDS = [21000, 21001];

export async function startRelay({ port, storeZelvorKinds = true, file = ":memory:", pageSize } = {}) {
  const [{ WebSocketServer }, core, common, sqlite, validatorMod] = await Promise.all([
    load("ws"),
    load("@nostr-relay/core"),
    load("@nostr-relay/common"),
    load("@nostr-relay/event-repository-sqlite"),
    load("@nostr-relay/validator"),
  ]);
  const repository = new sqlite.EventRepositorySqlite(file, pageSize ? { defaultLimit: pageSize } : undefined);
  await repository.init();
  const relay = new core.NostrRelay(repository, { filterResultCacheTtl: 0 });
  const validator = new validatorMod.Validator();
  const wss = new WebSocketServer({ host: "127.0.0.1", port });
  const sockets = new Set();
  const events = []; // every EVENT a client sent: { kind, id, pubkey, to } (`to`: its first p tag)
  const requests = []; // every REQ's filters, in order of arrival
  let connections = 0;

  wss.on("connection", (ws) => {
    connections++;
    sockets.add(ws);
    relay.handleConnection(ws);
    ws.on("message", async (data) => {
      try {
        const message = await validator.validateIncomingMessage(data);
        if (message[0] === "EVENT") {
          const ev = message[1];
          const to = Array.isArray(ev.tags) ? ev.tags.find((t) => Array.isArray(t) && t[0] === "p")?.[1] : undefined;
          events.push({ kind: ev.kind, id: ev.id, pubkey: ev.pubkey, to });
          if (storeZelvorKinds && ZELVOR_KINDS.includes(ev.kind) && !common.EventUtils.validate(ev)) {
            await repository.upsert(ev);
          }
        } else if (message[0] === "REQ") {
          requests.push(message.slice(2));
        }
        await relay.handleMessage(ws, message);
      } catch (error) {
        ws.send(JSON.stringify(common.createOutgoingNoticeMessage(error.message)));
      }
    });
    ws.on("error", () => {});
    ws.on("close", () => {
      sockets.delete(ws);
      relay.handleDisconnect(ws);
    });
  });
  await new Promise((resolve, reject) => {
    wss.once("listening", resolve);
    wss.once("error", reject);
  });

  return {
    url: `ws://127.0.0.1:${port}`,
    events,
    requests,
    connections: () => connections,
    count: (kind, pubkey) => events.filter((e) => e.kind === kind && (!pubkey || e.pubkey === pubkey)).length,
    // What the store holds for a filter: all of it (up to the store's ceiling
    // of ten times its default limit) unless the filter names a limit; the
    // store's own answer to a filter without one is cut at its default limit.
    stored: async (filter) => repository.find({ limit: Number.MAX_SAFE_INTEGER, ...filter }),
    // Puts events into the store as if published long ago (checked first);
    // no subscriber hears of them until it asks for stored events.
    async store(list) {
      for (const ev of list) {
        if (common.EventUtils.validate(ev)) throw new Error(`relay: invalid event ${ev.id}`);
        await repository.upsert(ev);
      }
    },
    async close() {
      for (const ws of sockets) ws.terminate();
      await new Promise((resolve) => wss.close(() => resolve()));
      await relay.destroy();
      await repository.destroy();
    },
  };
}
