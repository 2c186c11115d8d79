// A relay that, as NIP-01 allows, only forwards kinds 21000 and 21001 and
// keeps none of them. Key packages published at start are then gone before
// anyone asks, so the initiator's fetch finds nothing; gift wraps (kind
// 1059) are stored as usual, so messages still arrive, first unencrypted,
// and the receiver's resync request (which carries a fresh key package
// inside a gift wrap) still sets the group up.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openChat, reopenUntilBadge, send, startDirectChat, waitBubble } from "./lib/flows.mjs";
import { byKey, freshWorld, people } from "./lib/pair.mjs";
import { checkOutputs } from "./lib/secrets.mjs";

const worlds = [];
after(async () => {
  for (const w of worlds) await w.end();
});

test("with a relay that keeps no key packages, messages flow and the resync sets up encryption", async () => {
  const t0 = Date.now();
  const world = await freshWorld(worlds, { storeZelvorKinds: false });
  const [x, y] = await people(world, ["Jo", "Kim"]);
  const [lower, higher] = byKey(x, y);
  await startDirectChat(lower.screen, higher.key);
  await send(lower.screen, "sent before any group");
  await openChat(higher.screen, [lower.name, lower.key.slice(0, 8)], 120000);
  await waitBubble(higher.screen, "sent before any group", 60000);
  // The receiver has no group. A conversation older than 30 s opened again
  // asks the initiator for a Welcome, with a fresh key package inside.
  await reopenUntilBadge(higher.screen, [lower.name, lower.key.slice(0, 8)], undefined, 240000);
  // The initiator's view learns of the group when it is opened again.
  await reopenUntilBadge(lower.screen, [higher.name, higher.key.slice(0, 8)], undefined, 120000);
  await send(lower.screen, "encrypted at last");
  await waitBubble(higher.screen, "encrypted at last", 90000);
  assert.ok(world.relay.count(21001) >= 2, "key packages were published (and forwarded only)");
  process.stdout.write(`# timing: relay keeping no 21000/21001, scenario ${Date.now() - t0} ms\n`);
  await checkOutputs(world, ["sent before any group", "encrypted at last"]);
});
