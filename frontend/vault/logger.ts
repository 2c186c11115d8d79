// The front-end's one diagnostic logger. Output is off at page load; a
// diagnostic build turns it on with `logger.enable()`. Every entry starts with
// the bracketed UTC time; callers put their module tag ("[NostrService] ...")
// at the start of their first item.

let enabled = false;

function stamp(): string {
  return "[" + new Date().toISOString() + "]";
}

function write(sink: (...items: unknown[]) => void, items: unknown[]): void {
  if (!enabled) return;
  try {
    sink(stamp(), ...items);
  } catch {
    // The logger never throws.
  }
}

export interface Logger {
  enable(): void;
  disable(): void;
  isEnabled(): boolean;
  log(...items: unknown[]): void;
  warn(...items: unknown[]): void;
  error(...items: unknown[]): void;
}

export const logger: Logger = {
  enable() {
    enabled = true;
  },
  disable() {
    enabled = false;
  },
  isEnabled() {
    return enabled;
  },
  log(...items: unknown[]) {
    write((...a) => console.log(...a), items);
  },
  warn(...items: unknown[]) {
    write((...a) => console.warn(...a), items);
  },
  error(...items: unknown[]) {
    write((...a) => console.error(...a), items);
  },
};
