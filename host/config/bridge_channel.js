// Bridge channel of the Zelvor shell: the one script that can reach the
// host's message handler. It runs in a script world of its own, which the
// shell gives to the program's own pages only (never to a page of another
// origin), so every message the host receives comes from one of them. It
// carries the texts of the page bridge (bridge.js) to the host and the
// host's answers back, as DOM events on the document.
(function () {
  "use strict";
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelvor;
  if (!mh) return;
  var post = mh.postMessage.bind(mh);
  var doc = document;
  var stringify = JSON.stringify;
  var fetchOf = window.fetch.bind(window);
  var encoder = new TextEncoder();
  var decoder = new TextDecoder();
  // The binary route (calls that carry bytes): a request to this path of the
  // program's own origin, with this run's token, which only this script
  // world holds.
  var callPath = "/.zelvor/call";
  var token = "%%ZELVOR_CHANNEL_TOKEN%%";

  function answer(id, reply) {
    doc.dispatchEvent(new CustomEvent("zelvor-ipc-reply", { detail: id + ":" + reply }));
  }

  // Body: the message's length (4 bytes, little-endian), the message, the
  // bytes of each binary field. Answer: "1" or "0" and JSON, or "b" and the
  // bytes.
  function postBinary(text, parts) {
    var head = encoder.encode(text);
    var total = 4 + head.length;
    for (var i = 0; i < parts.length; i++) total += parts[i].byteLength;
    // One buffer, not a Blob: the host reads a request's bytes, not the
    // browser's blob references.
    var body = new Uint8Array(total);
    new DataView(body.buffer).setUint32(0, head.length, true);
    body.set(head, 4);
    var at = 4 + head.length;
    for (var k = 0; k < parts.length; k++) {
      body.set(new Uint8Array(parts[k]), at);
      at += parts[k].byteLength;
    }
    var headers = {};
    headers["X-Zelvor-Channel"] = token;
    var sent = fetchOf(callPath, { method: "POST", body: body, headers: headers, cache: "no-store" });
    // The request holds its own copy of the body (a record's bytes may be
    // secret): this one is wiped.
    body.fill(0);
    return sent
      .then(function (r) {
        return r.arrayBuffer();
      })
      .then(function (buffer) {
        var bytes = new Uint8Array(buffer);
        if (bytes.length > 0 && bytes[0] === 0x62) return { bytes: buffer.slice(1) };
        return decoder.decode(bytes);
      });
  }

  doc.addEventListener("zelvor-ipc-request", function (e) {
    var d = e.detail;
    if (d && typeof d === "object" && typeof d.id === "string" && typeof d.text === "string" && Array.isArray(d.parts)) {
      for (var i = 0; i < d.parts.length; i++) if (!(d.parts[i] instanceof ArrayBuffer)) return;
      e.preventDefault();
      var callId = d.id;
      postBinary(d.text, d.parts).then(
        function (reply) {
          if (typeof reply === "string") answer(callId, reply.length ? reply : "0" + stringify("invalid answer from the host"));
          else doc.dispatchEvent(new CustomEvent("zelvor-ipc-reply", { detail: { id: callId, bytes: reply.bytes } }));
        },
        function (err) {
          answer(callId, "0" + stringify(String(err)));
        }
      );
      return;
    }
    if (typeof d !== "string") return;
    var colon = d.indexOf(":");
    if (colon < 1) return;
    e.preventDefault();
    var id = d.slice(0, colon);
    post(d.slice(colon + 1)).then(
      function (reply) {
        answer(id, typeof reply === "string" ? reply : "0" + stringify("invalid answer from the host"));
      },
      function (err) {
        answer(id, "0" + stringify(String(err)));
      }
    );
  });
})();
