import { describe, expect, it } from "vitest";
import * as nip19 from "nostr-tools/nip19";

import { hexToBytes } from "../../../vault/keys";
import { sanitizePin } from "../../components/PinField";
import { normalizeSecretKey, pinChoiceError } from "./identity";

const HEX = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";
const NSEC = nip19.nsecEncode(hexToBytes(HEX));
const NPUB = nip19.npubEncode(HEX);

function breakChecksum(bech: string): string {
  const last = bech.at(-1) === "q" ? "p" : "q";
  return bech.slice(0, -1) + last;
}

describe("normalizeSecretKey", () => {
  it.each([
    ["nsec", NSEC, HEX],
    ["nsec with spaces and a line break around it", `  ${NSEC}\n`, HEX],
    ["nsec in capitals", NSEC.toUpperCase(), HEX],
    ["nsec in capitals with white space around it", ` ${NSEC.toUpperCase()}\n`, HEX],
    ["nsec in mixed case (not bech32)", NSEC.slice(0, 10) + NSEC.slice(10).toUpperCase(), null],
    ["npub in capitals", NPUB.toUpperCase(), null],
    ["lower-case hex", HEX, HEX],
    ["upper-case hex", HEX.toUpperCase(), HEX],
    ["hex with white space around it", `\t${HEX} `, HEX],
    ["64 zeros (usable as text; refused later)", "0".repeat(64), "0".repeat(64)],
    ["nsec with a broken checksum", breakChecksum(NSEC), null],
    ["npub", NPUB, null],
    ["63 hex digits", HEX.slice(1), null],
    ["65 hex digits", HEX + "a", null],
    ["0x prefix", "0x" + HEX, null],
    ["non-hex character", HEX.slice(1) + "g", null],
    ["hex with a space inside", HEX.slice(0, 32) + " " + HEX.slice(32), null],
    ["empty", "", null],
    ["nsec1 alone", "nsec1", null],
  ])("%s", (_name, input, expected) => {
    expect(normalizeSecretKey(input)).toBe(expected);
  });
});

describe("PIN choice", () => {
  it.each([
    ["123456", "123456", null],
    ["12345", "12345", "PIN must be exactly 6 digits"],
    ["1234567", "1234567", "PIN must be exactly 6 digits"],
    ["", "", "PIN must be exactly 6 digits"],
    ["12a456", "12a456", "PIN must contain only digits"],
    ["12345６", "12345６", "PIN must contain only digits"],
    ["123456", "123457", "PINs do not match"],
    ["123456", "", "PINs do not match"],
  ])("%j / %j", (pin, confirmation, expected) => {
    expect(pinChoiceError(pin, confirmation)).toBe(expected);
  });
});

describe("PIN field text", () => {
  it.each([
    ["12a456789", "124567"],
    ["123456", "123456"],
    [" 1 2 3 ", "123"],
    ["abc", ""],
    ["١٢٣٤٥٦", ""],
    ["12-34-56-78", "123456"],
  ])("%j keeps %j", (typed, kept) => {
    expect(sanitizePin(typed)).toBe(kept);
  });
});
