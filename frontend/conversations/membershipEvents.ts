// Welcomes and resync requests as they come in. Those that were handled are
// remembered by id across runs: the subscriptions have no time bound and the
// relays deliver them again at every start. What guards the groups is the
// durable mark of each conversation's newest Welcome taken and request
// answered (the vault); a Welcome from someone without a conversation waits,
// unjoined, for that sender's first message.
//
// A group conversation takes a Welcome only from its creator (see
// groupLifecycle.ts): the creator's group is the group. Another member's
// Welcome is never joined, never tried on the state and removes nothing.
//
// Events that meet marks that cannot be read are kept and processed once
// they can; a Welcome pushed out of the parked table by other senders' is
// remembered by sender and id and taken again from the relays when its
// conversation comes.
import { sha256 } from "@noble/hashes/sha2.js";
import { bytesToHex, getPublicKey } from "../vault/keys";
import type { Logger } from "../vault/logger";
import type { Group } from "./database";
import { groupCreator, openInvitedGroup, opensGroup, welcomeVerdict } from "./groupLifecycle";
import { cleanTags, errorText, sameKey, tagValue, type IncomingEvent, type ResyncRequest } from "./incomingEvent";
import type { IncomingQueue } from "./incomingQueue";
import type { WelcomePayload } from "./keyPackages";
import type { MarkKind } from "./membershipMarks";
import type { ServiceResult } from "./mlsService";
import type { PageStorage } from "./storage";
import type { MessageSyncDeps } from "./syncDeps";

/** Page-storage record of the Welcomes and resync requests already handled. */
export const PROCESSED_MEMBERSHIP_KEY = "zelvor_processed_membership_events";
export const PROCESSED_MEMBERSHIP_LIMIT = 2000;
/** Welcomes parked for conversations that do not exist yet: one per sender, this many in all. */
export const PARKED_WELCOME_LIMIT = 16;
/** Membership events left for later while the marks cannot be read: tried again after this, doubling. */
export const DEFERRED_RETRY_MS = 1000;
const DEFERRED_RETRY_MAX_MS = 30_000;
/**
 * At most this many events wait for the marks, and at most
 * DEFERRED_PER_SENDER of one sender: that sender's oldest goes first, so
 * one sender cannot push out another's. Beyond the total, a resync request
 * goes before a Welcome (its sender asks again); the relays deliver what
 * went again at a start.
 */
const DEFERRED_LIMIT = 512;
const DEFERRED_PER_SENDER = 8;
/** Welcomes pushed out of the parked table that are remembered (by sender, id and group, not content). */
const EVICTED_LIMIT = 4096;

const NOT_INITIALIZED_MARK = "MLS not initialized";
/**
 * Welcomes whose join could not be saved that are tried again in this run,
 * at most: a full disk does not make every Welcome anyone sends a standing
 * retry. The rest are left unmarked for the next start.
 */
const JOIN_RETRY_LIMIT = 64;

/** Remembers handled membership events in page storage, newest last, bounded. */
class ProcessedMarks {
  private ids: string[] | null = null;
  private set = new Set<string>();

  constructor(
    private readonly storage: PageStorage,
    private readonly log: Logger,
  ) {}

  private load(): void {
    if (this.ids) return;
    this.ids = [];
    try {
      const text = this.storage.getItem(PROCESSED_MEMBERSHIP_KEY);
      const value: unknown = text ? JSON.parse(text) : [];
      if (Array.isArray(value)) {
        const all = value.filter((v): v is string => typeof v === "string");
        // Marks of earlier builds named the sender's key: they are dropped.
        this.ids = all.filter((v) => !v.includes(":"));
        if (this.ids.length !== all.length) this.storage.setItem(PROCESSED_MEMBERSHIP_KEY, JSON.stringify(this.ids));
      }
    } catch (error) {
      this.log.warn("[MessageSync] Failed to read handled membership events:", error);
    }
    this.set = new Set(this.ids);
  }

  has(key: string): boolean {
    this.load();
    return this.set.has(key);
  }

  add(key: string): void {
    this.load();
    if (this.set.has(key)) return;
    const ids = this.ids as string[];
    ids.push(key);
    this.set.add(key);
    while (ids.length > PROCESSED_MEMBERSHIP_LIMIT) this.set.delete(ids.shift() as string);
    try {
      this.storage.setItem(PROCESSED_MEMBERSHIP_KEY, JSON.stringify(ids));
    } catch (error) {
      this.log.warn("[MessageSync] Failed to store handled membership events:", error);
    }
  }
}

export class MembershipEvents {
  private readonly marks: ProcessedMarks;
  /** Replacement key packages owed for joins, published once the event queue is idle. */
  private owedKeyPackages: string[] = [];
  publishing: Promise<void> | null = null;
  /**
   * Welcomes from senders with whom no conversation exists yet, by sender
   * (lower case), oldest first: joined when that sender's first message
   * creates the conversation, never before.
   */
  private readonly parked = new Map<string, { groupId: string; welcome: string; event: IncomingEvent }>();
  /** Events left for later because the marks could not be read; handed to the queue again once they can. */
  private deferred: { event: IncomingEvent; privateKey: string }[] = [];
  private deferredTimer: ReturnType<typeof setTimeout> | undefined;
  private deferredDelay = DEFERRED_RETRY_MS;
  /**
   * Welcomes pushed out of the parked table by other senders' Welcomes, by
   * group id: the sender and the rumor id, so that the Welcome can be taken
   * again from the relays when a first message makes its conversation.
   */
  private readonly evicted = new Map<string, { groupId: string; sender: string; id: string }>();
  /** Welcomes (by mark key) whose join is tried again later, by group id. */
  private readonly joinsDue = new Map<string, Set<string>>();

  constructor(
    private readonly deps: MessageSyncDeps,
    private readonly queue: IncomingQueue,
    private readonly log: Logger,
    /** Tries the conversation's undecrypted messages again (after a join). */
    private readonly reprocessPending: (groupId: string) => Promise<void>,
    /** Takes that sender's event of that rumor id again from the relays' stored events. */
    private readonly fetchAgain: (sender: string, id: string) => void = () => undefined,
  ) {
    this.marks = new ProcessedMarks(deps.pageStorage, log);
  }

  /**
   * A join used up one of the user's key packages: one replacement is
   * published for it, once the events waiting now (the peer's first
   * messages among them) have been processed, so that they do not wait for
   * its state write and relay round trip. One at a time; failures are logged.
   */
  private owePublish(privateKey: string): void {
    this.owedKeyPackages.push(privateKey);
    if (this.publishing) return;
    this.publishing = (async () => {
      while (this.owedKeyPackages.length > 0) {
        await this.queue.whenIdle();
        const key = this.owedKeyPackages.shift() as string;
        try {
          const published = await this.deps.membership.publishKeyPackage(key);
          if (published.success && typeof published.data === "string") {
            this.log.log("[MessageSync] Published fresh KeyPackage after Welcome join:", published.data.slice(0, 8));
          } else {
            this.log.error("[MessageSync] Failed to publish fresh KP after Welcome:", published.error);
          }
        } catch (error) {
          this.log.error("[MessageSync] Failed to publish fresh KP after Welcome:", errorText(error));
        }
      }
      this.publishing = null;
    })();
  }

  /** The page-storage mark of a membership event: a hash of sender and id, so no contact key is kept there. */
  private markKey(event: IncomingEvent): string | undefined {
    return event.id ? bytesToHex(sha256(new TextEncoder().encode(`${event.pubkey.toLowerCase()}:${event.id}`))) : undefined;
  }

  /** Whether the event is newer than the conversation's durable mark of its kind; null while unknown. */
  private async isNewerMark(kind: MarkKind, groupId: string, event: IncomingEvent): Promise<boolean | null> {
    const marks = this.deps.marks;
    if (!marks) return true;
    const newer = await marks.isNewer(kind, groupId, event.created_at, event.id);
    if (newer !== null && this.deferred.length > 0) this.retryDeferred();
    return newer;
  }

  /**
   * Keeps an event that met marks that cannot be read: it goes back to the
   * queue as soon as they can, tried after a short wait that doubles.
   */
  private leaveForLater(event: IncomingEvent, privateKey: string): void {
    if (!this.deferred.some((d) => d.event === event)) {
      const sender = event.pubkey.toLowerCase();
      const own = this.deferred.filter((d) => d.event.pubkey.toLowerCase() === sender);
      if (own.length >= DEFERRED_PER_SENDER) this.deferred.splice(this.deferred.indexOf(own[0]), 1);
      this.deferred.push({ event, privateKey });
    }
    while (this.deferred.length > DEFERRED_LIMIT) {
      const request = this.deferred.findIndex((d) => !isWelcomeEvent(d.event));
      this.deferred.splice(request >= 0 ? request : 0, 1);
    }
    if (this.deferredTimer !== undefined) return;
    const timer = setTimeout(() => {
      this.deferredTimer = undefined;
      void (async () => {
        let loaded = false;
        try {
          loaded = this.deps.marks?.load ? await this.deps.marks.load() : true;
        } catch {
          loaded = false;
        }
        if (loaded) {
          this.retryDeferred();
          return;
        }
        this.deferredDelay = Math.min(this.deferredDelay * 2, DEFERRED_RETRY_MAX_MS);
        if (this.deferred.length > 0) this.leaveForLater(this.deferred[0].event, this.deferred[0].privateKey);
      })();
    }, this.deferredDelay);
    // A waiting retry never keeps a test process or a closing page alive.
    (timer as { unref?: () => void }).unref?.();
    this.deferredTimer = timer;
  }

  /** The marks can be read again: what was left for later is processed now, in its order. */
  private retryDeferred(): void {
    clearTimeout(this.deferredTimer);
    this.deferredTimer = undefined;
    this.deferredDelay = DEFERRED_RETRY_MS;
    const events = this.deferred.splice(0);
    if (events.length > 0) this.log.log("[MessageSync] The marks can be read again; processing", events.length, "events left for later");
    for (const { event, privateKey } of events) this.queue.enqueue(event, privateKey);
  }

  private async acceptMark(kind: MarkKind, groupId: string, event: IncomingEvent): Promise<void> {
    const written = await this.deps.marks?.accept(kind, groupId, event.created_at, event.id, kind === "welcome" ? event.pubkey : undefined);
    if (written === false) this.log.error("[MessageSync] Failed to record the", kind, "for:", groupId);
  }

  /**
   * Parks a Welcome from a sender with whom no conversation exists: one per
   * sender (the newest), and the oldest goes beyond the limit. Welcomes of
   * several senders may name one group id: only the one of the person whose
   * group it is (the peer, the creator) is joined when the conversation comes.
   */
  private parkWelcome(groupId: string, welcome: string, event: IncomingEvent): void {
    const sender = event.pubkey.toLowerCase();
    const earlier = this.parked.get(sender);
    if (earlier && (earlier.event.created_at ?? 0) > (event.created_at ?? 0)) return;
    this.parked.delete(sender);
    this.parked.set(sender, { groupId, welcome, event });
    while (this.parked.size > PARKED_WELCOME_LIMIT) {
      const [oldest, out] = this.parked.entries().next().value as [string, { groupId: string; event: IncomingEvent }];
      this.parked.delete(oldest);
      // Not lost: remembered without its content, and fetched again if its conversation comes.
      if (out.event.id) {
        const key = `${out.groupId}|${oldest}`;
        this.evicted.delete(key);
        this.evicted.set(key, { groupId: out.groupId, sender: oldest, id: out.event.id });
        while (this.evicted.size > EVICTED_LIMIT) this.evicted.delete(this.evicted.keys().next().value as string);
      }
    }
    this.log.log("[MessageSync] Welcome parked until a conversation with the sender exists:", groupId, "from:", sender.slice(0, 8));
  }

  /** The senders of Welcomes parked (or pushed out of the table) for that group id. */
  parkedSenders(groupId: string): string[] {
    const out: string[] = [];
    for (const [key, p] of this.parked) if (p.groupId === groupId) out.push(key);
    for (const e of this.evicted.values()) if (e.groupId === groupId && !out.includes(e.sender)) out.push(e.sender);
    return out;
  }

  /** The sender's parked Welcome for the conversation its first message creates (see `joinParkedWelcomes`). */
  async joinParkedWelcome(groupId: string, sender: string, privateKey: string): Promise<void> {
    await this.joinParkedWelcomes(groupId, sender, privateKey);
  }

  /**
   * The parked Welcome for the conversation a first message creates, from
   * the one person whose group it is (`from`: the peer of a direct
   * conversation, the creator of a group): joined now, before the message
   * is read. Welcomes of anyone else for the id are never joined. A
   * replacement key package follows a join.
   */
  async joinParkedWelcomes(groupId: string, from: string, privateKey: string): Promise<boolean> {
    const owner = from.toLowerCase();
    let chosen: { sender: string; welcome: string; event: IncomingEvent } | undefined;
    const p = this.parked.get(owner);
    if (p && p.groupId === groupId) {
      chosen = { sender: owner, ...p };
      this.parked.delete(owner);
    }
    const evictedKey = `${groupId}|${owner}`;
    const e = this.evicted.get(evictedKey);
    if (e) {
      // Its Welcome was pushed out of the table: taken again from the relays.
      this.evicted.delete(evictedKey);
      this.log.log("[MessageSync] Fetching again a Welcome pushed out of the parked table:", groupId);
      this.fetchAgain(e.sender, e.id);
    }
    // A newer Welcome of the owner for the id still waiting in the queue (a
    // start's backlog) is the one joined: the older one's key package may be gone.
    for (const waiting of this.queue.waitingEvents()) {
      const w = this.waitingWelcome(waiting, groupId);
      if (w && w.sender === owner && (!chosen || (w.event.created_at ?? 0) >= (chosen.event.created_at ?? 0))) {
        if (chosen) this.markHandled(chosen.event);
        chosen = w;
      }
    }
    if (!chosen) return false;
    try {
      const newer = await this.isNewerMark("welcome", groupId, chosen.event);
      if (newer === null) {
        // Not lost: once the marks can be read it comes again, for the conversation made now.
        this.log.warn("[MessageSync] Parked Welcome left for later, the marks cannot be read:", groupId);
        this.leaveForLater(chosen.event, privateKey);
        return false;
      }
      if (!newer) {
        this.markHandled(chosen.event);
        return false;
      }
      const { event, welcome } = chosen;
      this.log.log("[MessageSync] Processing parked MLS Welcome for group:", groupId);
      const result = await this.deps.membership.processWelcome(groupId, welcome, { replaceActiveGroup: true });
      if (!result.success) {
        this.log.warn("[MessageSync] Failed to process Welcome:", result.error);
        // A join that could not be saved is tried again, for the conversation made meanwhile.
        if (isPassingFailure(result)) this.tryAgainLater(groupId, event, privateKey);
        else if (!(result.error ?? "").includes(NOT_INITIALIZED_MARK)) this.markHandled(event);
        return false;
      }
      this.markHandled(event);
      if (isSkippedReplay(result)) return false;
      await this.acceptMark("welcome", groupId, event);
      this.deps.resync.welcomeArrived?.(groupId);
      this.log.log("[MessageSync] Successfully joined MLS group:", groupId);
      this.owePublish(privateKey);
      return true;
    } catch (error) {
      this.log.error("[MessageSync] Error processing Welcome:", errorText(error));
      return false;
    }
  }

  /**
   * A creator's Welcome to a group of three or more opens the conversation
   * in the user's list before anyone writes: what the group holds is read
   * from a join that is undone (nothing is written), the conversation made
   * with those members, then the parked Welcome is joined.
   */
  private async openGroupOfWelcome(groupId: string, welcome: string, event: IncomingEvent, privateKey: string): Promise<void> {
    const peek = this.deps.mls.peekWelcome;
    if (!peek) return;
    // With another sender's Welcome for the id parked or waiting, who made
    // the group is left to the first group message, as before.
    const sender = event.pubkey.toLowerCase();
    if (this.parkedSenders(groupId).some((k) => k !== sender)) return;
    for (const waiting of this.queue.waitingEvents()) {
      const w = this.waitingWelcome(waiting, groupId);
      if (w && w.sender !== sender) return;
    }
    try {
      const members = await peek.call(this.deps.mls, groupId, welcome);
      if (!members.success || !members.data || !opensGroup(members.data, event.pubkey, getPublicKey(privateKey))) return;
      if (this.deps.registry.getDeletionWatermark(groupId) !== undefined) return;
      if ((await this.isNewerMark("welcome", groupId, event)) !== true) return;
      if (await this.deps.db.dbGetGroup(groupId)) return;
      await openInvitedGroup(this.deps.db, groupId, members.data);
      this.log.log("[MessageSync] Group opened by its creator's Welcome:", groupId);
      await this.joinParkedWelcomes(groupId, event.pubkey, privateKey);
    } catch (error) {
      this.log.warn("[MessageSync] Could not open the group of a Welcome:", errorText(error));
    }
  }

  /** A gift-wrapped Welcome for the id among the waiting events, not handled yet. */
  private waitingWelcome(event: IncomingEvent, groupId: string): { sender: string; welcome: string; event: IncomingEvent } | undefined {
    if (event.via === "direct" || typeof event.pubkey !== "string") return undefined;
    const tags = cleanTags(event.tags);
    if (tagValue(tags, "mls") !== "welcome" || tagValue(tags, "g") !== groupId) return undefined;
    const key = this.markKey(event);
    if (!key || this.marks.has(key)) return undefined;
    try {
      const payload = JSON.parse(typeof event.content === "string" ? event.content : "") as Partial<WelcomePayload> | null;
      const welcome = payload && typeof payload === "object" ? payload.welcome : undefined;
      if (typeof welcome !== "string" || welcome === "") return undefined;
      return { sender: event.pubkey.toLowerCase(), welcome, event };
    } catch {
      return undefined;
    }
  }

  /** A Welcome whose join met a passing failure goes back to the queue after a while, unmarked. */
  private tryAgainLater(groupId: string, event: IncomingEvent, privateKey: string): void {
    const key = this.markKey(event) ?? `${groupId}|${event.pubkey.toLowerCase()}`;
    let due = 0;
    for (const w of this.joinsDue.values()) due += w.size;
    if (due >= JOIN_RETRY_LIMIT && !this.joinsDue.get(groupId)?.has(key)) {
      // Unmarked all the same: the next start takes it from the relays again.
      this.log.warn("[MessageSync] Too many joins waiting for another try; this one waits for the next start:", groupId);
      return;
    }
    const waiting = this.joinsDue.get(groupId) ?? new Set<string>();
    waiting.add(key);
    this.joinsDue.set(groupId, waiting);
    this.queue.retryLater(event, privateKey);
  }

  /**
   * Whether a Welcome for the conversation waits for another try of its join
   * (its state could not be written): its messages are not given up on
   * meanwhile, the group that reads them is coming.
   */
  joinDue(groupId: string): boolean {
    return (this.joinsDue.get(groupId)?.size ?? 0) > 0;
  }

  /** The Welcome's join is no longer due: it joined, or it was handled otherwise. */
  private joinDone(groupId: string | undefined, event: IncomingEvent): void {
    if (!groupId) return;
    const waiting = this.joinsDue.get(groupId);
    if (!waiting) return;
    waiting.delete(this.markKey(event) ?? `${groupId}|${event.pubkey.toLowerCase()}`);
    if (waiting.size === 0) this.joinsDue.delete(groupId);
  }

  private markHandled(event: IncomingEvent, result?: ServiceResult<unknown>): void {
    this.joinDone(tagValue(cleanTags(event.tags), "g"), event);
    const key = this.markKey(event);
    // A Welcome or request that met an MLS state not yet started may succeed later.
    if (!key || (result && !result.success && (result.error ?? "").includes(NOT_INITIALIZED_MARK))) return;
    this.marks.add(key);
  }

  /** The public keys of the conversation's member rows with their roles. */
  async memberRoles(conversationId: string): Promise<{ key: string; role: string }[]> {
    const rows = await this.deps.db.dbGetGroupMembers(conversationId);
    const out: { key: string; role: string }[] = [];
    for (const row of rows) {
      const user = await this.deps.db.dbGetUser(row.user_id);
      if (user) out.push({ key: user.public_key, role: row.role });
    }
    return out;
  }

  /**
   * Whether the sender may hand this conversation a Welcome: its peer, or
   * one of its members (of whom only the creator's is joined, see
   * groupLifecycle.ts).
   */
  private async isWelcomeSenderAllowed(conversation: Group, sender: string): Promise<boolean> {
    if (!conversation.is_group) return sameKey(conversation.recipient_pubkey, sender);
    const members = await this.memberRoles(conversation.id);
    return members.some((m) => sameKey(m.key, sender));
  }

  async handleWelcome(event: IncomingEvent, privateKey: string): Promise<void> {
    try {
      const payload = JSON.parse(event.content) as Partial<WelcomePayload> | null;
      const groupId = tagValue(event.tags, "g");
      if (groupId && this.deps.registry.isGroupDeleted(groupId)) {
        this.log.log("[MessageSync] Ignoring Welcome for deleted group:", groupId);
        this.markHandled(event);
        return;
      }
      const welcome = payload && typeof payload === "object" ? payload.welcome : undefined;
      if (!groupId || typeof welcome !== "string" || welcome === "") return;

      const markKey = this.markKey(event);
      if (markKey && this.marks.has(markKey)) {
        // The marks live in page storage, the group in the vault: a run that
        // lost its last vault saves keeps the mark of a join the state no
        // longer holds. Such a Welcome is taken again, or every message of
        // its group would stay unread for good.
        if (await this.deps.mls.hasGroup(groupId)) {
          this.log.log("[MessageSync] Welcome already processed, skipping:", (event.id as string).slice(0, 8));
          return;
        }
        this.log.warn("[MessageSync] A Welcome marked handled whose group the state lacks is taken again:", groupId);
      }

      // Without a conversation the Welcome waits for the sender's first message.
      const conversation = await this.deps.db.dbGetGroup(groupId);
      if (!conversation) {
        this.parkWelcome(groupId, welcome, event);
        await this.openGroupOfWelcome(groupId, welcome, event, privateKey);
        return;
      }
      // A Welcome for a stored conversation is taken only from its peer or admin,
      // and only when it is newer than the one taken last; such a Welcome may
      // replace an active group (the other side re-created it).
      if (!(await this.isWelcomeSenderAllowed(conversation, event.pubkey))) {
        this.log.warn("[MessageSync] Ignoring Welcome from neither peer nor admin of:", groupId, "from:", event.pubkey.slice(0, 8));
        return;
      }
      const newer = await this.isNewerMark("welcome", groupId, event);
      if (newer === null) {
        this.log.warn("[MessageSync] Welcome left for later, the marks cannot be read:", groupId);
        this.leaveForLater(event, privateKey);
        return;
      }
      if (!newer) {
        this.log.log("[MessageSync] Ignoring a Welcome not newer than the one taken for:", groupId);
        this.markHandled(event);
        return;
      }

      if (conversation.is_group) {
        const own = getPublicKey(privateKey);
        const verdict = welcomeVerdict(await groupCreator(this.deps.db, groupId, own), own, event.pubkey);
        if (verdict !== "take") {
          this.log.warn(
            verdict === "own-group"
              ? "[MessageSync] Ignoring a Welcome for a group this side created:"
              : "[MessageSync] Ignoring a Welcome from a member who is not the group's creator:",
            groupId,
            "from:",
            event.pubkey.slice(0, 8),
          );
          this.markHandled(event);
          return;
        }
      }

      this.log.log("[MessageSync] Processing MLS Welcome for group:", groupId);
      const result = await this.deps.membership.processWelcome(groupId, welcome, { replaceActiveGroup: true });
      if (!result.success && isPassingFailure(result)) {
        // Not handled: a join that could not be saved (a full disk) is tried again, or the group is lost for good.
        this.log.warn("[MessageSync] Failed to process Welcome, trying again later:", result.error);
        this.tryAgainLater(groupId, event, privateKey);
        return;
      }
      this.markHandled(event, result);
      if (!result.success) {
        this.log.warn("[MessageSync] Failed to process Welcome:", result.error);
        return;
      }
      if (isSkippedReplay(result)) return;
      await this.acceptMark("welcome", groupId, event);
      this.deps.resync.welcomeArrived?.(groupId);
      this.log.log("[MessageSync] Successfully joined MLS group:", groupId);
      await this.reprocessPending(groupId);
      this.owePublish(privateKey);
    } catch (error) {
      this.log.error("[MessageSync] Error processing Welcome:", errorText(error));
    }
  }

  async handleResync(event: IncomingEvent, privateKey: string): Promise<void> {
    try {
      const request = JSON.parse(event.content) as ResyncRequest;
      if (!request || typeof request !== "object" || typeof request.groupId !== "string" || request.groupId === "") {
        this.log.warn("[MessageSync] Ignoring malformed resync request from:", event.pubkey.slice(0, 8));
        return;
      }
      if (this.deps.registry.isGroupDeleted(request.groupId)) {
        this.log.log("[MessageSync] Ignoring resync request for deleted group:", request.groupId);
        this.markHandled(event);
        return;
      }
      const markKey = this.markKey(event);
      if (markKey && this.marks.has(markKey)) {
        this.log.log("[MessageSync] Resync request already handled, skipping:", (event.id as string).slice(0, 8));
        return;
      }
      // Of a peer's requests waiting together, only the newest is answered.
      if (this.newerRequestWaiting(event, request.groupId)) {
        this.log.log("[MessageSync] Skipping a resync request, a newer one of the peer is waiting:", request.groupId);
        return;
      }
      // A group's members each ask for themselves: their requests are marked apart.
      const stored = await this.deps.db.dbGetGroup(request.groupId);
      const markId = stored?.is_group ? `${request.groupId}#${event.pubkey.toLowerCase()}` : request.groupId;
      const newer = await this.isNewerMark("resync", markId, event);
      if (newer === null) {
        this.log.warn("[MessageSync] Resync request left for later, the marks cannot be read:", request.groupId);
        this.leaveForLater(event, privateKey);
        return;
      }
      if (!newer) {
        this.log.log("[MessageSync] Ignoring a resync request not newer than the one answered for:", request.groupId);
        this.markHandled(event);
        return;
      }
      const ownPublicKey = getPublicKey(privateKey);
      this.log.log("[MessageSync] Processing MLS Resync Request from:", event.pubkey.slice(0, 8));
      const result = await this.deps.resync.handleResyncRequest(privateKey, ownPublicKey, event.pubkey, request);
      if (result.success) {
        // Only an answered request is remembered: a refused one changed nothing.
        await this.acceptMark("resync", markId, event);
        this.markHandled(event, result);
        this.log.log("[MessageSync] Resync request handled successfully");
      } else this.log.warn("[MessageSync] Failed to handle resync request:", result.error);
    } catch (error) {
      this.log.error("[MessageSync] Error processing resync request:", errorText(error));
    }
  }

  /** Whether a resync request of the same sender for the same conversation, written later, waits to be processed. */
  private newerRequestWaiting(event: IncomingEvent, groupId: string): boolean {
    const at = event.created_at ?? 0;
    for (const other of this.queue.waitingEvents()) {
      if (other === event || !sameKey(other.pubkey, event.pubkey) || (other.created_at ?? 0) <= at) continue;
      if (tagValue(cleanTags(other.tags), "mls") !== "resync_request" || other.via === "direct") continue;
      try {
        const body = JSON.parse(typeof other.content === "string" ? other.content : "") as Partial<ResyncRequest> | null;
        if (body && body.groupId === groupId && typeof body.keyPackage === "string" && body.keyPackage !== "") return true;
      } catch {
        continue;
      }
    }
    return false;
  }
}

/** A Welcome that `processWelcome` recognised as a replay: it changed nothing. */
function isSkippedReplay(result: ServiceResult<unknown>): boolean {
  return (result as { skipped?: boolean }).skipped === true;
}

/** A failed join that may succeed later with the same Welcome (its state could not be written). */
function isPassingFailure(result: ServiceResult<unknown>): boolean {
  return (result as { passing?: boolean }).passing === true;
}

function isWelcomeEvent(event: IncomingEvent): boolean {
  return tagValue(cleanTags(event.tags), "mls") === "welcome";
}
