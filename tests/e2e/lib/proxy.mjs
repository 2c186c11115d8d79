// A SOCKS5 proxy on 127.0.0.1:9050 that stands where Tor's would: it takes
// CONNECT requests (domain, IPv4 or IPv6 addresses), records each, and
// forwards only to the addresses it is allowed to reach (the loopback relay);
// everything else is refused, so nothing of a test leaves the machine.
import { connect } from "node:net";
import { socksReply, startSocksServer } from "../../gui/lib/socks.mjs";

export async function startProxy({ port = 9050, allow = () => false } = {}) {
  const connections = []; // { host, port, allowed }
  const server = await startSocksServer({
    port,
    onRequest: (sock, { command, host, port: dport, rest }, track) => {
      const ok = command === 1 && allow(host, dport);
      connections.push({ host, port: dport, allowed: ok });
      if (!ok) return sock.end(socksReply(2));
      let connected = false;
      const up = connect(dport, host === "localhost" ? "127.0.0.1" : host, () => {
        connected = true;
        sock.write(socksReply(0, true));
        if (rest.length) up.write(rest);
        sock.pipe(up);
        up.pipe(sock);
      });
      track(up);
      up.on("close", () => sock.destroy());
      up.on("error", () => {
        if (!connected) sock.end(socksReply(5));
        sock.destroy();
      });
      sock.on("close", () => up.destroy());
    },
  });
  return { connections, close: server.close };
}
