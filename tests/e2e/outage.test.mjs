// A receiver whose link to the relay drops while its peer writes at a
// person's pace, and comes back: the relay's answer of stored gift wraps
// spans several pages, as an active user's does, with the new messages
// scattered among older wraps by their back-dated times. Every message is
// read, in the order it was written.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { send, waitBubble } from "./lib/flows.mjs";
import { byKey, directChat, freshWorld, people } from "./lib/pair.mjs";
import { checkOutputs, checkProxy } from "./lib/secrets.mjs";
import { giftWrap, newIdentity } from "./lib/wraps.mjs";
import { waitFor } from "../gui/lib/webdriver.mjs";

const worlds = [];
after(async () => {
  for (const w of worlds) await w.end();
});

const GIFT_WRAP = 1059;
// The relay gives this many stored events per answer; the older wraps fill
// several answers before the new ones are counted.
const PAGE = 10;
const OLDER = 50;
// The proof of work the program itself puts on its wraps.
const POW = 16;
const MESSAGES = 12;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The texts of the message bubbles, top to bottom.
const bubbles = (screen) =>
  screen.session.execute(
    "return [...document.querySelectorAll('.zv-bubble-row .zv-bubble-text')].map((b) => b.textContent.trim())",
  );

test("a receiver off the network while its peer writes 12 messages reads all of them, in order, from a paged answer", async () => {
  const t0 = Date.now();
  const world = await freshWorld(worlds, { pageSize: PAGE });
  const [x, y] = await people(world, ["Kim", "Lou"]);
  const [writer, reader] = byKey(x, y);
  await directChat(writer, reader);

  // Older wraps to the reader from someone else, made and stored as if they
  // had come over the last two days.
  const other = newIdentity();
  const older = [];
  for (let i = 0; i < OLDER; i++) {
    older.push(giftWrap({ kind: 14, content: `an older note ${i}`, tags: [["p", reader.key]] }, other, reader.key, POW));
  }
  await world.relay.store(older);

  const root = reader.screen.instance.root;
  const ended = world.proxy.cut(root);
  assert.ok(ended > 0, "the reader had a connection through the proxy to end");

  const wrapsTo = () => world.relay.events.filter((e) => e.kind === GIFT_WRAP && e.to === reader.key).length;
  const texts = [];
  for (let i = 0; i < MESSAGES; i++) {
    const text = `while you were away ${i + 1} of ${MESSAGES}`;
    texts.push(text);
    const before = wrapsTo();
    await send(writer.screen, text);
    await waitBubble(writer.screen, text, 30000);
    // A person reads what they wrote before writing on.
    await waitFor(() => wrapsTo() > before, `${writer.name}: message ${i + 1} on the relay`, 60000, 100);
    await sleep(1000 + Math.random() * 1000);
  }
  // Off the network, the reader has none of them.
  const seenOffline = (await bubbles(reader.screen)).filter((b) => texts.includes(b));
  assert.deepEqual(seenOffline, [], "the reader was off the network");

  const requestsBefore = world.relay.requests.length;
  world.proxy.restore(root);
  const tBack = Date.now();
  await waitFor(
    async () => {
      const shown = await bubbles(reader.screen);
      return texts.every((t) => shown.includes(t));
    },
    `${reader.name}: all ${MESSAGES} messages after coming back`,
    180000,
    250,
  );
  const backMs = Date.now() - tBack;
  const shown = (await bubbles(reader.screen)).filter((b) => texts.includes(b));
  assert.deepEqual(shown, texts, "the reader shows every message once, in the order written");

  // The stored wraps came to the reader page by page.
  const pages = world.relay.requests
    .slice(requestsBefore)
    .filter((filters) => filters.some((f) => f?.kinds?.includes(GIFT_WRAP) && f["#p"]?.includes(reader.key) && "until" in f));
  const stored = older.length + wrapsTo();
  assert.ok(
    pages.length >= Math.floor(stored / PAGE) - 1,
    `the reader read the ${stored} stored wraps in pages of ${PAGE} (asked ${pages.length} pages)`,
  );
  process.stdout.write(
    `# timing: back on the network to all ${MESSAGES} messages ${backMs} ms over ${pages.length} pages; ` +
      `scenario ${Date.now() - t0} ms\n`,
  );
  await checkOutputs(world, [...texts, "an older note"]);
  checkProxy(world);
});
