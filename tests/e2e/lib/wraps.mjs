// Gift wraps made by the test itself, as another program would make them: a
// rumor sealed by its author and wrapped under a one-time key, back-dated by
// up to two days, with a proof of work in a ["nonce", counter, target] tag.
import { createHash } from "node:crypto";
import { createRequire } from "node:module";
import { join } from "node:path";
import { repoRoot } from "../../gui/lib/harness.mjs";

const requireFront = createRequire(join(repoRoot, "frontend", "package.json"));
const pure = requireFront("nostr-tools/pure");
const nip44 = requireFront("nostr-tools/nip44");
const { bech32 } = requireFront("@scure/base");

const TWO_DAYS_S = 172_800;
const pastTime = () => Math.round(Date.now() / 1000 - Math.random() * TWO_DAYS_S);
const hex = (bytes) => Buffer.from(bytes).toString("hex");

// A new identity: its secret key (hex and nsec) and its public key.
export function newIdentity() {
  const sk = pure.generateSecretKey();
  return { sk, skHex: hex(sk), nsec: bech32.encode("nsec", bech32.toWords(sk), 1500), pk: pure.getPublicKey(sk) };
}

const leadingZeroBits = (digest) => {
  let n = 0;
  for (const byte of digest) {
    if (byte === 0) {
      n += 8;
      continue;
    }
    n += Math.clz32(byte) - 24;
    break;
  }
  return n;
};

// A gift wrap of `template` ({ kind, content, tags }) from `author` to the
// public key `to`, its id mined to `difficulty` leading zero bits.
export function giftWrap(template, author, to, difficulty) {
  const rumor = { created_at: Math.round(Date.now() / 1000), tags: [], content: "", ...template, pubkey: author.pk };
  rumor.id = pure.getEventHash(rumor);
  const seal = pure.finalizeEvent(
    {
      kind: 13,
      content: nip44.encrypt(JSON.stringify(rumor), nip44.getConversationKey(author.sk, to)),
      created_at: pastTime(),
      tags: [],
    },
    author.sk,
  );
  const oneTime = newIdentity();
  const content = nip44.encrypt(JSON.stringify(seal), nip44.getConversationKey(oneTime.sk, to));
  const createdAt = pastTime();
  const tagsFor = (counter) => [
    ["p", to],
    ["nonce", counter, String(difficulty)],
  ];
  // The serialisation hashed for the id, split where the counter goes.
  const text = JSON.stringify([0, oneTime.pk, createdAt, 1059, tagsFor(""), content]);
  const mark = '["nonce","';
  const cut = text.indexOf(mark) + mark.length;
  const prefix = text.slice(0, cut);
  const suffix = text.slice(cut);
  for (let counter = 0; ; counter++) {
    const digest = createHash("sha256").update(prefix + counter + suffix).digest();
    if (leadingZeroBits(digest) < difficulty) continue;
    const wrap = pure.finalizeEvent({ kind: 1059, content, created_at: createdAt, tags: tagsFor(String(counter)) }, oneTime.sk);
    if (wrap.id !== digest.toString("hex")) throw new Error("mined id does not match the wrap");
    return wrap;
  }
}
