// The way in, through the real program: the splash, onboarding without and
// with a PIN, a restart that opens without asking, and the unlock screen.
// No relay is reachable (nothing answers on the proxy port), so everything
// here works offline. Each screen's screenshot is checked for the dark
// palette and kept under build/gui-artifacts.
import { test, describe, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, programPids } from "./lib/harness.mjs";
import { waitFor } from "./lib/webdriver.mjs";
import { click, clickButton, screenshotShares, type, waitForElement, waitForPath, waitForText, pageText } from "./lib/page.mjs";

const UNREADABLE = "The vault file could not be read. It may be damaged.";
const START_FAILED = "Zelvor could not open your encrypted data. Please try again.";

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

function assertScreen(shot, background, what) {
  assert.ok(shot.dark > 0.8, `${what}: dark share ${shot.dark}`);
  assert.ok(shot[background] > 0.5, `${what}: ${background} share ${shot[background]} (${JSON.stringify(shot.pixels)})`);
}

describe("identity without PIN", () => {
  let root;

  test("first start: the splash, then onboarding", async () => {
    const app = await start("nopin");
    root = app.root;
    const s = app.session;
    await waitForElement(s, '[data-screen="splash"]', "the splash");
    assert.equal(await s.execute("return getComputedStyle(document.getElementById('native-splash')).display"), "none");
    assert.match(await pageText(s), /Zelvor[\s\S]*(Initializing\.\.\.|Starting secure connection\.\.\.|Connecting to Tor network\.\.\.)[\s\S]*Secure messaging over Nostr/);
    assertScreen(await screenshotShares(s, "splash"), "frame", "splash");

    await waitForElement(s, '[data-screen="onboarding"]', "onboarding", SPLASH_LIMIT_MS);
    await waitForText(s, "Secure, private, and sovereign communication.");
    await type(s, 'input[placeholder="Choose your alias"]', "Alice");
    const shot = await screenshotShares(s, "onboarding");
    assertScreen(shot, "screen", "onboarding");
    assert.ok(shot.pixels.accent > 2000, `accent button pixels ${shot.pixels.accent}`);

    await clickButton(s, "Create New Identity");
    await waitForElement(s, '[data-screen="pin-setup"]', "the PIN step");
    assertScreen(await screenshotShares(s, "pin-setup"), "screen", "PIN step");

    await clickButton(s, "Create Identity without PIN");
    await waitForPath(s, "/chat", 60000);
    await waitForText(s, "Welcome to Zelvor");
    const main = await screenshotShares(s, "chat-welcome");
    assert.ok(main.dark > 0.8, `main frame dark share ${main.dark}`);
    assert.ok(main.screen + main.frame > 0.6, `main frame backgrounds ${main.screen} + ${main.frame}`);

    assert.ok(existsSync(join(app.dataDir, "zelvor.hold")), "the vault file");
    assert.ok(!existsSync(join(app.dataDir, "zelvor.pin")), "no PIN flag");
    assert.ok(existsSync(join(app.dataDir, "zelvor.db")), "the database");
    await app.stop();
  });

  test("a restart opens without asking", async () => {
    const app = await start("nopin", root);
    const s = app.session;
    await waitForPath(s, "/chat", SPLASH_LIMIT_MS + 30000);
    await waitForText(s, "Welcome to Zelvor");
    assert.ok(!(await pageText(s)).includes("Welcome back"));
    await app.stop();
  });

  test("a database that does not open shows the failure with Try again, never the main frame", async () => {
    // The database and its journal files, as the last run left them.
    const files = readdirSync(join(root, "data"))
      .filter((f) => f.startsWith("zelvor.db"))
      .map((f) => ({ path: join(root, "data", f), bytes: readFileSync(join(root, "data", f)) }));
    const db = join(root, "data", "zelvor.db");
    assert.ok(files.some((f) => f.path === db), "the database");
    // The database cannot be opened at all (a file that is not a database
    // under the key would be set aside and a new one made): a folder in its
    // place.
    for (const f of files) rmSync(f.path);
    mkdirSync(db);
    const app = await start("nopin", root);
    const s = app.session;
    await waitForElement(s, '[data-screen="start-failed"]', "the failure screen", SPLASH_LIMIT_MS + 30000);
    await waitForText(s, START_FAILED);
    const shot = await screenshotShares(s, "start-failed");
    assertScreen(shot, "screen", "start failed");
    assert.ok(shot.pixels.errorText > 100, `error text pixels ${shot.pixels.errorText}`);
    assert.ok(shot.pixels.accent > 2000, `accent button pixels ${shot.pixels.accent}`);
    // While the fault lasts, a try fails again and the screen stays.
    await clickButton(s, "Try again");
    await waitFor(async () => (await pageText(s)).includes("Try again"), "the button back after the try");
    assert.ok(await s.execute("return !!document.querySelector('[data-screen=\"start-failed\"]')"));
    assert.ok(!(await pageText(s)).includes("No chats yet."));
    // With the database whole again, Try again opens the main frame.
    rmSync(db, { recursive: true });
    for (const f of files) writeFileSync(f.path, f.bytes);
    await clickButton(s, "Try again");
    await waitForPath(s, "/chat", 60000);
    await waitForText(s, "Welcome to Zelvor");
    await app.stop();
  });

  test("a damaged vault file leads to the unlock screen, which says so, never to onboarding", async () => {
    const vault = join(root, "data", "zelvor.hold");
    const bytes = readFileSync(vault);
    writeFileSync(vault, bytes.subarray(0, 40));
    const app = await start("nopin", root);
    const s = app.session;
    await waitForElement(s, '[data-screen="unlock"]', "the unlock screen", SPLASH_LIMIT_MS + 30000);
    await waitForText(s, UNREADABLE);
    assertScreen(await screenshotShares(s, "unlock-unreadable"), "screen", "unlock, vault unreadable");
    await app.stop();
    // The damaged file was left as it was.
    assert.equal(readFileSync(vault).length, 40);
  });
});

describe("identity with PIN", () => {
  let root;

  test("onboarding with a PIN reaches /chat", async () => {
    const app = await start("pin");
    root = app.root;
    const s = app.session;
    await waitForElement(s, '[data-screen="onboarding"]', "onboarding", SPLASH_LIMIT_MS);
    await type(s, 'input[placeholder="Choose your alias"]', "Bob");
    await clickButton(s, "Create New Identity");
    await waitForElement(s, '[data-screen="pin-setup"]', "the PIN step");
    await click(s, '[role="switch"]');
    await type(s, "#pin-new", "135790");
    await type(s, "#pin-confirm", "135790");
    await clickButton(s, "Create Identity with PIN");
    await waitForPath(s, "/chat", 60000);
    assert.ok(existsSync(join(app.dataDir, "zelvor.pin")), "the PIN flag");
    await app.stop();
  });

  test("a restart shows the unlock screen; a wrong PIN is refused, the right one opens", async () => {
    const app = await start("pin", root);
    const s = app.session;
    await waitForElement(s, '[data-screen="unlock"]', "the unlock screen", SPLASH_LIMIT_MS);
    await waitForText(s, "Welcome back");
    assert.equal(await s.execute("return document.activeElement && document.activeElement.type"), "password");
    assertScreen(await screenshotShares(s, "unlock"), "screen", "unlock");

    await type(s, 'input[aria-label="PIN"]', "000000\uE007");
    await waitForText(s, "Incorrect PIN. Please try again.", 60000);
    assert.equal(await s.execute('return document.querySelector("input[aria-label=PIN]").value'), "");
    const wrong = await screenshotShares(s, "unlock-wrong-pin");
    assertScreen(wrong, "screen", "unlock with a wrong PIN");
    assert.ok(wrong.pixels.errorText > 100, `error text pixels ${wrong.pixels.errorText}`);

    await type(s, 'input[aria-label="PIN"]', "135790");
    await clickButton(s, "Unlock");
    await waitForPath(s, "/chat", 60000);
    await waitForText(s, "Welcome to Zelvor");
    await app.stop();
  });

  test("with the vault file damaged, a PIN is not counted as wrong: the screen says the vault could not be read", async () => {
    const vault = join(root, "data", "zelvor.hold");
    writeFileSync(vault, readFileSync(vault).subarray(0, 40));
    const app = await start("pin", root);
    const s = app.session;
    await waitForElement(s, '[data-screen="unlock"]', "the unlock screen", SPLASH_LIMIT_MS);
    assert.ok(!(await pageText(s)).includes(UNREADABLE));
    for (let i = 0; i < 3; i++) {
      await type(s, 'input[aria-label="PIN"]', "000000\uE007");
      await waitForText(s, UNREADABLE, 60000);
      assert.ok(!(await pageText(s)).includes("Incorrect PIN"));
      // The PIN stays in the field (six digits at most), ready for another try.
      assert.equal(await s.execute('return document.querySelector("input[aria-label=PIN]").value'), "000000");
    }
    await app.stop();
  });
});

describe("the program killed during onboarding", () => {
  test("killed once the vault file exists: the next start offers onboarding again and it completes", async () => {
    const app = await start("killed");
    const s = app.session;
    await waitForElement(s, '[data-screen="onboarding"]', "onboarding", SPLASH_LIMIT_MS);
    await type(s, 'input[placeholder="Choose your alias"]', "Kim");
    await clickButton(s, "Create New Identity");
    await clickButton(s, "Create Identity without PIN");
    // The first save writes the vault file (the database key); the identity
    // key is written last. Kill the program as soon as the file appears.
    const vault = join(app.dataDir, "zelvor.hold");
    await waitFor(() => existsSync(vault), "the vault file", 60000, 10);
    for (const pid of programPids(app)) process.kill(pid, "SIGKILL");
    await app.stop();

    const again = await start("killed", app.root);
    const s2 = again.session;
    const screen = await waitFor(
      () => s2.execute("const el = document.querySelector('[data-screen]'); return el && el.dataset.screen !== 'splash' ? el.dataset.screen : null"),
      "the first screen after the splash",
      SPLASH_LIMIT_MS + 30000,
    );
    // Either the key made it (then the own user row did too) or onboarding comes back.
    if (screen === "onboarding") {
      await type(s2, 'input[placeholder="Choose your alias"]', "Kim");
      await clickButton(s2, "Create New Identity");
      await clickButton(s2, "Create Identity without PIN");
    } else {
      assert.equal(screen, "main");
    }
    await waitForPath(s2, "/chat", 60000);
    await waitForText(s2, "Welcome to Zelvor");
    assert.ok(!(await pageText(s2)).includes("Something went wrong"));
    await again.stop();
  });
});
