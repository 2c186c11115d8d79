import { afterEach, describe, expect, it, vi } from "vitest";
import type { Event } from "nostr-tools/pure";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";
import { logger } from "../vault/logger";
import { startFaultRelay, type FaultRelay } from "../tests/relays/fault-relay";
import { unwrapEvent, wrapEvent, type UnwrapResult } from "./giftwrap";
import { NostrService } from "./service";
import { answerUnwrap, UNWRAP_SILENCE_MS, UnwrapPool, type UnwrapAnswer, type UnwrapRequest, type UnwrapWorkerPort } from "./unwrap-pool";

function party() {
  const hex = generatePrivateKey();
  return { hex, sk: hexToBytes(hex), pk: getPublicKey(hex) };
}

/** Workers in this process: each holds its requests until the test lets them answer, in any order. */
function fakeWorkers() {
  const ports: (UnwrapWorkerPort & { held: UnwrapRequest[]; ended: boolean })[] = [];
  const spawn = () => {
    const port = {
      held: [] as UnwrapRequest[],
      ended: false,
      onmessage: null as ((ev: { data: UnwrapAnswer }) => void) | null,
      onerror: null as ((ev: unknown) => void) | null,
      postMessage(req: UnwrapRequest) {
        port.held.push(req);
      },
      terminate() {
        port.ended = true;
      },
    };
    ports.push(port);
    return port;
  };
  const answerAll = (reverse = false) => {
    for (const p of ports) {
      const reqs = p.held.splice(0);
      if (reverse) reqs.reverse();
      for (const r of reqs) p.onmessage?.({ data: answerUnwrap(r, (w, sk) => unwrapEvent(w, sk)) });
    }
  };
  return { ports, spawn, answerAll };
}

describe("the unwrap pool", () => {
  const alice = party();
  const bob = party();
  const wraps = Array.from({ length: 9 }, (_, i) => wrapEvent({ kind: 21000, content: `m${i}` }, alice.sk, bob.pk));
  const here = vi.fn((w: Event, sk: Uint8Array) => unwrapEvent(w, sk));

  afterEach(() => here.mockClear());

  it("opens each wrap on a worker, in turn, whatever order the answers come in; a wrap that does not open fails alone", async () => {
    const w = fakeWorkers();
    const pool = new UnwrapPool(w.spawn, 3, here);
    const foreign = wrapEvent({ kind: 21000, content: "for someone else" }, alice.sk, party().pk);
    const opening = [...wraps.slice(0, 4), foreign, ...wraps.slice(4)].map((x) => pool.open(x, bob.sk));
    expect(w.ports).toHaveLength(3);
    expect(w.ports.map((p) => p.held.length)).toEqual([4, 3, 3]);
    w.answerAll(true);
    const got = await Promise.allSettled(opening);
    expect(got.map((g) => (g.status === "fulfilled" ? (g.value as UnwrapResult).rumor.content : "failed"))).toEqual([
      "m0", "m1", "m2", "m3", "failed", "m4", "m5", "m6", "m7", "m8",
    ]);
    expect(here).not.toHaveBeenCalled();
  });

  it("warmed, its workers are there before the first wrap, and the wraps go to them", async () => {
    const w = fakeWorkers();
    const pool = new UnwrapPool(w.spawn, 3, here);
    expect(w.ports).toHaveLength(0);
    pool.warm();
    pool.warm();
    expect(w.ports).toHaveLength(3);
    const opening = pool.open(wraps[0], bob.sk);
    expect(w.ports).toHaveLength(3);
    w.answerAll();
    expect((await opening).rumor.content).toBe("m0");
    expect(here).not.toHaveBeenCalled();
  });

  it("a worker that fails hands its wraps and every later one to the page's thread; none is lost", async () => {
    const w = fakeWorkers();
    const pool = new UnwrapPool(w.spawn, 2, here);
    const first = wraps.slice(0, 4).map((x) => pool.open(x, bob.sk));
    w.ports[0].onerror?.(new Error("worker died"));
    expect(pool.fellBack).toBe(true);
    expect(w.ports.every((p) => p.ended)).toBe(true);
    const later = pool.open(wraps[4], bob.sk);
    const got = await Promise.all([...first, later]);
    expect(got.map((g) => g.rumor.content)).toEqual(["m0", "m1", "m2", "m3", "m4"]);
    expect(here).toHaveBeenCalledTimes(5);
  });

  it("a worker that holds wraps and answers none of them for the silence limit is taken for dead: every wrap still waiting opens here", async () => {
    vi.useFakeTimers();
    try {
      const w = fakeWorkers();
      const pool = new UnwrapPool(w.spawn, 2, here);
      const opening = wraps.slice(0, 4).map((x) => pool.open(x, bob.sk));
      await vi.advanceTimersByTimeAsync(UNWRAP_SILENCE_MS - 2000);
      // The first worker answers one of its two; the second stays silent.
      const [req] = w.ports[0].held.splice(0, 1);
      w.ports[0].onmessage?.({ data: answerUnwrap(req, (x, sk) => unwrapEvent(x, sk)) });
      expect(pool.fellBack).toBe(false);
      await vi.advanceTimersByTimeAsync(3000);
      expect(pool.fellBack).toBe(true);
      expect(w.ports.every((p) => p.ended)).toBe(true);
      const got = await Promise.all(opening);
      expect(got.map((g) => g.rumor.content)).toEqual(["m0", "m1", "m2", "m3"]);
      expect(here).toHaveBeenCalledTimes(3);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a runtime that cannot make workers opens every wrap on the page's thread", async () => {
    const pool = new UnwrapPool(() => {
      throw new Error("no workers here");
    }, 2, here);
    expect((await pool.open(wraps[0], bob.sk)).rumor.content).toBe("m0");
    expect(pool.fellBack).toBe(true);
  });
});

describe("a subscription whose wraps open off the page's thread", () => {
  let relay: FaultRelay | null = null;
  const services: NostrService[] = [];
  afterEach(async () => {
    for (const s of services.splice(0)) s.close();
    await relay?.close();
    relay = null;
  });

  it("hands the rumors, then the end of the stored events, on in the relay's order, though the wraps open out of order", async () => {
    relay = await startFaultRelay();
    const alice = party();
    const bob = party();
    const stored = Array.from({ length: 12 }, (_, i) => wrapEvent({ kind: 21000, content: `s${i}` }, alice.sk, bob.pk));
    for (const wrap of stored) relay.seed(wrap);
    const s = new NostrService([relay.url]);
    services.push(s);
    s.configurePow({ minIncomingPowDifficulty: 0 });
    // Later wraps open sooner than earlier ones.
    let n = 0;
    const given: string[] = [];
    s.setUnwrapper(async (wrap, sk) => {
      given.push(wrap.content);
      const delay = Math.max(0, 40 - 3 * n++);
      await new Promise((r) => setTimeout(r, delay));
      return unwrapEvent(wrap, sk);
    });
    const seen: string[] = [];
    vi.spyOn(logger, "error").mockImplementation(() => undefined);
    s.subscribeWrapped(
      bob.pk,
      bob.sk,
      (rumor) => seen.push(rumor.content),
      undefined,
      () => seen.push("end of stored"),
    );
    await vi.waitFor(() => expect(seen).toContain("end of stored"), { timeout: 10000 });
    expect(seen.at(-1)).toBe("end of stored");
    // The order the relay gave them in (the order they were handed to the unwrapper) is the order handed on.
    const byContent = new Map(stored.map((w, i) => [w.content, `s${i}`]));
    expect(seen.slice(0, -1)).toEqual(given.map((c) => byContent.get(c)));
    expect(seen).toHaveLength(13);
    // A live wrap after them, and one that does not open, which is only logged.
    relay.seed(wrapEvent({ kind: 21000, content: "live" }, alice.sk, party().pk));
    relay.seed(wrapEvent({ kind: 21000, content: "live" }, alice.sk, bob.pk));
    await vi.waitFor(() => expect(seen.at(-1)).toBe("live"), { timeout: 10000 });
  });
});
