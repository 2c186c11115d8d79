// Mining benchmark: 16 bits of proof of work on a gift wrap of a typical sealed
// chat message (about 1.8 KB serialised), our miner against the toolkit's own
// proof-of-work function on the same template. Run on demand: bench/nostr/run.sh
import { getEventHash, type UnsignedEvent } from "nostr-tools/pure";
import { minePow } from "nostr-tools/nip13";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../../frontend/vault/keys";
import { createGiftWrapWithPow, createRumor, createSeal } from "../../frontend/nostr/giftwrap";
import { encrypt, getConversationKey } from "../../frontend/nostr/nip44";

const DIFFICULTY = Number(process.env.BENCH_DIFFICULTY ?? 16);
const SOLVES = Number(process.env.BENCH_SOLVES ?? 24);

const alice = hexToBytes(generatePrivateKey());
const bobHex = generatePrivateKey();
const bob = getPublicKey(bobHex);

// A chat payload the size of an MLS application message for a short text.
const ciphertext = Buffer.from(crypto.getRandomValues(new Uint8Array(120))).toString("base64");
const rumor = createRumor(
  { kind: 21000, tags: [["g", crypto.randomUUID()], ["encrypted", "mls"]], content: ciphertext },
  alice,
);
const seal = createSeal(rumor, alice, bob);

const oneTime = hexToBytes(generatePrivateKey());
const template = (): UnsignedEvent => ({
  kind: 1059,
  content: encrypt(JSON.stringify(seal), getConversationKey(oneTime, bob)),
  created_at: Math.round(Date.now() / 1000),
  pubkey: getPublicKey(Buffer.from(oneTime).toString("hex")),
  tags: [["p", bob]],
});
const sample = template();
const serialized = JSON.stringify([0, sample.pubkey, sample.created_at, 1059, [...sample.tags, ["nonce", "65536", "16"]], sample.content]);

async function main() {
  console.log(`gift wrap serialised: ${serialized.length} bytes; difficulty ${DIFFICULTY}; ${SOLVES} solves each`);

  // Warm both paths.
  await createGiftWrapWithPow(seal, bob, { difficulty: 8 });
  minePow(template(), 8);

  let oursTries = 0;
  let t0 = performance.now();
  for (let i = 0; i < SOLVES; i++) {
    const r = await createGiftWrapWithPow(seal, bob, { difficulty: DIFFICULTY });
    oursTries += r.iterations;
  }
  const oursMs = performance.now() - t0;

  t0 = performance.now();
  for (let i = 0; i < SOLVES; i++) {
    const e = minePow(template(), DIFFICULTY);
    if (getEventHash(e) !== e.id) throw new Error("toolkit miner gave a wrong id");
  }
  const toolkitMs = performance.now() - t0;

  // Per-try rates: ours counts its tries; the toolkit's miner restarts its
  // counter every second, so its rate is the expected 2^d tries per solve.
  const oursRate = oursTries / (oursMs / 1000);
  const toolkitRate = (SOLVES * 2 ** DIFFICULTY) / (toolkitMs / 1000);
  const oursExpectedMs = (SOLVES * 2 ** DIFFICULTY) / oursRate * 1000;
  console.log(`ours:    ${(oursMs / SOLVES).toFixed(1)} ms per solve, ${Math.round(oursRate)} tries/s`);
  console.log(`toolkit: ${(toolkitMs / SOLVES).toFixed(1)} ms per solve, ~${Math.round(toolkitRate)} tries/s`);
  console.log(`speed-up per try: ${(oursRate / toolkitRate).toFixed(2)}x`);
  console.log(`speed-up per solve (measured, noisy): ${(toolkitMs / oursMs).toFixed(2)}x; at equal tries: ${(toolkitMs / oursExpectedMs).toFixed(2)}x`);
}

main();
