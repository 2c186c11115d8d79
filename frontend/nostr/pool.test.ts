// The relay pool reads every stored event of a filter without a limit, page
// by page, from a real relay that cuts each answer at a few events.
import { afterEach, describe, expect, it, vi } from "vitest";
import { WebSocketServer, type WebSocket } from "ws";
import { finalizeEvent, type Event } from "nostr-tools/pure";
import { closeServer, listeningUrl } from "../tests/relays/loopback";
import { startNpmRelay, type TestRelay } from "../tests/relays/npm-relay";
import { logger } from "../vault/logger";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";
import { RelayPool } from "./pool";
import type { Filter } from "nostr-tools/filter";

const relays: TestRelay[] = [];
const pools: RelayPool[] = [];

const servers: (() => Promise<void>)[] = [];

afterEach(async () => {
  for (const p of pools.splice(0)) p.closeAll();
  for (const r of relays.splice(0)) await r.close();
  for (const close of servers.splice(0)) await close();
  vi.restoreAllMocks();
});

/** A relay of our own that answers every REQ with `answer(reqId)`'s events and its end of stored events. */
async function scriptedRelay(answer: (reqId: unknown) => Event[]): Promise<{ url: string; reqs: unknown[][] }> {
  const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  const sockets = new Set<WebSocket>();
  const reqs: unknown[][] = [];
  wss.on("connection", (ws) => {
    sockets.add(ws);
    ws.on("close", () => sockets.delete(ws));
    ws.on("message", (data) => {
      const m = JSON.parse(data.toString()) as unknown[];
      if (m[0] !== "REQ") return;
      reqs.push(m);
      for (const e of answer(m[1])) ws.send(JSON.stringify(["EVENT", m[1], e]));
      ws.send(JSON.stringify(["EOSE", m[1]]));
    });
  });
  const url = await listeningUrl(wss);
  servers.push(() => closeServer(wss, sockets));
  return { url, reqs };
}

/** A hostile relay: it answers every REQ with one valid event, older than any given before, for ever. */
function endlessRelay(): Promise<{ url: string; reqs: unknown[][] }> {
  let t = NOW;
  return scriptedRelay(() => eventsAt([--t]));
}

/** A relay that heeds no `until`: it answers every REQ with the same events. */
function untilBlindRelay(events: Event[]): Promise<{ url: string; reqs: unknown[][] }> {
  return scriptedRelay(() => events);
}

const NOW = Math.floor(Date.now() / 1000);
const DAYS_2 = 2 * 24 * 3600;
const author = hexToBytes(generatePrivateKey());
const reader = getPublicKey(generatePrivateKey());

/** Events for the reader, of kind 1059, one per time given. */
function eventsAt(times: number[], kind = 1059): Event[] {
  return times.map((created_at, i) =>
    finalizeEvent({ kind, created_at, tags: [["p", reader]], content: `event ${i}` }, author),
  );
}

async function relayWith(events: Event[], defaultLimit: number): Promise<TestRelay> {
  const relay = await startNpmRelay(0, { defaultLimit });
  relays.push(relay);
  const pool = new RelayPool();
  pools.push(pool);
  for (const e of events) await Promise.all(pool.publish([relay.url], e));
  pool.closeAll();
  return relay;
}

/** Subscribes a fresh pool; resolves at its end of stored events with what came by then. */
function readStored(urls: string[], filter: Filter) {
  const pool = new RelayPool();
  pools.push(pool);
  const got: Event[] = [];
  const ended = new Promise<Event[]>((resolve) => {
    pool.subscribe(urls, filter, { onEvent: (e) => got.push(e), onEose: () => resolve([...got]) });
  });
  return { pool, got, ended };
}

const ids = (events: Event[]) => events.map((e) => e.id).sort();
/** Page REQs (ids with a page suffix) the relay received, and the CLOSEs of them. */
const pageMessages = (relay: TestRelay, type: "REQ" | "CLOSE") =>
  relay.received.filter((m) => m[0] === type && typeof m[1] === "string" && m[1].includes("."));

describe("a long answer of stored events", { timeout: 30_000 }, () => {
  it("ends the stored events only after its last event, however long the whole answer takes", async () => {
    // Each event comes well within the answer wait, the whole answer takes several waits.
    const events = eventsAt(Array.from({ length: 30 }, (_, i) => NOW - i));
    const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
    const sockets = new Set<WebSocket>();
    wss.on("connection", (ws) => {
      sockets.add(ws);
      ws.on("close", () => sockets.delete(ws));
      ws.on("message", async (data) => {
        const m = JSON.parse(data.toString()) as unknown[];
        if (m[0] !== "REQ") return;
        const page = typeof m[1] === "string" && m[1].includes(".");
        for (const e of page ? [] : events) {
          await new Promise((r) => setTimeout(r, 100));
          ws.send(JSON.stringify(["EVENT", m[1], e]));
        }
        ws.send(JSON.stringify(["EOSE", m[1]]));
      });
    });
    const url = await listeningUrl(wss);
    servers.push(() => closeServer(wss, sockets));
    const pool = new RelayPool({ timing: { answerTimeoutMs: 2000 } });
    pools.push(pool);
    const got: Event[] = [];
    const atEnd = await new Promise<number>((resolve) => {
      pool.subscribe([url], { kinds: [1059], "#p": [reader] }, { onEvent: (e) => got.push(e), onEose: () => resolve(got.length) });
    });
    expect(atEnd).toBe(events.length);
  });
});

describe("stored events beyond a relay's cap on one answer", { timeout: 30_000 }, () => {
  it.each([
    // Random times of the last two days, as gift wraps carry: a capped answer would miss random ones.
    ["times spread over two days", Array.from({ length: 23 }, () => NOW - Math.floor(Math.random() * DAYS_2)), 5],
    // The cut of the first answer falls inside a second: the page for that second brings the rest of it.
    ["the cut inside one second", [NOW, NOW - 1, NOW - 2, NOW - 3, NOW - 50, NOW - 50, NOW - 50, NOW - 60], 5],
    // More events in one second than one answer holds, with older ones: those all come.
    ["a second fuller than one answer", [...Array(7).fill(NOW - 10), NOW, NOW - 20, NOW - 30, NOW - 40], 3],
    // Fewer events than the cap: one more page, which is empty.
    ["fewer than one answer", [NOW - 5, NOW - 9], 100],
  ])("%s: each event once, before the end of stored events", async (_name, times, cap) => {
    const events = eventsAt(times as number[]);
    const relay = await relayWith(events, cap as number);
    const { got, ended } = readStored([relay.url], { kinds: [1059], "#p": [reader] });
    const atEnd = await ended;
    const crowded = times.filter((t) => t === NOW - 10).length > (cap as number);
    if (crowded) {
      // The relay gives only `cap` of the crowded second: everything else comes.
      const others = events.filter((e) => e.created_at !== NOW - 10);
      expect(ids(atEnd.filter((e) => e.created_at !== NOW - 10))).toEqual(ids(others));
      expect(atEnd.filter((e) => e.created_at === NOW - 10).length).toBeGreaterThanOrEqual(cap as number);
    } else {
      expect(ids(atEnd)).toEqual(ids(events));
    }
    expect(new Set(atEnd.map((e) => e.id)).size).toBe(atEnd.length);
    // Every page asked for was closed again once read.
    const reqs = pageMessages(relay, "REQ").map((m) => m[1]);
    expect(reqs.length).toBeGreaterThan(0);
    await expect.poll(() => pageMessages(relay, "CLOSE").map((m) => m[1]).sort(), { timeout: 10_000 }).toEqual([...reqs].sort());
    expect(got).toHaveLength(atEnd.length);
  });

  it("the live part stays open meanwhile and after: a new event comes once", async () => {
    const relay = await relayWith(eventsAt(Array.from({ length: 9 }, (_, i) => NOW - 100 * i)), 4);
    const { got, ended } = readStored([relay.url], { kinds: [1059], "#p": [reader] });
    expect(await ended).toHaveLength(9);
    const [fresh] = eventsAt([NOW - 7200]);
    const writer = new RelayPool();
    pools.push(writer);
    await Promise.all(writer.publish([relay.url], fresh));
    await expect.poll(() => got.map((e) => e.id), { timeout: 10_000 }).toContain(fresh.id);
    expect(got).toHaveLength(10);
  });

  it("two relays with different stored events: all of both, each once", async () => {
    const shared = eventsAt([NOW - 1, NOW - 2, NOW - 3]);
    const a = await relayWith([...shared, ...eventsAt([NOW - 500, NOW - 600, NOW - 700])], 2);
    const b = await relayWith([...shared, ...eventsAt([NOW - 800, NOW - 900])], 3);
    const { ended } = readStored([a.url, b.url], { kinds: [1059], "#p": [reader] });
    expect(await ended).toHaveLength(8);
  });

  it("a relay with endless pages is read for a bounded number of them, and the end of stored events still comes", async () => {
    const hostile = await endlessRelay();
    const warn = vi.spyOn(logger, "warn");
    const pool = new RelayPool({ maxStoredPages: 5 });
    pools.push(pool);
    const got: Event[] = [];
    await new Promise<void>((resolve) => {
      pool.subscribe([hostile.url], { kinds: [1059], "#p": [reader] }, { onEvent: (e) => got.push(e), onEose: resolve });
    });
    // The subscription's own answer and five pages.
    expect(got).toHaveLength(6);
    expect(hostile.reqs).toHaveLength(6);
    expect(warn).toHaveBeenCalledWith("[RelayPool] Stopped reading stored events after", 5, "pages from", expect.stringContaining(hostile.url));
  });

  it("a relay that heeds no `until` is asked a page or two, not a thousand", async () => {
    const events = eventsAt([NOW - 30, NOW - 20, NOW - 10]);
    const blind = await untilBlindRelay(events);
    const { got, ended } = readStored([blind.url], { kinds: [1059], "#p": [reader] });
    await ended;
    expect(ids(got)).toEqual(ids(events));
    expect(blind.reqs.length).toBeLessThanOrEqual(3);
  });

  it("a filter with a limit gets one answer, no pages", async () => {
    const relay = await relayWith(eventsAt([NOW - 1, NOW - 2, NOW - 3, NOW - 4]), 2);
    const { ended } = readStored([relay.url], { kinds: [1059], "#p": [reader], limit: 3 });
    expect(await ended).toHaveLength(3);
    expect(pageMessages(relay, "REQ")).toEqual([]);
  });

  it("a filter's own `since` bounds the pages", async () => {
    const relay = await relayWith(eventsAt([NOW - 1, NOW - 2, NOW - 3, NOW - 4, NOW - 400, NOW - 500]), 2);
    const { ended } = readStored([relay.url], { kinds: [1059], "#p": [reader], since: NOW - 10 });
    expect((await ended).map((e) => e.created_at).sort()).toEqual([NOW - 4, NOW - 3, NOW - 2, NOW - 1]);
  });
});

/** A relay of our own whose answers to REQs wait while it is held, and whose connections the test can drop. */
async function heldRelay(events: Event[], held: boolean) {
  const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  const sockets = new Set<WebSocket>();
  const waiting: (() => void)[] = [];
  let holding = held;
  wss.on("connection", (ws) => {
    sockets.add(ws);
    ws.on("close", () => sockets.delete(ws));
    ws.on("message", (data) => {
      const m = JSON.parse(data.toString()) as unknown[];
      if (m[0] !== "REQ") return;
      const answer = () => {
        if (ws.readyState !== ws.OPEN) return;
        const until = (m[2] as Filter).until;
        for (const e of events) if (until === undefined || e.created_at <= until) ws.send(JSON.stringify(["EVENT", m[1], e]));
        ws.send(JSON.stringify(["EOSE", m[1]]));
      };
      if (holding) waiting.push(answer);
      else answer();
    });
  });
  const url = await listeningUrl(wss);
  servers.push(() => closeServer(wss, sockets));
  return {
    url,
    connections: () => sockets.size,
    release() {
      holding = false;
      for (const answer of waiting.splice(0)) answer();
    },
    hold() {
      holding = true;
    },
    drop() {
      for (const ws of sockets) ws.terminate();
    },
  };
}

describe("rounds of stored events", { timeout: 30_000 }, () => {
  it("the start's round ends at the first relay's end of stored events; a reconnection with no relay caught up begins another", async () => {
    const fast = await heldRelay(eventsAt([NOW - 5, NOW - 9]), false);
    const slow = await heldRelay(eventsAt([NOW - 7]), true);
    const pool = new RelayPool({ timing: { reconnectBaseMs: 50, reconnectMaxMs: 100, answerTimeoutMs: 20_000 } });
    pools.push(pool);
    const log: string[] = [];
    const got: Event[] = [];
    pool.subscribe([fast.url, slow.url], { kinds: [1059], "#p": [reader] }, {
      onEvent: (e) => got.push(e),
      onEose: () => log.push("eose"),
      onCatchUp: () => log.push("catchUp"),
      onCaughtUp: () => log.push("caughtUp"),
    });
    // The slow relay has answered nothing yet: the round is over all the same.
    await expect.poll(() => log, { timeout: 10_000 }).toEqual(["caughtUp"]);
    expect(got).toHaveLength(2);

    // Every connection drops while the slow relay still holds its answer (its
    // part's wait is over then, so the end of stored events of the start comes):
    // the fast one's answer after the reconnection ends the new round.
    fast.hold();
    fast.drop();
    slow.drop();
    await expect.poll(() => fast.connections() + slow.connections(), { timeout: 10_000 }).toBe(2);
    await expect.poll(() => log, { timeout: 10_000 }).toEqual(["caughtUp", "eose", "catchUp"]);
    fast.release();
    await expect.poll(() => log, { timeout: 10_000 }).toEqual(["caughtUp", "eose", "catchUp", "caughtUp"]);

    // With the fast relay caught up, the slow one coming back begins no round.
    slow.drop();
    await expect.poll(() => slow.connections(), { timeout: 10_000 }).toBe(1);
    slow.release();
    await expect.poll(() => got, { timeout: 10_000 }).toHaveLength(3);
    expect(log).toEqual(["caughtUp", "eose", "catchUp", "caughtUp"]);
  });

  it("a round ends when every relay is down, and another begins when one is back", async () => {
    const relay = await heldRelay([], true);
    const pool = new RelayPool({ timing: { reconnectBaseMs: 50, reconnectMaxMs: 100, answerTimeoutMs: 20_000 } });
    pools.push(pool);
    const log: string[] = [];
    pool.subscribe([relay.url], { kinds: [1059], "#p": [reader] }, {
      onEvent: () => undefined,
      onCatchUp: () => log.push("catchUp"),
      onCaughtUp: () => log.push("caughtUp"),
    });
    await expect.poll(() => relay.connections(), { timeout: 10_000 }).toBe(1);
    relay.drop();
    await expect.poll(() => log, { timeout: 10_000 }).toEqual(["caughtUp", "catchUp"]);
    relay.release();
    await expect.poll(() => log, { timeout: 10_000 }).toEqual(["caughtUp", "catchUp", "caughtUp"]);
  });
});
