// The offline sign's word from the relay pool's status and the host's word on
// Tor; against a real relay on loopback that is stopped and started again.
import { afterEach, describe, expect, it, vi } from "vitest";
import { RelayPool, type PoolStatus } from "../../nostr/pool";
import { startNpmRelay, type TestRelay } from "../../tests/relays/npm-relay";
import {
  OFFLINE_NO_RELAY,
  OFFLINE_TOR_CONNECTING,
  OFFLINE_TOR_DOWN,
  createConnectivity,
  offlineSign,
  type TorState,
} from "./connectivity";

describe("the offline sign", () => {
  const cases: { name: string; relays: PoolStatus; tor: TorState; text: string | null }[] = [
    { name: "a relay open", relays: { open: 1, down: 2 }, tor: "up", text: null },
    { name: "a relay open while the host says Tor is down (it is already back)", relays: { open: 1, down: 0 }, tor: "down", text: null },
    { name: "still opening", relays: { open: 0, down: 0 }, tor: "up", text: null },
    { name: "still opening while Tor is down", relays: { open: 0, down: 0 }, tor: "down", text: OFFLINE_TOR_DOWN },
    { name: "every relay down, Tor up", relays: { open: 0, down: 3 }, tor: "up", text: OFFLINE_NO_RELAY },
    { name: "every relay down, Tor down", relays: { open: 0, down: 3 }, tor: "down", text: OFFLINE_TOR_DOWN },
    { name: "every relay down, Tor not bootstrapped yet", relays: { open: 0, down: 3 }, tor: "unknown", text: OFFLINE_TOR_CONNECTING },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(offlineSign({ relays: c.relays, tor: c.tor })?.text ?? null).toBe(c.text);
    });
  }
});

/** A host whose "tor-ready" the test sends. */
function torHost() {
  const handlers: ((payload: unknown) => void)[] = [];
  return {
    listenHostEvent: async (event: string, handler: (payload: unknown) => void) => {
      if (event === "tor-ready") handlers.push(handler);
      return () => void handlers.splice(handlers.indexOf(handler), 1);
    },
    send: (payload: unknown) => handlers.forEach((h) => h(payload)),
  };
}

const relays: TestRelay[] = [];
const pools: RelayPool[] = [];
afterEach(async () => {
  for (const p of pools.splice(0)) p.closeAll();
  for (const r of relays.splice(0)) await r.close().catch(() => {});
  vi.restoreAllMocks();
});

describe("connectivity over a real relay", { timeout: 30_000 }, () => {
  it("offline while the relay is gone, naming Tor when the host says it is down; Tor back tries the relay at once", async () => {
    const relay = await startNpmRelay(0);
    relays.push(relay);
    const port = Number(new URL(relay.url).port);
    // The backoff is long here: only the return of Tor can make the pool try at once.
    const pool = new RelayPool({ timing: { reconnectBaseMs: 60_000, keptReconnectMaxMs: 60_000 } });
    pools.push(pool);
    pool.keep([relay.url]);
    pool.subscribe([relay.url], { kinds: [1059] }, { onEvent: () => {} });
    const host = torHost();
    const c = createConnectivity({ pool, listenHostEvent: host.listenHostEvent });
    const changes = vi.fn();
    c.subscribe(changes);
    await vi.waitFor(() => expect(c.get().relays.open).toBe(1));
    host.send(true);
    expect(offlineSign(c.get())).toBeNull();

    await relay.close();
    relays.pop();
    await vi.waitFor(() => expect(offlineSign(c.get())?.text).toBe(OFFLINE_NO_RELAY));
    host.send(false);
    expect(offlineSign(c.get())?.text).toBe(OFFLINE_TOR_DOWN);

    relays.push(await startNpmRelay(port));
    const reconnect = vi.spyOn(pool, "reconnectNow");
    host.send(true);
    expect(reconnect).toHaveBeenCalledTimes(1);
    await vi.waitFor(() => expect(c.get().relays.open).toBe(1), { timeout: 5000 });
    expect(offlineSign(c.get())).toBeNull();
    expect(changes).toHaveBeenCalled();
    c.stop();
  });
});
