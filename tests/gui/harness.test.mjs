// The harness itself: stopping an instance ends every process that belongs
// to it, also one that has left the driver's process tree and keeps writing
// into the cache folder, before the folders are removed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { launch, processesMarked } from "./lib/harness.mjs";
import { waitFor } from "./lib/webdriver.mjs";

test("stop ends a stray writer of the instance and removes its folders", async () => {
  const app = await launch("harness");
  let writer;
  try {
    await app.ready();
    // Like a late webview process filling its shader cache; it ignores the
    // polite signal, so only the last resort ends it.
    writer = spawn(
      "sh",
      ["-c", 'trap "" TERM; d="$XDG_CACHE_HOME/mesa_shader_cache"; i=0; while :; do mkdir -p "$d/$i"; : > "$d/$i/entry"; i=$(((i + 1) % 50)); done'],
      { env: app.env, detached: true, stdio: "ignore" },
    );
    writer.unref();
    await waitFor(() => existsSync(`${app.root}/xdg-cache/mesa_shader_cache/1/entry`), "the writer's files");
    assert.ok(processesMarked(app.root).includes(writer.pid));
  } finally {
    await app.stop();
  }
  assert.deepEqual(processesMarked(app.root), []);
  assert.equal(existsSync(app.root), false);
  // A second stop does nothing more.
  await app.stop();
});
