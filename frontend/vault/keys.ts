// Shared key utilities: hex conversion, new identity keys and x-only public keys.
import { schnorr, secp256k1 } from "@noble/curves/secp256k1.js";
import { randomBytes } from "@noble/hashes/utils.js";

/**
 * Decodes hex text into bytes. Fails only on an odd number of characters.
 *
 * Each pair is read the way a base-16 number parser reads text: leading white
 * space is skipped, a sign is honoured, reading stops at the first character
 * that is not a hex digit, a pair without digits gives 0, and the value is kept
 * modulo 256. Callers that need strict hex check it before calling.
 */
export function hexToBytes(hex: string): Uint8Array {
  if (hex.length % 2 !== 0) {
    throw new Error("Invalid hex string");
  }
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) {
    const value = parseInt(hex.substr(i * 2, 2), 16);
    // Uint8Array stores NaN as 0 and negative values modulo 256.
    out[i] = Number.isNaN(value) ? 0 : value;
  }
  return out;
}

const HEX_DIGITS = "0123456789abcdef";

/** Lower-case hex of a byte sequence, high nibble first. */
export function bytesToHex(bytes: Uint8Array): string {
  let out = "";
  for (let i = 0; i < bytes.length; i++) {
    const b = bytes[i];
    out += HEX_DIGITS[b >> 4] + HEX_DIGITS[b & 15];
  }
  return out;
}

const CURVE_ORDER = secp256k1.Point.CURVE().n;

/**
 * A new random secret key as 64 lower-case hex digits: 48 random bytes reduced
 * into 1 … n − 1, so the bias is negligible and no retry is needed.
 */
export function generatePrivateKey(): string {
  if (typeof globalThis.crypto?.getRandomValues !== "function") {
    throw new Error("No secure random source available");
  }
  const wide = randomBytes(48);
  let x = 0n;
  for (const b of wide) x = (x << 8n) | BigInt(b);
  const d = (x % (CURVE_ORDER - 1n)) + 1n;
  return d.toString(16).padStart(64, "0");
}

/** The BIP-340 x-only public key of a secret key given as hex. */
export function getPublicKey(secretKeyHex: string): string {
  const bytes = hexToBytes(secretKeyHex);
  if (bytes.length !== 32) {
    throw new Error(`Secret key must be 32 bytes, got ${bytes.length}`);
  }
  // The curve implementation rejects 0 and values not below the group order.
  return bytesToHex(schnorr.getPublicKey(bytes));
}
