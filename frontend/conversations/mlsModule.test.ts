import { afterEach, describe, expect, it, vi } from "vitest";
import { instantiateMls, offerEnginesToAutomation } from "./mlsModule";

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("engines offered to a WebDriver session", () => {
  it.each([
    ["no webdriver flag", {}],
    ["webdriver false", { webdriver: false }],
    ["a truthy flag that is not true", { webdriver: "true" }],
  ])("are not offered with %s", (_name, nav) => {
    const win: Record<string, unknown> = {};
    vi.stubGlobal("window", win);
    vi.stubGlobal("navigator", nav);
    offerEnginesToAutomation();
    expect(Object.getOwnPropertyNames(win)).toEqual([]);
  });

  it("offer only fresh engines, fixed for the page's life", () => {
    const win: Record<string, unknown> = {};
    vi.stubGlobal("window", win);
    vi.stubGlobal("navigator", { webdriver: true });
    offerEnginesToAutomation();
    offerEnginesToAutomation();
    const access = win.__ZELVOR_AUTOMATION__ as Record<string, unknown>;
    expect(Object.keys(access)).toEqual(["instantiateMls"]);
    expect(access.instantiateMls).toBe(instantiateMls);
    expect(Object.isFrozen(access)).toBe(true);
    const d = Object.getOwnPropertyDescriptor(win, "__ZELVOR_AUTOMATION__");
    expect(d).toMatchObject({ writable: false, configurable: false, enumerable: false });
  });
});
