// Tables looked up by text that comes from outside (a cloud's status, a tool's name): only
// the table's own entries count, never what every object inherits ("constructor",
// "toString", "__proto__").
export function ownEntry<T>(table: Readonly<Record<string, T>>, key: string): T | undefined {
  return Object.hasOwn(table, key) ? table[key] : undefined;
}
