// The badges of the conversation header carry emoji ("🔒 E2EE", "⏳
// Connecting..."). They must draw in colour in the real program on a bare
// machine (the program's packages bring a colour emoji font), not as empty
// boxes. The badges are drawn with the page's own classes; the picture is
// kept as build/gui-artifacts/emoji-badges.png.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch } from "./lib/harness.mjs";
import { artifactsDir } from "./lib/page.mjs";
import { decodePng } from "./lib/png.mjs";

const BADGES = [
  { id: "e2ee", tone: "green", text: "\u{1F512} E2EE" },
  { id: "connecting", tone: "yellow", text: "\u23F3 Connecting..." },
];

// Pixels whose channels lie far apart: colour. White, grey and the dark
// backgrounds are none; a missing glyph (an empty box drawn in white) has none.
function colourPixels({ width, pixels }, rect) {
  let n = 0;
  for (let y = Math.floor(rect.y); y < Math.ceil(rect.y + rect.height); y++) {
    for (let x = Math.floor(rect.x); x < Math.ceil(rect.x + rect.width); x++) {
      const i = (y * width + x) * 4;
      const hi = Math.max(pixels[i], pixels[i + 1], pixels[i + 2]);
      const lo = Math.min(pixels[i], pixels[i + 1], pixels[i + 2]);
      if (hi - lo > 90) n++;
    }
  }
  return n;
}

test("the badges' emoji draw in colour", async () => {
  const app = await launch("emoji");
  try {
    await app.ready();
    await app.session.execute(
      `const host = document.createElement("div");
       host.id = "emoji-probe";
       host.style.cssText = "position:fixed;left:16px;top:16px;z-index:99999;display:flex;flex-direction:column;gap:16px;padding:16px;background:#101828";
       for (const b of arguments[0]) {
         // The badge as the header draws it.
         const badge = document.createElement("span");
         badge.className = "zv-badge zv-badge-" + b.tone;
         badge.id = "badge-" + b.id;
         badge.style.alignSelf = "flex-start";
         badge.textContent = b.text;
         host.appendChild(badge);
         // Its emoji alone, large and in white text: only a colour glyph brings colour.
         const glyph = document.createElement("span");
         glyph.id = "glyph-" + b.id;
         glyph.style.cssText = "font-family:var(--zelvor-font-sans);font-size:48px;line-height:56px;color:#ffffff;align-self:flex-start";
         glyph.textContent = Array.from(b.text)[0];
         host.appendChild(glyph);
       }
       document.body.appendChild(host);`,
      [BADGES],
    );
    const png = await app.session.screenshot();
    mkdirSync(artifactsDir, { recursive: true });
    writeFileSync(join(artifactsDir, "emoji-badges.png"), png);
    const shot = decodePng(png);
    const scale = await app.session.execute("return window.devicePixelRatio || 1");
    for (const b of BADGES) {
      const r = await app.session.execute(
        "const r = document.getElementById(arguments[0]).getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };",
        [`glyph-${b.id}`],
      );
      const rect = { x: r.x * scale, y: r.y * scale, width: r.width * scale, height: r.height * scale };
      const n = colourPixels(shot, rect);
      assert.ok(n > 200, `${b.text}: ${n} coloured pixels in its emoji`);
    }
  } finally {
    await app.stop();
  }
});
