// The real program with its data folder on a small tmpfs that fills up: a
// write refused for lack of space is said on the screen ("disk full", with
// the folder), and the line goes once a write goes through again.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { closeSync, mkdirSync, mkdtempSync, openSync, rmSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch } from "./lib/harness.mjs";
import { click, clickButton, type, waitForElement, waitForPath, waitForText, pageText } from "./lib/page.mjs";
import { waitFor } from "./lib/webdriver.mjs";

const SPLASH_LIMIT_MS = 60000;
const PEER = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";

let root;
let data;
let mounted = false;
let app;

after(async () => {
  await app?.stop();
  if (mounted) execFileSync("umount", [data]);
  if (root) rmSync(root, { recursive: true, force: true });
});

// Fills the folder's file system to its last byte; gives the filler's path.
function fill(dir) {
  const filler = join(dir, "filler");
  const fd = openSync(filler, "w");
  const chunk = Buffer.alloc(64 * 1024, 1);
  try {
    for (;;) writeSync(fd, chunk);
  } catch (e) {
    if (e.code !== "ENOSPC") throw e;
  }
  // The last few bytes too.
  for (let n = 4096; n >= 1; n = Math.floor(n / 2)) {
    try {
      for (;;) writeSync(fd, chunk.subarray(0, n));
    } catch (e) {
      if (e.code !== "ENOSPC") throw e;
    }
  }
  closeSync(fd);
  return filler;
}

async function newChat(s, key) {
  await click(s, 'button[aria-label="New Direct Message"]');
  await type(s, "#zv-new-chat-key", key);
  await clickButton(s, "Start Chat");
}

test("a full data folder is said on the screen with the folder, and the line goes once there is space", async (t) => {
  if (process.getuid?.() !== 0) {
    t.skip("mounting a tmpfs needs root");
    return;
  }
  root = mkdtempSync(join(tmpdir(), "zelvor-gui-full-"));
  data = join(root, "data");
  mkdirSync(data);
  execFileSync("mount", ["-t", "tmpfs", "-o", "size=24m,mode=0700", "tmpfs", data]);
  mounted = true;

  app = await launch("full", { root, keep: true });
  await app.ready();
  const s = app.session;
  await waitForElement(s, '[data-screen="onboarding"]', "onboarding", SPLASH_LIMIT_MS);
  await type(s, 'input[placeholder="Choose your alias"]', "Flo");
  await clickButton(s, "Create New Identity");
  await clickButton(s, "Create Identity without PIN");
  await waitForPath(s, "/chat", 60000);
  await waitForText(s, "Welcome to Zelvor");

  const filler = fill(data);
  await newChat(s, PEER);
  await waitForText(s, "disk full", 60000);
  const text = await pageText(s);
  assert.ok(text.includes(data), `the folder is named: ${text}`);

  rmSync(filler);
  // The new chat now goes through, and the line goes: the attempt still under
  // way (its profile look-up waits for relays that cannot be reached here)
  // finishes by itself; one that failed is made again.
  await waitFor(async () => {
    if (/^\/chat\/[0-9a-f-]{36}$/.test(new URL(await s.url()).pathname)) return true;
    const state = await s.execute(`
      const field = document.querySelector("#zv-new-chat-key");
      if (!field) return "closed";
      const button = field.closest("form")?.querySelector('button[type="submit"]');
      return button && !button.disabled && button.textContent.includes("Start Chat") ? "ready" : "busy";`);
    if (state === "ready") await clickButton(s, "Start Chat");
    else if (state === "closed") await newChat(s, PEER);
    return false;
  }, "the new conversation", 240000, 1000);
  await waitFor(async () => !(await pageText(s)).includes("disk full"), "the disk-full line gone", 60000);
});
