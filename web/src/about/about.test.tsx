import { afterEach, describe, expect, test, vi } from "vitest";
import { FakeHost } from "../test/fake_host";
import { mount } from "../test/render";
import { AboutPart } from "./settings_part";
import { deploymentText, parseNotice } from "./state";

// Generous: these render through promises and effects, slower on a loaded machine.
const eventually = <T,>(check: () => T) => vi.waitFor(check, { timeout: 5000 });

afterEach(() => vi.unstubAllGlobals());

describe("the licence notice", () => {
  test("splits into its components; lines that only look like headings stay text", () => {
    const notice = parseNotice(
      [
        "Tessavel Quorvan includes the following.",
        "",
        "=== libc6 2.36-9 · C++ library (Debian package) ===",
        "Copyright 1991 Free Software Foundation",
        "",
        "=== dompurify 3.5.1 · JavaScript package ((MPL-2.0 OR Apache-2.0)) ===",
        "==================================",
        "=== not a heading ===",
        "",
      ].join("\n"),
    );
    expect(notice.intro).toBe("Tessavel Quorvan includes the following.");
    expect(notice.components).toEqual([
      { name: "libc6", version: "2.36-9", kind: "C++ library (Debian package)", text: "Copyright 1991 Free Software Foundation" },
      {
        name: "dompurify",
        version: "3.5.1",
        kind: "JavaScript package ((MPL-2.0 OR Apache-2.0))",
        text: "==================================\n=== not a heading ===",
      },
    ]);
  });

  test("a notice without components has none", () => expect(parseNotice("just text").components).toEqual([]));
});

test.each([
  ["https://cloud.tessavel.dev", "Production"],
  ["http://127.0.0.1:47910", "Dev cloud at http://127.0.0.1:47910"],
  ["http://localhost:47910/", "Dev cloud at http://localhost:47910/"],
  ["not a url", "Unknown (not a url)"],
])("the deployment of %s reads %s", (url, text) => expect(deploymentText(url)).toBe(text));

test("the page shows the version, the deployment and the log folder, and opens the folder with the current log", async () => {
  const host = new FakeHost()
    .on("app_info", () => ({ name: "Tessavel Quorvan", version: "0.1.61", log_folder: "/h/.local/share/dev.tessavel.quorvan/logs" }))
    .on("cloud_settings", () => ({ cloud_api_base_url: "http://127.0.0.1:47910" }) as never)
    .on("opener_reveal", () => null);
  host.install();
  const fetchHost = globalThis.fetch;
  vi.stubGlobal("fetch", (url: string, init: RequestInit) =>
    url === "/third-party-notices.txt"
      ? Promise.resolve(new Response("Intro\n=== preact 10.29.8 · JavaScript package (MIT) ===\nThe MIT License\n"))
      : fetchHost(url, init),
  );
  const { root, unmount } = await mount(<AboutPart />);
  await eventually(() => expect(root.querySelector("[data-field=version]")?.textContent).toBe("0.1.61"));
  expect(root.querySelector("[data-field=deployment]")?.textContent).toBe("Dev cloud at http://127.0.0.1:47910");
  await eventually(() => expect(root.querySelector("[data-component=preact] summary")?.textContent).toContain("preact 10.29.8"));

  root.querySelector<HTMLButtonElement>("[data-action=open-logs]")!.click();
  await eventually(() =>
    expect(host.argsOf("opener_reveal")).toEqual([{ path: "/h/.local/share/dev.tessavel.quorvan/logs/tessavel-quorvan.log" }]),
  );
  unmount();
});
