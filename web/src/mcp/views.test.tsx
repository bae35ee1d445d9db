import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeClock } from "../test/fake_clock";
import { settle } from "../test/settle";
import { FakeHost } from "../test/fake_host";
import type { SignInState } from "../window_session";
import { ToolService } from "./client";
import { ComputerUseSettings } from "./computer_use_settings";
import { ComputerUseSettings as Settings } from "./computer_use";
import { Consent } from "./consent";
import { ConsentDialog } from "./consent_dialog";
import { memoryStorage } from "../storage";
import { GrantStore } from "./grants";
import { shownArguments } from "./ledger";

let root: HTMLDivElement;
beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
  vi.unstubAllGlobals();
});

const button = (label: string) => [...root.querySelectorAll("button")].find((b) => b.textContent === label)!;

describe("consent dialog", () => {
  it("shows the oldest prompt with its tool, program, account and organization, and queues the rest", async () => {
    const consent = new Consent(new FakeClock());
    const ask = (client: string, program: string | null, tool: string, args: unknown) =>
      consent.ask({ key: client + "|", client, program, email: "ada@example.com", orgUuid: "o", orgName: "Acme", tool, arguments: args });
    const first = ask("claude-code", "/usr/bin/claude", "search", shownArguments({ query: "q3 report", api_token: "tok-123" }));
    const second = ask("cursor", null, "whoami", {});
    await act(() => render(<ConsentDialog consent={consent} />, root));

    expect(root.querySelector("h2")!.textContent).toBe("Claude Code wants to use Tessavel");
    expect(root.textContent).toContain("ada@example.com");
    expect(root.textContent).toContain("Acme");
    expect(root.querySelector("code")!.textContent).toBe("/usr/bin/claude");
    expect(root.textContent).toContain("1 more tool is waiting to ask.");
    expect(root.querySelector(".consent-tool")!.textContent).toBe("search");
    expect(JSON.parse(root.querySelector(".consent-arguments")!.textContent!)).toEqual({ query: "q3 report", api_token: "[redacted]" });
    expect(document.activeElement).toBe(root.querySelector("[role=alertdialog]"));

    await act(() => button("Allow").click());
    expect(await first).toBe(true);
    expect(root.querySelector("h2")!.textContent).toBe("Cursor wants to use Tessavel");
    expect(root.querySelector("code")!.textContent).toBe("whoami");
    expect(root.querySelector(".consent-arguments")!.textContent).toBe("none");

    await act(() => {
      root.querySelector("[role=alertdialog]")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(await second).toBe(false);
    expect(root.innerHTML).toBe("");
  });
});

describe("computer-use settings", () => {
  it("asks once before the first switch-on and lists the allowed tools", async () => {
    new FakeHost()
      .on("computer_use_permissions", () => ({ platform: "other", screenRecording: "unavailable", accessibility: "unavailable" }))
      .on("computer_use_set_gate", () => null)
      .install();
    const signedIn: SignInState = { status: "signed_in", person: { uuid: "u1", email: "ada@example.com", name: "Ada" } };
    const grants = new GrantStore(memoryStorage());
    grants.allow({ key: "codex|", client: "codex", program: null, userUuid: "u1", email: null, orgUuid: "o", orgName: "Acme" });
    const settings = new Settings(memoryStorage());
    const service = new ToolService({
      signIn: { state: () => signedIn, organization: () => null, organizations: () => [], subscribe: () => () => {} },
      cloud: () => {
        throw new Error("no cloud here");
      },
      grants,
      computerUse: settings,
    });
    await act(() => render(<ComputerUseSettings service={service} />, root));
    await act(() => settle());
    expect(root.textContent).toContain("Computer use on this computer is not available yet.");

    const toggle = root.querySelector<HTMLInputElement>("input[type=checkbox]")!;
    await act(() => toggle.click());
    expect(settings.enabled("u1")).toBe(false);
    await act(() => button("Turn on").click());
    expect(settings.enabled("u1")).toBe(true);
    expect(settings.confirmed("u1")).toBe(true);

    const tool = root.querySelectorAll<HTMLInputElement>("input[type=checkbox]")[1];
    expect(tool.parentElement!.textContent).toContain("Codex");
    await act(() => tool.click());
    expect(settings.toolAllowed("u1", "codex|")).toBe(true);
    await act(() => tool.click());
    expect(settings.toolAllowed("u1", "codex|")).toBe(false);
    expect(settings.epoch()).toBe(1);

    await act(() => root.querySelector<HTMLInputElement>("input[type=checkbox]")!.click());
    expect(settings.enabled("u1")).toBe(false);
    await act(() => root.querySelector<HTMLInputElement>("input[type=checkbox]")!.click());
    expect(settings.enabled("u1")).toBe(true);
  });
});
