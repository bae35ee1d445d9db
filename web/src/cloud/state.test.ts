import { describe, expect, it } from "vitest";
import { asSentence, chooseOrganization } from "./state";

describe("cloud state", () => {
  const organizations = [{ uuid: "a" }, { uuid: "b" }];
  it.each([
    ["the remembered one", "b", "a", "b"],
    ["the cloud's when the remembered one is gone", "gone", "a", "a"],
    ["the cloud's when nothing is remembered", null, "b", "b"],
    ["the first when the cloud names none it lists", null, "x", "a"],
  ])("chooses %s", (_name, remembered, cloudDefault, expected) => {
    expect(chooseOrganization(organizations, remembered, cloudDefault)).toBe(expected);
  });

  it("chooses none without organizations", () => {
    expect(chooseOrganization([], "a", "a")).toBeNull();
  });

  it.each([
    ["the request failed: timeout", "The request failed: timeout."],
    ["Already a sentence.", "Already a sentence."],
    ["  ", ""],
  ])("makes %j a sentence", (text, expected) => {
    expect(asSentence(text)).toBe(expected);
  });
});
