// Public keys typed or pasted into the dialogs. Every later step (profile
// look-up, the user row, the conversation's peer, the initiator decision, the
// gift-wrap recipient) takes a key as 64 lower-case hex digits, so the dialogs
// turn an npub into that form, lower-case hex, and refuse anything else before
// it is stored: one peer is then one user and one conversation.
import { decode } from "nostr-tools/nip19";

export type PublicKeyInput = { ok: true; key: string } | { ok: false; error: string };

const HEX_KEY = /^[0-9a-fA-F]{64}$/;

export const KEY_REFUSED = "Enter a public key: npub1… or 64 hex digits.";
export const SECRET_KEY_REFUSED = "That is a secret key (nsec). Enter the public key (npub) instead.";

export function parsePublicKey(text: string): PublicKeyInput {
  const value = text.trim();
  if (HEX_KEY.test(value)) return { ok: true, key: value.toLowerCase() };
  // bech32 is valid in one case only; an all-capitals code is the same code.
  const lower = value === value.toUpperCase() ? value.toLowerCase() : value;
  if (lower.startsWith("nsec1")) return { ok: false, error: SECRET_KEY_REFUSED };
  if (lower.startsWith("npub1")) {
    try {
      const decoded = decode(lower);
      if (decoded.type === "npub" && HEX_KEY.test(decoded.data)) {
        return { ok: true, key: decoded.data.toLowerCase() };
      }
    } catch {
      // a bad checksum or length is refused below
    }
  }
  return { ok: false, error: KEY_REFUSED };
}
