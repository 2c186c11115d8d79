// What no program may ever write to its output: keys, PINs, message texts.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { repoRoot } from "../../gui/lib/harness.mjs";

const requireFront = createRequire(join(repoRoot, "frontend", "package.json"));
const { bech32 } = await import(pathToFileURL(requireFront.resolve("@scure/base")).href);
export const nsecOf = (hex) => bech32.encode("nsec", bech32.toWords(Buffer.from(hex, "hex")), 1500);

// `texts`: message texts and PINs the test used; the programs' own secrets
// (identity keys, database keys) are read from their vaults by the caller
// and passed in `secrets`.
export async function checkOutputs(world, texts = [], extraSecrets = []) {
  // Each running program's identity key and database key, from its vault.
  const secrets = [...extraSecrets];
  for (const p of world.programs) {
    for (const key of ["zelvor_sk", "zelvor_db_encryption_key"]) {
      const v = await vaultRecordOf(p, key).catch(() => null);
      if (v) secrets.push(v);
    }
  }
  world.secretsSeen = (world.secretsSeen ?? 0) + secrets.length;
  const outputs = world.allOutput();
  for (const { name, text } of outputs) {
    for (const t of texts) assert.ok(!text.includes(t), `${name}'s output holds a message text or PIN: ${t}`);
    for (const s of secrets) {
      assert.ok(!text.toLowerCase().includes(s.toLowerCase()), `${name}'s output holds a secret`);
      const nsec = /^[0-9a-f]{64}$/i.test(s) ? nsecOf(s) : null;
      if (nsec) assert.ok(!text.includes(nsec), `${name}'s output holds a secret key as nsec`);
    }
  }
  return outputs.length;
}

async function vaultRecordOf(instance, key) {
  const snapshotPath = join(instance.dataDir, "zelvor.hold");
  const r = await instance.session.invoke("plugin:vault|get_store_record", { snapshotPath, client: "zelvor", key });
  if (!r.ok || r.value === null || r.value === undefined) return null;
  const v = r.value;
  return Buffer.from(Array.isArray(v) ? v : Object.values(v)).toString("utf8");
}

// Every connection the webviews made went through the tests' proxy, and
// every one of them was to the loopback relay.
export function checkProxy(world) {
  const allowed = world.proxy.connections.filter((c) => c.allowed);
  assert.ok(allowed.length > 0, "the programs reached the relay through the proxy");
  assert.equal(world.relay.connections(), allowed.length, "every relay connection came through the proxy");
  // The only other address a test build names is its relay-monitor API,
  // which the proxy refuses; connections of a program the test took off the
  // network are dropped too.
  const other = world.proxy.connections.filter((c) => !c.allowed && !c.cut && !(c.host === "127.0.0.1" && c.port === 9));
  assert.deepEqual(other, [], "no connection to anything but the relay");
}
