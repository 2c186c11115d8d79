// What a person writes arrives whatever happens to the road or the window:
// the sender off the network for 30 s while writing six messages, the
// window closed at once after three, the page's web process killed while two
// are on their way. Every message reaches the peer once, in order.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { send, waitBubble } from "./lib/flows.mjs";
import { byKey, directChat, freshWorld, people } from "./lib/pair.mjs";
import { byLabel } from "./lib/screen.mjs";
import { programPids } from "../gui/lib/harness.mjs";
import { waitFor } from "../gui/lib/webdriver.mjs";

const worlds = [];
after(async () => {
  for (const w of worlds) await w.end();
});

const GIFT_WRAP = 1059;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const bubbles = (screen) =>
  screen.session.execute(
    "return [...document.querySelectorAll('.zv-bubble-row .zv-bubble-text')].map((b) => b.textContent.trim())",
  );
const states = (screen) =>
  screen.session.execute("return [...document.querySelectorAll('.zv-bubble-state')].map((b) => b.textContent.trim())");

async function allShown(reader, texts, limitMs = 180000) {
  await waitFor(
    async () => {
      const shown = await bubbles(reader.screen);
      return texts.every((t) => shown.includes(t));
    },
    `${reader.name}: ${texts.length} messages`,
    limitMs,
    250,
  );
  // Once each, in the order written.
  assert.deepEqual((await bubbles(reader.screen)).filter((b) => texts.includes(b)), texts);
}

test("the sender off the network for 30 s while writing six: all six arrive once, in order", async () => {
  const world = await freshWorld(worlds);
  const [x, y] = await people(world, ["Ada", "Bo"]);
  const [writer, reader] = byKey(x, y);
  await directChat(writer, reader);
  const root = writer.screen.instance.root;
  world.proxy.cut(root);
  const cutAt = Date.now();
  const texts = Array.from({ length: 6 }, (_, i) => `written offline ${i + 1}`);
  for (const t of texts) {
    await send(writer.screen, t);
    await waitBubble(writer.screen, t, 30000);
    await sleep(3000);
  }
  // Still queued, and said so: none reads "Not sent".
  assert.ok(!(await states(writer.screen)).includes("Not sent"));
  await sleep(Math.max(0, 30000 - (Date.now() - cutAt)));
  world.proxy.restore(root);
  await allShown(reader, texts);
  await waitFor(async () => !(await states(writer.screen)).some((s) => s.includes("Sending...")), "the sender's marks", 60000, 250);
  const wraps = world.relay.events.filter((e) => e.kind === GIFT_WRAP && e.to === reader.key).length;
  assert.ok(wraps >= texts.length + 1);
});

test("three messages and the window closed at once: all three arrive", async () => {
  const world = await freshWorld(worlds);
  const [x, y] = await people(world, ["Cy", "Di"]);
  const [writer, reader] = byKey(x, y);
  await directChat(writer, reader);
  const inst = writer.screen.instance;
  // The road is slow to come back: the three are still queued when the window goes.
  world.proxy.cut(inst.root);
  const texts = ["before closing 1", "before closing 2", "before closing 3"];
  for (const t of texts) await send(writer.screen, t);
  await waitBubble(writer.screen, texts[2], 30000);
  await inst.session.cmd("DELETE", "/window").catch(() => undefined);
  await sleep(5000);
  assert.ok(programPids(inst).length > 0, "the program stays while its queue is not sent");
  world.proxy.restore(inst.root);
  await allShown(reader, texts);
  await waitFor(async () => programPids(inst).length === 0, "the program to end once its queue is sent", 90000, 250);
  assert.match(inst.output(), /\[app\] Queue sent; exiting/);
});

// The webview's page processes under the program.
function webProcesses(programPid) {
  const parent = new Map();
  const name = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      name.set(Number(entry), stat.slice(stat.indexOf("(") + 1, close));
      parent.set(Number(entry), Number(stat.slice(close + 2).split(" ")[1]));
    } catch {
      // gone
    }
  }
  const under = (pid) => {
    for (let p = parent.get(pid); p; p = parent.get(p)) if (p === programPid) return true;
    return false;
  };
  return [...name].filter(([pid, n]) => n.startsWith("WebKitWebProces") && under(pid)).map(([pid]) => pid);
}

test("the page's web process killed while two read Sending...: both arrive after the reload, and the draft is back", async () => {
  const world = await freshWorld(worlds);
  const writerScreen = await world.open("eve", { attach: true });
  const readerScreen = await world.open("fay");
  const { onboard } = await import("./lib/flows.mjs");
  const keys = await Promise.all([onboard(writerScreen, "Eve"), onboard(readerScreen, "Fay")]);
  const writer = { name: "Eve", screen: writerScreen, key: keys[0] };
  const reader = { name: "Fay", screen: readerScreen, key: keys[1] };
  await directChat(writer, reader);
  const inst = writer.screen.instance;
  world.proxy.cut(inst.root);
  const texts = ["queued before the crash 1", "queued before the crash 2"];
  for (const t of texts) {
    await send(writer.screen, t);
    await waitBubble(writer.screen, t, 30000);
  }
  await waitFor(async () => (await states(writer.screen)).filter((s) => s.includes("Sending...")).length === 2, "two Sending...", 30000, 250);
  await writer.screen.type(byLabel("Message"), "half-written");
  await sleep(2500);
  const [pid] = programPids(inst);
  for (const p of webProcesses(pid)) process.kill(p, "SIGKILL");
  world.proxy.restore(inst.root);
  await inst.reconnect();
  writer.screen.session = inst.session;
  // The page comes back as at a start (no PIN here: it opens by itself).
  await waitFor(async () => {
    const path = await inst.session.execute("return location.hash || location.pathname").catch(() => "");
    return typeof path === "string" && path.includes("/chat");
  }, "the page back", 120000, 500);
  await allShown(reader, texts);
  // The conversation's draft is back in its field.
  const { openChat } = await import("./lib/flows.mjs");
  await openChat(writer.screen, [reader.name, reader.key.slice(0, 8)], 60000);
  const { vaultRecord } = await import("./lib/flows.mjs");
  const stored = await vaultRecord(writer.screen, "zelvor_drafts").catch((e) => `unread: ${e.message}`);
  assert.match(String(stored), /half-written/, "the draft is in the vault");
  await waitFor(
    async () => (await writer.screen.session.execute("return document.querySelector('input[placeholder=\"Type a message...\"]')?.value")) === "half-written",
    "the draft back",
    60000,
    250,
  );
});
