// The composer's unsent text of each conversation, kept outside the page in
// the vault's records, so that a page that is reloaded or whose process
// ended gives it back. Writes follow the typing after a short pause; one
// asked for at once (after a send) goes out at once.
import { logger as defaultLogger, type Logger } from "../vault/logger";
import type { StorageBackend } from "./storage";

export const DRAFTS_RECORD = "zelvor_drafts";
/** Pause in the typing after which the draft is written. */
export const DRAFT_WRITE_DELAY_MS = 2000;
/** Longest draft kept, in UTF-16 units (longer ones are cut). */
const DRAFT_MAX_CHARS = 100_000;

export interface Drafts {
  /** The stored draft of the conversation, "" when none (or when it cannot be read). */
  get(groupId: string): Promise<string>;
  /** Keeps the text as the conversation's draft; `now` writes without the pause. */
  set(groupId: string, text: string, now?: boolean): Promise<void>;
}

export interface DraftsDeps {
  storage: () => StorageBackend;
  logger?: Logger;
  delayMs?: number;
}

export function createDrafts(deps: DraftsDeps): Drafts {
  const log = deps.logger ?? defaultLogger;
  const delayMs = deps.delayMs ?? DRAFT_WRITE_DELAY_MS;
  let cache: Map<string, string> | null = null;
  let reading: Promise<Map<string, string>> | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  // The record's text as last read or handed to the store: a write of the
  // same text again would be a vault save for no change.
  let given: string | null = null;

  async function read(): Promise<Map<string, string>> {
    if (cache) return cache;
    reading ??= (async () => {
      const text = await deps.storage().getItem(DRAFTS_RECORD);
      const map = new Map<string, string>();
      if (typeof text === "string" && text !== "") {
        try {
          const parsed: unknown = JSON.parse(text);
          if (parsed && typeof parsed === "object") {
            for (const [k, v] of Object.entries(parsed as Record<string, unknown>)) if (typeof v === "string") map.set(k, v);
          }
        } catch {
          log.warn("[Drafts] The stored drafts are unreadable; starting without them");
        }
      }
      if (typeof text !== "string" || text === "") given = "{}";
      else if (map.size > 0 || text.trim() === "{}") given = JSON.stringify(Object.fromEntries(map));
      cache = map;
      return map;
    })().finally(() => (reading = null));
    return reading;
  }

  // Each write is handed to the store at once, without waiting for the one
  // before it to be saved: the store keeps them in the order given, and the
  // record is out of the page as soon as it has it.
  async function write(): Promise<void> {
    clearTimeout(timer);
    timer = undefined;
    const map = cache;
    if (!map) return;
    const text = JSON.stringify(Object.fromEntries(map));
    if (text === given) return;
    given = text;
    try {
      await deps.storage().setItem(DRAFTS_RECORD, text);
    } catch (error) {
      if (given === text) given = null;
      log.warn("[Drafts] Failed to store the drafts:", error instanceof Error ? error.message : String(error));
    }
  }

  return {
    async get(groupId) {
      try {
        return (await read()).get(groupId) ?? "";
      } catch (error) {
        log.warn("[Drafts] Failed to read the drafts:", error instanceof Error ? error.message : String(error));
        return "";
      }
    },
    async set(groupId, text, now = false) {
      let map: Map<string, string>;
      try {
        map = await read();
      } catch {
        return;
      }
      const value = text.slice(0, DRAFT_MAX_CHARS);
      if ((map.get(groupId) ?? "") === value && !now) return;
      if (value === "") map.delete(groupId);
      else map.set(groupId, value);
      if (now) return write();
      clearTimeout(timer);
      timer = setTimeout(() => void write(), delayMs);
    },
  };
}
