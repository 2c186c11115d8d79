// A receiver whose disk is full while messages arrive, over real relays on
// loopback: what it decrypted but could not store leaves no trace in the MLS
// state that is written, the messages read once there is space again, and a
// later start still reads them.
import { afterEach, describe, expect, it } from "vitest";
import { startNpmRelay, type TestRelay } from "../tests/relays/npm-relay";
import { orderedKeys, settle, startSyncUser, until, type SyncUser } from "../tests/syncEngines";
import { MLS_STATE_KEY } from "./mlsService";

const relays: TestRelay[] = [];
const users: SyncUser[] = [];

afterEach(async () => {
  for (const u of users.splice(0)) u.close();
  for (const r of relays.splice(0)) await r.close();
});

async function user(urls: string[], options: Parameters<typeof startSyncUser>[1] = {}) {
  const u = await startSyncUser(urls, options);
  users.push(u);
  return u;
}

// The host's texts for a write refused for lack of space.
const DB_FULL = "database or disk is full";
const VAULT_FULL = "cannot write the vault file: No space left on device";
const DB_WRITES = new Set([
  "db_create_user",
  "db_update_user",
  "db_create_group",
  "db_update_group",
  "db_add_group_member",
  "db_create_message",
  "db_update_message",
]);

/** Fills the user's disk: every database write and vault save fails until `free()`. */
function fillDisk(u: SyncUser): { free(): void; refused: () => number } {
  const host = u.host;
  const invoke = host.invoke.bind(host);
  let full = true;
  let refused = 0;
  (host as { invoke: typeof host.invoke }).invoke = async (cmd, args, options) => {
    if (full && DB_WRITES.has(cmd)) {
      refused++;
      throw DB_FULL;
    }
    return invoke(cmd, args, options);
  };
  host.vault.failWrites = VAULT_FULL;
  return {
    free() {
      full = false;
      host.vault.failWrites = null;
    },
    refused: () => refused,
  };
}

describe("a full disk on the receiving side", () => {
  it("messages that could not be stored read once there is space, after a send wrote the state, and after a restart", async () => {
    for (let i = 0; i < 2; i++) relays.push(await startNpmRelay());
    const urls = relays.map((r) => r.url);
    const { low, high } = orderedKeys();
    const a = await user(urls, { sk: low });
    let b = await user(urls, { sk: high });
    // First contact, as the conversation view does it.
    const g = (await a.engine.db.dbCreateGroup("Chat with B", b.pk, false)).id;
    await a.engine.mls.createGroup(g);
    const initiating = a.engine.keyPackages.initiateSecureChat(a.sk, g, b.pk);
    await until(() => relays.every((r) => r.received.some((m) => m[0] === "REQ" && JSON.stringify(m).includes("21001"))), 10_000, "lookup open");
    expect((await b.engine.keyPackages.publishKeyPackage(b.sk)).success).toBe(true);
    expect((await initiating).success).toBe(true);
    await settle(b);
    await a.send(g, "before");
    await until(async () => (await b.texts(g)).includes("before"), 20_000, "B read the first");
    await settle(b);
    const stateBefore = b.host.vault.get(MLS_STATE_KEY);

    const disk = fillDisk(b);
    const texts = ["one", "two", "three"];
    for (const t of texts) await a.send(g, t);
    await until(() => disk.refused() >= texts.length, 20_000, "B tried to store the three");
    await settle(b);
    expect(await b.texts(g)).toEqual(["before"]);
    // Nothing of the failed decryptions reached the stored state.
    expect(b.host.vault.get(MLS_STATE_KEY)).toBe(stateBefore);
    // The database client told of the full disk.
    expect(b.engine.problems.list().map((p) => p.kind)).toContain("disk-full");

    // Space again: the held messages read, and the screen's line goes.
    disk.free();
    await until(async () => (await b.texts(g)).length === 4, 40_000, "B read the three once there was space");
    expect(await b.texts(g)).toEqual(["before", ...texts]);
    expect(b.engine.problems.list()).toEqual([]);

    // A send of B's writes the state; a restart reads everything again and goes on.
    await b.send(g, "back");
    await until(async () => (await a.texts(g)).includes("back"), 20_000, "A read B");
    await settle(b);
    b.close();
    b = await user(urls, { sk: b.sk, host: b.host, page: b.page });
    await settle(b);
    await a.send(g, "after restart");
    await until(async () => (await b.texts(g)).includes("after restart"), 20_000, "B read after its restart");
    expect(await b.texts(g)).toEqual(["before", ...texts, "after restart"]);
  }, 120_000);
});
