// Host commands called by the page through the real bridge: the data
// directory, the PIN flag, the encrypted database and the answers for bad
// arguments and unknown names. A second run on the same data directory reads
// back what the first one stored.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch } from "./lib/harness.mjs";

// A data directory of the test's own, so that it outlives one program run.
const dataDir = join(mkdtempSync(join(tmpdir(), "zelvor-gui-store-")), "nested", "data");
const dbKey = "8f1c2e3d4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";
const alice = { publicKey: "a".repeat(63) + "1", name: "Alice \"A\" ✓", picture: null };
let app;

before(async () => {
  app = await launch("commands", { env: { ZELVOR_DATA_DIR: dataDir } });
  await app.ready();
});

after(async () => {
  await app?.stop();
  rmSync(join(dataDir, "..", ".."), { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

// The answer crosses WebDriver as JSON text made in the page, since the
// driver does not keep the order of an object's keys.
async function invoke(cmd, args = {}) {
  const text = await app.session.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.__ZELVOR_IPC__.invoke(arguments[0], arguments[1]).then(
       (value) => done(JSON.stringify({ ok: true, value })),
       (error) => done(JSON.stringify({ ok: false, error })));`,
    [cmd, args],
  );
  return JSON.parse(text);
}
const ok = (value) => ({ ok: true, value });
const fail = (error) => ({ ok: false, error });

test("the data directory is the one the environment names, created with its missing parents", async () => {
  assert.deepEqual(await invoke("get_effective_data_dir"), ok(dataDir));
  assert.ok(existsSync(dataDir));
  assert.deepEqual(await invoke("vault_file_exists"), ok(false));
});

test("the PIN flag file appears holding 1 and goes again", async () => {
  const flag = join(dataDir, "zelvor.pin");
  assert.deepEqual(await invoke("pin_flag_exists"), ok(false));
  for (let i = 0; i < 2; i++) {
    assert.deepEqual(await invoke("set_pin_flag", { enabled: true }), ok(null));
    assert.equal(readFileSync(flag, "latin1"), "1");
  }
  assert.deepEqual(await invoke("pin_flag_exists"), ok(true));
  for (let i = 0; i < 2; i++) {
    assert.deepEqual(await invoke("set_pin_flag", { enabled: false }), ok(null));
    assert.equal(existsSync(flag), false);
  }
  assert.deepEqual(await invoke("pin_flag_exists"), ok(false));
});

test("database commands before db_init fail and create nothing", async () => {
  for (const [cmd, args] of [
    ["db_get_all_users", {}],
    ["db_create_user", { publicKey: alice.publicKey, name: null, picture: null }],
    ["db_get_groups_with_last_message", {}],
  ]) {
    assert.deepEqual(await invoke(cmd, args), fail("Database not initialized"), cmd);
  }
  assert.equal(existsSync(join(dataDir, "zelvor.db")), false);
});

test("arguments are checked by key and kind before any body runs", async () => {
  const cases = [
    ["db_create_group", { name: "team", recipientPubkey: null }, "isGroup", "command db_create_group missing required key isGroup"],
    ["set_pin_flag", { enabled: 1 }, "enabled", "invalid type: integer `1`, expected a boolean"],
    ["set_pin_flag", { enabled: "true" }, "enabled", 'invalid type: string "true", expected a boolean'],
    ["db_init", { encryptionKey: null }, "encryptionKey", "invalid type: null, expected a string"],
    ["db_get_user", { ID: "x" }, "id", "command db_get_user missing required key id"],
    ["db_create_message", { content: "x", authorId: "a", groupId: "g", status: "sent", kind: 1.5 }, "kind",
      "invalid type: floating point `1.5`, expected i64"],
  ];
  for (const [cmd, args, key, reason] of cases) {
    assert.deepEqual(
      await invoke(cmd, args),
      fail(`invalid args \`${key}\` for command \`${cmd}\`: ${reason}`),
      `${cmd} ${JSON.stringify(args)}`,
    );
  }
  // The refused set_pin_flag calls left no flag behind.
  assert.equal(existsSync(join(dataDir, "zelvor.pin")), false);
});

test("names outside the command table are not found, exactly as sent", async () => {
  for (const name of ["no_such_command", "DB_INIT", "db_init ", "db_get_all_user", "db_"]) {
    assert.deepEqual(await invoke(name, {}), fail(`Command ${name} not found`), JSON.stringify(name));
  }
});

let stored;

test("db_init opens an encrypted database; a created user comes back as its record", async () => {
  assert.deepEqual(await invoke("db_init", { encryptionKey: dbKey }), ok(null));
  const db = join(dataDir, "zelvor.db");
  assert.ok(existsSync(db));
  assert.ok(app.output().split("\n").includes(`[DB] Encrypted database initialized at ${db}`), app.output());
  assert.ok(!app.output().includes(dbKey), "the key is never printed");

  const before = Date.now();
  const created = await invoke("db_create_user", alice);
  assert.equal(created.ok, true, JSON.stringify(created));
  stored = created.value;
  assert.deepEqual(Object.keys(stored), ["id", "public_key", "name", "picture", "created_at"]);
  assert.match(stored.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(stored.public_key, alice.publicKey);
  assert.equal(stored.name, alice.name);
  assert.equal(stored.picture, null);
  assert.equal(typeof stored.created_at, "number");
  assert.ok(stored.created_at >= before - 60000 && stored.created_at <= Date.now() + 60000, String(stored.created_at));

  assert.deepEqual(await invoke("db_get_all_users"), ok([stored]));
  assert.deepEqual(await invoke("db_get_user_by_pubkey", { publicKey: alice.publicKey }), ok(stored));
  assert.deepEqual(await invoke("db_get_user", { id: "no-such-id" }), ok(null));

  // The file is SQLCipher's, not plain SQLite: no readable header, and no
  // stored text in the clear.
  const bytes = readFileSync(db);
  assert.notEqual(bytes.subarray(0, 16).toString("latin1"), "SQLite format 3\0");
  for (const f of ["zelvor.db", "zelvor.db-wal"].filter((f) => existsSync(join(dataDir, f)))) {
    assert.ok(!readFileSync(join(dataDir, f)).includes(Buffer.from(alice.publicKey)), `${f} holds the key in the clear`);
  }
});

// The page's JSON.stringify writes a lone UTF-16 surrogate as "\ud83d";
// such a text reaches the host as U+FFFD (and is stored so), a valid pair
// unchanged. The texts are made in the page, so that nothing on the way
// to it can mend them first.
test("a lone surrogate arrives as U+FFFD, a surrogate pair unchanged", async () => {
  const text = await app.session.executeAsync(
    `const done = arguments[arguments.length - 1];
     const ipc = window.__ZELVOR_IPC__;
     const s = (...units) => String.fromCharCode(...units);
     const names = [s(0x61, 0xd83d, 0x62), s(0xde00), s(0x61, 0xd83d), s(0xd83d, 0xde00), s(0xd83d, 0xd83d, 0xde00)];
     const settle = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
     (async () => {
       const greetings = [];
       for (const name of names) greetings.push(await settle(ipc.invoke("greet", { name })));
       const created = await settle(ipc.invoke("db_create_group", { name: names[0], recipientPubkey: null, isGroup: true }));
       const read = created.ok ? await settle(ipc.invoke("db_get_group", { id: created.value.id })) : created;
       done(JSON.stringify({ greetings, created, read }));
     })().catch((e) => done(JSON.stringify({ error: String(e) })));`,
  );
  const r = JSON.parse(text);
  const greeting = (name) => ok(`Hello, ${name}! Zelvor's host greets you.`);
  assert.deepEqual(r.greetings, [
    greeting("a\ufffdb"),
    greeting("\ufffd"),
    greeting("a\ufffd"),
    greeting("\u{1f600}"),
    greeting("\ufffd\u{1f600}"),
  ]);
  assert.equal(r.created.ok, true, text);
  assert.equal(r.created.value.name, "a\ufffdb");
  assert.deepEqual(r.read, ok(r.created.value));
});

test("another run on the same data directory reads the stored user with the same key", async () => {
  assert.ok(stored, "needs the user of the previous test");
  await app.stop();
  app = await launch("commands-again", { env: { ZELVOR_DATA_DIR: dataDir } });
  await app.ready();
  assert.deepEqual(await invoke("db_get_all_users"), fail("Database not initialized"));
  assert.deepEqual(await invoke("db_init", { encryptionKey: dbKey }), ok(null));
  assert.deepEqual(await invoke("db_get_all_users"), ok([stored]));
});
