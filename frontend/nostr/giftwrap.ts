// Gift wraps: the unsigned rumor, the seal (kind 13) the sender signs, and the
// gift wrap (kind 1059) a one-time key signs, each layer encrypted with NIP-44
// version 2. Outgoing wraps can carry proof of work mined into their id.
import { schnorr } from "@noble/curves/secp256k1.js";
import {
  finalizeEvent,
  getEventHash,
  validateEvent,
  verifiedSymbol,
  type Event,
  type EventTemplate,
  type UnsignedEvent,
} from "nostr-tools/pure";
import { bytesToHex, generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";
import { NostrKind } from "./kinds";
import { decrypt, encrypt, getConversationKey, type ConversationKeyFn } from "./nip44";
import { countLeadingZeroBits } from "./pow";
import { defaultNonceSearch } from "./pow-pool";
import { PROGRESS_INTERVAL, type NonceSearch } from "./pow-search";

export { countLeadingZeroBits, validateProofOfWork, type PowCheckResult } from "./pow";

/** Two days: seals and gift wraps carry a random time from this window before now. */
export const RANDOM_PAST_WINDOW_S = 172_800;
export const DEFAULT_MAX_ITERATIONS = 10_000_000;
export { PROGRESS_INTERVAL };

export interface Rumor {
  id: string;
  pubkey: string;
  created_at: number;
  kind: number;
  tags: string[][];
  content: string;
  [key: string]: unknown;
}

export type NostrEvent = Event;
export type RumorTemplate = Partial<Omit<UnsignedEvent, "pubkey">> & { pubkey?: string; [key: string]: unknown };

export interface PowOptions {
  difficulty: number;
  maxIterations?: number;
  /** Where the nonce is searched; the page's worker pool (or its own thread) by default. */
  search?: NonceSearch;
}

export interface PowWrapResult {
  event: NostrEvent;
  nonce: string;
  difficulty: number;
  iterations: number;
}

export type ProgressCallback = (counter: number, triesPerSecond: number) => void;

export interface UnwrapResult {
  rumor: Rumor;
  sealPubkey: string;
}

const now = () => Math.round(Date.now() / 1000);
const randomPastTime = () => Math.round(Date.now() / 1000 - Math.random() * RANDOM_PAST_WINDOW_S);

function freshOneTimeKey(): { secretKey: Uint8Array; publicKey: string } {
  const hex = generatePrivateKey();
  return { secretKey: hexToBytes(hex), publicKey: getPublicKey(hex) };
}

export function createRumor(template: RumorTemplate, senderSecretKey: Uint8Array): Rumor {
  const rumor = { created_at: now(), content: "", tags: [], ...template } as Record<string, unknown>;
  rumor.pubkey = getPublicKey(bytesToHex(senderSecretKey));
  rumor.id = getEventHash(rumor as unknown as UnsignedEvent);
  return rumor as Rumor;
}

export function createSeal(
  rumor: Rumor,
  senderSecretKey: Uint8Array,
  recipientPublicKey: string,
  conversationKey: ConversationKeyFn = getConversationKey,
): NostrEvent {
  const key = conversationKey(senderSecretKey, recipientPublicKey);
  const template: EventTemplate = {
    kind: NostrKind.SEAL,
    content: encrypt(JSON.stringify(rumor), key),
    created_at: randomPastTime(),
    tags: [],
  };
  return finalizeEvent(template, senderSecretKey);
}

export function createGiftWrap(seal: NostrEvent, recipientPublicKey: string, extraTags: string[][] = []): NostrEvent {
  const oneTime = freshOneTimeKey();
  const key = getConversationKey(oneTime.secretKey, recipientPublicKey);
  const template: EventTemplate = {
    kind: NostrKind.GIFT_WRAP,
    content: encrypt(JSON.stringify(seal), key),
    created_at: randomPastTime(),
    tags: [["p", recipientPublicKey], ...extraTags],
  };
  return finalizeEvent(template, oneTime.secretKey);
}

const utf8 = new TextEncoder();
const NONCE_MARK = '["nonce","';

/**
 * Mines a gift wrap whose id has at least `difficulty` leading zero bits. The
 * one-time key, the encrypted content and the time are fixed once; each try
 * changes only the counter in the ["nonce", counter, target] tag. The search
 * runs in the page's mining workers, which share the counters between the
 * machine's cores; where workers cannot run it runs on the page's thread and
 * gives the page back only at progress points, and only when `onProgress` is
 * given. The iteration limit counts the tries of every worker together.
 */
export async function createGiftWrapWithPow(
  seal: NostrEvent,
  recipientPublicKey: string,
  options: PowOptions,
  onProgress?: ProgressCallback,
): Promise<PowWrapResult> {
  const maxIterations = options.maxIterations ?? DEFAULT_MAX_ITERATIONS;
  const target = options.difficulty;
  const oneTime = freshOneTimeKey();
  const content = encrypt(JSON.stringify(seal), getConversationKey(oneTime.secretKey, recipientPublicKey));
  const createdAt = randomPastTime();
  const targetText = String(target);

  const unsignedFor = (counter: string): UnsignedEvent => ({
    kind: NostrKind.GIFT_WRAP,
    content,
    created_at: createdAt,
    pubkey: oneTime.publicKey,
    tags: [
      ["p", recipientPublicKey],
      ["nonce", counter, targetText],
    ],
  });

  // The id's serialisation with an empty counter, split where the counter's
  // digits go: every try hashes prefix ‖ digits ‖ suffix, which is exactly the
  // serialisation of the event with that counter.
  const template = JSON.stringify([
    0,
    oneTime.publicKey,
    createdAt,
    NostrKind.GIFT_WRAP,
    unsignedFor("").tags,
    content,
  ]);
  // Fails here, before the search, on fields hashing refuses (as hashing
  // would, without hashing the event once more).
  if (!validateEvent(unsignedFor("0"))) throw new Error("can't serialize event with wrong or missing properties");
  const cut = template.indexOf(NONCE_MARK) + NONCE_MARK.length;
  const search = options.search ?? defaultNonceSearch();
  const hit = await search.search({
    prefix: utf8.encode(template.slice(0, cut)),
    suffix: utf8.encode(template.slice(cut)),
    target,
    maxIterations,
    onProgress,
  });
  if (!hit) throw new Error(`PoW failed: Could not find valid nonce after ${maxIterations} iterations`);
  // Signed as the toolkit signs an event (the same members in the same
  // order), without working out the one-time key's public key once more:
  // the event already carries it. The id is the event's own hash, which
  // must be the mined digest; nothing is signed otherwise.
  const event = unsignedFor(String(hit.counter)) as NostrEvent;
  const id = getEventHash(event);
  if (id !== bytesToHex(hit.hash)) {
    throw new Error("PoW failed: mined id does not match the event");
  }
  event.id = id;
  event.sig = bytesToHex(schnorr.sign(hexToBytes(id), oneTime.secretKey));
  event[verifiedSymbol] = true;
  return { event, nonce: String(hit.counter), difficulty: countLeadingZeroBits(event.id), iterations: hit.tries };
}

export function wrapEvent(
  template: RumorTemplate,
  senderSecretKey: Uint8Array,
  recipientPublicKey: string,
  extraTags: string[][] = [],
  conversationKey: ConversationKeyFn = getConversationKey,
): NostrEvent {
  const rumor = createRumor(template, senderSecretKey);
  const seal = createSeal(rumor, senderSecretKey, recipientPublicKey, conversationKey);
  return createGiftWrap(seal, recipientPublicKey, extraTags);
}

export async function wrapEventWithPow(
  template: RumorTemplate,
  senderSecretKey: Uint8Array,
  recipientPublicKey: string,
  options: PowOptions,
  onProgress?: ProgressCallback,
  conversationKey: ConversationKeyFn = getConversationKey,
): Promise<PowWrapResult> {
  const rumor = createRumor(template, senderSecretKey);
  const seal = createSeal(rumor, senderSecretKey, recipientPublicKey, conversationKey);
  return createGiftWrapWithPow(seal, recipientPublicKey, options, onProgress);
}

/** Opens the outer layer; the result is the seal as decoded, unchecked. */
export function unwrapGiftWrap(giftWrap: NostrEvent, recipientSecretKey: Uint8Array): NostrEvent {
  if (giftWrap.kind !== NostrKind.GIFT_WRAP) {
    throw new Error(`Expected Kind ${NostrKind.GIFT_WRAP}, got ${giftWrap.kind}`);
  }
  const key = getConversationKey(recipientSecretKey, giftWrap.pubkey);
  return JSON.parse(decrypt(giftWrap.content, key)) as NostrEvent;
}

/** Opens a seal; the rumor comes back as its sender wrote it. */
export function unsealRumor(
  seal: NostrEvent,
  recipientSecretKey: Uint8Array,
  conversationKey: ConversationKeyFn = getConversationKey,
): Rumor {
  if (seal.kind !== NostrKind.SEAL) {
    throw new Error(`Expected Kind ${NostrKind.SEAL}, got ${seal.kind}`);
  }
  const key = conversationKey(recipientSecretKey, seal.pubkey);
  const rumor: unknown = JSON.parse(decrypt(seal.content, key));
  if (!isRumorShaped(rumor)) throw new Error("Seal holds no rumor");
  return rumor;
}

/**
 * Whether a seal's JSON is an unsigned event: an object with a numeric kind
 * and time, a list of tags and a text. Its id and pubkey are checked by the
 * receiver against the seal's author; the tags' entries are read with care.
 */
function isRumorShaped(value: unknown): value is Rumor {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const r = value as Record<string, unknown>;
  return typeof r.kind === "number" && typeof r.created_at === "number" && Array.isArray(r.tags) && typeof r.content === "string";
}

/**
 * Opens both layers. The sender is the seal's author (`sealPubkey`): the seal
 * is the layer the sender signed; the rumor's own pubkey is not trusted.
 */
export function unwrapEvent(
  giftWrap: NostrEvent,
  recipientSecretKey: Uint8Array,
  conversationKey: ConversationKeyFn = getConversationKey,
): UnwrapResult {
  const seal = unwrapGiftWrap(giftWrap, recipientSecretKey);
  const rumor = unsealRumor(seal, recipientSecretKey, conversationKey);
  return { rumor, sealPubkey: seal.pubkey };
}
