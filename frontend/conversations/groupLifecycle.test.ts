import { describe, expect, it } from "vitest";
import { groupCreator, leftOut, opensGroup, welcomeOrder, welcomeVerdict, type LifecycleDb } from "./groupLifecycle";

const A = "a".repeat(64);
const B = "b".repeat(64);
const C = "c".repeat(64);
const ME = "e".repeat(64);

function rows(list: [string, "admin" | "member"][]): LifecycleDb {
  return {
    getGroupMemberPubkeys: async () => list.map(([k]) => k),
    isGroupAdmin: async (_g, key) => list.some(([k, role]) => k === key.toLowerCase() && role === "admin"),
  };
}

describe("the creator of a group conversation", () => {
  it.each([
    ["this side, holding the admin row", rows([[ME, "admin"], [A, "member"]]), ME],
    ["the first listed member, whoever wrote first", rows([[A, "member"], [B, "admin"], [ME, "member"]]), A],
    ["the admin row when a list names this side first", rows([[ME, "member"], [B, "admin"], [A, "member"]]), B],
    ["nobody without member rows", rows([]), undefined],
  ])("%s", async (_name, db, creator) => {
    expect(await groupCreator(db, "g", ME.toUpperCase())).toBe(creator);
  });
});

describe("a Welcome for a group conversation", () => {
  it.each([
    [A, B, "not-creator"],
    [A, A.toUpperCase(), "take"],
    [ME, A, "own-group"],
    [undefined, A, "not-creator"],
  ] as const)("creator %s, from %s: %s", (creator, sender, verdict) => {
    expect(welcomeVerdict(creator, ME, sender)).toBe(verdict);
  });

  it("opens a conversation only for a group of three or more that its sender made and that holds this side", () => {
    expect(opensGroup([A, B, ME], A, ME)).toBe(true);
    expect(opensGroup([A, ME], A, ME)).toBe(false);
    expect(opensGroup([B, A, ME], A, ME)).toBe(false);
    expect(opensGroup([A, B, C], A, ME)).toBe(false);
  });
});

describe("a re-creation", () => {
  it("leaves out, by identity, every current member it would not hold", () => {
    expect(leftOut([ME, A, B], ME, [B, A])).toEqual([]);
    expect(leftOut([ME, A, B], ME, [C, A])).toEqual([B]);
    // As many members, another one: still one left out.
    expect(leftOut([ME, A, B], ME, [A, C])).toEqual([B]);
  });

  it.each([
    ["the requester new to the group goes last", [C, A, B], [ME, A, B], [A, B, C]],
    ["every recipient new: as listed", [C, A], [ME], [C, A]],
    ["no group held: as listed", [C, A], [], [C, A]],
    ["identities compared in any case", [C, A.toUpperCase()], [ME, A], [A.toUpperCase(), C]],
  ])("sends its Welcomes to the current members first: %s", (_name, recipients, current, order) => {
    expect(welcomeOrder(recipients.map((key) => ({ key })), current).map((r) => r.key)).toEqual(order);
  });
});
