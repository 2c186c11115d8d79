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
import { waitFor } from "../gui/lib/webdriver.mjs";

const worlds = [];
after(async () => {
  for (const w of worlds) await w.end();
});

const KEY_PACKAGE = 21001;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const bubbles = (screen) =>
  screen.session.execute(
    "return [...document.querySelectorAll('.zv-bubble-row .zv-bubble-text')].map((b) => b.textContent.trim())",
  );

// Every text on the reader's screen, each in exactly one bubble.
async function allShownOnce(reader, texts, limitMs = 240000) {
  let missing = texts;
  await waitFor(
    async () => {
      const shown = new Set(await bubbles(reader.screen));
      missing = texts.filter((t) => !shown.has(t));
      return missing.length === 0;
    },
    `${reader.name}: ${texts.length} messages`,
    limitMs,
    500,
  ).catch((e) => {
    throw new Error(`${e.message}; missing: ${JSON.stringify(missing)}`);
  });
  const shown = await bubbles(reader.screen);
  for (const t of texts) assert.equal(shown.filter((b) => b === t).length, 1, `${reader.name}: "${t}" once`);
}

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

// A group of four whose fifth member starts late, while each of the four
// writes every 3 s through the join: nothing is lost at any of the four, and
// the fifth reads everything written after its join. Each message is in one
// bubble everywhere (none left "Decrypting").
test("a fifth member starts late while four write every 3 s: nothing is lost", async () => {
  const t0 = Date.now();
  const world = await freshWorld(worlds);
  // One after another: four first starts at once are too much for a busy machine.
  const four = [];
  for (const name of ["Ann", "Ben", "Cat", "Dan"]) four.push(...(await people(world, [name])));
  const [ann] = four;
  const eve = { name: "Eve", identity: newIdentity() };
  eve.key = eve.identity.pk;
  for (const p of four.slice(1)) {
    await waitFor(async () => world.relay.count(KEY_PACKAGE, p.key) > 0, `${p.name}'s key package`, 120000, 250);
  }
  await startGroup(ann.screen, "Five", [...four.slice(1).map((p) => p.key), eve.key]);
  await waitBadge(ann.screen, E2EE, 150000);
  const titles = ["Five", `Group: ${ann.key.slice(0, 8)}`];
  for (const p of four.slice(1)) {
    await openChat(p.screen, titles, 150000);
    await waitBadge(p.screen, E2EE, 150000);
  }

  // Each of the four writes every 3 s until told to stop; `written` keeps
  // each text with the time its sending began.
  const written = [];
  let writing = true;
  const writers = four.map(async (p) => {
    for (let i = 1; writing; i++) {
      const text = `${p.name} to the five, number ${i}`;
      written.push({ text, at: Date.now() });
      await send(p.screen, text);
      await sleep(3000);
    }
  });
  try {
    await sleep(6000);
    eve.screen = await world.open("eve");
    assert.equal(await importIdentity(eve.screen, eve.name, eve.identity.nsec), eve.key);
    await openChat(eve.screen, titles, 150000);
    await reopenUntilBadge(eve.screen, titles, E2EE, 300000, 60000);
    eve.joinedAt = Date.now();
    // Two more rounds after the join.
    await waitFor(async () => written.filter((w) => w.at >= eve.joinedAt).length >= 8, "eight messages after the join", 180000, 500);
  } finally {
    writing = false;
    await Promise.all(writers);
  }
  const texts = written.map((w) => w.text);
  const afterJoin = written.filter((w) => w.at >= eve.joinedAt).map((w) => w.text);
  const eveWrites = "Eve writes after joining the five";
  await send(eve.screen, eveWrites);
  for (const p of four) await allShownOnce(p, [...texts, eveWrites]);
  await allShownOnce(eve, afterJoin);
  process.stdout.write(
    `# timing: fifth member start to "${E2EE}" ${eve.joinedAt - t0} ms after the scenario began; ${texts.length} messages; scenario ${Date.now() - t0} ms\n`,
  );
  await checkOutputs(world, [...texts, eveWrites], [eve.identity.skHex]);
  checkProxy(world);
});
