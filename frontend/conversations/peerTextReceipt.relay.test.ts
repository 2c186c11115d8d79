// A group name that a peer chooses is bounded when a first message brings it:
// controls out, cut to the cap; the stored name is what rides in replies.
import { afterEach, expect, it } from "vitest";
import { startNpmRelay, type TestRelay } from "../tests/relays/npm-relay";
import { settle, startSyncUser, until, type SyncUser } from "../tests/syncEngines";
import { wrapEventWithPow } from "../nostr/giftwrap";
import { GROUP_NAME_MAX } from "../nostr/peerText";
import { hexToBytes } from "../vault/keys";

const relays: TestRelay[] = [];
const users: SyncUser[] = [];
afterEach(async () => {
  for (const u of users.splice(0)) u.close();
  for (const r of relays.splice(0)) await r.close();
});

it("a first message's 38,000-character group name with an override and a newline is stored cleaned and cut", async () => {
  relays.push(await startNpmRelay());
  const urls = relays.map((r) => r.url);
  const a = await startSyncUser(urls);
  const b = await startSyncUser(urls);
  users.push(a, b);
  const name = "Team\u202Egnp.exe\nsecond line " + "x".repeat(38_000);
  const tags = [["g", "g".repeat(36)], ["encrypted", "none"], ["group_name", name], ["group_members", a.pk, b.pk]];
  // Mined at the least proof of work the receiver takes: a wrap this large
  // at the sending default can take a minute of tries on a busy machine.
  const { event } = await wrapEventWithPow({ kind: 21000, tags, content: "hello" }, hexToBytes(a.sk), b.pk, { difficulty: 8 });
  await a.nostr.publishToRelays(event, urls);
  await until(async () => (await b.texts("g".repeat(36))).includes("hello"), 20_000, "first message stored");
  await settle(b);
  const stored = (await b.engine.db.dbGetGroup("g".repeat(36)))?.name ?? "";
  expect(stored.startsWith("Teamgnp.exe second line xxx")).toBe(true);
  expect(Array.from(stored)).toHaveLength(GROUP_NAME_MAX);
  expect(stored).not.toMatch(/[\u202E\n]/);
}, 60_000);
