// How big an inner event (rumor) may be for its gift wrap to be made at all.
// The seal encrypts the rumor's JSON and the gift wrap encrypts the seal's
// JSON, each with NIP-44, whose plaintext is at most 65,535 bytes. The seal's
// JSON is the binding one: its content is the base64 of the padded, encrypted
// rumor, a third larger than the rumor itself.
import { calcPaddedLen, NIP44_MAX_PLAINTEXT } from "./nip44";
import { NostrKind } from "./kinds";

const utf8 = new TextEncoder();

/** Bytes of a NIP-44 payload for a plaintext of `len` bytes: version, nonce, length, padded text, MAC. */
function payloadBytes(len: number): number {
  return 1 + 32 + 2 + calcPaddedLen(len) + 32;
}

// The seal's JSON without its content: every field but the content has a
// fixed length (times have 10 digits until the year 2286).
const SEAL_FRAME = JSON.stringify({
  kind: NostrKind.SEAL,
  content: "",
  created_at: 9_999_999_999,
  tags: [],
  pubkey: "0".repeat(64),
  id: "0".repeat(64),
  sig: "0".repeat(128),
}).length;

/** Length of the seal's JSON for a rumor of `rumorBytes` bytes of JSON. */
export function sealJsonBytes(rumorBytes: number): number {
  return SEAL_FRAME + 4 * Math.ceil(payloadBytes(rumorBytes) / 3);
}

/** The largest rumor (bytes of its JSON) whose seal and gift wrap can be made. */
export const RUMOR_MAX_BYTES: number = (() => {
  let len = NIP44_MAX_PLAINTEXT;
  while (len > 1 && sealJsonBytes(len) > NIP44_MAX_PLAINTEXT) len--;
  return len;
})();

/** Bytes of the rumor's JSON that `template` becomes once its author, time and id are set. */
export function rumorBytes(template: { kind?: number; tags?: string[][]; content?: string }): number {
  const rumor = {
    created_at: 9_999_999_999,
    kind: template.kind ?? 1,
    tags: template.tags ?? [],
    content: template.content ?? "",
    pubkey: "0".repeat(64),
    id: "0".repeat(64),
  };
  return utf8.encode(JSON.stringify(rumor)).length;
}

/** Whether a gift wrap can carry `template`. */
export function fitsOneGiftWrap(template: { kind?: number; tags?: string[][]; content?: string }): boolean {
  return rumorBytes(template) <= RUMOR_MAX_BYTES;
}
