// The conversations the user deleted, with the time of each deletion, kept in
// the storage backend's record `zelvor_deleted_groups`.
//
// While a conversation is recorded, Welcomes and resync requests for it are
// ignored and no group is set up for it. A message newer than the deletion
// brings it back; its deletion time stays behind as a watermark, so that
// messages created at or before it (replays, which the relays deliver again at
// every start) never come back, also after the conversation was revived.
import { logger as defaultLogger, type Logger } from "../vault/logger";
import type { StorageBackend } from "./storage";

export const DELETED_GROUPS_RECORD = "zelvor_deleted_groups";

/** What the registry needs of the MLS service. */
export interface DeletedGroupsMls {
  hasGroup(groupId: string): boolean | Promise<boolean>;
  removeGroup(groupId: string): Promise<{ success: boolean; error?: string }> | { success: boolean; error?: string };
}

export interface DeletedGroupsDeps {
  /** The storage backend in use at the moment of each read or write. */
  getStorageBackend: () => StorageBackend;
  mls: DeletedGroupsMls;
  /** Milliseconds since 1970. */
  now?: () => number;
  logger?: Logger;
}

interface Entry {
  /** Whole seconds since 1970. */
  deletedAt: number;
  /** Still deleted; false once a newer message revived the conversation. */
  deleted: boolean;
}

/** Removes the database rows of a conversation (the database client's `dbDeleteGroup`). */
export interface ConversationRowsDeleter {
  dbDeleteGroup(groupId: string): Promise<void>;
}

function parseRecord(text: string): Map<string, Entry> {
  const value: unknown = JSON.parse(text);
  if (!Array.isArray(value)) throw new Error("not an array of pairs");
  const entries = new Map<string, Entry>();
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
    entries.set(item[0], { deletedAt: Math.floor(item[1]), deleted: item.length === 2 || item[2] === true });
  }
  return entries;
}

export class DeletedGroupsRegistry {
  private entries = new Map<string, Entry>();
  private writes: Promise<void> = Promise.resolve();
  private readonly log: Logger;
  private readonly now: () => number;

  constructor(private readonly deps: DeletedGroupsDeps) {
    this.log = deps.logger ?? defaultLogger;
    this.now = deps.now ?? (() => Date.now());
  }

  /** Replaces the registry by the stored record; nothing stored leaves it as it is. Never fails. */
  async loadDeletedGroups(): Promise<void> {
    try {
      const text = await this.deps.getStorageBackend().getItem(DELETED_GROUPS_RECORD);
      if (typeof text !== "string" || text === "") return;
      this.entries = parseRecord(text);
      this.log.log("[DeletedGroups] Loaded", this.countDeleted(), "deleted groups");
    } catch (error) {
      this.log.error("[DeletedGroups] Failed to load:", error);
      this.entries = new Map();
    }
  }

  /** Records the conversation as deleted now and removes its local MLS group. Never fails. */
  async markGroupAsDeleted(groupId: string): Promise<void> {
    await this.record(groupId);
    await this.removeMlsGroup(groupId);
  }

  /**
   * Deletes a conversation: records the deletion (written to the storage
   * backend first), removes its MLS group, then its database rows. When the
   * record cannot be written nothing is deleted and the failure is raised, so
   * that a deletion never leaves rows gone while replays could bring them back.
   */
  async deleteConversation(groupId: string, db: ConversationRowsDeleter): Promise<void> {
    const previous = this.entries.get(groupId);
    const written = await this.record(groupId);
    if (!written) {
      if (previous) this.entries.set(groupId, previous);
      else this.entries.delete(groupId);
      throw new Error("Failed to record the deletion of the conversation");
    }
    await this.removeMlsGroup(groupId);
    await db.dbDeleteGroup(groupId);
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

  /** Takes a revived conversation out of the deleted ones; its watermark stays. Never fails. */
  async unmarkGroupAsDeleted(groupId: string): Promise<void> {
    const entry = this.entries.get(groupId);
    if (!entry?.deleted) return;
    this.entries.set(groupId, { deletedAt: entry.deletedAt, deleted: false });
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

  private async record(groupId: string): Promise<boolean> {
    const seconds = Math.floor(this.now() / 1000);
    const earlier = this.entries.get(groupId);
    // A watermark never moves back, whatever the clock does.
    const deletedAt = earlier ? Math.max(earlier.deletedAt, seconds) : seconds;
    this.entries.set(groupId, { deletedAt, deleted: true });
    const written = await this.persist();
    this.log.log("[DeletedGroups] Marked as deleted:", groupId, "at:", deletedAt);
    return written;
  }

  private async removeMlsGroup(groupId: string): Promise<void> {
    try {
      if (await this.deps.mls.hasGroup(groupId)) {
        await this.deps.mls.removeGroup(groupId);
        this.log.log("[DeletedGroups] Removed MLS group state:", groupId);
      }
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
      const rows = [...this.entries].map(([id, e]) => (e.deleted ? [id, e.deletedAt] : [id, e.deletedAt, false]));
      try {
        await this.deps.getStorageBackend().setItem(DELETED_GROUPS_RECORD, JSON.stringify(rows));
        return true;
      } catch (error) {
        this.log.error("[DeletedGroups] Failed to persist:", error);
        return false;
      }
    });
    this.writes = job.then(() => undefined);
    return job;
  }
}
