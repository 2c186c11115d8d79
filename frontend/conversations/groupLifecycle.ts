// The lifecycle of a group conversation's MLS group, under one rule: the
// creator's group is the group.
//
// - The creator is the member who made the conversation: this side, when it
//   holds the conversation's admin row for itself; otherwise the first
//   member the conversation lists (a creator lists itself first in every
//   member list it hands out, and members hand the list on in that order).
// - Only the creator's Welcome gives a member its group or replaces the one
//   it holds. A Welcome from any other member is never joined, never tried
//   and removes nothing; a member without the group asks the creator.
// - The creator takes no Welcome for a group it made.
// - The creator answers a listed member who asks with a new group that
//   holds every member of its current group, by identity, and the
//   requester. While a current member's key package cannot be found it
//   makes none: the requester asks again later. Its Welcomes go to the
//   members of the replaced group first, to the requester last.
//
// - The group a re-creation replaces is kept for reading (never for
//   writing) at the creator and at each member that held it, until the next
//   re-creation: what members wrote in it before the new group reached them
//   still reads.
//
// Members still write and read in the group they hold, and any listed member
// may ask the creator for the group; nobody but the creator changes it.
import type { DatabaseClient, Group } from "./database";

const lower = (k: string) => k.toLowerCase();

export interface LifecycleDb {
  getGroupMemberPubkeys(groupId: string): Promise<string[]>;
  isGroupAdmin(groupId: string, publicKey: string): Promise<boolean>;
}

/** The creator of a group conversation as this side knows it (lower-case hex), or undefined without member rows. */
export async function groupCreator(db: LifecycleDb, groupId: string, ownKey: string): Promise<string | undefined> {
  if (await db.isGroupAdmin(groupId, ownKey)) return lower(ownKey);
  const listed = (await db.getGroupMemberPubkeys(groupId)).map(lower);
  if (listed.length === 0) return undefined;
  if (listed[0] !== lower(ownKey)) return listed[0];
  // A list that names this side first although it made nothing: the admin row names the creator.
  for (const key of listed.slice(1)) if (key !== lower(ownKey) && (await db.isGroupAdmin(groupId, key))) return key;
  return undefined;
}

/** The creator among the keys a group message lists: the first one. */
export function listedCreator(listed: readonly string[] | undefined, sender: string): string {
  return lower(listed && listed.length > 0 ? listed[0] : sender);
}

export type WelcomeVerdict =
  /** From the creator: joined, replacing the group held. */
  | "take"
  /** This side made the group: its own group stays. */
  | "own-group"
  /** From another member: ignored, whatever its group holds. */
  | "not-creator";

/** What a group conversation does with a Welcome from `sender`. */
export function welcomeVerdict(creator: string | undefined, ownKey: string, sender: string): WelcomeVerdict {
  if (creator === undefined) return "not-creator";
  if (creator === lower(ownKey)) return "own-group";
  return creator === lower(sender) ? "take" : "not-creator";
}

/** Whom a member without the group asks for it: the creator, never itself. */
export async function groupAskees(db: LifecycleDb, conversation: Group, ownKey: string): Promise<string[]> {
  const creator = await groupCreator(db, conversation.id, ownKey);
  return creator && creator !== lower(ownKey) ? [creator] : [];
}

/**
 * The members of the current group (`current`, identities) that a new group
 * holding `own` and `joining` would leave out; a re-creation waits while any
 * is missing.
 */
export function leftOut(current: readonly string[], own: string, joining: readonly string[]): string[] {
  const kept = new Set([lower(own), ...joining.map(lower)]);
  return current.map(lower).filter((k) => !kept.has(k));
}

/**
 * The order in which a re-creation's Welcomes go out: first to the members
 * of the group it replaces (`current`, identities), then to those new to the
 * group. A member writes in the replaced group until it has taken its
 * Welcome, and a newcomer can never read that group: with the newcomer's
 * Welcome last, the members are in the new group, as a rule, before the
 * newcomer joins and reads.
 */
export function welcomeOrder<T extends { key: string }>(recipients: readonly T[], current: readonly string[]): T[] {
  const held = new Set(current.map(lower));
  return [...recipients.filter((r) => held.has(lower(r.key))), ...recipients.filter((r) => !held.has(lower(r.key)))];
}

/** The name a group conversation has until its creator's first message names it. */
export function provisionalGroupName(creator: string): string {
  return "Group: " + creator.slice(0, 8);
}

/**
 * Whether a Welcome for an id without a conversation opens a group
 * conversation in the user's list at once: its group (`members`, as the
 * Welcome would give it) was made by the sender, holds the user and at least
 * one other member besides. A Welcome of two people waits for the sender's
 * first message, as a new contact's does.
 */
export function opensGroup(members: readonly string[], sender: string, ownKey: string): boolean {
  return members.length >= 3 && members[0] === lower(sender) && members.includes(lower(ownKey));
}

type Rows = Pick<DatabaseClient, "dbCreateGroup" | "dbGetUserByPubkey" | "dbCreateUser" | "dbAddGroupMember">;

async function addMember(db: Rows, groupId: string, key: string, role: "admin" | "member"): Promise<void> {
  const user = (await db.dbGetUserByPubkey(key)) ?? (await db.dbCreateUser(key, "User " + key.slice(0, 8)));
  await db.dbAddGroupMember(groupId, user.id, role);
}

/** The group conversation a creator's Welcome opens: named for the creator until it names it, its members in the group's order. */
export async function openInvitedGroup(db: Rows, groupId: string, members: readonly string[]): Promise<Group> {
  const conversation = await db.dbCreateGroup(provisionalGroupName(members[0]), null, true, groupId);
  for (const [i, key] of members.entries()) await addMember(db, conversation.id, key, i === 0 ? "admin" : "member");
  return conversation;
}

/**
 * A group message of the creator in a conversation its Welcome opened (it
 * still has the provisional name): the creator's name and list are taken,
 * every listed member missing from the rows is added. Nobody else's message
 * changes them.
 */
export async function adoptCreatorsList(
  db: Rows & Pick<DatabaseClient, "dbUpdateGroup" | "getGroupMemberPubkeys" | "isGroupAdmin">,
  conversation: Group,
  sender: string,
  ownKey: string,
  listed: readonly string[] | undefined,
  name: string | undefined,
): Promise<void> {
  if (!conversation.is_group || conversation.name !== provisionalGroupName(lower(sender))) return;
  if ((await groupCreator(db, conversation.id, ownKey)) !== lower(sender)) return;
  const have = new Set((await db.getGroupMemberPubkeys(conversation.id)).map(lower));
  for (const key of listed ?? []) if (!have.has(lower(key))) await addMember(db, conversation.id, lower(key), "member");
  if (name) await db.dbUpdateGroup(conversation.id, name);
}
