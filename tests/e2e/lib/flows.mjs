// What a user does in Zelvor, step by step, on a program's screen.
import { join } from "node:path";
import { byLabel, css } from "./screen.mjs";
import { waitFor } from "../../gui/lib/webdriver.mjs";

export const BADGE = css('[data-testid="encryption-badge"]');
export const E2EE = "🔒 E2EE";

// First start: the splash, then onboarding; an identity with or without PIN.
export async function onboard(screen, alias, { pin } = {}) {
  await screen.waitText("Create New Identity", 60000);
  await screen.type(byLabel("Choose your alias"), alias);
  await screen.click(byLabel("Create New Identity"));
  await screen.waitText("Protect your account", 60000);
  if (pin) {
    await screen.click(css('[role="switch"], input[type="checkbox"]'));
    const fields = await screen.session.cmd("POST", "/elements", css('input[inputmode="numeric"], input[type="password"]'));
    const ids = fields.map((f) => Object.values(f)[0]);
    if (ids.length < 2) throw new Error(`${screen.name}: expected two PIN fields, found ${ids.length}`);
    for (const id of ids.slice(0, 2)) await screen.session.cmd("POST", `/element/${id}/value`, { text: pin });
    await screen.click(byLabel("Create Identity with PIN"));
  } else {
    await screen.click(byLabel("Create Identity without PIN"));
  }
  await screen.waitPath(/^\/chat\/?$/, 90000);
  return ownKey(screen);
}

// The user's own public key as the sidebar shows it.
export async function ownKey(screen) {
  return waitFor(
    async () => {
      const t = await screen.session.execute(
        "const e = document.querySelector('[data-testid=\"own-public-key\"]'); return e ? e.textContent.trim() : ''",
      );
      return /^[0-9a-f]{64}$/.test(t) ? t : null;
    },
    `${screen.name}: its own public key`,
    30000,
    200,
  );
}

export async function startDirectChat(screen, peerKey) {
  await screen.click(byLabel("New Direct Message"));
  await screen.type(byLabel("npub... or hex"), peerKey);
  await screen.click(byLabel("Start Chat"));
  await screen.waitPath(/^\/chat\/[^/]+$/, 30000);
  return screen.path();
}

export async function startGroup(screen, name, memberKeys) {
  await screen.click(byLabel("New Group"));
  await screen.type(byLabel("My Group"), name);
  for (const key of memberKeys) {
    await screen.type(byLabel("npub... or hex public key"), key);
    await screen.click(byLabel("Add member"));
  }
  await screen.click(byLabel("Create Group"));
  await screen.waitPath(/^\/chat\/[^/]+$/, 30000);
  return screen.path();
}

// The conversations in the list, as their entries read.
export async function chatList(screen) {
  return screen.session.execute(
    "return [...document.querySelectorAll('.zv-chat-item-select')].map((b) => b.textContent.trim())",
  );
}

// Opens the conversation whose list entry shows `title`, or any of several
// titles (a peer's name, or the first digits of its key before its profile
// came), once it is there.
export async function openChat(screen, title, limitMs = 90000) {
  const titles = Array.isArray(title) ? title : [title];
  const cond = titles.map((t) => `contains(normalize-space(.), ${JSON.stringify(t)})`).join(" or ");
  const loc = { using: "xpath", value: `//button[contains(@class,'zv-chat-item-select')][${cond}]` };
  await screen.click(loc, limitMs);
  await screen.waitPath(/^\/chat\/[^/]+$/, 30000);
}

export async function badge(screen) {
  return screen.session.execute(
    "const e = document.querySelector('[data-testid=\"encryption-badge\"]'); return e ? e.textContent.trim() : ''",
  );
}

export async function waitBadge(screen, text = E2EE, limitMs = 120000) {
  return waitFor(async () => (await badge(screen)) === text, `${screen.name}: badge "${text}"`, limitMs, 250);
}

// Leaves the conversation and opens it again (a view decides at its opening
// whether a set-up or a resync request is due) until it shows the badge.
// Each opening of a conversation older than 30 s without a group sends one
// resync request, so each opening is given time for its answer.
export async function reopenUntilBadge(screen, titles, text = E2EE, limitMs = 180000, perOpeningMs = 60000) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    const ok = await waitBadge(screen, text, perOpeningMs).then(() => true, () => false);
    if (ok) return;
    await screen.click(byLabel("Settings"));
    await screen.waitPath(/^\/chat\/settings$/, 10000);
    await openChat(screen, titles, 10000);
  }
  throw new Error(`${screen.name}: no "${text}" badge after reopening for ${limitMs} ms`);
}

export async function send(screen, text) {
  await screen.type(byLabel("Message"), text);
  await screen.click(byLabel("Send"));
}

// Waits until a message bubble with exactly this text is on screen.
export async function waitBubble(screen, text, limitMs = 60000) {
  return waitFor(
    async () =>
      screen.session.execute(
        `return [...document.querySelectorAll('.zv-bubble-row .zv-bubble-text')]
           .some((b) => b.textContent.trim() === arguments[0])`,
        [text],
      ),
    `${screen.name}: the message "${text}"`,
    limitMs,
    100,
  );
}

// A record of the vault the program holds open, read through the bridge.
export async function vaultRecord(screen, key) {
  const snapshotPath = join(screen.instance.dataDir, "zelvor.hold");
  const r = await screen.session.invoke("plugin:vault|get_store_record", { snapshotPath, client: "zelvor", key });
  if (!r.ok) throw new Error(`${screen.name}: vault record ${key}: ${JSON.stringify(r.error)}`);
  const v = r.value;
  if (v === null || v === undefined) return null;
  return Buffer.from(Array.isArray(v) ? v : Object.values(v)).toString("utf8");
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
