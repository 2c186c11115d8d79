// A stand-in for the native host in one test process: a HostBridge whose
// db_* commands reach an in-memory store with the host's rules, whose vault
// plugin, vault-file and path commands reach the vault double (vault.ts),
// and whose events tests emit. `vault` is a lighter double of the vault's
// records alone, as a storage backend, for tests below the vault layer.
// Each engine of a test gets a host of its own; a host outlives the engines
// made over it, so that a "restart" finds its data and records again.
import type { HostBridge, HostEvent, InvokeOptions } from "../../vault/bridge";
import type { StorageBackend } from "../../conversations/storage";
import { FakeDatabase, type FakeDatabaseOptions } from "./db";
import { FakeVaultHost, type FakeVaultHostOptions } from "./vault";

export { FakeDatabase, DB_COMMANDS, type DbCall, type FakeDatabaseOptions } from "./db";
export { FakeVaultHost, FAKE_DATA_DIR, FAKE_APP_DATA_DIR, type FakeVaultHostOptions } from "./vault";

/** Answers the commands it knows; `handles` tells which. */
export interface CommandHandler {
  handles(command: string): boolean;
  handle(command: string, args: unknown, options?: InvokeOptions): Promise<unknown>;
}

export interface VaultRecordWrite {
  op: "set" | "remove";
  key: string;
  value?: string;
  /** The save it was part of (sets only). */
  save?: number;
}

/**
 * The vault's records as the engine's storage backend sees them: texts by
 * name, kept by the host across runs. Reads, writes and removals can be made
 * to fail, and writes to take time, to try the engine's handling of both.
 */
export class FakeVaultRecords {
  readonly records = new Map<string, string>();
  /** Every completed set and remove, in order. */
  readonly writes: VaultRecordWrite[] = [];
  failReads: string | null = null;
  failWrites: string | null = null;
  failRemovals: string | null = null;
  /** Milliseconds each write waits before it lands. */
  writeDelayMs = 0;
  /** Saves made: a write of several records at once is one. */
  saves = 0;

  get(key: string): string | null {
    return this.records.get(key) ?? null;
  }

  backend(): StorageBackend {
    return {
      getItem: async (key) => {
        if (this.failReads !== null) throw new Error(this.failReads);
        return this.records.get(key) ?? null;
      },
      setItem: async (key, value) => {
        if (this.writeDelayMs > 0) await new Promise((r) => setTimeout(r, this.writeDelayMs));
        if (this.failWrites !== null) throw new Error(this.failWrites);
        this.records.set(key, value);
        this.writes.push({ op: "set", key, value, save: ++this.saves });
      },
      setItems: async (records) => {
        if (this.writeDelayMs > 0) await new Promise((r) => setTimeout(r, this.writeDelayMs));
        if (this.failWrites !== null) throw new Error(this.failWrites);
        const save = ++this.saves;
        for (const [key, value] of records) {
          this.records.set(key, value);
          this.writes.push({ op: "set", key, value, save });
        }
      },
      removeItem: async (key) => {
        if (this.failRemovals !== null) throw new Error(this.failRemovals);
        this.records.delete(key);
        this.writes.push({ op: "remove", key });
      },
    };
  }
}

export interface FakeHostOptions extends FakeDatabaseOptions, FakeVaultHostOptions {
  /** Further commands. */
  handlers?: CommandHandler[];
}

export interface FakeHost extends HostBridge {
  readonly db: FakeDatabase;
  /** The vault plugin, vault-file, PIN-flag and path commands, with a fake disk. */
  readonly vaultHost: FakeVaultHost;
  /** The vault's records alone, as a storage backend. */
  readonly vault: FakeVaultRecords;
  /** Delivers a host event to the handlers registered now. */
  emit<T>(event: string, payload: T): void;
  /** A new run of the program: the database connection is gone, data and records stay. */
  restart(): void;
}

export function createFakeHost(options: FakeHostOptions = {}): FakeHost {
  const db = new FakeDatabase(options);
  const vaultHost = new FakeVaultHost(options);
  const vault = new FakeVaultRecords();
  const handlers: CommandHandler[] = [
    db,
    { handles: (cmd) => vaultHost.handles(cmd), handle: (cmd, args, options) => vaultHost.invoke(cmd, args as Record<string, unknown>, options) },
    ...(options.handlers ?? []),
  ];
  const listeners = new Map<string, Map<number, (e: HostEvent<unknown>) => void>>();
  let nextEventId = 1;

  return {
    db,
    vaultHost,
    vault,
    async invoke<T>(cmd: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<T> {
      const handler = handlers.find((h) => h.handles(cmd));
      if (!handler) throw `command ${cmd} not found`;
      return (await handler.handle(cmd, args ?? {}, options)) as T;
    },
    async listen<T>(event: string, cb: (e: HostEvent<T>) => void): Promise<() => void> {
      const id = nextEventId++;
      let map = listeners.get(event);
      if (!map) listeners.set(event, (map = new Map()));
      map.set(id, cb as (e: HostEvent<unknown>) => void);
      return () => {
        map.delete(id);
      };
    },
    emit<T>(event: string, payload: T): void {
      for (const [id, cb] of [...(listeners.get(event) ?? [])]) cb({ event, id, payload });
    },
    restart() {
      db.restart();
      // The vaults held in memory go with the process; the files stay.
      vaultHost.held.clear();
    },
  };
}
