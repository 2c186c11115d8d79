// Front-end settings fixed at build time. Each value has a shipped default and
// can be replaced for a particular build through a VITE_ZELVOR_* variable
// (comma-separated for lists), which Vite writes into the bundle. Test builds
// use this to point every relay set at relays on the loopback interface.

/** General public relays: first in every selection. */
export const DEFAULT_FALLBACK_RELAYS: readonly string[] = Object.freeze([
  "wss://relay.damus.io",
  "wss://nos.lol",
  "wss://relay.primal.net",
  "wss://relay.nostr.band",
]);

/** Relays that accept and serve gift wraps (kind 1059). */
export const DEFAULT_AUTH_MLS_RELAYS: readonly string[] = Object.freeze([
  "wss://relay.0xchat.com",
  "wss://auth.nostr1.com",
  "wss://nostr.oxtr.dev",
  "wss://relay.nostr.bg",
]);

/** Further general public relays, last of the curated lists. */
export const DEFAULT_PUBLIC_BACKUP_RELAYS: readonly string[] = Object.freeze([
  "wss://relay.snort.social",
  "wss://nostr.mom",
  "wss://offchain.pub",
  "wss://nostr-pub.wellorder.net",
  "wss://relay.mostr.pub",
  "wss://nostr.wine",
  "wss://purplepag.es",
]);

/** Base URL of the public relay-monitoring API ("/online", "/nip/<n>"). */
export const DEFAULT_RELAY_MONITOR_API_URL = "https://api.nostr.watch/v1";

/** Vault password used when no PIN is set. Vaults made under it open only with the same value. */
export const DEFAULT_DEFAULT_VAULT_PASSWORD = "copper-orchard-lanes-q4";

type BuildEnv = Record<string, string | boolean | undefined>;

function buildEnv(): BuildEnv {
  // Vite replaces import.meta.env with the build's values; outside a Vite
  // build (plain Node tools) it is absent and the defaults stand.
  return (import.meta.env as BuildEnv | undefined) ?? {};
}

function textSetting(value: unknown, fallback: string): string {
  return typeof value === "string" && value.trim() !== "" ? value.trim() : fallback;
}

function listSetting(value: unknown, fallback: readonly string[]): readonly string[] {
  if (typeof value !== "string" || value.trim() === "") return fallback;
  const entries = value
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s !== "");
  return entries.length > 0 ? Object.freeze(entries) : fallback;
}

const env = buildEnv();

export const FALLBACK_RELAYS: readonly string[] = listSetting(
  env.VITE_ZELVOR_FALLBACK_RELAYS,
  DEFAULT_FALLBACK_RELAYS,
);
export const AUTH_MLS_RELAYS: readonly string[] = listSetting(
  env.VITE_ZELVOR_AUTH_MLS_RELAYS,
  DEFAULT_AUTH_MLS_RELAYS,
);
export const PUBLIC_BACKUP_RELAYS: readonly string[] = listSetting(
  env.VITE_ZELVOR_PUBLIC_BACKUP_RELAYS,
  DEFAULT_PUBLIC_BACKUP_RELAYS,
);
export const RELAY_MONITOR_API_URL: string = textSetting(
  env.VITE_ZELVOR_RELAY_MONITOR_API_URL,
  DEFAULT_RELAY_MONITOR_API_URL,
);
export const DEFAULT_VAULT_PASSWORD: string = textSetting(
  env.VITE_ZELVOR_DEFAULT_VAULT_PASSWORD,
  DEFAULT_DEFAULT_VAULT_PASSWORD,
);
