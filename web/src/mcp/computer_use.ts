// The person's computer-use settings, kept in local storage per person, and the settings
// epoch. The epoch lives in memory only: every change that takes a permission away moves
// it forward, and the host refuses a request that carries an older one, so an action
// already on its way cannot outlive the person's "off". A page that starts again (a
// reload) counts on from above the host's epoch, since the host drops older updates.
import { browserStorage, parseStored, readText, writeText, type KeyValueStorage } from "../storage";
import { Listeners } from "../store";

export interface AllowedTool {
  key: string;
  userUuid: string;
  allowedAt: string;
}

const enabledKey = (person: string) => `computerUse.enabled.${person}`;
const confirmedKey = (person: string) => `computerUse.confirmed.${person}`;
const toolsKey = (person: string) => `computerUse.tools.${person}`;
const usersKey = "computerUse.users";

function parseTools(text: string | null, person: string): AllowedTool[] {
  const value = parseStored(text);
  if (!Array.isArray(value)) return [];
  return value.filter(
    (t): t is AllowedTool =>
      typeof t === "object" && t !== null && typeof t.key === "string" && t.userUuid === person && typeof t.allowedAt === "string",
  );
}

export const callerId = (person: string, key: string): string => `${person}|${key}`;

export class ComputerUseSettings {
  private epochValue = 0;
  private listeners = new Listeners();

  constructor(
    private readonly storage: KeyValueStorage = browserStorage(),
    private readonly now: () => Date = () => new Date(),
  ) {}

  epoch(): number {
    return this.epochValue;
  }

  /** Moves the epoch above the host's, when it is not already; the gate is pushed again. */
  startAbove(hostEpoch: number): void {
    if (!Number.isSafeInteger(hostEpoch) || hostEpoch < this.epochValue) return;
    this.epochValue = hostEpoch + 1;
    this.notify();
  }

  enabled(person: string): boolean {
    return this.get(enabledKey(person)) === "1";
  }

  confirmed(person: string): boolean {
    return this.get(confirmedKey(person)) === "1";
  }

  tools(person: string): AllowedTool[] {
    return parseTools(this.get(toolsKey(person)), person);
  }

  toolAllowed(person: string, key: string): boolean {
    return this.tools(person).some((t) => t.key === key);
  }

  callerIds(person: string): string[] {
    return this.tools(person).map((t) => callerId(person, t.key));
  }

  users(): string[] {
    const value = parseStored(this.get(usersKey));
    return Array.isArray(value) ? value.filter((u): u is string => typeof u === "string") : [];
  }

  /** Remembers that this person used the program, so their settings can be found again. */
  noteUser(person: string): void {
    const users = this.users();
    if (!users.includes(person)) this.set(usersKey, JSON.stringify([...users, person]));
  }

  setEnabled(person: string, on: boolean): void {
    if (this.enabled(person) === on) return;
    this.set(enabledKey(person), on ? "1" : "0");
    if (!on) this.epochValue++;
    this.notify();
  }

  confirm(person: string): void {
    this.set(confirmedKey(person), "1");
    this.notify();
  }

  allowTool(person: string, key: string): void {
    if (this.toolAllowed(person, key)) return;
    this.writeTools(person, [...this.tools(person), { key, userUuid: person, allowedAt: this.now().toISOString() }]);
    this.notify();
  }

  disallowTool(person: string, key: string): void {
    const tools = this.tools(person);
    if (!tools.some((t) => t.key === key)) return;
    this.writeTools(person, tools.filter((t) => t.key !== key));
    this.epochValue++;
    this.notify();
  }

  /** Drops the tools that no longer have a grant; answers whether any was dropped. */
  reconcile(person: string, grantedKeys: string[]): boolean {
    const tools = this.tools(person);
    const kept = tools.filter((t) => grantedKeys.includes(t.key));
    if (kept.length === tools.length) return false;
    this.writeTools(person, kept);
    this.epochValue++;
    this.notify();
    return true;
  }

  /** Makes every request issued so far stale, as when the person stops an action. */
  interrupt(): void {
    this.epochValue++;
    this.notify();
  }

  subscribe(listener: () => void): () => void {
    return this.listeners.add(listener);
  }

  private writeTools(person: string, tools: AllowedTool[]): void {
    this.set(toolsKey(person), JSON.stringify(tools));
  }

  private get(key: string): string | null {
    return readText(key, this.storage);
  }

  private set(key: string, value: string): void {
    if (!writeText(key, value, this.storage)) console.error("could not keep the computer-use settings");
  }

  private notify(): void {
    this.listeners.notify();
  }
}
