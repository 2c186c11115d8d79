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
//   makes none: the requester asks again later.
//
// Members still write and read in the group they hold, and any listed member
// may ask the creator for the group; nobody but the creator changes it.
import type { Group } from "./database";

const lower = (k: string) => k.toLowerCase();

export interface LifecycleDb {
  getGroupMemberPubkeys(groupId: string): Promise<string[]>;
  isGroupAdmin(groupId: string, publicKey: string): Promise<boolean>;
}

/** The creator of a group conversation as this side knows it (lower-case hex), or undefined without member rows. */
export async function groupCreator(db: LifecycleDb, groupId: string, ownKey: string): Promise<string | undefined> {
  if (await db.isGroupAdmin(groupId, ownKey)) return lower(ownKey);
  const listed = await db.getGroupMemberPubkeys(groupId);
  return listed.length > 0 ? lower(listed[0]) : undefined;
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
