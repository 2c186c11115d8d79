// A SOCKS5 proxy on 127.0.0.1:9050 that stands where Tor's would: it takes
// CONNECT requests (domain, IPv4 or IPv6 addresses), records each, and
// forwards only to the addresses it is allowed to reach (the loopback relay);
// everything else is refused, so nothing of a test leaves the machine.
//
// `cut(root)` takes one program off the network the way a lost link does:
// its connections through the proxy end at once and its new ones are
// dropped until `restore(root)`. A connection's client is known by the
// socket's owner: the process of the program's instance (marked with the
// instance's root, see processesMarked) that holds the socket's other end.
import { connect } from "node:net";
import { readFileSync, readdirSync, readlinkSync } from "node:fs";
import { socksReply, startSocksServer } from "../../gui/lib/socks.mjs";
import { processesMarked } from "../../gui/lib/harness.mjs";

const hexPort = (p) => p.toString(16).toUpperCase().padStart(4, "0");

// The inode of the loopback TCP socket from `clientPort` to `serverPort`, as
// the kernel lists it for this network namespace.
function socketInode(clientPort, serverPort) {
  const local = `0100007F:${hexPort(clientPort)}`;
  const remote = `0100007F:${hexPort(serverPort)}`;
  let table;
  try {
    table = readFileSync("/proc/net/tcp", "latin1");
  } catch {
    return null;
  }
  for (const line of table.split("\n").slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f[1] === local && f[2] === remote) return f[9];
  }
  return null;
}

// Whether one of the processes holds the socket with that inode.
function heldBy(pids, inode) {
  const want = `socket:[${inode}]`;
  for (const pid of pids) {
    let fds;
    try {
      fds = readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue;
    }
    for (const fd of fds) {
      try {
        if (readlinkSync(`/proc/${pid}/fd/${fd}`) === want) return true;
      } catch {
        // closed meanwhile
      }
    }
  }
  return false;
}

export async function startProxy({ port = 9050, allow = () => false } = {}) {
  const connections = []; // { host, port, allowed, cut? }
  const live = new Set(); // { sock, up, clientPort }
  const cutRoots = new Set();
  // The root of the cut instance that holds the client end of `sock`, if any.
  const cutOwner = (clientPort) => {
    if (cutRoots.size === 0 || !clientPort) return null;
    const inode = socketInode(clientPort, port);
    if (!inode || inode === "0") return null;
    for (const root of cutRoots) if (heldBy(processesMarked(root), inode)) return root;
    return null;
  };
  const server = await startSocksServer({
    port,
    onRequest: (sock, { command, host, port: dport, rest }, track) => {
      const clientPort = sock.remotePort;
      if (cutOwner(clientPort)) {
        connections.push({ host, port: dport, allowed: false, cut: true });
        return sock.destroy();
      }
      const ok = command === 1 && allow(host, dport);
      connections.push({ host, port: dport, allowed: ok });
      if (!ok) return sock.end(socksReply(2));
      let connected = false;
      const entry = { sock, up: null, clientPort };
      const up = connect(dport, host === "localhost" ? "127.0.0.1" : host, () => {
        connected = true;
        sock.write(socksReply(0, true));
        if (rest.length) up.write(rest);
        sock.pipe(up);
        up.pipe(sock);
      });
      entry.up = up;
      live.add(entry);
      track(up);
      up.on("close", () => {
        live.delete(entry);
        sock.destroy();
      });
      up.on("error", () => {
        if (!connected) sock.end(socksReply(5));
        sock.destroy();
      });
      sock.on("close", () => {
        live.delete(entry);
        up.destroy();
      });
    },
  });
  return {
    connections,
    // Ends the instance's connections and drops its new ones; resolves with
    // how many were ended.
    cut(root) {
      cutRoots.add(root);
      let ended = 0;
      for (const entry of [...live]) {
        if (cutOwner(entry.clientPort) !== root) continue;
        live.delete(entry);
        entry.sock.destroy();
        entry.up.destroy();
        ended++;
      }
      return ended;
    },
    // The instance reaches the relay again.
    restore(root) {
      cutRoots.delete(root);
    },
    // How many of the instance's connections are open now.
    openFor(root) {
      const pids = processesMarked(root);
      return [...live].filter((e) => {
        const inode = socketInode(e.clientPort, port);
        return inode && inode !== "0" && heldBy(pids, inode);
      }).length;
    },
    close: server.close,
  };
}
