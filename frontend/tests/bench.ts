// The start shared by the benchmarks that run engines on loopback relays.
import WebSocket from "ws";
import { useWebSocketImplementation } from "../nostr/pool";
import { FALLBACK_RELAYS, AUTH_MLS_RELAYS, PUBLIC_BACKUP_RELAYS } from "../nostr/relays";

/**
 * Puts the relay pool on node's WebSocket, silences the engine's diagnostic
 * lines (they would bury the table) and refuses to run when a built-in relay
 * is not on loopback (`runScript` sets them so). Returns the console's own
 * log, for the table.
 */
export function startLoopbackBench(runScript: string): typeof console.log {
  useWebSocketImplementation(WebSocket);
  const print = console.log.bind(console);
  console.log = () => undefined;
  console.warn = () => undefined;
  for (const url of [...FALLBACK_RELAYS, ...AUTH_MLS_RELAYS, ...PUBLIC_BACKUP_RELAYS]) {
    if (!url.startsWith("ws://127.0.0.1:")) {
      console.error("refusing to run: a built-in relay is not on loopback:", url, `(use ${runScript})`);
      process.exit(2);
    }
  }
  return print;
}
