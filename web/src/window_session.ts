// What the window shows of the sign-in, for the parts that live outside the frame (the
// tool service, deep links, the tray): settling until the stored tokens are read, then
// signed out, or signed in as a person in the organization the frame works in.
import type { Organization } from "./cloud/api";
import { Listeners } from "./store";

export interface Person {
  uuid: string;
  email: string | null;
  name: string | null;
}

export type SignInState = { status: "settling" } | { status: "signed_out" } | { status: "signed_in"; person: Person };

/** What the tool service needs to know of the window's sign-in. */
export interface SignInSource {
  state(): SignInState;
  /** The organization the window works in, when known. */
  organization(): Organization | null;
  /** The person's organizations as far as the window knows them (possibly none yet). */
  organizations(): Organization[];
  subscribe(listener: () => void): () => void;
}

export class WindowSession implements SignInSource {
  private current: SignInState = { status: "settling" };
  private chosen: Organization | null = null;
  private known: Organization[] = [];
  private listeners = new Listeners();

  state(): SignInState {
    return this.current;
  }

  organization(): Organization | null {
    return this.chosen;
  }

  organizations(): Organization[] {
    return this.known;
  }

  /** The frame shows this person, in this organization among these (none known yet: empty). */
  signedIn(person: Person, organizations: Organization[], organization: string | null): void {
    const same = this.current.status === "signed_in" && this.current.person.uuid === person.uuid;
    if (!same) this.current = { status: "signed_in", person };
    this.known = organizations;
    this.chosen = organizations.find((o) => o.uuid === organization) ?? (organization ? { uuid: organization, name: "" } : null);
    this.notify();
  }

  signedOut(): void {
    if (this.current.status === "signed_out") return;
    this.current = { status: "signed_out" };
    this.known = [];
    this.chosen = null;
    this.notify();
  }

  subscribe(listener: () => void): () => void {
    return this.listeners.add(listener);
  }

  private notify(): void {
    this.listeners.notify();
  }
}

export const windowSession = new WindowSession();
