// Proof of work on event ids: the zero-bit count and the check of incoming
// gift wraps (the miner's hashing is in pow-sha256.ts).

export interface PowCheckResult {
  valid: boolean;
  difficulty: number;
  claimed: number;
  reason?: string;
}

/** Leading zero bits of an event id given as hex; stops at the first character that is not a hex digit. */
export function countLeadingZeroBits(id: string): number {
  let bits = 0;
  for (let i = 0; i < id.length; i++) {
    const v = parseInt(id[i], 16);
    if (Number.isNaN(v)) break;
    if (v === 0) {
      bits += 4;
      continue;
    }
    bits += v === 1 ? 3 : v < 4 ? 2 : v < 8 ? 1 : 0;
    break;
  }
  return bits;
}

/** The same count over the raw 32 id bytes; agrees with `countLeadingZeroBits` of their hex. */
export function countLeadingZeroBitsOfBytes(bytes: Uint8Array): number {
  let bits = 0;
  for (let i = 0; i < bytes.length; i++) {
    const b = bytes[i];
    if (b === 0) {
      bits += 8;
      continue;
    }
    return bits + Math.clz32(b) - 24;
  }
  return bits;
}

/**
 * Checks an event's proof of work against the target its nonce tag claims and
 * an optional minimum. The id is taken as received; the relay pool verifies
 * ids on arrival.
 */
export function validateProofOfWork(
  id: string,
  tags: string[][],
  minDifficulty?: number,
): PowCheckResult {
  const nonceTag = tags.find((t) => Array.isArray(t) && t[0] === "nonce");
  if (!nonceTag) {
    return { valid: false, difficulty: 0, claimed: 0, reason: "No nonce tag found" };
  }
  const raw = nonceTag[2] === undefined || nonceTag[2] === "" ? "0" : String(nonceTag[2]);
  const parsed = parseInt(raw, 10);
  const hasClaim = !Number.isNaN(parsed);
  // A claim that does not parse is reported as 0 and not compared.
  const claimed = hasClaim ? parsed : 0;
  const actual = countLeadingZeroBits(id);
  if (hasClaim && actual < claimed) {
    return {
      valid: false,
      difficulty: actual,
      claimed,
      reason: `Actual difficulty (${actual}) is less than claimed (${claimed})`,
    };
  }
  if (minDifficulty !== undefined && actual < minDifficulty) {
    return {
      valid: false,
      difficulty: actual,
      claimed,
      reason: `Difficulty (${actual}) is below minimum required (${minDifficulty})`,
    };
  }
  return { valid: true, difficulty: actual, claimed };
}
