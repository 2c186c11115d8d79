// Whole engines for tests and benchmarks: one user's host double, relay
// service on loopback relays, page storage and conversation engine, plus a
// small receiver that joins Welcomes and reads chat payloads the way the
// incoming-message processing does, keeping what it cannot read yet in the
// pending queue.
import { NostrService } from "../nostr/service";
import type { PoolTiming } from "../nostr/pool";
import type { Rumor } from "../nostr/giftwrap";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";
import type { Logger } from "../vault/logger";
import { createConversationEngine, type ConversationEngine } from "../conversations/engine";
import { PENDING_MESSAGES_KEY, type PendingQueueEntry } from "../conversations/keyPackages";
import { MemoryStorage } from "../conversations/storage";
import { createVault, type Vault } from "../vault/vault";
import { createVaultStorage } from "../vault/storage";
import { createFakeHost, type FakeHost } from "./fake-host";
import { loadTestMls } from "./mls";

export const quietLogger: Logger = { enable() {}, disable() {}, isEnabled: () => false, log() {}, warn() {}, error() {} };

export interface Received {
  groupId: string;
  sender: string;
  text: string;
}

/** One run of the program for a user: keys, host double, page storage, relay service and engine. */
export interface EngineRun {
  sk: string;
  pk: string;
  host: FakeHost;
  page: MemoryStorage;
  nostr: NostrService;
  engine: ConversationEngine;
}

export interface TestUser extends EngineRun {
  /** The vault, opened with the default password; its records hold the MLS state. */
  vault: Vault;
  /** Chat texts read, in the order read (pending ones when their group is joined). */
  messages: Received[];
  /** Welcomes handled: group id, sender and whether the join succeeded. */
  welcomes: { groupId: string; sender: string; success: boolean; error?: string }[];
  /** Starts receiving gift wraps; returns once the subscription is open. */
  listen(): void;
  /** Sends a chat text encrypted in the group to one recipient. */
  sendChat(groupId: string, recipient: string, text: string): Promise<void>;
  /** Resolves once `test` holds, checking every 20 ms, failing after `ms`. */
  until(test: () => boolean, ms?: number): Promise<void>;
  close(): void;
}

export interface StartOptions {
  sk?: string;
  /** An earlier run's host: its database and vault records are found again. */
  host?: FakeHost;
  page?: MemoryStorage;
  keyPackageWaitMs?: number;
  logger?: Logger;
}

const tag = (rumor: Rumor, name: string) => rumor.tags.find((t) => t[0] === name)?.[1];

/**
 * What one run of the program starts from: the user's keys (new ones unless
 * given), the host double (an earlier run's is restarted, keeping its
 * database and vault records), page storage and a relay service.
 */
export function runParts(relays: string[], options: Pick<StartOptions, "sk" | "host" | "page">, timing?: Partial<PoolTiming>) {
  const sk = options.sk ?? generatePrivateKey();
  const pk = getPublicKey(sk);
  const host = options.host ?? createFakeHost();
  host.restart();
  const page = options.page ?? new MemoryStorage();
  const nostr = new NostrService(relays, { timing });
  return { sk, pk, host, page, nostr };
}

export async function startUser(relays: string[], options: StartOptions = {}): Promise<TestUser> {
  const { sk, pk, host, page, nostr } = runParts(relays, options);
  const engine = createConversationEngine({
    host,
    loadMls: loadTestMls,
    nostr,
    pageStorage: page,
    logger: options.logger ?? quietLogger,
    keyPackageWaitMs: options.keyPackageWaitMs ?? 1500,
  });
  // As start-up does: the vault opens, its records become the MLS state's store, then the database.
  const vault = createVault(host, { logger: options.logger ?? quietLogger });
  await vault.initVault();
  engine.mls.setStorageBackend(createVaultStorage(vault));
  await engine.db.dbInit("d".repeat(64));
  const init = await engine.mls.initialize(hexToBytes(pk));
  if (!init.success) throw new Error("MLS start failed: " + init.error);

  const seen = new Set<string>();
  let chain: Promise<void> = Promise.resolve();
  let closer: (() => void) | null = null;
  const user: TestUser = {
    sk,
    pk,
    host,
    page,
    nostr,
    engine,
    vault,
    messages: [],
    welcomes: [],
    listen() {
      closer = nostr.subscribeWrapped(pk, hexToBytes(sk), (rumor, sender) => {
        if (seen.has(rumor.id)) return;
        seen.add(rumor.id);
        chain = chain.then(() => handle(rumor, sender)).catch(() => undefined);
      });
    },
    async sendChat(groupId, recipient, text) {
      const ct = await engine.mls.encryptMessage(groupId, text);
      if (!ct.success || !ct.data) throw new Error("encrypt failed: " + ct.error);
      await nostr.publishWrapped(
        { kind: 21000, tags: [["g", groupId], ["encrypted", "mls"]], content: ct.data },
        hexToBytes(sk),
        recipient,
      );
    },
    async until(test, ms = 20_000) {
      const end = Date.now() + ms;
      while (!test()) {
        if (Date.now() > end) throw new Error("condition not met in time");
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    close() {
      closer?.();
      nostr.close();
    },
  };

  async function handle(rumor: Rumor, sender: string): Promise<void> {
    const groupId = tag(rumor, "g");
    if (!groupId) return;
    if (tag(rumor, "mls") === "welcome") {
      const payload = JSON.parse(rumor.content) as { welcome: string };
      const r = await engine.keyPackages.processWelcome(groupId, payload.welcome);
      user.welcomes.push({ groupId, sender, success: r.success, error: r.error });
      for (const d of r.data ?? []) user.messages.push({ groupId, sender: "pending:" + d.id, text: d.plaintext });
      return;
    }
    if (tag(rumor, "encrypted") !== "mls") return;
    const r = await engine.mls.decryptMessage(groupId, rumor.content);
    if (r.success && r.data) {
      user.messages.push({ groupId, sender, text: r.data });
      return;
    }
    // Not readable yet (no group): kept for the join.
    const queue = JSON.parse(page.getItem(PENDING_MESSAGES_KEY) ?? "[]") as PendingQueueEntry[];
    queue.push({ id: rumor.id, groupId, ciphertext: rumor.content, retryCount: 0 });
    page.setItem(PENDING_MESSAGES_KEY, JSON.stringify(queue));
  }

  return user;
}
