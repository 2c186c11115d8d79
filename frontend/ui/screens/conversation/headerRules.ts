// What the conversation header shows: title, member count and the
// encryption badge, from the conversation, its member rows, the peer and the
// set-up's state.
import { cleanName } from "../dialogs/display";
import type { Group, GroupMember, User } from "./engine";

/** A group conversation, or a direct one that has grown past one member row. */
export function isGroupLike(group: Pick<Group, "is_group">, members: readonly unknown[]): boolean {
  return group.is_group || members.length > 1;
}

export function headerTitle(group: Pick<Group, "is_group" | "name">, members: readonly unknown[], peer: Pick<User, "name"> | null): string {
  if (!isGroupLike(group, members) && peer?.name) return cleanName(peer.name);
  return cleanName(group.name);
}

/** Member rows counted; without rows, the MLS count when above 1, else 1. */
export function memberCount(members: readonly GroupMember[] | readonly unknown[], mlsMemberCount: number): number {
  if (members.length > 0) return members.length;
  return mlsMemberCount > 1 ? mlsMemberCount : 1;
}

export function memberCountLabel(count: number): string {
  return `${count} member${count === 1 ? "" : "s"}`;
}

export type BadgeTone = "green" | "yellow" | "grey";

export interface Badge {
  text: string;
  tooltip: string;
  tone: BadgeTone;
}

export const BADGE_E2EE: Badge = { text: "\u{1F512} E2EE", tooltip: "End-to-end encrypted", tone: "green" };
export const BADGE_CONNECTING: Badge = { text: "\u23F3 Connecting...", tooltip: "Establishing encryption...", tone: "yellow" };
export const BADGE_PENDING: Badge = { text: "\u{1F510} Pending", tooltip: "Waiting for encryption setup", tone: "grey" };

export function encryptionBadge(input: {
  mlsMemberCount: number;
  isInitiatingE2EE: boolean;
  hasRecipient: boolean;
  groupLike: boolean;
}): Badge | null {
  if (input.mlsMemberCount > 1) return BADGE_E2EE;
  if (input.isInitiatingE2EE) return BADGE_CONNECTING;
  if (input.hasRecipient || input.groupLike) return BADGE_PENDING;
  return null;
}
