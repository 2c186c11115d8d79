// Key-value stores the engine keeps its records in.

/**
 * A replaceable key-value store of texts: page storage until the vault is
 * open, then the vault's records. Each operation may complete later.
 */
export interface StorageBackend {
  getItem(key: string): string | null | undefined | Promise<string | null | undefined>;
  setItem(key: string, value: string): void | Promise<void>;
  /**
   * Sets the records in order, as one write where the store has such writes.
   * A store that keeps its writes in order may call `handedOver` once it
   * holds the records and their write: a write given to it from then on
   * lands after this one (or with it), never before.
   */
  setItems?(records: ReadonlyArray<[string, string]>, handedOver?: () => void): Promise<void>;
  removeItem(key: string): void | Promise<void>;
}

/** What the engine uses of the page's storage (localStorage). */
export interface PageStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

/** A storage backend over page storage; its operations complete at once. */
export function pageStorageBackend(storage: PageStorage): StorageBackend {
  return {
    getItem: (key) => storage.getItem(key),
    setItem: (key, value) => storage.setItem(key, value),
    removeItem: (key) => storage.removeItem(key),
  };
}

/** A Storage-like map for runtimes without page storage (and for tests). */
export class MemoryStorage implements PageStorage {
  private readonly items = new Map<string, string>();
  get length(): number {
    return this.items.size;
  }
  key(index: number): string | null {
    return [...this.items.keys()][index] ?? null;
  }
  getItem(key: string): string | null {
    return this.items.has(key) ? (this.items.get(key) as string) : null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, String(value));
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
  clear(): void {
    this.items.clear();
  }
}
