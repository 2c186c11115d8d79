/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_ZELVOR_FALLBACK_RELAYS?: string;
  readonly VITE_ZELVOR_AUTH_MLS_RELAYS?: string;
  readonly VITE_ZELVOR_PUBLIC_BACKUP_RELAYS?: string;
  readonly VITE_ZELVOR_RELAY_MONITOR_API_URL?: string;
  readonly VITE_ZELVOR_DEFAULT_VAULT_PASSWORD?: string;
}
