// Per conversation, the newest Welcome this side accepted and the newest
// resync request it answered, by the rumor time (seconds) their senders gave
// them, with the ids of the events of that second; for a group joined
// through a Welcome, also who sent that Welcome. Kept in the storage
// backend's record `zelvor_membership_marks` (the vault), beside the
// deletion registry: the relays hand out every stored Welcome and request
// again at each start, and one that is not newer than the mark changes
// nothing, however many other events came in between.
//
// A record that cannot be read is never written over: until a read succeeds
// the marks answer "unknown", and callers leave such events for later.
//
// An event dated ahead of this side's clock marks the time it came, never
// its own: a peer whose clock ran ahead would otherwise make every correctly
// dated event of the conversation (a group made again a moment later) "not
// newer" for as long as its clock was off. The ids of such events stay with
// the mark, so that they, delivered again, are still no newer; other events
// dated ahead are weighed against the latest such date, at most
// MARK_AHEAD_LIMIT_S past the time it came.
import { logger as defaultLogger, type Logger } from "../vault/logger";
import type { StorageBackend } from "./storage";

export const MEMBERSHIP_MARKS_RECORD = "zelvor_membership_marks";
/** Conversations kept; the ones marked longest ago go first. */
export const MEMBERSHIP_MARKS_LIMIT = 5000;

/** How far ahead of this side's clock a mark may go, in seconds. */
export const MARK_AHEAD_LIMIT_S = 300;
/** Ids of events dated beyond the limit kept per mark; the oldest go first. */
const AHEAD_IDS_LIMIT = 64;

export type MarkKind = "welcome" | "resync";

interface Mark {
  /** Rumor time in whole seconds. */
  at: number;
  /** Ids of the events of that second that were taken. */
  ids: string[];
  /** Ids of events taken whose own time was ahead of this side's clock (the mark holds the time they came). */
  ahead?: string[];
  /**
   * The latest time an event taken was dated ahead of this side's clock,
   * at most MARK_AHEAD_LIMIT_S ahead of the time it came: events dated ahead
   * are weighed against it, correctly dated ones against `at`.
   */
  latest?: number;
}

interface Entry {
  welcome?: Mark;
  resync?: Mark;
  /** The sender of the Welcome that was joined last, lower-case hex. */
  welcomeFrom?: string;
  /** Welcomes from two senders contested the id: none is joined for it any more. */
  contested?: boolean;
}

export interface MembershipMarksDeps {
  getStorageBackend: () => StorageBackend;
  logger?: Logger;
  /** Conversations kept (`MEMBERSHIP_MARKS_LIMIT`). */
  limit?: number;
  /** Milliseconds since 1970. */
  now?: () => number;
}

function isMark(value: unknown): value is Mark {
  if (!value || typeof value !== "object") return false;
  const m = value as Record<string, unknown>;
  return (
    typeof m.at === "number" &&
    Number.isFinite(m.at) &&
    Array.isArray(m.ids) &&
    m.ids.every((id) => typeof id === "string")
  );
}

function readMark(value: unknown): Mark | undefined {
  if (!isMark(value)) return undefined;
  const mark: Mark = { at: value.at, ids: [...value.ids] };
  const ahead = (value as { ahead?: unknown }).ahead;
  if (Array.isArray(ahead)) mark.ahead = ahead.filter((id): id is string => typeof id === "string");
  const latest = (value as { latest?: unknown }).latest;
  if (typeof latest === "number" && Number.isFinite(latest)) mark.latest = latest;
  return mark;
}

function parseRecord(text: string): Map<string, Entry> {
  const value: unknown = JSON.parse(text);
  if (!Array.isArray(value)) throw new Error("not a list of conversations");
  const out = new Map<string, Entry>();
  for (const item of value) {
    if (!Array.isArray(item) || item.length !== 2 || typeof item[0] !== "string" || !item[1] || typeof item[1] !== "object") {
      throw new Error("not a list of conversations");
    }
    const raw = item[1] as Record<string, unknown>;
    const entry: Entry = {};
    const welcome = readMark(raw.welcome);
    const resync = readMark(raw.resync);
    if (welcome) entry.welcome = welcome;
    if (resync) entry.resync = resync;
    if (typeof raw.welcomeFrom === "string") entry.welcomeFrom = raw.welcomeFrom;
    if (raw.contested === true) entry.contested = true;
    out.set(item[0], entry);
  }
  return out;
}

export class MembershipMarks {
  private entries: Map<string, Entry> | null = null;
  private loading: Promise<boolean> | null = null;
  private writes: Promise<void> = Promise.resolve();
  private readonly log: Logger;

  constructor(private readonly deps: MembershipMarksDeps) {
    this.log = deps.logger ?? defaultLogger;
  }

  /**
   * Reads the record once; true when the marks are known. A failed read
   * leaves them unknown (and tried again at the next use); a stored text
   * that is not a list of marks is logged and counts as none.
   */
  load(): Promise<boolean> {
    if (this.entries) return Promise.resolve(true);
    if (this.loading) return this.loading;
    this.loading = (async () => {
      let text: string | null | undefined;
      try {
        text = await this.deps.getStorageBackend().getItem(MEMBERSHIP_MARKS_RECORD);
      } catch (error) {
        this.log.error("[MembershipMarks] Failed to read, trying again later:", error);
        return false;
      } finally {
        this.loading = null;
      }
      try {
        this.entries = typeof text === "string" && text !== "" ? parseRecord(text) : new Map();
      } catch (error) {
        this.log.error("[MembershipMarks] Stored marks are unreadable, starting over:", error);
        this.entries = new Map();
      }
      return true;
    })();
    return this.loading;
  }

  /**
   * Whether an event of that kind, time and id for the conversation is newer
   * than the one taken last: a later second, or the same second with an id
   * not taken yet. Null while the record cannot be read.
   */
  async isNewer(kind: MarkKind, groupId: string, at: number | undefined, id: string | undefined): Promise<boolean | null> {
    if (!(await this.load())) return null;
    const mark = this.entries?.get(groupId)?.[kind];
    if (!mark) return true;
    if (id && mark.ahead?.includes(id)) return false;
    const seconds = at ?? 0;
    const nowS = Math.floor((this.deps.now ?? Date.now)() / 1000);
    const base = seconds > nowS ? Math.max(mark.at, mark.latest ?? mark.at) : mark.at;
    if (seconds > base) return true;
    return seconds === base && !!id && !mark.ids.includes(id);
  }

  /** The sender of the Welcome that gave this side the conversation's group, when one is known. */
  async welcomeSender(groupId: string): Promise<string | undefined> {
    if (!(await this.load())) return undefined;
    return this.entries?.get(groupId)?.welcomeFrom;
  }

  /** The time (seconds) of the Welcome that gave this side the conversation's group, when one is known. */
  async welcomeAt(groupId: string): Promise<number | undefined> {
    if (!(await this.load())) return undefined;
    return this.entries?.get(groupId)?.welcome?.at;
  }

  /** Whether Welcomes from two senders contested the group id. */
  async isContested(groupId: string): Promise<boolean> {
    if (!(await this.load())) return false;
    return this.entries?.get(groupId)?.contested === true;
  }

  /** Records the group id as contested; false when it could not be written. */
  async markContested(groupId: string): Promise<boolean> {
    if (!(await this.load()) || !this.entries) return false;
    const entry = this.entries.get(groupId) ?? {};
    entry.contested = true;
    this.entries.delete(groupId);
    this.entries.set(groupId, entry);
    return this.persist();
  }

  /**
   * Takes the event as the conversation's newest of its kind and writes the
   * record; false when it could not be written (or read first).
   */
  async accept(kind: MarkKind, groupId: string, at: number | undefined, id: string | undefined, from?: string): Promise<boolean> {
    if (!(await this.load()) || !this.entries) return false;
    // An event dated ahead of this side's clock marks the time it came: a
    // correctly dated event made a moment later (a group made again) is
    // newer at once.
    const nowS = Math.floor((this.deps.now ?? Date.now)() / 1000);
    const ahead = (at ?? 0) > nowS;
    const seconds = ahead ? nowS : (at ?? 0);
    const entry = this.entries.get(groupId) ?? {};
    const mark = entry[kind];
    if (!mark || seconds > mark.at) {
      const next: Mark = { at: seconds, ids: id ? [id] : [] };
      if (mark?.ahead) next.ahead = mark.ahead;
      if (mark?.latest !== undefined) next.latest = mark.latest;
      entry[kind] = next;
    } else if (seconds === mark.at && id && !mark.ids.includes(id)) mark.ids.push(id);
    const current = entry[kind] as Mark;
    if (ahead) current.latest = Math.max(current.latest ?? 0, Math.min(at ?? 0, nowS + MARK_AHEAD_LIMIT_S));
    if (ahead && id && !current.ahead?.includes(id)) {
      current.ahead = [...(current.ahead ?? []), id].slice(-AHEAD_IDS_LIMIT);
    }
    if (kind === "welcome" && from) entry.welcomeFrom = from.toLowerCase();
    // The conversation marked last goes to the end; the oldest go past the limit.
    this.entries.delete(groupId);
    this.entries.set(groupId, entry);
    while (this.entries.size > (this.deps.limit ?? MEMBERSHIP_MARKS_LIMIT)) {
      this.entries.delete(this.entries.keys().next().value as string);
    }
    return this.persist();
  }

  /** Writes one after another, each with the marks as they are when it starts. */
  private persist(): Promise<boolean> {
    const job = this.writes.then(async () => {
      const rows = [...(this.entries ?? new Map<string, Entry>())];
      try {
        await this.deps.getStorageBackend().setItem(MEMBERSHIP_MARKS_RECORD, JSON.stringify(rows));
        return true;
      } catch (error) {
        this.log.error("[MembershipMarks] Failed to persist:", error);
        return false;
      }
    });
    this.writes = job.then(() => undefined);
    return job;
  }
}
