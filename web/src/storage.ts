// What the page keeps on this computer between runs, all in the webview's local storage.
// Every feature reads and writes it through here. Keys and stored formats never change
// under a person's feet: what an earlier version kept must still load.

/** The part of local storage the page uses; tests pass `memoryStorage()`. */
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** The window's local storage, or memory where the page may not use it. */
export function browserStorage(): KeyValueStorage {
  try {
    if (typeof localStorage !== "undefined") return localStorage;
  } catch {
    // A page without storage access falls through to memory.
  }
  return memoryStorage();
}

export function memoryStorage(): KeyValueStorage {
  const values = new Map<string, string>();
  return {
    getItem: (key) => values.get(key) ?? null,
    setItem: (key, value) => void values.set(key, value),
  };
}

/** The text kept under `key`, or null when there is none or the storage cannot be read. */
export function readText(key: string, storage: KeyValueStorage = browserStorage()): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

/** Keeps `value` under `key`; false when the storage refused it (full or disabled). */
export function writeText(key: string, value: string, storage: KeyValueStorage = browserStorage()): boolean {
  try {
    storage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

/** The value of stored JSON text: undefined when nothing is stored or the text does not parse. */
export function parseStored(text: string | null | undefined): unknown {
  if (!text) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export const readJson = (key: string, storage?: KeyValueStorage): unknown => parseStored(readText(key, storage));

export const writeJson = (key: string, value: unknown, storage?: KeyValueStorage): boolean =>
  writeText(key, JSON.stringify(value), storage);
