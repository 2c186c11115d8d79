// The membership protocol by which the users of a conversation come to share
// one MLS group (whose id is the conversation id): key packages published as
// signed public events, fetched from the peer's write relays or the public
// relays, members added with one commit, one gift-wrapped Welcome per peer,
// Welcomes joined, and the pending queue drained after a join.
import { finalizeEvent, verifyEvent, type Event } from "nostr-tools/pure";
import type { Filter } from "nostr-tools/filter";
import { base64 } from "@scure/base";
import { bytesToHex, hexToBytes } from "../vault/keys";
import { logger as defaultLogger, type Logger } from "../vault/logger";
import { ZelvorKind } from "../nostr/kinds";
import { getWriteRelaysForUser } from "../nostr/nip65";
import type { NostrService } from "../nostr/service";
import type { RumorTemplate } from "../nostr/giftwrap";
import { isStateWriteFailure, type MlsService, type ServiceResult } from "./mlsService";
import type { PageStorage } from "./storage";

export const KEY_PACKAGE_WAIT_MS = 5000;
export const MAX_PENDING_RETRIES = 3;
export const PENDING_MESSAGES_KEY = "zelvor_pending_messages";

export interface FetchedKeyPackage {
  pubkey: string;
  keyPackage: string;
  createdAt: number;
  eventId: string;
}

export interface WelcomeBundle {
  groupId: string;
  welcome: string;
  commit: string;
}

export interface WelcomePayload {
  type: "mls_welcome";
  welcome: string;
  commit: string;
}

export interface MembersOutcome {
  added: string[];
  failed: string[];
}

export interface PendingQueueEntry {
  id: string;
  groupId: string;
  ciphertext: string;
  retryCount: number;
  [field: string]: unknown;
}

export interface ProcessWelcomeOptions {
  /** Replace a group past epoch 0 too (snapshot, removal, join, restore on failure). */
  replaceActiveGroup?: boolean;
}

/**
 * The result of `processWelcome`; `skipped` marks a replay that changed
 * nothing, `passing` a failure that may pass (the state could not be
 * written): the same Welcome may join later.
 */
export type WelcomeResult = ServiceResult<DrainedEntry[]> & { skipped?: boolean; passing?: boolean };

export interface DrainedEntry {
  id: string;
  plaintext: string;
}

/** What a key package says about whose it is. */
export interface KeyPackageIdentity {
  version: number;
  cipherSuite: number;
  credentialType: number;
  /** The credential's identity bytes as lower-case hex. */
  identity: string;
}

const MLS10 = 1;
const CIPHERSUITE = 1;
const BASIC_CREDENTIAL = 1;

/**
 * Reads the credential of a base64 key package (protocol version, ciphersuite,
 * init key, then the credential). Null for anything that is not one of ours:
 * bad base64, another version or ciphersuite, another credential type, or
 * bytes that end too early. The key package's own signature is checked by the
 * MLS module when it is added.
 */
export function readKeyPackageIdentity(keyPackage: string): KeyPackageIdentity | null {
  let bytes: Uint8Array;
  try {
    bytes = base64.decode(keyPackage);
  } catch {
    return null;
  }
  let at = 0;
  const need = (n: number) => {
    if (at + n > bytes.length) throw new Error("short");
  };
  const u8 = () => (need(1), bytes[at++]);
  const u16 = () => (need(2), (at += 2), (bytes[at - 2] << 8) | bytes[at - 1]);
  const vec16 = () => {
    const n = u16();
    need(n);
    at += n;
    return bytes.subarray(at - n, at);
  };
  try {
    const version = u8();
    const cipherSuite = u16();
    vec16(); // HPKE init key
    const credentialType = u16();
    if (version !== MLS10 || cipherSuite !== CIPHERSUITE || credentialType !== BASIC_CREDENTIAL) return null;
    const identity = bytesToHex(vec16());
    return { version, cipherSuite, credentialType, identity };
  } catch {
    return null;
  }
}

function hasKeyPackageTag(event: Pick<Event, "tags">): boolean {
  return event.tags.some((t) => Array.isArray(t) && t[0] === "mls" && t[1] === "keypackage");
}

/**
 * Why a delivered event cannot be the peer's key package, or null when it
 * can: it must be a kind 21001 event by the peer with a valid id and
 * signature, carry ["mls", "keypackage"], and hold a key package whose
 * credential identity is the peer's key.
 */
export function keyPackageEventProblem(event: Event, peer: string): string | null {
  const want = peer.toLowerCase();
  if (event.kind !== ZelvorKind.ZELVOR_KEY_PACKAGE) return "wrong kind";
  if (typeof event.pubkey !== "string" || event.pubkey.toLowerCase() !== want) return "author is not the peer";
  if (!Array.isArray(event.tags) || !hasKeyPackageTag(event)) return "no keypackage tag";
  if (typeof event.content !== "string") return "no content";
  let valid = false;
  try {
    // Only the event's own fields: the check must not rest on a mark that an
    // earlier check (or the event's maker) left on the object.
    const { id, pubkey, created_at, kind, tags, content, sig } = event;
    valid = verifyEvent({ id, pubkey, created_at, kind, tags, content, sig });
  } catch {
    valid = false;
  }
  if (!valid) return "bad id or signature";
  const identity = readKeyPackageIdentity(event.content);
  if (!identity) return "not a key package";
  if (identity.identity !== want) return "credential identity is not the peer";
  return null;
}

function fetched(event: Event): FetchedKeyPackage {
  return { pubkey: event.pubkey, keyPackage: event.content, createdAt: event.created_at, eventId: event.id };
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

const prefix = (key: string) => key.slice(0, 8);
const preview = (kp: string) => kp.slice(0, 50) + "...";

/**
 * The inner event that carries a Welcome to one added peer. Its payload keeps
 * the `commit` key, empty: a joiner reads only the Welcome (as every earlier
 * build did), and the commit took about two fifths of the payload, which
 * bounds how many members a group can have (`GROUP_SETUP_MEMBER_LIMIT`).
 */
export function welcomeTemplate(bundle: WelcomeBundle): RumorTemplate {
  const payload: WelcomePayload = { type: "mls_welcome", welcome: bundle.welcome, commit: "" };
  return {
    kind: ZelvorKind.ZELVOR_PAYLOAD,
    tags: [
      ["g", bundle.groupId],
      ["mls", "welcome"],
    ],
    content: JSON.stringify(payload),
  };
}

/** A join that failed; `passing` when only the write of its state failed. */
function failedJoin(error: string | undefined): WelcomeResult {
  return isStateWriteFailure(error) ? { success: false, error, passing: true } : { success: false, error };
}

/** True exactly when the own key sorts strictly before the peer's, both in lower case. */
export function shouldInitiateChat(ownPublicKey: string, peerPublicKey: string): boolean {
  return ownPublicKey.toLowerCase() < peerPublicKey.toLowerCase();
}

export interface KeyPackageServiceDeps {
  mls: MlsService;
  nostr: NostrService;
  /** Page storage, home of the pending queue. */
  pageStorage: PageStorage;
  /** Milliseconds since 1970. */
  clock?: () => number;
  logger?: Logger;
  /** A peer's NIP-65 write relays; defaults to the relay-list lookup over `nostr`. */
  writeRelays?: (publicKey: string) => Promise<string[]>;
  /** Length of each lookup window. */
  keyPackageWaitMs?: number;
}

export interface KeyPackageService {
  /**
   * Makes the next key package now, in the state in memory: the next write
   * of the state (a start's first batch of stored messages makes one) holds
   * it, and `publishKeyPackage` publishes it without a write of its own.
   */
  prepareKeyPackage(): void;
  /** Publishes a key package (the one made ahead, if any) once the state holding it is saved. */
  publishKeyPackage(secretKeyHex: string): Promise<ServiceResult<string>>;
  fetchKeyPackage(peer: string): Promise<ServiceResult<FetchedKeyPackage>>;
  addMemberToGroup(groupId: string, peer: string): Promise<ServiceResult<WelcomeBundle>>;
  /** Puts the group back as it was before the add that gave this bundle (for a Welcome nobody got). */
  undoAdd(bundle: WelcomeBundle): Promise<ServiceResult<void>>;
  addMembersToGroup(secretKeyHex: string, groupId: string, peers: readonly string[]): Promise<ServiceResult<MembersOutcome>>;
  sendWelcomeMessage(secretKeyHex: string, recipient: string, bundle: WelcomeBundle): Promise<ServiceResult<string>>;
  /**
   * Joins from a Welcome by the local epoch: a group past epoch 0 counts as
   * a replay (`skipped` true, nothing changes) unless `replaceActiveGroup`,
   * which the caller sets only for a new Welcome from a sender it has checked.
   */
  processWelcome(groupId: string, welcome: string, options?: ProcessWelcomeOptions): Promise<WelcomeResult>;
  initiateSecureChat(secretKeyHex: string, groupId: string, peer: string): Promise<ServiceResult<string>>;
  shouldInitiateChat(ownPublicKey: string, peerPublicKey: string): boolean;
  processPendingMessages(groupId: string): Promise<DrainedEntry[]>;
}

export function createKeyPackageService(deps: KeyPackageServiceDeps): KeyPackageService {
  const { mls, nostr, pageStorage } = deps;
  const log = deps.logger ?? defaultLogger;
  const clock = deps.clock ?? (() => Date.now());
  const waitMs = deps.keyPackageWaitMs ?? KEY_PACKAGE_WAIT_MS;
  const writeRelays = deps.writeRelays ?? ((pk: string) => getWriteRelaysForUser(pk, nostr));
  // The state before the add that made each bundle, for undoing it.
  const beforeAdd = new WeakMap<WelcomeBundle, string>();
  // The key package made ahead and not published yet.
  let prepared: ReturnType<MlsService["generateKeyPackageDeferred"]> | null = null;


  /** An add whose pre-add state is taken in the same queue job, so nothing slips in between. */
  async function addWithSnapshot(groupId: string, keyPackages: string[], batch: boolean) {
    return mls.runExclusive(async (ops) => {
      const before = await ops.saveState();
      const result = batch ? await ops.addMembersBatch(groupId, keyPackages) : await ops.addMember(groupId, keyPackages[0]);
      return { before: before.success ? before.data : undefined, result };
    });
  }

  function bundleFrom(groupId: string, add: { welcome: string; commit: string }, before: string | undefined): WelcomeBundle {
    const bundle: WelcomeBundle = { groupId, welcome: add.welcome, commit: add.commit };
    if (before) beforeAdd.set(bundle, before);
    return bundle;
  }

  async function undoAdd(bundle: WelcomeBundle): Promise<ServiceResult<void>> {
    const before = beforeAdd.get(bundle);
    if (!before) return { success: false, error: "No earlier state for this add" };
    const r = await mls.restoreGroup(bundle.groupId, before);
    if (r.success) {
      beforeAdd.delete(bundle);
      log.warn("[KeyPackage] Add undone, no Welcome was delivered:", bundle.groupId);
    } else {
      log.error("[KeyPackage] Failed to undo add:", r.error);
    }
    return r;
  }

  function loadQueue(): PendingQueueEntry[] {
    try {
      const text = pageStorage.getItem(PENDING_MESSAGES_KEY);
      if (!text) return [];
      const parsed = JSON.parse(text) as unknown;
      return Array.isArray(parsed) ? (parsed as PendingQueueEntry[]) : [];
    } catch (error) {
      log.error("[PendingQueue] Failed to load pending messages:", error);
      return [];
    }
  }

  const service: KeyPackageService = {
    shouldInitiateChat,
    undoAdd,

    prepareKeyPackage() {
      if (prepared) return;
      const making = mls.generateKeyPackageDeferred();
      prepared = making;
      making.catch(() => {
        if (prepared === making) prepared = null;
      });
    },

    async publishKeyPackage(secretKeyHex) {
      try {
        const making = prepared ?? mls.generateKeyPackageDeferred();
        prepared = null;
        const { result: kp, saved } = await making;
        if (!kp.success || !kp.data) return { success: false, error: kp.error ?? "Failed to generate key package" };
        // Published only once the state holding its private keys is saved;
        // else the next try publishes this one once a write holds it.
        if (!(await saved())) {
          prepared ??= making;
          return { success: false, error: "Failed to save MLS state" };
        }
        log.log("[KeyPackage DEBUG] Publishing KP preview:", preview(kp.data));
        const event = finalizeEvent(
          {
            kind: ZelvorKind.ZELVOR_KEY_PACKAGE,
            created_at: Math.floor(clock() / 1000),
            tags: [
              ["mls", "keypackage"],
              ["version", "1"],
            ],
            content: kp.data,
          },
          hexToBytes(secretKeyHex),
        );
        await nostr.publish(event);
        log.log("[KeyPackage] Published KeyPackage:", event.id.slice(0, 8));
        return { success: true, data: event.id };
      } catch (error) {
        log.error("[KeyPackage] Publish error:", error);
        return { success: false, error: errorText(error) };
      }
    },

    async fetchKeyPackage(peer) {
      const filter: Filter = { kinds: [ZelvorKind.ZELVOR_KEY_PACKAGE], authors: [peer], limit: 1 };
      const acceptable = (event: Event) => {
        const problem = keyPackageEventProblem(event, peer);
        if (problem) log.warn("[KeyPackage] Ignoring key package event", event.id?.slice(0, 8), "for", prefix(peer) + ":", problem);
        return problem === null;
      };

      try {
        const relays = await writeRelays(peer);
        if (relays.length > 0) {
          log.log("[KeyPackage] NIP-65: querying", relays.length, "relays for:", prefix(peer));
          const event = await nostr.queryFromRelays(filter, relays, waitMs);
          if (event && acceptable(event)) {
            log.log("[KeyPackage] Found KeyPackage via NIP-65 relays for:", prefix(peer));
            log.log("[KeyPackage DEBUG] Fetched KP preview:", preview(event.content));
            return { success: true, data: fetched(event) };
          }
        }
      } catch (error) {
        log.warn("[KeyPackage] NIP-65 lookup failed, falling back to own relays:", error);
      }

      // The newest acceptable event wins, whatever the order of delivery. The
      // window ends early once every relay has handed over its stored events
      // and one is there (each relay gives its newest, so the newest of all
      // is among them; an older one may name a key package that an earlier
      // join used up); while none came, it stays open for a publication.
      let candidate: Event | null = null;
      let stored = false;
      let close: (() => void) | null = null;
      let timer: ReturnType<typeof setTimeout> | undefined;
      try {
        let end!: () => void;
        const ended = new Promise<void>((resolve) => (end = resolve));
        timer = setTimeout(end, waitMs);
        close = nostr.subscribe(
          filter,
          (event) => {
            if (!acceptable(event)) return;
            if (!candidate || event.created_at > candidate.created_at) candidate = event;
            if (stored) end();
          },
          () => {
            stored = true;
            if (candidate) end();
          },
        );
        await ended;
      } catch (error) {
        log.warn("[KeyPackage] Subscription failed:", error);
      } finally {
        clearTimeout(timer);
        try {
          close?.();
        } catch {
          // closing a failed subscription
        }
      }
      const found = candidate as Event | null;
      if (!found) return { success: false, error: "No KeyPackage found for user" };
      log.log("[KeyPackage] Found KeyPackage for:", prefix(peer));
      log.log("[KeyPackage DEBUG] Fetched KP preview:", preview(found.content));
      return { success: true, data: fetched(found) };
    },

    async addMemberToGroup(groupId, peer) {
      try {
        const kp = await service.fetchKeyPackage(peer);
        if (!kp.success || !kp.data) return { success: false, error: kp.error ?? "Failed to fetch KeyPackage" };
        const { before, result } = await addWithSnapshot(groupId, [kp.data.keyPackage], false);
        if (!result.success || !result.data) return { success: false, error: result.error ?? "Failed to add member" };
        log.log("[KeyPackage] Added member to group:", prefix(peer));
        return { success: true, data: bundleFrom(groupId, result.data, before) };
      } catch (error) {
        log.error("[KeyPackage] Add member error:", error);
        return { success: false, error: errorText(error) };
      }
    },

    async sendWelcomeMessage(secretKeyHex, recipient, bundle) {
      try {
        log.log(
          "[KeyPackage] Sending Welcome (Gift Wrapped) Base64:",
          bundle.welcome.slice(0, 20) + "..." + bundle.welcome.slice(-20),
          "Length:",
          bundle.welcome.length,
        );
        await nostr.publishWrapped(welcomeTemplate(bundle), hexToBytes(secretKeyHex), recipient);
        log.log("[KeyPackage] Sent Gift Wrapped Welcome to:", prefix(recipient));
        return { success: true, data: "Welcome sent via Gift Wrap" };
      } catch (error) {
        log.error("[KeyPackage] Send Welcome error:", error);
        return { success: false, error: errorText(error) };
      }
    },

    async addMembersToGroup(secretKeyHex, groupId, peers) {
      const outcome: MembersOutcome = { added: [], failed: [] };
      const collected: { peer: string; keyPackage: string }[] = [];
      log.log("[KeyPackage] Fetching KeyPackages for", peers.length, "members...");
      for (const peer of peers) {
        try {
          const kp = await service.fetchKeyPackage(peer);
          if (kp.success && kp.data) collected.push({ peer, keyPackage: kp.data.keyPackage });
          else {
            log.warn("[KeyPackage] Failed to fetch KeyPackage for:", prefix(peer), kp.error);
            outcome.failed.push(peer);
          }
        } catch (error) {
          log.error("[KeyPackage] Error fetching KeyPackage:", prefix(peer), error);
          outcome.failed.push(peer);
        }
      }
      if (collected.length === 0) {
        return { success: false, data: outcome, error: "No valid KeyPackages found for any member" };
      }

      log.log("[KeyPackage] Adding", collected.length, "members in batch...");
      // Not caught: an MLS service that is not initialised fails the whole operation.
      const { before, result } = await addWithSnapshot(
        groupId,
        collected.map((c) => c.keyPackage),
        true,
      );
      if (!result.success || !result.data) {
        log.error("[KeyPackage] Batch add failed:", result.error);
        for (const c of collected) outcome.failed.push(c.peer);
        return { success: false, data: outcome, error: result.error };
      }

      const bundle = bundleFrom(groupId, result.data, before);
      log.log("[KeyPackage] Sending Welcome to all members...");
      // One Welcome per peer, mined side by side; the outcome keeps the peers' order.
      const sends = await Promise.all(
        collected.map(async (c) => {
          try {
            return { c, sent: await service.sendWelcomeMessage(secretKeyHex, c.peer, bundle) };
          } catch (error) {
            return { c, error };
          }
        }),
      );
      for (const { c, sent, error } of sends as { c: (typeof collected)[number]; sent?: ServiceResult; error?: unknown }[]) {
        if (sent?.success) {
          log.log("[KeyPackage] Sent Welcome to:", prefix(c.peer));
          outcome.added.push(c.peer);
        } else if (sent) {
          log.warn("[KeyPackage] Failed to send Welcome:", prefix(c.peer), sent.error);
          outcome.failed.push(c.peer);
        } else {
          log.error("[KeyPackage] Error sending Welcome:", prefix(c.peer), error);
          outcome.failed.push(c.peer);
        }
      }
      // Nobody got the Welcome: undo the add, so that the next attempt adds them cleanly.
      if (outcome.added.length === 0) await undoAdd(bundle);
      return outcome.failed.length > 0
        ? { success: outcome.added.length > 0, data: outcome, error: `Failed to add ${outcome.failed.length} member(s)` }
        : { success: true, data: outcome };
    },

    async processWelcome(groupId, welcome, options = {}) {
      try {
        log.log("[KeyPackage DEBUG] processWelcome called for Group:", groupId);
        const exists = await mls.hasGroup(groupId);
        log.log("[KeyPackage DEBUG] Local group exists?", exists);
        if (exists) {
          const epochResult = await mls.getGroupEpoch(groupId);
          const epoch = epochResult.success && typeof epochResult.data === "number" ? epochResult.data : 0;
          if (epoch > 0 && !options.replaceActiveGroup) {
            log.log("[KeyPackage] Skipping replayed Welcome — group already active at epoch", epoch, ":", groupId);
            return { success: true, data: [], skipped: true };
          }
          if (epoch > 0) log.log("[KeyPackage] Replacing active group at epoch", epoch, "with Welcome state:", groupId);
          else log.log("[KeyPackage] Group exists at epoch 0 (incomplete). Overwriting with Welcome state:", groupId);
          // The group replaced stays for reading what members wrote in it
          // before the new one reached them. Kept, removed and joined in one
          // write: the stored state never lacks the group on the way.
          const joined = await mls.joinReplacing(groupId, welcome, epoch > 0);
          if (!joined.success) {
            log.error("[KeyPackage DEBUG] joinGroup failed:", joined.error);
            return failedJoin(joined.error);
          }
        } else {
          const join = await mls.joinGroup(groupId, welcome);
          if (!join.success) {
            log.error("[KeyPackage DEBUG] joinGroup failed:", join.error);
            return failedJoin(join.error);
          }
        }
        log.log("[KeyPackage] Joined group via Welcome:", groupId);
        const drained = await service.processPendingMessages(groupId);
        if (drained.length > 0) log.log("[KeyPackage] Decrypted", drained.length, "pending messages after joining");
        else log.log("[KeyPackage DEBUG] No pending messages found for group:", groupId);
        return { success: true, data: drained };
      } catch (error) {
        log.error("[KeyPackage] Process Welcome error:", error);
        return failedJoin(errorText(error));
      }
    },

    async initiateSecureChat(secretKeyHex, groupId, peer) {
      try {
        if (!(await mls.hasGroup(groupId))) {
          const created = await mls.createGroup(groupId);
          if (!created.success) return { success: false, error: created.error };
        }
        const added = await service.addMemberToGroup(groupId, peer);
        if (!added.success || !added.data) return { success: false, error: added.error };
        const sent = await service.sendWelcomeMessage(secretKeyHex, peer, added.data);
        if (!sent.success) {
          // The peer never got the Welcome: without the undo every later
          // attempt would fail on a member who never joined.
          await undoAdd(added.data);
          return { success: false, error: sent.error };
        }
        log.log("[KeyPackage] Secure chat initiated with:", prefix(peer));
        return { success: true, data: "Secure chat initiated" };
      } catch (error) {
        log.error("[KeyPackage] Initiate secure chat error:", error);
        return { success: false, error: errorText(error) };
      }
    },

    async processPendingMessages(groupId) {
      const queue = loadQueue();
      const selected = queue.filter((e) => e && e.groupId === groupId);
      if (selected.length === 0) return [];
      const others = queue.filter((e) => !(e && e.groupId === groupId));
      log.log("[PendingQueue] Processing", selected.length, "pending messages for group:", groupId);
      const drained: DrainedEntry[] = [];
      const kept: PendingQueueEntry[] = [];
      for (const entry of selected) {
        const tries = Number.isInteger(entry.retryCount) ? entry.retryCount : 0;
        if (tries >= MAX_PENDING_RETRIES) {
          log.warn("[PendingQueue] Message exceeded max retries, dropping:", entry.id);
          continue;
        }
        try {
          const r = await mls.decryptMessage(groupId, String(entry.ciphertext));
          if (r.success && r.data) {
            drained.push({ id: entry.id, plaintext: r.data });
            log.log("[PendingQueue] Successfully decrypted pending message:", entry.id);
          } else {
            kept.push({ ...entry, retryCount: tries + 1 });
            log.log("[PendingQueue] Decryption failed, retry count:", tries + 1, "for:", entry.id);
          }
        } catch (error) {
          log.error("[PendingQueue] Error decrypting pending message:", entry.id, error);
          kept.push({ ...entry, retryCount: tries + 1 });
        }
      }
      try {
        pageStorage.setItem(PENDING_MESSAGES_KEY, JSON.stringify([...others, ...kept]));
      } catch (error) {
        log.error("[PendingQueue] Failed to save pending messages:", error);
      }
      if (drained.length > 0) log.log("[PendingQueue] Decrypted", drained.length, "pending messages");
      return drained;
    },
  };
  return service;
}
