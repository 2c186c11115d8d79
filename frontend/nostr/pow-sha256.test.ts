import { describe, expect, it } from "vitest";
import { sha256 } from "@noble/hashes/sha2.js";
import { getEventHash, verifyEvent } from "nostr-tools/pure";
import { createCounterHasher } from "./pow-sha256";
import { countLeadingZeroBitsOfBytes } from "./pow";
import { createGiftWrapWithPow, createRumor, createSeal } from "./giftwrap";
import { inThreadSearch } from "./pow-search";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";

const utf8 = new TextEncoder();
const hex = (b: Uint8Array) => Buffer.from(b).toString("hex");

/** Bytes that differ from one length to the next. */
function bytes(n: number, seed: number): Uint8Array {
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) out[i] = (i * 31 + seed * 7 + 11) & 0xff;
  return out;
}

function plainDigest(prefix: Uint8Array, counter: number, suffix: Uint8Array): string {
  const digits = utf8.encode(String(counter));
  const message = new Uint8Array(prefix.length + digits.length + suffix.length);
  message.set(prefix, 0);
  message.set(digits, prefix.length);
  message.set(suffix, prefix.length + digits.length);
  return hex(sha256(message));
}

describe("SHA-256 of prefix ‖ counter ‖ suffix", () => {
  // Every place of the counter in its block (and across two blocks), the
  // padding on either side of a block's end, one and sixteen digits.
  const counters = [0, 7, 9, 10, 99, 100, 65_535, 9_999_999, 123_456_789_012, Number.MAX_SAFE_INTEGER];
  const suffixLengths = [0, 1, 8, 38, 39, 40, 54, 55, 56, 63, 64, 65, 1_850];

  it.each(Array.from({ length: 130 }, (_, i) => i))("agrees with the plain hash for a prefix of %i bytes", (prefixLength) => {
    const prefix = bytes(prefixLength, 1);
    for (const suffixLength of suffixLengths) {
      const suffix = bytes(suffixLength, 2);
      const hasher = createCounterHasher(prefix, suffix);
      for (const c of counters) expect(hex(hasher.digest(c))).toBe(plainDigest(prefix, c, suffix));
    }
  });

  it("a search gives the first counter of its range with enough zero bits, and its digest", { timeout: 60_000 }, () => {
    const prefix = utf8.encode('[0,"ab",1,1059,[["p","cd"],["nonce","');
    const suffix = utf8.encode('","10"]],"' + "x".repeat(300) + '"]');
    const hasher = createCounterHasher(prefix, suffix);
    const zeros = (c: number) => countLeadingZeroBitsOfBytes(Buffer.from(plainDigest(prefix, c, suffix), "hex"));
    for (const [target, start] of [
      [10, 0],
      [10, 995],
      [4, 99_990],
      [13, 0],
    ]) {
      let expected = start;
      while (zeros(expected) < target) expected++;
      const hit = hasher.search(target, start, expected - start + 1);
      expect(hit?.counter).toBe(expected);
      expect(hex(hit!.hash)).toBe(plainDigest(prefix, expected, suffix));
      // One short of it: no hit.
      expect(hasher.search(target, start, expected - start)).toBeNull();
    }
  });

  it("a mined gift wrap's id is the event's standard hash, and it verifies", { timeout: 60_000 }, async () => {
    const sender = hexToBytes(generatePrivateKey());
    const recipient = getPublicKey(generatePrivateKey());
    for (const content of ["", "short", "é".repeat(700) + "\u{1F512}".repeat(100)]) {
      const seal = createSeal(createRumor({ kind: 21000, content, tags: [["g", "conv"]] }, sender), sender, recipient);
      const { event } = await createGiftWrapWithPow(seal, recipient, { difficulty: 10, search: inThreadSearch });
      expect(getEventHash(event)).toBe(event.id);
      expect(verifyEvent(event)).toBe(true);
      expect(countLeadingZeroBitsOfBytes(hexToBytes(event.id))).toBeGreaterThanOrEqual(10);
    }
  });
});
