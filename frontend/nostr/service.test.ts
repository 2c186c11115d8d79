import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { finalizeEvent, getEventHash, type Event } from "nostr-tools/pure";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";
import { logger } from "../vault/logger";
import { startFaultRelay, type FaultRelay } from "../tests/relays/fault-relay";
import { startNpmRelay, type TestRelay } from "../tests/relays/npm-relay";
import { countLeadingZeroBits, createRumor, createSeal, wrapEvent, type Rumor } from "./giftwrap";
import { encrypt, getConversationKey } from "./nip44";
import { AUTH_MLS_RELAYS, FALLBACK_RELAYS, PUBLIC_BACKUP_RELAYS, clearRelayCache } from "./relays";
import { RelayPool } from "./pool";
import { NostrService, PublishError } from "./service";
import { PICTURE_MAX, PROFILE_NAME_MAX } from "./peerText";

function party() {
  const hex = generatePrivateKey();
  return { hex, sk: hexToBytes(hex), pk: getPublicKey(hex) };
}

const CLOSED = "ws://127.0.0.1:1";
const started: { close(): Promise<void> }[] = [];
const services: NostrService[] = [];

async function npmRelay(): Promise<TestRelay> {
  const r = await startNpmRelay();
  started.push(r);
  return r;
}
async function faultRelay(opts: Parameters<typeof startFaultRelay>[0] = {}): Promise<FaultRelay> {
  const r = await startFaultRelay(opts);
  started.push(r);
  return r;
}
function service(relays: string[]): NostrService {
  const s = new NostrService(relays);
  services.push(s);
  return s;
}
function note(sk: Uint8Array, kind = 1, content = "hello", created_at = Math.floor(Date.now() / 1000)): Event {
  return finalizeEvent({ kind, created_at, tags: [], content }, sk);
}
const eventsAt = (relay: FaultRelay | TestRelay) => relay.received.filter((m) => m[0] === "EVENT");

afterEach(async () => {
  for (const s of services.splice(0)) s.close();
  for (const r of started.splice(0)) await r.close();
  vi.restoreAllMocks();
});

describe("gift wraps end to end", () => {
  it("two services exchange a mined gift wrap through a real relay", async () => {
    const relay = await npmRelay();
    const alice = party();
    const bob = party();
    const aliceService = service([relay.url]);
    const bobService = service([relay.url]);

    const live = new Promise<[Rumor, string]>((resolve) => {
      bobService.subscribeWrapped(bob.pk, bob.sk, (rumor, sender) => resolve([rumor, sender]));
    });
    const template = { kind: 21000, tags: [["g", "conv-1"], ["encrypted", "none"]], content: "hello Bob" };
    await aliceService.publishWrapped(template, alice.sk, bob.pk);

    const [rumor, sender] = await live;
    expect(sender).toBe(alice.pk);
    expect(rumor).toMatchObject({ ...template, pubkey: alice.pk });

    const wrap = eventsAt(relay)[0][1] as Event;
    expect(wrap.kind).toBe(1059);
    expect(wrap.tags[0]).toEqual(["p", bob.pk]);
    expect(wrap.tags[1][0]).toBe("nonce");
    expect(wrap.tags[1][2]).toBe("16");
    expect(countLeadingZeroBits(wrap.id)).toBeGreaterThanOrEqual(16);

    // A later subscription gets the stored wrap again.
    const again = await new Promise<string>((resolve) => {
      service([relay.url]).subscribeWrapped(bob.pk, bob.sk, (r) => resolve(r.content));
    });
    expect(again).toBe("hello Bob");
  }, 120_000);

  it("sends to each recipient in turn and reports who failed", async () => {
    const relay = await faultRelay();
    const alice = party();
    const [b, c] = [party(), party()];
    const s = service([relay.url]);
    s.configurePow({ powDifficulty: 4 });
    const broken = "not-a-public-key";
    const result = await s.publishWrappedToMultiple({ kind: 21000, content: "group hi" }, alice.sk, [b.pk, broken, c.pk]);
    expect(result).toEqual({ sent: [b.pk, c.pk], failed: [broken] });
    const wraps = relay.events.filter((e) => e.kind === 1059);
    expect(wraps.map((w) => w.tags[0][1])).toEqual([b.pk, c.pk]);
  });

  it("fails publishWrapped when mining cannot succeed and sends nothing", async () => {
    const relay = await faultRelay();
    const alice = party();
    const bob = party();
    const s = service([relay.url]);
    const huge = { kind: 21000, content: "x".repeat(50_000) };
    await expect(s.publishWrapped(huge, alice.sk, bob.pk)).rejects.toThrow(/invalid plaintext size/);
    expect(eventsAt(relay)).toHaveLength(0);
  });

  it("sends a wrap to each gift-wrap and extra relay once", async () => {
    const [a, b] = [await faultRelay(), await faultRelay()];
    const alice = party();
    const bob = party();
    const s = service([a.url]);
    s.configurePow({ enablePow: false });
    await s.publishWrapped({ kind: 21000, content: "x" }, alice.sk, bob.pk, undefined, [a.url, b.url, a.url]);
    await vi.waitFor(() => expect(eventsAt(b)).toHaveLength(1));
    expect(eventsAt(a)).toHaveLength(1);
  });

  it("goes out without a nonce tag when mining is off, and a receiver keeping the minimum rejects it", async () => {
    const relay = await faultRelay();
    const alice = party();
    const bob = party();
    const sender = service([relay.url]);
    sender.configurePow({ enablePow: false });
    await sender.publishWrapped({ kind: 21000, content: "plain" }, alice.sk, bob.pk);
    expect((relay.events[0].tags as string[][]).some((t) => t[0] === "nonce")).toBe(false);
    const reasons: string[] = [];
    service([relay.url]).subscribeWrapped(bob.pk, bob.sk, () => reasons.push("accepted"), (_w, reason) => reasons.push(reason));
    await vi.waitFor(() => expect(reasons).toEqual(["No nonce tag found"]));
  });
});

describe("incoming proof-of-work check", () => {
  // A wrap for `to` whose id has exactly `bits` leading zero bits and whose nonce tag claims `claim`.
  function wrapWithBits(from: ReturnType<typeof party>, to: ReturnType<typeof party>, bits: number, claim: string | null) {
    const seal = createSeal(createRumor({ kind: 21000, content: `${bits} bits` }, from.sk), from.sk, to.pk);
    const oneTime = party();
    const content = encrypt(JSON.stringify(seal), getConversationKey(oneTime.sk, to.pk));
    for (let n = 0; ; n++) {
      const tags = claim === null ? [["p", to.pk], ["x", String(n)]] : [["p", to.pk], ["nonce", String(n), claim]];
      const unsigned = { kind: 1059, created_at: 1_700_000_000, tags, content, pubkey: oneTime.pk };
      if (countLeadingZeroBits(getEventHash(unsigned)) === bits) return finalizeEvent(unsigned, oneTime.sk);
    }
  }

  it.each([
    ["no nonce tag", 9, null, 8, "No nonce tag found"],
    ["7 bits claiming 0", 7, "0", 8, "Difficulty (7) is below minimum required (8)"],
    ["8 bits claiming 12", 8, "12", 8, "Actual difficulty (8) is less than claimed (12)"],
    ["8 bits claiming 8", 8, "8", 8, null],
    ["no nonce tag with the check off", 0, null, 0, null],
  ])("%s", async (_name, bits, claim, minimum, reason) => {
    const relay = await faultRelay();
    const alice = party();
    const bob = party();
    const wrap = wrapWithBits(alice, bob, bits, claim);
    relay.seed(wrap);
    const s = service([relay.url]);
    s.configurePow({ minIncomingPowDifficulty: minimum });
    const outcome = await new Promise<string>((resolve) => {
      s.subscribeWrapped(
        bob.pk,
        bob.sk,
        (rumor, sender) => resolve(`accepted ${rumor.content} from ${sender === alice.pk ? "alice" : sender}`),
        (rejected, why) => resolve(rejected.id === wrap.id ? `rejected: ${why}` : "wrong wrap"),
      );
    });
    expect(outcome).toBe(reason === null ? `accepted ${bits} bits from alice` : `rejected: ${reason}`);
  });

  it("drops a wrap that passes the check but does not open with the own key", async () => {
    const relay = await faultRelay();
    const alice = party();
    const bob = party();
    const eve = party();
    // Addressed to Bob in its tag, encrypted for Eve.
    const forEve = wrapWithBits(alice, eve, 8, "8");
    const retagged = finalizeEvent(
      { kind: 1059, created_at: forEve.created_at, tags: [["p", bob.pk]], content: forEve.content },
      hexToBytes(generatePrivateKey()),
    );
    relay.seed(retagged);
    const good = wrapEvent({ kind: 21000, content: "fine" }, alice.sk, bob.pk);
    const s = service([relay.url]);
    s.configurePow({ minIncomingPowDifficulty: 0 });
    const errorSpy = vi.spyOn(logger, "error");
    const rumors: string[] = [];
    s.subscribeWrapped(bob.pk, bob.sk, (r) => rumors.push(r.content));
    await vi.waitFor(() => expect(errorSpy.mock.calls.some((c) => c[0] === "[NostrService] Failed to unwrap event:")).toBe(true));
    relay.seed(good);
    await vi.waitFor(() => expect(rumors).toEqual(["fine"]));
  });
});

describe("publishing", () => {
  type Setup = (string | { refuse?: string; okDelayMs?: number })[];
  it.each<[string, Setup, string[] | null]>([
    ["one refuses, one accepts", [{ refuse: "blocked: no" }, {}], null],
    ["a slow acceptance still wins over a refusal", [{ okDelayMs: 200 }, { refuse: "blocked: no" }], null],
    ["every relay refuses", [{ refuse: "blocked: first" }, { refuse: "rate-limited: second" }], ["blocked: first", "rate-limited: second"]],
    ["every relay unreachable", [CLOSED, "ws://127.0.0.1:2"], ["connection failure", "connection failure"]],
    ["the same refusing relay twice", [{ refuse: "blocked: once" }, "same"], ["blocked: once", "duplicate url"]],
  ])("%s", async (_name, setup, expectedErrors) => {
    const urls: string[] = [];
    for (const entry of setup) {
      if (entry === "same") urls.push(urls[0]);
      else if (typeof entry === "string") urls.push(entry);
      else urls.push((await faultRelay(entry)).url);
    }
    const s = service(urls);
    const author = party();
    const event = note(author.sk);
    if (expectedErrors === null) {
      await expect(s.publish(event)).resolves.toBeUndefined();
      await expect(s.publishToRelays(note(author.sk, 1, "again"), urls)).resolves.toBeUndefined();
      return;
    }
    const error = await s.publish(event).then(() => null, (e: unknown) => e);
    expect(error).toBeInstanceOf(PublishError);
    expect(error).toBeInstanceOf(AggregateError);
    const texts = (error as AggregateError).errors.map((e) => (e instanceof Error ? e.message : String(e)));
    expect(texts).toHaveLength(expectedErrors.length);
    texts.forEach((t, i) => expect(t).toContain(expectedErrors[i]));
    await expect(s.publishToRelays(event, urls)).rejects.toBeInstanceOf(AggregateError);
  });

  it("publishToRelays with no relays completes without sending", async () => {
    const relay = await faultRelay();
    const s = service([relay.url]);
    await s.publishToRelays(note(party().sk), []);
    expect(relay.received).toHaveLength(0);
  });
});

describe("queries", () => {
  it("gives null at once for no relays", async () => {
    const s = service([]);
    expect(await s.queryFromRelays({ kinds: [1] }, [], 60_000)).toBeNull();
  });

  it("gives the newest matching event from the relays that end their stored events", async () => {
    const [a, b] = [await faultRelay(), await npmRelay()];
    const author = party();
    a.seed(note(author.sk, 1, "older", 1_700_000_000));
    const s = service([a.url, b.url]);
    await s.publishToRelays(note(author.sk, 1, "newer", 1_700_000_100), [b.url]);
    const found = await s.queryFromRelays({ kinds: [1], authors: [author.pk] }, [a.url, b.url, CLOSED]);
    expect(found?.content).toBe("newer");
    expect(await s.queryFromRelays({ kinds: [1], authors: [party().pk] }, [a.url, b.url])).toBeNull();
  });

  it("gives nothing when the limit passes before every relay has ended, though an event came", async () => {
    const quick = await npmRelay();
    const withholding = await faultRelay({ withholdEose: true });
    const author = party();
    const event = note(author.sk, 1, "delivered");
    withholding.seed(event);
    const s = service([quick.url]);
    await s.publishToRelays(event, [quick.url]);
    const found = await s.queryFromRelays({ ids: [event.id] }, [quick.url, withholding.url], 300);
    expect(found).toBeNull();
  });

  it("fetches profiles, and null for none or content that is not JSON", async () => {
    const relay = await npmRelay();
    const s = service([relay.url]);
    const [named, broken, unknown] = [party(), party(), party()];
    await s.publishProfile({ name: "Ada", picture: "https://example.org/a.png" }, named.hex);
    await s.publish(finalizeEvent({ kind: 0, created_at: Math.floor(Date.now() / 1000), tags: [], content: "{not json" }, broken.sk));
    expect(await s.fetchProfile(named.pk)).toEqual({ name: "Ada", picture: "https://example.org/a.png" });
    expect(await s.fetchProfile(broken.pk)).toBeNull();
    expect(await s.fetchProfile(unknown.pk)).toBeNull();
  });

  it("bounds a relay's profile: name without controls and cut, picture dropped when oversized, non-objects null", async () => {
    const relay = await npmRelay();
    const s = service([relay.url]);
    const cases: { content: string; expected: Record<string, unknown> | null }[] = [
      { content: JSON.stringify({ name: "Ev\u202Eil\nName", picture: "https://example.org/p.png" }), expected: { name: "Evil Name", picture: "https://example.org/p.png" } },
      { content: JSON.stringify({ name: "x".repeat(38_000), about: "kept" }), expected: { name: "x".repeat(PROFILE_NAME_MAX), about: "kept" } },
      { content: JSON.stringify({ name: "Pic", picture: "data:image/png;base64," + "A".repeat(PICTURE_MAX) }), expected: { name: "Pic", picture: "" } },
      { content: JSON.stringify({ name: "Pic", picture: "https://example.org/a b\n.png" }), expected: { name: "Pic", picture: "" } },
      { content: "42", expected: null },
      { content: "[1,2]", expected: null },
    ];
    for (const c of cases) {
      const who = party();
      await s.publish(finalizeEvent({ kind: 0, created_at: Math.floor(Date.now() / 1000), tags: [], content: c.content }, who.sk));
      expect(await s.fetchProfile(who.pk)).toEqual(c.expected);
    }
  });

  it("refuses a profile key of odd length before sending", async () => {
    const relay = await faultRelay();
    const s = service([relay.url]);
    await expect(s.publishProfile({ name: "x" }, "abc")).rejects.toThrow(new Error("Invalid hex string"));
    expect(relay.received).toHaveLength(0);
  });
});

describe("ephemeral kinds", () => {
  it.each([
    [21000, "npm", false],
    [21001, "npm", false],
    [21000, "storing", true],
    [21001, "storing", true],
  ])("kind %i on the %s relay: live delivery, stored=%s", async (kind, which, stored) => {
    const relay = which === "npm" ? await npmRelay() : await faultRelay();
    const author = party();
    const s = service([relay.url]);
    const event = note(author.sk, kind, "mls key package");
    const live = new Promise<Event>((resolve) => s.subscribe({ kinds: [kind], authors: [author.pk] }, resolve));
    await vi.waitFor(() => expect(relay.reqCount()).toBe(1));
    await s.publish(event);
    expect((await live).id).toBe(event.id);
    const later = await s.queryFromRelays({ kinds: [kind], authors: [author.pk], limit: 1 }, [relay.url]);
    expect(later?.id ?? null).toBe(stored ? event.id : null);
  });
});

describe("subscriptions", () => {
  it("delivers matching, verified events once, and stops when closed", async () => {
    const [a, b] = [await faultRelay(), await faultRelay()];
    const author = party();
    const s = service([a.url, b.url]);
    const seen: string[] = [];
    const close = s.subscribe({ kinds: [1], authors: [author.pk] }, (e) => seen.push(e.content));
    await vi.waitFor(() => expect(a.reqCount() + b.reqCount()).toBe(2));
    const first = note(author.sk, 1, "first");
    const forged = { ...note(author.sk, 1, "forged"), content: "tampered" };
    a.seed(first);
    b.seed(first);
    a.seed(forged);
    a.seed(note(author.sk, 7, "other kind"));
    await vi.waitFor(() => expect(seen).toEqual(["first"]));
    close();
    await vi.waitFor(() => expect(a.received.some((m) => m[0] === "CLOSE")).toBe(true));
    a.seed(note(author.sk, 1, "after close", Math.floor(Date.now() / 1000) + 60));
    const probe = await s.queryFromRelays({ kinds: [1], authors: [author.pk], limit: 1 }, [a.url]);
    expect(probe?.content).toBe("after close");
    expect(seen).toEqual(["first"]);
  });
});

describe("service life cycle", () => {
  beforeAll(() => clearRelayCache());
  afterAll(() => clearRelayCache());

  it("starts on the fallback relays and swaps in the discovered sets once", async () => {
    const s = service(FALLBACK_RELAYS as string[]);
    const logSpy = vi.spyOn(logger, "log");
    expect(s.getRelays()).toEqual(FALLBACK_RELAYS);
    expect(s.getAuthRelays()).toEqual(FALLBACK_RELAYS);
    await s.initialize();
    await s.initialize();
    expect(logSpy.mock.calls.filter((c) => c[0] === "[NostrService] Initializing immediately with fallback relays...")).toHaveLength(1);
    await vi.waitFor(() =>
      expect(logSpy.mock.calls.some((c) => c[0] === "[NostrService] Background discovery complete. New relays ready.")).toBe(true),
    );
    expect(s.getAuthRelays()).toEqual([...FALLBACK_RELAYS, ...AUTH_MLS_RELAYS]);
    expect(s.getRelays()).toEqual([...FALLBACK_RELAYS, PUBLIC_BACKUP_RELAYS[0]]);
    expect(s.getManager().getRelays()).toEqual(s.getRelays());
    // The returned sets are copies.
    s.getRelays().push("wss://x.example");
    expect(s.getRelays()).toHaveLength(5);
  });

  it("keeps its configuration apart from other instances and merges updates", () => {
    const a = service([CLOSED]);
    const b = service([CLOSED]);
    a.configurePow({ powDifficulty: 20 });
    a.configure({ minIncomingPowDifficulty: 0 });
    expect(a.getPowConfig()).toEqual({ enablePow: true, powDifficulty: 20, minIncomingPowDifficulty: 0 });
    expect(b.getPowConfig()).toEqual({ enablePow: true, powDifficulty: 16, minIncomingPowDifficulty: 8 });
    a.addRelay("ws://127.0.0.1:2");
    a.addRelay("ws://127.0.0.1:2");
    expect(a.getRelays()).toEqual([CLOSED, "ws://127.0.0.1:2"]);
    expect(a.getManager().getRelays()).toEqual([CLOSED, "ws://127.0.0.1:2"]);
    expect(a.getAuthRelays()).toEqual([CLOSED]);
  });

  it("uses a pool with the 3,000 ms connection wait and the 4,400 ms answer wait", () => {
    const s = service([CLOSED]);
    expect(s.pool).toBeInstanceOf(RelayPool);
    expect(s.pool.timing.connectTimeoutMs).toBe(3000);
    expect(s.pool.timing.answerTimeoutMs).toBe(4400);
  });
});
