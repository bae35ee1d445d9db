import { describe, expect, it } from "vitest";
import { memoryStorage, parseStored, readJson, readText, writeJson, writeText, type KeyValueStorage } from "./storage";

const refusing: KeyValueStorage = {
  getItem: () => {
    throw new Error("storage disabled");
  },
  setItem: () => {
    throw new Error("quota exceeded");
  },
};

describe("stored values", () => {
  it.each([
    [null, undefined],
    ["", undefined],
    ["{not json", undefined],
    ["null", null],
    ["[1,2]", [1, 2]],
    ['{"a":"b"}', { a: "b" }],
  ])("stored text %j reads as %j", (text, value) => {
    expect(parseStored(text)).toEqual(value);
  });

  it("keeps JSON and text in the storage it is given", () => {
    const storage = memoryStorage();
    expect(writeJson("k", { list: [1] }, storage)).toBe(true);
    expect(storage.getItem("k")).toBe('{"list":[1]}');
    expect(readJson("k", storage)).toEqual({ list: [1] });
    expect(readText("missing", storage)).toBeNull();
  });

  it("reads a storage that refuses as empty and says a refused write was not kept", () => {
    expect(readText("k", refusing)).toBeNull();
    expect(readJson("k", refusing)).toBeUndefined();
    expect(writeText("k", "v", refusing)).toBe(false);
  });
});
