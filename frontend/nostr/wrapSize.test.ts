import { describe, expect, it } from "vitest";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";
import { wrapEvent } from "./giftwrap";
import { RUMOR_MAX_BYTES, fitsOneGiftWrap, rumorBytes } from "./wrapSize";

const sk = hexToBytes(generatePrivateKey());
const to = getPublicKey(generatePrivateKey());
const tags = [["g", "c".repeat(36)], ["encrypted", "mls"]];
const withContent = (n: number) => ({ kind: 21000, tags, content: "A".repeat(n) });

describe("gift-wrap size", () => {
  it("names the real boundary: the largest rumor wraps, one byte more does not", () => {
    const frame = rumorBytes(withContent(0));
    const largest = withContent(RUMOR_MAX_BYTES - frame);
    expect(rumorBytes(largest)).toBe(RUMOR_MAX_BYTES);
    expect(fitsOneGiftWrap(largest)).toBe(true);
    expect(() => wrapEvent(largest, sk, to)).not.toThrow();
    const over = withContent(RUMOR_MAX_BYTES - frame + 1);
    expect(fitsOneGiftWrap(over)).toBe(false);
    expect(() => wrapEvent(over, sk, to)).toThrow(/plaintext size/);
  });

  it("counts bytes, not characters, and escapes", () => {
    expect(rumorBytes({ content: "é" }) - rumorBytes({ content: "e" })).toBe(1);
    expect(rumorBytes({ content: "\n" }) - rumorBytes({ content: "e" })).toBe(1);
    expect(rumorBytes({ content: "\u0001" }) - rumorBytes({ content: "e" })).toBe(5);
  });
});
