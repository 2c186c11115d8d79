// Latency on the user's path, through two real programs with folders of
// their own, a relay on loopback and the tests' SOCKS proxy (see run.sh):
//
// 1. Send → the peer's bubble at a person's pace: one message every
//    BENCH_PACE_MS (3 s), the two sides taking turns, BENCH_MESSAGES (20) in
//    all. A message is due on its slot; when its sender's previous send is
//    still under way (in a build whose composer is disabled until then), it goes out
//    as soon as the composer takes it, and the wait is reported. The time
//    runs from the click on "Send" to the moment the peer's page first holds
//    a bubble with the text (a MutationObserver inside the page notes it;
//    both clocks are the machine's wall clock).
// 2. A new direct conversation: from "New Direct Message" / "Start Chat" to
//    "🔒 E2EE" on both sides, the way the end-to-end scenarios measure it
//    (the peer's list shows the conversation once the first message came).
//    Every world makes one, the starter alternating between the lower and the
//    higher key.
//    A settled first contact does the same between two people left alone
//    for BENCH_SETTLE_MS (30 s) after onboarding, once per key order.
// 3. A burst: BENCH_BURST (10) messages typed as fast as keys go, Enter after
//    each, from the first Enter to the last one's bubble at the peer, against
//    one message alone (Enter → its bubble) sent just before in the same
//    conversation.
// 4. Catch-up: the receiver (with a PIN) closes; the sender writes
//    BENCH_CATCHUP (10 and 100) messages, which the relay keeps; the receiver
//    starts again, and the time runs from the click on "Unlock" until the last
//    of them is on its screen.
//
// Each program given is measured on every scenario, one after the other, so
// that builds measured in one run share the machine's state. Every wait has
// its limit and the whole run has one (BENCH_MAX_MINUTES).
import { existsSync, readFileSync } from "node:fs";
import { basename, dirname, resolve } from "node:path";
import { waitFor } from "../../tests/gui/lib/webdriver.mjs";
import { World, RELAY_PORT } from "../../tests/e2e/lib/world.mjs";
import { byLabel, css } from "../../tests/e2e/lib/screen.mjs";
import { median, onboard, openChat, waitBadge, E2EE } from "../../tests/e2e/lib/flows.mjs";
import { byKey, directChat } from "../../tests/e2e/lib/pair.mjs";

const env = process.env;
const MESSAGES = Number(env.BENCH_MESSAGES ?? 20);
const PACE_MS = Number(env.BENCH_PACE_MS ?? 3000);
const CATCHUP = (env.BENCH_CATCHUP ?? "10 100").split(/[\s,]+/).filter(Boolean).map(Number);
const PIN = "246813";
// How long a message may take to reach the peer before it counts as lost.
const ARRIVAL_LIMIT_MS = Number(env.BENCH_ARRIVAL_LIMIT_MS ?? 120000);
const SETUP_LIMIT_MS = 180000;
// How long both sides are left alone after onboarding before the settled first contact (0: not run).
const SETTLE_MS = Number(env.BENCH_SETTLE_MS ?? 30000);
// Messages in the burst (0: not run).
const BURST = Number(env.BENCH_BURST ?? 10);

const programs = process.argv.slice(2).map((p) => resolve(p));
if (!programs.length) {
  console.error("usage: latency.bench.mjs program [program ...]");
  process.exit(64);
}
for (const p of programs) {
  if (!existsSync(p)) {
    console.error(`no program at ${p}`);
    process.exit(66);
  }
}

// A build's name: its folder under build/ (build/e2e/host/bin/zelvor → e2e).
const builds = programs.map((program, i) => {
  const folder = resolve(program, "../../..");
  const portFile = resolve(folder, "relay-port");
  const port = existsSync(portFile) ? Number(readFileSync(portFile, "utf8").trim()) : RELAY_PORT;
  return { program, port, label: basename(folder) || `build${i + 1}` };
});
// Builds of one name (build/e2e of several checkouts) are told apart by
// the checkout's folder: /work/wt/before/build/e2e → before/e2e.
if (new Set(builds.map((b) => b.label)).size < builds.length) {
  for (const b of builds) {
    const folder = resolve(b.program, "../../..");
    b.label = `${basename(dirname(dirname(folder)))}/${basename(folder)}`;
  }
}
builds.forEach((b, i) => {
  if (builds.findIndex((o) => o.label === b.label) !== i) b.label = `${b.label}#${i + 1}`;
});

const sleep = (ms) => new Promise((r) => setTimeout(r, Math.max(0, ms)));
const sec = (ms) => (ms === null || ms === undefined ? "-" : `${(ms / 1000).toFixed(2)} s`);
const line = (s) => process.stdout.write(`# bench: ${s}\n`);
const tag = `${process.pid.toString(36)}`;

// ---- what every run needs --------------------------------------------------

// Worlds still open, for ending them when the run is stopped.
const open = new Set();

async function withWorld(build, body) {
  env.ZELVOR_PROGRAM = build.program;
  const world = await World.start({ port: build.port });
  open.add(world);
  try {
    return await body(world);
  } catch (e) {
    // A program that went down mid-run is named with what it said last.
    const crashes = world
      .allOutput()
      .flatMap((o) => o.text.split("\n").filter((l) => /crash/i.test(l)).map((l) => `${o.name}: ${l.trim()}`));
    if (crashes.length) e.message = `${[...new Set(crashes)].join("; ")}; then ${e.message}`;
    throw e;
  } finally {
    open.delete(world);
    await world.end();
  }
}

async function meet(world, names, pins = []) {
  const screens = [];
  for (const n of names) screens.push(await world.open(n.toLowerCase()));
  const keys = await Promise.all(screens.map((s, i) => onboard(s, names[i], { pin: pins[i] })));
  return names.map((n, i) => ({ name: n, screen: screens[i], key: keys[i] }));
}

const titlesOf = (p) => [p.name, p.key.slice(0, 8)];

// Notes inside the page when a bubble with a given text is first there.
const OBSERVE = `
  const seen = (window.__zelvorBenchSeen ??= {});
  if (!window.__zelvorBenchObserver) {
    const scan = () => {
      const now = Date.now();
      for (const b of document.querySelectorAll('.zv-bubble-row .zv-bubble-text')) {
        const t = b.textContent.trim();
        if (!(t in seen)) seen[t] = now;
      }
    };
    window.__zelvorBenchObserver = new MutationObserver(scan);
    window.__zelvorBenchObserver.observe(document.body, { childList: true, subtree: true, characterData: true });
    scan();
  }
  return true;`;
const observe = (screen) => screen.session.execute(OBSERVE);
const seenAt = (screen, texts) =>
  screen.session.execute(
    `${OBSERVE.replace("return true;", "")}
     return arguments[0].map((t) => (t in seen ? seen[t] : null));`,
    [texts],
  );

// Waits until the composer takes a message (it is disabled while the
// previous one of this side is being sent), types it and clicks "Send";
// gives the time of the click and how long the composer kept it waiting.
async function sendWhenReady(screen, text, limitMs = 120000) {
  const t = Date.now();
  const id = await screen.waitFind(byLabel("Send"), "the Send button", limitMs);
  await waitFor(
    async () => (await screen.session.cmd("GET", `/element/${id}/enabled`)) === true,
    `${screen.name}: the composer to take a message`,
    limitMs,
    50,
  );
  const waited = Date.now() - t;
  await screen.type(byLabel("Message"), text);
  const at = Date.now();
  await screen.session.cmd("POST", `/element/${id}/click`, {});
  return { at, waited };
}

// The composer takes a message at once and queues its send; the sends have
// ended when no own copy says "Sending..." any more.
async function composerIdle(screen, limitMs) {
  await waitFor(
    async () =>
      (await screen.session.execute(
        "return [...document.querySelectorAll('.zv-bubble')].filter((b) => b.textContent.includes('Sending...')).length",
      )) === 0,
    `${screen.name}: the last send to end`,
    limitMs,
    100,
  );
}

// Polls until every text has been seen on the screen or the limit passed;
// gives the times (null for a text never seen).
async function waitSeen(screen, texts, limitMs) {
  const end = Date.now() + limitMs;
  let at = [];
  for (;;) {
    at = await seenAt(screen, texts).catch(() => at);
    if (at.length === texts.length && at.every((x) => x !== null)) return at;
    if (Date.now() > end) return texts.map((_, i) => at[i] ?? null);
    await sleep(250);
  }
}

// ---- the scenarios ---------------------------------------------------------

// A first contact in every world, the starter alternating in key order
// (in the same order for every build, so that builds compare alike).
async function firstContact(build, x, y, what = "first contact") {
  const [lower, higher] = byKey(x, y);
  build.contacts = (build.contacts ?? 0) + 1;
  const lowerStarts = build.contacts % 2 === 1;
  const [starter, other] = lowerStarts ? [lower, higher] : [higher, lower];
  const ms = await directChat(starter, other, { first: `first contact ${tag}`, limitMs: SETUP_LIMIT_MS });
  const who = lowerStarts ? "lower key" : "higher key";
  line(`${build.label} ${what} (${who} starting): "Start Chat" → "${E2EE}" on both sides ${sec(ms)}`);
  results.push({ build: build.label, what, ms });
  return { starter, other };
}

async function pace(build) {
  await withWorld(build, async (world) => {
    const [x, y] = await meet(world, ["Alice", "Bob"]);
    const { starter: a, other: b } = await firstContact(build, x, y);
    if (MESSAGES <= 0) return;
    await Promise.all([observe(a.screen), observe(b.screen)]);
    const sent = [];
    const t0 = Date.now() + 500;
    const side = async (from, to, first) => {
      for (let i = first; i < MESSAGES; i += 2) {
        const due = t0 + i * PACE_MS;
        await sleep(due - Date.now());
        const text = `pace ${i} from ${from.name} ${tag}`;
        const { at, waited } = await sendWhenReady(from.screen, text);
        sent.push({ i, to, text, due, at, waited });
      }
    };
    await Promise.all([side(a, b, 0), side(b, a, 1)]);
    const lat = [];
    let lost = 0;
    for (const to of [a, b]) {
      const mine = sent.filter((s) => s.to === to);
      const at = await waitSeen(to.screen, mine.map((s) => s.text), ARRIVAL_LIMIT_MS);
      mine.forEach((s, k) => {
        s.ms = at[k] === null ? null : at[k] - s.at;
        s.fromDue = at[k] === null ? null : at[k] - s.due;
      });
    }
    sent.sort((p, q) => p.i - q.i);
    for (const s of sent) {
      if (s.ms === null) lost++;
      else lat.push(s.ms);
    }
    line(
      `${build.label} send → bubble, each: ` +
        sent.map((s) => (s.ms === null ? "lost" : (s.ms / 1000).toFixed(2))).join(" "),
    );
    const late = sent.filter((s) => s.waited > 100);
    const fromDue = sent.filter((s) => s.fromDue !== null).map((s) => s.fromDue);
    line(
      `${build.label} send → bubble at one message every ${PACE_MS / 1000} s, both ways, ${sent.length} messages: ` +
        `median ${sec(lat.length ? median(lat) : null)}, worst ${sec(lat.length ? Math.max(...lat) : null)}` +
        (lost ? `, ${lost} not shown within ${ARRIVAL_LIMIT_MS / 1000} s` : "") +
        `; ${late.length} sent late (composer still busy with the previous one, up to ${sec(Math.max(0, ...late.map((s) => s.waited)))})` +
        (late.length && fromDue.length
          ? `; from each message's slot to the bubble: median ${sec(median(fromDue))}, worst ${sec(Math.max(...fromDue))}`
          : ""),
    );
    results.push({ build: build.label, what: "send → bubble median", ms: lat.length ? median(lat) : null });
    results.push({ build: build.label, what: "send → bubble worst", ms: lost || !lat.length ? null : Math.max(...lat) });
  });
}

// Types the text into the composer and presses Enter, as keys go; gives the
// time the Enter was in.
async function typeAndEnter(screen, text) {
  const id = await screen.waitFind(byLabel("Message"), "the message field");
  await screen.session.cmd("POST", `/element/${id}/value`, { text: `${text}\uE007` });
  return Date.now();
}

async function burst(build) {
  await withWorld(build, async (world) => {
    const [x, y] = await meet(world, ["Kate", "Liam"]);
    const { starter: a, other: b } = await firstContact(build, x, y);
    await Promise.all([observe(a.screen), observe(b.screen)]);
    await composerIdle(a.screen, 120000);
    const alone = `alone ${tag}`;
    const aloneAt = await typeAndEnter(a.screen, alone);
    const [aloneSeen] = await waitSeen(b.screen, [alone], ARRIVAL_LIMIT_MS);
    const aloneMs = aloneSeen === null ? null : aloneSeen - aloneAt;
    await composerIdle(a.screen, 120000);
    const texts = Array.from({ length: BURST }, (_, i) => `burst ${i + 1} of ${BURST} ${tag}`);
    let first = null;
    for (const t of texts) {
      const at = await typeAndEnter(a.screen, t);
      first ??= at;
    }
    const typedMs = Date.now() - first;
    const at = await waitSeen(b.screen, texts, ARRIVAL_LIMIT_MS + BURST * 10000);
    const shown = at.filter((v) => v !== null);
    const last = at[BURST - 1];
    const inOrder = shown.length === BURST && at.every((v, i) => i === 0 || v >= at[i - 1]);
    const lastMs = last === null ? null : Math.max(...shown) - first;
    line(
      `${build.label} burst of ${BURST}: first Enter → last bubble at the peer ${last === null ? "not shown" : sec(lastMs)}` +
        ` (typed in ${sec(typedMs)}; ${shown.length}/${BURST} shown${inOrder ? ", in order" : shown.length === BURST ? ", NOT in order" : ""})` +
        `; one alone: Enter → bubble ${sec(aloneMs)}` +
        (lastMs !== null && aloneMs ? `; ${(lastMs / aloneMs).toFixed(1)} × one alone` : "") +
        `; each after the first Enter: ${at.map((v) => (v === null ? "lost" : ((v - first) / 1000).toFixed(2))).join(" ")}`,
    );
    results.push({ build: build.label, what: "one alone", ms: aloneMs });
    results.push({ build: build.label, what: `burst of ${BURST}`, ms: last === null ? null : lastMs });
  });
}

// A first contact between two people who finished onboarding SETTLE_MS
// earlier: what a person meets who writes to someone already on Zelvor (the
// other scenarios start right after both onboarded, while each program is
// still writing its vault for the first time and has no vault headers made
// ahead). Two worlds, one per key order.
async function settledContact(build) {
  for (let k = 0; k < 2; k++) {
    await withWorld(build, async (world) => {
      const [x, y] = await meet(world, ["Iris", "Jack"]);
      await sleep(SETTLE_MS);
      await firstContact(build, x, y, "settled first contact");
    });
  }
}

async function catchUp(build, n) {
  await withWorld(build, async (world) => {
    const names = ["Gwen", "Hugo"];
    // Both get the PIN: which of them receives depends on who starts.
    const [x, y] = await meet(world, names, [PIN, PIN]);
    const { starter: sender, other: receiver } = await firstContact(build, x, y);
    const root = receiver.screen.instance.root;
    await world.close(receiver.screen);

    const texts = Array.from({ length: n }, (_, i) => `catch-up ${i + 1} of ${n} ${tag}`);
    const wraps = { kinds: [1059], "#p": [receiver.key] };
    const before = (await world.relay.stored(wraps)).length;
    const s0 = Date.now();
    let written = 0;
    try {
      for (const t of texts) {
        await sendWhenReady(sender.screen, t);
        written++;
      }
    } catch (e) {
      e.message = `the sender stopped after ${written} of ${n} messages: ${e.message}`;
      throw e;
    }
    await composerIdle(sender.screen, 120000 + n * 5000);
    // Every message is on the relay before the receiver starts.
    await waitFor(
      async () => (await world.relay.stored(wraps)).length >= before + n,
      `the relay to hold the ${n} messages`,
      60000,
      200,
    ).catch(() => {});
    const sendMs = Date.now() - s0;
    const unsent = await sender.screen.session.execute("return document.querySelectorAll('.zv-bubble-unsent').length");
    line(`${build.label} catch-up ${n}: the sender wrote ${n} messages in ${sec(sendMs)} (${sec(sendMs / n)} each)` +
      (unsent ? `, ${unsent} not sent` : ""));
    // What the relay keeps for the receiver, against what it hands out for a
    // filter without a limit (the form the program's subscriptions take).
    const held = (await world.relay.stored(wraps)).length;
    const given = (await world.relay.stored({ ...wraps, limit: undefined })).length;
    line(`${build.label} catch-up ${n}: the relay holds ${held} gift wraps for the receiver, ${given} of them in one answer without a limit`);

    const started = Date.now();
    receiver.screen = await world.open(receiver.name.toLowerCase(), { root });
    await observe(receiver.screen);
    await receiver.screen.waitText("Welcome back", 60000);
    await receiver.screen.type(byLabel("PIN"), PIN);
    const unlock = Date.now();
    await receiver.screen.click(byLabel("Unlock"));
    await receiver.screen.waitPath(/^\/chat/, 120000);
    const chat = Date.now();
    // The page may have loaded anew on unlocking; the observer is put back.
    await observe(receiver.screen);
    await openChat(receiver.screen, titlesOf(sender), 60000);
    await observe(receiver.screen);
    const limit = 120000 + n * 15000;
    const at = await waitSeen(receiver.screen, texts, Math.max(0, unlock + limit - Date.now()));
    const shown = at.filter((x) => x !== null);
    const last = at[n - 1];
    const first = shown.length ? Math.min(...shown) : null;
    line(
      `${build.label} catch-up ${n}: unlock → last message shown ${last === null ? `not within ${sec(limit)}` : sec(last - unlock)}` +
        `; ${shown.length}/${n} shown; unlock → "/chat" ${sec(chat - unlock)}, → first message ${sec(first === null ? null : first - unlock)}` +
        (shown.length > 1 ? `, ${sec((Math.max(...shown) - first) / (shown.length - 1))} per message after it` : "") +
        `; program start → unlock click ${sec(unlock - started)}`,
    );
    // When the vault opened: the end of the page's "initialize" call, which
    // the page keeps in its performance timeline (wall clock: its time origin
    // plus the measure's end).
    const opened = await receiver.screen.session
      .execute(`const m = performance.getEntriesByType("measure").filter((e) => e.name === "zelvor plugin:vault|initialize").pop();
        return m ? performance.timeOrigin + m.startTime + m.duration : null;`)
      .catch(() => null);
    if (opened !== null && first !== null) {
      line(`${build.label} catch-up ${n}: unlock → vault open ${sec(opened - unlock)}, vault open → first message shown ${sec(first - opened)}`);
      results.push({ build: build.label, what: `vault open → first ${n}`, ms: first - opened });
    }
    const missing = texts.filter((_, i) => at[i] === null);
    if (missing.length) line(`${build.label} catch-up ${n}: never shown: ${missing.map((t) => t.split(" ")[1]).join(" ")}`);
    results.push({ build: build.label, what: `catch-up ${n}`, ms: last === null ? null : last - unlock });
    await waitBadge(receiver.screen, E2EE, 30000).catch(() => line(`${build.label} catch-up ${n}: no "${E2EE}" on the receiver after it`));
  });
}

// ---- the run ---------------------------------------------------------------

const results = [];

function summary() {
  const whats = [...new Set(results.map((r) => r.what))];
  process.stdout.write("# summary:\n");
  for (const what of whats) {
    const per = builds.map((b) => {
      const rs = results.filter((r) => r.what === what && r.build === b.label);
      if (!rs.length) return `${b.label} -`;
      const v = rs.map((r) => (r.ms === null ? "failed" : sec(r.ms)));
      return `${b.label} ${v.join(", ")}`;
    });
    process.stdout.write(`#   ${what.padEnd(22)} ${per.join(" | ")}\n`);
  }
}

let stopping = false;
async function stop(code, why) {
  if (stopping) return;
  stopping = true;
  if (why) line(why);
  for (const w of open) await w.end().catch(() => {});
  summary();
  process.exit(code);
}
const maxMinutes = Number(env.BENCH_MAX_MINUTES ?? 60 * builds.length);
setTimeout(() => void stop(2, `stopped at the run's limit of ${maxMinutes} minutes`), maxMinutes * 60000).unref();
for (const sig of ["SIGINT", "SIGTERM"]) process.on(sig, () => void stop(130, `stopped by ${sig}`));

const scenarios = [
  { name: "first contact and send → bubble", run: pace },
  ...(BURST > 0 ? [{ name: `burst of ${BURST}`, run: burst }] : []),
  ...(SETTLE_MS > 0 ? [{ name: "settled first contact", run: settledContact }] : []),
  ...CATCHUP.map((n) => ({ name: `catch-up ${n}`, run: (b) => catchUp(b, n) })),
];
line(`programs: ${builds.map((b) => `${b.label} = ${b.program} (relay port ${b.port})`).join("; ")}`);
line(`${MESSAGES} messages at one every ${PACE_MS / 1000} s; a burst of ${BURST}; catch-up of ${CATCHUP.join(" and ")}; limit ${maxMinutes} min`);
let failed = 0;
for (const sc of scenarios) {
  for (const b of builds) {
    const t = Date.now();
    try {
      await sc.run(b);
    } catch (e) {
      failed++;
      line(`${b.label} ${sc.name}: failed: ${e.message.split("\n")[0]}`);
      results.push({ build: b.label, what: sc.name, ms: null });
    }
    line(`${b.label} ${sc.name}: scenario ${sec(Date.now() - t)}`);
  }
}
await stop(failed ? 1 : 0);
