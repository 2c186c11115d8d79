import { describe, expect, it } from "vitest";
import { reportingStorage } from "../ui/services";
import { MemoryStorage } from "./storage";
import { StorageProblems } from "./storageProblems";

const NO_SPACE = "cannot write the vault file: No space left on device";

/** Vault records whose saves are refused while `full.now` holds. */
function vaultOnDisk(problems: StorageProblems) {
  const full = { now: false };
  const inner = new MemoryStorage();
  const store = reportingStorage(
    {
      getItem: async (k) => inner.getItem(k),
      async setItem(k, v) {
        if (full.now) throw NO_SPACE;
        inner.setItem(k, v);
      },
      async setItems(records) {
        if (full.now) throw NO_SPACE;
        for (const [k, v] of records) inner.setItem(k, v);
      },
      removeItem: async (k) => inner.removeItem(k),
    },
    problems,
  );
  return { full, store };
}

const lines = (p: StorageProblems) => p.list().map((x) => x.kind);

describe("the disk-full line", () => {
  it("stays while the vault file cannot be saved, whatever database writes go through, and goes with the next save that does", async () => {
    const problems = new StorageProblems();
    problems.setFolder("/home/a/.local/share/zelvor");
    const { full, store } = vaultOnDisk(problems);
    full.now = true;
    await expect(store.setItem("zelvor_mls_state", "x")).rejects.toBe(NO_SPACE);
    expect(problems.list()).toEqual([{ kind: "disk-full", text: expect.stringContaining("/home/a/.local/share/zelvor") }]);
    // A message row fits in the database's own pages while the vault's whole file does not.
    problems.spaceAgain("database");
    expect(lines(problems)).toEqual(["disk-full"]);
    full.now = false;
    await store.setItem("zelvor_mls_state", "y");
    expect(lines(problems)).toEqual([]);
  });

  it("a save of several records together counts as the vault's: a database write alone does not take the line away", async () => {
    const problems = new StorageProblems();
    const { full, store } = vaultOnDisk(problems);
    full.now = true;
    await expect(store.setItems!([["zelvor_mls_state", "x"], ["zelvor_outbox", "y"]])).rejects.toBe(NO_SPACE);
    problems.spaceAgain("database");
    expect(lines(problems)).toEqual(["disk-full"]);
    full.now = false;
    await store.setItems!([["zelvor_mls_state", "x"], ["zelvor_outbox", "y"]]);
    expect(lines(problems)).toEqual([]);
  });

  it("a refused database write and a refused vault save: the line goes once both wrote again", async () => {
    const problems = new StorageProblems();
    const { full, store } = vaultOnDisk(problems);
    expect(problems.noteFailure("database or disk is full")).toBe(true);
    full.now = true;
    await expect(store.setItem("k", "v")).rejects.toBe(NO_SPACE);
    full.now = false;
    await store.setItem("k", "v");
    expect(lines(problems)).toEqual(["disk-full"]);
    problems.spaceAgain();
    expect(lines(problems)).toEqual([]);
  });
});
