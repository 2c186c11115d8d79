// A group of three real programs: the admin creates it with both peers, the
// invitees' lists show it before anyone writes, the header says "3 members"
// everywhere, and everyone reads everyone.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { E2EE, chatList, openChat, send, startGroup, waitBadge, waitBubble } from "./lib/flows.mjs";
import { freshWorld, people } from "./lib/pair.mjs";
import { checkOutputs, checkProxy } from "./lib/secrets.mjs";
import { waitFor } from "../gui/lib/webdriver.mjs";

const worlds = [];
const KEY_PACKAGE = 21001;
after(async () => {
  for (const w of worlds) await w.end();
});

const memberLine = (screen) =>
  screen.session.execute(
    "const e = document.querySelector('.zv-chat-subline .zv-link-btn'); return e ? e.textContent.trim() : ''",
  );

test("a group of three: everyone reads everyone", async () => {
  const t0 = Date.now();
  const world = await freshWorld(worlds);
  const [ann, ben, cat] = await people(world, ["Ann", "Ben", "Cat"]);
  // Each invitee's key package is out, so that the set-up adds both at once.
  for (const p of [ben, cat]) {
    await waitFor(async () => world.relay.count(KEY_PACKAGE, p.key) > 0, `${p.name}'s key package`, 120000, 250);
  }
  await startGroup(ann.screen, "Trio", [ben.key, cat.key]);
  await waitBadge(ann.screen, E2EE, 150000);
  // Before anyone writes, the Welcome alone puts the group in each
  // invitee's list, named for its creator until the creator's first message
  // names it.
  const invited = `Group: ${ann.key.slice(0, 8)}`;
  for (const p of [ben, cat]) {
    await waitFor(async () => (await chatList(p.screen)).some((t) => t.includes(invited)), `${p.name}: the group in its list`, 150000, 250);
  }
  const first = "welcome to the trio";
  await send(ann.screen, first);
  for (const p of [ben, cat]) {
    await openChat(p.screen, "Trio", 150000);
    await waitBubble(p.screen, first, 90000);
  }
  for (const p of [ann, ben, cat]) {
    await waitBadge(p.screen, E2EE, 150000);
    await waitFor(async () => (await memberLine(p.screen)) === "3 members", `${p.name}: "3 members"`, 60000, 250);
  }
  const texts = [first];
  for (const from of [ann, ben, cat]) {
    const text = `${from.name} says hi to the group`;
    texts.push(text);
    await send(from.screen, text);
    for (const to of [ann, ben, cat]) await waitBubble(to.screen, text, 90000);
  }
  assert.equal(await memberLine(cat.screen), "3 members");
  process.stdout.write(`# timing: group of three, scenario ${Date.now() - t0} ms\n`);
  await checkOutputs(world, texts);
  checkProxy(world);
});
