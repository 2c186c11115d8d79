// How soon the relay pool is back once the road to its relays is: the
// reconnection schedule through cuts of any length (the page's clock and a
// socket double whose road the test cuts, so that minutes pass in moments),
// the connection status the window's offline sign follows, and a real relay
// on loopback behind a proxy the test cuts.
import { afterEach, describe, expect, it, vi } from "vitest";
import { WebSocket as NodeWebSocket } from "ws";
import { finalizeEvent, type Event } from "nostr-tools/pure";
import { startCutProxy, type CutProxy } from "../tests/relays/cut-proxy";
import { startNpmRelay, type TestRelay } from "../tests/relays/npm-relay";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";
import { RelayPool, useWebSocketImplementation, type PoolStatus } from "./pool";

/** A socket whose connection opens while the road is up and fails while it is cut. */
class RoadSocket {
  static up = true;
  static all: RoadSocket[] = [];
  readyState = 0;
  sent: string[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  constructor(readonly url: string) {
    RoadSocket.all.push(this);
    setTimeout(() => {
      if (this.readyState !== 0) return;
      if (RoadSocket.up) {
        this.readyState = 1;
        this.onopen?.({});
      } else {
        this.readyState = 3;
        this.onerror?.({});
        this.onclose?.({});
      }
    }, 10);
  }
  send(data: string): void {
    this.sent.push(data);
  }
  close(): void {
    this.readyState = 3;
  }
  static cut(): void {
    RoadSocket.up = false;
    for (const s of RoadSocket.all) {
      if (s.readyState !== 1) continue;
      s.readyState = 3;
      s.onclose?.({});
    }
  }
  static restore(): void {
    RoadSocket.up = true;
  }
  /** Sockets to `url` that opened at or after the `since`-th socket made. */
  static openedTo(url: string, since: number): RoadSocket[] {
    return RoadSocket.all.slice(since).filter((s) => s.url.startsWith(url) && s.readyState === 1);
  }
}

const KEPT = "wss://own.relay.test";
const OTHER = "wss://other.relay.test";
// Keep-alive far away: the double never answers one.
const QUIET = { keepAliveIdleMs: 3_600_000 };

const pools: RelayPool[] = [];
function roadPool(): RelayPool {
  const pool = new RelayPool({ timing: QUIET });
  pools.push(pool);
  return pool;
}

afterEach(async () => {
  for (const p of pools.splice(0)) p.closeAll();
  vi.useRealTimers();
  vi.restoreAllMocks();
  useWebSocketImplementation(NodeWebSocket);
  RoadSocket.all = [];
  RoadSocket.up = true;
});

function useRoad(random: number): void {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  vi.spyOn(Math, "random").mockReturnValue(random);
  useWebSocketImplementation(RoadSocket);
}

const reqsOn = (sockets: RoadSocket[]) => sockets.flatMap((s) => s.sent.filter((m) => m.startsWith('["REQ"')));

describe("the reconnection after a cut", () => {
  const cuts = [20_000, 60_000, 120_000, 600_000];
  const jitters = [0, 0.5, 0.999];
  for (const cut of cuts) {
    for (const random of jitters) {
      it(`a kept relay is asked again within 5 s of the road's return (a ${cut / 1000} s cut, jitter ${random})`, async () => {
        useRoad(random);
        const pool = roadPool();
        pool.keep([KEPT]);
        pool.subscribe([KEPT], { kinds: [1059] }, { onEvent: () => {} });
        await vi.advanceTimersByTimeAsync(100);
        expect(pool.status().open).toBe(1);
        RoadSocket.cut();
        await vi.advanceTimersByTimeAsync(cut);
        RoadSocket.restore();
        const since = RoadSocket.all.length;
        await vi.advanceTimersByTimeAsync(5_000 + 20);
        const back = RoadSocket.openedTo(KEPT, since);
        expect(back.length).toBe(1);
        // The subscription is asked again on it.
        expect(reqsOn(back).length).toBeGreaterThan(0);
      });
    }
  }

  it("a relay outside the kept set, its next try a minute ahead, tries again as soon as a kept one is back", async () => {
    useRoad(0.999);
    const pool = roadPool();
    pool.keep([KEPT]);
    pool.subscribe([KEPT, OTHER], { kinds: [1059] }, { onEvent: () => {} });
    await vi.advanceTimersByTimeAsync(100);
    expect(pool.status().open).toBe(1);
    RoadSocket.cut();
    // Long enough for the other relay's next try to lie a minute ahead.
    await vi.advanceTimersByTimeAsync(130_000);
    RoadSocket.restore();
    const since = RoadSocket.all.length;
    await vi.advanceTimersByTimeAsync(5_000 + 20);
    expect(RoadSocket.openedTo(KEPT, since).length).toBe(1);
    // The other relay did not wait out its own minute.
    expect(RoadSocket.openedTo(OTHER, since).length).toBe(1);
  });

  it("reconnectNow tries every relay at once, a relay outside the kept set included", async () => {
    useRoad(0.999);
    const pool = roadPool();
    pool.keep([KEPT]);
    pool.subscribe([KEPT, OTHER], { kinds: [1059] }, { onEvent: () => {} });
    await vi.advanceTimersByTimeAsync(100);
    RoadSocket.cut();
    await vi.advanceTimersByTimeAsync(300_000);
    RoadSocket.restore();
    const since = RoadSocket.all.length;
    pool.reconnectNow();
    await vi.advanceTimersByTimeAsync(50);
    expect(RoadSocket.openedTo(KEPT, since).length).toBe(1);
    expect(RoadSocket.openedTo(OTHER, since).length).toBe(1);
  });

  it("the status follows the kept relays: opening, open, down, open again; each change is told once", async () => {
    useRoad(0.5);
    const pool = roadPool();
    const seen: PoolStatus[] = [];
    const off = pool.onStatus((s) => seen.push(s));
    pool.keep([KEPT, OTHER]);
    pool.subscribe([KEPT, OTHER], { kinds: [1059] }, { onEvent: () => {} });
    // Still opening: nothing is down yet.
    expect(pool.status()).toEqual({ open: 0, down: 0 });
    await vi.advanceTimersByTimeAsync(100);
    expect(pool.status()).toEqual({ open: 2, down: 0 });
    RoadSocket.cut();
    expect(pool.status()).toEqual({ open: 0, down: 2 });
    await vi.advanceTimersByTimeAsync(30_000);
    // Failed tries during the cut change nothing that is told.
    const duringCut = seen.length;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(seen.length).toBe(duringCut);
    RoadSocket.restore();
    await vi.advanceTimersByTimeAsync(5_100);
    expect(pool.status()).toEqual({ open: 2, down: 0 });
    expect(seen.at(-1)).toEqual({ open: 2, down: 0 });
    expect(seen.some((s) => s.open === 0 && s.down === 2)).toBe(true);
    for (let i = 1; i < seen.length; i++) expect(seen[i]).not.toEqual(seen[i - 1]);
    off();
    RoadSocket.cut();
    expect(seen.at(-1)).toEqual({ open: 2, down: 0 });
  });
});

// ---- a real relay behind a proxy the test cuts ------------------------------------------

const started: { close(): Promise<void> }[] = [];
afterEach(async () => {
  for (const r of started.splice(0)) await r.close().catch(() => {});
});

describe("a real relay behind a cut road", { timeout: 60_000 }, () => {
  it("every event written during the cut reaches the subscriber soon after the road is back, and the status says offline meanwhile", async () => {
    useWebSocketImplementation(NodeWebSocket);
    const relay: TestRelay = await startNpmRelay(0);
    started.push(relay);
    const proxy: CutProxy = await startCutProxy(relay.url);
    started.push(proxy);
    const reader = getPublicKey(generatePrivateKey());
    const author = hexToBytes(generatePrivateKey());
    const pool = new RelayPool();
    pools.push(pool);
    pool.keep([proxy.url]);
    const got = new Set<string>();
    pool.subscribe([proxy.url], { kinds: [1059], "#p": [reader] }, { onEvent: (e) => void got.add(e.id) });
    await vi.waitFor(() => expect(pool.status().open).toBe(1), { timeout: 10_000 });

    proxy.cut();
    await vi.waitFor(() => expect(pool.status()).toEqual({ open: 0, down: 1 }), { timeout: 10_000 });
    // Others write to the relay meanwhile, straight to it.
    const writer = new RelayPool();
    pools.push(writer);
    const written: Event[] = [];
    for (let i = 0; i < 3; i++) {
      const e = finalizeEvent({ kind: 1059, created_at: Math.floor(Date.now() / 1000) - i * 3600, tags: [["p", reader]], content: `while cut ${i}` }, author);
      written.push(e);
      await Promise.all(writer.publish([relay.url], e));
      await new Promise((r) => setTimeout(r, 4000));
    }
    expect(got.size).toBe(0);
    proxy.restore();
    // Within the pool's longest wait for a kept relay, with room for a loaded machine.
    await vi.waitFor(() => expect([...got].sort()).toEqual(written.map((e) => e.id).sort()), { timeout: 15_000, interval: 50 });
    expect(pool.status()).toEqual({ open: 1, down: 0 });
  });
});
