// A group of three whose third member starts the program only after the
// group was made: its key has never published a key package, so the admin's
// set-up adds only the second member; the late one imports its key, asks the
// creator for a Welcome, reads every message sent after its join, and the
// others read its messages.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { E2EE, openChat, ownKey, reopenUntilBadge, send, startGroup, waitBadge, waitBubble } from "./lib/flows.mjs";
import { freshWorld, people } from "./lib/pair.mjs";
import { checkOutputs, checkProxy } from "./lib/secrets.mjs";
import { byLabel } from "./lib/screen.mjs";
import { newIdentity } from "./lib/wraps.mjs";

const worlds = [];
after(async () => {
  for (const w of worlds) await w.end();
});

const KEY_PACKAGE = 21001;

// First start with an existing key: the import dialog, then no PIN.
async function importIdentity(screen, alias, nsec) {
  await screen.waitText("Create New Identity", 60000);
  await screen.click(byLabel("Import Key (Nostr)"));
  await screen.type(byLabel("Your name or alias"), alias);
  await screen.type(byLabel("nsec1... or 64 character hex key"), nsec);
  await screen.click(byLabel("Import and Continue"));
  await screen.waitText("Protect your account", 60000);
  await screen.click(byLabel("Create Identity without PIN"));
  await screen.waitPath(/^\/chat\/?$/, 90000);
  return ownKey(screen);
}

test("a member who starts after the group was made joins it and reads and is read", async () => {
  const t0 = Date.now();
  const world = await freshWorld(worlds);
  const [ann, ben] = await people(world, ["Ann", "Ben"]);
  const cat = { name: "Cat", identity: newIdentity() };
  cat.key = cat.identity.pk;
  assert.equal(world.relay.count(KEY_PACKAGE, cat.key), 0, "the late member's key has no key package");

  await startGroup(ann.screen, "Latecomers", [ben.key, cat.key]);
  await waitBadge(ann.screen, E2EE, 150000);
  const early = "before the third one came";
  await send(ann.screen, early);
  await openChat(ben.screen, "Latecomers", 150000);
  await waitBubble(ben.screen, early, 90000);
  await waitBadge(ben.screen, E2EE, 150000);

  // Only now does the third member start its program, with its own key.
  const tJoin = Date.now();
  cat.screen = await world.open("cat");
  assert.equal(await importIdentity(cat.screen, cat.name, cat.identity.nsec), cat.key);
  await openChat(cat.screen, "Latecomers", 150000);
  // The view asks the creator for a Welcome once the conversation is old
  // enough, and again after a while; the creator adds it.
  await reopenUntilBadge(cat.screen, "Latecomers", E2EE, 300000, 60000);
  const joinMs = Date.now() - tJoin;

  const texts = [early];
  for (const from of [ann, ben, cat]) {
    const text = `${from.name} writes after the third one joined`;
    texts.push(text);
    await send(from.screen, text);
    for (const to of [ann, ben, cat]) await waitBubble(to.screen, text, 120000);
  }
  process.stdout.write(`# timing: late member start to "${E2EE}" ${joinMs} ms; scenario ${Date.now() - t0} ms\n`);
  await checkOutputs(world, texts, [cat.identity.skHex]);
  checkProxy(world);
});
