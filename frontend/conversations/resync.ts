// Resync: a side of a one-to-one conversation that has no MLS group (it lost
// its state, or never received a Welcome) asks the other side to add it
// again, with a fresh key package. The initiator of the conversation answers
// with a Welcome, after re-creating the group when the requester's identity
// is still a member of the old one.
//
// A request is answered for a stored one-to-one conversation only from that
// conversation's peer, and for a conversation this side does not have yet
// (the other side started it) from anyone; always only with a key package
// whose credential is the sender's own key. A conversation's group is
// re-created at most once a minute, and a requester keeps one request
// outstanding per conversation until a Welcome arrives or a minute passes.
import type { RumorTemplate } from "../nostr/giftwrap";
import { ZelvorKind } from "../nostr/kinds";
import { hexToBytes } from "../vault/keys";
import { logger as defaultLogger, type Logger } from "../vault/logger";
import type { Group } from "./database";
import { welcomeTemplate } from "./keyPackages";
import type { MlsService, ServiceResult } from "./mlsService";
import type { ResyncRequest } from "./messageSync";

export const RESYNC_REQUEST_TYPE = "mls_resync_request";
const EXISTING_IDENTITY = "ExistingIdentityAddProposal";
/** A conversation's group is created or re-created for a resync at most this often; for a sender without a conversation likewise. */
export const RESYNC_RECREATE_INTERVAL_MS = 60_000;
/** A sent resync request stays outstanding this long, unless a Welcome for the conversation arrives first. */
export const RESYNC_REQUEST_OUTSTANDING_MS = 60_000;
export const RESYNC_OUTSTANDING_ERROR = "A resync request for this conversation is still outstanding";
export const RESYNC_TOO_SOON_ERROR = "Resync refused: the group was re-created less than a minute ago";

export interface ResyncDeps {
  mls: Pick<MlsService, "generateKeyPackage" | "runExclusive">;
  db: { dbGetGroup(id: string): Promise<Group | null> };
  relays: { publishWrapped(template: RumorTemplate, senderSecretKey: Uint8Array, recipient: string): Promise<void> };
  shouldInitiateChat(ownPublicKey: string, peerPublicKey: string): boolean;
  /** The credential identity (hex) of a base64 key package, or null when it cannot be read. */
  readKeyPackageIdentity(keyPackage: string): string | null;
  logger?: Logger;
  /** Milliseconds since 1970. */
  now?: () => number;
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

const sameKey = (a: string | null | undefined, b: string | null | undefined) =>
  !!a && !!b && a.toLowerCase() === b.toLowerCase();

/** The resync inner event, as handed to the gift-wrap transport. */
export function resyncRequestTemplate(groupId: string, keyPackage: string): RumorTemplate {
  const request: ResyncRequest = { type: RESYNC_REQUEST_TYPE, groupId, keyPackage };
  return {
    kind: ZelvorKind.ZELVOR_PAYLOAD,
    tags: [
      ["g", groupId],
      ["mls", "resync_request"],
    ],
    content: JSON.stringify(request),
  };
}

type AddOutcome =
  | { ok: true; welcome: string; commit: string; snapshot: string | undefined; recreated: boolean }
  | { ok: false; error: string };

/** Times by key, dropping those older than the interval as it goes. */
class RecentTimes {
  private readonly times = new Map<string, number>();
  constructor(private readonly intervalMs: number) {}
  recent(key: string, now: number): boolean {
    const t = this.times.get(key);
    return t !== undefined && now - t < this.intervalMs && now >= t;
  }
  set(key: string, now: number): void {
    for (const [k, t] of this.times) if (!(now - t < this.intervalMs && now >= t)) this.times.delete(k);
    this.times.set(key, now);
  }
  delete(key: string): void {
    this.times.delete(key);
  }
}

export class ResyncService {
  private readonly log: Logger;
  private readonly now: () => number;
  /** Conversations whose group a resync created or re-created lately. */
  private readonly recreated = new RecentTimes(RESYNC_RECREATE_INTERVAL_MS);
  /** Senders whose request for a conversation this side does not have was answered lately. */
  private readonly strangerAnswers = new RecentTimes(RESYNC_RECREATE_INTERVAL_MS);
  /** Conversations with a request of ours still outstanding. */
  private readonly outstanding = new RecentTimes(RESYNC_REQUEST_OUTSTANDING_MS);

  constructor(private readonly deps: ResyncDeps) {
    this.log = deps.logger ?? defaultLogger;
    this.now = deps.now ?? (() => Date.now());
  }

  /** Whether a request of ours for the conversation is still outstanding (no Welcome yet, less than a minute old). */
  isResyncOutstanding(groupId: string): boolean {
    return this.outstanding.recent(groupId, this.now());
  }

  /** A Welcome for the conversation was joined: its request is answered. */
  welcomeArrived(groupId: string): void {
    this.outstanding.delete(groupId);
  }

  /** Asks the peer for a fresh Welcome, carrying a fresh key package. */
  async requestGroupResync(secretKeyHex: string, groupId: string, peerPublicKey: string): Promise<ServiceResult<never>> {
    this.log.log("[GroupResync] Requesting resync for group:", groupId, "from:", peerPublicKey.slice(0, 8));
    if (this.isResyncOutstanding(groupId)) {
      this.log.log("[GroupResync] A request is still outstanding for:", groupId);
      return { success: false, error: RESYNC_OUTSTANDING_ERROR };
    }
    try {
      const generated = await this.deps.mls.generateKeyPackage();
      if (!generated.success || !generated.data) {
        return { success: false, error: "Failed to generate KeyPackage for resync" };
      }
      await this.deps.relays.publishWrapped(
        resyncRequestTemplate(groupId, generated.data),
        hexToBytes(secretKeyHex),
        peerPublicKey,
      );
      this.outstanding.set(groupId, this.now());
      this.log.log("[GroupResync] Resync request sent to:", peerPublicKey.slice(0, 8));
      return { success: true };
    } catch (error) {
      this.log.error("[GroupResync] Failed to request resync:", errorText(error));
      return { success: false, error: errorText(error) };
    }
  }

  /** Answers a peer's resync request with a Welcome, when this side is the conversation's initiator. */
  async handleResyncRequest(
    secretKeyHex: string,
    ownPublicKey: string,
    senderPublicKey: string,
    request: ResyncRequest,
  ): Promise<ServiceResult<never>> {
    try {
      const groupId = request?.groupId;
      const keyPackage = request?.keyPackage;
      if (typeof groupId !== "string" || groupId === "" || typeof keyPackage !== "string" || keyPackage === "") {
        return { success: false, error: "Malformed resync request" };
      }
      this.log.log("[GroupResync] Handling resync request for group:", groupId, "from:", senderPublicKey.slice(0, 8));

      if (!this.deps.shouldInitiateChat(ownPublicKey, senderPublicKey)) {
        this.log.log("[GroupResync] We are not initiator, ignoring resync request (we should request too)");
        return { success: false, error: "Not the initiator for this group" };
      }

      const conversation = await this.deps.db.dbGetGroup(groupId);
      if (conversation && (conversation.is_group || !sameKey(conversation.recipient_pubkey, senderPublicKey))) {
        this.log.warn("[GroupResync] Refusing resync request: not from the peer of a one-to-one conversation:", groupId);
        return { success: false, error: "Resync request refused: not from this conversation's peer" };
      }
      if (!sameKey(this.deps.readKeyPackageIdentity(keyPackage), senderPublicKey)) {
        this.log.warn("[GroupResync] Refusing resync request: the key package is not the sender's:", groupId);
        return { success: false, error: "Resync request refused: the key package is not the sender's" };
      }
      // A conversation that only the requester has started: its group is made
      // here under the requested id, at most once a minute per sender.
      const sender = senderPublicKey.toLowerCase();
      if (!conversation && this.strangerAnswers.recent(sender, this.now())) {
        this.log.warn("[GroupResync] Refusing resync request: answered this sender a moment ago:", groupId);
        return { success: false, error: RESYNC_TOO_SOON_ERROR };
      }

      const added = await this.addPeer(groupId, keyPackage);
      if (!added.ok) return { success: false, error: added.error };

      try {
        await this.deps.relays.publishWrapped(
          welcomeTemplate({ groupId, welcome: added.welcome, commit: added.commit }),
          hexToBytes(secretKeyHex),
          senderPublicKey,
        );
      } catch (error) {
        // The peer never got the Welcome: put the group back as it was, so the
        // next request adds cleanly instead of meeting a member who never joined.
        if (added.snapshot) {
          const snapshot = added.snapshot;
          await this.deps.mls.runExclusive((ops) => ops.restoreGroup(groupId, snapshot)).catch((restoreError) =>
            this.log.error("[GroupResync] Failed to roll back the add:", errorText(restoreError)),
          );
        }
        throw error;
      }
      if (added.recreated) this.recreated.set(groupId, this.now());
      if (!conversation) this.strangerAnswers.set(sender, this.now());
      this.log.log("[GroupResync] Welcome sent for resync, group:", groupId);
      return { success: true };
    } catch (error) {
      this.log.error("[GroupResync] Failed to handle resync request:", errorText(error));
      return { success: false, error: errorText(error) };
    }
  }

  /**
   * Creates the group when missing and adds the key package; when the peer's
   * identity is still a member, re-creates the group once and adds again. One
   * job of the MLS write queue; on failure the group is put back as it was.
   */
  private addPeer(groupId: string, keyPackage: string): Promise<AddOutcome> {
    return this.deps.mls.runExclusive(async (ops): Promise<AddOutcome> => {
      const saved = await ops.saveState();
      const snapshot = saved.success && saved.data ? saved.data : undefined;
      const fail = async (error: string): Promise<AddOutcome> => {
        if (snapshot) {
          const restored = await ops.restoreGroup(groupId, snapshot);
          if (!restored.success) this.log.error("[GroupResync] Failed to restore the group:", restored.error);
        }
        return { ok: false, error };
      };

      const tooSoon = () => this.recreated.recent(groupId, this.now());
      let recreated = false;
      if (!(await ops.hasGroup(groupId))) {
        if (tooSoon()) return fail(RESYNC_TOO_SOON_ERROR);
        this.log.log("[GroupResync] Recreating group:", groupId);
        const created = await ops.createGroup(groupId);
        if (!created.success) return fail("Failed to recreate group: " + created.error);
        recreated = true;
      }
      this.log.log("[GroupResync] Adding peer with their KeyPackage");
      let add = await ops.addMember(groupId, keyPackage);
      if (!add.success && (add.error ?? "").includes(EXISTING_IDENTITY)) {
        if (tooSoon()) return fail(RESYNC_TOO_SOON_ERROR);
        this.log.log("[GroupResync] Member already exists (race with initiateSecureChat) - recreating group");
        const removed = await ops.removeGroup(groupId);
        if (!removed.success) this.log.warn("[GroupResync] removeGroup failed, trying fresh create:", removed.error);
        const created = await ops.createGroup(groupId);
        if (!created.success) return fail("Failed to recreate group: " + created.error);
        recreated = true;
        add = await ops.addMember(groupId, keyPackage);
        if (!add.success || !add.data) return fail("Failed to add member after recreate: " + add.error);
        this.log.log("[GroupResync] Successfully re-added peer after group recreation");
      }
      if (!add.success || !add.data) return fail("Failed to add member: " + add.error);
      return { ok: true, welcome: add.data.welcome, commit: add.data.commit, snapshot, recreated };
    });
  }
}
