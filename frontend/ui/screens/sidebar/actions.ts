// What the conversation list does: start a direct conversation, create a
// group conversation, delete a conversation. Creating only stores records
// and opens the new conversation; its MLS group is set up by the
// conversation view.
import type { NavigateFunction } from "react-router-dom";
import type { ChatEngine } from "../conversation/engine";
import { GROUP_SETUP_MEMBER_LIMIT } from "../../../conversations/groupLimits";
import { cleanGroupName } from "../../../nostr/peerText";

export const ZELVOR_OWN_NAME = "Me";

export function defaultPeerName(key: string): string {
  return `User ${key.slice(0, 6)}...`;
}

function profileName(profile: Record<string, unknown> | null | undefined): string | null {
  const name = profile?.name;
  return typeof name === "string" && name !== "" ? name : null;
}

export interface ConversationActionsInput {
  engine: Pick<ChatEngine, "db" | "membership" | "relays" | "logger">;
  myPublicKey: string | null;
  navigate: NavigateFunction | ((to: string) => void);
  currentPath(): string;
  closeNewChat(): void;
  closeNewGroup(): void;
}

export function conversationPath(id: string): string {
  return `/chat/${encodeURIComponent(id)}`;
}

export function conversationActions(input: ConversationActionsInput) {
  const { db, membership, relays, logger } = input.engine;
  const go = (to: string) => (input.navigate as (to: string) => void)(to);

  /** Fails when a store step fails, so that the new-chat dialog stays open. */
  async function startDirectChat(key: string): Promise<void> {
    const fallback = defaultPeerName(key);
    let chosen = fallback;
    try {
      chosen = profileName(await relays.fetchProfile(key)) ?? fallback;
    } catch (error) {
      logger.error("Failed to fetch profile for new chat:", error);
    }
    let peer = await db.dbGetUserByPubkey(key);
    if (peer) {
      if (peer.name !== chosen && chosen !== fallback) {
        await db.dbUpdateUser(peer.id, chosen, null);
        peer = { ...peer, name: chosen };
      }
    } else {
      peer = await db.dbCreateUser(key, chosen);
    }
    const name = `Chat with ${peer.name || chosen}`;
    const group = membership.startDirectConversation
      ? await membership.startDirectConversation(key, name)
      : await db.dbCreateGroup(name, key, false);
    logger.log("[Zelvor] Created group with recipient:", key.slice(0, 8));
    await db.dbAddGroupMember(group.id, peer.id, "member");
    input.closeNewChat();
    go(conversationPath(group.id));
  }

  /**
   * The own key is never a second member and each key counts once; a group
   * above what can be set up is refused, never created to go without MLS.
   */
  async function createGroupChat(name: string, memberKeys: string[]): Promise<void> {
    const me = input.myPublicKey;
    if (!me) return;
    const mine = me.toLowerCase();
    const keys = [...new Set(memberKeys.map((k) => k.toLowerCase()))].filter((k) => k !== mine);
    const groupName = cleanGroupName(name);
    if (keys.length === 0 || groupName === "") {
      logger.warn("[Zelvor] Not creating a group without a name or other members");
      return;
    }
    if (keys.length + 1 > GROUP_SETUP_MEMBER_LIMIT) {
      logger.warn("[Zelvor] Not creating a group of", keys.length + 1, "members; at most", GROUP_SETUP_MEMBER_LIMIT, "can be set up");
      return;
    }
    try {
      logger.log("[Zelvor] Creating group with", keys.length + 1, "total members (", keys.length, "others + admin)");
      const group = await db.dbCreateGroup(groupName, null, true);
      logger.log("[Zelvor] Created multi-user group:", groupName, "ID:", group.id);
      const own = (await db.dbGetUserByPubkey(me)) ?? (await db.dbCreateUser(me, ZELVOR_OWN_NAME));
      await db.dbAddGroupMember(group.id, own.id, "admin");
      let added = 0;
      for (const [i, key] of keys.entries()) {
        logger.log("[Zelvor] Adding member", i + 1, "of", keys.length, ":", key.slice(0, 8));
        let chosen = defaultPeerName(key);
        try {
          chosen = profileName(await relays.fetchProfile(key)) ?? chosen;
        } catch (error) {
          logger.error("Failed to fetch profile:", error);
        }
        const user = (await db.dbGetUserByPubkey(key)) ?? (await db.dbCreateUser(key, chosen));
        await db.dbAddGroupMember(group.id, user.id, "member");
        added += 1;
      }
      logger.log("[Zelvor] All", added, "members added to group");
      input.closeNewGroup();
      go(conversationPath(group.id));
    } catch (error) {
      logger.error("[Zelvor] Failed to create group:", error);
    }
  }

  async function deleteChat(id: string): Promise<void> {
    try {
      if (membership.deleteConversation) {
        await membership.deleteConversation(id);
      } else {
        await db.dbDeleteGroup(id);
        await membership.markGroupAsDeleted(id);
      }
      const path = input.currentPath();
      if (path.includes(id) || path.includes(encodeURIComponent(id))) go("/chat");
    } catch (error) {
      logger.error("Failed to delete group:", error);
    }
  }

  return { startDirectChat, createGroupChat, deleteChat };
}
