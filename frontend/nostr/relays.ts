// Which relays the service talks to: three curated lists fixed at build time,
// optionally enlarged from a public relay-monitoring API, and a page-wide
// cache of the gift-wrap set and the public set.
import {
  AUTH_MLS_RELAYS,
  FALLBACK_RELAYS,
  PUBLIC_BACKUP_RELAYS,
  RELAY_MONITOR_API_URL,
} from "../config";
import { logger } from "../vault/logger";

export { AUTH_MLS_RELAYS, FALLBACK_RELAYS, PUBLIC_BACKUP_RELAYS, RELAY_MONITOR_API_URL };

export const RELAY_CACHE_TTL_MS = 300_000;

export interface DiscoveryOptions {
  requireAuth?: boolean;
  requireNip59?: boolean;
  maxRelays?: number;
  timeout?: number;
  fallbackRelays?: readonly string[];
}

const DEFAULT_OPTIONS: Required<DiscoveryOptions> = {
  requireAuth: false,
  requireNip59: false,
  maxRelays: 10,
  timeout: 5000,
  fallbackRelays: FALLBACK_RELAYS,
};

/**
 * Whether an entry of the monitoring API's answer can be used as a relay: only
 * texts that parse as secure WebSocket URLs with a host. The API is outside
 * input; anything else (other schemes, plain text, objects) is dropped.
 */
export function isSecureRelayUrl(value: unknown): value is string {
  if (typeof value !== "string") return false;
  try {
    const url = new URL(value);
    return url.protocol === "wss:" && url.hostname !== "" && url.username === "" && url.password === "";
  } catch {
    return false;
  }
}

function shuffled<T>(items: T[]): T[] {
  const out = items.slice();
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

async function fetchRelayUrls(path: string, timeout: number): Promise<unknown[]> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeout);
  try {
    const response = await fetch(RELAY_MONITOR_API_URL + path, { signal: controller.signal });
    if (response.status < 200 || response.status > 299) {
      throw new Error(`HTTP ${response.status}`);
    }
    const body: unknown = await response.json();
    return Array.isArray(body) ? body : [];
  } finally {
    clearTimeout(timer);
  }
}

/** A selection of relay URLs: the curated lists first, the API only when they do not fill it. Never fails. */
export async function discoverRelays(options: DiscoveryOptions = {}): Promise<string[]> {
  const opts = { ...DEFAULT_OPTIONS, ...options };
  const result: string[] = [];
  const seen = new Set<string>();
  const add = (urls: readonly string[]) => {
    for (const url of urls) {
      if (!seen.has(url) && result.length < opts.maxRelays) {
        result.push(url);
        seen.add(url);
      }
    }
  };

  add(opts.fallbackRelays);
  if (opts.requireNip59 || opts.requireAuth) add(AUTH_MLS_RELAYS);
  add(PUBLIC_BACKUP_RELAYS);

  if (result.length >= opts.maxRelays) {
    logger.log(`[RelayDiscovery] Using ${result.length} curated relays (no API needed)`);
    return result;
  }

  logger.log("[RelayDiscovery] Fetching additional relays from API...");
  try {
    const path = opts.requireNip59 ? "/nip/59" : opts.requireAuth ? "/nip/42" : "/online";
    const fetched = await fetchRelayUrls(path, opts.timeout);
    add(shuffled(fetched.filter(isSecureRelayUrl)));
    const fallbackCount = opts.fallbackRelays.length;
    logger.log(
      `[RelayDiscovery] Selected ${result.length} relays (${fallbackCount} fallback + ${result.length - fallbackCount} extra)`,
    );
  } catch (error) {
    logger.warn("[RelayDiscovery] API fetch failed, using curated pools only:", error);
  }
  return result;
}

export function discoverGiftWrapRelays(count = 12): Promise<string[]> {
  return discoverRelays({ requireNip59: true, maxRelays: count });
}

export function discoverPublicRelays(count = 10): Promise<string[]> {
  return discoverRelays({ maxRelays: count });
}

// One cache per page; storing either list renews the shared timestamp.
let cachedGiftWrapRelays: string[] | null = null;
let cachedPublicRelays: string[] | null = null;
let cacheTimestamp = 0;

/** The gift-wrap set, from the cache while it is fresh, else from discovery. */
export async function getAuthRelays(count = 8): Promise<string[]> {
  const t = Date.now();
  if (cachedGiftWrapRelays && t - cacheTimestamp < RELAY_CACHE_TTL_MS) {
    return cachedGiftWrapRelays.slice(0, count);
  }
  const relays = await discoverGiftWrapRelays(count);
  cachedGiftWrapRelays = relays;
  cacheTimestamp = t;
  return relays.slice();
}

/** The public set, from the cache while it is fresh, else from discovery. */
export async function getPublicRelays(count = 5): Promise<string[]> {
  const t = Date.now();
  if (cachedPublicRelays && t - cacheTimestamp < RELAY_CACHE_TTL_MS) {
    return cachedPublicRelays.slice(0, count);
  }
  const relays = await discoverPublicRelays(count);
  cachedPublicRelays = relays;
  cacheTimestamp = t;
  return relays.slice();
}

export function clearRelayCache(): void {
  cachedGiftWrapRelays = null;
  cachedPublicRelays = null;
  cacheTimestamp = 0;
  logger.log("[RelayDiscovery] Cache cleared");
}
