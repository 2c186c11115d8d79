// A private Tor network on loopback, of Debian's tor with its testing-network
// settings: directory authorities (relays as well), a middle relay and exits
// that may reach loopback, so that a client's streams to 127.0.0.1 go over
// real three-hop circuits. `clientTorrc` gives the settings of a client of
// this network on the SOCKS port 127.0.0.1:9050.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { waitFor } from "../../gui/lib/webdriver.mjs";

export const TOR = process.env.ZELVOR_E2E_TOR ?? "/usr/sbin/tor";
const GENCERT = process.env.ZELVOR_E2E_TOR_GENCERT ?? "/usr/bin/tor-gencert";

export function torAvailable() {
  return existsSync(TOR) && existsSync(GENCERT);
}

// Settings of every node, the client included: without the testing network
// a client stays at 0 % and refuses 127.0.0.1. Short voting intervals give a
// first consensus within seconds.
const COMMON = [
  "TestingTorNetwork 1",
  "NumCPUs 1",
  "ShutdownWaitLength 0",
  "SafeLogging 0",
  "ProtocolWarnings 1",
  "DisableDebuggerAttachment 0",
  "ConnLimit 60",
  "AssumeReachable 1",
  "TestingV3AuthInitialVotingInterval 10",
  "TestingV3AuthInitialVoteDelay 2",
  "TestingV3AuthInitialDistDelay 2",
  "V3AuthVotingInterval 20",
  "V3AuthVoteDelay 4",
  "V3AuthDistDelay 4",
  "V3AuthNIntervalsValid 3",
];

const AUTHORITY = [
  "AuthoritativeDirectory 1",
  "V3AuthoritativeDirectory 1",
  "TestingDirAuthVoteExit *",
  "TestingDirAuthVoteGuard *",
  "TestingDirAuthVoteHSDir *",
  "TestingMinExitFlagThreshold 0",
  "ExitRelay 0",
  "ExitPolicy reject *:*",
];

const MIDDLE = ["ExitRelay 0", "ExitPolicy reject *:*"];

// Microdescriptor policy summaries count only `accept *:port` rules: an exit
// with the loopback rule alone would look closed to clients.
const EXIT = [
  "ExitRelay 1",
  "ExitPolicyRejectPrivate 0",
  "ExitPolicyRejectLocalInterfaces 0",
  "ExitPolicy accept 127.0.0.1:*",
  "ExitPolicy accept *:*",
];

function run(cmd, args, input = "") {
  const r = spawnSync(cmd, args, { input, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")} failed (${r.status}): ${r.stderr}${r.stdout}`);
  return r.stdout;
}

export class TorNetwork {
  constructor(root) {
    this.root = root;
    this.nodes = [];
    this.empty = join(root, "empty-torrc");
    this.authorityLines = [];
  }

  // Makes the nodes' keys and settings; `base` is the first of the ports used.
  static async start({ root, authorities = 3, middles = 1, exits = 2, base = 5100 } = {}) {
    const net = new TorNetwork(root);
    mkdirSync(root, { recursive: true });
    // An empty file, not /dev/null, for the defaults and the settings.
    writeFileSync(net.empty, "");
    let port = base;
    const add = (role, i) => {
      const nick = `${role}${i}`;
      const dir = join(root, nick);
      mkdirSync(dir, { recursive: true, mode: 0o700 });
      net.nodes.push({ role, nick, dir, orPort: port++, dirPort: port++ });
    };
    for (let i = 0; i < authorities; i++) add("auth", i);
    for (let i = 0; i < middles; i++) add("middle", i);
    for (let i = 0; i < exits; i++) add("exit", i);
    for (const n of net.nodes) {
      // The relay identity (its fingerprint), as the node's own first start would make it.
      run(TOR, [
        "--defaults-torrc", net.empty, "-f", net.empty, "--list-fingerprint",
        "--DataDirectory", n.dir, "--ORPort", "1",
        "--DirAuthority", "placeholder 127.0.0.1:1 ffffffffffffffffffffffffffffffffffffffff",
      ]);
      n.fingerprint = readFileSync(join(n.dir, "fingerprint"), "utf8").trim().split(/\s+/).slice(1).join("");
      if (n.role !== "auth") continue;
      const keys = join(n.dir, "keys");
      mkdirSync(keys, { recursive: true, mode: 0o700 });
      run(
        GENCERT,
        [
          "--create-identity-key", "--passphrase-fd", "0", "-m", "12",
          "-a", `127.0.0.1:${n.dirPort}`,
          "-i", join(keys, "authority_identity_key"),
          "-s", join(keys, "authority_signing_key"),
          "-c", join(keys, "authority_certificate"),
        ],
        "\n",
      );
      const cert = readFileSync(join(keys, "authority_certificate"), "utf8");
      n.v3ident = /^fingerprint ([0-9A-F]{40})$/m.exec(cert)[1];
      net.authorityLines.push(
        `DirAuthority ${n.nick} orport=${n.orPort} no-v2 v3ident=${n.v3ident} 127.0.0.1:${n.dirPort} ${n.fingerprint}`,
      );
    }
    for (const n of net.nodes) {
      const role = n.role === "auth" ? AUTHORITY : n.role === "exit" ? EXIT : MIDDLE;
      const torrc = [
        ...COMMON,
        ...net.authorityLines,
        `DataDirectory ${n.dir}`,
        `Nickname ${n.nick}`,
        `ContactInfo ${n.nick}@zelvor.test`,
        "Address 127.0.0.1",
        `ORPort 127.0.0.1:${n.orPort}`,
        `DirPort 127.0.0.1:${n.dirPort}`,
        "SocksPort 0",
        `Log notice file ${join(n.dir, "notice.log")}`,
        ...role,
      ];
      n.torrc = join(n.dir, "torrc");
      writeFileSync(n.torrc, torrc.join("\n") + "\n");
    }
    net.startedAt = Date.now();
    for (const n of net.nodes) {
      n.proc = spawn(TOR, ["--defaults-torrc", net.empty, "-f", n.torrc], { stdio: ["ignore", "ignore", "pipe"] });
      n.stderr = "";
      n.proc.stderr.on("data", (d) => (n.stderr += d.toString()));
    }
    return net;
  }

  // A client of this network: its settings file and data folder.
  clientTorrc(name) {
    const dir = join(this.root, `client-${name}`);
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    const torrc = join(dir, "torrc");
    writeFileSync(
      torrc,
      [
        ...COMMON.filter((l) => !l.startsWith("AssumeReachable")),
        ...this.authorityLines,
        `DataDirectory ${dir}`,
        "SocksPort 127.0.0.1:9050",
        "ClientRejectInternalAddresses 0",
        "ClientDNSRejectInternalAddresses 0",
        "Log notice stdout",
      ].join("\n") + "\n",
    );
    return torrc;
  }

  // Resolves once the network can carry a client's streams: the consensus
  // lists every node, the exits with their flag, and every node holds it
  // and has bootstrapped itself ("Bootstrapped 100%" of a client alone came
  // before the exits could carry streams in about one cold start in four).
  async ready(limitMs = 240000) {
    await waitFor(
      () => {
        for (const n of this.nodes) {
          if (n.proc.exitCode !== null) throw new Error(`${n.nick} ended: ${n.stderr}`);
          const log = join(n.dir, "notice.log");
          if (!existsSync(log) || !readFileSync(log, "utf8").includes("Bootstrapped 100%")) return false;
          const cons = join(n.dir, "cached-microdesc-consensus");
          if (!existsSync(cons)) return false;
          const text = readFileSync(cons, "utf8");
          const routers = text.match(/^r /gm)?.length ?? 0;
          const exits = text.match(/^s .*\bExit\b/gm)?.length ?? 0;
          if (routers < this.nodes.length || exits < this.nodes.filter((x) => x.role === "exit").length) return false;
        }
        return true;
      },
      "the private Tor network",
      limitMs,
      500,
    );
    this.readyAfterMs = Date.now() - this.startedAt;
    return this.readyAfterMs;
  }

  async stop() {
    for (const n of this.nodes) {
      try {
        n.proc.kill("SIGKILL");
      } catch {
        // gone already
      }
    }
    await Promise.all(
      this.nodes.map((n) => (n.proc.exitCode !== null || n.proc.signalCode ? null : new Promise((r) => n.proc.once("exit", r)))),
    );
  }
}
