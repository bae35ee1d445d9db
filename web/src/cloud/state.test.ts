import { describe, expect, it } from "vitest";
import { asSentence, retryAfterSeconds } from "../http_answer";
import { chooseOrganization, CloudError, readAnswer } from "./state";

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

  const now = Date.parse("2026-01-01T00:00:00Z");
  it.each([
    ["seconds", "7", 7],
    ["an HTTP date", "Thu, 01 Jan 2026 00:02:00 GMT", 120],
    ["a date already past", "Wed, 31 Dec 2025 23:00:00 GMT", 0],
    ["nothing", null, null],
    ["nonsense", "soon", null],
    ["a negative number", "-5", null],
  ])("reads Retry-After given as %s", (_name, value, expected) => {
    expect(retryAfterSeconds(value, now)).toBe(expected);
  });

  it.each([
    [429, '{"code":"rate_limited","message":"Slow down"}', 7, "rate_limited", "Slow down. Try again in 7 seconds."],
    [429, '{"message":""}', 1, "rate_limited", "Tessavel’s cloud is getting too many requests from this computer (HTTP 429). Try again in 1 second."],
    [503, "<html>Service Unavailable</html>", null, "unavailable", "Tessavel’s cloud is unavailable right now (HTTP 503). Try again in a moment."],
    [503, "", 600, "unavailable", "Tessavel’s cloud is unavailable right now (HTTP 503). Try again in 10 minutes."],
    [500, '{"code":"internal","message":"it broke"}', 7, "internal", "It broke."],
  ])("a %i answer says what happened and when to try again", (status, text, retryAfter, code, message) => {
    let error: unknown;
    try {
      readAnswer(status, text, retryAfter);
    } catch (caught) {
      error = caught;
    }
    expect(error).toBeInstanceOf(CloudError);
    expect(error).toMatchObject({ status, code, message });
  });
});
