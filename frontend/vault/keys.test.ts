import { describe, expect, it } from "vitest";
import { bytesToHex, generatePrivateKey, getPublicKey, hexToBytes } from "./keys";

describe("hexToBytes", () => {
  it.each([
    ["", []],
    ["00ff10", [0x00, 0xff, 0x10]],
    ["ABcd", [0xab, 0xcd]],
    ["zz", [0]], // two non-hex letters read as no digit
    ["f ", [15]], // a digit followed by a non-digit gives that digit
    [" f", [15]], // leading white space is skipped
    ["-1", [255]], // a sign is honoured, stored modulo 256
    ["+a", [10]],
    ["0x", [0]],
    ["7g01", [7, 1]],
  ])("reads %j byte by byte", (hex, bytes) => {
    expect(Array.from(hexToBytes(hex))).toEqual(bytes);
  });

  it.each(["0", "abc", "00000"])("fails on odd length %j", (hex) => {
    expect(() => hexToBytes(hex)).toThrowError(new Error("Invalid hex string"));
  });
});

describe("bytesToHex", () => {
  it.each([
    [[], ""],
    [[0x00, 0x0f, 0xff], "000fff"],
    [[0xde, 0xad, 0xbe, 0xef], "deadbeef"],
  ])("encodes %j", (bytes, hex) => {
    expect(bytesToHex(new Uint8Array(bytes))).toBe(hex);
    expect(Array.from(hexToBytes(hex))).toEqual(bytes);
  });
});

describe("generatePrivateKey", () => {
  it("gives distinct, valid 64-digit keys", () => {
    const seen = new Set<string>();
    for (let i = 0; i < 200; i++) {
      const key = generatePrivateKey();
      expect(key).toMatch(/^[0-9a-f]{64}$/);
      expect(BigInt("0x" + key)).not.toBe(0n);
      expect(() => getPublicKey(key)).not.toThrow();
      seen.add(key);
    }
    expect(seen.size).toBe(200);
  });
});

describe("getPublicKey", () => {
  it.each([
    [
      "0000000000000000000000000000000000000000000000000000000000000001",
      "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
    ],
    // NIP-59 example keys
    [
      "0beebd062ec8735f4243466049d7747ef5d6594ee838de147f8aab842b15e273",
      "611df01bfcf85c26ae65453b772d8f1dfd25c264621c0277e1fc1518686faef9",
    ],
    [
      "E108399BD8424357A710B606AE0C13166D853D327E47A6E5E038197346BDBF45",
      "166bf3765ebd1fc55decfe395beff2ea3b2a4e0a8946e7eb578512b555737c99",
    ],
  ])("derives the x-only key of %s", (sk, pk) => {
    expect(getPublicKey(sk)).toBe(pk);
  });

  it.each([
    ["62 digits", "01".repeat(31)],
    ["66 digits", "01".repeat(33)],
    ["zero", "0".repeat(64)],
    ["the group order", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"],
    ["above the order", "f".repeat(64)],
    ["odd length", "1".repeat(63)],
  ])("fails for %s", (_name, sk) => {
    expect(() => getPublicKey(sk)).toThrow();
  });
});
