import { describe, expect, test } from "vitest";
import type { Connection, ConnectionStatus } from "../cloud/api";
import { ordered, reconnectLabel, stillWaiting, withConnection } from "./state";

const connection = (uuid: string, status: ConnectionStatus, name = uuid): Connection => ({
  connection_uuid: uuid,
  name,
  kind: "tickets",
  account: "acme",
  status,
  last_success_at: null,
});

describe("connection status changes", () => {
  test.each([
    { name: "a disconnect replaces the entry in place", list: ["a:connected", "b:connected"], updated: "b:disconnected", result: ["a:connected", "b:disconnected"] },
    { name: "a connection not yet listed is added", list: ["a:connected"], updated: "c:needs_attention", result: ["a:connected", "c:needs_attention"] },
  ])("$name", ({ list, updated, result }) => {
    const parse = (text: string) => {
      const [uuid, status] = text.split(":");
      return connection(uuid, status as ConnectionStatus);
    };
    const after = withConnection(list.map(parse), parse(updated));
    expect(after.map((c) => `${c.connection_uuid}:${c.status}`)).toEqual(result);
  });

  test.each([
    { name: "the reconnected one is done, the other waits on", waiting: ["a", "b"], fresh: ["a:connected", "b:needs_attention"], left: ["b"] },
    { name: "one that is gone from the list is done", waiting: ["gone"], fresh: ["a:connected"], left: [] },
    { name: "one still disconnected waits", waiting: ["a"], fresh: ["a:disconnected"], left: ["a"] },
  ])("after a refresh: $name", ({ waiting, fresh, left }) => {
    const list = fresh.map((text) => {
      const [uuid, status] = text.split(":");
      return connection(uuid, status as ConnectionStatus);
    });
    expect([...stillWaiting(new Set(waiting), list)]).toEqual(left);
  });
});

test("what needs attention comes first, then what is disconnected, each by name", () => {
  const list = [connection("1", "connected", "Alpha"), connection("2", "disconnected", "Beta"), connection("3", "needs_attention", "Zulu"), connection("4", "needs_attention", "Gamma")];
  expect(ordered(list).map((c) => c.name)).toEqual(["Gamma", "Zulu", "Beta", "Alpha"]);
});

test.each<[ConnectionStatus, string]>([
  ["connected", "Reconnect"],
  ["needs_attention", "Reconnect"],
  ["disconnected", "Connect"],
])("a %s service's button reads %s", (status, label) => expect(reconnectLabel(connection("x", status))).toBe(label));
