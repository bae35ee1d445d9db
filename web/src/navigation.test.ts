import { describe, expect, it } from "vitest";
import { itemInPath, navTarget, parseDeepLink, pathOf, targetLink } from "./navigation";
import { sectionFromPath } from "./sections";

describe("navigation targets as addresses", () => {
  it.each([
    [{ kind: "decision", id: "d-1" }, "/decisions/d-1", "decisions"],
    [{ kind: "session", id: "s:1" }, "/activity/s%3A1", "activity"],
    [{ kind: "chat", id: "c@1" }, "/chat/c%401", "chat"],
    [{ kind: "app", id: "site:9" }, "/apps/site%3A9", "apps"],
    [{ kind: "section", id: "runners" }, "/runners", "runners"],
  ] as const)("%j opens %s", (target, path, section) => {
    expect(pathOf(target)).toBe(path);
    expect(sectionFromPath(path)).toBe(section);
    expect(itemInPath(section, path)).toBe(target.kind === "section" ? null : target.id);
  });

  it("names no item for another section or a bad escape", () => {
    expect(itemInPath("apps", "/decisions/d-1")).toBeNull();
    expect(itemInPath("apps", "/apps/%E0%A4%A")).toBeNull();
  });
});

describe("navigation targets", () => {
  it.each([
    ["section", "Runners", { kind: "section", id: "runners" }],
    ["section", "chat", { kind: "section", id: "chat" }],
    ["section", "settings", null],
    ["decision", "0b7e3a52-7c1e", { kind: "decision", id: "0b7e3a52-7c1e" }],
    ["ticket", "abc", null],
    ["app", "site:42", { kind: "app", id: "site:42" }],
    ["chat", "a b", null],
  ])("%s %s", (kind, targetId, expected) => {
    expect(navTarget(kind, targetId)).toEqual(expected);
  });
});

describe("links of the application's scheme", () => {
  it.each([
    ["tessavel-quorvan://open/decision/abc", { kind: "decision", id: "abc" }],
    ["TESSAVEL-QUORVAN://OPEN/Decision/AbC/", { kind: "decision", id: "AbC" }],
    ["tessavel-quorvan://open/app/site%3A42?from=mail#top", { kind: "app", id: "site:42" }],
    ["tessavel-quorvan://open/section/Workflows", { kind: "section", id: "workflows" }],
    ["tessavel-quorvan://open/decision/a%ZZ", null],
    ["tessavel-quorvan://open/decision/a/b", null],
    ["tessavel-quorvan://open/decision/", null],
    ["tessavel-quorvan://close/decision/abc", null],
    ["https://open/decision/abc", null],
  ])("link %s opens %j", (link, expected) => {
    expect(parseDeepLink(link)).toEqual(expected);
  });

  it("writes a target's link so that it reads back the same", () => {
    const link = targetLink({ kind: "app", id: "site:a@b" });
    expect(link).toBe("tessavel-quorvan://open/app/site%3Aa%40b");
    expect(parseDeepLink(link)).toEqual({ kind: "app", id: "site:a@b" });
  });
});
