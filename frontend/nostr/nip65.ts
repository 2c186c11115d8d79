// NIP-65 relay lists (kind 10002): publishing the user's own list, fetching a
// peer's with a per-author cache, and choosing a peer's write relays.
import { finalizeEvent, type Event } from "nostr-tools";
import { hexToBytes } from "../vault/keys";
import { logger } from "../vault/logger";
import { FALLBACK_RELAYS, isAcceptedPeerRelayUrl } from "./relays";
import { canonicalPublicKey, nostrService, type NostrService } from "./service";

export const RELAY_LIST_KIND = 10002;
export const RELAY_LIST_CACHE_TTL_MS = 600_000;
export const RELAY_LIST_QUERY_TIMEOUT_MS = 5000;

export type RelayMode = "read" | "write" | "read-write";

export interface RelayListEntry {
  url: string;
  mode: RelayMode;
}

const cache = new Map<string, { relays: RelayListEntry[]; timestamp: number }>();

function uniqueUrls(...lists: readonly (readonly string[])[]): string[] {
  const out: string[] = [];
  for (const list of lists) for (const url of list) if (!out.includes(url)) out.push(url);
  return out;
}

/** Entries of a relay-list event in tag order; URLs are kept exactly as written. */
export function parseRelayList(event: Pick<Event, "tags">): RelayListEntry[] {
  const entries: RelayListEntry[] = [];
  for (const tag of event.tags) {
    if (!Array.isArray(tag) || tag[0] !== "r" || typeof tag[1] !== "string" || tag[1] === "") continue;
    const marker = tag[2];
    entries.push({ url: tag[1], mode: marker === "read" ? "read" : marker === "write" ? "write" : "read-write" });
  }
  return entries;
}

/** Publishes the user's relay list; fails only on a key that cannot be used. */
export async function publishRelayList(secretKeyHex: string, service: NostrService = nostrService): Promise<void> {
  const listed = uniqueUrls(service.getRelays(), service.getAuthRelays());
  if (listed.length === 0) {
    logger.warn("[NIP-65] No relays to publish");
    return;
  }
  const event = finalizeEvent(
    {
      kind: RELAY_LIST_KIND,
      created_at: Math.floor(Date.now() / 1000),
      tags: listed.map((url) => ["r", url]),
      content: "",
    },
    hexToBytes(secretKeyHex),
  );
  const targets = uniqueUrls(listed, FALLBACK_RELAYS);
  try {
    await service.publishToRelays(event, targets);
    logger.log(`[NIP-65] Published relay list (${listed.length} relays) to ${targets.length} relays`);
  } catch (error) {
    logger.error("[NIP-65] Failed to publish relay list:", error);
  }
}

/**
 * A user's relay list, from the cache while fresh; empty when none is found.
 * Only entries that name public secure relays (or this build's own relays) are
 * kept: a list is anyone's signed claim, and must not point the program at the
 * local machine or network. Never fails.
 */
export async function fetchRelayList(publicKey: string, service: NostrService = nostrService): Promise<RelayListEntry[]> {
  try {
    publicKey = canonicalPublicKey(publicKey);
    const cached = cache.get(publicKey);
    if (cached && Date.now() - cached.timestamp < RELAY_LIST_CACHE_TTL_MS) {
      return cached.relays;
    }
    const urls = uniqueUrls(service.getRelays(), service.getAuthRelays(), FALLBACK_RELAYS);
    const event = await service.queryFromRelays(
      { kinds: [RELAY_LIST_KIND], authors: [publicKey], limit: 1 },
      urls,
      RELAY_LIST_QUERY_TIMEOUT_MS,
    );
    if (!event) {
      logger.log("[NIP-65] No relay list found for:", publicKey.slice(0, 8));
      return [];
    }
    const listed = parseRelayList(event);
    const relays = listed.filter((entry) => isAcceptedPeerRelayUrl(entry.url));
    if (relays.length < listed.length) {
      logger.warn(`[NIP-65] Skipped ${listed.length - relays.length} relay URLs that are not public wss relays`);
    }
    logger.log(`[NIP-65] Found ${relays.length} relays for: ${publicKey.slice(0, 8)}`);
    cache.set(publicKey, { relays, timestamp: Date.now() });
    return relays;
  } catch (error) {
    logger.error("[NIP-65] Failed to fetch relay list:", error);
    return [];
  }
}

/** The relays a user writes to: write and read-write entries, or every entry when all are read-only. */
export async function getWriteRelaysForUser(publicKey: string, service: NostrService = nostrService): Promise<string[]> {
  const list = await fetchRelayList(publicKey, service);
  if (list.length === 0) return [];
  const writes = list.filter((e) => e.mode === "write" || e.mode === "read-write").map((e) => e.url);
  return writes.length > 0 ? writes : list.map((e) => e.url);
}
