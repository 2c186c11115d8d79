import { afterEach, describe, expect, it, vi } from "vitest";
import { finalizeEvent, type Event } from "nostr-tools/pure";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";
import { logger } from "../vault/logger";
import { startFaultRelay, type FaultRelay } from "../tests/relays/fault-relay";
import { startNpmRelay } from "../tests/relays/npm-relay";
import { fetchRelayList, getWriteRelaysForUser, parseRelayList, publishRelayList, RELAY_LIST_KIND } from "./nip65";
import { FALLBACK_RELAYS } from "./relays";
import { NostrService } from "./service";

function party() {
  const hex = generatePrivateKey();
  return { hex, sk: hexToBytes(hex), pk: getPublicKey(hex) };
}
const listEvent = (sk: Uint8Array, tags: string[][]): Event =>
  finalizeEvent({ kind: RELAY_LIST_KIND, created_at: Math.floor(Date.now() / 1000), tags, content: "" }, sk);

const MIXED: string[][] = [
  ["r", "wss://a.example"],
  ["r", "wss://b.example", "read"],
  ["r", "wss://c.example", "write"],
  ["r", "wss://d.example/", "both"],
  ["r", ""],
  ["p", "wss://e.example"],
];

const cleanups: (() => Promise<void> | void)[] = [];
afterEach(async () => {
  for (const c of cleanups.splice(0).reverse()) await c();
  vi.useRealTimers();
  vi.restoreAllMocks();
});
async function setup(): Promise<{ relay: FaultRelay; service: NostrService }> {
  const relay = await startFaultRelay();
  const service = new NostrService([relay.url]);
  cleanups.push(() => relay.close(), () => service.close());
  return { relay, service };
}

describe("parseRelayList", () => {
  it("reads r tags in order with their modes, keeping URLs as written", () => {
    expect(parseRelayList({ tags: MIXED })).toEqual([
      { url: "wss://a.example", mode: "read-write" },
      { url: "wss://b.example", mode: "read" },
      { url: "wss://c.example", mode: "write" },
      { url: "wss://d.example/", mode: "read-write" },
    ]);
  });
  it("keeps repeats and gives nothing for no r tags", () => {
    expect(parseRelayList({ tags: [["r", "wss://a"], ["r", "wss://a", "write"]] })).toEqual([
      { url: "wss://a", mode: "read-write" },
      { url: "wss://a", mode: "write" },
    ]);
    expect(parseRelayList({ tags: [["p", "x"], ["r"]] })).toEqual([]);
  });
});

describe("a peer's write relays", () => {
  it.each([
    ["mixed modes", MIXED, ["wss://a.example", "wss://c.example", "wss://d.example/"]],
    ["all read", [["r", "wss://a.example", "read"], ["r", "wss://b.example", "read"]], ["wss://a.example", "wss://b.example"]],
    ["no r tags", [["p", "x"]], []],
  ])("%s", async (_name, tags, expected) => {
    const { relay, service } = await setup();
    const peer = party();
    relay.seed(listEvent(peer.sk, tags));
    expect(await getWriteRelaysForUser(peer.pk, service)).toEqual(expected);
  });

  it("is empty without any list", async () => {
    const { service } = await setup();
    expect(await getWriteRelaysForUser(party().pk, service)).toEqual([]);
  });
});

describe("a peer's list is outside input", () => {
  // The test build's own relays are loopback addresses, so loopback ones pass
  // here; every other non-public address is dropped.
  it("keeps only public wss relays and, in a test build, loopback relays", async () => {
    const { relay, service } = await setup();
    const peer = party();
    const own = FALLBACK_RELAYS[0];
    relay.seed(
      listEvent(peer.sk, [
        ["r", "wss://relay.example.com"],
        ["r", "ws://relay.example.com"],
        ["r", "wss://192.168.1.10", "write"],
        ["r", "wss://10.0.0.1"],
        ["r", "wss://[fd00::1]"],
        ["r", "wss://169.254.169.254"],
        ["r", "ws://printer.local"],
        ["r", "wss://user:pw@relay.example.com"],
        ["r", "javascript:alert(1)"],
        ["r", own, "write"],
        ["r", "ws://127.0.0.1:9999", "read"],
        ["r", "wss://write.example.org", "write"],
      ]),
    );
    expect(await fetchRelayList(peer.pk, service)).toEqual([
      { url: "wss://relay.example.com", mode: "read-write" },
      { url: own, mode: "write" },
      { url: "ws://127.0.0.1:9999", mode: "read" },
      { url: "wss://write.example.org", mode: "write" },
    ]);
    expect(await getWriteRelaysForUser(peer.pk, service)).toEqual(["wss://relay.example.com", own, "wss://write.example.org"]);
  });

  it("a shipped build, whose relays are public, takes no loopback relay from a peer", async () => {
    vi.stubEnv("VITE_ZELVOR_FALLBACK_RELAYS", "wss://relay.example.com");
    vi.stubEnv("VITE_ZELVOR_AUTH_MLS_RELAYS", "wss://gift.example.com");
    vi.stubEnv("VITE_ZELVOR_PUBLIC_BACKUP_RELAYS", "wss://backup.example.com,ws://127.0.0.1:7000");
    vi.resetModules();
    try {
      const { isAcceptedPeerRelayUrl } = await import("./relays");
      expect(
        ["wss://relay.example.com", "ws://127.0.0.1:7000", "ws://127.0.0.1:7001", "wss://127.0.0.1", "wss://[::1]", "ws://localhost:7000"].map(
          isAcceptedPeerRelayUrl,
        ),
      ).toEqual([true, true, false, false, false, false]);
    } finally {
      vi.unstubAllEnvs();
      vi.resetModules();
    }
  });

  it("takes the peer's key in any form and caches under the canonical one", async () => {
    const { relay, service } = await setup();
    const peer = party();
    relay.seed(listEvent(peer.sk, [["r", "wss://a.example"]]));
    expect(await fetchRelayList(peer.pk.toUpperCase(), service)).toEqual([{ url: "wss://a.example", mode: "read-write" }]);
    expect(await fetchRelayList(peer.pk, service)).toHaveLength(1);
    expect(relay.reqCount()).toBe(1);
    expect(await fetchRelayList("not a key", service)).toEqual([]);
  });
});

describe("relay-list cache", () => {
  it("answers from the cache for 600,000 ms after a found list, then asks again", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(1_700_000_000_000);
    const { relay, service } = await setup();
    const peer = party();
    relay.seed(listEvent(peer.sk, [["r", "wss://a.example", "write"]]));
    expect(await fetchRelayList(peer.pk, service)).toEqual([{ url: "wss://a.example", mode: "write" }]);
    expect(relay.reqCount()).toBe(1);
    vi.setSystemTime(1_700_000_000_000 + 599_999);
    relay.seed(listEvent(peer.sk, [["r", "wss://b.example"]]));
    expect(await getWriteRelaysForUser(peer.pk, service)).toEqual(["wss://a.example"]);
    expect(relay.reqCount()).toBe(1);
    vi.setSystemTime(1_700_000_000_000 + 600_000);
    expect((await fetchRelayList(peer.pk, service)).length).toBeGreaterThan(0);
    expect(relay.reqCount()).toBe(2);
  });

  it("caches a found list without r tags as empty", async () => {
    const { relay, service } = await setup();
    const peer = party();
    relay.seed(listEvent(peer.sk, []));
    expect(await getWriteRelaysForUser(peer.pk, service)).toEqual([]);
    expect(await getWriteRelaysForUser(peer.pk, service)).toEqual([]);
    expect(relay.reqCount()).toBe(1);
  });

  it("does not cache a miss", async () => {
    const { relay, service } = await setup();
    const peer = party();
    expect(await fetchRelayList(peer.pk, service)).toEqual([]);
    relay.seed(listEvent(peer.sk, [["r", "wss://late.example"]]));
    expect(await fetchRelayList(peer.pk, service)).toEqual([{ url: "wss://late.example", mode: "read-write" }]);
    expect(relay.reqCount()).toBe(2);
  });

  it("queries the public set, the gift-wrap set and the fallback relays", async () => {
    const { service } = await setup();
    const spy = vi.spyOn(service, "queryFromRelays");
    const peer = party();
    await fetchRelayList(peer.pk, service);
    expect(spy).toHaveBeenCalledWith(
      { kinds: [10002], authors: [peer.pk], limit: 1 },
      [service.getRelays()[0], ...FALLBACK_RELAYS],
      5000,
    );
  });
});

describe("publishRelayList", () => {
  it("publishes the service's relays as r tags to them and the fallback relays", async () => {
    const relay = await startNpmRelay();
    const service = new NostrService([relay.url]);
    cleanups.push(() => relay.close(), () => service.close());
    const me = party();
    const logSpy = vi.spyOn(logger, "log");
    await publishRelayList(me.hex, service);
    const found = await service.queryFromRelays({ kinds: [10002], authors: [me.pk] }, [relay.url]);
    expect(found?.tags).toEqual([["r", relay.url]]);
    expect(found?.content).toBe("");
    expect(logSpy).toHaveBeenCalledWith(`[NIP-65] Published relay list (1 relays) to ${1 + FALLBACK_RELAYS.length} relays`);
  });

  it("fails on a key of odd length and publishes nothing", async () => {
    const { relay, service } = await setup();
    await expect(publishRelayList("abc", service)).rejects.toThrow(new Error("Invalid hex string"));
    expect(relay.received).toHaveLength(0);
  });

  it("logs and completes when every relay refuses", async () => {
    const relay = await startFaultRelay({ refuse: "blocked: no lists" });
    const service = new NostrService([relay.url]);
    cleanups.push(() => relay.close(), () => service.close());
    const errorSpy = vi.spyOn(logger, "error");
    await expect(publishRelayList(party().hex, service)).resolves.toBeUndefined();
    expect(errorSpy.mock.calls.some((c) => c[0] === "[NIP-65] Failed to publish relay list:")).toBe(true);
  });

  it("warns and sends nothing when the service has no relays", async () => {
    const service = new NostrService([]);
    const warnSpy = vi.spyOn(logger, "warn");
    await publishRelayList(party().hex, service);
    expect(warnSpy).toHaveBeenCalledWith("[NIP-65] No relays to publish");
  });
});
