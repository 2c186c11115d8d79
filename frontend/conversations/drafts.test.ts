// The drafts' writes: each change of the record is written once, after the
// pause or at once when asked; nothing is written for a record that did not change.
import { afterEach, describe, expect, it, vi } from "vitest";
import { createDrafts, DRAFTS_RECORD } from "./drafts";
import type { StorageBackend } from "./storage";
import { quietLogger } from "../tests/engines";

function store(initial: string | null = null) {
  const records = new Map<string, string>();
  if (initial !== null) records.set(DRAFTS_RECORD, initial);
  const writes: string[] = [];
  const backend: StorageBackend = {
    getItem: async (k) => records.get(k) ?? null,
    setItem: async (k, v) => {
      writes.push(v);
      records.set(k, v);
    },
    removeItem: async (k) => void records.delete(k),
  };
  return { records, writes, backend };
}

afterEach(() => vi.useRealTimers());

describe("the drafts", () => {
  it.each([
    ["nothing typed, then a send", null, [["g", "", true]], []],
    ["typed and sent within the pause (the record never held the text)", null, [["g", "hello"], ["g", "", true]], []],
    ["typed, the pause, then sent", null, [["g", "hello"], "pause", ["g", "", true]], ['{"g":"hello"}', "{}"]],
    ["a stored draft sent", '{"g":"old"}', [["g", "", true]], ["{}"]],
    ["the same text kept again at once", '{"g":"same"}', [["g", "same", true]], []],
    ["two changes within the pause", null, [["g", "a"], ["g", "ab"], "pause"], ['{"g":"ab"}']],
  ] as const)("%s", async (_name, initial, steps, expected) => {
    vi.useFakeTimers();
    const s = store(initial);
    const drafts = createDrafts({ storage: () => s.backend, logger: quietLogger, delayMs: 2000 });
    for (const step of steps) {
      if (step === "pause") await vi.advanceTimersByTimeAsync(2500);
      else await drafts.set(step[0], step[1], (step as readonly unknown[])[2] === true);
    }
    await vi.advanceTimersByTimeAsync(2500);
    expect(s.writes).toEqual(expected);
  });
});
