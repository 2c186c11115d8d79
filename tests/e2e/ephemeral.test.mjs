// A relay that, as NIP-01 allows, only forwards kinds 21000 and 21001 and
// keeps none of them. Key packages published at start are then gone before
// anyone asks, so the initiator's fetch finds nothing; gift wraps (kind
// 1059) are stored as usual, so messages still arrive, first unencrypted,
// and the receiver's resync request (which carries a fresh key package
// inside a gift wrap) still sets the group up. Nobody leaves or reopens a
// conversation: the open views get there by themselves.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { E2EE, openChat, send, startDirectChat, waitBadge, waitBubble } from "./lib/flows.mjs";
import { byKey, freshWorld, people } from "./lib/pair.mjs";
import { checkOutputs } from "./lib/secrets.mjs";
import { waitFor } from "../gui/lib/webdriver.mjs";

const worlds = [];
after(async () => {
  for (const w of worlds) await w.end();
});

test("with a relay that keeps no key packages, the open views reach the badge by themselves", async () => {
  const t0 = Date.now();
  const world = await freshWorld(worlds, { storeZelvorKinds: false });
  const [x, y] = await people(world, ["Jo", "Kim"]);
  const [lower, higher] = byKey(x, y);
  // Both programs have published their key packages of this run, and the
  // relay has forwarded them to nobody: first contact can only go by resync.
  for (const p of [lower, higher]) {
    await waitFor(async () => world.relay.count(21001, p.key) >= 1, `${p.name}'s key package at the relay`, 120000, 250);
  }
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const started = Date.now();
  await startDirectChat(lower.screen, higher.key);
  await send(lower.screen, "sent before any group");
  await openChat(higher.screen, [lower.name, lower.key.slice(0, 8)], 120000);
  await waitBubble(higher.screen, "sent before any group", 60000);
  // From here both views stay open. The receiver's conversation passes 30 s
  // and its view asks for a Welcome; the initiator's view sees the peer come
  // into the group that the answer made.
  const since = (p) => p.then(() => Date.now() - started);
  const [lowerMs, higherMs] = await Promise.all([
    since(waitBadge(lower.screen, E2EE, 180000)),
    since(waitBadge(higher.screen, E2EE, 180000)),
  ]);
  await send(lower.screen, "encrypted at last");
  await waitBubble(higher.screen, "encrypted at last", 90000);
  await send(higher.screen, "and encrypted back");
  await waitBubble(lower.screen, "and encrypted back", 90000);
  assert.ok(world.relay.count(21001) >= 2, "key packages were published (and forwarded only)");
  process.stdout.write(
    `# timing: relay keeping no 21000/21001, "Start Chat" to "${E2EE}" on the initiator ${lowerMs} ms, ` +
      `on the receiver ${higherMs} ms, both ${Math.max(lowerMs, higherMs)} ms, no reopening; ` +
      `scenario ${Date.now() - t0} ms\n`,
  );
  await checkOutputs(world, ["sent before any group", "encrypted at last", "and encrypted back"]);
});
