import { afterEach, describe, expect, it, vi } from "vitest";
import { headerFileName, saveDownload } from "./downloads";
import { FakeHost } from "./test/fake_host";

afterEach(() => vi.unstubAllGlobals());

describe("downloads", () => {
  it("replaces every character outside printable ASCII by one underscore", () => {
    expect(headerFileName("report: Q3?.csv")).toBe("report: Q3?.csv");
    expect(headerFileName("café.txt")).toBe("caf_.txt");
    expect(headerFileName("😀 notes.md")).toBe("_ notes.md");
    expect(headerFileName("tab\there\n.txt")).toBe("tab_here_.txt");
    expect(headerFileName("\u007f\u0080")).toBe("__");
  });

  it("sends a Blob's bytes as an ArrayBuffer with the cleaned name", async () => {
    const host = new FakeHost().on("save_download", (_args, raw) => {
      expect(raw?.bytes).toBeInstanceOf(ArrayBuffer);
      expect(new TextDecoder().decode(raw!.bytes)).toBe("a,b\n");
      return "/home/me/Résumé.csv";
    });
    host.install();
    await expect(saveDownload(new Blob(["a,b\n"]), "Résumé.csv")).resolves.toBe("/home/me/Résumé.csv");
    expect(host.calls[0].headers["x-file-name"]).toBe("R_sum_.csv");
  });

  it("answers null when the person cancels", async () => {
    new FakeHost().on("save_download", () => null).install();
    await expect(saveDownload("text", "a.txt")).resolves.toBeNull();
  });
});
