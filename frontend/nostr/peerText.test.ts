import { describe, expect, it } from "vitest";
import { GROUP_NAME_MAX, cleanGroupName, cleanLine, cleanPicture } from "./peerText";

describe("peer text bounds", () => {
  it.each([
    ["plain", "Friends", "Friends"],
    ["override and isolates out", "Alice\u202Etxt.exe\u2066x\u2069", "Alicetxt.exex"],
    ["line breaks and tabs become one space", "a\n\r\tb\nc", "a b c"],
    ["C0, DEL and C1 controls out", "a\u0000b\u0007c\u007Fd\u0085e\u009Bf", "abcdef"],
    ["marks, separators, BOM out", "\uFEFFa\u200Eb\u200Fc\u2028d\u061Ce", "abcde"],
    ["trimmed", "  name  ", "name"],
    ["lone surrogates out, pairs kept", "a\uD800b\uDC00c😀", "abc😀"],
  ])("%s", (_label, input, expected) => {
    expect(cleanLine(input, 256)).toBe(expected);
  });

  it("cuts at the cap in code points, never inside a pair", () => {
    expect(cleanGroupName("x".repeat(38_000))).toBe("x".repeat(GROUP_NAME_MAX));
    const emoji = "😀".repeat(GROUP_NAME_MAX + 5);
    const cut = cleanGroupName(emoji);
    expect(Array.from(cut)).toHaveLength(GROUP_NAME_MAX);
    expect(cut).toBe("😀".repeat(GROUP_NAME_MAX));
    expect(cleanGroupName(undefined)).toBeUndefined();
  });

  it("non-text is empty", () => {
    expect(cleanLine(42, 10)).toBe("");
    expect(cleanPicture(null)).toBe("");
  });

  it.each([
    ["https kept", " https://example.org/a.png ", "https://example.org/a.png"],
    ["space inside dropped", "https://example.org/a b.png", ""],
    ["newline inside dropped", "https://example.org/a\n.png", ""],
    ["oversized dropped", "data:image/png;base64," + "A".repeat(9000), ""],
  ])("picture: %s", (_label, input, expected) => {
    expect(cleanPicture(input)).toBe(expected);
  });
});
