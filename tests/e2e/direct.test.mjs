// Two real programs meet through a relay on loopback: first contact from
// either side of the key order, the badge on both sides, messages both ways,
// and what the timing looks like to the people using them.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { E2EE, badge, median, send, waitBubble } from "./lib/flows.mjs";
import { byKey, directChat, freshWorld, people } from "./lib/pair.mjs";
import { checkOutputs, checkProxy } from "./lib/secrets.mjs";

const worlds = [];
after(async () => {
  for (const w of worlds) await w.end();
});

test("first contact, the lower key starting: messages both ways under the badge", async () => {
  const t0 = Date.now();
  const world = await freshWorld(worlds);
  const [x, y] = await people(world, ["Alice", "Bob"]);
  const [lower, higher] = byKey(x, y);
  const setupMs = await directChat(lower, higher);
  const lat = [];
  const texts = [];
  for (let i = 0; i < 10; i++) {
    const [from, to] = i % 2 === 0 ? [lower, higher] : [higher, lower];
    const text = `message ${i} from ${from.name} ✓`;
    texts.push(text);
    const t = Date.now();
    await send(from.screen, text);
    await waitBubble(to.screen, text, 60000);
    lat.push(Date.now() - t);
    await waitBubble(from.screen, text, 10000);
  }
  assert.equal(await badge(lower.screen), E2EE);
  assert.equal(await badge(higher.screen), E2EE);
  process.stdout.write(
    `# timing: new direct conversation to "${E2EE}" on both sides ${setupMs} ms; ` +
      `Send to the peer's bubble median ${median(lat)} ms, worst ${Math.max(...lat)} ms over ${lat.length}; ` +
      `scenario ${Date.now() - t0} ms\n`,
  );
  await checkOutputs(world, texts);
  checkProxy(world);
});

test("first contact, the higher key starting", async () => {
  const t0 = Date.now();
  const world = await freshWorld(worlds);
  const [x, y] = await people(world, ["Carol", "Dave"]);
  const [lower, higher] = byKey(x, y);
  const setupMs = await directChat(higher, lower, { limitMs: 180000 });
  const text = "hello from the higher key";
  await send(higher.screen, text);
  await waitBubble(lower.screen, text, 60000);
  const back = "and back from the lower key";
  await send(lower.screen, back);
  await waitBubble(higher.screen, back, 60000);
  process.stdout.write(`# timing: higher key starting, set-up ${setupMs} ms; scenario ${Date.now() - t0} ms\n`);
  await checkOutputs(world, [text, back]);
  checkProxy(world);
});
