// The one road by which the user's messages leave the device: build the chat
// payload (encrypted when the conversation's group holds someone else),
// store the user's own copy as "pending", hand the payload to the relay
// service for every recipient, then mark the copy "sent".
import { hexToBytes } from "../../../vault/keys";
import type { Logger } from "../../../vault/logger";
import { cleanGroupName } from "../../../nostr/peerText";
import { fitsOneGiftWrap } from "../../../nostr/wrapSize";
import type { ChatDatabase, ChatMls, ChatRelays, Group, PayloadTemplate } from "./engine";
import { chatMessageFits } from "./messageSize";

export const ZELVOR_PAYLOAD_KIND = 21000;

export interface SendDeps {
  db: Pick<ChatDatabase, "dbGetUserByPubkey" | "dbCreateUser" | "dbCreateMessage" | "dbUpdateMessage" | "getGroupMemberPubkeys">;
  mls: Pick<ChatMls, "getGroupMemberCount" | "encryptMessage">;
  relays: Pick<ChatRelays, "publishWrapped" | "publishWrappedToMultiple">;
  logger: Logger;
}

export interface SendInput {
  group: Group;
  text: string;
  myPublicKey: string;
  privateKey: string;
  isMlsReady: boolean;
  /** The own copy, stored already as "pending" under this id (by `storeOwnCopy`). */
  storedCopyId?: string;
}

/**
 * "sent": the copy is marked sent; "pending": the copy is stored but nobody
 * was reached; "failed": nothing was stored; "too_long": the message cannot
 * fit one gift wrap, nothing was stored or sent.
 */
export type SendOutcome = "sent" | "pending" | "failed" | "too_long";

export interface SendHooks {
  /** The own copy is stored (and shown) under this id. */
  onStored?(messageId: string): void;
}

async function memberCount(mls: SendDeps["mls"], groupId: string): Promise<number> {
  try {
    const r = await mls.getGroupMemberCount(groupId);
    return r && r.success && typeof r.data === "number" ? r.data : 1;
  } catch {
    return 1;
  }
}

/**
 * Stores the user's own copy as "pending" and gives its id: a message queued
 * behind others is kept from the moment it is written, so that a window
 * closed before its turn leaves it shown as not sent rather than gone.
 */
export async function storeOwnCopy(db: SendDeps["db"], myPublicKey: string, groupId: string, text: string): Promise<string> {
  const me = (await db.dbGetUserByPubkey(myPublicKey)) ?? (await db.dbCreateUser(myPublicKey, "Me"));
  return (await db.dbCreateMessage(text, me.id, groupId, "pending", ZELVOR_PAYLOAD_KIND)).id;
}

/** Steps 3 to 9 of a send: payload, own copy, publication, status. Never fails. */
export async function sendChatMessage(deps: SendDeps, input: SendInput, hooks: SendHooks = {}): Promise<SendOutcome> {
  const { db, mls, relays, logger } = deps;
  const { group, text, myPublicKey, privateKey } = input;
  let storedId: string | null = input.storedCopyId ?? null;
  try {
    const groupTags: string[][] = [];
    if (group.is_group) {
      const keys = await db.getGroupMemberPubkeys(group.id);
      groupTags.push(["group_name", cleanGroupName(group.name)], ["group_members", ...keys]);
    }
    // Refused before the text is encrypted, so that no message key is spent on it.
    if (!chatMessageFits(text, group.id, groupTags)) {
      logger.warn("[Zelvor] Message too long for one gift wrap, not sent:", text.length, "characters");
      return "too_long";
    }
    let content = text;
    let encrypted = false;
    if (input.isMlsReady && (await memberCount(mls, group.id)) > 1) {
      let error: unknown;
      try {
        const r = await mls.encryptMessage(group.id, text);
        if (r && r.success && r.data) {
          content = r.data;
          encrypted = true;
        } else {
          error = r?.error;
        }
      } catch (e) {
        error = e;
      }
      if (!encrypted) logger.warn("[Zelvor] MLS encryption failed:", error);
    }

    const tags: string[][] = [
      ["g", group.id],
      ["encrypted", encrypted ? "mls" : "none"],
    ];
    tags.push(...groupTags);
    const payload: PayloadTemplate = { kind: ZELVOR_PAYLOAD_KIND, tags, content };
    if (!fitsOneGiftWrap(payload)) {
      logger.warn("[Zelvor] Message too long for one gift wrap, not sent:", text.length, "characters");
      return "too_long";
    }

    if (storedId === null) {
      storedId = await storeOwnCopy(db, myPublicKey, group.id, text);
      logger.log("[Zelvor] Message saved:", storedId);
    }
    const copyId = storedId;
    hooks.onStored?.(copyId);

    const secret = hexToBytes(privateKey);
    const mine = myPublicKey.toLowerCase();
    if (group.is_group) {
      // Every other member once, however many member rows name them.
      const recipients = [
        ...new Set((await db.getGroupMemberPubkeys(group.id)).filter((k) => k.toLowerCase() !== mine)),
      ];
      if (recipients.length > 0) {
        const result = await relays.publishWrappedToMultiple(payload, secret, recipients);
        if (!result || result.sent.length === 0) throw new Error("no recipient could be reached");
      }
    } else {
      await relays.publishWrapped(payload, secret, group.recipient_pubkey || myPublicKey);
    }

    await db.dbUpdateMessage(copyId, null, "sent");
    logger.log("[Zelvor] Gift Wrap published successfully");
    return "sent";
  } catch (error) {
    logger.error("[Zelvor] Failed to send message:", error);
    return storedId === null ? "failed" : "pending";
  }
}
