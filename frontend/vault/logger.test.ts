import { afterEach, describe, expect, it, vi } from "vitest";
import { logger } from "./logger";

afterEach(() => {
  logger.disable();
  vi.restoreAllMocks();
});

describe("logger", () => {
  it("is off at load and writes nothing while off", () => {
    const spies = ["log", "warn", "error"].map((m) => vi.spyOn(console, m as "log").mockImplementation(() => {}));
    expect(logger.isEnabled()).toBe(false);
    logger.log("[NostrService] hello");
    logger.warn("[NostrService] hello");
    logger.error("[NostrService] hello", new Error("x"));
    for (const spy of spies) expect(spy).not.toHaveBeenCalled();
  });

  it.each([
    ["log", "log"],
    ["warn", "warn"],
    ["error", "error"],
  ] as const)("%s writes a stamped entry at its level when on", (method, sink) => {
    const spy = vi.spyOn(console, sink).mockImplementation(() => {});
    const obj = { a: 1 };
    const err = new Error("boom");
    logger.enable();
    expect(logger.isEnabled()).toBe(true);
    logger[method]("[MessageSync] text", 42, obj, err);
    expect(spy).toHaveBeenCalledTimes(1);
    const [stamp, ...rest] = spy.mock.calls[0];
    expect(stamp).toMatch(/^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\]$/);
    expect((stamp as string).length).toBe(26);
    expect(rest[0]).toBe("[MessageSync] text");
    expect(rest[1]).toBe(42);
    expect(rest[2]).toBe(obj);
    expect(rest[3]).toBe(err);
    logger.disable();
    logger[method]("again");
    expect(spy).toHaveBeenCalledTimes(1);
  });

  it("never throws, even when the console does", () => {
    vi.spyOn(console, "log").mockImplementation(() => {
      throw new Error("console broken");
    });
    logger.enable();
    expect(() => logger.log("x")).not.toThrow();
  });
});
