import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startMonitorApi, type MonitorApi } from "../tests/http-api";

let api: MonitorApi;
let relays: typeof import("./relays");
let logger: typeof import("../vault/logger").logger;

beforeAll(async () => {
  api = await startMonitorApi();
  vi.stubEnv("VITE_ZELVOR_RELAY_MONITOR_API_URL", api.url);
  vi.resetModules();
  relays = await import("./relays");
  logger = (await import("../vault/logger")).logger;
});
afterAll(async () => {
  vi.unstubAllEnvs();
  await api.close();
});

let logSpy: ReturnType<typeof vi.spyOn>;
let warnSpy: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  api.paths.length = 0;
  logSpy = vi.spyOn(logger, "log");
  warnSpy = vi.spyOn(logger, "warn");
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const curated = () => [...relays.FALLBACK_RELAYS, ...relays.AUTH_MLS_RELAYS, ...relays.PUBLIC_BACKUP_RELAYS];

describe("discovery from the relay-monitor API", () => {
  it("uses the API's base URL", () => {
    expect(relays.RELAY_MONITOR_API_URL).toBe(api.url);
  });

  it.each([
    [{ requireNip59: true }, "/v1/nip/59"],
    [{ requireAuth: true }, "/v1/nip/42"],
    [{ requireNip59: true, requireAuth: true }, "/v1/nip/59"],
    [{}, "/v1/online"],
  ])("asks %j at %s", async (opts, path) => {
    api.answer = { body: "[]" };
    await relays.discoverRelays({ ...opts, maxRelays: 30 });
    expect(api.paths).toEqual([path]);
    expect(logSpy).toHaveBeenCalledWith("[RelayDiscovery] Fetching additional relays from API...");
  });

  it("fills the remaining places with secure relays only, skipping repeats", async () => {
    const good = ["wss://a.example", "wss://b.example", "wss://c.example", "wss://d.example", "wss://e.example", "wss://f.example"];
    api.answer = {
      body: JSON.stringify([
        relays.FALLBACK_RELAYS[0],
        "http://plain.example",
        "ws://insecure.example",
        42,
        { url: "wss://object.example" },
        "not a url",
        "javascript:alert(1)",
        ...good,
      ]),
    };
    const result = await relays.discoverRelays({ requireNip59: true, maxRelays: 20 });
    expect(result).toHaveLength(20);
    expect(result.slice(0, 15)).toEqual(curated());
    expect(new Set(result).size).toBe(20);
    for (const url of result.slice(15)) expect(good).toContain(url);
    expect(logSpy).toHaveBeenCalledWith("[RelayDiscovery] Selected 20 relays (4 fallback + 16 extra)");
    expect(warnSpy).not.toHaveBeenCalled();
  });

  it("counts a replaced fallback list as the fallback part", async () => {
    api.answer = { body: JSON.stringify(["wss://a.example"]) };
    const result = await relays.discoverRelays({ maxRelays: 20, fallbackRelays: ["wss://x.example", "wss://y.example"] });
    expect(result.slice(0, 2)).toEqual(["wss://x.example", "wss://y.example"]);
    expect(result.at(-1)).toBe("wss://a.example");
    expect(logSpy).toHaveBeenCalledWith("[RelayDiscovery] Selected 10 relays (2 fallback + 8 extra)");
  });

  it("adds nothing for an answer that is not a list, without a warning", async () => {
    api.answer = { body: JSON.stringify({ relays: ["wss://a.example"] }) };
    expect(await relays.discoverRelays({ requireNip59: true, maxRelays: 20 })).toEqual(curated());
    expect(logSpy).toHaveBeenCalledWith("[RelayDiscovery] Selected 15 relays (4 fallback + 11 extra)");
    expect(warnSpy).not.toHaveBeenCalled();
  });

  it.each([
    ["an HTTP error", { status: 503, body: "[]" }, "HTTP 503"],
    ["a body that is not JSON", { body: "<html>" }, /JSON/],
  ])("keeps the curated relays after %s", async (_name, answer, error) => {
    api.answer = answer;
    expect(await relays.discoverRelays({ requireNip59: true, maxRelays: 20 })).toEqual(curated());
    expect(warnSpy).toHaveBeenCalledTimes(1);
    expect(warnSpy.mock.calls[0][0]).toBe("[RelayDiscovery] API fetch failed, using curated pools only:");
    expect(String((warnSpy.mock.calls[0][1] as Error).message)).toMatch(error);
  });

  it("aborts the request after 5,000 ms", async () => {
    api.answer = "hang";
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const arrived = api.nextRequest();
    const pending = relays.discoverRelays({ requireNip59: true, maxRelays: 20 });
    await arrived;
    await vi.advanceTimersByTimeAsync(4999);
    expect(warnSpy).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toEqual(curated());
    expect(warnSpy.mock.calls[0][0]).toBe("[RelayDiscovery] API fetch failed, using curated pools only:");
    expect((warnSpy.mock.calls[0][1] as Error).name).toBe("AbortError");
  });
});
