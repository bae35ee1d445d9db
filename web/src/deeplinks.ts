// Collects the links of the application's scheme that the host queued: once when the
// page starts and again whenever the host says more are pending. The last one taken that
// opens something is handed on once the person is signed in.
import { invoke, listen } from "./host";

export class DeepLinkInbox {
  private last: string | null = null;
  private signedIn = false;
  private stopListening: (() => void) | null = null;

  constructor(
    private readonly open: (link: string) => void,
    private readonly opensSomething: (link: string) => boolean = () => true,
  ) {}

  /** Takes what is queued now and listens for more; returns the function that stops. */
  start(): () => void {
    this.stopListening ??= listen("deeplink://pending", () => void this.take());
    void this.take();
    return () => {
      this.stopListening?.();
      this.stopListening = null;
    };
  }

  setSignedIn(signedIn: boolean): void {
    this.signedIn = signedIn;
    this.deliver();
  }

  async take(): Promise<void> {
    let links: unknown;
    try {
      links = await invoke("deeplink_take");
    } catch {
      return;
    }
    if (!Array.isArray(links)) return;
    const strings = links.filter((link): link is string => typeof link === "string" && this.opensSomething(link));
    if (strings.length === 0) return;
    this.last = strings[strings.length - 1];
    this.deliver();
  }

  private deliver(): void {
    if (!this.signedIn || this.last === null) return;
    const link = this.last;
    this.last = null;
    this.open(link);
  }
}
