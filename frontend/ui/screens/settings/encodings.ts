// The NIP-19 forms of the user's keys, as the settings screen shows them; a
// missing key or one that cannot be encoded gives an empty text.
import { npubEncode, nsecEncode } from "nostr-tools/nip19";
import { hexToBytes } from "../../../vault/keys";

const HEX_KEY = /^[0-9a-f]{64}$/i;

export function npubOf(publicKey: string | null): string {
  if (!publicKey || !HEX_KEY.test(publicKey)) return "";
  try {
    return npubEncode(publicKey.toLowerCase());
  } catch {
    return "";
  }
}

export function nsecOf(privateKey: string | null): string {
  if (!privateKey || !HEX_KEY.test(privateKey)) return "";
  const bytes = hexToBytes(privateKey);
  try {
    return nsecEncode(bytes);
  } catch {
    return "";
  } finally {
    bytes.fill(0);
  }
}

/** As many bullets as an nsec text has characters. */
export const NSEC_MASK = "\u2022".repeat(63);
