import { describe, expect, it } from "vitest";

import { DEFAULT_VAULT_PASSWORD } from "../../../config";
import { FakePageHost, makeTestServices } from "../../../tests/ui-services";
import { resolveStartupState } from "../../app/startup";
import { finalizeIdentity } from "./identity";

const SK = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";
const PK = "b0c1c4b7b4fd0a6e0f0d5d5c3b2e7aa25e8f1e0b5ab30a7a4a0bd6c3d1e2f3a4"; // any 64 hex digits

function initializeDbOf(s: ReturnType<typeof makeTestServices>) {
  return async () => {
    const key = await s.keys.getDbEncryptionKey();
    await s.engine.db.dbInit(key);
  };
}

describe("onboarding finish", () => {
  it("runs the local steps in order and leaves the profile to the background", async () => {
    const s = makeTestServices();
    s.publishFails.value = true;
    await finalizeIdentity(s, initializeDbOf(s), { sk: SK, pk: PK, alias: "Ann" }, "123456");
    const order = s.pageHost.calls.filter((c) =>
      ["plugin:vault|initialize", "set_pin_flag", "db_init", "db_create_user", "plugin:vault|save_store_record"].includes(c),
    );
    expect(order).toEqual([
      "plugin:vault|initialize",
      "set_pin_flag",
      "plugin:vault|save_store_record", // the database key
      "db_init",
      "db_create_user",
      "plugin:vault|save_store_record", // the mark: the profile is not yet published
      "plugin:vault|save_store_record", // the identity key, last
    ]);
    expect(s.pageHost.vault.fileRecords()!.zelvor_profile_unpublished).toBe(JSON.stringify({ name: "Ann" }));
    expect(s.keys.getCurrentPrivateKey()).toBe(SK);
    expect(s.published).toEqual([]);
    s.profile.cancel();
  });

  // Each vault save takes a fresh header (a scrypt run when none is ready):
  // the mark and the key share one save, and that save holds both, so a
  // start never finds the key without the mark.
  it("the mark and the identity key go into the vault file in one save", async () => {
    const s = makeTestServices();
    s.publishFails.value = true;
    const vault = s.pageHost.vault;
    const writes = () => vault.calls.filter((c) => c.cmd === "plugin:vault|save").length;
    let before = 0;
    await finalizeIdentity(
      s,
      async () => {
        await initializeDbOf(s)();
        before = writes();
      },
      { sk: SK, pk: PK, alias: "Ann" },
      "123456",
    );
    expect(writes() - before).toBe(1);
    const records = vault.fileRecords()!;
    expect(records.zelvor_sk).toBe(SK);
    expect(records.zelvor_profile_unpublished).toBe(JSON.stringify({ name: "Ann" }));
    s.profile.cancel();
  });

  it("a refused save of the mark and the key leaves neither, and the next start shows onboarding", async () => {
    const host = new FakePageHost();
    const s = makeTestServices(host);
    s.publishFails.value = true;
    let dbReady = false;
    const id = { sk: SK, pk: PK, alias: "Ann" };
    const run = finalizeIdentity(
      s,
      async () => {
        await initializeDbOf(s)();
        dbReady = true;
        host.vault.failOn("plugin:vault|save", "disk full");
      },
      id,
    );
    await expect(run).rejects.toBeDefined();
    expect(dbReady).toBe(true);
    expect(host.vault.fileRecords()?.zelvor_sk).toBeUndefined();
    expect(host.vault.fileRecords()?.zelvor_profile_unpublished).toBeUndefined();
    const restarted = makeTestServices(new FakePageHost(host.vault));
    const outcome = await resolveStartupState(restarted, initializeDbOf(restarted));
    expect(outcome.state).toBe("ready");
    expect(restarted.keys.getCurrentPrivateKey()).toBe(null);
    s.profile.cancel();
  });

  // The program ends (or a step fails) after each step; the next start must
  // never find a key without its own user row, and never lose a stored key.
  it.each([
    { failing: "set_pin_flag", next: "ready", key: null },
    { failing: "db_init", next: "ready", key: null },
    { failing: "db_create_user", next: "ready", key: null },
  ])("ended at $failing: the next start shows onboarding again", async ({ failing, next, key }) => {
    const host = new FakePageHost();
    const s = makeTestServices(host);
    if (failing === "db_init") host.dbInitError = "disk I/O error";
    else if (failing === "db_create_user") host.failing.set("db_create_user", "database or disk is full");
    else host.vault.failOn(failing, "refused");
    await expect(finalizeIdentity(s, initializeDbOf(s), { sk: SK, pk: PK, alias: "Ann" })).rejects.toBeDefined();

    const restarted = makeTestServices(new FakePageHost(host.vault));
    const outcome = await resolveStartupState(restarted, initializeDbOf(restarted));
    expect(outcome.state).toBe(next);
    expect(restarted.keys.getCurrentPrivateKey()).toBe(key);
  });

  it("a repeated finish after a failure reuses the open vault and completes", async () => {
    const s = makeTestServices();
    s.pageHost.dbInitError = "disk I/O error";
    const id = { sk: SK, pk: PK, alias: "Ann" };
    await expect(finalizeIdentity(s, initializeDbOf(s), id)).rejects.toBeDefined();
    s.pageHost.dbInitError = undefined;
    await finalizeIdentity(s, initializeDbOf(s), id);
    expect(s.pageHost.calls.filter((c) => c === "plugin:vault|initialize").length).toBe(1);
    expect(s.pageHost.vault.files.get(s.pageHost.vault.vaultPath)?.password).toBe(DEFAULT_VAULT_PASSWORD);
    expect(s.pageHost.vault.fileRecords()?.zelvor_sk).toBe(SK);
    s.profile.cancel();
  });

  it("a different PIN on the repeated finish re-keys the open vault under it", async () => {
    const s = makeTestServices();
    s.pageHost.dbInitError = "disk I/O error";
    const id = { sk: SK, pk: PK, alias: "Ann" };
    await expect(finalizeIdentity(s, initializeDbOf(s), id, "111111")).rejects.toBeDefined();
    s.pageHost.dbInitError = undefined;
    await finalizeIdentity(s, initializeDbOf(s), id, "222222");
    expect(s.pageHost.vault.files.get(s.pageHost.vault.vaultPath)?.password).toBe("222222");
    expect(s.pageHost.vault.pinFlag).toBe(true);
    s.profile.cancel();
  });
});
