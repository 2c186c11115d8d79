import { describe, expect, it } from "vitest";
import { sha256 } from "@noble/hashes/sha2.js";
import vectors from "../tests/fixtures/nip44.vectors.json";
import { bytesToHex, getPublicKey, hexToBytes } from "../vault/keys";
import { calcPaddedLen, createConversationKeys, decrypt, encrypt, getConversationKey, getMessageKeys } from "./nip44";

const v2 = vectors.v2;
const utf8 = new TextEncoder();

describe("NIP-44 v2 published vectors", () => {
  it.each(v2.valid.get_conversation_key)("conversation key $conversation_key", (t) => {
    expect(bytesToHex(getConversationKey(hexToBytes(t.sec1), t.pub2))).toBe(t.conversation_key);
  });

  it("message keys", () => {
    const ck = hexToBytes(v2.valid.get_message_keys.conversation_key);
    for (const k of v2.valid.get_message_keys.keys) {
      const keys = getMessageKeys(ck, hexToBytes(k.nonce));
      expect(bytesToHex(keys.chachaKey)).toBe(k.chacha_key);
      expect(bytesToHex(keys.chachaNonce)).toBe(k.chacha_nonce);
      expect(bytesToHex(keys.hmacKey)).toBe(k.hmac_key);
    }
  });

  it.each(v2.valid.calc_padded_len)("padded length of %i is %i", (len, padded) => {
    expect(calcPaddedLen(len)).toBe(padded);
  });

  it.each(v2.valid.encrypt_decrypt)("encrypts and decrypts $plaintext", (t) => {
    const ck = getConversationKey(hexToBytes(t.sec1), getPublicKey(t.sec2));
    expect(bytesToHex(ck)).toBe(t.conversation_key);
    // Both sides derive the same key.
    expect(bytesToHex(getConversationKey(hexToBytes(t.sec2), getPublicKey(t.sec1)))).toBe(t.conversation_key);
    expect(encrypt(t.plaintext, ck, hexToBytes(t.nonce))).toBe(t.payload);
    expect(decrypt(t.payload, ck)).toBe(t.plaintext);
  });

  it.each(v2.valid.encrypt_decrypt_long_msg)("long message of $repeat × $pattern", (t) => {
    const plaintext = t.pattern.repeat(Number(t.repeat));
    expect(bytesToHex(sha256(utf8.encode(plaintext)))).toBe(t.plaintext_sha256);
    const ck = hexToBytes(t.conversation_key);
    const payload = encrypt(plaintext, ck, hexToBytes(t.nonce));
    expect(bytesToHex(sha256(utf8.encode(payload)))).toBe(t.payload_sha256);
    expect(decrypt(payload, ck)).toBe(plaintext);
  });

  it.each(v2.invalid.encrypt_msg_lengths)("refuses to encrypt %i bytes", (len) => {
    const ck = new Uint8Array(32).fill(1);
    expect(() => encrypt("a".repeat(len), ck)).toThrow(/invalid plaintext size/);
  });

  it.each(v2.invalid.get_conversation_key)("refuses conversation key: $note", (t) => {
    expect(() => getConversationKey(hexToBytes(t.sec1), t.pub2)).toThrow();
  });

  it.each(v2.invalid.decrypt)("refuses to decrypt: $note", (t) => {
    const ck = hexToBytes(t.conversation_key);
    expect(() => decrypt(t.payload, ck)).toThrowError(new RegExp(t.note.split(":")[0]));
  });
});

describe("conversation keys kept between messages", () => {
  const secrets = ["01", "02", "03"].map((b) => hexToBytes(b.repeat(32)));
  const peers = ["04", "05", "06"].map((b) => getPublicKey(b.repeat(32)));

  it("give what the computation gives, for every secret and peer, however often and in whatever case", () => {
    const keys = createConversationKeys(2);
    for (let round = 0; round < 3; round++) {
      for (const sk of secrets) {
        for (const pk of peers) {
          const got = keys(sk, round === 1 ? pk.toUpperCase() : pk);
          expect(bytesToHex(got)).toBe(bytesToHex(getConversationKey(sk, pk)));
          // A caller that wipes what it got leaves the kept key as it was.
          got.fill(0);
        }
      }
    }
  });

  it("a key that is no public key fails as it does uncached", () => {
    const keys = createConversationKeys();
    for (const bad of ["", "zz".repeat(32), peers[0].slice(2), 7 as unknown as string]) {
      expect(() => keys(secrets[0], bad)).toThrow();
    }
  });
});
