// The MLS engine in the program's webview: the main script imports the
// loader beside itself, the loader fetches the compiled module from the
// embedded table as application/wasm, both run under the page's policy, and
// two engines of the page carry one message each way through a group.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { launch } from "./lib/harness.mjs";

let app;
let assets;

before(async () => {
  app = await launch("mls");
  await app.ready();
});

after(async () => {
  await app?.stop();
});

// Fetches a path of the page's origin from inside the page.
function fetchInPage(path) {
  return app.session.executeAsync(
    `const done = arguments[arguments.length - 1];
     fetch(arguments[0]).then(async (r) => {
       const bytes = new Uint8Array(await r.arrayBuffer());
       let bin = "";
       for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
       done({ url: r.url, status: r.status, type: r.headers.get("content-type"),
              csp: r.headers.get("content-security-policy"), body: btoa(bin) });
     }, (e) => done({ error: String(e) }));`,
    [path],
  ).then((r) => {
    if (r.error) throw new Error(`${path}: ${r.error}`);
    return { ...r, body: Buffer.from(r.body, "base64") };
  });
}

const sha256 = (bytes) => `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;

test("the main script imports the loader beside itself; the loader names the module", async () => {
  const main = await app.session.execute("return document.querySelector('script[type=module]').getAttribute('src')");
  assert.match(main, /^\/assets\/index-[A-Za-z0-9_-]{8}\.js$/);
  const mainAnswer = await fetchInPage(main);
  const loaderRef = mainAnswer.body.toString("utf8").match(/"\.\/(mls_wasm-[A-Za-z0-9_-]{8}\.js)"/);
  assert.ok(loaderRef, "the main script imports ./mls_wasm-<tag>.js");
  const loader = `/assets/${loaderRef[1]}`;
  const loaderAnswer = await fetchInPage(loader);
  const wasmRef = loaderAnswer.body.toString("utf8").match(/"(\/assets\/mls_wasm_bg-[A-Za-z0-9_-]{8}\.wasm)"/);
  assert.ok(wasmRef, "the loader fetches /assets/mls_wasm_bg-<tag>.wasm");
  assets = { main, mainAnswer, loader, loaderAnswer, wasm: wasmRef[1] };
  for (const a of [mainAnswer, loaderAnswer]) {
    assert.equal(a.status, 200);
    assert.equal(a.type, "text/javascript");
    assert.equal(a.csp, null);
  }
});

test("the compiled module is served from the table as application/wasm", async () => {
  assert.ok(assets, "needs the asset names");
  const wasm = await fetchInPage(assets.wasm);
  assert.equal(wasm.status, 200);
  assert.equal(wasm.type, "application/wasm");
  assert.equal(wasm.csp, null);
  assert.deepEqual([...wasm.body.subarray(0, 8)], [0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00]);
});

test("the page's policy admits both scripts by hash and the module's compilation", async () => {
  assert.ok(assets, "needs the asset names");
  const page = await fetchInPage("/");
  const directives = new Map(
    page.csp.split(";").map((d) => d.trim().split(/\s+/)).map(([name, ...sources]) => [name, sources]),
  );
  const scriptSrc = directives.get("script-src");
  assert.ok(scriptSrc, page.csp);
  for (const source of ["'self'", "'wasm-unsafe-eval'", sha256(assets.mainAnswer.body), sha256(assets.loaderAnswer.body)]) {
    assert.ok(scriptSrc.includes(source), `${source} in ${scriptSrc.join(" ")}`);
  }
  assert.ok(!scriptSrc.includes("'unsafe-eval'"), scriptSrc.join(" "));
  assert.ok(!scriptSrc.includes("'unsafe-inline'"), scriptSrc.join(" "));
});

test("two engines of the page create, add, join and exchange a message each way", async () => {
  assert.ok(assets, "needs the asset names");
  const r = await app.session.executeAsync(
    `const done = arguments[arguments.length - 1];
     const [groupId, toBob, toAlice] = arguments;
     const violations = [];
     document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
     (async () => {
       const access = window.__ZELVOR_AUTOMATION__;
       if (!access) throw new Error("no engines offered to the automation");
       const [alice, bob] = [await access.instantiateMls(), await access.instantiateMls()];
       const id = (c) => new Uint8Array(32).fill(c);
       const out = { offered: Object.keys(access) };
       out.init = [alice.init_mls(id(0xa1)), bob.init_mls(id(0xb2))];
       const kp = bob.generate_key_package();
       out.kpOk = kp.success;
       out.created = alice.create_group(groupId);
       const added = alice.add_member(groupId, kp.data);
       out.added = { success: added.success, error: added.error, keys: added.success ? Object.keys(JSON.parse(added.data)) : [] };
       const { welcome } = JSON.parse(added.data);
       out.joined = bob.process_welcome(groupId, welcome);
       const c1 = alice.encrypt_message(groupId, toBob);
       out.c1 = { success: c1.success, plainVisible: atob(c1.data).includes(toBob.slice(0, 5)) };
       out.atBob = bob.decrypt_message(groupId, c1.data);
       const c2 = bob.encrypt_message(groupId, toAlice);
       out.atAlice = alice.decrypt_message(groupId, c2.data);
       out.replay = bob.decrypt_message(groupId, c1.data).success;
       out.state = [alice, bob].map((e) => [e.get_group_epoch(groupId).data, e.get_group_member_count(groupId).data]);
       const third = await access.instantiateMls();
       out.third = [third.is_initialized(), third.has_group(groupId)];
       out.violations = violations;
       done(JSON.stringify(out));
     })().catch((e) => done(JSON.stringify({ error: String(e && e.stack || e), violations })));`,
    ["3f2a6c1e-9b7d-4e2f-8a1b-5c6d7e8f9a0b", "Hello, Bob — 👋 über", "Hi Alice ✓"],
  );
  const out = JSON.parse(r);
  assert.equal(out.error, undefined, `${out.error}\n--- program output ---\n${app.output()}`);
  // The page's own engine is not handed out, only fresh ones.
  assert.deepEqual(out.offered, ["instantiateMls"]);
  const ack = (data) => ({ success: true, data });
  assert.deepEqual(out.init, [ack("MLS initialized successfully"), ack("MLS initialized successfully")]);
  assert.equal(out.kpOk, true);
  assert.deepEqual(out.created, ack("Group '3f2a6c1e-9b7d-4e2f-8a1b-5c6d7e8f9a0b' created"));
  assert.deepEqual(out.added, { success: true, keys: ["welcome", "commit"] });
  assert.deepEqual(out.joined, ack("Joined group '3f2a6c1e-9b7d-4e2f-8a1b-5c6d7e8f9a0b'"));
  assert.deepEqual(out.c1, { success: true, plainVisible: false });
  // A decryption also names its sender (the hex of that member's credential
  // identity) and where the message stands: the epoch and the sender's generation.
  const read = (data, sender) => ({ ...ack(data), sender, epoch: 1, generation: 0 });
  assert.deepEqual(out.atBob, read("Hello, Bob — 👋 über", "a1".repeat(32)));
  assert.deepEqual(out.atAlice, read("Hi Alice ✓", "b2".repeat(32)));
  assert.equal(out.replay, false, "a message decrypts once");
  assert.deepEqual(out.state, [["1", "2"], ["1", "2"]]);
  assert.deepEqual(out.third, [false, false]);
  assert.deepEqual(out.violations, []);
});

// Failures thrown deep in the engine (a failed tag check inside the cipher,
// a state that does not parse) come back to the page as answers with their
// own error texts, and the engine goes on working after them.
test("a damaged message and a damaged state fail with their own errors; the engine goes on", async () => {
  const r = await app.session.executeAsync(
    `const done = arguments[arguments.length - 1];
     (async () => {
       const access = window.__ZELVOR_AUTOMATION__;
       const [alice, bob] = [await access.instantiateMls(), await access.instantiateMls()];
       alice.init_mls(new Uint8Array(32).fill(0xa1));
       bob.init_mls(new Uint8Array(32).fill(0xb2));
       alice.create_group("g");
       const { welcome } = JSON.parse(alice.add_member("g", bob.generate_key_package().data).data);
       bob.process_welcome("g", welcome);
       const out = { tampered: [], genuine: [] };
       for (let i = 0; i < 40; i++) {
         const genuine = alice.encrypt_message("g", "m" + i).data;
         const bytes = Uint8Array.from(atob(genuine), (c) => c.charCodeAt(0));
         bytes[bytes.length - 1] ^= 1;
         out.tampered.push(bob.decrypt_message("g", btoa(String.fromCharCode(...bytes))).error);
         out.genuine.push(bob.decrypt_message("g", genuine).data);
       }
       const snapshot = alice.save_state().data;
       const fresh = await access.instantiateMls();
       out.cut = fresh.load_state(snapshot.slice(0, snapshot.length - 1));
       out.afterCut = [fresh.is_initialized(), fresh.load_state(snapshot).success, fresh.has_group("g")];
       done(JSON.stringify(out));
     })().catch((e) => done(JSON.stringify({ error: String(e && e.stack || e) })));`,
    [],
  );
  const out = JSON.parse(r);
  assert.equal(out.error, undefined, out.error);
  assert.deepEqual(new Set(out.tampered), new Set(["Failed to parse message: ValidationError(UnableToDecrypt(AeadError))"]));
  assert.deepEqual(out.genuine, Array.from({ length: 40 }, (_, i) => "m" + i));
  assert.equal(out.cut.success, false);
  assert.match(out.cut.error, /^Invalid JSON: Error\("EOF while parsing/);
  assert.deepEqual(out.afterCut, [false, true, true]);
});

test("altered saved states read in the page's engine as the reading rules answer them: a fault at its column, spacing read through", async () => {
  const r = await app.session.executeAsync(
    `const done = arguments[arguments.length - 1];
     (async () => {
       const access = window.__ZELVOR_AUTOMATION__;
       const [alice, bob] = [await access.instantiateMls(), await access.instantiateMls()];
       alice.init_mls(new Uint8Array(32).fill(0xa1));
       bob.init_mls(new Uint8Array(32).fill(0xb2));
       for (let i = 0; i < 3; i++) alice.generate_key_package();
       alice.create_group("g");
       alice.add_member("g", bob.generate_key_package().data);
       const snapshot = alice.save_state().data;
       // Byte arrays of the snapshot with their elements: the first, the
       // 1,024th and 1,025th (where the reader's runs end) and the last.
       const places = [];
       for (let open = snapshot.indexOf("["); open >= 0; open = snapshot.indexOf("[", open + 1)) {
         if (!/[0-9]/.test(snapshot[open + 1])) continue;
         const starts = [];
         let i = open + 1;
         for (;;) {
           starts.push(i);
           while (/[0-9]/.test(snapshot[i])) i++;
           if (snapshot[i] !== ",") break;
           i++;
         }
         for (const k of new Set([0, 1023, 1024, starts.length - 1])) if (k < starts.length) places.push(starts[k]);
       }
       const fresh = await access.instantiateMls();
       const out = [];
       for (const at of places) {
         let end = at;
         while (/[0-9]/.test(snapshot[end])) end++;
         const before = snapshot.slice(0, at), elem = snapshot.slice(at, end), after = snapshot.slice(end);
         out.push({ at, elem, next: after[0],
           big: fresh.load_state(before + "256" + after),
           zero: fresh.load_state(before + "0" + elem + after),
           spaced: fresh.load_state(before + " " + elem + " " + after),
           comma: after[0] === "," ? fresh.load_state(before + elem + ",," + after.slice(1)) : null });
       }
       out.push({ afterAll: [fresh.load_state(snapshot).success, fresh.has_group("g")] });
       done(JSON.stringify({ out, places: places.length }));
     })().catch((e) => done(JSON.stringify({ error: String(e && e.stack || e) })));`,
    [],
  );
  const { out, places, error } = JSON.parse(r);
  assert.equal(error, undefined, error);
  assert.ok(places >= 12, `${places} places`);
  const fault = (message, column) => ({ success: false, error: `Invalid JSON: Error("${message}", line: 1, column: ${column})` });
  for (const p of out.slice(0, -1)) {
    const where = `element ${p.elem} at ${p.at}`;
    assert.deepEqual(p.big, fault("invalid value: integer `256`, expected u8", p.at + 1), where);
    assert.deepEqual(p.zero, fault("invalid number", p.at + 2), where);
    assert.equal(p.spaced.success, true, where);
    if (p.comma) assert.deepEqual(p.comma, fault("expected value", p.at + p.elem.length + 2), where);
  }
  assert.deepEqual(out.at(-1).afterAll, [true, true]);
});
