// Whether a chat message the user wrote fits one gift wrap, known before it
// is encrypted: the payload's rumor is bounded by what a seal can carry, and
// its content is either the text itself or the base64 of its MLS ciphertext,
// whichever is larger is counted. A message that does not fit is refused
// with its text left in the composer.
import { RUMOR_MAX_BYTES, rumorBytes } from "../../../nostr/wrapSize";

/**
 * Bytes an MLS application message adds to its text, beyond the group id:
 * the framing, the encrypted sender data, the signature, the AEAD tag and
 * the length prefixes: 149 bytes measured with the engine, and some slack.
 */
export const MLS_CIPHERTEXT_OVERHEAD = 192;

const utf8 = new TextEncoder();

/** Bytes of the rumor for a text of `textBytes` UTF-8 bytes (`jsonBytes` once escaped), upper bound. */
function boundedRumorBytes(textBytes: number, jsonBytes: number, groupId: string, groupTags: string[][]): number {
  const frame = rumorBytes({
    kind: 21000,
    tags: [["g", groupId], ["encrypted", "none"], ...groupTags],
    content: "",
  });
  const cipherBytes = textBytes + utf8.encode(groupId).length + MLS_CIPHERTEXT_OVERHEAD;
  const base64 = 4 * Math.ceil(cipherBytes / 3);
  return frame + Math.max(jsonBytes - 2, base64);
}

/** Whether `text` sent in the conversation (with these group tags) fits one gift wrap. */
export function chatMessageFits(text: string, groupId: string, groupTags: string[][] = []): boolean {
  const jsonBytes = utf8.encode(JSON.stringify(text)).length;
  return boundedRumorBytes(utf8.encode(text).length, jsonBytes, groupId, groupTags) <= RUMOR_MAX_BYTES;
}

/** The most characters of plain Latin text that fit one message in the conversation. */
export function longestChatMessage(groupId: string, groupTags: string[][] = []): number {
  let low = 0;
  let high = RUMOR_MAX_BYTES;
  while (low < high) {
    const mid = Math.ceil((low + high) / 2);
    if (boundedRumorBytes(mid, mid + 2, groupId, groupTags) <= RUMOR_MAX_BYTES) low = mid;
    else high = mid - 1;
  }
  return low;
}

/**
 * The most characters of `text` itself that fit one message in the
 * conversation: its longest beginning that fits, counted in characters. A
 * text of two- or three-byte letters (Cyrillic, CJK) or of emoji gets the
 * number that holds for it, not the one of one-byte letters.
 */
export function longestChatMessageLike(text: string, groupId: string, groupTags: string[][] = []): number {
  const chars = Array.from(text);
  let low = 0;
  let high = chars.length;
  while (low < high) {
    const mid = Math.ceil((low + high) / 2);
    if (chatMessageFits(chars.slice(0, mid).join(""), groupId, groupTags)) low = mid;
    else high = mid - 1;
  }
  return low;
}

/** What the composer says about a message that cannot be sent as one. */
export function tooLongText(limit: number): string {
  return `This message is too long to send. At most about ${limit.toLocaleString("en-US")} characters fit in one message here; shorten it or split it.`;
}
