// Text from outside (a tool's name, a reaction, a channel id, a cloud's status or member
// name) that happens to name what every object inherits must be treated as plain text.
import { describe, expect, test } from "vitest";
import { engineProblem } from "./agents/new_session";
import { kindText as appKindText } from "./apps/screen";
import { displayName } from "./mcp/grants";
import { applyChannelEvents, channelInfos, emptyChannel, type NostrEvent } from "./chat/state";
import type { Decision } from "./cloud/api";
import { boardOrder, kindText as decisionKindText } from "./decisions/state";
import { cleanOutput } from "./mcp/state";
import { statusText } from "./workflows/screen";

const hostile = ["__proto__", "constructor", "toString", "hasOwnProperty", "valueOf"];
const key = (n: number) => n.toString(16).padStart(64, "0");

function event(kind: number, created_at: number, tags: string[][], content = "", pubkey = key(1)): NostrEvent {
  return { id: key(1000 + created_at), pubkey, created_at, kind, tags, content, sig: "0".repeat(128) };
}

describe.each(hostile)("the name %s", (name) => {
  test("is a tool's own name, a decision kind, a run status and an app kind", () => {
    expect(displayName(name)).toBe(name);
    expect(displayName(` ${name.toUpperCase()} `)).toBe(name.toUpperCase());
    expect(decisionKindText(name)).toBe(name);
    expect(statusText(name)).toBe(name);
    expect(appKindText(name)).toBe(name);
    expect(engineProblem({ id: name, label: "Agent", installed: true, launchable: false })).toBe(
      "Agent needs its launcher, which isn’t installed on this computer.",
    );
  });

  test("is a reaction like any other, counted once per person", () => {
    const message = event(9, 1, [["h", "c"]], "hello");
    const reactions = [1, 2].map((n) => event(7, 10 + n, [["e", message.id]], name, key(n)));
    const view = applyChannelEvents(emptyChannel, [message, ...reactions, { ...reactions[0], id: key(99) }], 0);
    expect([...view.messages[0].reactions]).toEqual([[name, [key(1), key(2)]]]);
  });

  test("is a channel id with its own metadata", () => {
    const infos = channelInfos([event(39000, 1, [["d", name], ["name", "General"]])]);
    expect(infos.get(name.toLowerCase())?.name).toBe("General");
    expect(infos.size).toBe(1);
  });

  test("is a member of a run's output, kept and redacted like any other", () => {
    const output = JSON.parse(`{"${name}": {"apiKey": "k", "n": 1}}`);
    expect(JSON.stringify(cleanOutput(output))).toBe(`{"${name}":{"apiKey":"[redacted]","n":1}}`);
  });

  test("is a severity that sorts like a normal one", () => {
    const decision = (id: string, severity: string) => ({ id, severity, addressed_to_you: true, waiting_since: null, created_at: "" }) as unknown as Decision;
    expect(boardOrder([decision("low", "low"), decision("odd", name), decision("high", "high")]).map((d) => d.id)).toEqual(["high", "odd", "low"]);
  });
});
