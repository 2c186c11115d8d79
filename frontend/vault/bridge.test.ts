import { afterEach, describe, expect, it } from "vitest";
import { invoke, isShellRuntime, listen, type HostEvent } from "./bridge";

// A stand-in for the program's injected bridge, holding its listeners the
// way the host does.
function installBridge() {
  const handlers = new Map<number, (e: HostEvent<unknown>) => void>();
  const calls: Array<[string, unknown]> = [];
  let next = 1;
  const bridge = {
    invoke: (cmd: string, args?: unknown) => {
      calls.push([cmd, args]);
      return cmd === "fails" ? Promise.reject("Command fails not found") : Promise.resolve({ cmd, args });
    },
    listen: (_event: string, h: (e: HostEvent<unknown>) => void) => {
      const id = next++;
      handlers.set(id, h);
      return Promise.resolve(id);
    },
    unlisten: (_event: string, id: number) => {
      handlers.delete(id);
      return Promise.resolve(null);
    },
  };
  (globalThis as { window?: unknown }).window = { __ZELVOR_IPC__: bridge };
  return { handlers, calls };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("bridge", () => {
  it("is absent outside the program", async () => {
    expect(isShellRuntime()).toBe(false);
    await expect(invoke("greet")).rejects.toBe("not running inside the Zelvor program");
  });

  it("passes commands and errors through", async () => {
    const { calls } = installBridge();
    expect(isShellRuntime()).toBe(true);
    await expect(invoke("db_get_user", { id: "x" })).resolves.toEqual({ cmd: "db_get_user", args: { id: "x" } });
    await expect(invoke("get_effective_data_dir")).resolves.toEqual({ cmd: "get_effective_data_dir", args: {} });
    await expect(invoke("fails")).rejects.toBe("Command fails not found");
    expect(calls.map((c) => c[0])).toEqual(["db_get_user", "get_effective_data_dir", "fails"]);
  });

  it("delivers events until the listener is removed", async () => {
    const { handlers } = installBridge();
    const got: unknown[] = [];
    const stop = await listen<boolean>("tor-ready", (e) => got.push(e.payload));
    const [h] = [...handlers.values()];
    h({ event: "tor-ready", id: 1, payload: true });
    stop();
    stop();
    h({ event: "tor-ready", id: 1, payload: false });
    expect(got).toEqual([true]);
    expect(handlers.size).toBe(0);
  });
});
