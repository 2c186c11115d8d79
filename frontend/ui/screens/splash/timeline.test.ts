import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { TOR_NOT_RUNNING, TOR_STILL_CONNECTING, startSplashWait } from "./timeline";

interface Run {
  statuses: Array<[number, string]>;
  ready: number[];
  emit(payload: unknown): void;
  unlistened: number;
  stop(): void;
}

function start({ registerAfterMs = 0 } = {}): Run {
  const t0 = Date.now();
  let handler: ((p: unknown) => void) | null = null;
  const run: Run = {
    statuses: [],
    ready: [],
    unlistened: 0,
    emit: (p) => handler?.(p),
    stop: () => undefined,
  };
  run.stop = startSplashWait({
    listen: (h) =>
      new Promise((resolve) =>
        setTimeout(() => {
          handler = h;
          resolve(() => {
            run.unlistened++;
            handler = null;
          });
        }, registerAfterMs),
      ),
    setStatus: (text) => run.statuses.push([Date.now() - t0, text]),
    onReady: () => run.ready.push(Date.now() - t0),
  });
  return run;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => vi.useRealTimers());

describe("splash timeline", () => {
  it("without an event: every stage, then the named wait for Tor at 15 s and onReady at 15.3 s", async () => {
    const r = start();
    await vi.advanceTimersByTimeAsync(20000);
    expect(r.statuses).toEqual([
      [0, "Initializing..."],
      [1000, "Starting secure connection..."],
      [3000, "Connecting to Tor network..."],
      [6000, "Almost there..."],
      [15000, TOR_STILL_CONNECTING],
    ]);
    expect(r.ready).toEqual([15300]);
  });

  it.each([
    { at: 2000, payload: true, text: "Connected!", readyAt: 2500, stages: 2 },
    { at: 14900, payload: true, text: "Connected!", readyAt: 15400, stages: 4 },
    { at: 500, payload: false, text: TOR_NOT_RUNNING, readyAt: 1000, stages: 1 },
    { at: 0, payload: true, text: "Connected!", readyAt: 500, stages: 1 },
  ])("event $payload at $at ms: '$text', onReady once at $readyAt ms", async ({ at, payload, text, readyAt, stages }) => {
    const r = start();
    await vi.advanceTimersByTimeAsync(at);
    r.emit(payload);
    await vi.advanceTimersByTimeAsync(30000);
    expect(r.statuses.length).toBe(stages + 1);
    expect(r.statuses.at(-1)).toEqual([at, text]);
    expect(r.ready).toEqual([readyAt]);
  });

  it("an event after the fallback changes nothing", async () => {
    const r = start();
    await vi.advanceTimersByTimeAsync(15100);
    r.emit(true);
    await vi.advanceTimersByTimeAsync(5000);
    expect(r.statuses.at(-1)).toEqual([15000, TOR_STILL_CONNECTING]);
    expect(r.ready).toEqual([15300]);
  });

  it("a second event does not call onReady again", async () => {
    const r = start();
    await vi.advanceTimersByTimeAsync(100);
    r.emit(true);
    r.emit(false);
    await vi.advanceTimersByTimeAsync(20000);
    expect(r.statuses.at(-1)).toEqual([100, "Connected!"]);
    expect(r.ready).toEqual([600]);
  });

  it("stopped before onReady: nothing fires and the handler goes", async () => {
    const r = start();
    await vi.advanceTimersByTimeAsync(100);
    r.emit(true);
    r.stop();
    await vi.advanceTimersByTimeAsync(20000);
    expect(r.ready).toEqual([]);
    expect(r.unlistened).toBe(1);
  });

  it("a registration that completes after the stop is removed at once", async () => {
    const r = start({ registerAfterMs: 1000 });
    r.stop();
    await vi.advanceTimersByTimeAsync(2000);
    expect(r.unlistened).toBe(1);
    r.emit(true);
    await vi.advanceTimersByTimeAsync(20000);
    expect(r.ready).toEqual([]);
    expect(r.statuses).toEqual([[0, "Initializing..."]]);
  });
});
