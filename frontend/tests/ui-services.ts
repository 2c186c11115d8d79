// Page services for interface tests: the real vault and identity layers over
// the in-memory vault host, with doubles of the database commands, the
// conversation engine and the relay service that record what they are asked.
import { createIdentity, createVault, createVaultStorage } from "../vault";
import type { HostBridge, HostEvent } from "../vault/bridge";
import { createProfilePublisher } from "../ui/app/profilePublisher";
import type { ConversationEngine } from "../conversations/engine";
import { StorageProblems } from "../conversations/storageProblems";
import type { User } from "../conversations/database";
import type { NostrService } from "../nostr/service";
import { vaultProfileMark, type Services } from "../ui/services";

export interface ServiceResult {
  success: boolean;
  data?: unknown;
  error?: string;
}
type StopSync = () => void;
import { FakeVaultHost } from "./fake-host/vault";

export class FakePageHost implements HostBridge {
  readonly vault: FakeVaultHost;
  readonly calls: string[] = [];
  users: User[] = [];
  dbKey: string | null = null;
  dbInitError: unknown = undefined;
  /** Commands (other than the vault's) that fail with the given error. */
  readonly failing = new Map<string, unknown>();
  private listeners = new Map<string, Set<(e: HostEvent<unknown>) => void>>();
  private nextId = 1;

  constructor(vault = new FakeVaultHost()) {
    this.vault = vault;
  }

  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push(cmd);
    if (this.vault.handles(cmd)) return this.vault.invoke<T>(cmd, args);
    if (this.failing.has(cmd)) throw this.failing.get(cmd);
    switch (cmd) {
      case "db_init":
        if (this.dbInitError !== undefined) throw this.dbInitError;
        this.dbKey = args.encryptionKey as string;
        return null as T;
      case "db_create_user": {
        if (this.dbKey === null) throw "Database not initialized";
        const found = this.users.find((u) => u.public_key === args.publicKey);
        if (found) return found as T;
        const user: User = {
          id: `user-${this.users.length + 1}`,
          public_key: args.publicKey as string,
          name: (args.name as string | null) ?? null,
          picture: null,
          created_at: Date.now(),
        };
        this.users.push(user);
        return user as T;
      }
    }
    throw `Command ${cmd} not found`;
  }

  async listen<T>(event: string, cb: (e: HostEvent<T>) => void): Promise<() => void> {
    const set = this.listeners.get(event) ?? new Set();
    this.listeners.set(event, set);
    const handler = cb as (e: HostEvent<unknown>) => void;
    set.add(handler);
    return () => set.delete(handler);
  }

  /** Delivers a host event to the handlers registered now. */
  emit(event: string, payload: unknown): void {
    for (const cb of [...(this.listeners.get(event) ?? [])]) cb({ event, id: this.nextId++, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }
}

export interface EngineLog {
  calls: string[];
  keyPackageResults: Array<ServiceResult | Error>;
  mlsInitialized: boolean;
  syncStops: number;
  /** For each key package made ahead: how many calls were logged before it. */
  preparedAt?: number[];
  /** Until it completes, message sync's first batch of stored messages is not in (none: at once). */
  firstBatch?: Promise<void>;
}

/** What the start-up uses of the conversation engine, recording its calls. */
export interface FakeEngine {
  db: { dbInit(key: string): Promise<void>; dbCreateUser(pk: string, name?: string | null): Promise<User>; [k: string]: unknown };
  mls: { isInitialized(): Promise<boolean>; initialize(id: Uint8Array): Promise<unknown>; setStorageBackend(b: unknown): void };
  keyPackages: { prepareKeyPackage(): void; publishKeyPackage(sk: string): Promise<ServiceResult> };
  deletedGroups: { loadDeletedGroups(): Promise<void> };
  messageSync: { startMessageSync(args: { myPublicKey: string; privateKey: string }): StopSync; whenFirstBatch(): Promise<void> };
  problems: StorageProblems;
  outbox: { start(keys: { myPublicKey: string; privateKey: string }): Promise<void>; stop(): void; size(): number; whenEmpty(): Promise<void> };
}

export function fakeEngine(host: HostBridge, log: EngineLog): FakeEngine {
  return {
    problems: new StorageProblems(),
    db: {
      dbInit: (encryptionKey: string) => host.invoke<void>("db_init", { encryptionKey }),
      dbCreateUser: (publicKey: string, name?: string | null) =>
        host.invoke<User>("db_create_user", { publicKey, name: name ?? null, picture: null }),
      // What the data views read; the frame's tests draw no conversation screen.
      subscribeDataChanges: () => () => undefined,
    },
    mls: {
      isInitialized: async () => log.mlsInitialized,
      initialize: async () => {
        log.calls.push("mls.initialize");
        log.mlsInitialized = true;
        return { success: true };
      },
      setStorageBackend: () => void log.calls.push("setStorageBackend"),
    },
    keyPackages: {
      prepareKeyPackage: () => void (log.preparedAt ??= []).push(log.calls.length),
      publishKeyPackage: async () => {
        log.calls.push("publishKeyPackage");
        const next = log.keyPackageResults.length > 1 ? log.keyPackageResults.shift()! : log.keyPackageResults[0];
        if (next instanceof Error) throw next;
        return next ?? { success: true, data: "event-id" };
      },
    },
    deletedGroups: {
      loadDeletedGroups: async () => {
        log.calls.push("loadDeletedGroups");
      },
    },
    messageSync: {
      startMessageSync: (): StopSync => {
        log.calls.push("startMessageSync");
        return () => {
          log.syncStops++;
        };
      },
      whenFirstBatch: async () => {
        await log.firstBatch;
      },
    },
    outbox: { start: async () => undefined, stop: () => undefined, size: () => 0, whenEmpty: async () => undefined },
  };
}

export interface TestServices extends Services {
  pageHost: FakePageHost;
  log: EngineLog;
  published: Array<{ profile: Record<string, unknown>; sk: string }>;
  publishFails: { value: boolean };
  local: Map<string, string>;
}

export function makeTestServices(host = new FakePageHost()): TestServices {
  const local = new Map<string, string>();
  const pageStorage = {
    getItem: (k: string) => local.get(k) ?? null,
    removeItem: (k: string) => void local.delete(k),
  };
  const vault = createVault(host);
  const keys = createIdentity(vault, { pageStorage });
  const log: EngineLog = { calls: [], keyPackageResults: [], mlsInitialized: false, syncStops: 0 };
  const published: TestServices["published"] = [];
  const publishFails = { value: false };
  const nostr = {
    initialize: async () => {
      log.calls.push("nostr.initialize");
    },
    publishProfile: async (profile: Record<string, unknown>, sk: string) => {
      if (publishFails.value) throw new Error("No relay accepted the event");
      published.push({ profile, sk });
    },
  };
  return {
    host,
    pageHost: host,
    vault,
    keys,
    vaultStorage: createVaultStorage(vault),
    nostr: nostr as unknown as NostrService,
    engine: fakeEngine(host, log) as unknown as ConversationEngine,
    publishRelayList: async () => {
      log.calls.push("publishRelayList");
    },
    listenHostEvent: (event, handler) => host.listen(event, (e) => handler(e.payload as never)),
    pageStorage,
    profile: createProfilePublisher(nostr.publishProfile, vaultProfileMark(vault)),
    startup: { keyPackagePublished: false, relayListPublished: false },
    warmUp: () => void log.calls.push("warmUp"),
    log,
    published,
    publishFails,
    local,
  };
}
