// Page bridge of the Zelvor shell: runs before the page's own scripts and
// offers window.__ZELVOR_IPC__ = { invoke, listen, unlisten }.
//   invoke(cmd, args, options) -> Promise: resolves with the host's answer
//     (parsed JSON), rejects with the host's error value. `args` is an
//     object (sent as JSON) or bytes (an ArrayBuffer or typed array). Bytes
//     as a field of the object (a vault record) travel as they are, on the
//     channel's binary route, and so does a call with `options.binary`; on
//     that route an answer of bytes resolves as a Uint8Array.
//   listen(event, handler) -> Promise<eventId>: the handler receives
//     { event, id, payload } for every event emitted while it is registered.
//   unlisten(event, eventId) -> Promise<null>.
// The page's own script world has no line to the host: a message goes as a
// DOM event to the bridge channel (bridge_channel.js), which lives in a
// script world of its own that only the program's own pages get, and the
// answer comes back the same way.
(function () {
  "use strict";
  if (window.__ZELVOR_IPC__) return;
  var doc = document;
  var dispatchEvent = EventTarget.prototype.dispatchEvent;
  var addEventListener = EventTarget.prototype.addEventListener;
  var CustomEventOf = CustomEvent;
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var indexOf = String.prototype.indexOf;
  var slice = String.prototype.slice;
  var pending = new Map();
  var ArrayBufferOf = ArrayBuffer;
  var Uint8ArrayOf = Uint8Array;
  var isView = ArrayBuffer.isView;
  var keys = Object.keys;
  var nextCall = 1;

  // Answers of the channel: "<call id>:<reply>", or { id, bytes } for an
  // answer of bytes on the binary route.
  addEventListener.call(doc, "zelvor-ipc-reply", function (e) {
    var d = e.detail;
    var id, reply;
    if (typeof d === "string") {
      var colon = indexOf.call(d, ":");
      id = slice.call(d, 0, colon);
      reply = slice.call(d, colon + 1);
    } else if (d && typeof d.id === "string" && d.bytes instanceof ArrayBufferOf) {
      id = d.id;
      reply = new Uint8ArrayOf(d.bytes);
    } else {
      return;
    }
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    call(reply);
  });

  // `text`: the message; `parts`: the bytes of the binary route, or null.
  function post(text, parts) {
    return new Promise(function (resolve) {
      var id = String(nextCall++);
      pending.set(id, resolve);
      var detail = parts ? { id: id, text: text, parts: parts } : id + ":" + text;
      var request = new CustomEventOf("zelvor-ipc-request", { detail: detail, cancelable: true });
      // The channel takes the request by cancelling its event.
      if (dispatchEvent.call(doc, request)) {
        pending.delete(id);
        resolve("0" + stringify("the host bridge is not available in this page"));
      }
    });
  }

  var callbacks = new Map();
  var callbackOfEvent = new Map();
  var nextCallback = 1;

  function toBase64(bytes) {
    var s = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }

  // The buffer of a binary field: its own when it views the whole of one,
  // else a copy of the viewed bytes alone (the channel gets nothing beside
  // them), which is listed in `copies`.
  function asBuffer(v, copies) {
    if (v instanceof ArrayBufferOf) return v;
    if (v.byteOffset === 0 && v.byteLength === v.buffer.byteLength) return v.buffer;
    var copy = v.buffer.slice(v.byteOffset, v.byteOffset + v.byteLength);
    copies.push(copy);
    return copy;
  }

  function invoke(cmd, args, options) {
    if (typeof cmd !== "string") return Promise.reject("command name must be a string");
    var msg = { cmd: cmd };
    var parts = null;
    var copies = [];
    if (args instanceof ArrayBufferOf) {
      msg.bytes = toBase64(new Uint8ArrayOf(args));
    } else if (isView(args)) {
      msg.bytes = toBase64(new Uint8ArrayOf(args.buffer, args.byteOffset, args.byteLength));
    } else {
      var payload = args === undefined ? {} : args;
      if (payload !== null && typeof payload === "object" && !Array.isArray(payload)) {
        var fields = keys(payload);
        var plain = null;
        for (var i = 0; i < fields.length; i++) {
          var v = payload[fields[i]];
          if (!(v instanceof ArrayBufferOf) && !isView(v)) continue;
          if (!plain) {
            plain = {};
            for (var k = 0; k < fields.length; k++) plain[fields[k]] = payload[fields[k]];
            msg.binary = [];
            parts = [];
          }
          delete plain[fields[i]];
          var buffer = asBuffer(v, copies);
          msg.binary.push([fields[i], buffer.byteLength]);
          parts.push(buffer);
        }
        if (plain) payload = plain;
      }
      msg.payload = payload;
      if (!parts && options && options.binary) {
        msg.binary = [];
        parts = [];
      }
    }
    var text;
    try {
      text = stringify(msg);
    } catch (e) {
      return Promise.reject(String(e));
    }
    var sent = post(text, parts);
    // The channel has its own copy of every part by now (a record's bytes
    // may be secret): the copies made here are wiped.
    for (var c = 0; c < copies.length; c++) new Uint8ArrayOf(copies[c]).fill(0);
    return sent.then(function (reply) {
      if (reply instanceof Uint8ArrayOf) return reply;
      if (typeof reply !== "string" || reply.length < 1) throw "invalid answer from the host";
      var value = parse(reply.slice(1));
      if (reply.charAt(0) === "1") return value;
      throw value;
    });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("handler must be a function");
    var cb = nextCallback++;
    callbacks.set(cb, handler);
    return invoke("plugin:event|listen", { event: event, target: { kind: "Any" }, handler: cb }).then(
      function (eventId) {
        callbackOfEvent.set(eventId, cb);
        return eventId;
      },
      function (e) {
        callbacks.delete(cb);
        throw e;
      }
    );
  }

  function unlisten(event, eventId) {
    var cb = callbackOfEvent.get(eventId);
    if (cb !== undefined) {
      callbackOfEvent.delete(eventId);
      callbacks.delete(cb);
    }
    return invoke("plugin:event|unlisten", { event: event, eventId: eventId });
  }

  // Called by the host for each delivery.
  function dispatch(cb, message) {
    var handler = callbacks.get(cb);
    if (!handler) return;
    try {
      handler(message);
    } catch (e) {
      setTimeout(function () {
        throw e;
      });
    }
  }

  Object.defineProperty(window, "__ZELVOR_IPC__", {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, __dispatch: dispatch }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
