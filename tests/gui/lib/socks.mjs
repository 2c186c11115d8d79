// A SOCKS5 listener that records the CONNECT requests it receives and then
// refuses them (reply 0x04, host unreachable).
import { createServer } from "node:net";

export async function startSocksRecorder(port = 9050, host = "127.0.0.1") {
  const requests = [];
  const sockets = new Set();
  const server = createServer((sock) => {
    sockets.add(sock);
    sock.on("close", () => sockets.delete(sock));
    sock.on("error", () => {});
    let buf = Buffer.alloc(0);
    let stage = "greeting";
    sock.on("data", (d) => {
      buf = Buffer.concat([buf, d]);
      if (stage === "greeting") {
        if (buf.length < 2 || buf.length < 2 + buf[1]) return;
        if (buf[0] !== 5) return sock.destroy();
        buf = buf.subarray(2 + buf[1]);
        sock.write(Buffer.from([5, 0]));
        stage = "request";
      }
      if (stage === "request") {
        if (buf.length < 5) return;
        const atyp = buf[3];
        let addr, end;
        if (atyp === 1) {
          end = 4 + 4;
          if (buf.length < end + 2) return;
          addr = [...buf.subarray(4, 8)].join(".");
        } else if (atyp === 3) {
          end = 5 + buf[4];
          if (buf.length < end + 2) return;
          addr = buf.toString("latin1", 5, end);
        } else if (atyp === 4) {
          end = 4 + 16;
          if (buf.length < end + 2) return;
          addr = buf.subarray(4, 20).toString("hex");
        } else {
          return sock.destroy();
        }
        requests.push({ command: buf[1], addressType: atyp, host: addr, port: buf.readUInt16BE(end) });
        stage = "done";
        sock.end(Buffer.from([5, 4, 0, 1, 0, 0, 0, 0, 0, 0]));
      }
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });
  return {
    requests,
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
        // Never keep the test process alive for a listener that is closing.
        server.unref();
      }),
  };
}
