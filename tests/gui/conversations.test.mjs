// The conversation screens in the real program: the conversation list with
// its dialogs, the conversation view, profile settings and the key export,
// drawn in the webview and checked on screenshots for the dark design.
// Relays are unreachable here (every connection ends at a SOCKS listener
// that answers nothing), so sends reach nobody and secure set-ups wait.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch } from "./lib/harness.mjs";
import { pageText, screenshotShares } from "./lib/page.mjs";
import { startSocksRecorder } from "./lib/socks.mjs";
import { waitFor } from "./lib/webdriver.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const PEER = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";
const MEMBER_A = "0".repeat(63) + "1";
const MEMBER_B = "f".repeat(63) + "e";


let socks;
let app;
let previousPath = "";
let s;

// ---- small WebDriver helpers over the session's raw commands

async function find(css, limitMs = 30000) {
  return waitFor(async () => {
    const r = await s.cmd("POST", "/element", { using: "css selector", value: css });
    return r[ELEMENT];
  }, css, limitMs);
}

async function findByText(css, text, limitMs = 30000) {
  return waitFor(async () => {
    const e = await s.execute(
      "return [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1]) ?? null",
      [css, text],
    );
    return e?.[ELEMENT];
  }, `${css} "${text}"`, limitMs);
}

const click = (id) => s.cmd("POST", `/element/${id}/click`, {});
const typeInto = async (id, text) => {
  await s.cmd("POST", `/element/${id}/clear`, {});
  await s.cmd("POST", `/element/${id}/value`, { text });
};
const textOf = (css) => s.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", [css]);
const path = () => s.execute("return location.pathname");

async function hover(id) {
  await s.cmd("POST", "/actions", {
    actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", duration: 0, origin: { [ELEMENT]: id }, x: 0, y: 0 }] }],
  });
}

// Each screenshot is kept for inspection, numbered in the order taken; the
// dark share counts pixels with every channel below 0x40, which also holds
// the backgrounds behind a dimming overlay.
let shots = 0;
const shot = (name) =>
  screenshotShares(s, `conversations/${String(++shots).padStart(2, "0")}-${name}`, { darkBelow: [0x40, 0x40, 0x40] });

function assertDark(m, { min = 0.85 } = {}) {
  const info = JSON.stringify(m);
  assert.ok(m.dark > min, `${m.name}: dark share ${m.dark.toFixed(3)} ${info}`);
  assert.ok(m.white < 0.05, `${m.name}: white share ${m.white.toFixed(3)} ${info}`);
}

// A dialog's panel, undimmed, over the dimmed frame.
function assertDialog(m, panel) {
  assertDark(m);
  assert.ok(m[panel] > 0.05, `${m.name}: panel in the ${panel} colour ${m[panel].toFixed(3)}`);
}

// The main frame undimmed: the list on the frame background, the main column on the screen background.
function assertMainFrame(m) {
  assertDark(m);
  assert.ok(m.frame > 0.1, `${m.name}: frame background ${m.frame.toFixed(3)}`);
  assert.ok(m.screen > 0.2, `${m.name}: screen background ${m.screen.toFixed(3)}`);
}

// ---- the program, with a new identity made through onboarding

before(async () => {
  // Tor's port is taken first, so no connection of the webview leaves the
  // machine; a listener that holds the port already serves as well.
  socks = await startSocksRecorder(9050).catch((e) => {
    if (e.code !== "EADDRINUSE") throw e;
    return null;
  });
  app = await launch("conversations");
  await app.ready();
  s = app.session;
  const alias = await find('input[aria-label="Choose your alias"]', 60000);
  await typeInto(alias, "Tester");
  await click(await findByText("button", "Create New Identity"));
  await click(await findByText("button", "Create Identity without PIN", 60000));
  await waitFor(async () => (await path()) === "/chat", "the main frame", 60000);
  await find(".zv-sidebar");
});

after(async () => {
  await app?.stop();
  await socks?.close();
});

test("the empty list: logo, No chats yet., the own key in the footer, dark design", async () => {
  await findByText(".zv-chat-list-empty p", "No chats yet.");
  const key = await textOf('[data-testid="own-public-key"]');
  assert.match(key, /^[0-9a-f]{64}$/);
  const styles = await s.execute(`
    const side = getComputedStyle(document.querySelector(".zv-sidebar"));
    const main = getComputedStyle(document.querySelector(".main-column"));
    return [side.width, side.backgroundColor, main.backgroundColor, document.querySelector(".zv-chat-list-empty img").complete];`);
  assert.equal(styles[0], "256px");
  assert.equal(styles[3], true);
  assertMainFrame(await shot("empty-list"));
});

test("a new direct conversation: a wrong key is refused inline, a key in capitals is stored lower-case and opens", async () => {
  await click(await find('button[aria-label="New Direct Message"]'));
  const field = await find("#zv-new-chat-key");
  await typeInto(field, "not a key");
  await click(await findByText("button", "Start Chat"));
  await find(".zv-field-refusal");
  assertDialog(await shot("new-chat-dialog"), "raised");
  await typeInto(field, PEER.toUpperCase());
  await click(await findByText("button", "Start Chat"));
  await waitFor(async () => /^\/chat\/[0-9a-f-]{36}$/.test(await path()), "the new conversation's route", 60000);
  await findByText(".zv-chat-item-label", "User 3bf0c6...", 30000);
  // The header names the peer once its user row has been read.
  await waitFor(async () => (await textOf(".zv-chat-title")) === "User 3bf0c6...", "the peer in the header", 30000);
  const groupId = (await path()).slice("/chat/".length);
  const stored = await s.invoke("db_get_group", { id: groupId });
  assert.equal(stored.value.recipient_pubkey, PEER);
  assert.equal(stored.value.name, "Chat with User 3bf0c6...");
});

test("the conversation view: header, badge, empty lines, and a send that reaches nobody yet reads Sending...", async () => {
  await findByText(".zv-messages-empty p", "No messages yet.");
  const badge = await waitFor(async () => textOf('[data-testid="encryption-badge"]'), "the badge");
  assert.ok(["\u23F3 Connecting...", "\u{1F510} Pending"].includes(badge), badge);
  assert.match(await textOf(".zv-chat-created"), /^Created: /);
  const input = await find('input[placeholder="Type a message..."]');
  await typeInto(input, "<b>hello</b> \u202Eworld\uE007");
  await waitFor(async () => (await s.execute("return document.querySelectorAll('.zv-bubble').length")) === 1, "the own copy", 120000);
  assert.equal(await s.execute("return document.querySelectorAll('.zv-messages b').length"), 0);
  assert.equal(await textOf(".zv-bubble-text"), "<b>hello</b> \u202Eworld");
  assert.ok(await s.execute("return !!document.querySelector('.zv-bubble-row-own')"));
  // No relay answers: the message stays queued, to go once one does.
  await waitFor(async () => (await textOf(".zv-bubble-state"))?.includes("Sending..."), "the Sending... mark", 120000);
  await new Promise((r) => setTimeout(r, 10000));
  assert.equal(await textOf(".zv-bubble-state"), "Sending...");
  assertMainFrame(await shot("conversation-view"));
});

// Keys as a keyboard gives them, to whatever holds the focus.
const keys = (list) =>
  s.cmd("POST", "/actions", {
    actions: [{ type: "key", id: "keyboard", actions: list.flatMap((k) => (Array.isArray(k) ? k : [{ type: "keyDown", value: k }, { type: "keyUp", value: k }])) }],
  });
const typed = (text) => [...text];
const ENTER = "\uE007";
const SHIFT = "\uE008";
const bubbleTexts = () => s.execute("return [...document.querySelectorAll('.zv-bubble-text')].map((e) => e.textContent)");

test("ten messages typed in a row, each followed by Enter, become ten messages in order; the field keeps the focus", async () => {
  const input = await find('input[placeholder="Type a message..."]');
  await click(input);
  const before = await bubbleTexts();
  const texts = Array.from({ length: 10 }, (_, i) => `message ${i + 1}`);
  // All typed at once: the later ones while the first sends are still running.
  await keys(texts.flatMap((t) => [...typed(t), ENTER]));
  // Shift+Enter in the one-line field sends nothing and keeps the text.
  await keys([...typed("half"), [{ type: "keyDown", value: SHIFT }, { type: "keyDown", value: ENTER }, { type: "keyUp", value: ENTER }, { type: "keyUp", value: SHIFT }]]);
  await waitFor(async () => (await bubbleTexts()).length >= before.length + 10, "ten new own copies", 300000);
  assert.deepEqual(await bubbleTexts(), [...before, ...texts]);
  const state = await s.execute(`const i = document.querySelector('input[placeholder="Type a message..."]');
    return { focused: document.activeElement === i, value: i.value, disabled: i.disabled };`);
  assert.deepEqual(state, { focused: true, value: "half", disabled: false });
  // The next Enter still sends.
  await keys([ENTER]);
  await waitFor(async () => (await bubbleTexts()).at(-1) === "half", "the message after the ten", 300000);
  assert.equal(await s.execute("return document.activeElement === document.querySelector('input[placeholder=\"Type a message...\"]')"), true);
  // No relay answers: every one stays queued, none reads Not sent.
  assert.ok(!(await pageText(s)).includes("Not sent"));
});

test("a new group appears in the list with its members; the members dialog lists them", async () => {
  await click(await find('button[aria-label="New Group"]'));
  await typeInto(await find("#zv-new-group-name"), "Team");
  const member = await find("#zv-new-group-member");
  await typeInto(member, MEMBER_A);
  await click(await find('button[aria-label="Add member"]'));
  await typeInto(member, MEMBER_B);
  await click(await find('button[aria-label="Add member"]'));
  await findByText(".zv-dialog-label", "Members (2)");
  assertDialog(await shot("new-group-dialog"), "raised");
  await click(await findByText("button", "Create Group"));
  await findByText(".zv-chat-item-label", "Team", 60000);
  await waitFor(async () => (await textOf(".zv-chat-title")) === "Team", "the group's view", 60000);
  await click(await findByText(".zv-link-btn", "3 members", 30000));
  await findByText(".dialog-title", "Group Members");
  await waitFor(async () => (await s.execute("return document.querySelectorAll('.zv-member-row').length")) === 3, "three member rows");
  assert.equal(await textOf(".zv-member-you"), "(you)");
  assert.equal(await s.execute("return document.querySelectorAll('.zv-member-admin').length"), 1);
  assertDialog(await shot("members-dialog"), "raised");
  await click(await find('.zv-members-dialog button[aria-label="Close"]'));
});

test("deleting asks first: dismissing keeps the conversation, accepting removes it", async () => {
  const label = await findByText(".zv-chat-item-label", "Team");
  const row = (await s.execute("return arguments[0].closest('li')", [{ [ELEMENT]: label }]))[ELEMENT];
  await hover(row);
  const del = await s.execute("return arguments[0].querySelector('button[aria-label=\"Delete conversation\"]')", [{ [ELEMENT]: row }]);
  await click(del[ELEMENT]);
  const asked = await waitFor(() => s.cmd("GET", "/alert/text"), "the confirmation");
  assert.equal(asked, "Are you sure you want to delete the chat with Team?");
  await s.cmd("POST", "/alert/dismiss", {});
  assert.ok(await findByText(".zv-chat-item-label", "Team"));
  await hover(row);
  await click(del[ELEMENT]);
  await waitFor(() => s.cmd("GET", "/alert/text"), "the confirmation");
  await s.cmd("POST", "/alert/accept", {});
  // The deletion writes the vault twice (the registry, then the MLS state)
  // before the view leaves.
  await waitFor(async () => (await path()) === "/chat", "the way back to /chat", 90000);
  await waitFor(
    async () => !(await s.execute("return [...document.querySelectorAll('.zv-chat-item-label')].some((e) => e.textContent === 'Team')")),
    "the row to go",
  );
  assert.ok(await findByText(".zv-chat-item-label", "User 3bf0c6..."));
});

test("a hostile peer's name, picture and message are drawn as text only", async () => {
  const key = "e".repeat(64);
  const name = '<img src=x onerror="window.__pwned=1">Mallory\u202Egnp.exe';
  const user = (await s.invoke("db_create_user", { publicKey: key, name, picture: null })).value;
  await s.invoke("db_update_user", { id: user.id, name: null, picture: "javascript:window.__pwned=2" });
  const group = (await s.invoke("db_create_group", { name: "Chat with x", recipientPubkey: key, isGroup: false, id: null })).value;
  const stored = await s.invoke("db_create_message", {
    content: '<script>window.__pwned=3</script><a href="https://evil.example">click</a> **bold**',
    authorId: user.id,
    groupId: group.id,
    status: "received",
    kind: 21000,
    nostrEventId: null,
    createdAt: 8.64e15 + 1,
  });
  assert.equal(stored.ok, true, JSON.stringify(stored));
  // A new conversation made in the list reloads it, the injected one with it.
  await click(await find('button[aria-label="New Direct Message"]'));
  await typeInto(await find("#zv-new-chat-key"), MEMBER_A);
  await click(await findByText("button", "Start Chat"));
  // The dialog closes once the new conversation is made; until then it may
  // still move the view (and a later screenshot would hold it).
  await waitFor(async () => await s.execute("return !document.querySelector('#zv-new-chat-key')"), "the New Chat dialog to close", 120000);
  const label = '<img src=x onerror="window.__pwned=1">Mallorygnp.exe';
  await click(await findByText(".zv-chat-item-label", label, 60000));
  await waitFor(async () => (await path()) === `/chat/${group.id}`, "the hostile conversation");
  await findByText(".zv-bubble-text", '<script>window.__pwned=3</script><a href="https://evil.example">click</a> **bold**', 30000);
  const r = await s.execute(`return {
    pwned: window.__pwned ?? null,
    elements: document.querySelectorAll(".zv-sidebar img, .zv-chat-header img, .zv-messages img, .zv-messages a, .zv-messages script, .zv-messages strong").length,
    title: document.querySelector(".zv-chat-title").textContent,
  }`);
  assert.deepEqual(r, { pwned: null, elements: 0, title: label });
});

test("profile settings and the key export: masked, shown, hidden, copied, masked again after closing", async () => {
  previousPath = await path();
  await click(await find('button[aria-label="Settings"]'));
  await waitFor(async () => (await path()) === "/chat/settings", "the settings route");
  await findByText(".zv-settings-title", "Profile Settings");
  assert.match(await textOf('[data-testid="settings-npub"]'), /^npub1[02-9ac-hj-np-z]{58}$/);
  await waitFor(async () => (await s.execute("return document.querySelector('#zv-profile-name').value")) === "Tester", "the name field");
  assertMainFrame(await shot("profile-settings"));

  await click(await findByText("button", "Export Private Key"));
  const nsec = () => textOf('[data-testid="export-nsec"]');
  assert.equal(await nsec(), "\u2022".repeat(63));
  assert.match(await textOf('[data-testid="export-npub"]'), /^npub1/);
  const fits = () =>
    s.execute(`const box = document.querySelector('[data-testid="export-nsec"]');
               const modal = document.querySelector(".zv-export");
               return box.scrollWidth <= box.clientWidth && modal.scrollWidth <= modal.clientWidth;`);
  assert.ok(await fits(), "the masked key stays inside its box");
  assertDialog(await shot("export-modal"), "frame");
  await click(await find('button[aria-label="Show"]'));
  assert.match(await nsec(), /^nsec1[02-9ac-hj-np-z]{58}$/);
  assert.ok(await fits(), "the shown key stays inside its box");
  await click(await find('button[aria-label="Hide"]'));
  assert.equal(await nsec(), "\u2022".repeat(63));
  await click(await find('button[aria-label="Show"]'));
  const shown = await nsec();

  await click(await findByText("button", "Copy Private Key"));
  await findByText(".zv-export button", "Copied!", 10000);
  await findByText(".zv-export button", "Copy Private Key", 10000);

  await click(await find(".zv-export-close"));
  // The system clipboard holds the nsec: paste it into a field and back out.
  const avatar = await find("#zv-profile-picture");
  await click(avatar);
  await s.cmd("POST", `/element/${avatar}/value`, { text: "\uE009v\uE000" });
  const pasted = await s.execute("return document.querySelector('#zv-profile-picture').value");
  await s.cmd("POST", `/element/${avatar}/clear`, {});
  assert.equal(pasted, shown);
  await click(await findByText("button", "Export Private Key"));
  assert.equal(await nsec(), "\u2022".repeat(63));
  await click(await find(".zv-export-close"));
  assert.ok(!app.output().includes("nsec1"), "the secret key never reaches the program's output");
});

test("the back arrow returns to the screen before", async () => {
  await click(await find('button[aria-label="Back"]'));
  await waitFor(async () => (await path()) === previousPath, "the way back");
});
