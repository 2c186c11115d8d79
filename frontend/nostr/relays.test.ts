import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as config from "../config";
import { logger } from "../vault/logger";
import {
  AUTH_MLS_RELAYS,
  FALLBACK_RELAYS,
  PUBLIC_BACKUP_RELAYS,
  clearRelayCache,
  discoverGiftWrapRelays,
  discoverPublicRelays,
  discoverRelays,
  getAuthRelays,
  getPublicRelays,
  isSecureRelayUrl,
} from "./relays";

import type { MockInstance } from "vitest";

let fetchSpy: MockInstance<typeof fetch>;
let logSpy: MockInstance<typeof logger.log>;

beforeEach(() => {
  clearRelayCache();
  fetchSpy = vi.spyOn(globalThis, "fetch").mockRejectedValue(new Error("no HTTP expected"));
  logSpy = vi.spyOn(logger, "log");
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const discoveries = () => logSpy.mock.calls.filter((c) => String(c[0]).startsWith("[RelayDiscovery] Using")).length;

describe("build-time settings", () => {
  it("ships curated lists of secure relays with the right roles and counts", () => {
    const lists = [config.DEFAULT_FALLBACK_RELAYS, config.DEFAULT_AUTH_MLS_RELAYS, config.DEFAULT_PUBLIC_BACKUP_RELAYS];
    expect(lists.map((l) => l.length)).toEqual([4, 4, 7]);
    const all = lists.flat();
    expect(new Set(all).size).toBe(15);
    for (const url of all) expect(url).toMatch(/^wss:\/\/[a-z0-9.-]+$/);
    expect(config.DEFAULT_RELAY_MONITOR_API_URL).toMatch(/^https:\/\//);
    expect(config.DEFAULT_DEFAULT_VAULT_PASSWORD).toBe("copper-orchard-lanes-q4");
  });

  it("takes the test build's overrides and keeps unset values at their defaults", () => {
    expect(FALLBACK_RELAYS).toEqual(["ws://127.0.0.1:1", "ws://127.0.0.1:2", "ws://127.0.0.1:3", "ws://127.0.0.1:4"]);
    expect(AUTH_MLS_RELAYS).toHaveLength(4);
    expect(PUBLIC_BACKUP_RELAYS).toHaveLength(7);
    expect(new Set([...FALLBACK_RELAYS, ...AUTH_MLS_RELAYS, ...PUBLIC_BACKUP_RELAYS]).size).toBe(15);
    expect(config.RELAY_MONITOR_API_URL).toBe("http://127.0.0.1:16");
    expect(config.DEFAULT_VAULT_PASSWORD).toBe("copper-orchard-lanes-q4");
  });
});

describe("curated selection", () => {
  it.each([
    ["maxRelays 3", () => discoverRelays({ maxRelays: 3 }), FALLBACK_RELAYS.slice(0, 3)],
    ["plain default", () => discoverPublicRelays(), [...FALLBACK_RELAYS, ...PUBLIC_BACKUP_RELAYS].slice(0, 10)],
    ["gift-wrap default", () => discoverGiftWrapRelays(), [...FALLBACK_RELAYS, ...AUTH_MLS_RELAYS, ...PUBLIC_BACKUP_RELAYS].slice(0, 12)],
    ["auth", () => discoverRelays({ requireAuth: true, maxRelays: 15 }), [...FALLBACK_RELAYS, ...AUTH_MLS_RELAYS, ...PUBLIC_BACKUP_RELAYS]],
    ["service gift-wrap set", () => getAuthRelays(8), [...FALLBACK_RELAYS, ...AUTH_MLS_RELAYS]],
    ["service public set", () => getPublicRelays(5), [...FALLBACK_RELAYS, PUBLIC_BACKUP_RELAYS[0]]],
    [
      "replaced fallback list, repeats skipped",
      () => discoverRelays({ maxRelays: 6, fallbackRelays: ["wss://x.example", FALLBACK_RELAYS[1], "wss://x.example"] }),
      ["wss://x.example", FALLBACK_RELAYS[1], ...PUBLIC_BACKUP_RELAYS.slice(0, 4)],
    ],
  ])("%s needs no HTTP request", async (_name, run, expected) => {
    expect(await run()).toEqual(expected);
    expect(fetchSpy).not.toHaveBeenCalled();
  });
});

describe("relay cache", () => {
  const MIN = 60_000;
  type Step = [atMs: number, which: "auth" | "public", count: number, expectedLength: number, discovered: boolean];
  it.each<[string, Step[]]>([
    ["fresh list is cut to the count, never grown", [
      [0, "auth", 8, 8, true],
      [1000, "auth", 12, 8, false],
      [299_999, "auth", 3, 3, false],
      [300_000, "auth", 12, 12, true],
    ]],
    ["storing either list renews both", [
      [0, "auth", 8, 8, true],
      [4 * MIN, "public", 5, 5, true],
      [6 * MIN, "auth", 12, 8, false],
      [9 * MIN + 1000, "public", 10, 10, true],
    ]],
    ["both stale 5 minutes after the later store", [
      [0, "auth", 8, 8, true],
      [4 * MIN, "public", 5, 5, true],
      [9 * MIN + 1000, "auth", 12, 12, true],
    ]],
  ])("%s", async (_name, steps) => {
    vi.useFakeTimers({ toFake: ["Date"] });
    for (const [at, which, count, length, discovered] of steps) {
      vi.setSystemTime(at);
      const before = discoveries();
      const list = which === "auth" ? await getAuthRelays(count) : await getPublicRelays(count);
      expect(list).toHaveLength(length);
      expect(discoveries() - before).toBe(discovered ? 1 : 0);
    }
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  it("is forgotten by clearRelayCache", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(0);
    await getAuthRelays(8);
    clearRelayCache();
    expect(logSpy).toHaveBeenCalledWith("[RelayDiscovery] Cache cleared");
    const before = discoveries();
    expect(await getAuthRelays(12)).toHaveLength(12);
    expect(discoveries() - before).toBe(1);
  });

  it("hands out copies that callers cannot change", async () => {
    const first = await getAuthRelays(8);
    first.push("wss://evil.example");
    expect(await getAuthRelays(8)).toEqual([...FALLBACK_RELAYS, ...AUTH_MLS_RELAYS]);
  });
});

describe("isSecureRelayUrl", () => {
  it.each([
    ["wss://relay.example", true],
    ["wss://relay.example:4443/path", true],
    ["WSS://relay.example", true],
    ["ws://relay.example", false],
    ["https://relay.example", false],
    ["javascript:alert(1)", false],
    ["relay.example", false],
    ["wss://user:pw@relay.example", false],
    ["wss://relay.example.onion", true],
    ["wss://8.8.8.8", true],
    ["wss://[2606:4700::1111]", true],
    ["wss://127.0.0.1:7777", false],
    ["wss://127.1", false],
    ["wss://2130706433", false],
    ["wss://0x7f.0.0.1", false],
    ["wss://0.0.0.0", false],
    ["wss://10.0.0.5", false],
    ["wss://172.16.3.4", false],
    ["wss://172.31.255.255", false],
    ["wss://192.168.1.1", false],
    ["wss://169.254.169.254", false],
    ["wss://100.64.0.1", false],
    ["wss://224.0.0.1", false],
    ["wss://[::1]", false],
    ["wss://[::]", false],
    ["wss://[::ffff:127.0.0.1]", false],
    ["wss://[::ffff:192.168.0.1]", false],
    ["wss://[fd12:3456::1]", false],
    ["wss://[fe80::1]", false],
    ["wss://localhost", false],
    ["wss://LOCALHOST.", false],
    ["wss://relay.localhost", false],
    ["wss://printer.local", false],
    ["wss://router", false],
    ["", false],
    [42, false],
    [null, false],
    [{ url: "wss://relay.example" }, false],
  ])("%j → %s", (value, ok) => {
    expect(isSecureRelayUrl(value)).toBe(ok);
  });
});
