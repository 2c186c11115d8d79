// The relay service against relays that misbehave: relays that restart, go
// silent, hang in the handshake, forge copies of events, and peers that hand
// out bad addresses. Every relay here is a real WebSocket server on loopback.
import { afterEach, describe, expect, it, vi } from "vitest";
import { finalizeEvent, type Event } from "nostr-tools/pure";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";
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
    await vi.waitFor(() => expect(relay.reqCount()).toBe(1));
    await sender.publishWrapped(chat("before"), alice.sk, bob.pk);
    await vi.waitFor(() => expect(got).toEqual(["before"]));

    await relay.close();
    relay = await npmRelay(port);
    await vi.waitFor(() => expect(relay.reqCount()).toBe(1), { timeout: 3000 });
    await sender.publishWrapped(chat("after"), alice.sk, bob.pk);
    await vi.waitFor(() => expect(got).toEqual(["before", "after"]));
  });

  it("asks again without a time bound, so wraps dated in the past that came during the outage arrive, once each", async () => {
    const first = await faultRelay();
    const port = portOf(first.url);
    const [alice, bob] = [party(), party()];
    const got = inbox(service([first.url]), bob);
    const now = Math.floor(Date.now() / 1000);
    first.seed(wrapAt(alice, bob, "now", now));
    await vi.waitFor(() => expect(got).toEqual(["now"]));

    await first.close();
    // Gift wraps carry times up to two days back; this one was stored while the receiver was away.
    const store = first.events;
    store.push(wrapAt(alice, bob, "sent during the outage", now - 86_400));
    const second = await faultRelay({ port, events: store });
    await vi.waitFor(() => expect(second.reqCount()).toBe(1), { timeout: 3000 });
    const req = second.received.find((m) => m[0] === "REQ")!;
    expect(req[2]).toEqual({ kinds: [1059], "#p": [bob.pk] });
    await vi.waitFor(() => expect(got).toEqual(["now", "sent during the outage"]));
    second.seed(wrapEvent(chat("live again"), alice.sk, bob.pk));
    await vi.waitFor(() => expect(got).toEqual(["now", "sent during the outage", "live again"]));
  });

  it("notices a connection that stays open but delivers nothing, and opens a fresh one", async () => {
    const relay = await faultRelay();
    const [alice, bob] = [party(), party()];
    const got = inbox(service([relay.url]), bob);
    await vi.waitFor(() => expect(relay.reqCount()).toBe(1));
    relay.freeze();
    relay.seed(wrapEvent(chat("after the laptop woke"), alice.sk, bob.pk));
    await vi.waitFor(() => expect(got).toEqual(["after the laptop woke"]), { timeout: 3000 });
  });

  it("keeps a plain subscription alive too, and a closed one stays closed", async () => {
    let relay = await npmRelay();
    const port = portOf(relay.url);
    const author = party();
    const s = service([relay.url]);
    const seen: string[] = [];
    const close = s.subscribe({ kinds: [1], authors: [author.pk] }, (e) => seen.push(e.content));
    await vi.waitFor(() => expect(relay.reqCount()).toBe(1));
    await relay.close();
    relay = await npmRelay(port);
    await vi.waitFor(() => expect(relay.reqCount()).toBe(1), { timeout: 3000 });
    await s.publish(note(author.sk, "one"));
    await vi.waitFor(() => expect(seen).toEqual(["one"]));
    close();
    await vi.waitFor(() => expect(relay.received.some((m) => m[0] === "CLOSE")).toBe(true));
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
    await vi.waitFor(() => expect(got).toEqual(["the real one"]));
    await new Promise((r) => setTimeout(r, 200));
    expect(got).toEqual(["the real one"]);
  });

  it("delivers each verified id once however many relays send it", async () => {
    const [alice, bob] = [party(), party()];
    const relays = [await faultRelay(), await faultRelay(), await npmRelay()];
    const wraps = [wrapEvent(chat("a"), alice.sk, bob.pk), wrapEvent(chat("b"), alice.sk, bob.pk)];
    for (const r of relays.slice(0, 2)) for (const w of wraps) (r as FaultRelay).seed(w);
    const got = inbox(service(relays.map((r) => r.url)), bob);
    await vi.waitFor(() => expect(relays[2].reqCount()).toBe(1));
    const sender = service([relays[2].url]);
    for (const w of wraps) await sender.publishToRelays(w, [relays[2].url]);
    await vi.waitFor(() => expect([...got].sort()).toEqual(["a", "b"]));
    await new Promise((r) => setTimeout(r, 200));
    expect(got).toHaveLength(2);
  });

  it("keeps the set of seen ids bounded", async () => {
    const relay = await faultRelay();
    const author = party();
    const s = service([relay.url], { ...FAST, seenLimit: 2 });
    const seen: string[] = [];
    s.subscribe({ kinds: [1], authors: [author.pk] }, (e) => seen.push(e.content));
    await vi.waitFor(() => expect(relay.reqCount()).toBe(1));
    const events = ["1", "2", "3"].map((c) => note(author.sk, c));
    for (const e of events) relay.seed(e);
    await vi.waitFor(() => expect(seen).toEqual(["1", "2", "3"]));
    // "1" has left the set; "3" is still in it.
    relay.broadcast(JSON.stringify(["EVENT", relay.received.find((m) => m[0] === "REQ")![1], events[2]]));
    relay.broadcast(JSON.stringify(["EVENT", relay.received.find((m) => m[0] === "REQ")![1], events[0]]));
    await vi.waitFor(() => expect(seen).toEqual(["1", "2", "3", "1"]));
  });
});

describe("every connection attempt is bounded", () => {
  it("a query answers from the quick relay though another's handshake hangs since start-up", async () => {
    const hang = await hangingRelay();
    const good = await npmRelay();
    const author = party();
    const s = service([hang.url, good.url]);
    void s.checkConnectivity();
    await vi.waitFor(() => expect(hang.accepted()).toBe(1));
    const event = note(author.sk, "here");
    await s.publishToRelays(event, [good.url]);
    const found = await s.queryFromRelays({ ids: [event.id] }, [hang.url, good.url], 5000);
    expect(found?.id).toBe(event.id);
  }, 10_000);

  it("a closer sends CLOSE to the open relays without waiting for a hanging one", async () => {
    const hang = await hangingRelay();
    const good = await faultRelay();
    const s = service([hang.url, good.url]);
    void s.checkConnectivity();
    const close = s.subscribe({ kinds: [1] }, () => {});
    await vi.waitFor(() => expect(good.reqCount()).toBe(1));
    close();
    await vi.waitFor(() => expect(good.received.some((m) => m[0] === "CLOSE")).toBe(true), { timeout: 500 });
  });

  it("a publish settles on a hanging relay with a connection failure", async () => {
    const hang = await hangingRelay();
    const s = service([hang.url], { timing: { connectTimeoutMs: 300 } });
    void s.checkConnectivity();
    const error = await s.publish(note(party().sk, "x")).then(() => null, (e: unknown) => e);
    expect((error as AggregateError).errors.map(String)).toEqual([expect.stringContaining("connection")]);
  }, 10_000);
});
