import { describe, expect, it } from "vitest";
import { finalizeEvent, getEventHash, verifyEvent, type Event } from "nostr-tools/pure";
import example from "../tests/fixtures/nip59-example.json";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";
import {
  countLeadingZeroBits,
  createGiftWrap,
  createGiftWrapWithPow,
  createRumor,
  createSeal,
  unsealRumor,
  unwrapEvent,
  unwrapGiftWrap,
  validateProofOfWork,
  wrapEvent,
  wrapEventWithPow,
  RANDOM_PAST_WINDOW_S,
} from "./giftwrap";
import { encrypt, getConversationKey } from "./nip44";
import { countLeadingZeroBitsOfBytes } from "./pow";

function party() {
  const hex = generatePrivateKey();
  return { hex, sk: hexToBytes(hex), pk: getPublicKey(hex) };
}

describe("NIP-59 worked example", () => {
  it("unwraps to its text with the seal's author as sender", () => {
    const recipient = hexToBytes(example.recipientSecretKey);
    const { rumor, sealPubkey } = unwrapEvent(example.wrap as Event, recipient);
    expect(rumor).toEqual(example.rumor);
    expect(rumor.content).toBe("Are you going to the party tonight?");
    expect(sealPubkey).toBe(getPublicKey(example.authorSecretKey));
    expect(unwrapGiftWrap(example.wrap as Event, recipient)).toEqual(example.seal);
    expect(unsealRumor(example.seal as Event, recipient)).toEqual(example.rumor);
  });

  it("rebuilds the example's rumor id from its fields", () => {
    const rumor = createRumor(
      { kind: 1, content: example.rumor.content, created_at: example.rumor.created_at },
      hexToBytes(example.authorSecretKey),
    );
    expect(rumor).toEqual(example.rumor);
    expect(Object.keys(rumor)).toEqual(["created_at", "content", "tags", "kind", "pubkey", "id"]);
  });
});

describe("wrap and unwrap", () => {
  it("round-trips and forms each layer", () => {
    const alice = party();
    const bob = party();
    const before = Math.round(Date.now() / 1000);
    const wrap = wrapEvent({ kind: 21000, tags: [["g", "conv"]], content: "hi" }, alice.sk, bob.pk, [
      ["expiration", "1"],
      ["x", "y"],
    ]);
    expect(wrap.kind).toBe(1059);
    expect(wrap.tags).toEqual([["p", bob.pk], ["expiration", "1"], ["x", "y"]]);
    expect(verifyEvent(wrap)).toBe(true);
    expect(wrap.pubkey).not.toBe(alice.pk);
    expect(wrap.created_at).toBeLessThanOrEqual(before + 1);
    expect(wrap.created_at).toBeGreaterThan(before - RANDOM_PAST_WINDOW_S - 1);

    const seal = unwrapGiftWrap(wrap, bob.sk);
    expect(Object.keys(seal)).toEqual(["kind", "content", "created_at", "tags", "pubkey", "id", "sig"]);
    expect(seal.kind).toBe(13);
    expect(seal.tags).toEqual([]);
    expect(seal.pubkey).toBe(alice.pk);
    expect(verifyEvent(seal)).toBe(true);

    const { rumor, sealPubkey } = unwrapEvent(wrap, bob.sk);
    expect(sealPubkey).toBe(alice.pk);
    expect(rumor).not.toHaveProperty("sig");
    expect(rumor).toMatchObject({ kind: 21000, tags: [["g", "conv"]], content: "hi", pubkey: alice.pk });
    expect(rumor.id).toBe(getEventHash(rumor as never));
    expect(Math.abs(rumor.created_at - before)).toBeLessThanOrEqual(1);
  });

  it("gives two wraps of one rumor their own key, content, id and time", () => {
    const alice = party();
    const bob = party();
    const seal = createSeal(createRumor({ kind: 21000, content: "x" }, alice.sk), alice.sk, bob.pk);
    const wraps = Array.from({ length: 6 }, () => createGiftWrap(seal, bob.pk));
    expect(new Set(wraps.map((w) => w.pubkey)).size).toBe(6);
    expect(new Set(wraps.map((w) => w.content)).size).toBe(6);
    expect(new Set(wraps.map((w) => w.id)).size).toBe(6);
    // Times are drawn per wrap from a two-day window; six equal draws would mean no draw at all.
    expect(new Set(wraps.map((w) => w.created_at)).size).toBeGreaterThan(1);
  });

  it("takes the seal's author as sender when the rumor names someone else", () => {
    const alice = party();
    const bob = party();
    const mallory = party();
    const rumor = { ...createRumor({ kind: 21000, content: "x" }, mallory.sk) };
    const seal = createSeal(rumor, alice.sk, bob.pk);
    const { rumor: out, sealPubkey } = unwrapEvent(createGiftWrap(seal, bob.pk), bob.sk);
    expect(out).toEqual(rumor);
    expect(out.pubkey).toBe(mallory.pk);
    expect(sealPubkey).toBe(alice.pk);
  });

  it("the recipient's key alone opens it", () => {
    const alice = party();
    const bob = party();
    const eve = party();
    const wrap = wrapEvent({ kind: 21000, content: "secret" }, alice.sk, bob.pk);
    expect(() => unwrapEvent(wrap, eve.sk)).toThrow(/invalid MAC/);
  });

  it.each([
    ["a seal handed in as a wrap", "seal-as-wrap", "Expected Kind 1059, got 13"],
    ["a wrap holding a kind-14 event", "kind-14-inside", "Expected Kind 13, got 14"],
    ["a wrap holding text that is not JSON", "not-json", /JSON/],
  ])("fails for %s", (_name, shape, error) => {
    const alice = party();
    const bob = party();
    const rumor = createRumor({ kind: 14, content: "x" }, alice.sk);
    let wrap: Event;
    if (shape === "seal-as-wrap") {
      wrap = createSeal(rumor, alice.sk, bob.pk);
    } else {
      const oneTime = party();
      const inner = shape === "not-json" ? "not json" : JSON.stringify(finalizeEvent({ ...rumor, kind: 14 }, alice.sk));
      wrap = finalizeEvent(
        { kind: 1059, created_at: 1, tags: [["p", bob.pk]], content: encrypt(inner, getConversationKey(oneTime.sk, bob.pk)) },
        oneTime.sk,
      );
    }
    expect(() => unwrapEvent(wrap, bob.sk)).toThrow(error);
  });

  it("fails to build a rumor from a template hashing refuses", () => {
    const alice = party();
    expect(() => createRumor({ kind: "x" as unknown as number }, alice.sk)).toThrow();
    expect(() => createRumor({ kind: 1, tags: [[1 as unknown as string]] }, alice.sk)).toThrow();
  });
});

describe("seals that open to no rumor", () => {
  // A seal its author did sign and encrypt, holding JSON that is no unsigned
  // event: nothing of it may reach the receiver as a message.
  it.each([
    ["a text", "hello"],
    ["a number", 7],
    ["null", null],
    ["an array", [1, 2]],
    ["an empty object", {}],
    ["a rumor without content", { kind: 21000, tags: [], created_at: 1 }],
    ["a rumor whose content is no text", { kind: 21000, tags: [], created_at: 1, content: 5 }],
    ["a rumor whose kind is no number", { kind: "21000", tags: [], created_at: 1, content: "x" }],
    ["a rumor whose tags are no list", { kind: 21000, tags: "g", created_at: 1, content: "x" }],
    ["a rumor whose time is no number", { kind: 21000, tags: [], created_at: "1", content: "x" }],
  ])("refuses %s", (_name, inner) => {
    const alice = party();
    const bob = party();
    const seal = finalizeEvent(
      { kind: 13, tags: [], created_at: 1, content: encrypt(JSON.stringify(inner), getConversationKey(alice.sk, bob.pk)) },
      alice.sk,
    );
    expect(() => unsealRumor(seal, bob.sk)).toThrow(/rumor/);
  });

  it("takes a rumor without an id or a pubkey, as its fields allow", () => {
    const alice = party();
    const bob = party();
    const rumor = { kind: 21000, tags: [["g", "x"]], created_at: 1, content: "" };
    const seal = finalizeEvent(
      { kind: 13, tags: [], created_at: 1, content: encrypt(JSON.stringify(rumor), getConversationKey(alice.sk, bob.pk)) },
      alice.sk,
    );
    expect(unsealRumor(seal, bob.sk)).toEqual(rumor);
  });
});

describe("size limit", { timeout: 60_000 }, () => {
  function templateOfRumorLength(sk: Uint8Array, length: number) {
    const base = { kind: 21000, created_at: 1700000000, tags: [] as string[][] };
    const overhead = JSON.stringify(createRumor({ ...base, content: "" }, sk)).length;
    return { ...base, content: "a".repeat(length - overhead) };
  }

  it("wraps a rumor of 40,960 bytes, plain and mined", async () => {
    const alice = party();
    const bob = party();
    const template = templateOfRumorLength(alice.sk, 40960);
    const rumor = createRumor(template, alice.sk);
    expect(new TextEncoder().encode(JSON.stringify(rumor)).length).toBe(40960);
    const seal = createSeal(rumor, alice.sk, bob.pk);
    expect(JSON.stringify(seal).length).toBe(55047);
    expect(unwrapEvent(createGiftWrap(seal, bob.pk), bob.sk).rumor).toEqual(rumor);
    const mined = await wrapEventWithPow(template, alice.sk, bob.pk, { difficulty: 0 });
    expect(unwrapEvent(mined.event, bob.sk).rumor.content).toBe(template.content);
  });

  it("refuses a rumor of 40,961 bytes before any mining", async () => {
    const alice = party();
    const bob = party();
    const template = templateOfRumorLength(alice.sk, 40961);
    expect(() => wrapEvent(template, alice.sk, bob.pk)).toThrow(/invalid plaintext size/);
    const progress: number[] = [];
    await expect(
      wrapEventWithPow(template, alice.sk, bob.pk, { difficulty: 0 }, (b) => progress.push(b)),
    ).rejects.toThrow(/invalid plaintext size/);
    expect(progress).toEqual([]);
  });
});

describe("countLeadingZeroBits", () => {
  it.each([
    ["000f", 12],
    ["0007", 13],
    ["0003", 14],
    ["0001", 15],
    ["0000f", 16],
    ["00004", 17],
    ["f000", 0],
    ["8", 0],
    ["4", 1],
    ["2", 2],
    ["1", 3],
    ["00", 8],
    ["", 0],
    ["0g00", 4],
    ["00A", 8],
    ["0".repeat(64), 256],
  ])("%s has %i", (id, bits) => {
    expect(countLeadingZeroBits(id)).toBe(bits);
  });

  it("agrees with the byte count used by the miner", () => {
    for (let i = 0; i < 2000; i++) {
      const bytes = crypto.getRandomValues(new Uint8Array(32));
      bytes[0] &= 0xff >> (i % 9);
      if (i % 50 === 0) bytes[1] = 0;
      const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
      expect(countLeadingZeroBitsOfBytes(bytes)).toBe(countLeadingZeroBits(hex));
    }
  });
});

describe("validateProofOfWork", () => {
  const id18 = "00003" + "f".repeat(59); // 18 bits
  const id12 = "000f" + "f".repeat(60);
  const id8 = "00ff" + "f".repeat(60);
  const id7 = "01ff" + "f".repeat(60);
  it.each([
    ["no nonce tag", "0".repeat(64), [["p", "x"]], undefined, { valid: false, difficulty: 0, claimed: 0, reason: "No nonce tag found" }],
    ["claim above actual", id18, [["nonce", "5", "20"]], undefined, { valid: false, difficulty: 18, claimed: 20, reason: "Actual difficulty (18) is less than claimed (20)" }],
    ["claim above actual, with minimum", id18, [["nonce", "5", "20"]], 8, { valid: false, difficulty: 18, claimed: 20, reason: "Actual difficulty (18) is less than claimed (20)" }],
    ["below minimum", id12, [["nonce", "1", "8"]], 16, { valid: false, difficulty: 12, claimed: 8, reason: "Difficulty (12) is below minimum required (16)" }],
    ["no minimum", id12, [["nonce", "1", "8"]], undefined, { valid: true, difficulty: 12, claimed: 8 }],
    ["two-element tag claims 0", id7, [["nonce", "1"]], 8, { valid: false, difficulty: 7, claimed: 0, reason: "Difficulty (7) is below minimum required (8)" }],
    ["two-element tag, no minimum", id7, [["nonce", "1"]], undefined, { valid: true, difficulty: 7, claimed: 0 }],
    ["empty claim", id8, [["nonce", "1", ""]], 8, { valid: true, difficulty: 8, claimed: 0 }],
    ["claim with blanks and sign", id12, [["nonce", "1", "  +12abc"]], undefined, { valid: true, difficulty: 12, claimed: 12 }],
    ["claim that is no number", id7, [["nonce", "1", "lots"]], undefined, { valid: true, difficulty: 7, claimed: 0 }],
    ["first nonce tag counts", id8, [["p", "x"], ["nonce", "1", "8"], ["nonce", "1", "30"]], 8, { valid: true, difficulty: 8, claimed: 8 }],
    ["exact minimum", id8, [["nonce", "9", "8"]], 8, { valid: true, difficulty: 8, claimed: 8 }],
  ])("%s", (_name, id, tags, min, expected) => {
    expect(validateProofOfWork(id, tags as string[][], min)).toEqual(expected);
  });
});

describe("createGiftWrapWithPow", { timeout: 60_000 }, () => {
  function sealFor() {
    const alice = party();
    const bob = party();
    const seal = createSeal(createRumor({ kind: 21000, content: "mined" }, alice.sk), alice.sk, bob.pk);
    return { alice, bob, seal };
  }

  it("wins at once for target 0", async () => {
    const { bob, seal } = sealFor();
    const result = await createGiftWrapWithPow(seal, bob.pk, { difficulty: 0 });
    expect(result.nonce).toBe("0");
    expect(result.iterations).toBe(1);
    expect(result.event.tags).toEqual([["p", bob.pk], ["nonce", "0", "0"]]);
    expect(verifyEvent(result.event)).toBe(true);
    expect(unwrapGiftWrap(result.event, bob.sk)).toEqual(JSON.parse(JSON.stringify(seal)));
  });

  it("signs the mined event as the toolkit signs one: the same members in the same order, a signature that verifies afresh", async () => {
    for (const difficulty of [0, 4, 8]) {
      const { bob, seal } = sealFor();
      const { event } = await createGiftWrapWithPow(seal, bob.pk, { difficulty });
      const copy = JSON.parse(JSON.stringify(event)) as Event;
      expect(Object.keys(event)).toEqual(["kind", "content", "created_at", "pubkey", "tags", "id", "sig"]);
      expect(copy.id).toBe(getEventHash(copy));
      expect(verifyEvent(copy)).toBe(true);
      expect(verifyEvent(event)).toBe(true);
      // A signature of another event does not pass for it.
      const other = JSON.parse(JSON.stringify(event)) as Event;
      other.sig = (other.sig[0] === "0" ? "1" : "0") + other.sig.slice(1);
      expect(verifyEvent(other)).toBe(false);
    }
  });

  it("refuses fields hashing refuses before any search", async () => {
    const { seal } = sealFor();
    let searched = 0;
    const search = { search: async () => { searched++; return null; } };
    const bad = ["", "ab", "x".repeat(64)];
    for (const recipient of bad) {
      // A recipient key that is no key fails at the conversation key, as before.
      await expect(createGiftWrapWithPow(seal, recipient, { difficulty: 8, search })).rejects.toThrow();
    }
    // A tag entry that is no text: the event cannot be serialised.
    const bob = party();
    const notText = new String(bob.pk) as unknown as string;
    await expect(createGiftWrapWithPow(seal, notText, { difficulty: 8, search })).rejects.toThrow(
      new Error("can't serialize event with wrong or missing properties"),
    );
    expect(searched).toBe(0);
  });

  it("stops at its limit with the failure text", async () => {
    const { bob, seal } = sealFor();
    await expect(createGiftWrapWithPow(seal, bob.pk, { difficulty: 256, maxIterations: 1 })).rejects.toThrow(
      new Error("PoW failed: Could not find valid nonce after 1 iterations"),
    );
  });

  it("tries counters in order over fixed fields and keeps the first winner", async () => {
    const { bob, seal } = sealFor();
    const result = await createGiftWrapWithPow(seal, bob.pk, { difficulty: 10 });
    const { event } = result;
    const b = Number(result.nonce);
    expect(result.iterations).toBe(b + 1);
    expect(event.tags).toEqual([["p", bob.pk], ["nonce", String(b), "10"]]);
    expect(result.difficulty).toBe(countLeadingZeroBits(event.id));
    expect(result.difficulty).toBeGreaterThanOrEqual(10);
    expect(verifyEvent(event)).toBe(true);
    // Every earlier counter over the same key, content and time misses the target.
    for (let i = 0; i < b; i++) {
      const id = getEventHash({ ...event, tags: [["p", bob.pk], ["nonce", String(i), "10"]] });
      expect(countLeadingZeroBits(id)).toBeLessThan(10);
    }
    expect(validateProofOfWork(event.id, event.tags, 8).valid).toBe(true);
  });

  it("reports progress every 10,000 tries and not at 0", async () => {
    const { bob, seal } = sealFor();
    const calls: [number, number][] = [];
    await expect(
      createGiftWrapWithPow(seal, bob.pk, { difficulty: 256, maxIterations: 30001 }, (b, rate) => calls.push([b, rate])),
    ).rejects.toThrow(new Error("PoW failed: Could not find valid nonce after 30001 iterations"));
    expect(calls.map((c) => c[0])).toEqual([10000, 20000, 30000]);
    for (const [, rate] of calls) expect(rate).toBeGreaterThan(0);
  });

  it("reports no progress when an early try wins", async () => {
    const { bob, seal } = sealFor();
    const calls: number[] = [];
    const result = await createGiftWrapWithPow(seal, bob.pk, { difficulty: 4 }, (b) => calls.push(b));
    expect(result.iterations).toBeLessThan(10000);
    expect(calls).toEqual([]);
  });

  it("gives the page back at progress points only", async () => {
    const { bob, seal } = sealFor();
    let ticks = 0;
    const timer = setInterval(() => ticks++, 0);
    try {
      await createGiftWrapWithPow(seal, bob.pk, { difficulty: 256, maxIterations: 20001 }).catch(() => {});
      const without = ticks;
      await createGiftWrapWithPow(seal, bob.pk, { difficulty: 256, maxIterations: 40001 }, () => {}).catch(() => {});
      expect(without).toBe(0);
      expect(ticks).toBeGreaterThan(0);
    } finally {
      clearInterval(timer);
    }
  });
});
