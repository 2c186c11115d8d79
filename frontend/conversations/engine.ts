// One user's conversation engine: the services of the secure conversation
// layer made from their dependencies and wired to each other. The page makes
// one engine; tests make two or three side by side in one process.
//
// The page wires it once:
//   const engine = createConversationEngine({ host: pageHost, loadMls: () => loadMls(),
//     nostr: nostrService, pageStorage: window.localStorage });
// and, as soon as the vault is open and before anything starts the MLS
// service, installs the vault's records as the MLS state's store:
//   engine.mls.setStorageBackend(createVaultStorage(vault));
// Until then every read or write of the MLS state fails: it never goes to
// page storage.
import type { HostBridge } from "../vault/bridge";
import type { NostrService } from "../nostr/service";
import type { Logger } from "../vault/logger";
import { createDatabaseClient, type DatabaseClient, type Group } from "./database";
import { DeletedGroupsRegistry } from "./deletedGroups";
import { createKeyPackageService, readKeyPackageIdentity, shouldInitiateChat, type KeyPackageService } from "./keyPackages";
import { MembershipMarks } from "./membershipMarks";
import { MessageSync } from "./messageSync";
import { createOutbox, type Outbox } from "./outbox";
import { createDrafts, type Drafts } from "./drafts";
import { createMlsService, type MlsModule, type MlsService } from "./mlsService";
import { ResyncService } from "./resync";
import { StorageProblems } from "./storageProblems";
import type { PageStorage, StorageBackend } from "./storage";

export interface ConversationEngineDeps {
  host: HostBridge;
  /** Loads and starts the MLS module; called once. */
  loadMls: () => Promise<MlsModule>;
  nostr: NostrService;
  /** The page's storage: home of the pending queue, never of the MLS state. */
  pageStorage: PageStorage;
  /** Milliseconds since 1970. */
  clock?: () => number;
  logger?: Logger;
  /** The backend of the MLS state until one is installed with `mls.setStorageBackend`. */
  storage?: () => StorageBackend;
  /** Length of each key-package lookup window. */
  keyPackageWaitMs?: number;
  /** A peer's NIP-65 write relays; defaults to the relay-list lookup. */
  writeRelays?: (publicKey: string) => Promise<string[]>;
}

export interface ConversationEngine {
  db: DatabaseClient;
  mls: MlsService;
  keyPackages: KeyPackageService;
  deletedGroups: DeletedGroupsRegistry;
  membershipMarks: MembershipMarks;
  resync: ResyncService;
  messageSync: MessageSync;
  /** A damaged database or a full disk, for the screens to tell. */
  problems: StorageProblems;
  /** Every message the user writes leaves through it, kept until a relay took it. */
  outbox: Outbox;
  /** The composer's unsent text of each conversation, in the vault. */
  drafts: Drafts;
  /**
   * A new one-to-one conversation with `peer`; after a deletion of the
   * conversation with that peer, the deleted one again under its id.
   */
  startDirectConversation(peer: string, name: string): Promise<Group>;
}

export function createConversationEngine(deps: ConversationEngineDeps): ConversationEngine {
  const clock = deps.clock ?? (() => Date.now());
  const problems = new StorageProblems(deps.logger);
  const db = createDatabaseClient(deps.host, { logger: deps.logger, problems });
  const mls = createMlsService({ loadModule: deps.loadMls, storage: deps.storage, logger: deps.logger });
  const keyPackages = createKeyPackageService({
    mls,
    nostr: deps.nostr,
    pageStorage: deps.pageStorage,
    clock,
    logger: deps.logger,
    keyPackageWaitMs: deps.keyPackageWaitMs,
    writeRelays: deps.writeRelays,
  });
  const deletedGroups = new DeletedGroupsRegistry({
    getStorageBackend: () => mls.getStorageBackend(),
    mls,
    now: clock,
    logger: deps.logger,
    setAside: (groupId, peer) => resync.keepAside(groupId, peer),
    takeBack: (groupId, peer) => resync.takeBack(groupId, peer),
    dropQueued: (groupId) => outbox.withdraw(groupId),
  });
  const resync: ResyncService = new ResyncService({
    mls,
    db,
    relays: deps.nostr,
    shouldInitiateChat,
    readKeyPackageIdentity: (keyPackage) => readKeyPackageIdentity(keyPackage)?.identity ?? null,
    logger: deps.logger,
    now: clock,
    storage: () => mls.getStorageBackend(),
    fetchKeyPackage: (publicKey) => keyPackages.fetchKeyPackage(publicKey),
  });
  const membershipMarks = new MembershipMarks({
    getStorageBackend: () => mls.getStorageBackend(),
    logger: deps.logger,
    now: clock,
  });
  const messageSync = new MessageSync({
    db,
    mls,
    membership: keyPackages,
    resync,
    registry: deletedGroups,
    relays: deps.nostr,
    pageStorage: deps.pageStorage,
    marks: membershipMarks,
    logger: deps.logger,
  });
  const outbox = createOutbox({
    db,
    mls,
    relays: deps.nostr,
    storage: () => mls.getStorageBackend(),
    isDeleted: (groupId, writtenAt) => {
      if (deletedGroups.isGroupDeleted(groupId)) return true;
      // Written before the conversation's last deletion: it went with it.
      const deletedAt = deletedGroups.getDeletionWatermark(groupId);
      return writtenAt !== undefined && deletedAt !== undefined && writtenAt < deletedAt * 1000;
    },
    clock,
    logger: deps.logger,
  });
  const drafts = createDrafts({ storage: () => mls.getStorageBackend(), logger: deps.logger });
  async function startDirectConversation(peer: string, name: string): Promise<Group> {
    // After a deletion the conversation with this peer goes on under its
    // id, the one the peer still has: one entry on each side, each reading
    // the other.
    const earlier = deletedGroups.deletedDirectWith(peer);
    if (earlier !== undefined) await deletedGroups.reopen(earlier, peer);
    return db.dbCreateGroup(name, peer, false, earlier ?? null);
  }
  return { db, mls, keyPackages, deletedGroups, membershipMarks, resync, messageSync, outbox, drafts, problems, startDirectConversation };
}
