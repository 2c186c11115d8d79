// The program's files between runs, through the real program: after a clean
// exit the database file alone holds what was stored; a damaged database,
// a missing salt file and a missing vault file are each said on the screen,
// and nothing is written over what is left.
import { test, describe, after } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, existsSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch } from "./lib/harness.mjs";
import { closeWindow } from "./lib/vault-page.mjs";
import { clickButton, type, waitForElement, waitForPath, waitForText, pageText } from "./lib/page.mjs";

// The splash waits 15 s for Tor (the test program has none), then goes on.
const SPLASH_LIMIT_MS = 60000;

const started = [];
after(async () => {
  for (const i of started) await i.discard();
});

async function start(name, root) {
  const app = await launch(name, { root, keep: true });
  if (!root) started.push(app);
  await app.ready();
  return app;
}

// The salt file of an instance: `salt.txt` somewhere under its local state folder.
function saltPathOf(root) {
  const base = join(root, "xdg-state");
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) {
        const found = walk(p);
        if (found) return found;
      } else if (e.name === "salt.txt") return p;
    }
    return null;
  };
  return existsSync(base) ? walk(base) : null;
}

describe("the profile's files between runs", () => {
  let root;
  let data;

  test("after a clean exit the database file holds everything and no log is left", async () => {
    const app = await start("files");
    root = app.root;
    data = app.dataDir;
    const s = app.session;
    await waitForElement(s, '[data-screen="onboarding"]', "onboarding", SPLASH_LIMIT_MS);
    await type(s, 'input[placeholder="Choose your alias"]', "Ada");
    await clickButton(s, "Create New Identity");
    await clickButton(s, "Create Identity without PIN");
    await waitForPath(s, "/chat", 60000);
    await waitForText(s, "Welcome to Zelvor");
    // Closed as a person closes it: the program ends by itself.
    await closeWindow(app);
    assert.ok(existsSync(join(data, "zelvor.db")), "the database");
    for (const companion of ["zelvor.db-wal", "zelvor.db-shm"]) {
      assert.ok(!existsSync(join(data, companion)), `${companion} is left after the exit`);
    }
  });

  test("with the salt file gone, the start says so, makes no new salt, and the vault opens once it is back", async () => {
    const salt = saltPathOf(root);
    assert.ok(salt, "the salt file");
    const bytes = readFileSync(salt);
    rmSync(salt);
    const app = await start("files", root);
    const s = app.session;
    await waitForElement(s, '[data-screen="unlock"]', "the unlock screen", SPLASH_LIMIT_MS + 30000);
    await waitForText(s, "The vault's salt file is missing");
    assert.ok((await pageText(s)).includes(salt), "the salt file's path is named");
    await type(s, 'input[aria-label="PIN"]', "000000\uE007");
    await waitForText(s, "The vault's salt file is missing", 60000);
    assert.ok(!(await pageText(s)).includes("Incorrect PIN"));
    await app.stop();
    assert.ok(!existsSync(salt), "a new salt file was made");
    writeFileSync(salt, bytes);
    const again = await start("files", root);
    await waitForPath(again.session, "/chat", SPLASH_LIMIT_MS + 30000);
    await again.stop();
  });

  test("a damaged database page is said on the screen and the damaged file is kept", async () => {
    const db = join(data, "zelvor.db");
    const whole = readFileSync(db);
    const copy = join(root, "zelvor.db.whole");
    copyFileSync(db, copy);
    // One byte in every page after the first, which the open reads to check the key.
    const bytes = Buffer.from(whole);
    for (let page = 1; page * 4096 < bytes.length; page++) bytes[page * 4096 + 2000] ^= 0x04;
    writeFileSync(db, bytes);
    const app = await start("files", root);
    const s = app.session;
    try {
      await waitForText(s, "The database is damaged", SPLASH_LIMIT_MS + 60000);
    } catch (e) {
      throw new Error(`${e.message}\n--- program output ---\n${app.output()}`);
    }
    const text = await pageText(s);
    const kept = readdirSync(data).filter((f) => /^zelvor\.damaged-.*\.db$/.test(f));
    assert.equal(kept.length, 1, readdirSync(data).join(" "));
    assert.ok(text.includes(kept[0]), "the kept copy is named on the screen");
    assert.ok(readFileSync(join(data, kept[0])).equals(bytes), "the copy is the damaged file as it was");
    await app.stop();
    // Whole again for the next case.
    for (const f of readdirSync(data).filter((f) => f.startsWith("zelvor.damaged-"))) rmSync(join(data, f));
    renameSync(copy, db);
    assert.ok(statSync(db).size > 0);
  });

  test("with the vault file gone, the start says the vault is missing before it offers a new identity", async () => {
    const vault = join(data, "zelvor.hold");
    const bytes = readFileSync(vault);
    rmSync(vault);
    const app = await start("files", root);
    const s = app.session;
    await waitForElement(s, '[data-screen="vault-missing"]', "the vault-missing screen", SPLASH_LIMIT_MS + 30000);
    await waitForText(s, "The vault file is missing");
    assert.ok(!(await pageText(s)).includes("Secure, private, and sovereign communication."));
    // Put back, "Try again" opens it.
    writeFileSync(vault, bytes);
    await clickButton(s, "Try again");
    await waitForPath(s, "/chat", 60000);
    await app.stop();
  });
});
