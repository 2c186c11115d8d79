// Whole engines with message sync running, for tests and benchmarks: each
// user has a host double, page storage, a relay service on loopback relays
// and a conversation engine; `send` does what the conversation view does when
// the user sends a text.
import { createConversationEngine } from "../conversations/engine";
import { MLS_STATE_KEY } from "../conversations/mlsService";
import type { MemoryStorage, StorageBackend } from "../conversations/storage";
import type { HostBridge } from "../vault/bridge";
import type { MlsModule } from "../conversations/mlsModule";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";
import type { Logger } from "../vault/logger";
import type { PoolTiming } from "../nostr/pool";
import type { FakeHost } from "./fake-host";
import { quietLogger, runParts, type EngineRun } from "./engines";
import { loadTestMls } from "./mls";

export interface SyncUser extends EngineRun {
  /** Number of calls into the MLS module, by operation. */
  mlsCalls: Map<string, number>;
  /** Key-package events (kind 21001) this run published. */
  keyPackagesPublished: number;
  stopSync(): void;
  /** Sends a text in a stored conversation as the conversation view does. */
  send(groupId: string, text: string, options?: { plain?: boolean }): Promise<void>;
  texts(groupId: string): Promise<string[]>;
  close(): void;
  /** Completes when the run ended at `endAtStateWrite`. */
  ended: Promise<void>;
}

export interface SyncUserOptions {
  sk?: string;
  /** An earlier run's host: its database and vault records are found again. */
  host?: FakeHost;
  page?: MemoryStorage;
  logger?: Logger;
  keyPackageWaitMs?: number;
  /** Skips the start of message sync. */
  noSync?: boolean;
  /** The relay pool's timing (reconnection backoff, answer waits). */
  timing?: Partial<PoolTiming>;
  /**
   * Ends the run as the program's end would, at its first write of the MLS
   * state: just before it lands, or just after. From then on no command of
   * this run reaches the host and nothing reaches the relays.
   */
  endAtStateWrite?: "before" | "after";
}

/** An MLS module whose calls are counted. */
async function countedMls(calls: Map<string, number>): Promise<MlsModule> {
  const module = await loadTestMls();
  const counted = { ...module } as Record<string, unknown>;
  for (const [name, fn] of Object.entries(module)) {
    if (typeof fn !== "function") continue;
    counted[name] = (...args: unknown[]) => {
      calls.set(name, (calls.get(name) ?? 0) + 1);
      return (fn as (...a: unknown[]) => unknown)(...args);
    };
  }
  return counted as unknown as MlsModule;
}

/** One run of the program for a user, over loopback relays. */
export async function startSyncUser(relays: string[], options: SyncUserOptions = {}): Promise<SyncUser> {
  const { sk, pk, host, page, nostr } = runParts(relays, options, options.timing);
  const mlsCalls = new Map<string, number>();
  // What this run reaches of the host: nothing once the run has ended.
  let isEnded = false;
  let endRun!: () => void;
  const ended = new Promise<void>((r) => (endRun = r));
  const never = new Promise<never>(() => undefined);
  const runHost: HostBridge = {
    invoke: (cmd, args, invokeOptions) => (isEnded ? never : host.invoke(cmd, args, invokeOptions)),
    listen: (event, cb) => host.listen(event, cb),
  };
  const records = host.vault.backend();
  const end = () => {
    isEnded = true;
    user.close();
    endRun();
  };
  const backend: StorageBackend = {
    getItem: (key) => (isEnded ? never : records.getItem(key)),
    async setItem(key, value) {
      if (isEnded) return never;
      if (key === MLS_STATE_KEY && options.endAtStateWrite === "before") {
        end();
        return never;
      }
      await records.setItem(key, value);
      if (key === MLS_STATE_KEY && options.endAtStateWrite === "after") {
        end();
        return never;
      }
    },
    async setItems(list) {
      if (isEnded) return never;
      const state = list.some(([key]) => key === MLS_STATE_KEY);
      if (state && options.endAtStateWrite === "before") {
        end();
        return never;
      }
      await records.setItems!(list);
      if (state && options.endAtStateWrite === "after") {
        end();
        return never;
      }
    },
    removeItem: (key) => (isEnded ? never : records.removeItem(key)),
  };
  const engine = createConversationEngine({
    host: runHost,
    loadMls: () => countedMls(mlsCalls),
    nostr,
    pageStorage: page,
    logger: options.logger ?? quietLogger,
    keyPackageWaitMs: options.keyPackageWaitMs ?? 1500,
    writeRelays: async () => [],
  });
  const user: SyncUser = {
    sk,
    pk,
    host,
    page,
    nostr,
    engine,
    mlsCalls,
    keyPackagesPublished: 0,
    stopSync: () => undefined,
    async send(groupId, text, { plain = false } = {}) {
      const { db, mls } = engine;
      const conversation = await db.dbGetGroup(groupId);
      if (!conversation) throw new Error("no such conversation");
      let content = text;
      let encrypted = false;
      const count = await mls.getGroupMemberCount(groupId);
      if (!plain && count.success && (count.data ?? 1) > 1) {
        const ct = await mls.encryptMessage(groupId, text);
        if (ct.success && ct.data) {
          content = ct.data;
          encrypted = true;
        }
      }
      const tags = [
        ["g", groupId],
        ["encrypted", encrypted ? "mls" : "none"],
      ];
      let recipients: string[];
      if (conversation.is_group) {
        const keys = await db.getGroupMemberPubkeys(groupId);
        tags.push(["group_name", conversation.name], ["group_members", ...keys]);
        recipients = keys.filter((k) => k !== pk);
      } else {
        recipients = [conversation.recipient_pubkey ?? pk];
      }
      const me = (await db.dbGetUserByPubkey(pk)) ?? (await db.dbCreateUser(pk, "Me"));
      const copy = await db.dbCreateMessage(text, me.id, groupId, "pending", 21000);
      for (const r of recipients) await nostr.publishWrapped({ kind: 21000, tags, content }, hexToBytes(sk), r);
      await db.dbUpdateMessage(copy.id, null, "sent");
    },
    async texts(groupId) {
      const me = await engine.db.dbGetUserByPubkey(pk);
      return (await engine.db.dbGetMessages(groupId)).filter((m) => m.author_id !== me?.id).map((m) => m.content);
    },
    close() {
      user.stopSync();
      nostr.close();
    },
    ended,
  };
  const publish = nostr.publish.bind(nostr);
  nostr.publish = async (event) => {
    if (event.kind === 21001) user.keyPackagesPublished++;
    return publish(event);
  };

  engine.mls.setStorageBackend(backend);
  await engine.db.dbInit("d".repeat(64));
  // The interface's start loop: MLS state, the deleted registry, then message sync.
  const init = await engine.mls.initialize(hexToBytes(pk));
  if (!init.success) throw new Error("MLS start failed: " + init.error);
  await engine.deletedGroups.loadDeletedGroups();
  if (!options.noSync) user.stopSync = engine.messageSync.startMessageSync({ myPublicKey: pk, privateKey: sk });
  return user;
}

/** Resolves once `test` holds, checking every 20 ms; fails after `ms`. */
export async function until(test: () => boolean | Promise<boolean>, ms = 30_000, what = "condition"): Promise<void> {
  const end = Date.now() + ms;
  while (!(await test())) {
    if (Date.now() > end) throw new Error(what + " not met in time");
    await new Promise((r) => setTimeout(r, 20));
  }
}

/** Waits until nothing new has arrived for `quietMs` and the user's sync is idle. */
export async function settle(user: SyncUser, quietMs = 400): Promise<void> {
  let last = -1;
  for (;;) {
    await user.engine.messageSync.whenIdle();
    const n = user.host.db.calls.length;
    if (n === last) return;
    last = n;
    await new Promise((r) => setTimeout(r, quietMs));
  }
}

/** Two identities, the first one the initiator towards the second. */
export function orderedKeys(): { low: string; high: string } {
  const a = generatePrivateKey();
  const b = generatePrivateKey();
  return getPublicKey(a) < getPublicKey(b) ? { low: a, high: b } : { low: b, high: a };
}
