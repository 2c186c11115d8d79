// Whether the window is online, and if not, why: the relay pool's kept
// connections and the host's word on Tor ("tor-ready": true at each
// bootstrap, false when Tor is down). Made once for the page's life, so
// that a view opened later knows at once; when Tor comes back, every relay
// is tried again at once rather than at its next backoff.
import { createContext } from "react";
import { logger } from "../../vault/logger";
import type { PoolStatus } from "../../nostr/pool";

export type TorState = "unknown" | "up" | "down";

export interface Connectivity {
  /** Relays of the user's that are open and down (see `PoolStatus`). */
  relays: PoolStatus;
  tor: TorState;
}

export interface ConnectivityDeps {
  pool: {
    status(): PoolStatus;
    onStatus(listener: (status: PoolStatus) => void): () => void;
    reconnectNow(): void;
  };
  listenHostEvent(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

export interface ConnectivityService {
  get(): Connectivity;
  /** Calls `listener` after each change; gives its removal. */
  subscribe(listener: () => void): () => void;
  stop(): void;
}

export const OFFLINE_TOR_DOWN = "Offline: Tor is not running";
export const OFFLINE_TOR_CONNECTING = "Offline: Tor is still connecting";
export const OFFLINE_NO_RELAY = "Offline: no relay can be reached";

export interface OfflineSign {
  text: string;
  tooltip: string;
}

/**
 * The sign the window shows, or null while a relay is connected. Before any
 * relay had the chance to fail (still opening) nothing is shown unless Tor
 * is known to be down.
 */
export function offlineSign(c: Connectivity): OfflineSign | null {
  if (c.relays.open > 0) return null;
  if (c.tor === "down") {
    return {
      text: OFFLINE_TOR_DOWN,
      tooltip: "Tor, which carries every connection to the relays, has stopped. Zelvor starts it again; messages are sent once it is back.",
    };
  }
  if (c.relays.down === 0) return null;
  if (c.tor === "unknown") {
    return { text: OFFLINE_TOR_CONNECTING, tooltip: "Tor has not finished connecting to its network yet." };
  }
  return { text: OFFLINE_NO_RELAY, tooltip: "No relay answers. Zelvor keeps trying; messages are sent once one does." };
}

export function createConnectivity(deps: ConnectivityDeps): ConnectivityService {
  let state: Connectivity = { relays: deps.pool.status(), tor: "unknown" };
  const listeners = new Set<() => void>();
  let stopped = false;
  const set = (next: Connectivity) => {
    if (next.tor === state.tor && next.relays.open === state.relays.open && next.relays.down === state.relays.down) return;
    state = next;
    for (const l of [...listeners]) {
      try {
        l();
      } catch (error) {
        logger.error("[Connectivity] Listener failed:", error);
      }
    }
  };
  const offPool = deps.pool.onStatus((relays) => set({ ...state, relays }));
  let offTor: (() => void) | null = null;
  deps
    .listenHostEvent("tor-ready", (payload) => {
      if (stopped) return;
      const tor: TorState = payload === true ? "up" : "down";
      const cameBack = tor === "up" && state.tor === "down";
      set({ ...state, tor });
      // The proxy answers again: the relays need not wait out their backoff.
      if (cameBack) deps.pool.reconnectNow();
    })
    .then(
      (off) => {
        if (stopped) off();
        else offTor = off;
      },
      (error) => logger.warn("[Connectivity] Could not listen for tor-ready:", error),
    );
  return {
    get: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    stop() {
      stopped = true;
      offPool();
      offTor?.();
      listeners.clear();
    },
  };
}

/** The page's connectivity for the views; null where none is given (views rendered alone). */
export const ConnectivityContext = createContext<ConnectivityService | null>(null);
