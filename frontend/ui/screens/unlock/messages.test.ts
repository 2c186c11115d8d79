import { describe, expect, it } from "vitest";

import { wrongPinMessage } from "./messages";

describe("wrong PIN message", () => {
  it.each([
    [1, "Incorrect PIN. Please try again."],
    [2, "Incorrect PIN. Please try again."],
    [3, "Incorrect PIN. 3 failed attempts. Please verify your PIN carefully."],
    [4, "Incorrect PIN. 4 failed attempts. Please verify your PIN carefully."],
    [10, "Incorrect PIN. 10 failed attempts. Please verify your PIN carefully."],
    [11, "Incorrect PIN. 11 failed attempts. Please verify your PIN carefully."],
  ])("after %i failures", (n, text) => {
    expect(wrongPinMessage(n)).toBe(text);
  });
});
