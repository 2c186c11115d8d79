// Ten record writes from the page through the real program: one
// setVaultRecord, then nine more sent while its save is still being
// written. Prints the number of vault file writes (each one scrypt run) and
// the time until all ten are saved, against one scrypt run (N = 2^19, r = 8,
// p = 1) measured here.
//   bench/vault/page.sh
import { scryptSync, randomBytes } from "node:crypto";
import { watch } from "node:fs";
import { join } from "node:path";
import { launch } from "../../tests/gui/lib/harness.mjs";
import { injectKeys, inPage } from "../../tests/gui/lib/vault-page.mjs";

function scryptSeconds() {
  const t = process.hrtime.bigint();
  scryptSync(randomBytes(32), randomBytes(16), 32, { N: 2 ** 19, r: 8, p: 1, maxmem: 2 ** 30 });
  return Number(process.hrtime.bigint() - t) / 1e9;
}

const rounds = Number(process.env.ROUNDS ?? 3);
const app = await launch("bench-vault");
try {
  await app.ready();
  await injectKeys(app);
  const opened = await inPage(app, "await keys.vault.initVault(); await keys.vault.setVaultRecord('zelvor_bench', 'x'); return true");
  if (!opened.ok) throw new Error(opened.error);
  for (let round = 0; round < rounds; round++) {
    // Every vault file write goes through a temporary file of its own name.
    const temps = new Set();
    const watcher = watch(app.dataDir, (_ev, name) => {
      if (name && /^zelvor\.hold\.[0-9a-f]{12}$/.test(name)) temps.add(name);
    });
    const r = await inPage(app, `
      const t0 = performance.now();
      const first = keys.vault.setVaultRecord("zelvor_mls_state", "0");
      await new Promise((res) => setTimeout(res, 50));   // its save is now being written
      const rest = [];
      for (let i = 1; i < 10; i++) rest.push(keys.vault.setVaultRecord("zelvor_mls_state", String(i)));
      await Promise.all([first, ...rest]);
      return (performance.now() - t0) / 1000;`);
    await new Promise((res) => setTimeout(res, 200));
    watcher.close();
    if (!r.ok) throw new Error(r.error);
    const scrypt = scryptSeconds();
    console.log(
      `round ${round + 1}: ten record writes: ${temps.size} file writes, ${r.value.toFixed(2)} s; ` +
        `one scrypt run ${scrypt.toFixed(2)} s; time / scrypt = ${(r.value / scrypt).toFixed(2)}`,
    );
  }
} finally {
  await app.stop();
}
