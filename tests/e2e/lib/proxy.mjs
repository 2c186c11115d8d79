// A SOCKS5 proxy on 127.0.0.1:9050 that stands where Tor's would: it takes
// CONNECT requests (domain, IPv4 or IPv6 addresses), records each, and
// forwards only to the addresses it is allowed to reach (the loopback relay);
// everything else is refused, so nothing of a test leaves the machine.
import { createServer, connect } from "node:net";

export async function startProxy({ port = 9050, allow = () => false } = {}) {
  const connections = []; // { host, port, allowed }
  const sockets = new Set();
  const server = createServer((sock) => {
    sockets.add(sock);
    sock.on("close", () => sockets.delete(sock));
    sock.on("error", () => {});
    let buf = Buffer.alloc(0);
    let stage = "greeting";
    const onData = (d) => {
      buf = Buffer.concat([buf, d]);
      if (stage === "greeting") {
        if (buf.length < 2 || buf.length < 2 + buf[1]) return;
        if (buf[0] !== 5) return sock.destroy();
        buf = buf.subarray(2 + buf[1]);
        sock.write(Buffer.from([5, 0]));
        stage = "request";
      }
      if (stage !== "request" || buf.length < 5) return;
      const atyp = buf[3];
      let host, end;
      if (atyp === 1) {
        end = 8;
        if (buf.length < end + 2) return;
        host = [...buf.subarray(4, 8)].join(".");
      } else if (atyp === 3) {
        end = 5 + buf[4];
        if (buf.length < end + 2) return;
        host = buf.toString("latin1", 5, end);
      } else if (atyp === 4) {
        end = 20;
        if (buf.length < end + 2) return;
        host = buf.subarray(4, 20).toString("hex");
      } else {
        return sock.destroy();
      }
      const dport = buf.readUInt16BE(end);
      const rest = buf.subarray(end + 2);
      stage = "connecting";
      sock.off("data", onData);
      const ok = buf[1] === 1 && allow(host, dport);
      connections.push({ host, port: dport, allowed: ok });
      if (!ok) return sock.end(Buffer.from([5, 2, 0, 1, 0, 0, 0, 0, 0, 0]));
      const target = host === "localhost" ? "127.0.0.1" : host;
      const up = connect(dport, target, () => {
        sock.write(Buffer.from([5, 0, 0, 1, 127, 0, 0, 1, 0, 0]));
        if (rest.length) up.write(rest);
        sock.pipe(up);
        up.pipe(sock);
      });
      sockets.add(up);
      up.on("close", () => {
        sockets.delete(up);
        sock.destroy();
      });
      up.on("error", () => {
        if (stage === "connecting") sock.end(Buffer.from([5, 5, 0, 1, 0, 0, 0, 0, 0, 0]));
        sock.destroy();
      });
      sock.on("close", () => up.destroy());
    };
    sock.on("data", onData);
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  return {
    connections,
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
        server.unref();
      }),
  };
}
