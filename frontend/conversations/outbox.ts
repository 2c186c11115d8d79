// The outbox: every message the user writes leaves the device through it.
//
// A message is kept from the moment it is written: its own copy is stored in
// the database as "pending", and an entry for it goes into the outbox record
// of the vault (encrypted storage, never page storage) with the next write
// of the record, at the latest the one that holds its wraps; a start finds a
// pending copy without an entry in the database and queues it again. The entry keeps what was
// published for it: the signed gift wraps, one per recipient, made once and
// stored before any of them is published. Every later attempt, after a relay
// outage, at the next start, publishes the very same events again, so relays
// and receivers drop a repeat by its id and nobody sees a message twice.
//
// Sending goes conversation by conversation, each in the order written: a
// message is published only once the one before it in its conversation was
// taken by a relay. Attempts are made again when a relay connection opens,
// after a short backoff, and at the next start once the vault is open.
//
// The making runs ahead of the publishing: a message's encryption is asked
// for as soon as the one before it in its conversation is queued in the MLS
// service, so that a burst's encryptions share the service's state writes
// and their entries share the writes of the outbox record. A message is
// still published only once the state that encrypted it and the entry
// holding its wraps are saved. A conversation's ciphertexts go out in the
// order they were made: when a message must be made anew (its encryption
// failed, its group changed), the later ones' wraps, never published, are
// made again after it.
//
// A message whose conversation's MLS group changed since its wraps were made
// (another epoch, a group made anew) is encrypted anew in the group as it is
// now, for the recipients not yet reached; its old wraps are never published
// again. A message is given up ("Not sent") only when the relays refused its
// events, or when it could not be sent within `OUTBOX_GIVE_UP_MS`.
import { sha256 } from "@noble/hashes/sha2.js";
import { bytesToHex } from "@noble/hashes/utils.js";
import type { Event } from "nostr-tools/pure";
import type { RumorTemplate } from "../nostr/giftwrap";
import { cleanGroupName } from "../nostr/peerText";
import { RelayRefusal } from "../nostr/pool";
import { fitsOneGiftWrap } from "../nostr/wrapSize";
import { hexToBytes } from "../vault/keys";
import { logger as defaultLogger, type Logger } from "../vault/logger";
import type { DatabaseClient, Group } from "./database";
import type { ServiceResult } from "./mlsService";
import type { StorageBackend } from "./storage";

export const ZELVOR_PAYLOAD_KIND = 21000;
/** The vault record holding the outbox. */
export const OUTBOX_RECORD = "zelvor_outbox";
/** A message not taken by any relay within this time is given up and reads "Not sent". */
export const OUTBOX_GIVE_UP_MS = 24 * 60 * 60 * 1000;
/** Waits before the next attempt in a conversation after 1, 2, 3 ... failed ones. */
export const OUTBOX_RETRY_MS: readonly number[] = [1000, 2000, 4000, 8000, 15_000, 30_000];
/** Given-up ids remembered, so that a start does not queue them again. */
const FAILED_KEPT = 2000;
/** Copies sent in a page's life that the outbox remembers as sent. */
const SENT_KEPT = 2000;
const MARK_LABEL = "zelvor outbox group mark";

export interface OutboxRelays {
  /** The gift wrap of the rumor for one recipient; nothing published. */
  makeWrap(template: RumorTemplate, senderSecretKey: Uint8Array, recipient: string): Promise<Event>;
  /** Publishes a wrap made earlier; completes once a relay took it. */
  publishWrap(event: Event): Promise<void>;
  /** Calls the listener each time a relay connection opens; gives its removal. */
  onRelayOpen?(listener: (url: string) => void): () => void;
  /** Withdraws a wrap's publications still waiting for their relays: it never goes out on them. */
  withdrawWrap?(event: Event): void;
}

export interface OutboxDeps {
  db: Pick<
    DatabaseClient,
    | "dbGetUserByPubkey"
    | "dbCreateUser"
    | "dbCreateMessage"
    | "dbUpdateMessage"
    | "dbGetGroup"
    | "dbGetAllGroups"
    | "dbGetMessages"
    | "getGroupMemberPubkeys"
  >;
  mls: {
    hasGroup(groupId: string): Promise<boolean>;
    getGroupMemberCount(groupId: string): Promise<ServiceResult<number>>;
    encryptMessage(groupId: string, plaintext: string): Promise<ServiceResult<string>>;
    /**
     * With `writeWith`: an encryption whose state is written with the
     * outbox record that holds its wraps, in one write (see the MLS service).
     */
    encryptMessageDeferred?(groupId: string, plaintext: string): Promise<ServiceResult<string>>;
    writeWith?(key: string, value: () => string, handedOver?: () => void): Promise<boolean>;
    exportGroupSecret(groupId: string, label: string, context: Uint8Array, length: number): Promise<ServiceResult<string>>;
  };
  relays: OutboxRelays;
  /** Where the outbox record lives: the vault's records. */
  storage: () => StorageBackend;
  /**
   * A conversation deleted by the user: its queued messages are dropped,
   * also those written before a deletion of a conversation that came back
   * since (`writtenAt`, ms).
   */
  isDeleted?: (groupId: string, writtenAt?: number) => boolean;
  clock?: () => number;
  logger?: Logger;
  giveUpMs?: number;
  retryMs?: readonly number[];
}

export interface OutboxKeys {
  myPublicKey: string;
  privateKey: string;
}

interface StoredWrap {
  /** The recipient's key. */
  to: string;
  event: Event;
  /** A relay took it. */
  done?: boolean;
}

interface Entry {
  /** The own copy's message id. */
  id: string;
  groupId: string;
  text: string;
  /** When it was written, ms. */
  createdAt: number;
  /** The group as it was when the wraps were made: "plain", or a mark of its MLS epoch. */
  mark: string | null;
  wraps: StoredWrap[] | null;
}

interface OutboxRecord {
  v: 1;
  entries: Entry[];
  failed: string[];
}

type Attempt = "sent" | "retry" | "failed" | "dropped";

export interface Outbox {
  /** Loads the stored queue and begins sending; called once the vault is open and MLS started. */
  start(keys: OutboxKeys): Promise<void>;
  stop(): void;
  /**
   * Stores the own copy as "pending" and queues it, in the order of the
   * calls; resolves with the copy's id, and fails when it could not be stored.
   */
  send(groupId: string, text: string, myPublicKey: string): Promise<string>;
  /** The copy is still on its way (or the queue is not read yet, so that it may be). */
  isQueued(messageId: string): boolean;
  /**
   * The copy went out in this page's life: its row says so, or will once
   * the change reaches whoever reads it.
   */
  wasSent(messageId: string): boolean;
  /** Messages still queued. */
  size(): number;
  /** Completes when nothing is queued. */
  whenEmpty(): Promise<void>;
  /**
   * Completes when what can be sent now is out and its record written: at
   * once when the outbox is not sending (not started, or stopped).
   */
  whenSent(): Promise<void>;
  /** Calls the listener whenever the queue changes; gives its removal. */
  subscribe(listener: () => void): () => void;
  /**
   * The conversation was deleted: its queued messages leave the queue at
   * once, and their wraps still waiting for a relay connection never go out.
   */
  withdraw(groupId: string): void;
}

function isRecord(value: unknown): value is OutboxRecord {
  const r = value as OutboxRecord;
  return !!r && typeof r === "object" && Array.isArray(r.entries) && Array.isArray(r.failed);
}

function validEntry(e: unknown): e is Entry {
  const x = e as Entry;
  return (
    !!x &&
    typeof x.id === "string" &&
    typeof x.groupId === "string" &&
    typeof x.text === "string" &&
    typeof x.createdAt === "number" &&
    (x.wraps === null || Array.isArray(x.wraps))
  );
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** How the relays answered one publication. */
function publicationOutcome(error: unknown): "accepted" | "refused" | "unreached" {
  const errors = error instanceof AggregateError ? error.errors : [error];
  // A relay that holds the event already has it: that is a success.
  if (errors.some((e) => e instanceof RelayRefusal && /^duplicate:/i.test(e.message))) return "accepted";
  const final = (e: unknown) => e instanceof RelayRefusal && !/^(rate-limited|auth-required|error):/i.test(e.message);
  return errors.length > 0 && errors.every(final) ? "refused" : "unreached";
}

export function createOutbox(deps: OutboxDeps): Outbox {
  const { db, mls, relays } = deps;
  const log = deps.logger ?? defaultLogger;
  const clock = deps.clock ?? (() => Date.now());
  const giveUpMs = deps.giveUpMs ?? OUTBOX_GIVE_UP_MS;
  const retryMs = deps.retryMs ?? OUTBOX_RETRY_MS;
  // The MLS state and the record written together (one vault save for both).
  const jointWrites = typeof mls.encryptMessageDeferred === "function" && typeof mls.writeWith === "function";

  let entries: Entry[] = [];
  let failed: string[] = [];
  let keys: OutboxKeys | null = null;
  let loaded = false;
  let stopped = false;
  let starting: Promise<void> | null = null;
  let storeChain: Promise<unknown> = Promise.resolve();
  const listeners = new Set<() => void>();
  const running = new Map<string, Promise<void>>();
  const waiters = new Map<string, { wake: () => void; timer: ReturnType<typeof setTimeout> }>();
  const failures = new Map<string, number>();
  let emptyWaiters: (() => void)[] = [];
  let stopOpenListener: (() => void) | undefined;
  // Makings run ahead of the publication, one per entry at a time.
  const making = new Map<Entry, Promise<void>>();
  // Changes of the record, and the last one a completed write holds.
  let changes = 0;
  let savedChange = 0;
  const madeAt = new WeakMap<Entry, number>();
  // Entries whose encryption is queued (or needs none) in the current run of
  // making: only after one of these may the next one be made.
  const queuedEntries = new WeakSet<Entry>();
  let inFlight: { holds: number; write: Promise<boolean> } | null = null;

  const notify = () => {
    for (const l of [...listeners]) {
      try {
        l();
      } catch (error) {
        log.error("[Outbox] Listener failed:", errorText(error));
      }
    }
    if (entries.length === 0) {
      const waiting = emptyWaiters;
      emptyWaiters = [];
      for (const w of waiting) w();
    }
  };

  // Writes of the record in order; one asked for while another waits shares
  // it. The next begins once the last is in the store's hands (written with
  // the MLS state: as soon as the store holds it, where the store keeps its
  // writes in order), else once it completed.
  let writing: Promise<unknown> = Promise.resolve();
  let nextWrite: Promise<boolean> | null = null;
  function persist(): Promise<boolean> {
    if (nextWrite) return nextWrite;
    let handOver!: () => void;
    const handedOver = new Promise<void>((r) => (handOver = r));
    const write: Promise<boolean> = writing.then(async () => {
      if (nextWrite === write) nextWrite = null;
      let holds = changes;
      inFlight = { holds, write };
      const text = () => {
        holds = changes;
        const record: OutboxRecord = { v: 1, entries, failed };
        return JSON.stringify(record);
      };
      try {
        if (jointWrites) {
          // The MLS state goes into the same write, ahead of the record: no
          // stored wrap holds a ciphertext whose state is not stored.
          if (!(await mls.writeWith!(OUTBOX_RECORD, text, handOver))) throw new Error("the write of the MLS state and the outbox failed");
        } else {
          await deps.storage().setItem(OUTBOX_RECORD, text());
        }
        savedChange = Math.max(savedChange, holds);
        return true;
      } catch (error) {
        log.error("[Outbox] Failed to store the outbox:", errorText(error));
        return false;
      } finally {
        if (inFlight?.write === write) inFlight = null;
        handOver();
      }
    });
    nextWrite = write;
    writing = jointWrites ? handedOver : write;
    return write;
  }

  async function groupMark(groupId: string): Promise<string> {
    if (!(await mls.hasGroup(groupId))) return "plain";
    const count = await mls.getGroupMemberCount(groupId);
    if (!count.success || typeof count.data !== "number" || count.data <= 1) return "plain";
    const secret = await mls.exportGroupSecret(groupId, MARK_LABEL, new Uint8Array(0), 16);
    if (!secret.success || typeof secret.data !== "string" || secret.data === "") {
      throw new Error("the group's epoch could not be read: " + (secret.error ?? "no answer"));
    }
    return "mls:" + bytesToHex(sha256(new TextEncoder().encode(secret.data))).slice(0, 32);
  }

  async function recipientsOf(group: Group, me: string): Promise<string[]> {
    if (!group.is_group) return [group.recipient_pubkey || me];
    const mine = me.toLowerCase();
    const seen = new Set<string>();
    const out: string[] = [];
    for (const k of await db.getGroupMemberPubkeys(group.id)) {
      const low = k.toLowerCase();
      if (low === mine || seen.has(low)) continue;
      seen.add(low);
      out.push(k);
    }
    return out;
  }

  /**
   * Makes the wraps for the recipients not reached yet, in the group as it is
   * now; `queued` is called once the encryption is queued in the MLS service
   * (or none is needed), before its answer.
   */
  async function makeWraps(
    e: Entry,
    group: Group,
    mark: string,
    k: OutboxKeys,
    queued: () => void,
  ): Promise<"made" | "retry" | "too_long"> {
    const groupTags: string[][] = [];
    if (group.is_group) {
      const members = await db.getGroupMemberPubkeys(group.id);
      groupTags.push(["group_name", cleanGroupName(group.name)], ["group_members", ...members]);
    }
    let content = e.text;
    if (mark !== "plain") {
      // Written with the record that holds the wraps, before any is published.
      const encrypting = jointWrites ? mls.encryptMessageDeferred!(group.id, e.text) : mls.encryptMessage(group.id, e.text);
      queued();
      const r = await encrypting;
      if (!r.success || typeof r.data !== "string") {
        // Never sent unencrypted in a group that has someone else: tried again later.
        log.warn("[Outbox] Encryption failed, trying again later:", r.error);
        return "retry";
      }
      // A change of the group while the text was encrypted: made again in the new one.
      if ((await groupMark(group.id)) !== mark) return "retry";
      content = r.data;
    } else {
      queued();
    }
    const payload: RumorTemplate = {
      kind: ZELVOR_PAYLOAD_KIND,
      tags: [["g", group.id], ["encrypted", mark === "plain" ? "none" : "mls"], ...groupTags],
      content,
    };
    if (!fitsOneGiftWrap(payload)) return "too_long";
    const reached = new Set((e.wraps ?? []).filter((w) => w.done).map((w) => w.to.toLowerCase()));
    const kept = (e.wraps ?? []).filter((w) => w.done);
    const secret = hexToBytes(k.privateKey);
    const made: StoredWrap[] = [];
    for (const to of await recipientsOf(group, k.myPublicKey)) {
      if (reached.has(to.toLowerCase())) continue;
      made.push({ to, event: await relays.makeWrap(payload, secret, to) });
    }
    e.wraps = [...kept, ...made];
    e.mark = mark;
    madeAt.set(e, ++changes);
    return "made";
  }

  /** Completes once a write holding the entry's wraps completed; false when it failed. */
  function wrapsSaved(e: Entry): Promise<boolean> {
    const change = madeAt.get(e) ?? 0;
    if (change <= savedChange) return Promise.resolve(true);
    const held = inFlight && inFlight.holds >= change ? inFlight.write : persist();
    return held.then((ok) => ok && change <= savedChange);
  }

  const laterInGroup = (e: Entry): Entry[] => {
    const i = entries.indexOf(e);
    return i < 0 ? [] : entries.slice(i + 1).filter((x) => x.groupId === e.groupId);
  };

  /** Makes the next entry of the conversation after `e` ahead of its publication, unless under way. */
  function makeAhead(e: Entry, k: OutboxKeys): void {
    queuedEntries.add(e);
    const next = laterInGroup(e)[0];
    if (stopped || !next || making.has(next)) return;
    let signalled = false;
    const queued = () => {
      if (signalled) return;
      signalled = true;
      makeAhead(next, k);
    };
    const run = (async () => {
      try {
        if (deps.isDeleted?.(next.groupId, next.createdAt)) return;
        const group = await db.dbGetGroup(next.groupId);
        if (!group || (next.wraps !== null && next.wraps.every((w) => w.done))) return;
        if (clock() - next.createdAt > giveUpMs) return;
        const mark = await groupMark(next.groupId);
        if (next.wraps !== null && next.mark === mark) return;
        // The one before it is being made anew, or this one left the queue.
        if (!queuedEntries.has(e) || !entries.includes(next) || stopped) {
          signalled = true;
          return;
        }
        const made = await makeWraps(next, group, mark, k, queued);
        if (made === "made") void persist();
      } catch (error) {
        log.warn("[Outbox] Making a message ahead failed:", errorText(error));
      } finally {
        queued();
      }
    })().finally(() => making.delete(next));
    making.set(next, run);
  }

  /** Completes when no making of the conversation is under way. */
  async function makingsDone(groupId: string): Promise<void> {
    for (;;) {
      const under = [...making].filter(([x]) => x.groupId === groupId).map(([, p]) => p);
      if (under.length === 0) return;
      await Promise.all(under);
    }
  }

  async function attempt(e: Entry, k: OutboxKeys): Promise<Attempt> {
    await making.get(e);
    if (deps.isDeleted?.(e.groupId, e.createdAt)) return "dropped";
    const group = await db.dbGetGroup(e.groupId);
    if (!group) return "dropped";
    const finished = () => e.wraps !== null && e.wraps.every((w) => w.done);
    if (!finished()) {
      if (clock() - e.createdAt > giveUpMs) {
        log.warn("[Outbox] Message given up after", Math.round(giveUpMs / 3_600_000), "hours:", e.id);
        return "failed";
      }
      const mark = await groupMark(e.groupId);
      if (e.wraps === null || e.mark !== mark) {
        // Made anew, it comes after what the later messages were encrypted
        // with: their wraps, never published, are made again after it.
        queuedEntries.delete(e);
        for (const x of laterInGroup(e)) queuedEntries.delete(x);
        await makingsDone(e.groupId);
        for (const x of laterInGroup(e)) {
          queuedEntries.delete(x);
          if (x.wraps !== null && !x.wraps.some((w) => w.done)) {
            x.wraps = null;
            x.mark = null;
          }
        }
        const made = await makeWraps(e, group, mark, k, () => makeAhead(e, k));
        if (made === "too_long") return "failed";
        if (made === "retry") return "retry";
      } else {
        makeAhead(e, k);
      }
      // The wraps are stored before any of them is published: a later
      // attempt publishes these very events.
      if (!(await wrapsSaved(e))) return "retry";
      const waiting = e.wraps!.filter((w) => !w.done);
      const outcomes = await Promise.all(
        waiting.map((w) =>
          relays.publishWrap(w.event).then(
            () => "accepted" as const,
            (error: unknown) => {
              log.warn("[Outbox] Publication failed:", w.event.id.slice(0, 8), errorText(error));
              return publicationOutcome(error);
            },
          ),
        ),
      );
      let accepted = false;
      outcomes.forEach((o, i) => {
        if (o === "accepted") {
          waiting[i].done = true;
          accepted = true;
        }
      });
      if (!finished()) {
        // Who was reached is kept, so that a group's copy made anew goes only to the others.
        if (accepted) void persist();
        if (outcomes.some((o) => o === "unreached")) return "retry";
        // Every relay refused what is left: reached by some, it counts as sent.
        if (!e.wraps!.some((w) => w.done)) {
          log.warn("[Outbox] Every relay refused the message:", e.id);
          return "failed";
        }
      }
    }
    await db.dbUpdateMessage(e.id, null, "sent");
    return "sent";
  }

  // A sent entry leaves the record with the next write (each vault write
  // costs a save of the whole vault): until then a start finds it again and
  // publishes its same wraps, which relays and the peer drop by id.
  // The copies sent in this page's life, newest last: a view that has yet
  // to reload a row still reading "pending" shows it as sent, not as failed.
  const sentIds = new Set<string>();
  function noteSent(id: string): void {
    sentIds.delete(id);
    sentIds.add(id);
    if (sentIds.size > SENT_KEPT) sentIds.delete(sentIds.values().next().value as string);
  }

  function remove(e: Entry, asFailed: boolean): void {
    entries = entries.filter((x) => x !== e);
    if (asFailed) {
      failed = [...failed, e.id].slice(-FAILED_KEPT);
      void persist();
    }
    notify();
  }

  function wait(groupId: string, ms: number): Promise<void> {
    return new Promise((resolve) => {
      const wake = () => {
        const w = waiters.get(groupId);
        if (w) clearTimeout(w.timer);
        waiters.delete(groupId);
        resolve();
      };
      waiters.set(groupId, { wake, timer: setTimeout(wake, ms) });
    });
  }

  async function drain(groupId: string): Promise<void> {
    for (;;) {
      const k = keys;
      if (stopped || !k || !loaded) return;
      const e = entries.find((x) => x.groupId === groupId);
      if (!e) return;
      let outcome: Attempt;
      try {
        outcome = await attempt(e, k);
      } catch (error) {
        log.error("[Outbox] Send attempt failed:", errorText(error));
        outcome = "retry";
      }
      if (stopped) return;
      if (outcome === "retry") {
        const n = (failures.get(groupId) ?? 0) + 1;
        failures.set(groupId, n);
        await wait(groupId, retryMs[Math.min(n, retryMs.length) - 1]);
        continue;
      }
      failures.delete(groupId);
      if (outcome === "sent") {
        log.log("[Outbox] Message sent:", e.id);
        noteSent(e.id);
      }
      remove(e, outcome === "failed");
    }
  }

  function kick(groupId: string): void {
    const w = waiters.get(groupId);
    if (w) {
      w.wake();
      return;
    }
    if (running.has(groupId) || stopped || !keys || !loaded) return;
    const run = drain(groupId).finally(() => running.delete(groupId));
    running.set(groupId, run);
  }

  function kickAll(): void {
    for (const g of new Set(entries.map((e) => e.groupId))) kick(g);
  }

  /** The own pending copies without an entry, oldest first, and the ids of the own copies still pending. */
  async function ownPending(myPublicKey: string, known: Set<string>): Promise<{ orphans: Entry[]; pending: Set<string> }> {
    const me = await db.dbGetUserByPubkey(myPublicKey);
    const pending = new Set<string>();
    if (!me) return { orphans: [], pending };
    const since = clock() - giveUpMs;
    const found: Entry[] = [];
    for (const group of await db.dbGetAllGroups()) {
      for (const m of await db.dbGetMessages(group.id)) {
        if (m.status !== "pending" || m.author_id !== me.id) continue;
        pending.add(m.id);
        if (known.has(m.id) || m.created_at < since) continue;
        found.push({ id: m.id, groupId: group.id, text: m.content, createdAt: m.created_at, mark: null, wraps: null });
      }
    }
    return { orphans: found.sort((a, b) => a.createdAt - b.createdAt), pending };
  }

  async function load(k: OutboxKeys): Promise<void> {
    const text = await deps.storage().getItem(OUTBOX_RECORD);
    let stored: Entry[] = [];
    let storedFailed: string[] = [];
    if (typeof text === "string" && text !== "") {
      try {
        const parsed: unknown = JSON.parse(text);
        if (isRecord(parsed)) {
          stored = parsed.entries.filter(validEntry);
          storedFailed = parsed.failed.filter((x): x is string => typeof x === "string");
        }
      } catch {
        log.error("[Outbox] The stored outbox is unreadable; queued copies are found again in the database");
      }
    }
    const known = new Set([...stored.map((e) => e.id), ...entries.map((e) => e.id), ...storedFailed]);
    const { orphans, pending } = await ownPending(k.myPublicKey, known);
    const written = new Set(entries.map((e) => e.id));
    // An entry whose copy is marked sent already went out: never made anew.
    entries = [...stored.filter((e) => !written.has(e.id) && pending.has(e.id)), ...orphans, ...entries];
    failed = [...new Set([...storedFailed, ...failed])].slice(-FAILED_KEPT);
    // The copies found again are written with the next write of the record,
    // the one holding their wraps; until then the database finds them again.
    loaded = true;
  }

  const outbox: Outbox = {
    start(k) {
      keys = k;
      stopped = false;
      if (loaded) {
        kickAll();
        return Promise.resolve();
      }
      if (!starting) {
        starting = load(k).then(
          () => {
            stopOpenListener ??= relays.onRelayOpen?.(() => {
              failures.clear();
              kickAll();
            });
            notify();
            kickAll();
          },
          (error) => {
            starting = null;
            throw error;
          },
        );
      }
      return starting;
    },
    stop() {
      stopped = true;
      stopOpenListener?.();
      stopOpenListener = undefined;
      for (const w of [...waiters.values()]) w.wake();
    },
    send(groupId, text, myPublicKey) {
      const stored = storeChain.then(async () => {
        const me = (await db.dbGetUserByPubkey(myPublicKey)) ?? (await db.dbCreateUser(myPublicKey, "Me"));
        const copy = await db.dbCreateMessage(text, me.id, groupId, "pending", ZELVOR_PAYLOAD_KIND);
        const entry: Entry = { id: copy.id, groupId, text, createdAt: clock(), mark: null, wraps: null };
        entries = [...entries, entry];
        notify();
        // No write of the record for it yet: until its wraps are stored the
        // pending copy in the database is what a start finds it by, and the
        // next write, the one holding its wraps, takes the entry too.
        kick(groupId);
        // Made at once behind one whose encryption is queued already.
        const before = entries.filter((x) => x.groupId === groupId && x !== entry).pop();
        if (before && queuedEntries.has(before) && keys && loaded) makeAhead(before, keys);
        return copy.id;
      });
      storeChain = stored.catch(() => undefined);
      return stored;
    },
    isQueued: (id) => !loaded || entries.some((e) => e.id === id),
    wasSent: (id) => sentIds.has(id),
    size: () => entries.length,
    whenEmpty: () => (entries.length === 0 ? Promise.resolve() : new Promise<void>((r) => emptyWaiters.push(r))),
    async whenSent() {
      if (loaded && keys && !stopped) await outbox.whenEmpty();
      if (loaded) await persist();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    withdraw(groupId) {
      const gone = entries.filter((e) => e.groupId === groupId);
      if (gone.length === 0) return;
      entries = entries.filter((e) => e.groupId !== groupId);
      for (const e of gone) {
        for (const w of e.wraps ?? []) {
          if (w.done) continue;
          try {
            relays.withdrawWrap?.(w.event);
          } catch (error) {
            log.warn("[Outbox] Withdrawing a wrap failed:", errorText(error));
          }
        }
      }
      log.log("[Outbox] Queued messages of a deleted conversation withdrawn:", gone.length);
      void persist();
      kick(groupId);
      notify();
    },
  };
  return outbox;
}
