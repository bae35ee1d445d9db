import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { Ledger, ledgerEntry, pauseStorageKey, type CallRecord } from "../mcp/ledger";
import { FakeHost } from "../test/fake_host";
import { hostAiToolsClient } from "./client";
import { grantsStorageKey } from "../mcp/grants";
import { grant } from "../test/grants";
import { AiToolsPage } from "./tools";
import type { AiToolStatus, Preview } from "./state";

const tools: AiToolStatus[] = [
  { id: "claude-code", name: "Claude Code", found: "/h/.claude.json", config_path: "/h/.claude.json", link: "connected", command: "/opt/tq", problem: null },
  { id: "cursor", name: "Cursor", found: "/h/.cursor", config_path: "/h/.cursor/mcp.json", link: "absent", command: null, problem: null },
  { id: "vscode", name: "VS Code", found: "/h/.config/Code/User", config_path: "/h/.config/Code/User/mcp.json", link: "unreadable", command: null, problem: "Couldn't read it as JSON (x); it may contain comments" },
];

const preview: Preview = {
  id: "cursor",
  config_path: "/h/.cursor/mcp.json",
  diff: "--- /h/.cursor/mcp.json\n+++ /h/.cursor/mcp.json\n@@ -1 +1,5 @@\n-{}\n+{\n+  \"mcpServers\": {}\n+}\n",
  changes: true,
  backup_path: "/h/.cursor/mcp.json.bak",
  command: null,
};

const flush = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));

let host: FakeHost;
let root: HTMLElement;
let ledger: Ledger;

beforeEach(() => {
  host = new FakeHost();
  host.on("aitools_status", () => tools);
  host.install();
  localStorage.clear();
  ledger = new Ledger(localStorage);
  root = document.createElement("div");
  document.body.appendChild(root);
});

afterEach(() => {
  render(null, root);
  root.remove();
  vi.unstubAllGlobals();
});

async function open(userUuid: string | null = "u1") {
  const client = { ...hostAiToolsClient({ ledger }), inDesktopApp: () => true };
  await act(() => render(<AiToolsPage client={client} userUuid={userUuid} />, root));
  await flush();
}

const row = (id: string) => root.querySelector(`[data-tool="${id}"]`) as HTMLElement;
const button = (id: string, change: string) => row(id).querySelector(`[data-action="${change}"]`) as HTMLButtonElement;
const toasts = () => [...root.querySelectorAll(".toast span")].map((t) => t.textContent);
const click = async (el: Element) => {
  await act(() => (el as HTMLElement).click());
  await flush();
};
const dialogButton = (label: string) =>
  [...root.querySelectorAll<HTMLButtonElement>("[role=dialog] button")].find((b) => b.textContent === label)!;

describe("AI tools page", () => {
  test("outside the desktop program it says so and asks the host nothing", async () => {
    await act(() => render(<AiToolsPage client={hostAiToolsClient()} userUuid={null} />, root));
    expect(root.textContent).toContain("AI tools connect to the desktop app.");
    expect(host.calls).toEqual([]);
  });

  test("the status error takes the list's place", async () => {
    host.on("aitools_status", () => {
      throw new Error("No home folder.");
    });
    await open();
    expect(root.querySelector("[role=alert]")?.textContent).toBe("No home folder.");
  });

  test("rows, and an unparsable file can't be connected", async () => {
    await open();
    expect(row("claude-code").textContent).toContain("Connected to this app");
    const connect = button("vscode", "connect");
    expect(connect.disabled).toBe(true);
    expect(connect.title).toBe("Fix or simplify /h/.config/Code/User/mcp.json first (comments aren’t supported).");
  });

  test("disconnecting when the preview has nothing to remove toasts without a dialog", async () => {
    host.on("aitools_preview", ({ id }) => ({ ...preview, id, diff: "", changes: false, backup_path: null }));
    await open();
    await click(button("claude-code", "disconnect"));
    expect(toasts()).toEqual(["Claude Code wasn’t connected."]);
    expect(root.querySelector("[role=dialog]")).toBeNull();
    expect(host.argsOf("aitools_preview")).toEqual([{ id: "claude-code", connect: false }]);
  });

  test("connecting a tool that is already connected toasts, opens no dialog and reloads", async () => {
    host.on("aitools_preview", () => ({ ...preview, diff: "", changes: false }));
    await open();
    const before = host.argsOf("aitools_status").length;
    await click(button("cursor", "connect"));
    expect(toasts()).toEqual(["Cursor is already connected."]);
    expect(root.querySelector("[role=dialog]")).toBeNull();
    expect(host.argsOf("aitools_status").length).toBe(before + 1);
  });

  test("preview, a failed apply keeps the dialog, a second press while applying is ignored, then success", async () => {
    host.on("aitools_preview", () => preview);
    let answer: (value: unknown) => void = () => {};
    let attempts = 0;
    host.on("aitools_apply", () => {
      attempts++;
      if (attempts === 1) throw new Error("Couldn't write /h/.cursor/mcp.json: Permission denied");
      return new Promise((resolve) => (answer = resolve)) as never;
    });
    await open();
    await click(button("cursor", "connect"));
    const dialog = root.querySelector("[role=dialog]")!;
    expect(dialog.querySelector("h3")?.textContent).toBe("Connect Cursor");
    expect([...dialog.querySelectorAll(".diff > div")].map((d) => d.className)).toEqual([
      "diff-header",
      "diff-header",
      "diff-hunk",
      "diff-removed",
      "diff-added",
      "diff-added",
      "diff-added",
    ]);
    expect(dialog.textContent).toContain("The current file is kept as /h/.cursor/mcp.json.bak.");

    await click(dialogButton("Connect"));
    expect(toasts()).toEqual(["Cursor: Couldn't write /h/.cursor/mcp.json: Permission denied"]);
    expect(root.querySelector("[role=dialog]")).not.toBeNull();

    await click(dialogButton("Connect"));
    await click(dialogButton("Connect"));
    expect(attempts).toBe(2);
    await act(async () => answer({ id: "cursor", changed: true, backup_path: "/h/.cursor/mcp.json.bak", how: "edited /h/.cursor/mcp.json" }));
    await flush();
    expect(root.querySelector("[role=dialog]")).toBeNull();
    expect(toasts().at(-1)).toBe("Cursor is connected. Restart it (or reload its MCP servers) to see Tessavel.");
    expect(host.argsOf("aitools_apply")).toEqual([
      { id: "cursor", connect: true },
      { id: "cursor", connect: true },
    ]);
    // Each confirmation previewed again first.
    expect(host.argsOf("aitools_preview")).toHaveLength(3);
  });

  test("a file that changed between preview and confirm is not applied: the new diff shows, and says why", async () => {
    const changed: Preview = {
      ...preview,
      diff: "--- /h/.cursor/mcp.json\n+++ /h/.cursor/mcp.json\n@@ -1,3 +1,4 @@\n {\n-  \"theme\": 1\n+  \"theme\": 1,\n+  \"mcpServers\": {}\n }\n",
    };
    const previews = [preview, changed, changed];
    host.on("aitools_preview", () => previews.shift()!);
    host.on("aitools_apply", () => ({ id: "cursor", changed: true, backup_path: null, how: "edited /h/.cursor/mcp.json" }));
    await open();
    await click(button("cursor", "connect"));
    await click(dialogButton("Connect"));

    expect(host.argsOf("aitools_apply")).toEqual([]);
    const dialog = root.querySelector("[role=dialog]")!;
    expect(dialog.querySelector("[role=alert]")?.textContent).toBe(
      "/h/.cursor/mcp.json changed since this preview, so nothing was applied. This is the change as the file stands now; confirm again to apply it.",
    );
    expect([...dialog.querySelectorAll(".diff-added")].map((d) => d.textContent)).toEqual(['+  "theme": 1,', '+  "mcpServers": {}']);

    // Confirming the new diff, with the file still as it now is, applies it.
    await click(dialogButton("Connect"));
    expect(host.argsOf("aitools_apply")).toEqual([{ id: "cursor", connect: true }]);
    expect(root.querySelector("[role=dialog]")).toBeNull();
  });

  test("an apply the host refuses because the file just changed shows the change as the file now stands", async () => {
    const digested = (diff: string, digest: string): Preview => ({ ...preview, diff, file_digest: digest });
    const later = digested(preview.diff.replace("-{}", "-{ }"), "sha256:b");
    const cases = [
      { name: "a new diff", previews: [digested(preview.diff, "sha256:a"), digested(preview.diff, "sha256:a"), later], dialog: later },
      { name: "nothing left to change", previews: [digested(preview.diff, "sha256:a"), digested(preview.diff, "sha256:a"), { ...later, diff: "", changes: false }], dialog: null },
    ];
    for (const c of cases) {
      host.calls = [];
      const previews = [...c.previews];
      host.on("aitools_preview", () => previews.shift()!);
      host.on("aitools_apply", () => {
        throw new Error("/h/.cursor/mcp.json changed since the preview, so nothing was applied.");
      });
      render(null, root);
      await open();
      await click(button("cursor", "connect"));
      await click(dialogButton("Connect"));
      expect(host.argsOf("aitools_apply"), c.name).toEqual([{ id: "cursor", connect: true, fileDigest: "sha256:a" }]);
      const dialog = root.querySelector("[role=dialog]");
      if (c.dialog) {
        expect(dialog?.querySelector("[role=alert]")?.textContent, c.name).toBe(
          "/h/.cursor/mcp.json changed since this preview, so nothing was applied. This is the change as the file stands now; confirm again to apply it.",
        );
        expect([...dialog!.querySelectorAll(".diff-removed")].map((d) => d.textContent), c.name).toEqual(["-{ }"]);
        expect(toasts(), c.name).toEqual([]);
      } else {
        expect(dialog, c.name).toBeNull();
        expect(toasts(), c.name).toEqual(["/h/.cursor/mcp.json changed since the preview, so nothing was applied: Cursor is already connected."]);
      }
    }
  });

  test("a file that no longer needs the change is left alone, and the dialog closes saying so", async () => {
    const previews = [preview, { ...preview, diff: "", changes: false }];
    host.on("aitools_preview", () => previews.shift()!);
    host.on("aitools_apply", () => {
      throw new Error("must not apply");
    });
    await open();
    await click(button("cursor", "connect"));
    await click(dialogButton("Connect"));
    expect(host.argsOf("aitools_apply")).toEqual([]);
    expect(root.querySelector("[role=dialog]")).toBeNull();
    expect(toasts()).toEqual(["/h/.cursor/mcp.json changed since the preview, so nothing was applied: Cursor is already connected."]);
  });

  test("earlier versions: each diff shown, a restore refused because the file changed reads them again, then restores", async () => {
    const history = (digest: string, removed: string) => ({
      id: "cursor",
      config_path: "/h/.cursor/mcp.json",
      backup_path: "/h/.cursor/mcp.json.bak",
      file_digest: digest,
      versions: [
        { version: 2, time: Date.UTC(2026, 0, 2), action: "connect", changes: true, diff: `--- p\n+++ p\n@@ -1 +1 @@\n-${removed}\n+{}\n` },
        { version: 1, time: Date.UTC(2026, 0, 1), action: "disconnect", changes: false, diff: "" },
      ],
    });
    const readings = [history("sha256:a", "{ \"x\": 1 }"), history("sha256:b", "{ \"x\": 2 }")];
    host.on("aitools_history", () => readings.shift()!);
    let refuse = true;
    host.on("aitools_restore", () => {
      if (refuse) throw new Error("/h/.cursor/mcp.json changed since the preview, so nothing was applied.");
      return { id: "cursor", changed: true, backup_path: "/h/.cursor/mcp.json.bak", how: "restored /h/.cursor/mcp.json" };
    });
    await open();
    await click(button("cursor", "history"));
    const dialog = () => root.querySelector("[role=dialog]") as HTMLElement;
    const version = (n: number) => dialog().querySelector(`[data-version="${n}"]`) as HTMLElement;
    expect(version(1).textContent).toContain("The same as the file now.");
    expect(version(1).querySelector("button")).toBeNull();
    expect(version(2).querySelector(".diff-removed")?.textContent).toBe('-{ "x": 1 }');

    await click(version(2).querySelector("button")!);
    expect(host.argsOf("aitools_restore")).toEqual([{ id: "cursor", version: 2, fileDigest: "sha256:a" }]);
    expect(dialog().querySelector("[role=alert]")?.textContent).toBe(
      "/h/.cursor/mcp.json changed since these differences were shown, so nothing was restored. They now show the file as it stands; choose again.",
    );
    expect(version(2).querySelector(".diff-removed")?.textContent).toBe('-{ "x": 2 }');

    refuse = false;
    await click(version(2).querySelector("button")!);
    expect(host.argsOf("aitools_restore").at(-1)).toEqual({ id: "cursor", version: 2, fileDigest: "sha256:b" });
    expect(dialog()).toBeNull();
    expect(toasts()[0]).toMatch(/^\/h\/\.cursor\/mcp\.json is back as it was before .+\. Restart Cursor \(or reload its MCP servers\) to use it\.$/);
  });

  test("a tool that dropped this app's entry says so and offers to connect again", async () => {
    host.on("aitools_status", () => [{ ...tools[1], dropped: true }]);
    await open();
    expect(row("cursor").textContent).toContain("No longer connected: /h/.cursor/mcp.json was rewritten without this app’s entry.");
    expect(button("cursor", "connect").textContent).toBe("Connect again");
  });

  test("grants of the person: revoke, then undo restores the same grant", async () => {
    const mine = grant({ program: "/usr/bin/claude" });
    const someoneElse = { ...mine, userUuid: "u2", email: "bob@example.test" };
    localStorage.setItem(grantsStorageKey, JSON.stringify([mine, someoneElse]));
    await open();
    const items = root.querySelectorAll(".grants li");
    expect(items.length).toBe(1);
    expect(items[0].textContent).toContain("Claude Code");
    expect(items[0].textContent).toContain("As ada@example.test in Acme · allowed ");
    expect(items[0].textContent).toContain("/usr/bin/claude");

    await click(items[0].querySelector("button")!);
    expect(root.textContent).toContain("None yet. When a connected tool first calls Tessavel, this app asks you to allow it.");
    expect(toasts()).toEqual(["Claude Code can no longer use Tessavel. Its next call asks again."]);
    expect(JSON.parse(localStorage.getItem(grantsStorageKey)!)).toEqual([someoneElse]);

    const undo = [...root.querySelectorAll<HTMLButtonElement>(".toast button")].find((b) => b.textContent === "Undo")!;
    await click(undo);
    expect(JSON.parse(localStorage.getItem(grantsStorageKey)!)).toEqual([someoneElse, mine]);
    expect(root.querySelectorAll(".grants li").length).toBe(1);
  });
});

describe("activity and the pause", () => {
  const granted = grant();
  const record = (n: number, over: Partial<CallRecord>) =>
    ledger.record(
      ledgerEntry({
        id: `e${n}`,
        startedAt: Date.UTC(2026, 0, 15, 9, n),
        endedAt: Date.UTC(2026, 0, 15, 9, n) + 12,
        tool: "whoami",
        key: granted.key,
        client: granted.client,
        display: "Claude Code",
        arguments: {},
        userUuid: "u1",
        orgUuid: null,
        orgName: null,
        grant: granted,
        refused: false,
        answer: { text: "{}", isError: false },
        ...over,
      }),
    );
  const entries = () => [...root.querySelectorAll<HTMLElement>("[data-entry]")].map((e) => e.dataset.entry);
  const choose = async (selector: string, value: string) => {
    const select = root.querySelector<HTMLSelectElement>(selector)!;
    select.value = value;
    await act(() => void select.dispatchEvent(new Event("change", { bubbles: true })));
  };

  test("calls newest first, filtered by tool and outcome; a row opens to its arguments and its grant, revoked from there", async () => {
    localStorage.setItem(grantsStorageKey, JSON.stringify([granted]));
    record(1, { tool: "search", arguments: { query: "q3", api_key: "sk-abc" } });
    record(2, { tool: "list_apps", grant: null, refused: true, answer: { text: "ada didn’t allow Claude Code", isError: true } });
    record(3, { userUuid: "u2" });
    await open();
    expect(root.textContent).toContain("Activity");
    expect(entries()).toEqual(["e2", "e1"]);

    await choose(".activity-outcome", "refused");
    expect(entries()).toEqual(["e2"]);
    await click(root.querySelector("[data-entry=e2] .activity-row")!);
    expect(root.querySelector("[data-entry=e2] .activity-text")?.textContent).toBe("ada didn’t allow Claude Code");
    expect(root.querySelector("[data-entry=e2] .activity-grant")?.textContent).toBe("None: no grant let this call through.");

    await choose(".activity-outcome", "");
    await choose(".activity-tool", "search");
    expect(entries()).toEqual(["e1"]);
    const row = root.querySelector("[data-entry=e1] .activity-row")!;
    await click(row);
    expect(row.getAttribute("aria-expanded")).toBe("true");
    expect(JSON.parse(root.querySelector("[data-entry=e1] .activity-arguments")!.textContent!)).toEqual({ query: "q3", api_key: "[redacted]" });
    expect(root.querySelector("[data-entry=e1] .activity-grant")?.textContent).toContain("As ada@example.test in Acme · allowed ");

    await click(root.querySelector("[data-entry=e1] .activity-revoke")!);
    expect(JSON.parse(localStorage.getItem(grantsStorageKey)!)).toEqual([]);
    expect(toasts()).toEqual(["Claude Code can no longer use Tessavel. Its next call asks again."]);
    expect(root.querySelector("[data-entry=e1] .activity-grant")?.textContent).toBe("Revoked since; the tool’s next call asks again.");

    // A call noted while the page is open shows at once.
    await act(() => record(4, { tool: "search" }));
    expect(entries()).toEqual(["e4", "e1"]);
  });

  test("the pause switch holds across a restart of the page and says what it does", async () => {
    await open();
    expect(root.textContent).toContain("No AI tool has called Tessavel yet.");
    const toggle = () => root.querySelector<HTMLInputElement>(".pause-switch")!;
    expect(toggle().checked).toBe(false);
    await click(toggle());
    expect(JSON.parse(localStorage.getItem(pauseStorageKey)!)).toMatchObject({ paused: true });
    expect(root.querySelector("#aitools-pause-note")?.textContent).toMatch(/^Paused since .*: every call from an AI tool is refused/);

    render(null, root);
    ledger = new Ledger(localStorage);
    await open();
    expect(toggle().checked).toBe(true);
    expect(ledger.paused()).toBe(true);
    await click(toggle());
    expect(ledger.paused()).toBe(false);
  });
});
