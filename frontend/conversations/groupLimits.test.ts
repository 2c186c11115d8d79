// The largest group whose Welcome still fits one gift wrap, measured with the
// compiled engine over key packages as this program makes them, and the
// Welcome's form that earlier builds read.
import { describe, expect, it } from "vitest";
import { wrapEvent } from "../nostr/giftwrap";
import { fitsOneGiftWrap } from "../nostr/wrapSize";
import { loadTestMls } from "../tests/mls";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";
import { GROUP_SETUP_MEMBER_LIMIT } from "./groupLimits";
import { welcomeTemplate } from "./keyPackages";
import type { MlsModule } from "./mlsModule";

const GROUP = "0f8fad5b-d9cb-469f-a165-70867728950e";

/** Key packages of `n` distinct users, made by one engine that takes each identity in turn. */
async function keyPackages(n: number): Promise<{ packages: string[]; last: { engine: MlsModule } }> {
  const maker = await loadTestMls();
  const packages: string[] = [];
  for (let i = 0; i < n; i++) {
    const pk = getPublicKey(generatePrivateKey());
    expect(maker.init_mls(hexToBytes(pk)).success).toBe(true);
    const kp = maker.generate_key_package();
    expect(kp.success).toBe(true);
    packages.push(kp.data as string);
  }
  return { packages, last: { engine: maker } };
}

/** The admin's add of `newcomers` to a fresh group: its Welcome and commit. */
async function addAll(newcomers: string[]): Promise<{ welcome: string; commit: string }> {
  const admin = await loadTestMls();
  expect(admin.init_mls(hexToBytes(getPublicKey(generatePrivateKey()))).success).toBe(true);
  expect(admin.create_group(GROUP).success).toBe(true);
  const r = admin.add_members_batch(GROUP, JSON.stringify(newcomers));
  expect(r.success, r.error).toBe(true);
  return JSON.parse(r.data as string) as { welcome: string; commit: string };
}

const sk = hexToBytes(generatePrivateKey());
const to = getPublicKey(generatePrivateKey());

describe("the largest group that can be set up", () => {
  it("the Welcome for the member limit fits one gift wrap and is joined; one member more does not fit", async () => {
    const { packages, last } = await keyPackages(GROUP_SETUP_MEMBER_LIMIT);
    // The limit counts the admin: it adds everyone else.
    const atLimit = await addAll(packages.slice(1));
    const rumor = welcomeTemplate({ groupId: GROUP, ...atLimit });
    expect(fitsOneGiftWrap(rumor)).toBe(true);
    expect(() => wrapEvent(rumor, sk, to)).not.toThrow();

    const over = await addAll(packages);
    const overRumor = welcomeTemplate({ groupId: GROUP, ...over });
    expect(fitsOneGiftWrap(overRumor)).toBe(false);
    expect(() => wrapEvent(overRumor, sk, to)).toThrow(/plaintext size/);

    // A newcomer joins from the Welcome alone, as the wrap carries it.
    const carried = JSON.parse(rumor.content as string) as { welcome: string };
    const joined = last.engine.process_welcome(GROUP, carried.welcome);
    expect(joined.success, joined.error).toBe(true);
    expect(Number(last.engine.get_group_member_count(GROUP).data)).toBe(GROUP_SETUP_MEMBER_LIMIT);
  }, 120_000);

  it("the Welcome's payload keeps its three keys and carries no commit: a joiner never reads it", async () => {
    const { packages } = await keyPackages(1);
    const add = await addAll(packages);
    const payload = JSON.parse(welcomeTemplate({ groupId: GROUP, ...add }).content as string) as Record<string, unknown>;
    expect(Object.keys(payload)).toEqual(["type", "welcome", "commit"]);
    expect(payload).toEqual({ type: "mls_welcome", welcome: add.welcome, commit: "" });
  });
});
