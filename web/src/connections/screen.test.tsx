import { act } from "preact/test-utils";
import { afterEach, expect, test, vi } from "vitest";
import type { Connection, OrganizationRole } from "../cloud/api";
import { SessionContext } from "../session";
import { FakeCloud } from "../test/fake_cloud";
import { FakeHost } from "../test/fake_host";
import { mount } from "../test/render";
import { ConnectionsScreen } from "./screen";

// Generous: these render through promises and effects, slower on a loaded machine.
const eventually = <T,>(check: () => T) => vi.waitFor(check, { timeout: 5000 });

afterEach(() => vi.unstubAllGlobals());

const tickets: Connection = {
  connection_uuid: "c1",
  name: "Ticketry",
  kind: "tickets",
  account: "acme",
  status: "needs_attention",
  last_success_at: "2026-12-12T10:00:00Z",
};

function cloudFor(role: OrganizationRole, connections: Connection[]) {
  return new FakeCloud()
    .on("connection.list", () => ({ connections: connections.map((c) => ({ ...c })) }))
    .on("identity.organization.get", () => ({ organization: { uuid: "o", name: "Acme" }, role, members: [] }));
}

const show = (cloud: FakeCloud) =>
  mount(
    <SessionContext.Provider value={{ person: {}, organization: "o", cloud }}>
      <ConnectionsScreen />
    </SessionContext.Provider>,
  );

test("reconnecting opens the service's page in the browser and the status follows once it is done there", async () => {
  const host = new FakeHost().on("opener_open_url", () => null);
  host.install();
  const connections = [tickets];
  const cloud = cloudFor("owner", connections).on("connection.reconnect", (p) => ({
    connection_uuid: p.connection_uuid,
    url: "http://127.0.0.1:1/connect/c1?state=s",
  }));
  const { root, unmount } = await show(cloud);
  const status = () => root.querySelector("[data-connection=c1] [data-status]")?.textContent;
  await eventually(() => expect(status()).toBe("Needs attention"));

  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"], shouldAdvanceTime: true });
  try {
    await act(() => root.querySelector<HTMLButtonElement>("[data-action=reconnect]")!.click());
    await eventually(() => expect(host.argsOf("opener_open_url")).toEqual([{ url: "http://127.0.0.1:1/connect/c1?state=s" }]));
    expect(root.textContent).toContain("finish in your browser");
    connections[0] = { ...tickets, status: "connected" };
    await act(() => {
      vi.advanceTimersByTime(2500);
    });
    await eventually(() => expect(status()).toBe("Connected"));
    expect(root.textContent).not.toContain("finish in your browser");
  } finally {
    vi.useRealTimers();
  }
  unmount();
});

test.each([
  { name: "a member sees the services without actions", role: "member" as const, list: [tickets], text: "Only the organization’s owners and admins" },
  { name: "no services: an empty state", role: "owner" as const, list: [], text: "not connected to any service yet" },
])("$name", async ({ role, list, text }) => {
  const { root, unmount } = await show(cloudFor(role, list));
  await eventually(() => expect(root.textContent).toContain(text));
  expect(root.querySelector("[data-action=reconnect], [data-action=disconnect]")).toBeNull();
  unmount();
});

test("a failed load says so and retries", async () => {
  const cloud = cloudFor("owner", [tickets]).fail("connection.list", 0, "The cloud could not be reached.", "network");
  const { root, unmount } = await show(cloud);
  await eventually(() => expect(root.querySelector("[role=alert]")?.textContent).toContain("The cloud could not be reached."));
  cloud.on("connection.list", () => ({ connections: [tickets] }));
  await act(() => root.querySelector<HTMLButtonElement>("[role=alert] button")!.click());
  await eventually(() => expect(root.querySelector("[data-connection=c1]")).not.toBeNull());
  unmount();
});
