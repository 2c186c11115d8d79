// Chat messages as they come in: the conversation they belong to (found, or
// created by the first message), who may write to it, the decryption with the
// conversation's group (or the ciphertext kept for a later try) and the
// stored row with its sender.
import { ZelvorKind } from "../nostr/kinds";
import { cleanGroupName } from "../nostr/peerText";
import { getPublicKey } from "../vault/keys";
import type { Logger } from "../vault/logger";
import type { Group, User } from "./database";
import { errorText, sameKey, tagValue, type IncomingEvent } from "./incomingEvent";
import { adoptCreatorsList, listedCreator } from "./groupLifecycle";
import type { MembershipEvents } from "./membershipEvents";
import type { MessageSyncDeps, MessageSyncMlsJob } from "./syncDeps";
import { previousGroupKey } from "./mlsService";

export const MAX_DECRYPT_RETRIES = 3;
export const DECRYPTION_ERROR_TEXT = "[Encrypted message - decryption error]";
export const UNDECRYPTABLE_TEXT = "[Message from a previous session \u2014 unable to decrypt]";

/**
 * Most member keys taken from a message's "group_members" tag. A send to the
 * group carries every member's key in its rumor, and the rumor must stay
 * within what the seal can carry: NIP-44 takes at most 65,535 bytes, the
 * seal's JSON (its base64 payload plus about 330 bytes) has to fit, so the
 * rumor's JSON may be at most 40,960 bytes (the padded size just below the
 * next step, 49,152, which no longer fits). 256 keys take 17,152 bytes of
 * it, leaving more than 20 KB for the text's ciphertext and the name.
 */
export const GROUP_MEMBERS_LIMIT = 256;
const PUBLIC_KEY = /^[0-9a-f]{64}$/;

/** An echo of the user's own note matches the copy stored at sending when their times are this close. */
const OWN_ECHO_WINDOW_MS = 10 * 60_000;

const PERMANENT_DECRYPT_ERRORS = ["WrongEpoch", "AeadError", "UnableToDecrypt"];

/** Sub-second steps of the stored time: 1/1024 ms, exact in a double for times before the year 2109. */
const GENERATION_STEPS_PER_MS = 1024;
const GENERATION_SPAN = 1000 * GENERATION_STEPS_PER_MS;

/**
 * The stored time (ms) of a message written at `seconds` (a rumor's time,
 * whole seconds): a sender's messages of one second are shown in the order
 * written, which within one epoch is their MLS generation, so the generation
 * fills the sub-second part (the view and the store order by this time, then
 * by arrival). Earlier builds read it as the same second.
 */
export function storedTime(seconds: number, generation?: number): number {
  const base = seconds * 1000;
  if (generation === undefined || !Number.isInteger(generation) || generation < 0) return base;
  return base + (generation % GENERATION_SPAN) / GENERATION_STEPS_PER_MS;
}

export class ChatMessages {
  /** Failed decryption tries per stored message, in `reprocessPendingMessages`. */
  readonly decryptRetryCounts = new Map<string, number>();
  /** Senders of the messages stored in the batch under way, whose profiles are refreshed at its end. */
  private readonly profilesDue = new Set<string>();
  /** The user rows looked up in the batch under way, by public key (only their ids are read). */
  private readonly batchUsers = new Map<string, User>();

  constructor(
    private readonly deps: MessageSyncDeps,
    private readonly membership: MembershipEvents,
    private readonly log: Logger,
  ) {}

  async handleChatMessage(event: IncomingEvent, privateKey: string): Promise<void> {
    const { db, registry } = this.deps;
    const sender = event.pubkey;
    const encrypted = tagValue(event.tags, "encrypted") === "mls";
    const groupId = tagValue(event.tags, "g") || undefined;
    const groupName = cleanGroupName(tagValue(event.tags, "group_name"));
    const membersTag = event.tags.find((t) => t[0] === "group_members");
    const memberKeys = membersTag ? memberKeysOf(membersTag.slice(1), sender) : undefined;
    const createdAt = event.created_at && event.created_at > 0 ? event.created_at : undefined;

    // The conversation, first match wins: by id, else the one-to-one conversation with the sender.
    let conversation: Group | null = null;
    let creatorIsOwn = false;
    if (groupId) conversation = await db.dbGetGroup(groupId);
    if (!conversation && !membersTag) conversation = await db.dbFindGroupByRecipient(sender);

    if (conversation) {
      if (!(await this.isMember(conversation, sender))) {
        this.log.warn("[MessageSync] Dropping message from a non-member of:", conversation.id, "from:", sender.slice(0, 8));
        return;
      }
      if (this.isBelowWatermark(conversation.id, createdAt)) return;
      if (await this.isOwnEcho(conversation, event, privateKey, createdAt)) return;
      // A conversation its creator's Welcome opened takes the creator's name and list.
      await adoptCreatorsList(db, conversation, sender, getPublicKey(privateKey), memberKeys, groupName || undefined);
      // The peer's Welcome parked under the id its message names joins now.
      if (groupId && groupId !== conversation.id) await this.membership.joinParkedWelcome(groupId, sender, privateKey);
    } else if (groupId) {
      // A group that came with a Welcome is given its conversation only by
      // that Welcome's sender, or by a group message that names it a member.
      const owners = this.membership.parkedSenders(groupId);
      const joined = await this.deps.marks?.welcomeSender(groupId);
      if (joined && !owners.includes(joined)) owners.push(joined);
      const listed = memberKeys ?? [];
      if (owners.length > 0 && !owners.some((o) => sameKey(o, sender) || listed.includes(o))) {
        this.log.warn("[MessageSync] Dropping a first message for a group that another sender's Welcome made:", groupId, "from:", sender.slice(0, 8));
        return;
      }
      let revived = false;
      if (registry.isGroupDeleted(groupId) || registry.getDeletionWatermark(groupId) !== undefined) {
        if (this.isBelowWatermark(groupId, createdAt)) return;
        revived = true;
        if (registry.isGroupDeleted(groupId)) {
          if (!registry.mayRevive(groupId, sender)) {
            this.log.warn("[MessageSync] Dropping message for deleted group from someone it was not with:", groupId, "from:", sender.slice(0, 8));
            return;
          }
          this.log.log("[MessageSync] New message for previously deleted group, allowing:", groupId);
          await registry.unmarkGroupAsDeleted(groupId);
        }
      }
      // Of a group, its creator's Welcome (the creator heads the list); of a direct conversation, the peer's.
      await this.membership.joinParkedWelcomes(groupId, listedCreator(memberKeys, sender), privateKey);
      // A group this side made for the sender's request and set aside since comes back for its first message.
      if (encrypted && !(await this.deps.mls.hasGroup(groupId))) await this.deps.resync.takeBack?.(groupId, sender);
      // A group conversation this side made, deleted and brought back by a
      // member: its group (the one taken back) is this side's, so the rows
      // name this side its creator again, not the member who wrote.
      if (revived && memberKeys && memberKeys.length > 0) creatorIsOwn = await this.madeHere(groupId, getPublicKey(privateKey));
    }

    // The decryption and the storing of its row are one job of the MLS
    // queue, and the decryption does not write the state: the incoming
    // queue has one write take the whole batch once its rows are stored, and
    // no other write (a send's, a join's) can come in between. So a key that
    // left the stored state always belongs to a stored message; a run that
    // ends before the write leaves the older state, which still holds the
    // keys, and rows that the next run finds again by their event ids.
    const saved = await this.deps.mls.runExclusive(async (ops) => {
      const before = encrypted && groupId ? await this.stateBefore(ops, groupId) : null;
      const read = await this.read(ops, event, encrypted ? groupId : undefined);
      if (!read) return null;
      return this.keepOnlyIfStored(ops, before, read.status === "received", () =>
        this.storeRead(read, event, sender, groupId, groupName, memberKeys, createdAt, conversation, creatorIsOwn ? getPublicKey(privateKey) : sender),
      );
    });
    if (saved === null) return;
    this.log.log("[MessageSync] Message saved, Status:", saved);
    this.profilesDue.add(sender);
  }

  /**
   * The state as it is before a decryption in `groupId` (null when the
   * group is not there, or the state cannot be taken: then nothing can be
   * put back and the decryption is not tried; see `read`).
   */
  private async stateBefore(ops: MessageSyncMlsJob, groupId: string): Promise<string | null> {
    if (!(await ops.hasGroup(groupId))) return null;
    const snap = await ops.saveState();
    return snap.success && snap.data ? snap.data : null;
  }

  /**
   * Runs `store` (the rows of what a decryption read). When it fails, the
   * state goes back to `before`: the keys the decryption used stay, so the
   * message reads again once it can be stored (a full disk freed), and no
   * later write of the state leaves a message that was never stored
   * unreadable for good.
   */
  private async keepOnlyIfStored<T>(
    ops: MessageSyncMlsJob,
    before: string | null,
    decrypted: boolean,
    store: () => Promise<T>,
  ): Promise<T> {
    try {
      return await store();
    } catch (error) {
      if (decrypted && before !== null) {
        const back = await ops.loadState(before);
        if (back.success) this.log.warn("[MessageSync] A decrypted message could not be stored; its keys are kept for the next try");
        else this.log.error("[MessageSync] The state could not be put back after a failed store:", back.error);
      }
      throw error;
    }
  }

  private async storeRead(
    read: { text: string; status: "received" | "decryption_pending"; generation?: number },
    event: IncomingEvent,
    sender: string,
    groupId: string | undefined,
    groupName: string | undefined,
    memberKeys: string[] | undefined,
    createdAt: number | undefined,
    found: Group | null,
    creator: string,
  ): Promise<"received" | "decryption_pending"> {
    const { db } = this.deps;
    let conversation = found;
    {
      const author = await this.findOrCreateUser(sender, true);

      if (!conversation) {
        if (memberKeys && memberKeys.length > 0) {
          conversation = await db.dbCreateGroup(
            groupName ? groupName : "Group: " + sender.slice(0, 8),
            null,
            true,
            groupId ?? null,
          );
          this.log.log("[MessageSync] Created multi-user group:", conversation.id);
          for (const key of memberKeys) {
            const user = await this.findOrCreateUser(key, false);
            await db.dbAddGroupMember(conversation.id, user.id, sameKey(key, creator) ? "admin" : "member");
          }
          this.log.log("[MessageSync] Added", memberKeys.length, "members to group");
        } else {
          conversation = await db.dbCreateGroup("DM: " + sender.slice(0, 8), sender, false, groupId ?? null);
          this.log.log("[MessageSync] Created DM group:", conversation.id);
        }
      }

      await db.dbCreateMessage(
        read.text,
        author.id,
        conversation.id,
        read.status,
        ZelvorKind.ZELVOR_PAYLOAD,
        event.id ?? null,
        createdAt !== undefined ? storedTime(createdAt, read.generation) : null,
      );
      return read.status;
    }
  }

  /**
   * A batch's end: writes the state that the decryptions since the last
   * write changed, then refreshes the profile of each sender of the batch
   * once (a backlog of a hundred messages from one peer asks its relays
   * once, not a hundred times, and never before the batch's rows).
   */
  async endBatch(): Promise<void> {
    try {
      await this.deps.mls.writeDeferred();
    } finally {
      this.batchUsers.clear();
      const senders = [...this.profilesDue];
      this.profilesDue.clear();
      for (const sender of senders) void this.syncSenderProfile(sender);
    }
  }

  /**
   * The text to store: decrypted with the group `groupId` names (an MLS
   * message), or the ciphertext kept for a later try; null when the message
   * is dropped.
   */
  private async read(
    ops: MessageSyncMlsJob,
    event: IncomingEvent,
    groupId: string | undefined,
  ): Promise<{ text: string; status: "received" | "decryption_pending"; generation?: number } | null> {
    const sender = event.pubkey;
    if (!groupId) return { text: event.content, status: "received" };
    try {
      if (!(await ops.hasGroup(groupId)) && !(await ops.hasGroup(previousGroupKey(groupId)))) {
        this.log.log("[MessageSync] MLS group not found for decryption:", groupId);
        return { text: event.content, status: "decryption_pending" };
      }
      const result = await decryptInEither(ops, groupId, event.content, sender);
      if (isOtherSender(result, sender)) {
        // Another member's message passed off as the sender's own: its
        // key stays unused, so the genuine copy still reads.
        this.log.warn("[MessageSync] Dropping MLS message not sent by its sender:", groupId, "from:", sender.slice(0, 8));
        return null;
      }
      if (result.success && result.data) {
        this.log.log("[MessageSync] Decrypted MLS message");
        return { text: result.data, status: "received", generation: result.generation };
      }
      this.log.warn("[MessageSync] MLS decryption failed (group exists, will retry):", result.error);
      return { text: event.content, status: "decryption_pending" };
    } catch (error) {
      this.log.error("[MessageSync] MLS decryption error:", errorText(error));
      return { text: DECRYPTION_ERROR_TEXT, status: "received" };
    }
  }

  /** Whether the group held under the id is one this side made: its first member is this side. */
  private async madeHere(groupId: string, ownKey: string): Promise<boolean> {
    try {
      return await this.deps.mls.runExclusive(async (ops) => {
        if (!(await ops.hasGroup(groupId))) return false;
        const members = await ops.getGroupMembers(groupId);
        return members.success && sameKey(members.data?.[0], ownKey);
      });
    } catch (error) {
      this.log.warn("[MessageSync] The members of a group brought back cannot be read:", errorText(error));
      return false;
    }
  }

  /** A message for a stored conversation is taken only from its peer or one of its members. */
  private async isMember(conversation: Group, sender: string): Promise<boolean> {
    if (sameKey(conversation.recipient_pubkey, sender)) return true;
    const members = await this.membership.memberRoles(conversation.id);
    return members.some((m) => sameKey(m.key, sender));
  }

  /**
   * In a chat with the user's own key, what was sent comes back from the
   * relays: the copy stored when it was sent is the message, the echo is
   * not shown again. A note without such a copy (sent with this key from
   * elsewhere) is kept.
   */
  private async isOwnEcho(conversation: Group, event: IncomingEvent, privateKey: string, createdAt: number | undefined): Promise<boolean> {
    const own = getPublicKey(privateKey);
    if (!sameKey(event.pubkey, own) || !sameKey(conversation.recipient_pubkey, own) || createdAt === undefined) return false;
    const me = await this.deps.db.dbGetUserByPubkey(own);
    if (!me) return false;
    const at = createdAt * 1000;
    const messages = await this.deps.db.dbGetMessages(conversation.id);
    const copy = messages.find(
      (m) => m.author_id === me.id && !m.nostr_event_id && m.content === event.content && Math.abs(m.created_at - at) <= OWN_ECHO_WINDOW_MS,
    );
    if (!copy) return false;
    this.log.log("[MessageSync] The echo of an own note, stored when it was sent:", conversation.id);
    return true;
  }

  /** Messages created at or before the conversation's last deletion are replays and never come back. */
  private isBelowWatermark(groupId: string, createdAt: number | undefined): boolean {
    const watermark = this.deps.registry.getDeletionWatermark(groupId);
    if (watermark === undefined) return false;
    if (createdAt !== undefined && createdAt > watermark) return false;
    this.log.log("[MessageSync] Dropping replayed message for deleted group:", groupId);
    return true;
  }

  private async findOrCreateUser(publicKey: string, logCreation: boolean): Promise<User> {
    // Users are never removed, so a batch looks each sender up once.
    const known = this.batchUsers.get(publicKey);
    if (known) return known;
    let user = await this.deps.db.dbGetUserByPubkey(publicKey);
    if (!user) {
      user = await this.deps.db.dbCreateUser(publicKey, "User " + publicKey.slice(0, 8));
      if (logCreation) this.log.log("[MessageSync] Created new user for sender:", user.id);
    }
    this.batchUsers.set(publicKey, user);
    return user;
  }

  /** Refreshes the sender's name and picture from its profile. Never fails. */
  async syncSenderProfile(publicKey: string): Promise<void> {
    try {
      const profile = await this.deps.relays.fetchProfile(publicKey);
      const name = profile && typeof profile.name === "string" ? profile.name : "";
      if (!profile || name === "") return;
      this.log.log("[MessageSync] Found profile for:", publicKey.slice(0, 8), "Name:", name);
      const user = await this.deps.db.dbGetUserByPubkey(publicKey);
      if (!user) return;
      const hasPicture = Object.prototype.hasOwnProperty.call(profile, "picture");
      const picture = hasPicture && typeof profile.picture === "string" ? profile.picture : null;
      const changed = name !== user.name || !hasPicture || picture !== user.picture;
      if (!changed) return;
      await this.deps.db.dbUpdateUser(user.id, name, picture);
      this.log.log("[MessageSync] Updated user profile for:", publicKey.slice(0, 8));
      const groups = await this.deps.db.dbGetAllGroups();
      for (const group of groups) {
        if (group.recipient_pubkey !== publicKey) continue;
        const current = group.name ?? "";
        if (current.includes("User ") || current.startsWith("Chat with ") || current.startsWith("DM: ")) {
          await this.deps.db.dbUpdateGroup(group.id, "Chat with " + name);
        }
      }
    } catch (error) {
      this.log.error("[MessageSync] Profile sync failed:", errorText(error));
    }
  }

  /** Tries every undecrypted message of the conversation once, oldest first. */
  async reprocessPendingMessages(groupId: string): Promise<void> {
    this.log.log("[MessageSync] Reprocessing pending messages for group:", groupId);
    const pending = await this.deps.db.dbGetPendingMessages(groupId);
    // A message written before the Welcome of the group held belongs to an
    // earlier group: it is tried with the group the last re-creation
    // replaced, when this side kept it; once neither reads it, it is
    // unreadable for good and shown as such.
    const joinedAt = pending.length > 0 ? await this.deps.marks?.welcomeAt?.(groupId) : undefined;
    for (const message of pending) {
      try {
        this.log.log("[MessageSync] Retrying decryption for:", message.id);
        const author = (await this.deps.db.dbGetUser(message.author_id))?.public_key;
        // As for a new message, the row changes in the decryption's job and
        // the state is written after the rows (below).
        const result = author
          ? await this.deps.mls.runExclusive(async (ops) => {
              const before = await this.stateBefore(ops, groupId);
              const r = await decryptInEither(ops, groupId, message.content, author);
              if (r.success && r.data && !isOtherSender(r, author)) {
                const text = r.data;
                // Kept at its rumor's second (a whole one); the generation now read orders it within it.
                const at = message.created_at;
                const time = Number.isInteger(at) && at % 1000 === 0 ? storedTime(at / 1000, r.generation) : null;
                await this.keepOnlyIfStored(ops, before, true, () =>
                  this.deps.db.dbUpdateMessage(message.id, text, "received", time !== at ? time : null),
                );
              }
              return r;
            })
          : { success: false, data: undefined, error: "Unknown author" };
        if (author && isOtherSender(result, author)) {
          // Stored under a member who did not send it: it never reads as theirs.
          await this.deps.db.dbUpdateMessage(message.id, UNDECRYPTABLE_TEXT, "decryption_failed");
          this.decryptRetryCounts.delete(message.id);
          this.log.warn("[MessageSync] Pending message not sent by its author:", message.id);
          continue;
        }
        if (result.success && result.data) {
          this.decryptRetryCounts.delete(message.id);
          this.log.log("[MessageSync] Successfully decrypted pending message:", message.id);
          continue;
        }
        const error = result.error ?? "";
        const count = (this.decryptRetryCounts.get(message.id) ?? 0) + 1;
        this.decryptRetryCounts.set(message.id, count);
        const older = joinedAt !== undefined && Number.isFinite(message.created_at) && message.created_at < joinedAt * 1000;
        // While the conversation's Welcome waits for another try of its join, the group that reads them is coming.
        const joinDue = this.membership.joinDue(groupId);
        if (!joinDue && (count >= MAX_DECRYPT_RETRIES || older) && PERMANENT_DECRYPT_ERRORS.some((e) => error.includes(e))) {
          await this.deps.db.dbUpdateMessage(message.id, UNDECRYPTABLE_TEXT, "decryption_failed");
          this.decryptRetryCounts.delete(message.id);
          this.log.warn(
            "[MessageSync] Permanently undecryptable (session reset) after",
            count,
            "retries:",
            message.id,
            error,
          );
        } else {
          this.log.warn("[MessageSync] Retry", count, "failed (will try again):", error);
        }
      } catch (error) {
        this.log.error("[MessageSync] Error reprocessing message:", errorText(error));
      }
    }
    // The keys these decryptions used leave the stored state now that their rows are changed.
    if (pending.length > 0) await this.deps.mls.writeDeferred();
  }
}

/**
 * The public keys of a members tag: 64 hex digits, in lower case, each once,
 * at most `GROUP_MEMBERS_LIMIT`; the sender keeps its place when listed.
 */
function memberKeysOf(listed: readonly string[], sender: string): string[] {
  const keys = new Set<string>();
  for (const k of listed) {
    const key = k.toLowerCase();
    if (PUBLIC_KEY.test(key)) keys.add(key);
  }
  const all = [...keys];
  if (all.length <= GROUP_MEMBERS_LIMIT) return all;
  const own = sender.toLowerCase();
  const kept = all.slice(0, GROUP_MEMBERS_LIMIT);
  if (keys.has(own) && !kept.includes(own)) kept[GROUP_MEMBERS_LIMIT - 1] = own;
  return kept;
}

const SENDER_MISMATCH = "SenderMismatch";

/** A decryption that shows the message was sent by another member than `sender`. */
function isOtherSender(result: { success: boolean; error?: string; sender?: string }, sender: string): boolean {
  if (!result.success) return (result.error ?? "").includes(SENDER_MISMATCH);
  return typeof result.sender !== "string" || result.sender.toLowerCase() !== sender.toLowerCase();
}

/**
 * Decrypts with the group held and, when that cannot read the message, with
 * the group it replaced (kept for reading what members wrote in it before
 * the new group reached them). A message passed off as another member's is
 * answered as such at once.
 */
async function decryptInEither(
  ops: MessageSyncMlsJob,
  groupId: string,
  ciphertext: string,
  sender: string,
): Promise<Awaited<ReturnType<MessageSyncMlsJob["decryptMessageDeferred"]>>> {
  const held = await ops.decryptMessageDeferred(groupId, ciphertext, sender);
  if (held.success || isOtherSender(held, sender)) return held;
  const previous = previousGroupKey(groupId);
  if (!(await ops.hasGroup(previous))) return held;
  const before = await ops.decryptMessageDeferred(previous, ciphertext, sender);
  return before.success || isOtherSender(before, sender) ? before : held;
}
