// Message sync against a hostile relay, as a property: whatever a relay
// sends beside them (frames that are no JSON, events of other kinds or for
// someone else, bad signatures, too little proof of work, gift wraps and
// seals that do not open or open to nonsense, seals whose author is not the
// one they name, rumors passed off under another author, huge and deeply
// nested JSON, texts with lone UTF-16 surrogates), every genuine message is
// stored exactly once, under its sender and conversation, and nothing else is
// stored. The whole receiving path runs: the relay pool, the relay service's
// proof-of-work check and unwrap, and the engine's message sync with the
// compiled MLS module and the host double.
import fc from "fast-check";
import type { Event } from "nostr-tools";
import { finalizeEvent, getEventHash } from "nostr-tools/pure";
import { createHash } from "node:crypto";
import { WebSocketServer, type WebSocket } from "ws";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createRumor, createSeal, type Rumor } from "../nostr/giftwrap";
import { encrypt, getConversationKey } from "../nostr/nip44";
import { countLeadingZeroBits } from "../nostr/pow";
import { closeServer, listeningUrl } from "../tests/relays/loopback";
import { settle, startSyncUser, until, type SyncUser } from "../tests/syncEngines";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";

/** The relay service's default minimum proof of work for incoming gift wraps. */
const POW_BITS = 8;

interface Person {
  sk: string;
  skBytes: Uint8Array;
  pk: string;
}
function person(): Person {
  const sk = generatePrivateKey();
  return { sk, skBytes: hexToBytes(sk), pk: getPublicKey(sk) };
}
const me = person();
const alice = person();
const bob = person();
const mallory = person();

const conversationOf = new Map([
  [alice.pk, "a1a1a1a1-0000-4000-8000-00000000000a"],
  [bob.pk, "b2b2b2b2-0000-4000-8000-00000000000b"],
]);

type Template = { kind: number; tags: string[][]; content: string; created_at: number };

/** Signs the template with a nonce tag mined to at least `bits` leading zero bits (claimed as `claim`). */
function mined(template: Template, sk: Uint8Array, bits = POW_BITS, claim = String(bits)): Event {
  const pubkey = getPublicKey(Buffer.from(sk).toString("hex"));
  for (let n = 0; ; n++) {
    const tags = [...template.tags, ["nonce", String(n), claim]];
    if (countLeadingZeroBits(getEventHash({ ...template, tags, pubkey })) >= bits) {
      return finalizeEvent({ ...template, tags }, sk);
    }
  }
}

const now = () => Math.floor(Date.now() / 1000);

/** A gift wrap for me around `inner` (any text), mined and signed by a one-time key. */
function wrapText(inner: string, options: { to?: string; bits?: number; claim?: string; kind?: number } = {}): Event {
  const oneTime = hexToBytes(generatePrivateKey());
  const to = options.to ?? me.pk;
  return mined(
    { kind: options.kind ?? 1059, tags: [["p", to]], content: encrypt(inner, getConversationKey(oneTime, to)), created_at: now() },
    oneTime,
    options.bits ?? POW_BITS,
    options.claim,
  );
}

/** A seal of `rumor` (any JSON value) by `from`, as text; `claimed` replaces the seal's author. */
function sealText(rumor: unknown, from: Person, options: { claimed?: string; kind?: number } = {}): string {
  const seal = finalizeEvent(
    { kind: options.kind ?? 13, tags: [], content: encrypt(JSON.stringify(rumor), getConversationKey(from.skBytes, me.pk)), created_at: now() },
    from.skBytes,
  );
  return JSON.stringify(options.claimed ? { ...seal, pubkey: options.claimed } : seal);
}

// ---- the genuine messages --------------------------------------------------------

interface Genuine {
  sender: Person;
  text: string;
  /** The frames that carry it (a gift wrap, its repeat, a second wrap of the same rumor, or a plain event). */
  frames: Event[];
  rumor?: Rumor;
}

const TEXTS = [
  "hello",
  "\u00e9t\u00e9 \ud83d\ude00",
  "a lone half \ud83d of a pair",
  '{"looks":["like","json"]}',
  "x".repeat(20_000),
  "\u0000 control \u0007 and \u2028 separators",
];

let genuine: Genuine[] = [];

function genuineWrapped(sender: Person, text: string, at: number): Genuine {
  const tags = [
    ["g", conversationOf.get(sender.pk) as string],
    ["encrypted", "none"],
  ];
  const rumor = createRumor({ kind: 21000, tags, content: text, created_at: at }, sender.skBytes);
  const wrap = () => wrapText(JSON.stringify(createSeal(rumor, sender.skBytes, me.pk)));
  const first = wrap();
  return { sender, text, rumor, frames: [first, first, wrap()] };
}

function genuineDirect(sender: Person, text: string, at: number): Genuine {
  const event = finalizeEvent(
    {
      kind: 21000,
      tags: [
        ["p", me.pk],
        ["g", conversationOf.get(sender.pk) as string],
        ["encrypted", "none"],
      ],
      content: text,
      created_at: at,
    },
    sender.skBytes,
  );
  return { sender, text, frames: [event, event] };
}

// ---- the hostile frames ------------------------------------------------------------

/** What a relay sends: an event for a subscription, or a raw text frame. */
type Frame = { event: unknown } | { raw: string };

/** The generators; made once the genuine messages exist (some hostile frames reuse their rumors). */
function arbitraries() {
const someGenuineRumor = () => fc.constantFrom(...genuine.filter((g) => g.rumor).map((g) => g.rumor as Rumor));
const nested = fc.integer({ min: 1, max: 30_000 }).map((n) => "[".repeat(n) + "]".repeat(n));
const hostileText = fc.oneof(
  fc.string({ unit: "binary", maxLength: 300 }),
  fc.json({ maxDepth: 4 }),
  nested,
  fc.string({ maxLength: 40 }).map((s) => s + "===="),
);
const hex64 = fc.uint8Array({ minLength: 32, maxLength: 32 }).map((b) => Buffer.from(b).toString("hex"));
/** A rumor of any shape, with an id that is not its hash with Mallory. */
const badRumor = fc.oneof(
  someGenuineRumor(),
  someGenuineRumor().map((r) => ({ ...r, content: r.content + "!" })),
  someGenuineRumor().map((r) => ({ ...r, pubkey: mallory.pk })),
  fc.record({
    id: fc.oneof(hex64, fc.string({ minLength: 1, maxLength: 70 })),
    pubkey: fc.constantFrom(alice.pk, bob.pk, mallory.pk),
    created_at: fc.oneof(fc.integer(), fc.double(), fc.constant("1700000000")),
    kind: fc.oneof(fc.integer({ min: 0, max: 40_000 }), fc.string()),
    tags: fc.oneof(
      fc.array(fc.array(fc.string({ maxLength: 40 }), { maxLength: 4 }), { maxLength: 5 }),
      fc.constant([["g", conversationOf.get(alice.pk)], ["g", "other"], ["mls", "welcome"], ["mls", "resync_request"]]),
      fc.jsonValue({ maxDepth: 3 }),
    ),
    content: fc.oneof(fc.string({ unit: "binary", maxLength: 200 }), fc.jsonValue({ maxDepth: 2 })),
  }),
);

const hostileFrame: fc.Arbitrary<Frame> = fc.oneof(
  // Frames that are no event of the subscription.
  hostileText.map((raw) => ({ raw })),
  fc.jsonValue({ maxDepth: 3 }).map((event) => ({ event })),
  // Signed events the filter does not take: another kind, another recipient, no recipient.
  fc.integer({ min: 0, max: 40_000 }).filter((k) => k !== 1059).map((kind) => ({ event: wrapText("x", { kind }) })),
  fc.constant(null).map(() => ({ event: wrapText("x", { to: mallory.pk }) })),
  fc.constant(null).map(() => ({ event: { ...wrapText("x"), tags: [] } })),
  // Broken signatures and ids.
  fc.constant(null).map(() => ({ event: { ...wrapText("x"), sig: "0".repeat(128) } })),
  fc.constant(null).map(() => ({ event: { ...wrapText("x"), content: "changed" } })),
  // Too little proof of work, or less than claimed.
  fc.constant(null).map(() => ({ event: wrapText("x", { bits: 0, claim: "0" }) })),
  fc.constant(null).map(() => ({ event: wrapText("x", { claim: "40" }) })),
  // Gift wraps that open to nonsense, or whose content is no NIP-44 payload.
  hostileText.filter((t) => t.length > 0 && t.length < 60_000).map((t) => ({ event: wrapText(t) })),
  hostileText.map((content) => {
    const oneTime = hexToBytes(generatePrivateKey());
    return { event: mined({ kind: 1059, tags: [["p", me.pk]], content, created_at: now() }, oneTime) };
  }),
  // Seals of another kind, seals that name an author who did not make them,
  // seals that open to nonsense, and rumors under the wrong author or with a
  // wrong id.
  badRumor.map((r) => ({ event: wrapText(sealText(r, mallory, { kind: 14 })) })),
  badRumor.map((r) => ({ event: wrapText(sealText(r, mallory, { claimed: alice.pk })) })),
  someGenuineRumor().map((r) => ({ event: wrapText(sealText(r, mallory, { claimed: r.pubkey })) })),
  badRumor.map((r) => ({ event: wrapText(sealText(r, mallory)) })),
  hostileText.filter((t) => t.length < 20_000).map((t) => ({ event: wrapText(sealText(t, mallory)) })),
  someGenuineRumor().map((r) => ({ event: wrapText(sealText({ ...r, content: "forged" }, alice)) })),
);

/** A plain event a relay may send on the public-relay subscription. */
const hostileDirect: fc.Arbitrary<Frame> = fc.oneof(
  hostileText.map((raw) => ({ raw })),
  fc.constant(null).map(() => ({
    event: finalizeEvent(
      { kind: 21000, tags: [["p", me.pk], ["g", conversationOf.get(alice.pk) as string], ["mls", "welcome"]], content: '{"welcome":"AAAA"}', created_at: now() },
      alice.skBytes,
    ),
  })),
  fc.constant(null).map(() => ({
    event: { ...finalizeEvent({ kind: 21000, tags: [["p", me.pk]], content: "forged", created_at: now() }, mallory.skBytes), pubkey: alice.pk },
  })),
  fc.integer({ min: 0, max: 40_000 }).filter((k) => k !== 21000).map((kind) => ({
    event: finalizeEvent({ kind, tags: [["p", me.pk]], content: "x", created_at: now() }, mallory.skBytes),
  })),
);

return { hostileFrame, hostileDirect };
}

// ---- the relay -----------------------------------------------------------------------

/**
 * A relay that answers each subscription's first request with the frames
 * scripted for its kind, then its end of stored events; every later request
 * (the pool's pages of older events) with the end alone.
 */
interface ScriptedRelay {
  url: string;
  script: { wrapped: Frame[]; direct: Frame[] };
  /** Subscriptions of gift wraps and of plain events answered since `reset`. */
  answered: { wrapped: number; direct: number };
  reset(): void;
  close(): Promise<void>;
}

async function startScriptedRelay(): Promise<ScriptedRelay> {
  const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  const sockets = new Set<WebSocket>();
  const relay: ScriptedRelay = {
    url: await listeningUrl(wss),
    script: { wrapped: [], direct: [] },
    answered: { wrapped: 0, direct: 0 },
    reset() {
      relay.answered = { wrapped: 0, direct: 0 };
    },
    close: () => closeServer(wss, sockets),
  };
  wss.on("connection", (ws) => {
    sockets.add(ws);
    ws.on("close", () => sockets.delete(ws));
    ws.on("message", (data) => {
      let msg: unknown[];
      try {
        msg = JSON.parse(String(data)) as unknown[];
      } catch {
        return;
      }
      if (msg[0] === "EVENT") {
        ws.send(JSON.stringify(["OK", (msg[1] as { id?: string })?.id ?? "", true, ""]));
        return;
      }
      if (msg[0] !== "REQ") return;
      const id = String(msg[1]);
      const filter = (msg[2] ?? {}) as { kinds?: number[]; until?: number };
      const which = filter.kinds?.includes(1059) ? "wrapped" : filter.kinds?.includes(21000) ? "direct" : null;
      if (which && filter.until === undefined) {
        for (const f of relay.script[which]) {
          ws.send("event" in f ? JSON.stringify(["EVENT", id, f.event]) : `["EVENT",${JSON.stringify(id)},${f.raw}]`);
        }
        relay.answered[which]++;
      }
      ws.send(JSON.stringify(["EOSE", id]));
    });
  });
  return relay;
}

// ---- the property -------------------------------------------------------------------

let relay: ScriptedRelay;

beforeAll(async () => {
  relay = await startScriptedRelay();
  const base = now() - 3600;
  genuine = [
    ...TEXTS.map((t, i) => genuineWrapped(i % 2 ? bob : alice, t, base + i)),
    genuineWrapped(alice, "the same second", base),
    genuineDirect(alice, "plain from alice", base + 100),
    genuineDirect(bob, "plain from bob \ud800", base + 101),
  ];
});

afterAll(async () => {
  await relay.close();
});

/** A text as compared: long ones by their hash, so that a failure's report stays short. */
const shown = (text: string) => (text.length > 80 ? `${text.length} chars, sha256 ${createHash("sha256").update(text).digest("hex")}` : text);

/** What the receiver's store holds: each message as sender, conversation and text. */
async function stored(u: SyncUser) {
  const users = new Map(u.host.db.allUsers().map((r) => [r.id, r.public_key]));
  return {
    messages: u.host.db
      .allMessages()
      .map((m) => ({ from: users.get(m.author_id), group: m.group_id, text: shown(m.content) }))
      .sort((a, b) => (a.text < b.text ? -1 : a.text > b.text ? 1 : 0)),
    users: [...users.values()].sort(),
    groups: u.host.db
      .allGroups()
      .map((g) => ({ id: g.id, peer: g.recipient_pubkey, isGroup: g.is_group }))
      .sort((a, b) => (a.id < b.id ? -1 : 1)),
    members: u.host.db.allMembers().length,
  };
}

/** What the store should hold after the chosen genuine messages. */
function expected(chosen: Genuine[]) {
  const senders = [...new Set(chosen.map((g) => g.sender.pk))];
  return {
    messages: chosen
      .map((g) => ({ from: g.sender.pk, group: conversationOf.get(g.sender.pk), text: shown(g.text) }))
      .sort((a, b) => (a.text < b.text ? -1 : a.text > b.text ? 1 : 0)),
    users: [...senders].sort(),
    groups: senders
      .map((pk) => ({ id: conversationOf.get(pk) as string, peer: pk, isGroup: false }))
      .sort((a, b) => (a.id < b.id ? -1 : 1)),
    members: 0,
  };
}

/** The genuine messages chosen, each by one to all of its frames, with the hostile frames, in any order. */
function scenario() {
  const { hostileFrame, hostileDirect } = arbitraries();
  return fc
  .record({
    chosen: fc.subarray([...Array(TEXTS.length + 3).keys()], { minLength: 1 }),
    copies: fc.array(fc.integer({ min: 1, max: 3 }), { minLength: TEXTS.length + 3, maxLength: TEXTS.length + 3 }),
    wrapped: fc.array(hostileFrame, { maxLength: 12 }),
    direct: fc.array(hostileDirect, { maxLength: 4 }),
    order: fc.array(fc.nat(), { minLength: 64, maxLength: 64 }),
  })
  .map(({ chosen, copies, wrapped, direct, order }) => {
    const picked = chosen.map((i) => genuine[i]);
    const wrappedFrames: Frame[] = [...wrapped];
    const directFrames: Frame[] = [...direct];
    picked.forEach((g, k) => {
      const frames = g.frames.slice(0, Math.min(copies[chosen[k]], g.frames.length)).map((event) => ({ event }));
      (g.rumor ? wrappedFrames : directFrames).push(...frames);
    });
    // Interleaved: a fixed shuffle driven by the generated order.
    const shuffle = (xs: Frame[]) => {
      for (let i = xs.length - 1; i > 0; i--) {
        const j = order[i % order.length] % (i + 1);
        [xs[i], xs[j]] = [xs[j], xs[i]];
      }
      return xs;
    };
    return { picked, wrapped: shuffle(wrappedFrames), direct: shuffle(directFrames) };
  });
}

describe("message sync against a hostile relay", () => {
  it("stores every genuine message once and nothing else, whatever comes with it", async () => {
    await fc.assert(
      fc.asyncProperty(scenario(), async ({ picked, wrapped, direct }) => {
        relay.script = { wrapped, direct };
        relay.reset();
        const u = await startSyncUser([relay.url], { sk: me.sk });
        try {
          await until(() => relay.answered.wrapped > 0 && relay.answered.direct > 0, 20_000, "both subscriptions answered");
          await settle(u);
          expect(await stored(u)).toEqual(expected(picked));
        } finally {
          u.close();
        }
      }),
      { numRuns: 20, endOnFailure: true },
    );
  }, 240_000);
});
