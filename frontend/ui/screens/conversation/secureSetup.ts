// The secure set-up of one open conversation: make sure the MLS service has
// a state, then, by the user's role, create the conversation's group and
// bring the others in, wait for a welcome, or ask the other side for a fresh
// one. One `SecureSetup` belongs to one conversation view; what it reports
// after the view has closed changes nothing.
import { hexToBytes } from "../../../vault/keys";
import type { Logger } from "../../../vault/logger";
import type { ChatDatabase, ChatMembership, ChatMls, Group, ServiceResult } from "./engine";
import { errorText } from "./engine";
import { GROUP_SETUP_MEMBER_LIMIT } from "../../../conversations/groupLimits";
import { groupAskees } from "../../../conversations/groupLifecycle";

export const WELCOME_POLL_MS = 2000;
export const MEMBER_SETTLE_READS = 10;
export const MEMBER_SETTLE_WAIT_MS = 300;
export const RESYNC_AGE_MS = 30_000;
export const INITIATE_RETRY_MS = 2000;
export const INITIATE_RETRY_RESYNC_MS = 3000;
export const INITIATE_MAX_ATTEMPTS = 11;
/** The least time between two resync requests of one conversation from this page. */
export const RESYNC_REPEAT_MS = 60_000;

/** Which way the set-up takes once it knows the conversation and the local MLS state. */
export type SetupPath =
  | "admin" // group conversation, the user is its admin: create the group when missing, add the others
  | "group-joined" // group conversation, joined already through a welcome
  | "group-wait" // group conversation, waiting for the admin's welcome
  | "deleted" // direct conversation the user deleted: nothing is set up
  | "direct-create" // direct, initiator without a local group: create it, then add the peer
  | "direct-resync" // direct, receiver of an older conversation: ask for a fresh welcome, then wait
  | "direct-wait" // direct, receiver: wait for the initiator's welcome
  | "direct-ready"; // direct, local group present: add the peer when the user initiates and is alone

export interface SetupFacts {
  isGroup: boolean;
  isAdmin: boolean;
  hasGroup: boolean;
  deleted: boolean;
  initiator: boolean;
  resync: boolean;
}

export function chooseSetupPath(f: SetupFacts): SetupPath {
  if (f.isGroup) {
    if (f.isAdmin) return "admin";
    return f.hasGroup ? "group-joined" : "group-wait";
  }
  if (f.hasGroup) return "direct-ready";
  if (f.deleted) return "deleted";
  if (f.initiator) return "direct-create";
  return f.resync ? "direct-resync" : "direct-wait";
}

/** The initiator of a direct conversation: the side whose key sorts lower; a conversation without a peer initiates. */
export function isInitiator(group: Group, myPublicKey: string, shouldInitiate: (a: string, b: string) => boolean): boolean {
  return group.recipient_pubkey ? shouldInitiate(myPublicKey, group.recipient_pubkey) : true;
}

/** A direct conversation older than RESYNC_AGE_MS counts as a resync. */
export function isResync(group: Group, now: number): boolean {
  return !!group.recipient_pubkey && !!group.created_at && now - group.created_at > RESYNC_AGE_MS;
}

/** A group conversation without the group, older than RESYNC_AGE_MS: its creator's Welcome is asked for. */
function isGroupResync(group: Group, now: number): boolean {
  return group.is_group && !!group.created_at && now - group.created_at > RESYNC_AGE_MS;
}

/**
 * When each conversation last asked its peer for a fresh welcome, for the
 * whole page: however often its views open, close or keep waiting, one
 * conversation sends at most one request per RESYNC_REPEAT_MS. Each request
 * makes a key package that stays in the MLS state and costs the peer a new
 * commit, so they are not sent faster than a welcome can come back.
 */
export class ResyncLedger {
  private readonly last = new Map<string, number>();

  /** Takes the conversation's turn at `now`; false when its last request is less than RESYNC_REPEAT_MS old. */
  claim(groupId: string, now: number): boolean {
    const previous = this.last.get(groupId);
    // A clock set back does not hold the conversation off until it catches up.
    if (previous !== undefined && now >= previous && now - previous < RESYNC_REPEAT_MS) return false;
    this.last.set(groupId, now);
    return true;
  }
}

/** The page's one ledger, shared by every conversation view. */
export const pageResyncLedger = new ResyncLedger();

/** What the set-up reports to its view. */
export interface SetupSink {
  setMlsReady(): void;
  setMemberCount(count: number): void;
  setInitiating(on: boolean): void;
}

export interface SetupDeps {
  mls: ChatMls;
  db: Pick<ChatDatabase, "getGroupMemberPubkeys" | "isGroupAdmin" | "dbGetGroup">;
  membership: Omit<ChatMembership, "markGroupAsDeleted">;
  logger: Logger;
  now?: () => number;
  /** The page's record of resync requests; the page's own when absent. */
  resyncLedger?: ResyncLedger;
}

/** A receiver's standing wish for a welcome, while its view is open. */
interface ResyncPlan {
  sk: string;
  /** The peer of a direct conversation; for a group, the members that may be its creator. */
  peer: string | string[];
  /** The user's own key is the peer: nobody can answer, so the view never asks by itself. */
  self: boolean;
  /** Requests this view has sent; each one doubles the wait before the view's next. */
  sent: number;
  /** This view's next request not before this time. */
  nextAt: number;
  inFlight: boolean;
}

/** What the view's repeating poll watches for. */
type PollGoal = "group" | "peer";

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export class SecureSetup {
  private open = true;
  private poll: ReturnType<typeof setInterval> | null = null;
  private pollBusy = false;
  private resyncPlan: ResyncPlan | null = null;

  constructor(
    private readonly deps: SetupDeps,
    private readonly group: Group,
    private readonly sink: SetupSink,
  ) {}

  /** The view closes: its welcome poll stops and nothing reaches it any more. */
  close(): void {
    this.open = false;
    this.stopPoll();
  }

  get polling(): boolean {
    return this.poll !== null;
  }

  private ready(): void {
    if (this.open) this.sink.setMlsReady();
  }
  private count(n: number): void {
    if (this.open) this.sink.setMemberCount(n);
  }
  private initiating(on: boolean): void {
    if (this.open) this.sink.setInitiating(on);
  }

  private now(): number {
    return (this.deps.now ?? Date.now)();
  }

  private get ledger(): ResyncLedger {
    return this.deps.resyncLedger ?? pageResyncLedger;
  }

  private async readCount(): Promise<number | null> {
    const r = await this.deps.mls.getGroupMemberCount(this.group.id);
    return r && r.success && typeof r.data === "number" && Number.isFinite(r.data) ? r.data : null;
  }

  private async readCountInto(): Promise<number | null> {
    const n = await this.readCount();
    if (n !== null) this.count(n);
    return n;
  }

  /** Runs the set-up; never fails (its failures are logged). */
  async start(myPublicKey: string | null, privateKey: string | null): Promise<void> {
    if (!myPublicKey || !privateKey) return;
    try {
      await this.run(myPublicKey, privateKey);
    } catch (error) {
      this.deps.logger.error("[Zelvor] MLS initialization error:", error);
    }
  }

  private async run(me: string, sk: string): Promise<void> {
    const { mls, db, membership, logger } = this.deps;
    const id = this.group.id;
    if (!(await mls.isInitialized())) {
      const r = await mls.initialize(hexToBytes(me));
      if (!r || !r.success) {
        logger.error("[Zelvor] MLS init failed:", r?.error);
        return;
      }
      logger.log("[Zelvor] MLS initialized");
    }
    const hasGroup = await mls.hasGroup(id);

    if (this.group.is_group) {
      const isAdmin = await db.isGroupAdmin(id, me);
      const path = chooseSetupPath({ isGroup: true, isAdmin, hasGroup, deleted: false, initiator: false, resync: false });
      if (path === "admin") return this.runAdmin(me, sk, hasGroup);
      if (path === "group-joined") {
        logger.log("[Zelvor] Multi-user group (receiver): already joined via Welcome");
        await this.readCountInto();
        this.ready();
        await membership.reprocessPendingMessages(id);
        return;
      }
      logger.log("[Zelvor] Multi-user group (receiver): waiting for Welcome from admin...");
      this.initiating(true);
      // A member who came after the group was made (or lost it) asks its
      // creator by a resync request once the conversation is 30 s old.
      const askees = await groupAskees(db, this.group, me);
      if (askees.length > 0) this.resyncPlan = { sk, peer: askees, self: false, sent: 0, nextAt: 0, inFlight: false };
      this.startPoll();
      return;
    }

    const now = () => this.now();
    const peer = this.group.recipient_pubkey;
    const initiator = isInitiator(this.group, me, membership.shouldInitiateChat);
    const resync = isResync(this.group, now());
    const path = chooseSetupPath({
      isGroup: false,
      isAdmin: false,
      hasGroup,
      deleted: !hasGroup && membership.isGroupDeleted(id),
      initiator,
      resync,
    });
    switch (path) {
      case "deleted":
        logger.log("[Zelvor] Skipping resync for explicitly deleted group:", id);
        return;
      case "direct-create": {
        const r = await mls.createGroup(id);
        if (!r || !r.success) {
          logger.error("[Zelvor] MLS group creation failed:", r?.error);
          return;
        }
        logger.log("[Zelvor] MLS group created (we are initiator):", id);
        if (resync) logger.log("[Zelvor] Resync detected - initiator will re-add peer");
        break;
      }
      case "direct-resync": {
        this.initiating(true);
        this.resyncPlan = this.planResync(me, sk, peer as string);
        if (this.ledger.claim(id, now())) await this.requestResync(this.resyncPlan);
        else logger.log("[Zelvor] Resync requested less than a minute ago, waiting for Welcome...");
        this.startPoll();
        return;
      }
      case "direct-wait":
        logger.log("[Zelvor] We are receiver, waiting for Welcome...");
        this.initiating(true);
        // The view stays open past the 30-second mark: its poll asks for the
        // welcome then, as an opening at that moment would.
        if (peer) this.resyncPlan = this.planResync(me, sk, peer);
        this.startPoll();
        return;
      default:
        break;
    }

    this.ready();
    const direct = await this.readCountInto();
    await membership.reprocessPendingMessages(id);
    if (peer && initiator && direct === 1) {
      const older = isResync(this.group, now());
      logger.log("[Zelvor] We are initiator, attempting to add peer... " + (older ? "(RESYNC)" : ""));
      this.attempt(0, sk, peer, resync ? INITIATE_RETRY_RESYNC_MS : INITIATE_RETRY_MS);
      // The peer may come in by another road than this view's attempts (the
      // answer to its resync request, made by message sync), also after the
      // attempts have run out: the open view watches the group for it.
      this.startPoll("peer");
    }
  }

  private planResync(me: string, sk: string, peer: string): ResyncPlan {
    return { sk, peer, self: peer.toLowerCase() === me.toLowerCase(), sent: 0, nextAt: 0, inFlight: false };
  }

  /** Sends one resync request; the caller has taken the conversation's turn in the ledger. */
  private async requestResync(plan: ResyncPlan): Promise<void> {
    const { membership, logger } = this.deps;
    plan.inFlight = true;
    plan.sent += 1;
    plan.nextAt = this.now() + RESYNC_REPEAT_MS * 2 ** (plan.sent - 1);
    logger.log("[Zelvor] Resync detected - requesting fresh Welcome from initiator");
    this.initiating(true);
    try {
      const r = await membership.requestGroupResync(plan.sk, this.group.id, plan.peer);
      if (r && r.success) logger.log("[Zelvor] Resync request sent, waiting for Welcome...");
      else logger.warn("[Zelvor] Resync request failed:", r?.error);
    } catch (error) {
      logger.warn("[Zelvor] Resync request failed:", errorText(error));
    } finally {
      plan.inFlight = false;
    }
  }

  /** A poll tick without the group: asks for a welcome when the conversation is old enough and its turn has come. */
  private resyncIfDue(): void {
    const plan = this.resyncPlan;
    if (!plan || plan.self || plan.inFlight || !this.open) return;
    const now = this.now();
    if (now < plan.nextAt || !(isResync(this.group, now) || isGroupResync(this.group, now))) return;
    if (!this.ledger.claim(this.group.id, now)) return;
    void this.requestResync(plan);
  }

  private async runAdmin(me: string, sk: string, hasGroup: boolean): Promise<void> {
    const { mls, db, membership, logger } = this.deps;
    const id = this.group.id;
    if (!hasGroup) {
      const r = await mls.createGroup(id);
      if (!r || !r.success) {
        logger.error("[Zelvor] MLS group creation failed:", r?.error);
        return;
      }
      logger.log("[Zelvor] MLS group created for multi-user group (admin):", id);
    }
    this.ready();
    const first = await this.readCountInto();

    // The member rows of a group made a moment ago may still be arriving:
    // read them until three reads of one length above 1 agree.
    let keys: string[] = [];
    let previous = 0;
    let equal = 0;
    for (let pass = 1; pass <= MEMBER_SETTLE_READS; pass++) {
      keys = await db.getGroupMemberPubkeys(id);
      logger.log("[Zelvor] DB members (attempt", pass, "):", keys.length);
      if (keys.length === previous && keys.length > 1) {
        equal += 1;
        if (equal >= 2) break;
      } else {
        equal = 0;
      }
      previous = keys.length;
      await sleep(MEMBER_SETTLE_WAIT_MS);
      // A closed view stops waiting: opening the conversation again starts over,
      // and two batch adds for one group never run side by side.
      if (!this.open) return;
    }

    const mine = me.toLowerCase();
    const others = keys.filter((k) => k.toLowerCase() !== mine);
    // A group above what one Welcome can carry can never be set up: each
    // attempt would fetch every key package and then undo the add.
    if (others.length + 1 > GROUP_SETUP_MEMBER_LIMIT) {
      logger.warn("[Zelvor] Group too large for end-to-end encryption:", others.length + 1, "members, at most", GROUP_SETUP_MEMBER_LIMIT);
      return;
    }
    if (others.length > 0 && first === 1) {
      this.initiating(true);
      try {
        const r = await membership.addMembersToGroup(sk, id, others);
        if (r && r.success) await this.readCountInto();
      } finally {
        this.initiating(false);
      }
    }
  }

  // One attempt of the initiator's chain. The chain runs on one-shot timers
  // and outlives the view; it stops early once the group holds the peer, and
  // for good once the conversation is deleted.
  private attempt(n: number, sk: string, peer: string, retryMs: number): void {
    void (async () => {
      if (n >= INITIATE_MAX_ATTEMPTS) {
        this.initiating(false);
        return;
      }
      const { membership, logger } = this.deps;
      let result: ServiceResult;
      try {
        const id = this.group.id;
        if (membership.isGroupDeleted(id) || !(await this.deps.db.dbGetGroup(id))) {
          logger.log("[Zelvor] Conversation deleted, secure chat attempts end:", id);
          this.initiating(false);
          return;
        }
        if (n > 0) {
          // A resync reply or another chain may have added the peer meanwhile.
          const count = await this.readCount();
          if (count !== null && count > 1) {
            this.count(count);
            this.initiating(false);
            return;
          }
        }
        this.initiating(true);
        result = await membership.initiateSecureChat(sk, this.group.id, peer);
      } catch (error) {
        result = { success: false, error: errorText(error) };
      }
      if (result && result.success) {
        logger.log("[Zelvor] E2EE established");
        try {
          await this.readCountInto();
        } catch (error) {
          logger.warn("[Zelvor] Member count after E2EE failed:", error);
        }
        this.initiating(false);
        return;
      }
      logger.warn("[Zelvor] Secure chat attempt", n, "failed:", result?.error);
      setTimeout(() => this.attempt(n + 1, sk, peer, retryMs), retryMs);
    })();
  }

  private stopPoll(): void {
    if (this.poll !== null) {
      clearInterval(this.poll);
      this.poll = null;
    }
  }

  /**
   * Starts the view's poll, replacing a running one; a closed view starts
   * none. It waits for the local group (a receiver's welcome poll, which also
   * sends a due resync request) or, on the initiator's side, for the group to
   * hold the peer.
   */
  startPoll(goal: PollGoal = "group"): void {
    this.stopPoll();
    if (!this.open) return;
    const timer = setInterval(() => {
      if (this.pollBusy) return;
      this.pollBusy = true;
      void (async () => {
        try {
          if (goal === "group") {
            if (!(await this.deps.mls.hasGroup(this.group.id))) {
              if (this.poll === timer) this.resyncIfDue();
              return;
            }
          } else {
            const n = await this.readCount();
            if (n === null || n <= 1) return;
          }
          if (this.poll !== timer) return; // stopped or replaced meanwhile
          this.stopPoll();
          await this.readCountInto();
          this.ready();
          this.initiating(false);
          await this.deps.membership.reprocessPendingMessages(this.group.id);
        } catch (error) {
          this.deps.logger.error("Polling error", error);
        } finally {
          this.pollBusy = false;
        }
      })();
    }, WELCOME_POLL_MS);
    this.poll = timer;
  }
}
