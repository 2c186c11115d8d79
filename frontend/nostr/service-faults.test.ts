// The relay service against relays that misbehave: relays that restart, go
// silent, hang in the handshake, forge copies of events, and peers that hand
// out bad addresses. Every relay here is a real WebSocket server on loopback.
import { afterEach, describe, expect, it, vi } from "vitest";
import { finalizeEvent, type Event } from "nostr-tools/pure";
import { npubEncode } from "nostr-tools/nip19";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";
import { logger } from "../vault/logger";
import { startFaultRelay, type FaultOptions, type FaultRelay } from "../tests/relays/fault-relay";
import { startHangingRelay, type HangingRelay } from "../tests/relays/hanging-relay";
import { startNpmRelay, type TestRelay } from "../tests/relays/npm-relay";
import { createRumor, createSeal, wrapEvent, type Rumor } from "./giftwrap";
import { encrypt, getConversationKey } from "./nip44";
import { NostrService, type NostrServiceOptions } from "./service";

function party() {
  const hex = generatePrivateKey();
  return { hex, sk: hexToBytes(hex), pk: getPublicKey(hex) };
}
type Party = ReturnType<typeof party>;

// Short timings so that drops are noticed and mended within a test's time.
const FAST: NostrServiceOptions = {
  timing: { reconnectBaseMs: 30, reconnectMaxMs: 200, keepAliveIdleMs: 150, keepAliveTimeoutMs: 150 },
};

// The suite shares the machine with heavy tests; these bounds only stop a
// hung test, they measure nothing.
vi.setConfig({ testTimeout: 30_000 });
const eventually = (check: () => void, timeout = 10_000) => vi.waitFor(check, { timeout, interval: 20 });

const started: { close(): Promise<void> }[] = [];
const services: NostrService[] = [];
afterEach(async () => {
  for (const s of services.splice(0)) s.close();
  for (const r of started.splice(0)) await r.close().catch(() => {});
  vi.restoreAllMocks();
});

async function faultRelay(opts: FaultOptions = {}): Promise<FaultRelay> {
  const r = await startFaultRelay(opts);
  started.push(r);
  return r;
}
async function npmRelay(port = 0): Promise<TestRelay> {
  const r = await startNpmRelay(port);
  started.push(r);
  return r;
}
async function hangingRelay(): Promise<HangingRelay> {
  const r = await startHangingRelay();
  started.push(r);
  return r;
}
function service(relays: string[], options: NostrServiceOptions = FAST): NostrService {
  const s = new NostrService(relays, options);
  s.configurePow({ enablePow: false, minIncomingPowDifficulty: 0 });
  services.push(s);
  return s;
}
const portOf = (url: string) => Number(new URL(url).port);
const note = (sk: Uint8Array, content: string, created_at = Math.floor(Date.now() / 1000)): Event =>
  finalizeEvent({ kind: 1, created_at, tags: [], content }, sk);
const chat = (content: string) => ({ kind: 21000, tags: [["g", "c1"]], content });

/** A gift wrap from `from` to `to` with the given outer time. */
function wrapAt(from: Party, to: Party, content: string, created_at: number): Event {
  const seal = createSeal(createRumor(chat(content), from.sk), from.sk, to.pk);
  const oneTime = party();
  const sealed = encrypt(JSON.stringify(seal), getConversationKey(oneTime.sk, to.pk));
  return finalizeEvent({ kind: 1059, created_at, tags: [["p", to.pk]], content: sealed }, oneTime.sk);
}

/** Collects the contents of the rumors a party receives. */
function inbox(s: NostrService, me: Party): string[] {
  const got: string[] = [];
  s.subscribeWrapped(me.pk, me.sk, (rumor: Rumor) => got.push(rumor.content));
  return got;
}

describe("subscriptions outlive relay drops", () => {
  it("resubscribes after a relay restarts on the same port", async () => {
    let relay = await npmRelay();
    const port = portOf(relay.url);
    const [alice, bob] = [party(), party()];
    const sender = service([relay.url]);
    const got = inbox(service([relay.url]), bob);
    await eventually(() => expect(relay.reqCount()).toBe(1));
    await sender.publishWrapped(chat("before"), alice.sk, bob.pk);
    await eventually(() => expect(got).toEqual(["before"]));

    await relay.close();
    relay = await npmRelay(port);
    await eventually(() => expect(relay.reqCount()).toBe(1));
    await sender.publishWrapped(chat("after"), alice.sk, bob.pk);
    await eventually(() => expect(got).toEqual(["before", "after"]));
  });

  it("asks again without a time bound, so wraps dated in the past that came during the outage arrive, once each", async () => {
    const first = await faultRelay();
    const port = portOf(first.url);
    const [alice, bob] = [party(), party()];
    const got = inbox(service([first.url]), bob);
    const now = Math.floor(Date.now() / 1000);
    first.seed(wrapAt(alice, bob, "now", now));
    await eventually(() => expect(got).toEqual(["now"]));

    await first.close();
    // Gift wraps carry times up to two days back; this one was stored while the receiver was away.
    const store = first.events;
    store.push(wrapAt(alice, bob, "sent during the outage", now - 86_400));
    const second = await faultRelay({ port, events: store });
    await eventually(() => expect(second.reqCount()).toBeGreaterThanOrEqual(1));
    const req = second.received.find((m) => m[0] === "REQ")!;
    expect(req[2]).toEqual({ kinds: [1059], "#p": [bob.pk] });
    await eventually(() => expect(got).toEqual(["now", "sent during the outage"]));
    // The pages of older stored events that follow are bounded above only.
    for (const m of second.received.filter((x) => x[0] === "REQ")) expect(m[2]).not.toHaveProperty("since");
    second.seed(wrapEvent(chat("live again"), alice.sk, bob.pk));
    await eventually(() => expect(got).toEqual(["now", "sent during the outage", "live again"]));
  });

  it("notices a connection that stays open but delivers nothing, and opens a fresh one", async () => {
    const relay = await faultRelay();
    const [alice, bob] = [party(), party()];
    const got = inbox(service([relay.url]), bob);
    await eventually(() => expect(relay.reqCount()).toBe(1));
    relay.freeze();
    relay.seed(wrapEvent(chat("after the laptop woke"), alice.sk, bob.pk));
    await eventually(() => expect(got).toEqual(["after the laptop woke"]));
  });

  it("keeps a plain subscription alive too, and a closed one stays closed", async () => {
    let relay = await npmRelay();
    const port = portOf(relay.url);
    const author = party();
    const s = service([relay.url]);
    const seen: string[] = [];
    const close = s.subscribe({ kinds: [1], authors: [author.pk] }, (e) => seen.push(e.content));
    await eventually(() => expect(relay.reqCount()).toBe(1));
    await relay.close();
    relay = await npmRelay(port);
    await eventually(() => expect(relay.reqCount()).toBe(1));
    await s.publish(note(author.sk, "one"));
    await eventually(() => expect(seen).toEqual(["one"]));
    close();
    await eventually(() => expect(relay.received.some((m) => m[0] === "CLOSE")).toBe(true));
    await relay.close();
    relay = await npmRelay(port);
    await new Promise((r) => setTimeout(r, 400));
    expect(relay.reqCount()).toBe(0);
  });
});

describe("verification before dedupe", () => {
  it.each([
    ["altered content", (e: Event) => ({ ...e, content: e.content.slice(0, -4) + "AAAA" })],
    ["a bad signature", (e: Event) => ({ ...e, sig: e.sig.slice(0, -2) + (e.sig.endsWith("00") ? "11" : "00") })],
  ])("a copy with the right id and %s does not hide the genuine copy from another relay", async (_name, forge) => {
    const [alice, bob] = [party(), party()];
    const genuine = wrapEvent(chat("the real one"), alice.sk, bob.pk);
    const bad = await faultRelay();
    const good = await faultRelay({ reqDelayMs: 150 });
    bad.seed(forge(genuine) as Event);
    good.seed(genuine);
    const got = inbox(service([bad.url, good.url]), bob);
    await eventually(() => expect(got).toEqual(["the real one"]));
    await new Promise((r) => setTimeout(r, 200));
    expect(got).toEqual(["the real one"]);
  });

  it("delivers each verified id once however many relays send it", async () => {
    const [alice, bob] = [party(), party()];
    const relays = [await faultRelay(), await faultRelay(), await npmRelay()];
    const wraps = [wrapEvent(chat("a"), alice.sk, bob.pk), wrapEvent(chat("b"), alice.sk, bob.pk)];
    for (const r of relays.slice(0, 2)) for (const w of wraps) (r as FaultRelay).seed(w);
    const got = inbox(service(relays.map((r) => r.url)), bob);
    await eventually(() => expect(relays[2].reqCount()).toBe(1));
    const sender = service([relays[2].url]);
    for (const w of wraps) await sender.publishToRelays(w, [relays[2].url]);
    await eventually(() => expect([...got].sort()).toEqual(["a", "b"]));
    await new Promise((r) => setTimeout(r, 200));
    expect(got).toHaveLength(2);
  });

  it("keeps the set of seen ids bounded", async () => {
    const relay = await faultRelay();
    const author = party();
    const s = service([relay.url], { ...FAST, seenLimit: 2 });
    const seen: string[] = [];
    s.subscribe({ kinds: [1], authors: [author.pk] }, (e) => seen.push(e.content));
    await eventually(() => expect(relay.reqCount()).toBe(1));
    const events = ["1", "2", "3"].map((c) => note(author.sk, c));
    for (const e of events) relay.seed(e);
    await eventually(() => expect(seen).toEqual(["1", "2", "3"]));
    // "1" has left the set; "3" is still in it.
    relay.broadcast(JSON.stringify(["EVENT", relay.received.find((m) => m[0] === "REQ")![1], events[2]]));
    relay.broadcast(JSON.stringify(["EVENT", relay.received.find((m) => m[0] === "REQ")![1], events[0]]));
    await eventually(() => expect(seen).toEqual(["1", "2", "3", "1"]));
  });
});

describe("every connection attempt is bounded", () => {
  it("a query answers from the quick relay though another's handshake hangs since start-up", async () => {
    const hang = await hangingRelay();
    const good = await npmRelay();
    const author = party();
    const s = service([hang.url, good.url]);
    void s.checkConnectivity();
    await eventually(() => expect(hang.accepted()).toBe(1));
    const event = note(author.sk, "here");
    await s.publishToRelays(event, [good.url]);
    const found = await s.queryFromRelays({ ids: [event.id] }, [hang.url, good.url], 5000);
    expect(found?.id).toBe(event.id);
  });

  it("a closer sends CLOSE to the open relays without waiting for a hanging one", async () => {
    const hang = await hangingRelay();
    const good = await faultRelay();
    // The hanging attempt would hold the closer for 20 s.
    const s = service([hang.url, good.url], { timing: { ...FAST.timing, connectTimeoutMs: 20_000 } });
    void s.checkConnectivity();
    const close = s.subscribe({ kinds: [1] }, () => {});
    await eventually(() => expect(good.reqCount()).toBe(1));
    close();
    await eventually(() => expect(good.received.some((m) => m[0] === "CLOSE")).toBe(true));
  });

  it("a publish settles on a hanging relay with a connection failure", async () => {
    const hang = await hangingRelay();
    const s = service([hang.url], { timing: { connectTimeoutMs: 300 } });
    void s.checkConnectivity();
    const error = await s.publish(note(party().sk, "x")).then(() => null, (e: unknown) => e);
    expect((error as AggregateError).errors.map(String)).toEqual([expect.stringContaining("connection")]);
  });
});

describe("keys entering the transport are canonical", () => {
  it.each([
    ["upper-case hex", (pk: string) => pk.toUpperCase()],
    ["an npub", (pk: string) => npubEncode(pk)],
    ["hex with blanks around it", (pk: string) => ` ${pk}\n`],
  ])("a wrap for %s reaches the recipient", async (_name, form) => {
    const relay = await npmRelay();
    const [alice, bob] = [party(), party()];
    const got = inbox(service([relay.url]), bob);
    await eventually(() => expect(relay.reqCount()).toBe(1));
    await service([relay.url]).publishWrapped(chat("hi"), alice.sk, form(bob.pk));
    await eventually(() => expect(got).toEqual(["hi"]));
    const sent = relay.received.find((m) => m[0] === "EVENT")![1] as Event;
    expect(sent.tags[0]).toEqual(["p", bob.pk]);
  });

  it.each([
    ["too short", "abc"],
    ["65 digits", "a".repeat(65)],
    ["not hex", "g".repeat(64)],
    ["an nsec", "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5"],
    ["an npub with a broken checksum", "npub1sn0wdenkukak0d9dfczzeacvhkrgz92ak56egt7vdgzn8pv2wfqqhrjdv8"],
  ])("a recipient that is %s is refused before anything is sent", async (_name, key) => {
    const relay = await faultRelay();
    const s = service([relay.url]);
    await expect(s.publishWrapped(chat("x"), party().sk, key)).rejects.toThrow(/Invalid public key/);
    const result = await s.publishWrappedToMultiple(chat("x"), party().sk, [key]);
    expect(result).toEqual({ sent: [], failed: [key] });
    expect(relay.received).toHaveLength(0);
  });

  it("subscriptions, queries and profiles take any form of a key and ask for the canonical one", async () => {
    const relay = await npmRelay();
    const [author, bob] = [party(), party()];
    const s = service([relay.url]);
    const got = inbox(s, { ...bob, pk: bob.pk.toUpperCase() });
    const seen: string[] = [];
    s.subscribe({ kinds: [1], authors: [npubEncode(author.pk)] }, (e) => seen.push(e.content));
    await eventually(() => expect(relay.reqCount()).toBe(2));
    const reqs = relay.received.filter((m) => m[0] === "REQ").map((m) => m[2]);
    expect(reqs).toContainEqual({ kinds: [1059], "#p": [bob.pk] });
    expect(reqs).toContainEqual({ kinds: [1], authors: [author.pk] });
    await s.publish(note(author.sk, "note"));
    await s.publishWrapped(chat("wrapped"), author.sk, bob.pk);
    await s.publishProfile({ name: "Ada" }, author.hex);
    await eventually(() => expect(seen).toEqual(["note"]));
    await eventually(() => expect(got).toEqual(["wrapped"]));
    expect((await s.queryFromRelays({ kinds: [1], authors: [author.pk.toUpperCase()] }, [relay.url]))?.content).toBe("note");
    expect(await s.fetchProfile(npubEncode(author.pk))).toEqual({ name: "Ada" });
    expect(await s.queryFromRelays({ kinds: [1], authors: ["nope"] }, [relay.url])).toBeNull();
    expect(await s.fetchProfile("nope")).toBeNull();
    expect(() => s.subscribe({ kinds: [1], "#p": ["nope"] }, () => {})).toThrow(/Invalid public key/);
    expect(() => s.subscribeWrapped("nope", bob.sk, () => {})).toThrow(/Invalid public key/);
  });
});

describe("bad relay URLs are skipped one by one", () => {
  const BAD = ["not a url", "ftp://relay.example", "wss://user:pw@relay.example", "http://[bad"];

  it("a publish reaches the good relay past malformed URLs, and names each failure", async () => {
    const good = await faultRelay();
    const s = service([...BAD, good.url]);
    await s.publish(note(party().sk, "through"));
    expect(good.events.map((e) => e.content)).toEqual(["through"]);
    const refusing = service([...BAD]);
    const error = await refusing.publish(note(party().sk, "x")).then(() => null, (e: unknown) => e);
    expect((error as AggregateError).errors.map(String)).toEqual(BAD.map(() => "Error: invalid relay URL"));
  });

  it("a query answers from the good relay past malformed URLs", async () => {
    const good = await faultRelay();
    const event = note(party().sk, "found");
    good.seed(event);
    const s = service([good.url]);
    expect((await s.queryFromRelays({ ids: [event.id] }, [...BAD, good.url], 5000))?.id).toBe(event.id);
  });

  it("a subscription runs on the good relays of a set that holds malformed URLs", async () => {
    const good = await faultRelay();
    const [alice, bob] = [party(), party()];
    const got = inbox(service([...BAD, good.url]), bob);
    good.seed(wrapEvent(chat("still here"), alice.sk, bob.pk));
    await eventually(() => expect(got).toEqual(["still here"]));
  });
});

describe("connections outside the two sets", () => {
  it("close when the operation that opened them ends", async () => {
    const own = await faultRelay();
    const peer = await faultRelay();
    const s = service([own.url]);
    await s.publish(note(party().sk, "own"));
    await s.publishToRelays(note(party().sk, "to a peer's relay"), [peer.url]);
    await eventually(() => expect(peer.connections()).toBe(0));
    await s.queryFromRelays({ kinds: [1] }, [peer.url, own.url]);
    await eventually(() => expect(peer.connections()).toBe(0));
    const [alice, bob] = [party(), party()];
    await s.publishWrapped(chat("extra"), alice.sk, bob.pk, undefined, [peer.url]);
    await eventually(() => expect(peer.events).toHaveLength(2));
    await eventually(() => expect(peer.connections()).toBe(0));
    expect(own.connections()).toBe(1);
  });

  it("stay open while an operation still uses them, and close() closes them too", async () => {
    const own = await faultRelay();
    const peer = await faultRelay({ okDelayMs: 10_000 });
    const s = service([own.url]);
    const pending = s.publishToRelays(note(party().sk, "slow"), [peer.url]).catch((e: unknown) => e);
    await eventually(() => expect(peer.received).toHaveLength(1));
    expect(peer.connections()).toBe(1);
    s.close();
    await eventually(() => expect(peer.connections()).toBe(0));
    expect(String(await pending)).toMatch(/closed/);
  });
});

describe("publishing one event twice at once", () => {
  it("both calls get the relay's one answer", async () => {
    const relay = await faultRelay({ okDelayMs: 100 });
    const s = service([relay.url]);
    const event = note(party().sk, "twice");
    await expect(Promise.all([s.publish(event), s.publishToRelays(event, [relay.url])])).resolves.toEqual([undefined, undefined]);
    expect(relay.received.filter((m) => m[0] === "EVENT")).toHaveLength(1);
    await s.publish(event);
    expect(relay.received.filter((m) => m[0] === "EVENT")).toHaveLength(2);
  });

  it("both calls fail within the answer wait when the relay never answers", async () => {
    const relay = await faultRelay({ okDelayMs: 60_000 });
    const s = service([relay.url], { timing: { answerTimeoutMs: 200 } });
    const event = note(party().sk, "unanswered");
    const outcomes = await Promise.allSettled([s.publish(event), s.publish(event)]);
    for (const o of outcomes) {
      expect(o.status).toBe("rejected");
      expect(String(((o as PromiseRejectedResult).reason as AggregateError).errors[0])).toContain("publish timed out");
    }
  });
});

describe("handlers and console output", () => {
  const consoleCalls = () => {
    const spies = (["log", "info", "warn", "error", "debug"] as const).map((m) => vi.spyOn(console, m).mockImplementation(() => {}));
    return () => spies.flatMap((s) => s.mock.calls);
  };

  it("a throwing handler writes nothing to the console while the logger is off, and the subscription goes on", async () => {
    const calls = consoleCalls();
    const relay = await faultRelay();
    const author = party();
    const s = service([relay.url]);
    const seen: string[] = [];
    s.subscribe({ kinds: [1], authors: [author.pk] }, (e) => {
      seen.push(e.content);
      if (e.content === "plaintext secret") throw new Error("handler broke");
    });
    const [alice, bob] = [party(), party()];
    s.subscribeWrapped(bob.pk, bob.sk, async () => {
      throw new Error("async handler broke");
    });
    await eventually(() => expect(relay.reqCount()).toBe(2));
    relay.broadcast('["NOTICE","hello from the relay"]');
    relay.broadcast("not json at all");
    relay.broadcast('["EVENT","sub:unknown",{"id":"x"}]');
    relay.seed(note(author.sk, "plaintext secret"));
    relay.seed(wrapEvent(chat("wrapped secret"), alice.sk, bob.pk));
    relay.seed(note(author.sk, "next"));
    await eventually(() => expect(seen).toEqual(["plaintext secret", "next"]));
    await new Promise((r) => setTimeout(r, 100));
    expect(calls()).toEqual([]);
  });

  it("with the logger on, a handler's failure is logged by its text, never with the event", async () => {
    consoleCalls();
    logger.enable();
    try {
      const errorSpy = vi.spyOn(logger, "error");
      const relay = await faultRelay();
      const author = party();
      const [alice, bob] = [party(), party()];
      const s = service([relay.url]);
      s.subscribe({ kinds: [1], authors: [author.pk] }, () => {
        throw new Error("handler broke");
      });
      s.subscribeWrapped(bob.pk, bob.sk, () => {
        throw new Error("rumor handler broke");
      });
      await eventually(() => expect(relay.reqCount()).toBe(2));
      relay.seed(note(author.sk, "plaintext secret"));
      relay.seed(wrapEvent(chat("wrapped secret"), alice.sk, bob.pk));
      await eventually(() => expect(errorSpy).toHaveBeenCalledTimes(2));
      const logged = JSON.stringify(errorSpy.mock.calls);
      expect(logged).toContain("handler broke");
      expect(logged).toContain("rumor handler broke");
      expect(logged).not.toContain("secret");
    } finally {
      logger.disable();
    }
  });
});
