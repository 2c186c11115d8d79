// Welcomes and resync requests as they come in. Those that were handled are
// remembered by id across runs: the subscriptions have no time bound and the
// relays deliver them again at every start. What guards the groups is the
// durable mark of each conversation's newest Welcome taken and request
// answered (the vault); a Welcome from someone without a conversation waits,
// unjoined, for that sender's first message.
//
// A group conversation takes a Welcome from any member it lists, but which
// member's group it holds is decided by what the groups themselves hold,
// never by the times their senders gave them: of Welcomes from two senders
// for one id, one whose group holds every listed member wins over one whose
// group does not; when both do, neither is joined, the id is recorded as
// contested and the conversation stays without its group. Welcomes are
// weighed by joining each on the state as it is and putting it back.
//
// Events that meet marks that cannot be read are kept and processed once
// they can; a Welcome pushed out of the parked table by other senders' is
// remembered by sender and id and taken again from the relays when its
// conversation comes.
import { sha256 } from "@noble/hashes/sha2.js";
import { bytesToHex, getPublicKey } from "../vault/keys";
import type { Logger } from "../vault/logger";
import type { Group } from "./database";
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
/** At most this many events wait for the marks; the oldest go first (the relays deliver them again at a start). */
const DEFERRED_LIMIT = 512;
/** Welcomes pushed out of the parked table that are remembered (by sender, id and group, not content). */
const EVICTED_LIMIT = 4096;

const NOT_INITIALIZED_MARK = "MLS not initialized";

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
    if (!this.deferred.some((d) => d.event === event)) this.deferred.push({ event, privateKey });
    if (this.deferred.length > DEFERRED_LIMIT) this.deferred.splice(0, this.deferred.length - DEFERRED_LIMIT);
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
   * several senders may name one group id: which one is joined is decided
   * when the conversation comes, by what their groups hold.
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
    await this.joinParkedWelcomes(groupId, [sender], 0, privateKey);
  }

  /**
   * The parked Welcomes for the conversation a first message creates, from
   * the people it is with (`allowed`): joined now, before the message is
   * read. Of Welcomes from several senders, what their groups hold decides
   * (`listed`: how many people the conversation names), never the times
   * their senders gave them. A replacement key package follows a join.
   */
  async joinParkedWelcomes(groupId: string, allowed: readonly string[], listed: number, privateKey: string): Promise<boolean> {
    const senders = new Set(allowed.map((k) => k.toLowerCase()));
    const candidates: { sender: string; welcome: string; event: IncomingEvent }[] = [];
    for (const [key, p] of this.parked) if (p.groupId === groupId && senders.has(key)) candidates.push({ sender: key, ...p });
    for (const [key, e] of this.evicted) {
      if (e.groupId !== groupId || !senders.has(e.sender)) continue;
      // Its Welcome was pushed out of the table: taken again from the relays.
      this.evicted.delete(key);
      this.log.log("[MessageSync] Fetching again a Welcome pushed out of the parked table:", groupId);
      this.fetchAgain(e.sender, e.id);
    }
    // Welcomes for the id still waiting in the queue (a start's backlog) are
    // weighed now too: joining one first would use up the key package the
    // others were made with.
    for (const waiting of this.queue.waitingEvents()) {
      const w = this.waitingWelcome(waiting, groupId);
      if (w && senders.has(w.sender) && !candidates.some((c) => c.sender === w.sender)) candidates.push(w);
    }
    if (candidates.length === 0) return false;
    for (const c of candidates) if (this.parked.get(c.sender)?.event === c.event) this.parked.delete(c.sender);
    try {
      if (await this.isContested(groupId)) {
        for (const c of candidates) this.markHandled(c.event);
        return false;
      }
      const fresh: typeof candidates = [];
      for (const c of candidates) {
        const newer = await this.isNewerMark("welcome", groupId, c.event);
        if (newer === null) {
          // Not lost: once the marks can be read it comes again, for the conversation made now.
          this.log.warn("[MessageSync] Parked Welcome left for later, the marks cannot be read:", groupId);
          this.leaveForLater(c.event, privateKey);
          continue;
        }
        if (!newer) this.markHandled(c.event);
        else fresh.push(c);
      }
      let chosen = fresh[0];
      if (fresh.length > 1) {
        const pick = await this.decideContest(groupId, fresh, listed, false);
        if (pick === "later") {
          // The trials could not be written: weighed again shortly, nothing is lost.
          for (const c of fresh) this.leaveForLater(c.event, privateKey);
          return false;
        }
        if (pick === "none") {
          for (const c of fresh) this.markHandled(c.event);
          return false;
        }
        if (pick === "contested") {
          for (const c of fresh) this.markHandled(c.event);
          await this.markContested(groupId, fresh.map((c) => c.sender));
          return false;
        }
        chosen = pick as (typeof fresh)[number];
        for (const c of fresh) if (c !== chosen) this.markHandled(c.event);
      }
      if (!chosen) return false;
      const { event, welcome } = chosen;
      this.log.log("[MessageSync] Processing parked MLS Welcome for group:", groupId);
      const result = await this.deps.membership.processWelcome(groupId, welcome, { replaceActiveGroup: true });
      if (!result.success) {
        this.log.warn("[MessageSync] Failed to process Welcome:", result.error);
        if (!(result.error ?? "").includes(NOT_INITIALIZED_MARK)) this.markHandled(event);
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

  private async isContested(groupId: string): Promise<boolean> {
    const contested = (await this.deps.marks?.isContested?.(groupId)) === true;
    if (contested) this.log.warn("[MessageSync] Not joining a Welcome for a contested group id:", groupId);
    return contested;
  }

  private async markContested(groupId: string, senders: string[]): Promise<void> {
    this.log.error(
      "[MessageSync] Group id contested: Welcomes from",
      senders.map((k) => k.slice(0, 8)).join(" and "),
      "each make a group holding every listed member; joining neither, the conversation stays without end-to-end encryption:",
      groupId,
    );
    await this.deps.marks?.markContested?.(groupId);
  }

  /**
   * How many members each Welcome's group holds, tried one after another on
   * the state as it is now, which is put back afterwards; with `current`, the
   * group held now counts as one more candidate (first). A group that holds
   * at least `listed` members (every one the conversation names) wins over
   * one that does not; of several that do, none wins ("contested"); when
   * none does, the one holding most wins, alone. A Welcome that cannot be
   * joined counts for nothing ("none" when no candidate can); "later" when
   * the trials could not be written. Without trial joins (a service that
   * cannot run them), the group held now stays, else the first is taken.
   */
  private async decideContest<C extends { welcome: string }>(
    groupId: string,
    candidates: C[],
    listed: number,
    current: boolean,
  ): Promise<C | "current" | "contested" | "none" | "later"> {
    // Without trial joins the group held now stays; of parked ones the first is taken.
    const fallback = current ? "current" : candidates[0];
    if (!this.deps.mls.runExclusive) return fallback;
    const counts = await this.deps.mls.runExclusive(async (ops): Promise<number[] | null | undefined> => {
      if (typeof ops.saveState !== "function" || typeof ops.joinGroup !== "function") return undefined;
      const saved = await ops.saveState();
      if (!saved.success || !saved.data) return null;
      const out: number[] = [];
      if (current) out.push((await ops.getGroupMemberCount(groupId)).data ?? 0);
      for (const c of candidates) {
        await ops.loadState(saved.data);
        if (await ops.hasGroup(groupId)) await ops.removeGroup(groupId);
        const joined = await ops.joinGroup(groupId, c.welcome);
        if (joined.success) out.push((await ops.getGroupMemberCount(groupId)).data ?? 0);
        else out.push((joined.error ?? "").includes("Failed to save MLS state") ? -2 : -1);
      }
      await ops.loadState(saved.data);
      await ops.persistState();
      return out;
    });
    if (counts === undefined) return fallback;
    if (!counts || counts.includes(-2)) return "later";
    const all: (C | "current")[] = current ? ["current", ...candidates] : [...candidates];
    this.log.log("[MessageSync] Welcomes from several senders for:", groupId, "members:", counts.join(", "), "listed:", listed);
    const joinable = all.map((c, i) => ({ c, n: counts[i] })).filter((x) => x.n > 0);
    if (joinable.length === 0) return "none";
    if (joinable.length === 1) return joinable[0].c;
    const full = joinable.filter((x) => x.n >= listed);
    if (full.length === 1) return full[0].c;
    if (full.length > 1) return "contested";
    const most = Math.max(...joinable.map((x) => x.n));
    const best = joinable.filter((x) => x.n === most);
    return best.length === 1 ? best[0].c : "contested";
  }

  private markHandled(event: IncomingEvent, result?: ServiceResult<unknown>): void {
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
   * one of its members (which member's group is taken is decided by what
   * the groups hold, see `groupWelcomeWins`).
   */
  private async isWelcomeSenderAllowed(conversation: Group, sender: string): Promise<boolean> {
    if (!conversation.is_group) return sameKey(conversation.recipient_pubkey, sender);
    const members = await this.memberRoles(conversation.id);
    return members.some((m) => sameKey(m.key, sender));
  }

  /**
   * A Welcome for a group conversation from another sender than the one
   * whose group is held now contests the id: it is taken only when its group
   * holds every member the conversation lists and the current one does not.
   * When both do, neither stays: the group is removed, the id recorded as
   * contested, and the log says why. Sender-chosen times decide nothing.
   */
  private async groupWelcomeWins(conversation: Group, event: IncomingEvent, welcome: string): Promise<boolean | "later"> {
    const groupId = conversation.id;
    if (await this.isContested(groupId)) return false;
    if (!(await this.deps.mls.hasGroup(groupId))) return true;
    const members = await this.memberRoles(groupId);
    const from = await this.deps.marks?.welcomeSender(groupId);
    // A group joined before its Welcome's sender was recorded is the admin's.
    const holder = from ?? members.find((m) => m.role === "admin")?.key;
    if (holder && sameKey(holder, event.pubkey)) return true;
    const pick = await this.decideContest(groupId, [{ welcome }], members.length, true);
    if (pick === "later") return "later";
    if (pick === "current" || pick === "none") {
      this.log.warn(
        "[MessageSync] Ignoring a second sender's Welcome whose group holds fewer of the listed members:",
        groupId,
        "from:",
        event.pubkey.slice(0, 8),
      );
      return false;
    }
    if (pick === "contested") {
      await this.markContested(groupId, [holder ?? "unknown", event.pubkey.toLowerCase()]);
      const run = this.deps.mls.runExclusive;
      if (run) await run.call(this.deps.mls, (ops) => ops.removeGroup(groupId));
      return false;
    }
    this.log.warn("[MessageSync] A second sender's Welcome holds every listed member, the group held did not; taking it:", groupId);
    return true;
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
        this.log.log("[MessageSync] Welcome already processed, skipping:", (event.id as string).slice(0, 8));
        return;
      }

      // Without a conversation the Welcome waits for the sender's first message.
      const conversation = await this.deps.db.dbGetGroup(groupId);
      if (!conversation) {
        this.parkWelcome(groupId, welcome, event);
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

      if (conversation.is_group && !(await this.deps.mls.hasGroup(groupId))) {
        // Without a group yet, this Welcome is weighed with any other sender's
        // for the id still waiting, as for a conversation a first message makes.
        const members = await this.memberRoles(groupId);
        const sender = event.pubkey.toLowerCase();
        const before = this.parked.get(sender);
        this.parked.set(sender, { groupId, welcome, event });
        const joined = await this.joinParkedWelcomes(groupId, members.map((m) => m.key), members.length, privateKey);
        // The sender's Welcome parked for another conversation stays parked.
        if (before && before.groupId !== groupId && !this.parked.has(sender)) this.parked.set(sender, before);
        if (joined) await this.reprocessPending(groupId);
        return;
      }
      if (conversation.is_group) {
        const wins = await this.groupWelcomeWins(conversation, event, welcome);
        if (wins === "later") {
          this.leaveForLater(event, privateKey);
          return;
        }
        if (!wins) {
          this.markHandled(event);
          return;
        }
      }

      this.log.log("[MessageSync] Processing MLS Welcome for group:", groupId);
      const result = await this.deps.membership.processWelcome(groupId, welcome, { replaceActiveGroup: true });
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
