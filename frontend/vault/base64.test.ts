import { describe, expect, it } from "vitest";
import { base64ToBytes, bytesToBase64 } from "./base64";

describe("record base64", () => {
  const all = Uint8Array.from({ length: 256 + 70_000 }, (_, i) => (i * 7 + (i >> 8)) & 0xff);

  it("writes the standard padded form for every length across a chunk boundary", () => {
    for (const n of [0, 1, 2, 3, 4, 5, 255, 256, 0x7fff, 0x8000, 0x8001, all.length]) {
      const part = all.subarray(0, n);
      const text = bytesToBase64(part);
      expect(text).toBe(Buffer.from(part).toString("base64"));
      expect(base64ToBytes(text)).toEqual(new Uint8Array(part));
    }
  });

  it.each(["Zg", "Zg=", "Zg===", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v", "Zm=v", "Zg==Zg==", "é==="])(
    "refuses %j",
    (text) => {
      expect(base64ToBytes(text)).toBeNull();
    },
  );
});
