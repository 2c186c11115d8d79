// Start-up timings through the real program (see run.sh).
//
// 1. Program start → first frame of onboarding, on a fresh data directory.
//    The path holds no key derivation (there is no vault file yet); the
//    splash's own wait for Tor is reported on its own line.
// 2. A correct PIN → "/chat": from the click on "Unlock" to the first frame
//    of the main frame. Key derivation is the vault's `initialize` (Argon2id
//    of the PIN, then the scrypt unwrap of the vault file) and the database
//    key step of `db_init`; each host command is timed inside the page.
import { launch } from "../../tests/gui/lib/harness.mjs";
import { waitFor } from "../../tests/gui/lib/webdriver.mjs";
import { clickButton, type, waitForElement, waitForPath } from "../../tests/gui/lib/page.mjs";

const RUNS = Number(process.env.RUNS ?? 3);
const PIN = "135790";

// Records, inside the page, when a screen is first attached and its first
// frame drawn.
const INSTRUMENT = `
  const t = (window.__zelvorBench ??= { frames: {} });
  if (!t.observer) {
    const seen = (name) => {
      if (t.frames[name]) return;
      t.frames[name] = { attached: performance.now() };
      requestAnimationFrame(() => requestAnimationFrame(() => (t.frames[name].frame = performance.now())));
    };
    const scan = () => {
      for (const el of document.querySelectorAll("[data-screen]")) seen(el.dataset.screen);
    };
    t.observer = new MutationObserver(scan);
    t.observer.observe(document.body, { childList: true, subtree: true });
    scan();
    document.addEventListener("click", (e) => {
      if (e.target.closest && e.target.closest("button")?.textContent.trim() === "Unlock") t.unlockClick ??= performance.now();
    }, true);
  }
  return [performance.timeOrigin, performance.now()];`;

// The page's timings once the given screen has drawn its first frame.
const READ = `const b = window.__zelvorBench;
  if (!b.frames.onboarding?.frame) return null;
  b.calls = performance.getEntriesByType("measure").filter((m) => m.name.startsWith("zelvor "))
    .map((m) => ({ cmd: m.name.slice(7), start: m.startTime, end: m.startTime + m.duration }));
  return b;`;

const fmt = (ms) => `${(ms / 1000).toFixed(3)} s`;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function bench() {
  const first = [];
  const unlock = [];
  for (let run = 0; run < RUNS; run++) {
    // --- first start
    const spawnedAt = Date.now();
    const app = await launch(`bench${run}`, { keep: true });
    try {
      await app.ready();
      const s = app.session;
      const [origin] = await s.execute(INSTRUMENT);
      await waitForElement(s, '[data-screen="onboarding"]', "onboarding", 60000);
      const b = await waitFor(() => s.execute(READ), "the onboarding frame");
      const splash = b.frames.splash;
      first.push({
        total: origin + b.frames.onboarding.frame - spawnedAt,
        toPage: origin - spawnedAt,
        splashWait: b.frames.onboarding.attached - (splash?.attached ?? 0),
        keyDerivation: b.calls.filter((c) => c.cmd === "plugin:vault|initialize").reduce((n, c) => n + c.end - c.start, 0),
      });
      // --- make an identity with a PIN for the unlock run
      await type(s, 'input[placeholder="Choose your alias"]', "Bench");
      await clickButton(s, "Create New Identity");
      await waitForElement(s, '[data-screen="pin-setup"]', "the PIN step");
      await s.cmd("POST", `/element/${(await s.cmd("POST", "/element", { using: "css selector", value: '[role="switch"]' }))["element-6066-11e4-a52e-4f735466cecf"]}/click`, {});
      await type(s, "#pin-new", PIN);
      await type(s, "#pin-confirm", PIN);
      await clickButton(s, "Create Identity with PIN");
      await waitForPath(s, "/chat", 120000);
      await app.stop();

      // --- restart and unlock
      const again = await launch(`bench${run}`, { root: app.root, keep: true });
      try {
        await again.ready();
        const s2 = again.session;
        await s2.execute(INSTRUMENT);
        await waitForElement(s2, '[data-screen="unlock"]', "the unlock screen", 60000);
        await type(s2, 'input[aria-label="PIN"]', PIN);
        await clickButton(s2, "Unlock");
        const u = await waitFor(
          () => s2.execute(READ.replace("onboarding", "welcome")),
          "the main frame",
          120000,
        );
        const within = u.calls.filter((c) => c.start >= u.unlockClick);
        const sum = (cmd) => within.filter((c) => c.cmd === cmd).reduce((n, c) => n + c.end - c.start, 0);
        unlock.push({
          total: u.frames.welcome.frame - u.unlockClick,
          initialize: sum("plugin:vault|initialize"),
          dbInit: sum("db_init"),
        });
      } finally {
        await again.discard();
      }
    } finally {
      await app.discard();
    }
    console.log(`run ${run + 1}:`, JSON.stringify({ first: first.at(-1), unlock: unlock.at(-1) }));
  }

  const m = (xs, k) => median(xs.map((x) => x[k]));
  console.log("");
  console.log(`Program start → first frame of onboarding (median of ${RUNS}): ${fmt(m(first, "total"))}`);
  console.log(`  program start → page navigation start:  ${fmt(m(first, "toPage"))}`);
  console.log(`  splash shown → onboarding attached:     ${fmt(m(first, "splashWait"))} (the splash waits up to 15 s for Tor; 15.3 s without it)`);
  console.log(`  key derivation:                         ${fmt(m(first, "keyDerivation"))} (no vault file on a first start)`);
  console.log(`Correct PIN → first frame of "/chat" (median of ${RUNS}): ${fmt(m(unlock, "total"))}`);
  console.log(`  vault initialize (Argon2id of the PIN + scrypt unwrap of the vault file): ${fmt(m(unlock, "initialize"))}`);
  console.log(`  db_init (database key derivation and open):                             ${fmt(m(unlock, "dbInit"))}`);
  console.log(`  everything else (record reads, screens):                                ${fmt(m(unlock, "total") - m(unlock, "initialize") - m(unlock, "dbInit"))}`);
}

bench().catch((e) => {
  console.error(e);
  process.exit(1);
});
