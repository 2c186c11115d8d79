// The page's way to the host: typed wrappers over the bridge that the
// program injects into every page (window.__ZELVOR_IPC__).

export interface HostEvent<T> {
  event: string;
  id: number;
  payload: T;
}

// `binary`: the call takes the bridge's binary route even without bytes in
// its arguments, so that an answer of bytes arrives as a Uint8Array (a vault
// record). Bytes among the arguments always go that way, as they are.
export interface InvokeOptions {
  binary?: boolean;
}

interface ZelvorIpc {
  invoke(cmd: string, args?: unknown, options?: InvokeOptions): Promise<unknown>;
  listen(event: string, handler: (e: HostEvent<unknown>) => void): Promise<number>;
  unlisten(event: string, eventId: number): Promise<null>;
}

declare global {
  interface Window {
    __ZELVOR_IPC__?: ZelvorIpc;
  }
}

function ipc(): ZelvorIpc {
  const bridge = typeof window !== "undefined" ? window.__ZELVOR_IPC__ : undefined;
  if (!bridge) throw new Error("not running inside the Zelvor program");
  return bridge;
}

// True when the page runs in the program's own window and can reach the host.
export function isShellRuntime(): boolean {
  return typeof window !== "undefined" && !!window.__ZELVOR_IPC__;
}

// Calls a host command ("db_init") or a plugin command ("plugin:path|join").
// Resolves with the answer; rejects with the host's error value (for host
// commands always a text).
export function invoke<T>(
  cmd: string,
  args?: Record<string, unknown> | Uint8Array | ArrayBuffer,
  options?: InvokeOptions,
): Promise<T> {
  try {
    return (options ? ipc().invoke(cmd, args ?? {}, options) : ipc().invoke(cmd, args ?? {})) as Promise<T>;
  } catch (e) {
    return Promise.reject(e instanceof Error ? e.message : String(e));
  }
}

// Registers a handler for a host event; it receives only events emitted
// while it is registered. Resolves with the operation that removes it.
export async function listen<T>(event: string, cb: (e: HostEvent<T>) => void): Promise<() => void> {
  const bridge = ipc();
  let active = true;
  const eventId = await bridge.listen(event, (e) => {
    if (active) cb(e as HostEvent<T>);
  });
  return () => {
    if (!active) return;
    active = false;
    bridge.unlisten(event, eventId).catch(() => undefined);
  };
}

// What the front-end's services need of the host: command calls and event
// listening. The program passes `pageHost`; tests pass a double.
export interface HostBridge {
  invoke<T>(cmd: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<T>;
  listen<T>(event: string, cb: (e: HostEvent<T>) => void): Promise<() => void>;
}

export const pageHost: HostBridge = { invoke, listen };
