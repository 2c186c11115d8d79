import { afterEach, describe, expect, it, vi } from "vitest";
import type { RumorTemplate } from "../nostr/giftwrap";
import { createFakeHost } from "../tests/fake-host";
import { loadTestMls } from "../tests/mls";
import { generatePrivateKey, getPublicKey, hexToBytes } from "../vault/keys";
import { logger } from "../vault/logger";
import { createDatabaseClient } from "./database";
import { readKeyPackageIdentity, shouldInitiateChat } from "./keyPackages";
import type { ResyncRequest } from "./messageSync";
import { createMlsService, NOT_INITIALIZED } from "./mlsService";
import {
  RESYNC_OUTSTANDING_ERROR,
  RESYNC_RECREATE_INTERVAL_MS,
  RESYNC_REQUEST_OUTSTANDING_MS,
  RESYNC_SET_ASIDE_RECORD,
  RESYNC_TOO_SOON_ERROR,
  ResyncService,
  UNCLAIMED_GROUP_GRACE_MS,
  UNCLAIMED_GROUPS_LIMIT,
} from "./resync";

/** Two identities ordered so that the first is the initiator towards the second. */
function ordered() {
  const a = generatePrivateKey();
  const b = generatePrivateKey();
  const [low, high] = [a, b].sort((x, y) => (getPublicKey(x) < getPublicKey(y) ? -1 : 1));
  return { low: { sk: low, pk: getPublicKey(low) }, high: { sk: high, pk: getPublicKey(high) } };
}

async function party(sk: string, init = true, clock = { now: 1_800_000_000_000 }) {
  const host = createFakeHost();
  const db = createDatabaseClient(host);
  await db.dbInit("22".repeat(32));
  const mls = createMlsService({ loadModule: loadTestMls, storage: () => host.vault.backend() });
  if (init) await mls.initialize(hexToBytes(getPublicKey(sk)));
  const published: { template: RumorTemplate; recipient: string }[] = [];
  const publishWrapped = vi.fn(async (template: RumorTemplate, _sk: Uint8Array, recipient: string) => {
    published.push({ template, recipient });
  });
  /** Key packages the lookup finds, by public key. */
  const found = new Map<string, string>();
  const make = () =>
    new ResyncService({
      fetchKeyPackage: async (pk: string) => (found.has(pk) ? { success: true, data: { keyPackage: found.get(pk)! } } : { success: false }),
      mls,
      db,
      relays: { publishWrapped },
      shouldInitiateChat,
      readKeyPackageIdentity: (kp) => readKeyPackageIdentity(kp)?.identity ?? null,
      now: () => clock.now,
      storage: () => host.vault.backend(),
    });
  const resync = make();
  /** The same side's next run: a new service over the same records and MLS state. */
  const restarted = () => make();
  return { host, db, mls, resync, restarted, published, publishWrapped, clock, found };
}

afterEach(() => vi.restoreAllMocks());

const G = "11111111-2222-4333-8444-555555555555";

async function requestFrom(requester: Awaited<ReturnType<typeof party>>, sk: string, peer: string, groupId = G) {
  const result = await requester.resync.requestGroupResync(sk, groupId, peer);
  expect(result).toEqual({ success: true });
  const sent = requester.published.at(-1)!;
  return JSON.parse(sent.template.content as string) as ResyncRequest;
}

describe("requestGroupResync", () => {
  it("publishes the request with a fresh key package of the own identity to the peer", async () => {
    const { low, high } = ordered();
    const b = await party(high.sk);
    const request = await requestFrom(b, high.sk, low.pk);
    expect(b.published[0].recipient).toBe(low.pk);
    expect(b.published[0].template.kind).toBe(21000);
    expect(b.published[0].template.tags).toEqual([
      ["g", G],
      ["mls", "resync_request"],
    ]);
    expect(Object.keys(request)).toEqual(["type", "groupId", "keyPackage"]);
    expect(request).toMatchObject({ type: "mls_resync_request", groupId: G });
    expect(readKeyPackageIdentity(request.keyPackage)?.identity).toBe(high.pk);
  });

  it("before the MLS state exists it fails with the service's text", async () => {
    const { low, high } = ordered();
    vi.spyOn(logger, "error");
    const b = await party(high.sk, false);
    const result = await b.resync.requestGroupResync(high.sk, G, low.pk);
    expect(result.success).toBe(false);
    expect(result.error).toContain(NOT_INITIALIZED);
    expect(b.published).toEqual([]);
  });

  it("a publication no relay accepts is a failure", async () => {
    const { low, high } = ordered();
    vi.spyOn(logger, "error");
    const b = await party(high.sk);
    b.publishWrapped.mockRejectedValueOnce(new Error("No relay accepted the event"));
    expect(await b.resync.requestGroupResync(high.sk, G, low.pk)).toEqual({
      success: false,
      error: "No relay accepted the event",
    });
  });
});

describe("resync limits", () => {
  it("a requester keeps one request outstanding per conversation until a Welcome arrives or a minute passes", async () => {
    const { low, high } = ordered();
    const b = await party(high.sk);
    await requestFrom(b, high.sk, low.pk);
    expect(b.resync.isResyncOutstanding(G)).toBe(true);
    expect(await b.resync.requestGroupResync(high.sk, G, low.pk)).toEqual({ success: false, error: RESYNC_OUTSTANDING_ERROR });
    // Another conversation is not held up.
    await requestFrom(b, high.sk, low.pk, "other-conversation");
    b.clock.now += RESYNC_REQUEST_OUTSTANDING_MS - 1;
    expect((await b.resync.requestGroupResync(high.sk, G, low.pk)).success).toBe(false);
    b.clock.now += 1;
    await requestFrom(b, high.sk, low.pk);
    b.resync.welcomeArrived(G);
    expect(b.resync.isResyncOutstanding(G)).toBe(false);
    await requestFrom(b, high.sk, low.pk);
    expect(b.published).toHaveLength(4);
  });

  it("a burst of requests re-creates the conversation's group once a minute at most", async () => {
    const { low, high } = ordered();
    const a = await party(low.sk);
    const b = await party(high.sk);
    await a.db.dbCreateGroup("Chat with B", high.pk, false, G);
    // The first answer creates the missing group; a burst right after is refused.
    expect(await a.resync.handleResyncRequest(low.sk, low.pk, high.pk, await requestFrom(b, high.sk, low.pk))).toEqual({ success: true });
    const joined = JSON.parse(a.published[0].template.content as string);
    expect((await b.mls.joinGroup(G, joined.welcome)).success).toBe(true);
    for (let i = 0; i < 3; i++) {
      b.resync.welcomeArrived(G);
      const r = await a.resync.handleResyncRequest(low.sk, low.pk, high.pk, await requestFrom(b, high.sk, low.pk));
      expect(r).toEqual({ success: false, error: RESYNC_TOO_SOON_ERROR });
    }
    expect(a.published).toHaveLength(1);
    // The group B joined still works both ways.
    expect((await a.mls.decryptMessage(G, (await b.mls.encryptMessage(G, "still here")).data!)).data).toBe("still here");
    // A minute later a request re-creates it again.
    a.clock.now += RESYNC_RECREATE_INTERVAL_MS;
    b.resync.welcomeArrived(G);
    expect(await a.resync.handleResyncRequest(low.sk, low.pk, high.pk, await requestFrom(b, high.sk, low.pk))).toEqual({ success: true });
  });

  it("a request for a conversation this side does not have is answered under the requested id, once a minute per sender", async () => {
    const { low, high } = ordered();
    const a = await party(low.sk);
    const b = await party(high.sk);
    expect(await a.resync.handleResyncRequest(low.sk, low.pk, high.pk, await requestFrom(b, high.sk, low.pk))).toEqual({ success: true });
    expect(a.published[0].recipient).toBe(high.pk);
    const payload = JSON.parse(a.published[0].template.content as string);
    expect((await b.mls.joinGroup(G, payload.welcome)).success).toBe(true);
    expect((await a.mls.getGroupMemberCount(G)).data).toBe(2);
    expect(await a.db.dbGetGroup(G)).toBeNull();
    // More ids from the same sender within the minute are refused.
    const second = await requestFrom(b, high.sk, low.pk, "another-id");
    expect(await a.resync.handleResyncRequest(low.sk, low.pk, high.pk, second)).toEqual({ success: false, error: RESYNC_TOO_SOON_ERROR });
    expect(await a.mls.hasGroup("another-id")).toBe(false);
    a.clock.now += RESYNC_RECREATE_INTERVAL_MS;
    expect(await a.resync.handleResyncRequest(low.sk, low.pk, high.pk, second)).toEqual({ success: true });
  });
});

describe("handleResyncRequest", () => {
  it("re-creates a missing group, adds the requester and sends a Welcome it can join", async () => {
    const { low, high } = ordered();
    const a = await party(low.sk);
    const b = await party(high.sk);
    await a.db.dbCreateGroup("Chat with B", high.pk, false, G);
    const request = await requestFrom(b, high.sk, low.pk);

    expect(await a.resync.handleResyncRequest(low.sk, low.pk, high.pk, request)).toEqual({ success: true });
    const reply = a.published[0];
    expect(reply.recipient).toBe(high.pk);
    expect(reply.template.tags).toEqual([
      ["g", G],
      ["mls", "welcome"],
    ]);
    const payload = JSON.parse(reply.template.content as string);
    expect(Object.keys(payload)).toEqual(["type", "welcome", "commit"]);
    expect((await b.mls.joinGroup(G, payload.welcome)).success).toBe(true);

    const ct = await a.mls.encryptMessage(G, "after resync");
    expect((await b.mls.decryptMessage(G, ct.data!)).data).toBe("after resync");
  });

  it("re-creates the group once when the requester is still a member, and the new Welcome works", async () => {
    const { low, high } = ordered();
    const a = await party(low.sk);
    const b = await party(high.sk);
    await a.db.dbCreateGroup("Chat with B", high.pk, false, G);
    // First contact: B is added and joins; then B loses its MLS state.
    await a.resync.handleResyncRequest(low.sk, low.pk, high.pk, await requestFrom(b, high.sk, low.pk));
    const b2 = await party(high.sk);
    const request = await requestFrom(b2, high.sk, low.pk);
    // The group was made by the first answer; a re-creation comes a minute later at the earliest.
    a.clock.now += RESYNC_RECREATE_INTERVAL_MS;
    expect(await a.resync.handleResyncRequest(low.sk, low.pk, high.pk, request)).toEqual({ success: true });
    const payload = JSON.parse(a.published[1].template.content as string);
    expect((await b2.mls.joinGroup(G, payload.welcome)).success).toBe(true);
    expect((await a.mls.getGroupMemberCount(G)).data).toBe(2);
    const ct = await b2.mls.encryptMessage(G, "back again");
    expect((await a.mls.decryptMessage(G, ct.data!)).data).toBe("back again");
  });

  it.each([
    ["this side is not the initiator", "swap", "Not the initiator for this group"],
    ["a group that does not list the requester", "group", "Resync request refused: not a member of this group"],
    ["a group this side did not create", "group-not-mine", "Not the creator of this group"],
    ["a conversation with someone else", "other", "Resync request refused: not from this conversation's peer"],
    ["a key package of another identity", "foreign-kp", "Resync request refused: the key package is not the sender's"],
    ["a key package that does not decode", "garbage-kp", "Resync request refused: the key package is not the sender's"],
  ])("refused: %s; nothing changes", async (_name, variant, error) => {
    const { low, high } = ordered();
    vi.spyOn(logger, "warn");
    const a = await party(low.sk);
    const b = await party(high.sk);
    if (variant === "group" || variant === "group-not-mine") {
      await a.db.dbCreateGroup("Team", null, true, G);
      const creator = variant === "group" ? low.pk : high.pk;
      const u = await a.db.dbCreateUser(creator, "creator");
      await a.db.dbAddGroupMember(G, u.id, "admin");
    } else if (variant === "other") await a.db.dbCreateGroup("Chat with C", getPublicKey(generatePrivateKey()), false, G);
    else if (variant !== "none") await a.db.dbCreateGroup("Chat with B", high.pk, false, G);
    let request = await requestFrom(b, high.sk, low.pk);
    if (variant === "foreign-kp") {
      const c = await party(generatePrivateKey());
      request = { ...request, keyPackage: (await c.mls.generateKeyPackage()).data! };
    }
    if (variant === "garbage-kp") request = { ...request, keyPackage: "AAAA" };
    const [own, sender] = variant === "swap" ? [high.pk, low.pk] : [low.pk, high.pk];
    const result = await a.resync.handleResyncRequest(low.sk, own, sender, request);
    expect(result).toEqual({ success: false, error });
    expect(a.published).toEqual([]);
    expect(await a.mls.hasGroup(G)).toBe(false);
  });

  it("a stranger's request does not touch a working conversation", async () => {
    const { low, high } = ordered();
    vi.spyOn(logger, "warn");
    const a = await party(low.sk);
    const b = await party(high.sk);
    await a.db.dbCreateGroup("Chat with B", high.pk, false, G);
    await a.resync.handleResyncRequest(low.sk, low.pk, high.pk, await requestFrom(b, high.sk, low.pk));
    const epoch = (await a.mls.getGroupEpoch(G)).data;
    // A stranger whose key sorts above A's sends a request for the same conversation.
    let strangerSk = generatePrivateKey();
    while (getPublicKey(strangerSk) < low.pk) strangerSk = generatePrivateKey();
    const stranger = await party(strangerSk);
    const request = await requestFrom(stranger, strangerSk, low.pk);
    const result = await a.resync.handleResyncRequest(low.sk, low.pk, getPublicKey(strangerSk), request);
    expect(result.success).toBe(false);
    expect((await a.mls.getGroupEpoch(G)).data).toBe(epoch);
    expect((await a.mls.getGroupMemberCount(G)).data).toBe(2);
  });

  it("a Welcome that could not be sent rolls the add back, so the next request adds cleanly", async () => {
    const { low, high } = ordered();
    vi.spyOn(logger, "error");
    const a = await party(low.sk);
    const b = await party(high.sk);
    await a.db.dbCreateGroup("Chat with B", high.pk, false, G);
    a.publishWrapped.mockRejectedValueOnce(new Error("No relay accepted the event"));
    const first = await a.resync.handleResyncRequest(low.sk, low.pk, high.pk, await requestFrom(b, high.sk, low.pk));
    expect(first).toEqual({ success: false, error: "No relay accepted the event" });
    expect(await a.mls.hasGroup(G)).toBe(false);
    // B asks again once its first request is no longer outstanding; the failed answer did not count as a re-creation.
    b.clock.now += RESYNC_REQUEST_OUTSTANDING_MS;
    const second = await a.resync.handleResyncRequest(low.sk, low.pk, high.pk, await requestFrom(b, high.sk, low.pk));
    expect(second).toEqual({ success: true });
    expect((await a.mls.getGroupEpoch(G)).data).toBe(1);
  });

  it("a failing add is reported with the service's error and leaves the group as it was", async () => {
    const { low, high } = ordered();
    vi.spyOn(logger, "error");
    const a = await party(low.sk);
    const b = await party(high.sk);
    await a.db.dbCreateGroup("Chat with B", high.pk, false, G);
    await a.mls.createGroup(G);
    const request = await requestFrom(b, high.sk, low.pk);
    vi.spyOn(a.mls, "runExclusive").mockImplementationOnce((job) =>
      job({
        ...a.mls,
        saveState: () => a.mls.saveState(),
        hasGroup: async () => true,
        addMember: async () => ({ success: false, error: "Failed to add member: boom" }),
        restoreGroup: async () => ({ success: true }),
      }),
    );
    const result = await a.resync.handleResyncRequest(low.sk, low.pk, high.pk, request);
    expect(result).toEqual({ success: false, error: "Failed to add member: Failed to add member: boom" });
    expect((await a.mls.getGroupEpoch(G)).data).toBe(0);
  });

  it("a malformed request is refused", async () => {
    const { low, high } = ordered();
    const a = await party(low.sk);
    const result = await a.resync.handleResyncRequest(low.sk, low.pk, high.pk, { type: "x" } as ResyncRequest);
    expect(result).toEqual({ success: false, error: "Malformed resync request" });
  });
});

describe("groups made for ids without a conversation", () => {
  /** A new key above `low`'s with its own MLS state, asking `low` for the id. */
  async function strangerRequest(low: { pk: string }, groupId: string) {
    let sk = generatePrivateKey();
    while (getPublicKey(sk) < low.pk) sk = generatePrivateKey();
    const p = await party(sk);
    return { pk: getPublicKey(sk), request: await requestFrom(p, sk, low.pk, groupId) };
  }

  it("are capped, the oldest removed; a conversation claims one; a later start removes the rest after a few minutes", async () => {
    const { low } = ordered();
    const a = await party(low.sk);
    const ids = Array.from({ length: UNCLAIMED_GROUPS_LIMIT + 2 }, (_, i) => `unknown-${i}`);
    for (const id of ids) {
      const { pk, request } = await strangerRequest(low, id);
      expect(await a.resync.handleResyncRequest(low.sk, low.pk, pk, request)).toEqual({ success: true });
      a.clock.now += 1000;
    }
    const held = async () => (await Promise.all(ids.map((id) => a.mls.hasGroup(id)))).filter(Boolean).length;
    expect(await held()).toBe(UNCLAIMED_GROUPS_LIMIT);
    expect(await a.mls.hasGroup(ids[0])).toBe(false);
    expect(await a.mls.hasGroup(ids.at(-1)!)).toBe(true);

    // The peer of one of them writes: its conversation claims the group.
    const claimed = ids.at(-1)!;
    await a.db.dbCreateGroup("DM", getPublicKey(generatePrivateKey()), false, claimed);
    // A start soon after removes nothing; one after a few minutes removes every unclaimed group.
    await a.restarted().sweepUnclaimed();
    expect(await held()).toBe(UNCLAIMED_GROUPS_LIMIT);
    a.clock.now += UNCLAIMED_GROUP_GRACE_MS;
    await a.restarted().sweepUnclaimed();
    expect(await held()).toBe(1);
    expect(await a.mls.hasGroup(claimed)).toBe(true);
  }, 60_000);

  it.each([
    ["strangers' requests push it out", "pushed"],
    ["a start long after removes it", "swept"],
  ] as const)("a new contact's group that goes before it wrote is set aside: %s, and its first message still reads", async (_name, road) => {
    const { low, high } = ordered();
    const a = await party(low.sk);
    const b = await party(high.sk);
    expect(await a.resync.handleResyncRequest(low.sk, low.pk, high.pk, await requestFrom(b, high.sk, low.pk))).toEqual({ success: true });
    const payload = JSON.parse(a.published[0].template.content as string);
    expect((await b.mls.joinGroup(G, payload.welcome)).success).toBe(true);
    if (road === "pushed") {
      for (let i = 0; i < UNCLAIMED_GROUPS_LIMIT; i++) {
        a.clock.now += 1000;
        const { pk, request } = await strangerRequest(low, `unknown-${i}`);
        expect(await a.resync.handleResyncRequest(low.sk, low.pk, pk, request)).toEqual({ success: true });
      }
    } else {
      a.clock.now += UNCLAIMED_GROUP_GRACE_MS;
      await a.restarted().sweepUnclaimed();
    }
    expect(await a.mls.hasGroup(G)).toBe(false);

    const first = await b.mls.encryptMessage(G, "first words");
    const later = a.restarted();
    // Only its own requester takes it back.
    expect(await later.takeBack(G, getPublicKey(generatePrivateKey()))).toBe(false);
    expect(await later.takeBack(G, high.pk)).toBe(true);
    expect((await a.mls.decryptMessage(G, first.data!)).data).toBe("first words");
    expect(await a.restarted().takeBack(G, high.pk)).toBe(false);
  }, 60_000);

  it("a deleted group conversation's group kept aside for its members: any of them takes it back, nobody else; an earlier build's reader sees its first member", async () => {
    const { low } = ordered();
    const a = await party(low.sk);
    const members = [low.pk, getPublicKey(generatePrivateKey()), getPublicKey(generatePrivateKey())];
    expect((await a.mls.createGroup(G)).success).toBe(true);
    await a.resync.keepAside(G, members.map((k) => k.toUpperCase()));
    expect((await a.mls.removeGroup(G)).success).toBe(true);
    const stored = JSON.parse((await a.host.vault.backend().getItem(RESYNC_SET_ASIDE_RECORD))!) as unknown[][];
    expect(stored.map((e) => [e[0], e[1], e[4]])).toEqual([[G, members[0], members]]);

    const later = a.restarted();
    expect(await later.takeBack(G, getPublicKey(generatePrivateKey()))).toBe(false);
    expect(await a.mls.hasGroup(G)).toBe(false);
    expect(await later.takeBack(G, members[2])).toBe(true);
    expect(await a.mls.hasGroup(G)).toBe(true);
    expect(await a.restarted().takeBack(G, members[1])).toBe(false);
  }, 60_000);

  it("the once-a-minute limit per sender holds across a restart; a genuine new peer still gets its Welcome", async () => {
    const { low, high } = ordered();
    const a = await party(low.sk);
    const b = await party(high.sk);
    expect(await a.resync.handleResyncRequest(low.sk, low.pk, high.pk, await requestFrom(b, high.sk, low.pk))).toEqual({ success: true });
    const payload = JSON.parse(a.published[0].template.content as string);
    expect((await b.mls.joinGroup(G, payload.welcome)).success).toBe(true);
    const again = a.restarted();
    const second = await requestFrom(b, high.sk, low.pk, "another-id");
    expect(await again.handleResyncRequest(low.sk, low.pk, high.pk, second)).toEqual({ success: false, error: RESYNC_TOO_SOON_ERROR });
    expect(await a.mls.hasGroup("another-id")).toBe(false);
  });
});

describe("a group member's request", () => {
  it("re-creates the group only with every current member found; each of them gets the Welcome", async () => {
    vi.spyOn(logger, "warn");
    const [a, b, c] = await Promise.all([0, 1, 2].map(() => generatePrivateKey()).map((sk) => party(sk).then((p) => ({ ...p, sk, pk: getPublicKey(sk) }))));
    await a.db.dbCreateGroup("Team", null, true, G);
    for (const [p, role] of [[a, "admin"], [b, "member"], [c, "member"]] as const) {
      const u = await a.db.dbCreateUser(p.pk, "u");
      await a.db.dbAddGroupMember(G, u.id, role);
    }
    await a.mls.createGroup(G);
    expect((await a.mls.addMember(G, (await b.mls.generateKeyPackage()).data!)).success).toBe(true);
    const request = await requestFrom(c, c.sk, a.pk);
    // B's key package is nowhere: B would be left out, so nothing changes.
    expect((await a.resync.handleResyncRequest(a.sk, a.pk, c.pk, request)).success).toBe(false);
    expect((await a.mls.getGroupEpoch(G)).data).toBe(1);
    expect(a.published).toEqual([]);
    a.found.set(b.pk.toLowerCase(), (await b.mls.generateKeyPackage()).data!);
    expect(await a.resync.handleResyncRequest(a.sk, a.pk, c.pk, request)).toEqual({ success: true });
    expect((await a.mls.getGroupMemberCount(G)).data).toBe(3);
    // B, who writes in the group it holds until its Welcome comes, gets it before C, who can never read that group.
    expect(a.published.map((p) => p.recipient)).toEqual([b.pk, c.pk].map((k) => k.toLowerCase()));
    const welcome = JSON.parse(a.published[0].template.content as string).welcome;
    const joiner = a.published[0].recipient === c.pk.toLowerCase() ? c : b;
    expect((await joiner.mls.joinGroup(G, welcome)).success).toBe(true);
  });
});
