// The MLS service: the front-end's only road to the compiled MLS module. It
// loads the module once, gives every answer one result shape, refuses
// state-changing operations until a state exists, and keeps the state
// durable by writing the module's whole snapshot into the storage backend
// after every change. The one exception are the decryptions of waiting
// incoming messages (`decryptMessageDeferred`): message sync stores their
// rows first and then has one write take a whole batch of them
// (`writeDeferred`); any other change's write takes them too.
//
// Every call that changes the module's state runs as one job of a single
// ordered queue. Writes of the snapshot go out in the order they were asked
// for, each holding every change made before it began, each beginning once
// the one before it is in the store's hands (`PlannedWrite`: at the vault,
// as soon as the vault holds it, so that writes meeting a vault that waits
// for a file header share that header); a write asked for while another is
// under way is shared by every change made until it begins. Every caller
// gets its answer only after a write that holds its change (a message is
// sent only after the state that produced it is saved),
// except a new group's creation, from which nothing has been sent yet, and
// the deferred operations, whose callers wait for such a write themselves
// before anything leaves: an encryption whose ciphertext is saved with the
// outbox record in one write (`writeWith`), a key package made ahead.
//
// A change that is undone when its write fails (an add, a join) and a
// multi-step sequence run with `runExclusive` hold the queue until their
// writes are done, so no later change exists that the undo could take away.
// A change that is never undone (a key package made, a message encrypted or
// decrypted, a group removed or created) lets the next job run while its
// write is under way: a later change's snapshot holds it, and whatever a later
// job restores was taken after it.
import type { DecryptResult, MlsModule, MlsResult } from "./mlsModule";
import type { StorageBackend } from "./storage";
import { logger as defaultLogger, type Logger } from "../vault/logger";

export type { DecryptResult, MlsModule, MlsResult };

/** The normalised result of the service and of the membership operations. */
export interface ServiceResult<T = unknown> {
  success: boolean;
  data?: T;
  error?: string;
}

/** What `add_member` and `add_members_batch` answer, parsed. */
export interface AddResult {
  welcome: string;
  commit: string;
}

export const MLS_STATE_KEY = "zelvor_mls_state";
/** Where a stored snapshot that failed to load is kept before a fresh state is made. */
export const MLS_STATE_BACKUP_KEY = "zelvor_mls_state_unreadable";
export const NOT_INITIALIZED = "MLS not initialized. Call initialize() first.";
export const NO_STORAGE_BACKEND = "No storage backend for the MLS state";
export const REMOVE_GROUP_UNSUPPORTED = "This MLS module cannot remove groups; update the MLS module";

// A group made again under its id leaves the group it replaces for reading
// only, under a key of the state that no group id from outside can take:
// what members wrote in it before the new group reached them still reads.
// One per id; the next re-creation replaces it.
const PREVIOUS_SUFFIX = "#previous";

/** The key of the state under which the group `groupId` replaced is kept for reading. */
export function previousGroupKey(groupId: string): string {
  return groupId + PREVIOUS_SUFFIX;
}

/** An id that names a group kept for reading: never made, joined or looked into from outside. */
export function isReservedGroupKey(groupId: string): boolean {
  return groupId.includes(PREVIOUS_SUFFIX);
}

const RESERVED_GROUP_ID = "Reserved group id";
/** How the failure of a change begins when the change was made but its state could not be written. */
export const STATE_WRITE_FAILED = "Failed to save MLS state";

/** Whether a failure is one of writing the state (a full disk, a vault that refused the save): it may pass. */
export function isStateWriteFailure(error: string | undefined): boolean {
  return typeof error === "string" && error.startsWith(STATE_WRITE_FAILED);
}

/** Gives the value when it is a result record; anything else becomes a failure. */
export function normalizeMlsResult(value: unknown): MlsResult {
  if (value !== null && typeof value === "object" && typeof (value as { success?: unknown }).success === "boolean") {
    return value as MlsResult;
  }
  return { success: false, data: undefined, error: "Invalid result format" };
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** The operations on the MLS state; `runExclusive` hands a job the same set, run without queueing. */
export interface MlsOperations {
  isInitialized(): Promise<boolean>;
  hasGroup(groupId: string): Promise<boolean>;
  getGroupEpoch(groupId: string): Promise<ServiceResult<number>>;
  getGroupMemberCount(groupId: string): Promise<ServiceResult<number>>;
  /** The members' identities (lower-case hex) in leaf order: the group's creator first. */
  getGroupMembers(groupId: string): Promise<ServiceResult<string[]>>;
  /**
   * The members (as `getGroupMembers`) of the group a Welcome would give,
   * read from a join that is undone at once: the stored state is never
   * written and the state in memory is as before.
   */
  peekWelcome(groupId: string, welcome: string): Promise<ServiceResult<string[]>>;
  saveState(): Promise<MlsResult>;
  /** Replaces the whole state; writes nothing. */
  loadState(snapshot: string): Promise<MlsResult>;
  generateKeyPackage(): Promise<MlsResult>;
  /**
   * `generateKeyPackage` without a write of its own: the next write of the
   * state holds it (that of `writeDeferred`, or of any other change).
   * `saved` completes with true once a write holding it completed, asking
   * for one when none did; false when that write failed (the key package
   * stays for the next write then). A key package is published only once
   * `saved` said true.
   */
  generateKeyPackageDeferred(): Promise<{ result: MlsResult; saved: () => Promise<boolean> }>;
  /**
   * `encryptMessage` without a write of its own, for a sender that saves
   * what it makes of the ciphertext by `writeWith`: the ciphertext never
   * leaves before a write that holds its state completed. Another change's
   * write holds it too.
   */
  encryptMessageDeferred(groupId: string, plaintext: string): Promise<MlsResult>;
  /**
   * Writes the state and the record `key` of the same store in one write,
   * the state first: `value` is taken at the moment the state's snapshot
   * is, so whatever the record holds that came of the state (ciphertexts
   * and what wraps them) is held by the state written with it. Shared by
   * the changes and the other records asked for until the write begins;
   * true once it completed. `handedOver` is called (once) when a later
   * write may begin: when the store holds this one, or at its end.
   */
  writeWith(key: string, value: () => string, handedOver?: () => void): Promise<boolean>;
  /** Makes a group; the next write holds it (see the write queue above). */
  createGroup(groupId: string): Promise<MlsResult>;
  addMember(groupId: string, keyPackage: string): Promise<ServiceResult<AddResult>>;
  addMembersBatch(groupId: string, keyPackages: readonly string[]): Promise<ServiceResult<AddResult>>;
  joinGroup(groupId: string, welcome: string): Promise<MlsResult>;
  /**
   * Joins by a Welcome in place of the group held under the id (kept for
   * reading first when `keepHeld`), in one write of the state: the stored
   * state holds the group held until it holds the joined one. A failed
   * join or write leaves the state as it was.
   */
  joinReplacing(groupId: string, welcome: string, keepHeld: boolean): Promise<MlsResult>;
  encryptMessage(groupId: string, plaintext: string): Promise<MlsResult>;
  /**
   * `data` the plaintext, `sender` the hex of the sending member's credential
   * identity. With `expectedSender` (a public key in hex), another member's
   * message fails and leaves the group's keys unused.
   */
  decryptMessage(groupId: string, ciphertext: string, expectedSender?: string): Promise<DecryptResult>;
  /**
   * `decryptMessage` without the write of the state: the keys it used stay
   * in the stored state until the next write, that of `writeDeferred` or of
   * any other change. The caller stores what it read before that write, so
   * that a message whose key left the stored state is never a message that
   * is not stored.
   */
  decryptMessageDeferred(groupId: string, ciphertext: string, expectedSender?: string): Promise<DecryptResult>;
  /**
   * Writes the state when a deferred decryption changed it since the last
   * write; completes normally even when the write fails (the next write
   * takes the change then).
   */
  writeDeferred(): Promise<void>;
  removeGroup(groupId: string): Promise<MlsResult>;
  /**
   * Keeps the group `groupId` holds now for reading under
   * `previousGroupKey(groupId)`, replacing the one kept there before; then
   * writes the state. Called before the group is made again.
   */
  keepPrevious(groupId: string): Promise<ServiceResult<void>>;
  exportGroupSecret(groupId: string, label: string, context: Uint8Array, length: number): Promise<MlsResult>;
  /**
   * Puts one group back as `snapshot` (an earlier `saveState`) held it, or
   * removes it when that snapshot had none, leaving every other group, the
   * credential and the key packages as they are now; then writes the state.
   */
  restoreGroup(groupId: string, snapshot: string): Promise<ServiceResult<void>>;
  /** Writes the current snapshot; completes normally even when the write fails. */
  persistState(): Promise<void>;
}

export interface MlsService extends MlsOperations {
  readonly initialized: boolean;
  initialize(identity: Uint8Array): Promise<MlsResult>;
  checkInitialized(): void;
  /** Runs a sequence of operations as one job of the write queue. */
  runExclusive<T>(job: (ops: MlsOperations) => Promise<T>): Promise<T>;
  setStorageBackend(backend: StorageBackend): void;
  getStorageBackend(): StorageBackend;
  loadMlsModule(): Promise<MlsModule>;
}

export interface MlsServiceDeps {
  /** Loads and starts a module; called once per service. */
  loadModule: () => Promise<MlsModule>;
  /** The backend the slot holds until `setStorageBackend`; without it, none (reads and writes fail). */
  storage?: () => StorageBackend;
  logger?: Logger;
}

interface WriteOutcome {
  ok: boolean;
  error?: string;
}

/**
 * A write of the state asked for. The next write begins once this one is in
 * the store's hands: at a store that keeps its writes in order and says so
 * (the vault, which has every save asked for while one waits share its
 * write), as soon as it holds the records; else once this one completed.
 * A write holding a change that is undone when it fails (`untilDone`), or
 * asked for inside a job of `runExclusive`, is in hand only once it
 * completed: no later write may hold what the undo takes away.
 */
interface PlannedWrite {
  done: Promise<WriteOutcome>;
  handedOver: Promise<void>;
  untilDone: boolean;
}

type Snapshot = { serialized_groups?: [string, number[]][]; [key: string]: unknown };

export function createMlsService(deps: MlsServiceDeps): MlsService {
  const log = deps.logger ?? defaultLogger;
  let installed: StorageBackend | null = null;
  let modulePromise: Promise<MlsModule> | null = null;
  let initialized = false;
  let initializing: Promise<MlsResult> | null = null;
  let queue: Promise<unknown> = Promise.resolve();
  // The last write asked for, and the one asked for that has not begun.
  let lastWrite: Promise<unknown> = Promise.resolve();
  let nextWrite: PlannedWrite | null = null;
  // When the next write may begin: once the last one is in the store's
  // hands (see `PlannedWrite`).
  let lastHandover: Promise<unknown> = Promise.resolve();
  /** A deferred decryption changed the state and no write has taken it since. */
  let unwritten = false;
  // Deferred changes whose saving someone waits for (key packages made
  // ahead), counted; the count the last completed write holds.
  let deferredMade = 0;
  let deferredSaved = 0;

  const missingBackend: StorageBackend = {
    getItem: () => Promise.reject(new Error(NO_STORAGE_BACKEND)),
    setItem: () => Promise.reject(new Error(NO_STORAGE_BACKEND)),
    removeItem: () => Promise.reject(new Error(NO_STORAGE_BACKEND)),
  };

  function getStorageBackend(): StorageBackend {
    return installed ?? deps.storage?.() ?? missingBackend;
  }

  function loadMlsModule(): Promise<MlsModule> {
    // One load per service; a failed load stays failed.
    if (!modulePromise) modulePromise = Promise.resolve().then(() => deps.loadModule());
    return modulePromise;
  }

  function enqueue<T>(job: () => Promise<T>): Promise<T> {
    const run = queue.then(job, job);
    queue = run.catch(() => undefined);
    return run;
  }
  const direct = <T>(job: () => Promise<T>): Promise<T> => job();

  function checkInitialized(): void {
    if (!initialized) throw new Error(NOT_INITIALIZED);
  }

  // A job of `runExclusive` that decrypted without writing has not stored
  // the rows of what it read yet: a write asked for earlier that would begin
  // now waits for the job's end. Its snapshot would lack the keys the job
  // used while their messages are not stored, and a run ending before the
  // rows are (or a row refused for a full disk) would leave those messages
  // unreadable for good.
  let exclusiveJobs = 0;
  let rowsPending: { done: Promise<void>; release: () => void } | null = null;

  function holdWrites(): void {
    if (rowsPending) return;
    let release!: () => void;
    const done = new Promise<void>((r) => (release = r));
    rowsPending = { done, release };
  }

  function releaseWrites(): void {
    const held = rowsPending;
    rowsPending = null;
    held?.release();
  }

  // Records of the store written with the next write of the state, by key.
  let riders = new Map<string, () => string>();

  /** Snapshot now and write it whole, with the records that ride along; never throws. */
  async function writeSnapshot(
    m: MlsModule,
    along: Map<string, () => string>,
    handedOver?: () => void,
  ): Promise<WriteOutcome> {
    try {
      // The snapshot holds every change made until now, deferred decryptions
      // among them; one made while it is being written needs the next write.
      const deferred = unwritten;
      unwritten = false;
      const holds = deferredMade;
      const snap = normalizeMlsResult(m.save_state());
      if (!snap.success || !snap.data) {
        if (deferred) unwritten = true;
        log.error("[MLS DEBUG] Failed to save state:", snap.error);
        return { ok: false, error: snap.error ?? "Empty snapshot" };
      }
      try {
        // Taken right after the snapshot: nothing changes the state in between.
        const records: [string, string][] = [[MLS_STATE_KEY, snap.data]];
        for (const [key, value] of along) records.push([key, value()]);
        const backend = getStorageBackend();
        if (handedOver && backend.setItems) await backend.setItems(records, handedOver);
        else if (records.length === 1) await backend.setItem(MLS_STATE_KEY, snap.data);
        else if (backend.setItems) await backend.setItems(records);
        else for (const [key, value] of records) await backend.setItem(key, value);
      } catch (error) {
        if (deferred) unwritten = true;
        throw error;
      }
      deferredSaved = Math.max(deferredSaved, holds);
      log.log("[MLS DEBUG] State persisted, size:", snap.data.length, "chars");
      return { ok: true };
    } catch (error) {
      log.error("[MLS] Failed to auto-persist state:", error);
      return { ok: false, error: errorText(error) };
    }
  }

  /**
   * A write that begins after every write asked for earlier and holds every
   * change made until it begins; never fails.
   */
  function requestWrite(m: MlsModule, along?: [string, () => string]): Promise<WriteOutcome> {
    return planWrite(m, along, true).done;
  }

  /**
   * `requestWrite`, whose write a later one may follow into the store before
   * it completed unless `untilDone` (see `PlannedWrite`).
   */
  function planWrite(m: MlsModule, along: [string, () => string] | undefined, untilDone: boolean): PlannedWrite {
    // Asked for by the job itself: what it decrypted may be written now.
    if (exclusiveJobs > 0) releaseWrites();
    if (along) riders.set(along[0], along[1]);
    const held = untilDone || exclusiveJobs > 0;
    if (nextWrite) {
      if (held) nextWrite.untilDone = true;
      return nextWrite;
    }
    let handOver!: () => void;
    const planned: PlannedWrite = {
      done: undefined as unknown as Promise<WriteOutcome>,
      handedOver: new Promise<void>((r) => (handOver = r)),
      untilDone: held,
    };
    planned.done = lastHandover
      .then(async () => {
        while (rowsPending) await rowsPending.done;
        // From here on a change needs a write of its own: the snapshot is taken now.
        if (nextWrite === planned) nextWrite = null;
        const taken = riders;
        riders = new Map();
        return writeSnapshot(m, taken, planned.untilDone ? undefined : handOver);
      })
      .finally(() => handOver());
    nextWrite = planned;
    lastWrite = planned.done;
    lastHandover = planned.handedOver;
    return planned;
  }

  /**
   * Runs a change whose loss would leave the stored state behind the page's
   * (members added, a group joined): when the write fails,
   * the state goes back to what it was before and the caller sees a failure.
   */
  async function guardedChange<R extends ServiceResult<unknown>>(
    m: MlsModule,
    change: () => R,
    succeeded: (r: R) => boolean,
  ): Promise<R | ServiceResult<never>> {
    const before = normalizeMlsResult(m.save_state());
    const result = change();
    if (!succeeded(result)) return result;
    const written = await requestWrite(m);
    if (written.ok) return result;
    if (before.success && before.data) {
      const back = normalizeMlsResult(m.load_state(before.data));
      if (!back.success) log.error("[MLS] Failed to undo a change whose state was not saved:", back.error);
    }
    return { success: false, error: STATE_WRITE_FAILED + ": " + written.error };
  }

  /** Puts the group held under `groupId` under its previous-group key too, in memory only. */
  function keepHeldInMemory(m: MlsModule, groupId: string): ServiceResult<void> {
    const now = normalizeMlsResult(m.save_state());
    if (!now.success || !now.data) return { success: false, error: now.error ?? "Empty snapshot" };
    let merged: string;
    try {
      const current = JSON.parse(now.data) as Snapshot;
      const groups = current.serialized_groups ?? [];
      const held = groups.find((p) => p[0] === groupId);
      if (!held) return { success: false, error: "Group not in the snapshot" };
      const key = previousGroupKey(groupId);
      current.serialized_groups = [...groups.filter((p) => p[0] !== key), [key, held[1]]];
      merged = JSON.stringify(current);
    } catch (error) {
      return { success: false, error: "Invalid snapshot: " + errorText(error) };
    }
    const loaded = normalizeMlsResult(m.load_state(merged));
    return loaded.success ? { success: true } : { success: false, error: loaded.error };
  }

  function operations(run: <T>(job: () => Promise<T>) => Promise<T>): MlsOperations {
    // A change that is never undone: its job ends once the write is asked
    // for; the caller's answer waits for the write.
    const unguarded = async <R>(job: () => Promise<{ result: R; written?: Promise<unknown> }>): Promise<R> => {
      const { result, written } = await run(job);
      await written;
      return result;
    };
    // A change whose answer is handed out only once a write holds it: a
    // failed write answers a failure (the change stays for the next write).
    const saved = async (job: () => Promise<{ result: MlsResult; written?: Promise<WriteOutcome> }>): Promise<MlsResult> => {
      const { result, written } = await run(job);
      const outcome = await written;
      if (outcome && !outcome.ok) return { success: false, data: undefined, error: STATE_WRITE_FAILED + ": " + outcome.error };
      return result;
    };
    // A plain change: call the module and, on success, write the state.
    const change = (call: (m: MlsModule) => unknown, test: boolean) =>
      unguarded(async () => {
        const m = await loadMlsModule();
        if (test) checkInitialized();
        const result = normalizeMlsResult(call(m));
        return { result, written: result.success ? requestWrite(m) : undefined };
      });

    const counter = async (groupId: string, call: (m: MlsModule) => unknown): Promise<ServiceResult<number>> => {
      const m = await loadMlsModule();
      const r = normalizeMlsResult(call(m));
      if (r.success && typeof r.data === "string" && r.data !== "") {
        const value = parseInt(r.data, 10);
        if (!Number.isNaN(value)) return { success: true, data: value };
      }
      return { success: false, error: r.success ? "Invalid counter for group " + groupId : r.error };
    };

    const add = (groupId: string, call: (m: MlsModule) => unknown, parseError: string) =>
      run(async (): Promise<ServiceResult<AddResult>> => {
        const m = await loadMlsModule();
        checkInitialized();
        const result = await guardedChange(
          m,
          () => normalizeMlsResult(call(m)),
          (r) => r.success && !!r.data,
        );
        if (!result.success || !("data" in result) || !result.data) {
          return { success: false, error: result.error };
        }
        try {
          const parsed = JSON.parse(result.data as string) as AddResult;
          if (typeof parsed?.welcome !== "string" || typeof parsed?.commit !== "string") throw new Error("shape");
          return { success: true, data: { welcome: parsed.welcome, commit: parsed.commit } };
        } catch {
          return { success: false, error: parseError };
        }
      });

    return {
      async isInitialized() {
        const m = await loadMlsModule();
        return m.is_initialized();
      },
      async hasGroup(groupId) {
        const m = await loadMlsModule();
        return m.has_group(groupId);
      },
      getGroupEpoch: (groupId) => counter(groupId, (m) => m.get_group_epoch(groupId)),
      getGroupMemberCount: (groupId) => counter(groupId, (m) => m.get_group_member_count(groupId)),
      async getGroupMembers(groupId) {
        const m = await loadMlsModule();
        if (typeof m.get_group_members !== "function") return { success: false, error: "This MLS module cannot list members" };
        const r = normalizeMlsResult(m.get_group_members(groupId));
        if (!r.success || typeof r.data !== "string") return { success: false, error: r.error ?? "No member list" };
        try {
          const list: unknown = JSON.parse(r.data);
          if (Array.isArray(list) && list.every((k) => typeof k === "string")) {
            return { success: true, data: list.map((k) => (k as string).toLowerCase()) };
          }
        } catch {
          // falls through
        }
        return { success: false, error: "Invalid member list for group " + groupId };
      },
      peekWelcome: (groupId, welcome) =>
        run(async (): Promise<ServiceResult<string[]>> => {
          const m = await loadMlsModule();
          checkInitialized();
          if (typeof m.get_group_members !== "function" || m.has_group(groupId) || isReservedGroupKey(groupId)) return { success: false, error: "Cannot look into this Welcome" };
          const saved = normalizeMlsResult(m.save_state());
          if (!saved.success || typeof saved.data !== "string") return { success: false, error: saved.error ?? "No state" };
          const joined = normalizeMlsResult(m.process_welcome(groupId, welcome));
          const listed = joined.success ? normalizeMlsResult(m.get_group_members(groupId)) : joined;
          // The state in memory goes back to what it was, also after a failed join.
          const back = normalizeMlsResult(m.load_state(saved.data));
          if (!back.success) {
            log.error("[MlsService] Failed to undo a trial join:", back.error);
            if (m.has_group(groupId)) m.remove_group(groupId);
          }
          if (!joined.success) return { success: false, error: joined.error };
          try {
            const list: unknown = listed.success && typeof listed.data === "string" ? JSON.parse(listed.data) : null;
            if (Array.isArray(list) && list.every((k) => typeof k === "string")) {
              return { success: true, data: list.map((k) => (k as string).toLowerCase()) };
            }
          } catch {
            // falls through
          }
          return { success: false, error: "No member list" };
        }),
      async saveState() {
        const m = await loadMlsModule();
        return normalizeMlsResult(m.save_state());
      },
      loadState: (snapshot) =>
        run(async () => {
          const m = await loadMlsModule();
          const r = normalizeMlsResult(m.load_state(snapshot));
          if (r.success) initialized = true;
          return r;
        }),
      // A key package goes out only once a write holds its private part:
      // one handed out without it could be answered with a Welcome that no
      // later run can join.
      generateKeyPackage: () =>
        saved(async () => {
          const m = await loadMlsModule();
          checkInitialized();
          log.log("[MLS DEBUG] Generating KeyPackage...");
          const r = normalizeMlsResult(m.generate_key_package());
          if (r.success) {
            log.log("[MLS DEBUG] KeyPackage generated, length:", r.data?.length ?? 0);
            return { result: r, written: requestWrite(m) };
          }
          log.error("[MLS DEBUG] KeyPackage generation failed:", r.error);
          return { result: r };
        }),
      generateKeyPackageDeferred: async () => {
        const result = await run(async () => {
          const m = await loadMlsModule();
          checkInitialized();
          const r = normalizeMlsResult(m.generate_key_package());
          if (!r.success) return { r, held: 0 };
          unwritten = true;
          return { r, held: ++deferredMade };
        });
        const held = result.held;
        const saved = async (): Promise<boolean> => {
          if (held === 0) return false;
          if (deferredSaved >= held) return true;
          // A write under way or asked for may hold it already.
          await lastWrite;
          if (deferredSaved >= held) return true;
          const { written } = await run(async () => ({ written: requestWrite(await loadMlsModule()) }));
          return (await written).ok && deferredSaved >= held;
        };
        return { result: result.r, saved };
      },
      // A new group asks for no write of its own: the next write (its add's,
      // its first message's, any other change's) holds it. Nothing has been
      // sent from it yet, and every Welcome or message from it waits for a
      // write that holds it. Lost by a crash before then, it is made again by
      // whoever opens the conversation next.
      createGroup: (groupId) =>
        run(async () => {
          const m = await loadMlsModule();
          checkInitialized();
          if (isReservedGroupKey(groupId)) return { success: false, data: undefined, error: RESERVED_GROUP_ID } as MlsResult;
          const r = normalizeMlsResult(m.create_group(groupId));
          if (r.success) unwritten = true;
          return r;
        }),
      addMember: (groupId, keyPackage) =>
        add(groupId, (m) => m.add_member(groupId, keyPackage), "Failed to parse add member result"),
      addMembersBatch: (groupId, keyPackages) =>
        add(groupId, (m) => m.add_members_batch(groupId, JSON.stringify([...keyPackages])), "Failed to parse batch add result"),
      joinGroup: (groupId, welcome) =>
        run(async () => {
          const m = await loadMlsModule();
          checkInitialized();
          if (isReservedGroupKey(groupId)) return { success: false, data: undefined, error: RESERVED_GROUP_ID } as MlsResult;
          log.log("[MlsService DEBUG] joinGroup called for:", groupId);
          log.log(
            "[MlsService DEBUG] Received Welcome Base64:",
            welcome.slice(0, 20) + "..." + welcome.slice(-20),
            "Length:",
            welcome.length,
          );
          let joined = false;
          const r = await guardedChange(
            m,
            () => {
              const x = normalizeMlsResult(m.process_welcome(groupId, welcome));
              joined = x.success;
              if (x.success) log.log("[MlsService DEBUG] joinGroup success, saving state");
              else log.error("[MlsService DEBUG] joinGroup failed:", x.error);
              return x;
            },
            (x) => x.success,
          );
          if (joined && !r.success) log.error("[MlsService DEBUG] joinGroup undone:", r.error);
          return r.success ? (r as MlsResult) : { success: false, data: undefined, error: r.error };
        }),
      joinReplacing: (groupId, welcome, keepHeld) =>
        run(async (): Promise<MlsResult> => {
          const m = await loadMlsModule();
          checkInitialized();
          if (isReservedGroupKey(groupId)) return { success: false, data: undefined, error: RESERVED_GROUP_ID } as MlsResult;
          const r = await guardedChange(
            m,
            () => {
              const before = normalizeMlsResult(m.save_state());
              const undo = (x: MlsResult): MlsResult => {
                if (before.success && before.data) {
                  const back = normalizeMlsResult(m.load_state(before.data));
                  if (!back.success) log.error("[MlsService] Failed to undo a replacing join:", back.error);
                }
                return x;
              };
              if (keepHeld && m.has_group(groupId)) {
                const kept = keepHeldInMemory(m, groupId);
                if (!kept.success) log.warn("[MlsService] The replaced group is not kept for reading:", kept.error);
              }
              if (m.has_group(groupId) && typeof (m as Partial<MlsModule>).remove_group === "function") {
                const removed = normalizeMlsResult(m.remove_group(groupId));
                if (!removed.success) log.warn("[MlsService] Failed to remove the group held, the join might fail:", removed.error);
              }
              const joined = normalizeMlsResult(m.process_welcome(groupId, welcome));
              if (!joined.success) log.error("[MlsService] Replacing join failed:", joined.error);
              return joined.success ? joined : undo(joined);
            },
            (x) => x.success,
          );
          return r.success ? (r as MlsResult) : { success: false, data: undefined, error: r.error };
        }),
      // A ciphertext leaves only with the state that made it saved: one
      // handed out before a failed write would be made again, with the same
      // message key, by the next start from the older stored state.
      encryptMessage: (groupId, plaintext) =>
        saved(async () => {
          const m = await loadMlsModule();
          checkInitialized();
          const r = normalizeMlsResult(m.encrypt_message(groupId, plaintext));
          return { result: r, written: r.success ? requestWrite(m) : undefined };
        }),
      encryptMessageDeferred: (groupId, plaintext) =>
        run(async () => {
          const m = await loadMlsModule();
          checkInitialized();
          const r = normalizeMlsResult(m.encrypt_message(groupId, plaintext));
          if (r.success) unwritten = true;
          return r;
        }),
      writeWith: async (key, value, handedOver) => {
        // The job ends once the write is asked for; the caller waits for it.
        // Nothing in it is undone when it fails: a later write may follow it
        // into the store.
        let told = false;
        const tell = () => {
          if (told) return;
          told = true;
          handedOver?.();
        };
        try {
          const { planned } = await run(async () => ({ planned: planWrite(await loadMlsModule(), [key, value], false) }));
          void planned.handedOver.then(tell);
          return (await planned.done).ok;
        } finally {
          tell();
        }
      },
      decryptMessage: (groupId, ciphertext, expectedSender) =>
        change(
          (m) =>
            expectedSender === undefined
              ? m.decrypt_message(groupId, ciphertext)
              : m.decrypt_message(groupId, ciphertext, expectedSender),
          false,
        ) as Promise<DecryptResult>,
      decryptMessageDeferred: (groupId, ciphertext, expectedSender) =>
        run(async () => {
          const m = await loadMlsModule();
          const r = normalizeMlsResult(
            expectedSender === undefined
              ? m.decrypt_message(groupId, ciphertext)
              : m.decrypt_message(groupId, ciphertext, expectedSender),
          );
          if (r.success) {
            unwritten = true;
            if (exclusiveJobs > 0) holdWrites();
          }
          return r as DecryptResult;
        }),
      writeDeferred: () =>
        unguarded(async () => {
          if (!unwritten) return { result: undefined };
          const m = await loadMlsModule();
          return { result: undefined, written: planWrite(m, undefined, false).done };
        }),
      removeGroup: (groupId) =>
        unguarded(async () => {
          const m = await loadMlsModule();
          if (typeof (m as Partial<MlsModule>).remove_group !== "function") {
            log.warn("[MLS] The loaded MLS module cannot remove groups");
            return { result: { success: false, data: undefined, error: REMOVE_GROUP_UNSUPPORTED } as MlsResult };
          }
          const r = normalizeMlsResult(m.remove_group(groupId));
          // Written at once, so that a restart does not bring the group back.
          return { result: r, written: r.success ? requestWrite(m) : undefined };
        }),
      keepPrevious: (groupId) =>
        run(async (): Promise<ServiceResult<void>> => {
          const m = await loadMlsModule();
          checkInitialized();
          if (isReservedGroupKey(groupId)) return { success: false, error: RESERVED_GROUP_ID };
          if (!m.has_group(groupId)) return { success: false, error: "Group not found" };
          const kept = keepHeldInMemory(m, groupId);
          if (!kept.success) return kept;
          const written = await requestWrite(m);
          return written.ok ? { success: true } : { success: false, error: STATE_WRITE_FAILED + ": " + written.error };
        }),
      async exportGroupSecret(groupId, label, context, length) {
        const m = await loadMlsModule();
        return normalizeMlsResult(m.export_group_secret(groupId, label, context, length));
      },
      restoreGroup: (groupId, snapshot) =>
        run(async (): Promise<ServiceResult<void>> => {
          const m = await loadMlsModule();
          const now = normalizeMlsResult(m.save_state());
          if (!now.success || !now.data) return { success: false, error: now.error ?? "Empty snapshot" };
          let merged: string;
          try {
            const earlier = JSON.parse(snapshot) as Snapshot;
            const current = JSON.parse(now.data) as Snapshot;
            const kept = (earlier.serialized_groups ?? []).filter((p) => p[0] === groupId);
            const others = (current.serialized_groups ?? []).filter((p) => p[0] !== groupId);
            current.serialized_groups = [...others, ...kept];
            merged = JSON.stringify(current);
          } catch (error) {
            return { success: false, error: "Invalid snapshot: " + errorText(error) };
          }
          const loaded = normalizeMlsResult(m.load_state(merged));
          if (!loaded.success) return { success: false, error: loaded.error };
          const written = await requestWrite(m);
          return written.ok ? { success: true } : { success: false, error: STATE_WRITE_FAILED + ": " + written.error };
        }),
      persistState: () =>
        unguarded(async () => {
          try {
            const m = await loadMlsModule();
            return { result: undefined, written: requestWrite(m) };
          } catch (error) {
            log.error("[MLS] Failed to auto-persist state:", error);
            return { result: undefined };
          }
        }),
    };
  }

  const queued = operations(enqueue);
  const inJob = operations(direct);

  async function initializeOnce(identity: Uint8Array): Promise<MlsResult> {
    const m = await loadMlsModule();
    // A credential that exists (loaded or made earlier) is never replaced:
    // the groups could no longer be signed for.
    if (m.is_initialized()) {
      initialized = true;
      return { success: true, data: "MLS already initialized", error: undefined };
    }
    const backend = getStorageBackend();
    const saved = await backend.getItem(MLS_STATE_KEY);
    if (typeof saved === "string" && saved !== "") {
      log.log("[MLS] Loading saved state, size:", saved.length, "chars");
      const loaded = normalizeMlsResult(m.load_state(saved));
      if (loaded.success) {
        log.log("[MLS] State loaded successfully");
        initialized = true;
        return loaded;
      }
      log.warn("[MLS] Failed to load saved state:", loaded.error);
      // Kept aside before anything replaces it; without a copy, nothing fresh is made.
      await backend.setItem(MLS_STATE_BACKUP_KEY, saved);
      log.warn("[MLS] Unreadable state kept as", MLS_STATE_BACKUP_KEY);
      await backend.removeItem(MLS_STATE_KEY);
    }
    log.log("[MLS] Initializing fresh state...");
    const fresh = normalizeMlsResult(m.init_mls(identity));
    if (!fresh.success) return fresh;
    initialized = true;
    await requestWrite(m);
    return fresh;
  }

  const service: MlsService = {
    ...queued,
    get initialized() {
      return initialized;
    },
    initialize(identity) {
      // Single flight: overlapping callers share one run; a failed run may be retried.
      if (initializing) return initializing;
      const current = enqueue(() => initializeOnce(identity));
      initializing = current;
      const clear = () => {
        if (initializing === current) initializing = null;
      };
      current.then(clear, clear);
      return current;
    },
    checkInitialized,
    runExclusive(job) {
      return enqueue(async () => {
        exclusiveJobs++;
        try {
          return await job(inJob);
        } finally {
          exclusiveJobs--;
          releaseWrites();
        }
      });
    },
    setStorageBackend(backend) {
      installed = backend;
    },
    getStorageBackend,
    loadMlsModule,
  };
  return service;
}
