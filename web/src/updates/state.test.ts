import { describe, expect, it } from "vitest";
import type { ReleaseInfo } from "./commands";
import {
  askAgainAfterMs,
  checkFinished,
  checkStarted,
  decline,
  downloadProgress,
  downloadStarted,
  failed,
  failureSentence,
  initialState,
  installFinished,
  progressShare,
  shouldOffer,
  texts,
} from "./state";

const next: ReleaseInfo = { version: "0.1.62", current_version: "0.1.61", notes: "Fixes.", date: "2026-12-01" };
const now = Date.UTC(2026, 11, 14);

describe("failureSentence", () => {
  it.each([
    ["could not check for updates: Couldn't connect to server", texts.offline],
    ["could not download the update: Timeout was reached", texts.offline],
    ["could not check for updates: the update server answered 503", texts.serverFailed],
    ["could not download the update: the server answered 404", texts.serverFailed],
    ["the update is signed with another key than the updater's public key", texts.badSignature],
    ["the update's signature does not match the downloaded file", texts.badSignature],
    ["the update archive is signed as version 0.1.60, which is not newer than the running version 0.1.61", texts.notNewer],
    ["the update archive is signed as version 0.1.63, not as the announced version 0.1.62", texts.wrongVersion],
    ["the update archive holds an unexpected entry: ../evil", texts.damaged],
    ["the update manifest is not valid", texts.damaged],
    [texts.systemManaged, texts.systemManaged],
    ["could not install the update at /opt/x/tessavel-quorvan: Permission denied", texts.notInstalled],
  ])("%s", (hostError, sentence) => expect(failureSentence(hostError)).toBe(sentence));
});

describe("offers", () => {
  it.each([
    { declined: null, version: "0.1.62", at: now, offered: true },
    { declined: { version: "0.1.62", at: now }, version: "0.1.62", at: now + 60_000, offered: false },
    { declined: { version: "0.1.62", at: now }, version: "0.1.62", at: now + askAgainAfterMs, offered: true },
    { declined: { version: "0.1.62", at: now }, version: "0.1.63", at: now + 60_000, offered: true },
  ])("declined $declined, offered $version later: $offered", ({ declined, version, at, offered }) =>
    expect(shouldOffer(declined, version, at)).toBe(offered),
  );

  it("an automatic check keeps a put-off release out of sight; the person's own check shows it", () => {
    const putOff = decline(checkFinished(initialState(), next, "automatic", now), now);
    expect(putOff.declined).toEqual({ version: "0.1.62", at: now });
    expect(putOff.offerOpen).toBe(false);
    const again = checkFinished(checkStarted(putOff, "automatic"), next, "automatic", now + 1000);
    expect(again.phase.kind).toBe("available");
    expect(again.offerOpen).toBe(false);
    const asked = checkFinished(checkStarted(putOff, "person"), next, "person", now + 1000);
    expect(asked.offerOpen).toBe(true);
  });

  it("an automatic check's failure stays in the panel; the person's opens the offer", () => {
    expect(failed(checkStarted(initialState(), "automatic"), "could not check for updates: x", "automatic").offerOpen).toBe(false);
    const asked = failed(checkStarted(initialState(), "person"), "could not check for updates: x", "person");
    expect(asked).toMatchObject({ offerOpen: true, phase: { kind: "failed", message: texts.offline } });
  });

  it("a failed download keeps the release, so it can be tried again", () => {
    const downloading = downloadStarted(checkFinished(initialState(), next, "person", now), next);
    expect(progressShare(downloadProgress(downloading, 50, 200).phase)).toBe(0.25);
    expect(progressShare(downloadProgress(downloading, 50, null).phase)).toBeNull();
    expect(failed(downloading, "the update's signature could not be checked", "person").phase).toEqual({
      kind: "failed",
      message: texts.badSignature,
      release: next,
    });
  });

  it("closing the restart offer does not count as putting the release off", () => {
    const installed = installFinished(initialState(), next);
    expect(decline(installed, now).declined).toBeNull();
  });
});
