import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { createProfilePublisher, PROFILE_RETRY_DELAYS_MS, type UnpublishedProfileMark } from "./profilePublisher";

const SK = "cc".repeat(32);

/** A mark kept in a map, as the vault keeps its record; `publish` fails while `down`. */
function setup(stored: string | null = null) {
  // `saved`: the clears that saved the vault at once.
  const mark = { text: stored, saved: 0, later: 0 };
  const marks: UnpublishedProfileMark = {
    read: async () => mark.text,
    write: async (text) => void (mark.text = text),
    clear: async () => {
      mark.text = null;
      mark.saved++;
    },
    clearLater: async () => {
      mark.text = null;
      mark.later++;
    },
    record: (text) => ["mark", text],
  };
  const relays = { down: true, tries: 0, accepted: [] as Array<Record<string, unknown>> };
  const publish = async (profile: Record<string, unknown>) => {
    relays.tries++;
    if (relays.down) throw new Error("No relay accepted the event");
    relays.accepted.push(profile);
  };
  return { publisher: createProfilePublisher(publish, marks), mark, relays };
}

/** Runs the timers through `n` more retry waits (the longest wait each time). */
async function waits(n: number) {
  for (let i = 0; i < n; i++) await vi.advanceTimersByTimeAsync(PROFILE_RETRY_DELAYS_MS[PROFILE_RETRY_DELAYS_MS.length - 1]);
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("profile publication", () => {
  it("keeps its mark and retries for as long as no relay accepts it; a success clears the mark", async () => {
    const { publisher, mark, relays } = setup();
    await publisher.markUnpublished({ name: "Alice" });
    expect(JSON.parse(mark.text!)).toEqual({ name: "Alice" });
    publisher.publishInBackground({ name: "Alice" }, SK);
    await waits(30); // well past any fixed number of attempts
    expect(relays.tries).toBeGreaterThan(25);
    expect(mark.text).not.toBeNull();
    relays.down = false;
    await waits(1);
    expect(relays.accepted).toEqual([{ name: "Alice" }]);
    expect(mark.text).toBeNull();
    // The removal goes with the next save: the same profile again after a crash is harmless.
    expect(mark).toMatchObject({ saved: 0, later: 1 });
    const tries = relays.tries;
    await waits(3);
    expect(relays.tries).toBe(tries);
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    { name: "a mark left by an earlier run is published", stored: JSON.stringify({ name: "Bob" }), published: [{ name: "Bob" }] },
    { name: "no mark: nothing is published", stored: null, published: [] },
    { name: "a mark that is no profile is dropped", stored: "[1,2]", published: [] },
    { name: "a mark that is no JSON is dropped", stored: "{name", published: [] },
  ])("resuming at a start: $name", async ({ stored, published }) => {
    const { publisher, mark, relays } = setup(stored);
    relays.down = false;
    await publisher.resumeUnpublished(SK);
    await waits(1);
    expect(relays.accepted).toEqual(published);
    expect(mark.text).toBeNull();
    // A resumed mark is cleared by a save of its own: a third start publishes nothing.
    expect(mark.later).toBe(0);
  });

  it("resuming while this page life's publication runs starts no second one", async () => {
    const { publisher, relays } = setup();
    await publisher.markUnpublished({ name: "Alice" });
    publisher.publishInBackground({ name: "Alice" }, SK);
    await vi.advanceTimersByTimeAsync(0);
    await publisher.resumeUnpublished(SK);
    await vi.advanceTimersByTimeAsync(0);
    expect(relays.tries).toBe(1);
  });

  it("a newer profile published now stops the retries and clears the mark only once a relay took it", async () => {
    const { publisher, mark, relays } = setup();
    await publisher.markUnpublished({ name: "Alice" });
    publisher.publishInBackground({ name: "Alice" }, SK);
    await vi.advanceTimersByTimeAsync(0);
    await expect(publisher.publishNow({ name: "Alicia" }, SK)).rejects.toThrow("No relay accepted the event");
    expect(mark.text).not.toBeNull(); // the next start still publishes the name that peers lack
    const tries = relays.tries;
    await waits(3);
    expect(relays.tries).toBe(tries); // the older publication was dropped
    relays.down = false;
    await publisher.publishNow({ name: "Alicia" }, SK);
    expect(relays.accepted).toEqual([{ name: "Alicia" }]);
    expect(mark.text).toBeNull();
    // Saved at once: a crash must not bring back the older name to publish over the newer.
    expect(mark).toMatchObject({ saved: 1, later: 0 });
  });
});
