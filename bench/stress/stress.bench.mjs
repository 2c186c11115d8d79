// Abnormal ends of the real program, run again and again while other work
// loads the machine (see run.sh). Program runs, in cycles, until
// BENCH_RUNS (100) have ended:
//
//   with --automation (driven by WebKitWebDriver, as every test does):
//   - a pair through onboarding and first contact (two runs),
//   - a group of three (three runs),
//   - a restart with a backlog: one of the pair closes, the other writes
//     BENCH_BACKLOG (10) messages, it starts again and gets them (one run);
//   first contact, the group and the backlog need an end-to-end build (its
//   relay list names the loopback relay); with another build a cycle is the
//   onboarding of a pair and the restart of one of them;
//   without --automation (as a person starts it):
//   - a start, its window up for BENCH_IDLE_MS (5000), then the end a
//     desktop asks for (SIGTERM); and a second start right after it.
//
// BENCH_AUTOMATION: "both" (the default, the two kinds in turn), "on" or
// "off". An end is abnormal when the program died by a signal it did not
// ask for (SIGSEGV, SIGABRT, SIGTRAP, SIGBUS, SIGILL), ended with a status
// other than 0 where a clean end was asked for, disappeared before the bench
// closed it, or wrote what a crash writes (WebKit's allocator's panic, a
// fatal GLib error, a sanitizer's report). A step that fails for another
// reason (a wait that ran out) counts as a failed step, not as an abnormal
// end. Every abnormal end's output is kept under BENCH_LOG_DIR.
//
// A web process of the program that WebKit itself ended with a fatal error,
// or that crashed, is counted apart ("web process ends"), its run's output
// kept too: the program (the host) was not what ended then. (A web process
// still busy when the program ends is ended that way by WebKit's watchdog,
// bench/stress/webkit shows it.)
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync, existsSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { waitFor } from "../../tests/gui/lib/webdriver.mjs";
import { launch, programPids, processesMarked } from "../../tests/gui/lib/harness.mjs";
import { World } from "../../tests/e2e/lib/world.mjs";
import { onboard, send, startGroup, waitBadge, waitBubble, openChat, E2EE } from "../../tests/e2e/lib/flows.mjs";
import { people, directChat } from "../../tests/e2e/lib/pair.mjs";
import { Screen } from "../../tests/e2e/lib/screen.mjs";

const env = process.env;
const RUNS = Number(env.BENCH_RUNS ?? 100);
const MODE = env.BENCH_AUTOMATION ?? "both";
const IDLE_MS = Number(env.BENCH_IDLE_MS ?? 5000);
const BACKLOG = Number(env.BENCH_BACKLOG ?? 10);
const LOG_DIR = env.BENCH_LOG_DIR ?? join(tmpdir(), `zelvor-stress-${Date.now()}`);
const program = resolve(process.argv[2] ?? "");
if (!existsSync(program)) {
  console.error(`usage: stress.bench.mjs program (no program at ${program})`);
  process.exit(64);
}
env.ZELVOR_PROGRAM = program;
const portFile = resolve(program, "../../../relay-port");
const e2eBuild = existsSync(portFile);
const relayPort = e2eBuild ? Number(readFileSync(portFile, "utf8").trim()) : undefined;

const line = (s) => process.stdout.write(`# bench: ${s}\n`);
const CRASH_TEXT = /pas panic|\*\* \(zelvor:\d+\): ERROR|AddressSanitizer|Segmentation fault|core dumped|readPIDFromPeer/;
const WEB_PROCESS_END = /\*\* \(WebKitWebProcess:\d+\): ERROR \*\*[^\n]*|webview process ended \(crashed\)/;
const BAD_SIGNALS = new Set(["SIGSEGV", "SIGABRT", "SIGTRAP", "SIGBUS", "SIGILL"]);

const tally = {
  on: { runs: 0, abnormal: 0, failedSteps: 0, webEnds: 0 },
  off: { runs: 0, abnormal: 0, failedSteps: 0, webEnds: 0 },
};
let kept = 0;
const total = () => tally.on.runs + tally.off.runs;
mkdirSync(LOG_DIR, { recursive: true });

function record(kind, name, output, why) {
  tally[kind].runs++;
  const web = WEB_PROCESS_END.exec(output);
  if (web) {
    tally[kind].webEnds++;
    const file = join(LOG_DIR, `${String(++kept).padStart(3, "0")}-${kind}-${name}-web-process.log`);
    writeFileSync(file, `${web[0]}\n\n${output}`);
    line(`web process end (${kind}, ${name}): ${web[0]} (output in ${file})`);
  }
  if (!why) return;
  tally[kind].abnormal++;
  const file = join(LOG_DIR, `${String(++kept).padStart(3, "0")}-${kind}-${name}.log`);
  writeFileSync(file, `${why}\n\n${output}`);
  line(`abnormal end (${kind}, ${name}): ${why} (output in ${file})`);
}

// The end of one program run under the driver: the program must still be
// there when the bench closes it, and must not have written a crash.
async function closeDriven(kind, inst) {
  const alive = programPids(inst).length > 0;
  const out = inst.output();
  await inst.stop().catch(() => {});
  const crash = CRASH_TEXT.exec(out);
  record(kind, inst.name, out, !alive ? "the program was gone before it was closed" : crash ? `it wrote "${crash[0]}"` : null);
}

async function step(kind, what, body) {
  try {
    await body();
  } catch (e) {
    tally[kind].failedSteps++;
    line(`step failed (${kind}, ${what}): ${e.message.split("\n")[0]}`);
  }
}

// --- with --automation --------------------------------------------------

async function drivenCycle() {
  const world = e2eBuild ? await World.start({ port: relayPort }) : null;
  const opened = [];
  const open = async (name, root) => {
    const inst = world ? null : await launch(name, { root, keep: true });
    const screen = world ? await world.open(name, { root }) : (await inst.ready(), new Screen(inst));
    opened.push(screen.instance);
    return screen;
  };
  const close = async (screen) => {
    const i = opened.indexOf(screen.instance);
    if (i >= 0) opened.splice(i, 1);
    if (world) world.programs = world.programs.filter((p) => p !== screen.instance);
    await closeDriven("on", screen.instance);
  };
  try {
    if (world) {
      // A pair through onboarding and first contact.
      let pair = [];
      await step("on", "first contact", async () => {
        pair = await people(world, ["Ana", "Ben"]);
        opened.push(...pair.map((p) => p.screen.instance));
        await directChat(pair[0], pair[1]);
      });
      // The restart with a backlog.
      if (pair.length === 2 && total() + opened.length < RUNS) {
        await step("on", "backlog", async () => {
          const root = pair[1].screen.instance.root;
          await close(pair[1].screen);
          for (let i = 0; i < BACKLOG; i++) await send(pair[0].screen, `backlog ${i}`);
          const back = await open("ben", root);
          await back.waitText("Welcome back", 90000).catch(() => {});
          await openChat(back, ["Ana", pair[0].key.slice(0, 8)], 120000);
          await waitBubble(back, `backlog ${BACKLOG - 1}`, 180000);
        });
      }
      for (const inst of [...opened]) await close(new Screen(inst));
      // A group of three.
      if (total() < RUNS) {
        await step("on", "group", async () => {
          const three = await people(world, ["Cal", "Dee", "Eli"]);
          opened.push(...three.map((p) => p.screen.instance));
          await startGroup(three[0].screen, "Three", [three[1].key, three[2].key]);
          await waitBadge(three[0].screen, E2EE, 180000);
        });
      }
    } else {
      // Onboarding of a pair, then one of them starts again.
      const a = await open("ana");
      const b = await open("ben");
      await step("on", "onboarding", async () => {
        await Promise.all([onboard(a, "Ana"), onboard(b, "Ben")]);
      });
      const root = b.instance.root;
      await close(b);
      if (total() + opened.length < RUNS) await step("on", "restart", async () => void (await open("ben", root)));
    }
  } finally {
    for (const inst of [...opened]) await close(new Screen(inst));
    await world?.end();
  }
}

// --- without --automation -------------------------------------------------

function windowsOf(pid) {
  const tree = spawnSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" }).stdout ?? "";
  return tree
    .split("\n")
    .map((l) => /^\s*(0x[0-9a-f]+) "Zelvor": /.exec(l)?.[1])
    .filter(Boolean)
    .filter((id) => spawnSync("xprop", ["-id", id, "_NET_WM_PID"], { encoding: "utf8" }).stdout?.includes(`= ${pid}`));
}

function startPlain(root) {
  const childEnv = { ...env, HOME: root, XDG_DATA_HOME: join(root, "xdg-data"), XDG_STATE_HOME: join(root, "xdg-state"),
    XDG_CACHE_HOME: join(root, "xdg-cache"), XDG_CONFIG_HOME: join(root, "xdg-config"), ZELVOR_DATA_DIR: join(root, "data"),
    ZELVOR_GUI_INSTANCE: root };
  const child = spawn(program, [], { env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
  const run = { child, out: "" };
  child.stdout.on("data", (d) => (run.out += d));
  child.stderr.on("data", (d) => (run.out += d));
  run.closed = new Promise((r) => child.on("close", (code, signal) => r({ code, signal })));
  return run;
}

function judge(end, out, { askedToEnd, anyStatus = false }) {
  const crash = CRASH_TEXT.exec(out);
  if (end.signal && BAD_SIGNALS.has(end.signal)) return `died by ${end.signal}`;
  if (end.signal && !askedToEnd) return `died by ${end.signal}`;
  if (crash) return `it wrote "${crash[0]}"`;
  if (askedToEnd && !anyStatus && end.signal === null && end.code !== 0) return `ended with status ${end.code}`;
  return null;
}

async function plainCycle() {
  const root = mkdtempSync(join(tmpdir(), "zelvor-stress-"));
  try {
    const first = startPlain(root);
    let gone = null;
    first.closed.then((e) => (gone = e));
    await step("off", "the window", () => waitFor(() => gone || windowsOf(first.child.pid).length > 0, "the window", 60000));
    await new Promise((r) => setTimeout(r, IDLE_MS));
    const early = gone;
    first.child.kill("SIGTERM");
    // The second start right after the first was asked to end.
    const second = total() + 1 < RUNS ? startPlain(root) : null;
    const end1 = await first.closed;
    record("off", "start", first.out, early ? `ended by itself: ${JSON.stringify(early)}` : judge(end1, first.out, { askedToEnd: true }));
    if (second) {
      let gone2 = null;
      second.closed.then((e) => (gone2 = e));
      await step("off", "the second start's window", () =>
        waitFor(() => gone2 || windowsOf(second.child.pid).length > 0, "the second window", 60000));
      await new Promise((r) => setTimeout(r, 1000));
      second.child.kill("SIGTERM");
      const end2 = await second.closed;
      // (A start that finds the folders busy may end with a status of its
      // own; only a crash counts.)
      record("off", "second-start", second.out, judge(end2, second.out, { askedToEnd: true, anyStatus: true }));
    }
  } finally {
    for (const pid of processesMarked(root)) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // gone
      }
    }
    rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

line(`program ${program}${e2eBuild ? " (end-to-end build)" : ""}, ${RUNS} runs, automation ${MODE}`);
const started = Date.now();
let turn = 0;
while (total() < RUNS) {
  const driven = MODE === "on" || (MODE === "both" && turn++ % 2 === 0);
  if (driven) await drivenCycle();
  else await plainCycle();
  line(`${total()} runs: with --automation ${tally.on.abnormal} abnormal of ${tally.on.runs}, without ${tally.off.abnormal} of ${tally.off.runs}`);
}
line(`done in ${((Date.now() - started) / 60000).toFixed(1)} min`);
for (const k of ["on", "off"]) {
  const t = tally[k];
  line(
    `${k === "on" ? "with" : "without"} --automation: ${t.runs} runs, ${t.abnormal} abnormal ends, ` +
      `${t.failedSteps} failed steps, ${t.webEnds} web process ends`,
  );
}
line(`abnormal ends' output: ${kept ? LOG_DIR : "none"}`);
process.exit(tally.on.abnormal + tally.off.abnormal > 0 ? 1 : 0);
