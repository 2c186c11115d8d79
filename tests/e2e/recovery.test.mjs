// Recovery and restarts: a receiver that lost its MLS state resyncs and reads
// new messages; both programs closed and started again keep their history,
// go on decrypting both ways, and publish no key package per replayed
// Welcome; a PIN locks the program between runs.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { E2EE, ownKey, reopenUntilBadge, send, waitBadge, waitBubble, openChat } from "./lib/flows.mjs";
import { byKey, directChat, freshWorld, people } from "./lib/pair.mjs";
import { checkOutputs, checkProxy } from "./lib/secrets.mjs";
import { byLabel, css } from "./lib/screen.mjs";

const worlds = [];
after(async () => {
  for (const w of worlds) await w.end();
});

const KEY_PACKAGE = 21001;

async function restart(world, person) {
  const root = person.screen.instance.root;
  await world.close(person.screen);
  person.screen = await world.open(person.name.toLowerCase(), { root });
  await person.screen.waitPath(/^\/chat/, 90000);
  return person;
}

test("the receiver loses its MLS state and recovers by resync", async () => {
  const t0 = Date.now();
  const world = await freshWorld(worlds);
  const [x, y] = await people(world, ["Erin", "Finn"]);
  const [lower, higher] = byKey(x, y);
  await directChat(lower, higher);
  await send(lower.screen, "before the loss");
  await waitBubble(higher.screen, "before the loss");

  // The receiver's MLS state record goes, durably, and the program closes.
  const snapshotPath = join(higher.screen.instance.dataDir, "zelvor.hold");
  const ref = { snapshotPath, client: "zelvor" };
  let r = await higher.screen.session.invoke("plugin:vault|remove_store_record", { ...ref, key: "zelvor_mls_state" });
  assert.ok(r.ok, JSON.stringify(r.error));
  r = await higher.screen.session.invoke("plugin:vault|save", { snapshotPath });
  assert.ok(r.ok, JSON.stringify(r.error));
  await restart(world, higher);

  await openChat(higher.screen, [lower.name, lower.key.slice(0, 8)], 60000);
  // Without a group, a conversation older than 30 s asks the initiator again
  // when it is opened (a younger one only waits for a Welcome), and the
  // initiator adds it anew.
  await reopenUntilBadge(higher.screen, [lower.name, lower.key.slice(0, 8)], E2EE, 240000);
  await reopenUntilBadge(lower.screen, [higher.name, higher.key.slice(0, 8)], E2EE, 90000);
  await send(lower.screen, "after the resync");
  await waitBubble(higher.screen, "after the resync", 90000);
  await send(higher.screen, "and back after the resync");
  await waitBubble(lower.screen, "and back after the resync", 90000);
  process.stdout.write(`# timing: resync after a lost MLS state, scenario ${Date.now() - t0} ms\n`);
  await checkOutputs(world, ["before the loss", "after the resync", "and back after the resync"]);
});

test("both programs closed and started again keep history and go on both ways", async () => {
  const t0 = Date.now();
  const world = await freshWorld(worlds);
  const [x, y] = await people(world, ["Gus", "Hana"]);
  const [lower, higher] = byKey(x, y);
  await directChat(lower, higher);
  await send(lower.screen, "first run, one way");
  await waitBubble(higher.screen, "first run, one way");
  await send(higher.screen, "first run, other way");
  await waitBubble(lower.screen, "first run, other way");

  const before = { lower: world.relay.count(KEY_PACKAGE, lower.key), higher: world.relay.count(KEY_PACKAGE, higher.key) };
  await restart(world, lower);
  await restart(world, higher);
  for (const p of [lower, higher]) {
    const peer = p === lower ? higher : lower;
    await openChat(p.screen, [peer.name, peer.key.slice(0, 8)], 60000);
    await waitBubble(p.screen, "first run, one way", 30000);
    await waitBubble(p.screen, "first run, other way", 30000);
    await waitBadge(p.screen, E2EE, 60000);
    assert.equal(await ownKey(p.screen), p.key);
  }
  await send(lower.screen, "second run, one way");
  await waitBubble(higher.screen, "second run, one way", 60000);
  await send(higher.screen, "second run, other way");
  await waitBubble(lower.screen, "second run, other way", 60000);
  // One key package per start, none for the Welcome the relay delivers again.
  const after = { lower: world.relay.count(KEY_PACKAGE, lower.key), higher: world.relay.count(KEY_PACKAGE, higher.key) };
  assert.equal(after.lower - before.lower, 1, "the lower key published one key package in its second run");
  assert.equal(after.higher - before.higher, 1, "the higher key published one key package in its second run");
  process.stdout.write(`# timing: restart of both, scenario ${Date.now() - t0} ms\n`);
  await checkOutputs(world, ["first run, one way", "first run, other way", "second run, one way", "second run, other way"]);
  checkProxy(world);
});

test("a PIN: restart asks for it, a wrong one is refused, the right one opens", async () => {
  const world = await freshWorld(worlds);
  const screen = await world.open("ida");
  const { onboard } = await import("./lib/flows.mjs");
  const key = await onboard(screen, "Ida", { pin: "482915" });
  const person = { name: "Ida", screen, key };
  const root = screen.instance.root;
  await world.close(screen);
  person.screen = await world.open("ida", { root });
  const s = person.screen;
  await s.waitText("Welcome back", 60000);
  await s.type(byLabel("PIN"), "111111");
  await s.click(byLabel("Unlock"));
  await s.waitText("Incorrect PIN. Please try again.", 60000);
  await s.type(byLabel("PIN"), "482915");
  await s.click(byLabel("Unlock"));
  await s.waitPath(/^\/chat\/?$/, 90000);
  assert.equal(await ownKey(s), key);
  await checkOutputs(world, ["482915", "111111"]);
});
