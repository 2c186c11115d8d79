// The conversations the user deleted, with the time of each deletion, kept in
// the storage backend's record `zelvor_deleted_groups`.
//
// While a conversation is recorded, Welcomes and resync requests for it are
// ignored and no group is set up for it. A message newer than the deletion
// from one of the people it was with (its peer, or its members) brings it
// back; its deletion time stays behind as a watermark, so that messages
// created at or before it (replays, which the relays deliver again at every
// start) never come back, also after the conversation was revived.
//
// The record is a JSON array of [id, seconds] (deleted) and [id, seconds,
// false] (revived). The people of a deletion follow their conversation's
// entry as an entry of the same form whose id is a NUL character and the
// JSON array [conversation id, key, ...]: builds that know nothing of them
// read it as one more deleted id that no conversation has. A conversation id
// that itself begins with NUL is written with one more NUL in front.
//
// Until the record has been read once, nothing is written over it: a
// registry that could not be read is not an empty one. A change that could
// not be written (the read before it, or the write, failed) stays in memory
// and is written with the next read that succeeds, or by a later try of the
// write itself: nothing the user did is lost to a failed read.
import { logger as defaultLogger, type Logger } from "../vault/logger";
import type { StorageBackend } from "./storage";

export const DELETED_GROUPS_RECORD = "zelvor_deleted_groups";

/** What the registry needs of the MLS service. */
export interface DeletedGroupsMls {
  hasGroup(groupId: string): boolean | Promise<boolean>;
  removeGroup(groupId: string): Promise<{ success: boolean; error?: string }> | { success: boolean; error?: string };
  /** Runs the look and the removal as one job of the MLS queue, when the service has one. */
  runExclusive?<T>(job: (ops: Pick<DeletedGroupsMls, "hasGroup" | "removeGroup">) => Promise<T>): Promise<T>;
}

export interface DeletedGroupsDeps {
  /** The storage backend in use at the moment of each read or write. */
  getStorageBackend: () => StorageBackend;
  mls: DeletedGroupsMls;
  /** Milliseconds since 1970. */
  now?: () => number;
  logger?: Logger;
  /** Wait before a failed write is tried again; doubles up to a minute. */
  retryMs?: number;
  /**
   * Keeps a deleted conversation's MLS group aside (out of the state,
   * hidden) for the people it was with (a one-to-one conversation's peer,
   * a group's members), so that the message of theirs that brings the
   * conversation back still reads. Never fails.
   */
  setAside?(groupId: string, people: string | readonly string[]): Promise<void>;
  /** The deletion is recorded: what is queued to be sent in the conversation goes. Never fails. */
  dropQueued?(groupId: string): void;
  /** Puts a group kept aside for `peer` back into the MLS state; true when it is back. */
  takeBack?(groupId: string, peer: string): Promise<boolean>;
}

export const DELETED_GROUPS_RETRY_MS = 2000;
const RETRY_MAX_MS = 60_000;

interface Entry {
  /** Whole seconds since 1970. */
  deletedAt: number;
  /** Still deleted; false once a newer message revived the conversation. */
  deleted: boolean;
  /**
   * Lower-case public keys of the people the conversation was with when it
   * was deleted: only they may bring it back. Absent for deletions recorded
   * without them (by earlier builds).
   */
  people?: string[];
}

/** What a deletion needs of the database client. */
export interface ConversationRowsDeleter {
  dbDeleteGroup(groupId: string): Promise<void>;
  dbGetGroup?(groupId: string): Promise<{ recipient_pubkey: string | null; is_group: boolean } | null>;
  getGroupMemberPubkeys?(groupId: string): Promise<string[]>;
}

const NUL = "\u0000";
const PUBLIC_KEY = /^[0-9a-f]{64}$/;

/** Lower-case 64-hex keys, each once, in their order. */
function cleanKeys(keys: readonly unknown[]): string[] {
  const out = new Set<string>();
  for (const k of keys) if (typeof k === "string" && PUBLIC_KEY.test(k.toLowerCase())) out.add(k.toLowerCase());
  return [...out];
}

function parseRecord(text: string): Map<string, Entry> {
  const value: unknown = JSON.parse(text);
  if (!Array.isArray(value)) throw new Error("not an array of pairs");
  const entries = new Map<string, Entry>();
  const people = new Map<string, string[]>();
  for (const item of value) {
    if (
      !Array.isArray(item) ||
      (item.length !== 2 && item.length !== 3) ||
      typeof item[0] !== "string" ||
      typeof item[1] !== "number" ||
      !Number.isFinite(item[1]) ||
      (item.length === 3 && typeof item[2] !== "boolean")
    ) {
      throw new Error("not an array of pairs");
    }
    let id: string = item[0];
    if (id.startsWith(NUL) && !id.startsWith(NUL + NUL)) {
      const list = parsePeople(id.slice(1));
      if (list) people.set(list[0], list.slice(1));
      continue;
    }
    if (id.startsWith(NUL)) id = id.slice(1);
    entries.set(id, { deletedAt: Math.floor(item[1]), deleted: item.length === 2 || item[2] === true });
  }
  for (const [id, keys] of people) {
    const entry = entries.get(id);
    if (entry) entry.people = cleanKeys(keys);
  }
  return entries;
}

/** [conversation id, key, ...] from a people entry; nothing when it is not one. */
function parsePeople(text: string): string[] | undefined {
  try {
    const list: unknown = JSON.parse(text);
    if (Array.isArray(list) && list.length > 0 && list.every((v) => typeof v === "string")) return list as string[];
  } catch {
    // Not a people entry: ignored.
  }
  return undefined;
}

function recordRows(entries: Map<string, Entry>): unknown[] {
  const rows: unknown[] = [];
  for (const [id, e] of entries) {
    const stored = id.startsWith(NUL) ? NUL + id : id;
    rows.push(e.deleted ? [stored, e.deletedAt] : [stored, e.deletedAt, false]);
    if (e.people) {
      const tag = NUL + JSON.stringify([id, ...e.people]);
      rows.push(e.deleted ? [tag, e.deletedAt] : [tag, e.deletedAt, false]);
    }
  }
  return rows;
}

/** The peer of a one-to-one conversation, or the members of a group; nothing when unknown. */
async function peopleOf(groupId: string, db: ConversationRowsDeleter): Promise<string[] | undefined> {
  if (!db.dbGetGroup) return undefined;
  const group = await db.dbGetGroup(groupId);
  if (!group) return undefined;
  if (!group.is_group) return group.recipient_pubkey ? cleanKeys([group.recipient_pubkey]) : [];
  return db.getGroupMemberPubkeys ? cleanKeys(await db.getGroupMemberPubkeys(groupId)) : undefined;
}

export class DeletedGroupsRegistry {
  private entries = new Map<string, Entry>();
  /** The stored record has been read (or found absent) once. */
  private read = false;
  private writes: Promise<void> = Promise.resolve();
  /** Changes made here that the stored record does not hold yet. */
  private unsaved = false;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private retryDelay: number;
  private readonly log: Logger;
  private readonly now: () => number;

  constructor(private readonly deps: DeletedGroupsDeps) {
    this.log = deps.logger ?? defaultLogger;
    this.now = deps.now ?? (() => Date.now());
    this.retryDelay = deps.retryMs ?? DELETED_GROUPS_RETRY_MS;
  }

  /**
   * Replaces the registry by the stored record, keeping the changes made
   * here before it was first read; nothing stored leaves it as it is. A
   * stored text that is no registry is logged and gives an empty one. When
   * the storage backend cannot read the record, the failure is logged and
   * raised, the registry stays as it is, and nothing is written over the
   * record until a read succeeds. Changes not written yet are written then.
   */
  async loadDeletedGroups(): Promise<void> {
    await this.readRecord();
    if (this.unsaved) await this.persist();
  }

  private async readRecord(): Promise<void> {
    let text: string | null | undefined;
    try {
      text = await this.deps.getStorageBackend().getItem(DELETED_GROUPS_RECORD);
    } catch (error) {
      this.log.error("[DeletedGroups] Failed to load:", error);
      throw error;
    }
    const firstRead = !this.read;
    this.read = true;
    if (typeof text !== "string" || text === "") return;
    let stored: Map<string, Entry>;
    try {
      stored = parseRecord(text);
    } catch (error) {
      this.log.error("[DeletedGroups] Failed to load:", error);
      // Deletions made here before the first read were never written: they stay.
      if (!firstRead) this.entries = new Map();
      return;
    }
    // Deletions made before the first read were never written: they stay.
    if (firstRead) {
      for (const [id, e] of this.entries) {
        const old = stored.get(id);
        stored.set(id, old ? { ...e, deletedAt: Math.max(e.deletedAt, old.deletedAt), people: e.people ?? old.people } : e);
      }
    }
    this.entries = stored;
    this.log.log("[DeletedGroups] Loaded", this.countDeleted(), "deleted groups");
  }

  /**
   * Records the conversation as deleted now, with the people it was with
   * (only they may bring it back), and removes its local MLS group. Never fails.
   */
  async markGroupAsDeleted(groupId: string, people?: readonly string[]): Promise<void> {
    await this.record(groupId, people);
    await this.removeMlsGroup(groupId);
  }

  /**
   * Deletes a conversation: records the deletion (written to the storage
   * backend first), deletes its database rows, then removes its MLS group
   * (that job queues behind the MLS jobs already under way; the rows, and so
   * the list's entry, are gone before it). When the
   * record cannot be written nothing is deleted and the failure is raised, so
   * that a deletion never leaves rows gone while replays could bring them back.
   */
  async deleteConversation(groupId: string, db: ConversationRowsDeleter): Promise<void> {
    const direct = db.dbGetGroup ? (await db.dbGetGroup(groupId))?.is_group === false : false;
    const people = await peopleOf(groupId, db);
    const previous = this.entries.get(groupId);
    const written = await this.record(groupId, people);
    if (!written) {
      if (previous) this.entries.set(groupId, previous);
      else this.entries.delete(groupId);
      throw new Error("Failed to record the deletion of the conversation");
    }
    try {
      this.deps.dropQueued?.(groupId);
    } catch (error) {
      this.log.warn("[DeletedGroups] Failed to drop what was queued:", error);
    }
    // The rows go first: the MLS group's removal is a job of the MLS queue
    // and may wait behind a send or a set-up still under way for this very
    // conversation, while the list shows the conversation gone at once.
    // Recorded as deleted, nothing that job or a later message does brings
    // the conversation back unasked.
    await db.dbDeleteGroup(groupId);
    // The group leaves the state kept aside for the people it was with:
    // what the peer, or a member, writes after the deletion brings the
    // conversation back (see `mayRevive`) and must read then. A group
    // conversation's group is its creator's: a member holds no other, and
    // nobody but the creator could make it again.
    const keepFor = direct ? (people?.length === 1 ? people[0] : undefined) : people && people.length > 0 ? people : undefined;
    if (keepFor && this.deps.setAside) {
      try {
        await this.deps.setAside(groupId, keepFor);
      } catch (error) {
        this.log.warn("[DeletedGroups] Failed to keep the MLS group aside:", error);
      }
    }
    await this.removeMlsGroup(groupId);
  }

  /**
   * The latest deleted one-to-one conversation with `peer`, recorded with
   * its peer: a new chat with that peer takes its id again (see `reopen`),
   * so that the two sides go on in one conversation.
   */
  deletedDirectWith(peer: string): string | undefined {
    const key = peer.toLowerCase();
    let found: string | undefined;
    for (const [id, e] of this.entries) if (e.deleted && e.people?.length === 1 && e.people[0] === key) found = id;
    return found;
  }

  /**
   * A deleted one-to-one conversation started again by the user with its
   * peer: its group kept aside comes back, and it is no longer deleted
   * (its watermark stays: what came before the deletion never comes back).
   * True when the group is back.
   */
  async reopen(groupId: string, peer: string): Promise<boolean> {
    let back = false;
    try {
      back = (await this.deps.takeBack?.(groupId, peer.toLowerCase())) ?? false;
    } catch (error) {
      this.log.warn("[DeletedGroups] Failed to take back the MLS group kept aside:", error);
    }
    await this.unmarkGroupAsDeleted(groupId);
    return back;
  }

  /** Whether the conversation is recorded as deleted now. */
  isGroupDeleted(groupId: string): boolean {
    return this.entries.get(groupId)?.deleted === true;
  }

  /** The deletion time (seconds) of a conversation recorded as deleted now. */
  getGroupDeletedAt(groupId: string): number | undefined {
    const entry = this.entries.get(groupId);
    return entry?.deleted ? entry.deletedAt : undefined;
  }

  /**
   * The time (seconds) of the conversation's latest deletion, also after a
   * newer message revived it: messages created at or before it are replays.
   */
  getDeletionWatermark(groupId: string): number | undefined {
    return this.entries.get(groupId)?.deletedAt;
  }

  /**
   * Whether a message from `sender` may bring the deleted conversation back:
   * the sender was one of its people. A deletion recorded without them (by
   * an earlier build) leaves it open to anyone, as it was then.
   */
  mayRevive(groupId: string, sender: string): boolean {
    const entry = this.entries.get(groupId);
    if (!entry?.deleted) return true;
    if (!entry.people) return true;
    return entry.people.includes(sender.toLowerCase());
  }

  /** Takes a revived conversation out of the deleted ones; its watermark stays. Never fails. */
  async unmarkGroupAsDeleted(groupId: string): Promise<void> {
    const entry = this.entries.get(groupId);
    if (!entry?.deleted) return;
    this.entries.set(groupId, { ...entry, deleted: false });
    await this.persist();
    this.log.log("[DeletedGroups] Unmarked (new message received):", groupId);
  }

  /** The conversations recorded as deleted now, in the order of their first deletion. */
  deletedGroupIds(): string[] {
    return [...this.entries].filter(([, e]) => e.deleted).map(([id]) => id);
  }

  private countDeleted(): number {
    let n = 0;
    for (const e of this.entries.values()) if (e.deleted) n++;
    return n;
  }

  private async record(groupId: string, people?: readonly string[]): Promise<boolean> {
    const seconds = Math.floor(this.now() / 1000);
    const earlier = this.entries.get(groupId);
    // A watermark never moves back, whatever the clock does.
    const deletedAt = earlier ? Math.max(earlier.deletedAt, seconds) : seconds;
    const entry: Entry = { deletedAt, deleted: true };
    const kept = people ? cleanKeys(people) : earlier?.people;
    if (kept) entry.people = kept;
    this.entries.set(groupId, entry);
    const written = await this.persist();
    this.log.log("[DeletedGroups] Marked as deleted:", groupId, "at:", deletedAt);
    return written;
  }

  private async removeMlsGroup(groupId: string): Promise<void> {
    const remove = async (ops: Pick<DeletedGroupsMls, "hasGroup" | "removeGroup">) => {
      if (await ops.hasGroup(groupId)) {
        await ops.removeGroup(groupId);
        this.log.log("[DeletedGroups] Removed MLS group state:", groupId);
      }
    };
    try {
      // One job: nothing asked of the MLS state after the deletion sees the group.
      const mls = this.deps.mls;
      if (mls.runExclusive) await mls.runExclusive(remove);
      else await remove(mls);
    } catch (error) {
      this.log.warn("[DeletedGroups] Failed to remove MLS group:", error);
    }
  }

  /**
   * Writes the whole registry. Writes run one after another, each carrying
   * the registry as it is when it starts, so the last change is the one that
   * stays stored. Resolves with whether this write landed.
   */
  private persist(): Promise<boolean> {
    const job = this.writes.then(async () => {
      this.unsaved = true;
      if (!this.read) {
        // What is stored is read first and kept; unread, it is left alone.
        try {
          await this.readRecord();
        } catch {
          this.log.error("[DeletedGroups] Failed to persist: the stored record could not be read");
          this.retryLater();
          return false;
        }
      }
      try {
        await this.deps.getStorageBackend().setItem(DELETED_GROUPS_RECORD, JSON.stringify(recordRows(this.entries)));
        this.unsaved = false;
        this.retryDelay = this.deps.retryMs ?? DELETED_GROUPS_RETRY_MS;
        return true;
      } catch (error) {
        this.log.error("[DeletedGroups] Failed to persist:", error);
        this.retryLater();
        return false;
      }
    });
    this.writes = job.then(() => undefined);
    return job;
  }

  /** Tries the write again after a wait that doubles, while changes are not written. */
  private retryLater(): void {
    if (this.retryTimer !== undefined) return;
    const timer = setTimeout(() => {
      this.retryTimer = undefined;
      if (!this.unsaved) return;
      this.retryDelay = Math.min(this.retryDelay * 2, RETRY_MAX_MS);
      void this.persist();
    }, this.retryDelay);
    (timer as { unref?: () => void }).unref?.();
    this.retryTimer = timer;
  }
}
