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
import { normalizeRelayUrl } from "./pool";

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

// Host names that by convention resolve inside the local machine or network.
const LOCAL_NAME_SUFFIXES = [".localhost", ".local", ".internal", ".home.arpa"];

function ipv4Octets(host: string): number[] | null {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host);
  if (!m) return null;
  const octets = m.slice(1).map(Number);
  return octets.every((o) => o <= 255) ? octets : null;
}

function isNonPublicIpv4([a, b]: number[]): boolean {
  return (
    a === 0 || // this network
    a === 10 ||
    a === 127 || // loopback
    (a === 100 && b >= 64 && b <= 127) || // carrier-grade NAT
    (a === 169 && b === 254) || // link-local
    (a === 172 && b >= 16 && b <= 31) ||
    (a === 192 && b === 168) ||
    (a === 192 && b === 0) || // protocol assignments and documentation
    (a === 198 && (b === 18 || b === 19)) || // benchmarking
    a >= 224 // multicast, reserved, broadcast
  );
}

// Eight 16-bit groups of an IPv6 literal as the URL parser writes it, or null.
function ipv6Groups(host: string): number[] | null {
  if (!host.startsWith("[") || !host.endsWith("]")) return null;
  let text = host.slice(1, -1);
  const v4 = /(\d+\.\d+\.\d+\.\d+)$/.exec(text);
  if (v4) {
    const o = ipv4Octets(v4[1]);
    if (!o) return null;
    text = text.slice(0, -v4[1].length) + `${((o[0] << 8) | o[1]).toString(16)}:${((o[2] << 8) | o[3]).toString(16)}`;
  }
  const [head, tail, extra] = text.split("::");
  if (extra !== undefined) return null;
  const parse = (part: string) => (part === "" ? [] : part.split(":").map((g) => parseInt(g, 16)));
  const front = parse(head);
  const back = tail === undefined ? [] : parse(tail);
  const fill = 8 - front.length - back.length;
  if (fill < 0 || (tail === undefined && fill !== 0)) return null;
  const groups = [...front, ...new Array<number>(fill).fill(0), ...back];
  return groups.every((g) => Number.isInteger(g) && g >= 0 && g <= 0xffff) ? groups : null;
}

function isNonPublicIpv6(g: number[]): boolean {
  const embedded = [g[6] >> 8, g[6] & 0xff, g[7] >> 8, g[7] & 0xff];
  if (g.slice(0, 6).every((x) => x === 0)) return g[6] === 0 || isNonPublicIpv4(embedded); // ::, ::1, IPv4-compatible
  if (g.slice(0, 5).every((x) => x === 0) && g[5] === 0xffff) return isNonPublicIpv4(embedded); // IPv4-mapped
  if (g[0] === 0x64 && g[1] === 0xff9b && g.slice(2, 6).every((x) => x === 0)) return isNonPublicIpv4(embedded); // NAT64
  return (
    (g[0] & 0xfe00) === 0xfc00 || // unique local
    (g[0] & 0xffc0) === 0xfe80 || // link-local
    (g[0] & 0xffc0) === 0xfec0 || // site-local
    (g[0] & 0xff00) === 0xff00 || // multicast
    (g[0] === 0x2001 && g[1] === 0x0db8) // documentation
  );
}

/**
 * Whether a host (as the URL parser writes it) is the local machine or lies in
 * a private, link-local or otherwise non-public network, or is a name that
 * resolves only locally (localhost, .local, single labels and the like).
 */
export function isNonPublicHost(hostname: string): boolean {
  const host = hostname.toLowerCase().replace(/\.$/, "");
  if (host === "") return true;
  const v4 = ipv4Octets(host);
  if (v4) return isNonPublicIpv4(v4);
  if (host.startsWith("[")) {
    const v6 = ipv6Groups(host);
    return v6 === null || isNonPublicIpv6(v6);
  }
  if (host === "localhost" || !host.includes(".")) return true;
  return LOCAL_NAME_SUFFIXES.some((suffix) => host.endsWith(suffix));
}

/**
 * Whether a relay URL from outside (the monitoring API's answer, a peer's
 * relay list) may be used: only texts that parse as secure WebSocket URLs with
 * a public host and no user name or password. Anything else (other schemes,
 * plain text, objects, loopback and private-network hosts) is dropped.
 */
export function isSecureRelayUrl(value: unknown): value is string {
  if (typeof value !== "string") return false;
  try {
    const url = new URL(value);
    return (
      url.protocol === "wss:" &&
      url.hostname !== "" &&
      url.username === "" &&
      url.password === "" &&
      !isNonPublicHost(url.hostname)
    );
  } catch {
    return false;
  }
}

/**
 * Whether a URL from a peer's relay list may be used: a secure public relay,
 * or one of this build's own curated relays. A test build, whose own relays
 * are all loopback addresses, also takes loopback addresses on other ports, so
 * that peers' lists work between test relays; a shipped build never does.
 */
export function isAcceptedPeerRelayUrl(value: unknown): value is string {
  if (isSecureRelayUrl(value)) return true;
  const normal = normalizeRelayUrl(value);
  if (normal === null) return false;
  const own = ownRelayUrls();
  return own.urls.has(normal) || (own.allLoopback && isLoopbackHost(new URL(normal).hostname));
}

function isLoopbackHost(hostname: string): boolean {
  const host = hostname.toLowerCase();
  const v4 = ipv4Octets(host);
  return (v4 !== null && v4[0] === 127) || host === "[::1]" || host === "localhost";
}

let ownUrls: { urls: Set<string>; allLoopback: boolean } | undefined;
function ownRelayUrls(): { urls: Set<string>; allLoopback: boolean } {
  if (!ownUrls) {
    const urls = [...FALLBACK_RELAYS, ...AUTH_MLS_RELAYS, ...PUBLIC_BACKUP_RELAYS]
      .map(normalizeRelayUrl)
      .filter((u): u is string => u !== null);
    ownUrls = { urls: new Set(urls), allLoopback: urls.length > 0 && urls.every((u) => isLoopbackHost(new URL(u).hostname)) };
  }
  return ownUrls;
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
