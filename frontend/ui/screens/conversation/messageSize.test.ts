// The composer's bound on a message, held against the real engine's
// ciphertext and a real gift wrap.
import { describe, expect, it } from "vitest";
import { wrapEvent } from "../../../nostr/giftwrap";
import { loadTestMls } from "../../../tests/mls";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../../../vault/keys";
import { chatMessageFits, longestChatMessage, longestChatMessageLike } from "./messageSize";

const G = "0f8fad5b-d9cb-469f-a165-70867728950e";
const sk = hexToBytes(generatePrivateKey());
const to = getPublicKey(generatePrivateKey());
const members = (n: number) => Array.from({ length: n }, (_, i) => i.toString(16).padStart(64, "0"));

async function pair() {
  const a = await loadTestMls();
  const b = await loadTestMls();
  a.init_mls(hexToBytes(getPublicKey(generatePrivateKey())));
  b.init_mls(hexToBytes(getPublicKey(generatePrivateKey())));
  a.create_group(G);
  expect(a.add_members_batch(G, JSON.stringify([b.generate_key_package().data])).success).toBe(true);
  return a;
}

describe("a message that fits one gift wrap", () => {
  it.each([
    ["direct", [] as string[][]],
    ["a group of 89 with a long name", [["group_name", "N".repeat(128)], ["group_members", ...members(89)]]],
  ])("%s: the longest allowed text wraps encrypted and plain; far past it is refused", async (_what, groupTags) => {
    const a = await pair();
    const longest = longestChatMessage(G, groupTags);
    expect(longest).toBeGreaterThan(20_000);
    for (const text of ["a".repeat(longest), "é".repeat(Math.floor(longest / 2)), "😀".repeat(Math.floor(longest / 4))]) {
      expect(chatMessageFits(text, G, groupTags)).toBe(true);
      const ct = a.encrypt_message(G, text);
      expect(ct.success).toBe(true);
      const encrypted = { kind: 21000, tags: [["g", G], ["encrypted", "mls"], ...groupTags], content: ct.data as string };
      expect(() => wrapEvent(encrypted, sk, to)).not.toThrow();
      const plain = { kind: 21000, tags: [["g", G], ["encrypted", "none"], ...groupTags], content: text };
      expect(() => wrapEvent(plain, sk, to)).not.toThrow();
    }
    expect(chatMessageFits("a".repeat(longest + 1), G, groupTags)).toBe(false);
    expect(chatMessageFits("a".repeat(60_000), G, groupTags)).toBe(false);
    // Escapes count: a text of control characters is six bytes a character when sent plain.
    expect(chatMessageFits("\u0001".repeat(Math.ceil(longest / 4)), G, groupTags)).toBe(false);
  }, 60_000);

  it("the bound is close: the real encrypted wrap of a text 400 characters longer no longer fits", async () => {
    const a = await pair();
    const longest = longestChatMessage(G);
    const ct = a.encrypt_message(G, "a".repeat(longest + 400));
    expect(() => wrapEvent({ kind: 21000, tags: [["g", G], ["encrypted", "mls"]], content: ct.data as string }, sk, to)).toThrow(
      /plaintext size/,
    );
  }, 60_000);
});

describe("the limit named when a message is refused", () => {
  it.each([
    ["Cyrillic", "ж", 18_171],
    ["CJK", "字", 12_114],
    ["emoji", "😀", 9000],
    ["Latin", "a", 40_000],
    ["mixed", "abcжз字😀", 30_000],
  ])("%s: the number named fits as text of that kind, and one more does not", (_what, unit, length) => {
    const units = Array.from(unit);
    const text = Array.from({ length }, (_, i) => units[i % units.length]).join("");
    expect(chatMessageFits(text, G)).toBe(false);
    const n = longestChatMessageLike(text, G);
    const take = (k: number) => Array.from(text).slice(0, k).join("");
    expect(n).toBeGreaterThan(0);
    expect(n).toBeLessThan(Array.from(text).length);
    expect(chatMessageFits(take(n), G)).toBe(true);
    expect(chatMessageFits(take(n + 1), G)).toBe(false);
  });
});
