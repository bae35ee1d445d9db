import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { FakeHost } from "../test/fake_host";
import { mount } from "../test/render";
import { applyTheme, notifyPerson } from "./client";
import { GeneralPart } from "./settings_part";
import { notificationsKey, parseNotifications, parseTheme, themeKey, windowTheme } from "./state";

// Generous: these render through promises and effects, slower on a loaded machine.
const eventually = <T,>(check: () => T) => vi.waitFor(check, { timeout: 5000 });

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.unstubAllGlobals();
  delete document.documentElement.dataset.theme;
});

describe("stored preferences", () => {
  test.each([
    ["light", "light"],
    ["dark", "dark"],
    ["system", "system"],
    [null, "system"],
    ["DARK", "system"],
    ["", "system"],
  ])("theme %j reads as %s", (stored, choice) => expect(parseTheme(stored)).toBe(choice));

  test.each([
    [null, true],
    ["on", true],
    ["off", false],
    ["garbage", true],
  ])("notifications %j read as %s", (stored, on) => expect(parseNotifications(stored)).toBe(on));

  test.each([
    ["system", null],
    ["light", "light"],
    ["dark", "dark"],
  ] as const)("the window is asked for %s as %s", (choice, theme) => expect(windowTheme(choice)).toBe(theme));
});

test("notifications turned off show nothing; turned on they go to the host", async () => {
  const host = new FakeHost().on("notify", () => null);
  host.install();
  localStorage.setItem(notificationsKey, "off");
  notifyPerson({ id: "a", title: "Quiet", body: "" });
  localStorage.setItem(notificationsKey, "on");
  notifyPerson({ id: "b", title: "Loud", body: "" });
  await eventually(() => expect(host.argsOf("notify")).toEqual([{ id: "b", title: "Loud", body: "" }]));
});

test.each([
  { choice: "dark" as const, attribute: "dark", asked: "dark" },
  { choice: "light" as const, attribute: "light", asked: "light" },
  { choice: "system" as const, attribute: undefined, asked: null },
])("theme $choice: the page's attribute and the window's frame follow", async ({ choice, attribute, asked }) => {
  const host = new FakeHost().on("window_set_theme", () => null);
  host.install();
  document.documentElement.dataset.theme = "dark";
  await applyTheme(choice);
  expect(document.documentElement.dataset.theme).toBe(attribute);
  expect(host.argsOf("window_set_theme")).toEqual([{ theme: asked }]);
});

test("the page turns start at sign-in on and off through the host, and keeps the theme and notification choices", async () => {
  let enabled = false;
  const host = new FakeHost()
    .on("autostart_is_enabled", () => enabled)
    .on("autostart_enable", () => {
      enabled = true;
      return null;
    })
    .on("autostart_disable", () => {
      throw new Error("cannot remove /h/.config/autostart/dev.tessavel.quorvan.desktop: Permission denied");
    })
    .on("window_set_theme", () => null);
  host.install();
  const { root, unmount } = await mount(<GeneralPart />);
  const box = () => root.querySelector<HTMLInputElement>("input[name=autostart]");
  await eventually(() => expect(box()?.checked).toBe(false));

  await act(() => box()!.click());
  await eventually(() => expect(box()?.checked).toBe(true));
  expect(host.calls.map((c) => c.name)).toContain("autostart_enable");

  await act(() => box()!.click());
  await eventually(() => expect(root.querySelector("[role=alert]")?.textContent).toContain("Permission denied"));
  expect(box()?.checked).toBe(true);

  await act(() => root.querySelector<HTMLInputElement>("input[name=notifications]")!.click());
  expect(localStorage.getItem(notificationsKey)).toBe("off");
  await act(() => root.querySelector<HTMLInputElement>("input[name=theme][value=dark]")!.click());
  expect(localStorage.getItem(themeKey)).toBe("dark");
  await eventually(() => expect(host.argsOf("window_set_theme")).toEqual([{ theme: "dark" }]));
  unmount();
});
