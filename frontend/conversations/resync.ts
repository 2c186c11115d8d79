// Resync: a side of a one-to-one conversation that has no MLS group (it lost
// its state, or never received a Welcome) asks the other side to add it
// again, with a fresh key package. The initiator of the conversation answers
// with a Welcome, after re-creating the group when the requester's identity
// is still a member of the old one.
//
// A member of a group conversation without a local group (it started the
// program after the group was made, or lost its state) asks the same way,
// naming the conversation. Only the group's creator answers (the admin in
// its own records), and only a requester in its stored member list: the
// other members cannot follow an add (they read no commits), so the creator
// re-creates the group with every listed member whose key package it finds,
// the requester's from the request, and sends each of them the Welcome.
//
// A request is answered for a stored one-to-one conversation only from that
// conversation's peer, and for a conversation this side does not have yet
// (the other side started it) from anyone; always only with a key package
// whose credential is the sender's own key. A conversation's group is
// re-created at most once a minute, and a requester keeps one request
// outstanding per conversation until a Welcome arrives or a minute passes.
//
// A group made for an id without a conversation (the requester started it)
// stays hidden until the requester's first message makes the conversation.
// Such groups are recorded in the vault record `zelvor_resync_unclaimed`
// with who asked and when: at most UNCLAIMED_GROUPS_LIMIT are kept (the
// oldest unclaimed one is removed for a new one), a start removes those no
// conversation has claimed UNCLAIMED_GROUP_GRACE_MS after they were made,
// and the once-a-minute limit per requester holds across restarts.
import type { RumorTemplate } from "../nostr/giftwrap";
import { ZelvorKind } from "../nostr/kinds";
import { hexToBytes } from "../vault/keys";
import { logger as defaultLogger, type Logger } from "../vault/logger";
import type { Group } from "./database";
import type { StorageBackend } from "./storage";
import { leftOut, welcomeOrder } from "./groupLifecycle";
import { welcomeTemplate } from "./keyPackages";
import type { MlsOperations, MlsService, ServiceResult } from "./mlsService";
import type { ResyncRequest } from "./messageSync";

export const RESYNC_REQUEST_TYPE = "mls_resync_request";
const EXISTING_IDENTITY = "ExistingIdentityAddProposal";
/** A conversation's group is created or re-created for a resync at most this often; for a sender without a conversation likewise. */
export const RESYNC_RECREATE_INTERVAL_MS = 60_000;
/** A sent resync request stays outstanding this long, unless a Welcome for the conversation arrives first. */
export const RESYNC_REQUEST_OUTSTANDING_MS = 60_000;
export const RESYNC_OUTSTANDING_ERROR = "A resync request for this conversation is still outstanding";
export const RESYNC_TOO_SOON_ERROR = "Resync refused: the group was re-created less than a minute ago";
export const RESYNC_UNCLAIMED_RECORD = "zelvor_resync_unclaimed";
/** Groups kept for ids without a conversation; beyond it the oldest goes. */
export const UNCLAIMED_GROUPS_LIMIT = 16;
/** A start removes a group made for an id without a conversation once it is this old and still unclaimed. */
export const UNCLAIMED_GROUP_GRACE_MS = 10 * 60_000;
/**
 * Where an unclaimed group goes when it is removed from the MLS state (pushed
 * out or swept): its document, with its requester, so that the requester's
 * first message still reads. At most SET_ASIDE_LIMIT, each for SET_ASIDE_MS;
 * the record is written only when a group is set aside or taken back.
 */
export const RESYNC_SET_ASIDE_RECORD = "zelvor_resync_set_aside";
export const SET_ASIDE_LIMIT = 64;
export const SET_ASIDE_MS = 30 * 24 * 3600_000;
const UNREADABLE_ERROR = "Resync refused: the record of groups made for unknown ids cannot be read";

/** [group id, the key it is kept for, milliseconds, the group's document, further keys it is kept for?] */
type SetAsideEntry = [string, string, number, unknown, ...unknown[]];

interface UnclaimedRecord {
  /** [group id, requester, milliseconds] of each group made for an id without a conversation, oldest first. */
  groups: [string, string, number][];
  /** [requester, milliseconds] of the last answer to each requester without a conversation. */
  senders: [string, number][];
}

function parseUnclaimed(text: string | null | undefined): UnclaimedRecord {
  const out: UnclaimedRecord = { groups: [], senders: [] };
  if (typeof text !== "string" || text === "") return out;
  try {
    const value = JSON.parse(text) as Partial<Record<keyof UnclaimedRecord, unknown>>;
    if (Array.isArray(value.groups)) {
      for (const g of value.groups) {
        if (Array.isArray(g) && typeof g[0] === "string" && typeof g[1] === "string" && Number.isFinite(g[2])) {
          out.groups.push([g[0], g[1], g[2] as number]);
        }
      }
    }
    if (Array.isArray(value.senders)) {
      for (const x of value.senders) {
        if (Array.isArray(x) && typeof x[0] === "string" && Number.isFinite(x[1])) out.senders.push([x[0], x[1] as number]);
      }
    }
  } catch {
    // An unreadable text holds nothing.
  }
  return out;
}

export interface ResyncDeps {
  mls: Pick<MlsService, "generateKeyPackage" | "runExclusive"> & Partial<Pick<MlsService, "removeGroup">>;
  db: {
    dbGetGroup(id: string): Promise<Group | null>;
    getGroupMemberPubkeys?(groupId: string): Promise<string[]>;
    isGroupAdmin?(groupId: string, publicKey: string): Promise<boolean>;
  };
  /** A member's newest key package; without it group requests are refused. */
  fetchKeyPackage?(publicKey: string): Promise<{ success: boolean; data?: { keyPackage: string } }>;
  relays: { publishWrapped(template: RumorTemplate, senderSecretKey: Uint8Array, recipient: string): Promise<void> };
  shouldInitiateChat(ownPublicKey: string, peerPublicKey: string): boolean;
  /** The credential identity (hex) of a base64 key package, or null when it cannot be read. */
  readKeyPackageIdentity(keyPackage: string): string | null;
  logger?: Logger;
  /** Milliseconds since 1970. */
  now?: () => number;
  /** The vault's records: home of `zelvor_resync_unclaimed`; without it the record lives in memory only. */
  storage?: () => StorageBackend;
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
  /** The record of groups made for unknown ids, once read. */
  private unclaimed: UnclaimedRecord | null = null;
  /** Changes of that record run one after another. */
  private unclaimedJobs: Promise<unknown> = Promise.resolve();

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

  /**
   * Asks the peer (for a group, the members that may be its creator) for a
   * fresh Welcome, carrying one fresh key package.
   */
  async requestGroupResync(secretKeyHex: string, groupId: string, peer: string | readonly string[]): Promise<ServiceResult<never>> {
    const peers = [...new Set((typeof peer === "string" ? [peer] : peer).map((k) => k.toLowerCase()))];
    if (peers.length === 0) return { success: false, error: "Nobody to ask for a Welcome" };
    this.log.log("[GroupResync] Requesting resync for group:", groupId, "from:", peers.map((k) => k.slice(0, 8)).join(", "));
    if (this.isResyncOutstanding(groupId)) {
      this.log.log("[GroupResync] A request is still outstanding for:", groupId);
      return { success: false, error: RESYNC_OUTSTANDING_ERROR };
    }
    try {
      const generated = await this.deps.mls.generateKeyPackage();
      if (!generated.success || !generated.data) {
        return { success: false, error: "Failed to generate KeyPackage for resync" };
      }
      let sent = 0;
      let failure: unknown;
      for (const to of peers) {
        try {
          await this.deps.relays.publishWrapped(resyncRequestTemplate(groupId, generated.data), hexToBytes(secretKeyHex), to);
          sent++;
          this.log.log("[GroupResync] Resync request sent to:", to.slice(0, 8));
        } catch (error) {
          failure = error;
        }
      }
      if (sent === 0) throw failure;
      this.outstanding.set(groupId, this.now());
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

      const stored = await this.deps.db.dbGetGroup(groupId);
      if (stored?.is_group) return await this.answerGroupMember(secretKeyHex, ownPublicKey, senderPublicKey, groupId, keyPackage);

      if (!this.deps.shouldInitiateChat(ownPublicKey, senderPublicKey)) {
        this.log.log("[GroupResync] We are not initiator, ignoring resync request (we should request too)");
        return { success: false, error: "Not the initiator for this group" };
      }

      const conversation = stored;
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
      if (!conversation) {
        const record = await this.readUnclaimed();
        if (!record) return { success: false, error: UNREADABLE_ERROR };
        const last = record.senders.find((x) => x[0] === sender)?.[1];
        const now = this.now();
        const recentStored = last !== undefined && now >= last && now - last < RESYNC_RECREATE_INTERVAL_MS;
        if (recentStored || this.strangerAnswers.recent(sender, now)) {
          this.log.warn("[GroupResync] Refusing resync request: answered this sender a moment ago:", groupId);
          return { success: false, error: RESYNC_TOO_SOON_ERROR };
        }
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
      if (!conversation) {
        this.strangerAnswers.set(sender, this.now());
        await this.recordUnclaimed(groupId, sender);
      }
      this.log.log("[GroupResync] Welcome sent for resync, group:", groupId);
      return { success: true };
    } catch (error) {
      this.log.error("[GroupResync] Failed to handle resync request:", errorText(error));
      return { success: false, error: errorText(error) };
    }
  }

  /**
   * A listed member of a group conversation this side created asks for a
   * Welcome: the group is re-created with every listed member whose key
   * package is found and the requester's, at most once a minute, and each of
   * them gets the Welcome. Refused when this side is not the admin, the
   * requester is not listed, or fewer members would be in the new group than
   * are in the current one.
   */
  private async answerGroupMember(
    secretKeyHex: string,
    ownPublicKey: string,
    senderPublicKey: string,
    groupId: string,
    keyPackage: string,
  ): Promise<ServiceResult<never>> {
    const { db } = this.deps;
    if (!db.isGroupAdmin || !db.getGroupMemberPubkeys) {
      return { success: false, error: "Group resync is not available" };
    }
    if (!(await db.isGroupAdmin(groupId, ownPublicKey))) {
      this.log.log("[GroupResync] Not this group's creator, ignoring its resync request:", groupId);
      return { success: false, error: "Not the creator of this group" };
    }
    const own = ownPublicKey.toLowerCase();
    const requester = senderPublicKey.toLowerCase();
    const listed = [...new Set((await db.getGroupMemberPubkeys(groupId)).map((k) => k.toLowerCase()))];
    if (!listed.includes(requester) || requester === own) {
      this.log.warn("[GroupResync] Refusing resync request: not a member of the group:", groupId, "from:", requester.slice(0, 8));
      return { success: false, error: "Resync request refused: not a member of this group" };
    }
    if (!sameKey(this.deps.readKeyPackageIdentity(keyPackage), requester)) {
      this.log.warn("[GroupResync] Refusing resync request: the key package is not the sender's:", groupId);
      return { success: false, error: "Resync request refused: the key package is not the sender's" };
    }
    if (this.recreated.recent(groupId, this.now())) return { success: false, error: RESYNC_TOO_SOON_ERROR };

    // Every other listed member's newest key package; the requester's came with the request.
    const members: { key: string; keyPackage: string }[] = [{ key: requester, keyPackage }];
    for (const key of listed) {
      if (key === own || key === requester) continue;
      try {
        const found = (await this.deps.fetchKeyPackage?.(key)) ?? { success: false };
        if (found.success && found.data && sameKey(this.deps.readKeyPackageIdentity(found.data.keyPackage), key)) {
          members.push({ key, keyPackage: found.data.keyPackage });
        } else this.log.warn("[GroupResync] No key package for member:", key.slice(0, 8));
      } catch (error) {
        this.log.warn("[GroupResync] Key package lookup failed for member:", key.slice(0, 8), errorText(error));
      }
    }
    if (this.recreated.recent(groupId, this.now())) return { success: false, error: RESYNC_TOO_SOON_ERROR };

    const made = await this.deps.mls.runExclusive(async (ops) => {
      const saved = await ops.saveState();
      const snapshot = saved.success && saved.data ? saved.data : undefined;
      const back = async (error: string) => {
        if (snapshot) await ops.restoreGroup(groupId, snapshot);
        return { ok: false as const, error };
      };
      // Nobody who reads the group now is left out of the new one, by
      // identity: while one's key package is missing, no group is made (the
      // requester asks again later).
      let current: string[] = [];
      if (await ops.hasGroup(groupId)) {
        const held = await ops.getGroupMembers(groupId);
        if (!held.success || !held.data) return { ok: false as const, error: "The members of the current group cannot be read" };
        current = held.data;
        const missing = leftOut(current, own, members.map((m) => m.key));
        if (missing.length > 0) {
          this.log.warn("[GroupResync] Waiting: no key package found for current members:", missing.map((k) => k.slice(0, 8)).join(", "));
          return { ok: false as const, error: "Key packages missing for members of the current group" };
        }
      }
      if (await ops.hasGroup(groupId)) {
        await keepForReading(ops, groupId, this.log);
        await ops.removeGroup(groupId);
      }
      const created = await ops.createGroup(groupId);
      if (!created.success) return back("Failed to recreate group: " + created.error);
      const add = await ops.addMembersBatch(groupId, members.map((m) => m.keyPackage));
      if (!add.success || !add.data) return back("Failed to add members: " + add.error);
      return { ok: true as const, welcome: add.data.welcome, commit: add.data.commit, snapshot, current };
    });
    if (!made.ok) return { success: false, error: made.error };
    this.recreated.set(groupId, this.now());
    this.log.log("[GroupResync] Group re-created for a member's request with", members.length + 1, "members:", groupId);

    let delivered = 0;
    for (const m of welcomeOrder(members, made.current)) {
      try {
        await this.deps.relays.publishWrapped(
          welcomeTemplate({ groupId, welcome: made.welcome, commit: made.commit }),
          hexToBytes(secretKeyHex),
          m.key,
        );
        delivered++;
      } catch (error) {
        this.log.error("[GroupResync] Failed to send the Welcome to:", m.key.slice(0, 8), errorText(error));
      }
    }
    if (delivered === 0 && made.snapshot) {
      // Nobody got it: the group goes back as it was.
      const snapshot = made.snapshot;
      await this.deps.mls.runExclusive((ops) => ops.restoreGroup(groupId, snapshot)).catch(() => undefined);
      return { success: false, error: "The Welcome could not be sent" };
    }
    return { success: true };
  }

  /** The record of groups made for unknown ids; null when it cannot be read. */
  private async readUnclaimed(): Promise<UnclaimedRecord | null> {
    if (this.unclaimed) return this.unclaimed;
    if (!this.deps.storage) {
      this.unclaimed = { groups: [], senders: [] };
      return this.unclaimed;
    }
    try {
      this.unclaimed = parseUnclaimed(await this.deps.storage().getItem(RESYNC_UNCLAIMED_RECORD));
      return this.unclaimed;
    } catch (error) {
      this.log.error("[GroupResync] Failed to read the groups made for unknown ids:", errorText(error));
      return null;
    }
  }

  private async writeUnclaimed(record: UnclaimedRecord): Promise<void> {
    const now = this.now();
    record.senders = record.senders.filter((x) => now >= x[1] && now - x[1] < RESYNC_RECREATE_INTERVAL_MS);
    if (!this.deps.storage) return;
    try {
      await this.deps.storage().setItem(RESYNC_UNCLAIMED_RECORD, JSON.stringify(record));
    } catch (error) {
      this.log.error("[GroupResync] Failed to write the groups made for unknown ids:", errorText(error));
    }
  }

  private serially<T>(job: () => Promise<T>): Promise<T> {
    const run = this.unclaimedJobs.then(job, job);
    this.unclaimedJobs = run.catch(() => undefined);
    return run;
  }

  private async readSetAside(): Promise<SetAsideEntry[] | null> {
    if (!this.deps.storage) return null;
    try {
      const text = await this.deps.storage().getItem(RESYNC_SET_ASIDE_RECORD);
      const value: unknown = typeof text === "string" && text !== "" ? JSON.parse(text) : [];
      if (!Array.isArray(value)) return [];
      return value.filter(
        (g): g is SetAsideEntry =>
          Array.isArray(g) && typeof g[0] === "string" && typeof g[1] === "string" && Number.isFinite(g[2]) && Array.isArray(g[3]),
      );
    } catch (error) {
      this.log.error("[GroupResync] Failed to read the groups set aside:", errorText(error));
      return null;
    }
  }

  private async writeSetAside(entries: SetAsideEntry[]): Promise<boolean> {
    if (!this.deps.storage) return false;
    const now = this.now();
    const kept = entries.filter((g) => now >= g[2] && now - g[2] < SET_ASIDE_MS).slice(-SET_ASIDE_LIMIT);
    try {
      await this.deps.storage().setItem(RESYNC_SET_ASIDE_RECORD, JSON.stringify(kept));
      return true;
    } catch (error) {
      this.log.error("[GroupResync] Failed to write the groups set aside:", errorText(error));
      return false;
    }
  }

  /**
   * A deleted conversation's group, about to leave the MLS state, is kept
   * aside the same way for the people it was with (a one-to-one
   * conversation's peer, a group's members): the first message of one of
   * them after the deletion takes it back (`takeBack`). Never fails.
   */
  keepAside(groupId: string, people: string | readonly string[]): Promise<void> {
    const keys = [...new Set((typeof people === "string" ? [people] : people).map((k) => k.toLowerCase()))];
    if (keys.length === 0) return Promise.resolve();
    return this.serially(() => this.setAside(groupId, keys[0], keys.length > 1 ? keys : undefined)).catch((error) =>
      this.log.error("[GroupResync] Failed to keep a group aside:", errorText(error)),
    );
  }

  /**
   * An unclaimed group about to leave the MLS state is set aside first,
   * with its requester: written before the group is removed, so a run that
   * ends in between loses nothing.
   */
  private async setAside(groupId: string, sender: string, others?: readonly string[]): Promise<void> {
    const saved = await this.deps.mls.runExclusive((ops) => ops.saveState()).catch(() => null);
    if (!saved?.success || !saved.data) return;
    let doc: unknown;
    try {
      const snapshot = JSON.parse(saved.data) as { serialized_groups?: [string, unknown][] };
      doc = snapshot.serialized_groups?.find((p) => p[0] === groupId)?.[1];
    } catch {
      return;
    }
    if (!Array.isArray(doc)) return;
    const entries = await this.readSetAside();
    if (!entries) return;
    // Kept for several people (a group's members), the entry names them all
    // after the group; an earlier build reads the first of them alone.
    const entry: SetAsideEntry = [groupId, sender, this.now(), doc];
    if (others && others.length > 0) entry.push([...others]);
    const kept = entries.filter((g) => g[0] !== groupId);
    if (await this.writeSetAside([...kept, entry])) {
      this.log.log("[GroupResync] An unclaimed group set aside for its requester's first message:", groupId);
    }
  }

  /**
   * A first message from `sender` for `groupId`, whose group this side made
   * for `sender`'s request and set aside: the group goes back into the MLS
   * state so that the message reads. Only for that requester; true when the
   * group is back.
   */
  takeBack(groupId: string, sender: string): Promise<boolean> {
    return this.serially(async () => {
      const entries = await this.readSetAside();
      const from = sender.toLowerCase();
      const entry = entries?.find((g) => g[0] === groupId && (g[1] === from || keptFor(g).includes(from)));
      if (!entries || !entry) return false;
      const back = await this.deps.mls.runExclusive(async (ops) => {
        if (await ops.hasGroup(groupId)) return { success: true };
        return ops.restoreGroup(groupId, JSON.stringify({ serialized_groups: [[groupId, entry[3]]] }));
      });
      if (!back.success) {
        this.log.error("[GroupResync] Failed to take back a group set aside:", back.error);
        return false;
      }
      await this.writeSetAside(entries.filter((g) => g !== entry));
      // Until its conversation claims it, it counts among the unclaimed groups again.
      const record = await this.readUnclaimed();
      if (record && !record.groups.some((g) => g[0] === groupId)) {
        record.groups.push([groupId, from, this.now()]);
        await this.writeUnclaimed(record);
      }
      this.log.log("[GroupResync] A group set aside is back for its requester's first message:", groupId);
      return true;
    }).catch((error) => {
      this.log.error("[GroupResync] Failed to take back a group set aside:", errorText(error));
      return false;
    });
  }

  private async removeHidden(groupId: string, sender: string): Promise<void> {
    await this.setAside(groupId, sender);
    try {
      const removed = await this.deps.mls.removeGroup?.(groupId);
      if (removed && !removed.success) this.log.warn("[GroupResync] Failed to remove an unclaimed group:", removed.error);
      else this.log.log("[GroupResync] Removed a group no conversation claimed:", groupId);
    } catch (error) {
      this.log.warn("[GroupResync] Failed to remove an unclaimed group:", errorText(error));
    }
  }

  /** Records a group made for an id without a conversation; beyond the limit the oldest unclaimed one goes. */
  private recordUnclaimed(groupId: string, sender: string): Promise<void> {
    return this.serially(async () => {
      const record = await this.readUnclaimed();
      if (!record) return;
      record.groups = record.groups.filter((g) => g[0] !== groupId);
      record.groups.push([groupId, sender, this.now()]);
      record.senders = record.senders.filter((x) => x[0] !== sender);
      record.senders.push([sender, this.now()]);
      const kept: [string, string, number][] = [];
      let unsure = false;
      for (const g of record.groups) {
        // A conversation that claimed its group takes it out of the record.
        const claimed = g[0] === groupId ? false : await this.deps.db.dbGetGroup(g[0]).then(Boolean, () => null);
        if (claimed === null) unsure = true;
        if (claimed !== true) kept.push(g);
      }
      // Nothing is removed on a guess: while a conversation cannot be looked up, the record only grows.
      while (!unsure && kept.length > UNCLAIMED_GROUPS_LIMIT) {
        const [oldest] = kept.splice(0, 1);
        await this.removeHidden(oldest[0], oldest[1]);
      }
      record.groups = kept;
      await this.writeUnclaimed(record);
    });
  }

  /**
   * At a start, once its stored events are processed: the groups made for
   * unknown ids that a conversation claimed leave the record; those still
   * unclaimed after UNCLAIMED_GROUP_GRACE_MS are removed. Never fails.
   */
  sweepUnclaimed(): Promise<void> {
    return this.serially(async () => {
      const record = await this.readUnclaimed();
      if (!record || record.groups.length === 0) return;
      const now = this.now();
      const kept: [string, string, number][] = [];
      for (const g of record.groups) {
        const claimed = await this.deps.db.dbGetGroup(g[0]).then(Boolean, () => null);
        if (claimed === true) continue;
        if (claimed === null || (now >= g[2] && now - g[2] < UNCLAIMED_GROUP_GRACE_MS)) kept.push(g);
        else await this.removeHidden(g[0], g[1]);
      }
      if (kept.length === record.groups.length) return;
      record.groups = kept;
      await this.writeUnclaimed(record);
    }).catch((error) => this.log.error("[GroupResync] Failed to sweep unclaimed groups:", errorText(error)));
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
        await keepForReading(ops, groupId, this.log);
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

/** The further people a group set aside is kept for (a group's members), besides the one it names. */
function keptFor(entry: readonly unknown[]): string[] {
  const list = entry[4];
  return Array.isArray(list) ? list.filter((k): k is string => typeof k === "string").map((k) => k.toLowerCase()) : [];
}

/** The group about to be made again stays for reading what members still write in it; a failure only loses that. */
async function keepForReading(ops: Pick<MlsOperations, "keepPrevious">, groupId: string, log: Logger): Promise<void> {
  const kept = await ops.keepPrevious(groupId);
  if (!kept.success) log.warn("[GroupResync] The replaced group is not kept for reading:", kept.error);
}
