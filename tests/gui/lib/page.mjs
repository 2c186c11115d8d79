// Driving the page like a user: finding elements, typing, clicking, and
// checking screenshots for the design's dark palette. Screenshots are kept
// under build/gui-artifacts (or ZELVOR_GUI_ARTIFACTS) for inspection.
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { repoRoot } from "./harness.mjs";
import { decodePng } from "./png.mjs";
import { waitFor } from "./webdriver.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export const artifactsDir = process.env.ZELVOR_GUI_ARTIFACTS ?? join(repoRoot, "build/gui-artifacts");

// The design's palette in sRGB.
export const PALETTE = {
  screen: [0x03, 0x07, 0x12],
  frame: [0x10, 0x18, 0x28],
  raised: [0x1e, 0x29, 0x39],
  accent: [0x15, 0x5d, 0xfc],
  errorText: [0xff, 0x64, 0x67],
};

export async function find(session, css) {
  const el = await session.cmd("POST", "/element", { using: "css selector", value: css });
  return el[ELEMENT];
}

export async function waitForElement(session, css, what = css, limitMs = 30000) {
  return waitFor(() => find(session, css), what, limitMs);
}

export async function type(session, css, text) {
  const id = await find(session, css);
  await session.cmd("POST", `/element/${id}/value`, { text });
}

export async function click(session, css) {
  const id = await find(session, css);
  await session.cmd("POST", `/element/${id}/click`, {});
}

/** Clicks the button whose text is `label`. */
export async function clickButton(session, label) {
  const id = await waitFor(
    () =>
      session.execute(
        `const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === arguments[0] && !b.disabled);
         return b ? b : null;`,
        [label],
      ),
    `the button "${label}"`,
  );
  await session.cmd("POST", `/element/${id[ELEMENT]}/click`, {});
}

export function pageText(session) {
  return session.execute("return document.body.innerText");
}

export function waitForText(session, text, limitMs = 30000) {
  return waitFor(async () => (await pageText(session)).includes(text), `the text "${text}"`, limitMs);
}

export function waitForPath(session, path, limitMs = 30000) {
  return waitFor(async () => (await session.execute("return location.pathname")) === path, `the path ${path}`, limitMs);
}

function near(px, i, [r, g, b], tol) {
  return Math.abs(px[i] - r) <= tol && Math.abs(px[i + 1] - g) <= tol && Math.abs(px[i + 2] - b) <= tol;
}

/**
 * Takes a screenshot, keeps it as `name`.png (a name may hold a folder), and
 * gives the share of pixels near each palette colour, of dark pixels (every
 * channel below `darkBelow`) and of bright white ones.
 */
export async function screenshotShares(session, name, { darkBelow = [60, 60, 70] } = {}) {
  const png = await session.screenshot();
  const file = join(artifactsDir, `${name}.png`);
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, png);
  const { width, height, pixels } = decodePng(png);
  const counts = Object.fromEntries(Object.keys(PALETTE).map((k) => [k, 0]));
  let dark = 0;
  let white = 0;
  for (let i = 0; i < pixels.length; i += 4) {
    if (pixels[i] < darkBelow[0] && pixels[i + 1] < darkBelow[1] && pixels[i + 2] < darkBelow[2]) dark++;
    else if (pixels[i] > 235 && pixels[i + 1] > 235 && pixels[i + 2] > 235) white++;
    for (const [k, c] of Object.entries(PALETTE)) if (near(pixels, i, c, 4)) counts[k]++;
  }
  const total = width * height;
  const shares = Object.fromEntries(Object.entries(counts).map(([k, n]) => [k, n / total]));
  return { name, width, height, dark: dark / total, white: white / total, ...shares, pixels: counts };
}

/** Types `text` as a keyboard does, into whatever has the focus (WebDriver's action API). */
export async function pressKeys(session, text) {
  const actions = [];
  for (const ch of text) actions.push({ type: "keyDown", value: ch }, { type: "keyUp", value: ch });
  await session.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
}
