// Problems of the local files that the person must be told of: a database
// found damaged (with where the damaged files were kept), and writes refused
// because the disk is full. The engine owns the list; the screens show it.
import type { Logger } from "../vault/logger";

export type StorageProblemKind = "damaged" | "disk-full";

export interface StorageProblem {
  kind: StorageProblemKind;
  /** What the screen shows. */
  text: string;
}

/** The host's texts begin so when a command found the database damaged. */
export const DAMAGED_PREFIX = "The database is damaged";

/** The report `db_init` gives when it found damage and kept a copy. */
export interface DatabaseOpenReport {
  damage: string;
  kept_as: string;
}

const DISK_FULL = /database or disk is full|no space left on device|disk quota exceeded|SQLITE_FULL|ENOSPC/i;

/** Whether an error text from the host tells that the disk is full. */
export function isDiskFullText(text: string): boolean {
  return DISK_FULL.test(text);
}

export function damageReportText(report: DatabaseOpenReport): string {
  return `${DAMAGED_PREFIX}: ${report.damage}. A copy of the damaged files was kept as ${report.kept_as}. What could be read is shown; messages stored last may be missing.`;
}

export function diskFullText(folder: string | null): string {
  const where = folder ? ` in ${folder}` : "";
  return `disk full: Zelvor cannot save${where}. Free some space; messages that arrive meanwhile are read once there is space again.`;
}

/** Where a write was refused: the database, or the vault file. */
export type StorageWriter = "database" | "vault";

export class StorageProblems {
  private items: readonly StorageProblem[] = [];
  /** The writers whose last write was refused for a full disk. */
  private readonly full = new Set<StorageWriter>();
  private readonly listeners = new Set<() => void>();
  private folder: string | null = null;

  constructor(private readonly log?: Logger) {}

  /** The data folder named in the disk-full text. */
  setFolder(folder: string | null): void {
    this.folder = folder;
  }

  list(): readonly StorageProblem[] {
    return this.items;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  report(kind: StorageProblemKind, text: string): void {
    if (this.items.some((p) => p.kind === kind && p.text === text)) return;
    // One disk-full line at a time: the latest names the folder.
    const kept = kind === "disk-full" ? this.items.filter((p) => p.kind !== "disk-full") : this.items;
    this.items = [...kept, { kind, text }];
    this.log?.error("[Storage]", text);
    this.emit();
  }

  reportDiskFull(writer: StorageWriter = "database"): void {
    this.full.add(writer);
    this.report("disk-full", diskFullText(this.folder));
  }

  /**
   * A write of `writer` went through again. The disk-full line goes once
   * every writer refused for it wrote again: a small database write may fit
   * where a save of the whole vault file does not.
   */
  spaceAgain(writer: StorageWriter = "database"): void {
    this.full.delete(writer);
    if (this.items.length === 0 || this.full.size > 0) return;
    this.drop("disk-full", true);
  }

  /**
   * Looks at a failure's text (of a write of `writer`) and records what it
   * tells; true when it told of one of these problems.
   */
  noteFailure(text: string, writer: StorageWriter = "database"): boolean {
    if (text.startsWith(DAMAGED_PREFIX)) {
      this.report("damaged", text);
      return true;
    }
    if (isDiskFullText(text)) {
      this.reportDiskFull(writer);
      return true;
    }
    return false;
  }

  private drop(kind: StorageProblemKind, notify: boolean): void {
    const kept = this.items.filter((p) => p.kind !== kind);
    if (kept.length === this.items.length) return;
    this.items = kept;
    if (notify) this.emit();
  }

  private emit(): void {
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch (error) {
        this.log?.error("[Storage] A listener failed:", error);
      }
    }
  }
}
