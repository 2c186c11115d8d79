// SOCKS5 listeners for the tests, standing where Tor's would on 127.0.0.1:9050.
// `startSocksServer` speaks the protocol up to the CONNECT request and hands
// each request to its caller; `startSocksRecorder` records the requests and
// refuses them (reply 0x04, host unreachable).
import { createServer } from "node:net";

// Reads one CONNECT-style request (after the greeting): null while more
// bytes are needed, `{ bad: true }` for an address type SOCKS5 lacks.
export function readSocksRequest(buf) {
  if (buf.length < 5) return null;
  const atyp = buf[3];
  let host, end;
  if (atyp === 1) {
    end = 8;
    if (buf.length < end + 2) return null;
    host = [...buf.subarray(4, 8)].join(".");
  } else if (atyp === 3) {
    end = 5 + buf[4];
    if (buf.length < end + 2) return null;
    host = buf.toString("latin1", 5, end);
  } else if (atyp === 4) {
    end = 20;
    if (buf.length < end + 2) return null;
    host = buf.subarray(4, 20).toString("hex");
  } else {
    return { bad: true };
  }
  return { command: buf[1], addressType: atyp, host, port: buf.readUInt16BE(end), rest: buf.subarray(end + 2) };
}

// Replies of the request stage, bound to 0.0.0.0:0 or 127.0.0.1:0.
export const socksReply = (code, loopback = false) =>
  Buffer.from([5, code, 0, 1, ...(loopback ? [127, 0, 0, 1] : [0, 0, 0, 0]), 0, 0]);

// Accepts the greeting (no authentication) and calls `onRequest(sock,
// request, track)` once per connection; `track` adds a socket of the
// caller's that `close` must end too.
export async function startSocksServer({ port = 9050, host = "127.0.0.1", onRequest }) {
  const sockets = new Set();
  const track = (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  };
  const server = createServer((sock) => {
    track(sock);
    sock.on("error", () => {});
    let buf = Buffer.alloc(0);
    let greeted = false;
    const onData = (d) => {
      buf = Buffer.concat([buf, d]);
      if (!greeted) {
        if (buf.length < 2 || buf.length < 2 + buf[1]) return;
        if (buf[0] !== 5) return sock.destroy();
        buf = buf.subarray(2 + buf[1]);
        sock.write(Buffer.from([5, 0]));
        greeted = true;
      }
      const request = readSocksRequest(buf);
      if (!request) return;
      sock.off("data", onData);
      if (request.bad) return sock.destroy();
      onRequest(sock, request, track);
    };
    sock.on("data", onData);
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });
  return {
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
        // Never keep the test process alive for a listener that is closing.
        server.unref();
      }),
  };
}

export async function startSocksRecorder(port = 9050, host = "127.0.0.1") {
  const requests = [];
  const server = await startSocksServer({
    port,
    host,
    onRequest: (sock, { command, addressType, host: addr, port: dport }) => {
      requests.push({ command, addressType, host: addr, port: dport });
      sock.end(socksReply(4));
    },
  });
  return { requests, close: server.close };
}
