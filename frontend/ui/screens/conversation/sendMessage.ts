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

/** Steps 3 to 9 of a send: payload, own copy, publication, status. Never fails. */
export async function sendChatMessage(deps: SendDeps, input: SendInput, hooks: SendHooks = {}): Promise<SendOutcome> {
  const { db, mls, relays, logger } = deps;
  const { group, text, myPublicKey, privateKey } = input;
  let storedId: string | null = null;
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

    const me = (await db.dbGetUserByPubkey(myPublicKey)) ?? (await db.dbCreateUser(myPublicKey, "Me"));
    const copy = await db.dbCreateMessage(text, me.id, group.id, "pending", ZELVOR_PAYLOAD_KIND);
    storedId = copy.id;
    logger.log("[Zelvor] Message saved:", copy.id);
    hooks.onStored?.(copy.id);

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

    await db.dbUpdateMessage(copy.id, null, "sent");
    logger.log("[Zelvor] Gift Wrap published successfully");
    return "sent";
  } catch (error) {
    logger.error("[Zelvor] Failed to send message:", error);
    return storedId === null ? "failed" : "pending";
  }
}
