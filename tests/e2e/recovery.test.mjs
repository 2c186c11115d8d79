// Recovery and restarts: a receiver that lost its MLS state resyncs and reads
// new messages; both programs closed and started again keep their history,
// go on decrypting both ways, and publish no key package per replayed
// Welcome; a PIN locks the program between runs; a deleted conversation
// stays deleted, with a send queued for it, and a new chat with the same
// peer is its one entry; messages that come while the data folder is full
// are read once there is space again.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { closeSync, mkdirSync, mkdtempSync, openSync, rmSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { E2EE, chatList, onboard, ownKey, reopenUntilBadge, send, startDirectChat, waitBadge, waitBubble, openChat } from "./lib/flows.mjs";
import { byKey, directChat, freshWorld, people } from "./lib/pair.mjs";
import { checkOutputs, checkProxy } from "./lib/secrets.mjs";
import { byLabel, css } from "./lib/screen.mjs";
import { waitFor } from "../gui/lib/webdriver.mjs";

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

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// The list entries that name the peer (its name, or its key's first digits
// before its profile came).
const entriesFor = async (screen, peer) =>
  (await chatList(screen)).filter((t) => t.includes(peer.name) || t.includes(peer.key.slice(0, 6)));

// The texts of the message bubbles, top to bottom.
const bubbles = (screen) =>
  screen.session.execute(
    "return [...document.querySelectorAll('.zv-bubble-row .zv-bubble-text')].map((b) => b.textContent.trim())",
  );

// Deletes the conversation with `peer` from the list as a person does: the
// bin on its row, then "OK" in the confirmation.
async function deleteChatWith(screen, peer) {
  const s = screen.session;
  const row = await waitFor(
    () =>
      s.execute(
        `return [...document.querySelectorAll('.zv-chat-item-select')]
           .find((b) => b.textContent.includes(arguments[0]) || b.textContent.includes(arguments[1]))?.closest('li') ?? null`,
        [peer.name, peer.key.slice(0, 6)],
      ),
    `${screen.name}: the entry for ${peer.name}`,
    30000,
    200,
  );
  await s.cmd("POST", "/actions", {
    actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", duration: 0, origin: row, x: 0, y: 0 }] }],
  });
  const bin = await s.execute("return arguments[0].querySelector('button[aria-label=\"Delete conversation\"]')", [row]);
  await s.cmd("POST", `/element/${bin[ELEMENT]}/click`, {});
  const asked = await waitFor(() => s.cmd("GET", "/alert/text"), `${screen.name}: the confirmation`, 30000, 200);
  assert.match(asked, new RegExp(`^Are you sure you want to delete the chat with .+\\?$`));
  await s.cmd("POST", "/alert/accept", {});
}

test("a deletion with a send queued sticks, also after a restart; a new chat with the same peer is its one entry and gets the peer's answers", async () => {
  const t0 = Date.now();
  const world = await freshWorld(worlds);
  const [x, y] = await people(world, ["Alice", "Bob"]);
  const [alice, bob] = byKey(x, y);
  await directChat(alice, bob);
  await send(bob.screen, "hello Alice");
  await waitBubble(alice.screen, "hello Alice", 90000);

  // Alice is off the network: what she writes now stays queued.
  assert.ok(world.proxy.cut(alice.screen.instance.root) > 0, "Alice had a connection to end");
  await send(alice.screen, "queued for Bob");
  await waitBubble(alice.screen, "queued for Bob", 30000);
  await deleteChatWith(alice.screen, bob);
  const tAsked = Date.now();
  await waitFor(async () => (await entriesFor(alice.screen, bob)).length === 0, "Alice: the entry gone", 30000, 100);
  const goneMs = Date.now() - tAsked;
  await alice.screen.waitPath(/^\/chat\/?$/, 30000);
  world.proxy.restore(alice.screen.instance.root);

  // Back on the network and after a restart: still gone, and the queued
  // message never went out.
  await restart(world, alice);
  await new Promise((r) => setTimeout(r, 5000));
  assert.deepEqual(await entriesFor(alice.screen, bob), [], "the deleted conversation stays gone after a restart");

  await startDirectChat(alice.screen, bob.key);
  await waitFor(async () => (await entriesFor(alice.screen, bob)).length === 1, "Alice: one entry for Bob", 30000, 200);
  await waitBadge(alice.screen, E2EE, 180000);
  await send(alice.screen, "a new chat with you");
  await waitBubble(bob.screen, "a new chat with you", 120000);
  assert.equal((await entriesFor(bob.screen, alice)).length, 1, "Bob has one entry for Alice");
  await send(bob.screen, "Bob answers the new chat");
  await waitBubble(alice.screen, "Bob answers the new chat", 120000);
  const shown = await bubbles(alice.screen);
  assert.ok(!shown.includes("hello Alice") && !shown.includes("queued for Bob"), `nothing of before the deletion: ${shown}`);
  assert.equal((await entriesFor(alice.screen, bob)).length, 1, "still one entry for Bob");
  assert.ok(!(await bubbles(bob.screen)).includes("queued for Bob"), "the send queued at the deletion never went out");
  process.stdout.write(`# timing: the entry gone ${goneMs} ms after the confirmation; scenario ${Date.now() - t0} ms\n`);
  await checkOutputs(world, ["hello Alice", "queued for Bob", "a new chat with you", "Bob answers the new chat"]);
});

// Fills the folder's file system to its last byte; gives the filler's path.
function fill(dir) {
  const filler = join(dir, "filler");
  const fd = openSync(filler, "w");
  const chunk = Buffer.alloc(64 * 1024, 1);
  for (let n = chunk.length; n >= 1; n = Math.floor(n / 2)) {
    try {
      for (;;) writeSync(fd, chunk.subarray(0, n));
    } catch (e) {
      if (e.code !== "ENOSPC") throw e;
    }
  }
  closeSync(fd);
  return filler;
}

test("messages that come while the data folder is full say disk full, and read once there is space, live and after a restart", async (t) => {
  if (process.getuid?.() !== 0) {
    t.skip("mounting a tmpfs needs root");
    return;
  }
  const t0 = Date.now();
  const world = await freshWorld(worlds);
  const root = mkdtempSync(join(tmpdir(), "zelvor-e2e-full-"));
  const data = join(root, "data");
  mkdirSync(data);
  execFileSync("mount", ["-t", "tmpfs", "-o", "size=24m,mode=0700", "tmpfs", data]);
  try {
    const aliceScreen = await world.open("alice", { root });
    const bobScreen = await world.open("bob");
    const [aliceKey, bobKey] = await Promise.all([onboard(aliceScreen, "Alice"), onboard(bobScreen, "Bob")]);
    const alice = { name: "Alice", screen: aliceScreen, key: aliceKey };
    const bob = { name: "Bob", screen: bobScreen, key: bobKey };
    await directChat(bob, alice);
    await send(bob.screen, "before the disk filled");
    await waitBubble(alice.screen, "before the disk filled", 90000);

    const filler = fill(data);
    const texts = ["while full 1", "while full 2", "while full 3"];
    for (const text of texts) {
      await send(bob.screen, text);
      await waitBubble(bob.screen, text, 30000);
    }
    await alice.screen.waitText("disk full", 120000);
    assert.ok((await alice.screen.text()).includes(data), "the folder is named with disk full");

    rmSync(filler);
    await waitFor(
      async () => {
        const shown = await bubbles(alice.screen);
        return texts.every((m) => shown.includes(m));
      },
      "Alice: the three read once there is space",
      180000,
      250,
    );
    // The next message's save goes through: the line goes.
    await send(bob.screen, "once there is space");
    await waitBubble(alice.screen, "once there is space", 90000);
    await waitFor(async () => !(await alice.screen.text()).includes("disk full"), "the disk-full line gone", 120000, 250);

    await restart(world, alice);
    await openChat(alice.screen, [bob.name, bob.key.slice(0, 8)], 60000);
    await waitFor(
      async () => {
        const shown = await bubbles(alice.screen);
        return ["before the disk filled", ...texts, "once there is space"].every((m) => shown.includes(m));
      },
      "Alice: the three after a restart",
      60000,
      250,
    );
    assert.ok(!(await alice.screen.text()).includes("Decrypting message"), "nothing left decrypting");
    await send(bob.screen, "after the restart");
    await waitBubble(alice.screen, "after the restart", 90000);
    process.stdout.write(`# timing: disk full and freed, scenario ${Date.now() - t0} ms\n`);
    await checkOutputs(world, ["before the disk filled", ...texts, "once there is space", "after the restart"]);
  } finally {
    await world.end();
    worlds.splice(worlds.indexOf(world), 1);
    try {
      execFileSync("umount", [data]);
    } catch {
      execFileSync("umount", ["-l", data]);
    }
    rmSync(root, { recursive: true, force: true });
  }
});
