// NIP-44 version 2 encryption, as published: conversation key by secp256k1
// ECDH and HKDF, ChaCha20, HMAC-SHA256 and padding, with plaintexts of 1 to
// 65,535 bytes. Larger texts are refused rather than written with a longer
// length prefix, which other clients would not read.
import { chacha20 } from "@noble/ciphers/chacha.js";
import { equalBytes } from "@noble/ciphers/utils.js";
import { secp256k1 } from "@noble/curves/secp256k1.js";
import { expand as hkdfExpand, extract as hkdfExtract } from "@noble/hashes/hkdf.js";
import { hmac } from "@noble/hashes/hmac.js";
import { sha256 } from "@noble/hashes/sha2.js";
import { concatBytes, randomBytes } from "@noble/hashes/utils.js";
import { base64 } from "@scure/base";
import { bytesToHex, hexToBytes } from "../vault/keys";

export const NIP44_MIN_PLAINTEXT = 1;
export const NIP44_MAX_PLAINTEXT = 65535;

const SALT = new TextEncoder().encode("nip44-v2");
const utf8Decoder = new TextDecoder("utf-8");
const utf8Encoder = new TextEncoder();

/** Shared key of (own secret key, peer's x-only public key); symmetric between the two sides. */
export function getConversationKey(secretKey: Uint8Array, publicKeyHex: string): Uint8Array {
  if (!/^[0-9a-fA-F]{64}$/.test(publicKeyHex)) {
    throw new Error("invalid public key");
  }
  const shared = secp256k1.getSharedSecret(secretKey, hexToBytes("02" + publicKeyHex)).subarray(1, 33);
  return hkdfExtract(sha256, shared, SALT);
}

/** How a conversation key is had: computed each time (`getConversationKey`) or kept (`createConversationKeys`). */
export type ConversationKeyFn = (secretKey: Uint8Array, publicKeyHex: string) => Uint8Array;

/** Most conversation keys a `createConversationKeys` function keeps. */
export const CONVERSATION_KEYS_KEPT = 256;

/**
 * `getConversationKey` that keeps its last `limit` results: a seal's key
 * with one peer is the same for every message (the ECDH is most of the cost
 * of opening a gift wrap), while a gift wrap's own key comes from a one-time
 * key and is never asked for twice. The keys are held by the own secret
 * key's SHA-256, never by the secret itself; a result is never handed out
 * for another secret or peer.
 */
export function createConversationKeys(limit: number = CONVERSATION_KEYS_KEPT): ConversationKeyFn {
  const kept = new Map<string, Uint8Array>();
  return (secretKey, publicKeyHex) => {
    // A key that is no public key fails as it does uncached.
    if (typeof publicKeyHex !== "string" || !/^[0-9a-fA-F]{64}$/.test(publicKeyHex)) {
      return getConversationKey(secretKey, publicKeyHex);
    }
    const id = bytesToHex(sha256(secretKey)) + ":" + publicKeyHex.toLowerCase();
    const found = kept.get(id);
    if (found) {
      // Most recently used last, so that the oldest goes first.
      kept.delete(id);
      kept.set(id, found);
      return found.slice();
    }
    const key = getConversationKey(secretKey, publicKeyHex);
    kept.set(id, key.slice());
    while (kept.size > limit) {
      const oldest = kept.keys().next().value as string;
      kept.get(oldest)?.fill(0);
      kept.delete(oldest);
    }
    return key;
  };
}

export function getMessageKeys(conversationKey: Uint8Array, nonce: Uint8Array) {
  if (conversationKey.length !== 32) throw new Error("invalid conversation key length");
  if (nonce.length !== 32) throw new Error("invalid nonce length");
  const keys = hkdfExpand(sha256, conversationKey, nonce, 76);
  return {
    chachaKey: keys.subarray(0, 32),
    chachaNonce: keys.subarray(32, 44),
    hmacKey: keys.subarray(44, 76),
  };
}

export function calcPaddedLen(len: number): number {
  if (!Number.isSafeInteger(len) || len < 1) throw new Error("expected positive integer");
  if (len <= 32) return 32;
  const nextPower = 1 << (Math.floor(Math.log2(len - 1)) + 1);
  const chunk = nextPower <= 256 ? 32 : nextPower / 8;
  return chunk * (Math.floor((len - 1) / chunk) + 1);
}

function pad(plaintext: string): Uint8Array {
  const unpadded = utf8Encoder.encode(plaintext);
  const len = unpadded.length;
  if (len < NIP44_MIN_PLAINTEXT || len > NIP44_MAX_PLAINTEXT) {
    throw new Error("invalid plaintext size: must be between 1 and 65535 bytes");
  }
  const prefix = new Uint8Array([len >> 8, len & 0xff]);
  const suffix = new Uint8Array(calcPaddedLen(len) - len);
  return concatBytes(prefix, unpadded, suffix);
}

function unpad(padded: Uint8Array): string {
  const len = (padded[0] << 8) | padded[1];
  const unpadded = padded.subarray(2, 2 + len);
  if (
    len < NIP44_MIN_PLAINTEXT ||
    len > NIP44_MAX_PLAINTEXT ||
    unpadded.length !== len ||
    padded.length !== 2 + calcPaddedLen(len)
  ) {
    throw new Error("invalid padding");
  }
  return utf8Decoder.decode(unpadded);
}

function hmacAad(key: Uint8Array, message: Uint8Array, aad: Uint8Array): Uint8Array {
  if (aad.length !== 32) throw new Error("AAD associated data must be 32 bytes");
  return hmac(sha256, key, concatBytes(aad, message));
}

function decodePayload(payload: string) {
  if (typeof payload !== "string") throw new Error("payload must be a valid string");
  const plen = payload.length;
  if (plen < 132 || plen > 87472) throw new Error("invalid payload length: " + plen);
  if (payload[0] === "#") throw new Error("unknown encryption version");
  let data: Uint8Array;
  try {
    data = base64.decode(payload);
  } catch (error) {
    throw new Error("invalid base64: " + (error as Error).message);
  }
  const dlen = data.length;
  if (dlen < 99 || dlen > 65603) throw new Error("invalid data length: " + dlen);
  const version = data[0];
  if (version !== 2) throw new Error("unknown encryption version " + version);
  return {
    nonce: data.subarray(1, 33),
    ciphertext: data.subarray(33, dlen - 32),
    mac: data.subarray(dlen - 32),
  };
}

export function encrypt(
  plaintext: string,
  conversationKey: Uint8Array,
  nonce: Uint8Array = randomBytes(32),
): string {
  const { chachaKey, chachaNonce, hmacKey } = getMessageKeys(conversationKey, nonce);
  const padded = pad(plaintext);
  const ciphertext = chacha20(chachaKey, chachaNonce, padded);
  const mac = hmacAad(hmacKey, ciphertext, nonce);
  return base64.encode(concatBytes(new Uint8Array([2]), nonce, ciphertext, mac));
}

export function decrypt(payload: string, conversationKey: Uint8Array): string {
  const { nonce, ciphertext, mac } = decodePayload(payload);
  const { chachaKey, chachaNonce, hmacKey } = getMessageKeys(conversationKey, nonce);
  const calculated = hmacAad(hmacKey, ciphertext, nonce);
  if (!equalBytes(calculated, mac)) throw new Error("invalid MAC");
  return unpad(chacha20(chachaKey, chachaNonce, ciphertext));
}
