import { describe, expect, it } from "vitest";
import { itemInPath, pathOf } from "./navigation";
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
