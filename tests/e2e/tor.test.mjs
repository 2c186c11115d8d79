// Two real programs, each with Debian's tor as its own Tor child, on a
// private Tor network the test starts on loopback: the program's bootstrap
// handling, its SOCKS road and a relay reached through real three-hop
// circuits, as a person's program uses them. First contact, ten messages
// each way, then one program's Tor child killed: the host starts it again,
// the window says offline meanwhile, naming Tor, and what the peer wrote
// meanwhile arrives once it is back.
//
// Each program's Tor child is a `tor` beside a copy of the program that
// execs Debian's tor with that program's client settings (the host starts
// it without arguments). Both programs' proxy is 127.0.0.1:9050, which only
// one Tor could hold; the test's splice there hands each connection, byte
// for byte, to the SOCKS port of the Tor child of the program that opened
// it (known by the socket's owner), so that each program's traffic goes
// through its own Tor.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  readlinkSync,
  realpathSync,
  rmSync,
  unlinkSync,
  writeFileSync,
} from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { processesMarked, programPath } from "../gui/lib/harness.mjs";
import { waitFor } from "../gui/lib/webdriver.mjs";
import { E2EE, badge, onboard, send, waitBubble } from "./lib/flows.mjs";
import { byKey, directChat } from "./lib/pair.mjs";
import { checkOutputs } from "./lib/secrets.mjs";
import { TOR, TorNetwork, torAvailable } from "./lib/tor-network.mjs";
import { World } from "./lib/world.mjs";

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c().catch(() => {});
});

const hexPort = (p) => p.toString(16).toUpperCase().padStart(4, "0");

// The instance root among `roots` whose processes hold the client end of the
// loopback connection from `clientPort` to `serverPort`.
function ownerOf(roots, clientPort, serverPort) {
  const local = `0100007F:${hexPort(clientPort)}`;
  const remote = `0100007F:${hexPort(serverPort)}`;
  let inode = null;
  for (const line of readFileSync("/proc/net/tcp", "latin1").split("\n").slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f[1] === local && f[2] === remote) inode = f[9];
  }
  if (!inode || inode === "0") return null;
  const want = `socket:[${inode}]`;
  for (const root of roots) {
    for (const pid of processesMarked(root)) {
      let fds = [];
      try {
        fds = readdirSync(`/proc/${pid}/fd`);
      } catch {
        continue;
      }
      for (const fd of fds) {
        try {
          if (readlinkSync(`/proc/${pid}/fd/${fd}`) === want) return root;
        } catch {
          // closed meanwhile
        }
      }
    }
  }
  return null;
}

// 127.0.0.1:9050, handing each connection to the SOCKS port of its program's Tor.
async function startSplice(portOf) {
  const sockets = new Set();
  const server = createServer((client) => {
    sockets.add(client);
    client.on("close", () => sockets.delete(client));
    client.on("error", () => client.destroy());
    client.pause();
    const clientPort = client.remotePort;
    let tries = 0;
    const route = () => {
      const root = ownerOf([...portOf.keys()], clientPort, 9050);
      if (!root) {
        // The owner's descriptor may not be listed yet.
        if (++tries < 20) return setTimeout(route, 10);
        return client.destroy();
      }
      const up = connect(portOf.get(root), "127.0.0.1", () => {
        client.pipe(up);
        up.pipe(client);
        client.resume();
      });
      sockets.add(up);
      up.on("close", () => {
        sockets.delete(up);
        client.destroy();
      });
      up.on("error", () => client.destroy());
      client.on("close", () => up.destroy());
    };
    route();
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(9050, "127.0.0.1", resolve);
  });
  return {
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
      }),
  };
}

// An installation of the program with a `tor` beside it that execs Debian's
// tor with `torrc`; while the file `hold` lies in the instance's folder, a
// start waits before it runs Tor (the test keeps Tor down a while).
function withRealTor(net, torrc) {
  return (root) => {
    const bin = join(root, "bin");
    mkdirSync(bin, { recursive: true });
    const program = join(bin, "zelvor");
    copyFileSync(programPath(), program);
    chmodSync(program, 0o755);
    writeFileSync(
      join(bin, "tor"),
      `#!/bin/sh\nwhile [ -e "${join(root, "hold")}" ]; do sleep 0.1; done\nexec ${TOR} --defaults-torrc ${net.empty} -f ${torrc}\n`,
    );
    chmodSync(join(bin, "tor"), 0o755);
    return program;
  };
}

// The Tor child of an instance: the process that runs Debian's tor.
function torChildOf(root) {
  const tor = realpathSync(TOR);
  return processesMarked(root).find((pid) => {
    try {
      return readlinkSync(`/proc/${pid}/exe`) === tor;
    } catch {
      return false;
    }
  });
}

const offlineSign = (screen) =>
  screen.session.execute("const e = document.querySelector('[data-testid=\"offline-sign\"]'); return e ? e.textContent.trim() : ''");

test("through a private Tor network: first contact, ten messages each way, and a Tor child killed once", async (t) => {
  if (!torAvailable()) {
    t.skip(`no ${TOR} (Debian package tor)`);
    return;
  }
  const t0 = Date.now();
  const root = mkdtempSync(join(tmpdir(), "zelvor-e2e-tor-"));
  cleanups.push(async () => rmSync(root, { recursive: true, force: true }));
  const net = await TorNetwork.start({ root: join(root, "net") });
  cleanups.push(() => net.stop());
  const networkMs = await net.ready();

  const world = await World.start({ proxy: false });
  cleanups.push(() => world.end());
  const socksPorts = new Map();
  const torrcFor = (name, port) => {
    const torrc = net.clientTorrc(name);
    writeFileSync(torrc, readFileSync(torrc, "utf8").replace("SocksPort 127.0.0.1:9050", `SocksPort 127.0.0.1:${port}`));
    return torrc;
  };
  const splice = await startSplice(socksPorts);
  cleanups.push(() => splice.close());

  // Each program with its own Tor; its page is told once its Tor bootstrapped.
  const open = async (name, port) => {
    const screen = await world.open(name, { install: withRealTor(net, torrcFor(name, port)) });
    socksPorts.set(screen.instance.root, port);
    return screen;
  };
  const tA = Date.now();
  const screenA = await open("ana", 9061);
  await waitFor(() => /Tor bootstrapped \(stdout\)/.test(screenA.instance.output()), "ana's Tor bootstrapped", 180000, 250);
  const clientMs = Date.now() - tA;
  const screenB = await open("ben", 9062);
  await waitFor(() => /Tor bootstrapped \(stdout\)/.test(screenB.instance.output()), "ben's Tor bootstrapped", 180000, 250);

  // Onboarding, and the conversation set up by the lower key.
  const [keyA, keyB] = await Promise.all([onboard(screenA, "Ana"), onboard(screenB, "Ben")]);
  const x = { name: "Ana", screen: screenA, key: keyA };
  const y = { name: "Ben", screen: screenB, key: keyB };
  const [lower, higher] = byKey(x, y);
  const setupMs = await directChat(lower, higher, { limitMs: 300000 });
  const texts = [];
  for (let i = 0; i < 20; i++) {
    const [from, to] = i % 2 === 0 ? [lower, higher] : [higher, lower];
    const text = `over tor ${i} from ${from.name}`;
    texts.push(text);
    await send(from.screen, text);
    await waitBubble(to.screen, text, 120000);
  }
  assert.equal(await badge(lower.screen), E2EE);
  assert.equal(await badge(higher.screen), E2EE);

  // Ana's Tor child killed, and kept down a while: her window names Tor.
  const [ana, ben] = [x, y];
  const wrapsToAna = () => world.relay.events.filter((e) => e.kind === 1059 && e.to === ana.key).length;
  const anaRoot = screenA.instance.root;
  const first = torChildOf(anaRoot);
  assert.ok(first, "ana's Tor child runs Debian's tor");
  writeFileSync(join(anaRoot, "hold"), "");
  process.kill(first, "SIGKILL");
  await waitFor(async () => (await offlineSign(screenA)) === "Offline: Tor is not running", "ana: the sign naming Tor", 60000, 250);
  // Ben writes meanwhile; it reaches the relay through his own Tor.
  const wrapsBefore = wrapsToAna();
  const meanwhile = [];
  for (let i = 0; i < 3; i++) {
    const text = `while your Tor was down ${i}`;
    meanwhile.push(text);
    await send(ben.screen, text);
    await waitBubble(ben.screen, text, 30000);
  }
  await waitFor(() => wrapsToAna() >= wrapsBefore + meanwhile.length, "ben's messages on the relay", 120000, 250);
  // Ana has none of them while her Tor is down.
  const shownA = await screenA.session.execute(
    "return [...document.querySelectorAll('.zv-bubble-row .zv-bubble-text')].map((b) => b.textContent.trim())",
  );
  assert.deepEqual(shownA.filter((b) => meanwhile.includes(b)), []);
  unlinkSync(join(anaRoot, "hold"));
  const tBack = Date.now();
  const second = await waitFor(() => torChildOf(anaRoot), "ana's new Tor child", 60000, 100);
  assert.notEqual(second, first);
  for (const text of meanwhile) await waitBubble(ana.screen, text, 180000);
  const backMs = Date.now() - tBack;
  await waitFor(async () => (await offlineSign(screenA)) === "", "ana online again", 60000, 250);
  // And Ana's road works again both ways.
  const reply = "my Tor is back";
  await send(ana.screen, reply);
  await waitBubble(ben.screen, reply, 120000);
  const out = screenA.instance.output();
  assert.match(out, /Tor ended \(killed by signal 9\) - emitted tor-ready event \(false\)/);
  assert.ok(existsSync(join(net.root, "client-ana")));

  process.stdout.write(
    `# timing: private Tor network ready ${networkMs} ms; first program's Tor bootstrapped ${clientMs} ms after its start; ` +
      `contact ${setupMs} ms; Tor back to the 3 messages written meanwhile ${backMs} ms; scenario ${Date.now() - t0} ms\n`,
  );
  await checkOutputs(world, [...texts, ...meanwhile, reply]);
});
