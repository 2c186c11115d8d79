// What message sync needs of the services around it, each as narrow as the
// intake uses it, so that tests give it real modules or small doubles.
import type { Event, Filter } from "nostr-tools";
import type { Rumor } from "../nostr/giftwrap";
import type { StoredRounds } from "../nostr/pool";
import type { Logger } from "../vault/logger";
import type { DatabaseClient } from "./database";
import type { ResyncRequest } from "./incomingEvent";
import type { ProcessWelcomeOptions } from "./keyPackages";
import type { MarkKind } from "./membershipMarks";
import type { MlsOperations, ServiceResult } from "./mlsService";
import type { PageStorage } from "./storage";

/** The MLS operations a chat message's job runs, inside one job of the MLS write queue. */
export interface MessageSyncMlsJob {
  hasGroup(groupId: string): Promise<boolean> | boolean;
  /**
   * Decrypts without writing the state. `expectedSender`: the public key
   * that must have sent the message; the answer's `sender` is the sending
   * member's credential identity (hex).
   */
  decryptMessageDeferred(
    groupId: string,
    ciphertext: string,
    expectedSender?: string,
  ): Promise<{ success: boolean; data?: string; error?: string; sender?: string; generation?: number }>;
  /** The whole state, to be put back with `loadState` when what a decryption read is not stored. */
  saveState(): Promise<{ success: boolean; data?: string; error?: string }>;
  /** Replaces the whole state; writes nothing. */
  loadState(snapshot: string): Promise<{ success: boolean; error?: string }>;
}

/** What message sync needs of the MLS service. */
export interface MessageSyncMls {
  isInitialized(): Promise<boolean> | boolean;
  initialize(identity: Uint8Array): Promise<unknown>;
  hasGroup(groupId: string): Promise<boolean> | boolean;
  /**
   * Runs the job as one job of the MLS write queue: no write of the state
   * (a send's, a join's) comes between a decryption and the storing of
   * what it read, nor into a Welcome looked into and undone.
   */
  runExclusive<T>(job: (ops: MlsOperations) => Promise<T>): Promise<T>;
  /** Writes the state when deferred decryptions changed it since the last write. */
  writeDeferred(): Promise<void>;
  /** The members of the group a Welcome would give, without joining it (see the MLS service). */
  peekWelcome?(groupId: string, welcome: string): Promise<ServiceResult<string[]>>;
}

/** What message sync needs of the membership protocol. */
export interface MessageSyncMembership {
  processWelcome(groupId: string, welcome: string, options?: ProcessWelcomeOptions): Promise<ServiceResult<unknown>>;
  publishKeyPackage(secretKeyHex: string): Promise<ServiceResult<string>>;
}

export interface MessageSyncResync {
  handleResyncRequest(
    secretKeyHex: string,
    ownPublicKey: string,
    senderPublicKey: string,
    request: ResyncRequest,
  ): Promise<ServiceResult<unknown>>;
  /** A Welcome for the conversation was joined: its resync request is answered. */
  welcomeArrived?(groupId: string): void;
  /** After a start's stored events: groups made for unknown ids that nobody claimed go. */
  sweepUnclaimed?(): Promise<void>;
  /** A first message of the requester for whom a group was made and set aside: the group comes back; true then. */
  takeBack?(groupId: string, sender: string): Promise<boolean>;
}

/** The durable marks of the newest Welcome accepted and resync request answered, per conversation. */
export interface MessageSyncMarks {
  isNewer(kind: MarkKind, groupId: string, at: number | undefined, id: string | undefined): Promise<boolean | null>;
  accept(kind: MarkKind, groupId: string, at: number | undefined, id: string | undefined, from?: string): Promise<boolean>;
  welcomeSender(groupId: string): Promise<string | undefined>;
  /** The time (seconds) of the Welcome whose group this side holds, when one is known. */
  welcomeAt?(groupId: string): Promise<number | undefined>;
  /** Reads the record when it has not been read yet; true when the marks are known. */
  load?(): Promise<boolean>;
  /** Whether an earlier build recorded the group id as contested (no longer consulted: the creator's Welcome settles it). */
  isContested?(groupId: string): Promise<boolean>;
  markContested?(groupId: string): Promise<boolean>;
}

export interface MessageSyncRegistry {
  isGroupDeleted(groupId: string): boolean;
  getGroupDeletedAt(groupId: string): number | undefined;
  getDeletionWatermark(groupId: string): number | undefined;
  /** Whether the sender was one of the people of the deleted conversation. */
  mayRevive(groupId: string, sender: string): boolean;
  unmarkGroupAsDeleted(groupId: string): Promise<void>;
}

/**
 * What message sync needs of the relay service. Each subscription hands over
 * every event its relays keep, then calls `onStored` once (also when the wait
 * for them is over). `rounds` hears when its first relay has handed over its
 * stored events (`onCaughtUp`), and when, after every relay of it was lost,
 * one asks again (`onCatchUp`). The stored events of a round are gathered and
 * processed in the order written once each subscription of the round ended it.
 */
export interface MessageSyncRelays {
  subscribeWrapped(
    publicKey: string,
    secretKey: Uint8Array,
    onRumor: (rumor: Rumor, sealPubkey: string) => void,
    onReject: undefined,
    onStored: () => void,
    rounds?: StoredRounds,
  ): () => void;
  subscribe(filter: Filter, onEvent: (event: Event) => void, onStored: () => void, rounds?: StoredRounds): () => void;
  fetchProfile(publicKey: string): Promise<Record<string, unknown> | null>;
}

export interface MessageSyncDeps {
  db: DatabaseClient;
  mls: MessageSyncMls;
  membership: MessageSyncMembership;
  resync: MessageSyncResync;
  registry: MessageSyncRegistry;
  relays: MessageSyncRelays;
  /** Page storage: the marks of handled Welcomes and resync requests. */
  pageStorage: PageStorage;
  /** The durable per-conversation marks (the vault); without them only page-storage marks guard replays. */
  marks?: MessageSyncMarks;
  logger?: Logger;
}
