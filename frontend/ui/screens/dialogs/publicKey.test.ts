import { describe, expect, it } from "vitest";
import { npubEncode, nsecEncode, noteEncode } from "nostr-tools/nip19";
import { KEY_REFUSED, SECRET_KEY_REFUSED, parsePublicKey } from "./publicKey";

const HEX = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";
const NPUB = npubEncode(HEX);

describe("public keys typed into the dialogs", () => {
  it.each([
    ["lower-case hex", HEX, HEX],
    ["upper-case hex", HEX.toUpperCase(), HEX],
    ["mixed-case hex", HEX.slice(0, 32).toUpperCase() + HEX.slice(32), HEX],
    ["hex with white space around it", `  ${HEX}\n`, HEX],
    ["npub", NPUB, HEX],
    ["npub in capitals", NPUB.toUpperCase(), HEX],
    ["npub with white space around it", ` ${NPUB} `, HEX],
  ])("%s gives 64 lower-case hex digits", (_what, input, key) => {
    expect(parsePublicKey(input)).toEqual({ ok: true, key });
  });

  it.each([
    ["empty", ""],
    ["63 hex digits", HEX.slice(1)],
    ["65 hex digits", HEX + "0"],
    ["non-hex character", HEX.slice(1) + "g"],
    ["hex with a 0x prefix", "0x" + HEX.slice(2)],
    ["hex with a blank inside", HEX.slice(0, 10) + " " + HEX.slice(11)],
    ["npub with a bad checksum", NPUB.slice(0, -1) + (NPUB.endsWith("q") ? "p" : "q")],
    ["npub in mixed case", NPUB.slice(0, 10) + NPUB.slice(10).toUpperCase()],
    ["another NIP-19 code", noteEncode(HEX)],
    ["a name", "alice"],
    ["markup", "<img src=x onerror=alert(1)>"],
  ])("%s is refused", (_what, input) => {
    expect(parsePublicKey(input)).toEqual({ ok: false, error: KEY_REFUSED });
  });

  it("a secret key is refused with its own words, and not echoed", () => {
    const nsec = nsecEncode(new Uint8Array(32).fill(7));
    const r = parsePublicKey(nsec);
    expect(r).toEqual({ ok: false, error: SECRET_KEY_REFUSED });
    expect(JSON.stringify(r)).not.toContain(nsec);
  });

  it("the same peer typed three ways is one key", () => {
    const forms = [HEX, HEX.toUpperCase(), NPUB].map((f) => parsePublicKey(f));
    expect(new Set(forms.map((f) => (f.ok ? f.key : "")))).toEqual(new Set([HEX]));
  });
});
