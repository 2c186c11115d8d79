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

  function answer(id, reply) {
    doc.dispatchEvent(new CustomEvent("zelvor-ipc-reply", { detail: id + ":" + reply }));
  }

  doc.addEventListener("zelvor-ipc-request", function (e) {
    var d = e.detail;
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
