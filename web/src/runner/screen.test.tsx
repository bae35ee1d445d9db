import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, expect, test, vi } from "vitest";
import { SessionContext, type SessionView } from "../session";
import { FakeHost } from "../test/fake_host";
import { FakeRunnerCloud } from "../test/fake_runner_cloud";
import { RunnersScreen } from "./screen";
import { settingsKey } from "./state";

afterEach(() => vi.unstubAllGlobals());

test("the page follows the frame's organization: loading, then one, then another", async () => {
  new FakeHost()
    .on("cloud_settings", () => ({ cloud_api_base_url: "http://127.0.0.1:1" }) as never)
    .on("os_info", () => ({ platform: "linux", arch: "x86_64" }))
    .on("secure_get", () => null)
    .on("lima_info", () => ({ limactl: null, version: null, app_managed: false, lima_home: "/h", vm: null }))
    .install();
  const first = new FakeRunnerCloud("0b6a5a5e-1111-4c1e-9d7e-00000000a001");
  const second = new FakeRunnerCloud("0b6a5a5e-2222-4c1e-9d7e-00000000a002");
  second.groups = [{ runner_group_uuid: "9a1f0c3e-5b7d-4e21-8f3a-0c1d2e3f4a5b", name: "Second's laptops", instances: [] } as never];
  localStorage.setItem(settingsKey(second.organization!), JSON.stringify({ groupUuid: "9a1f0c3e-5b7d-4e21-8f3a-0c1d2e3f4a5b" }));
  const root = document.createElement("div");
  document.body.append(root);
  const show = (cloud: FakeRunnerCloud | null) =>
    act(() => {
      const session: SessionView = { person: { sub: "p" }, organization: cloud?.organization ?? null, cloud };
      render(
        <SessionContext.Provider value={session}>
          <RunnersScreen />
        </SessionContext.Provider>,
        root,
      );
    });
  const connectionText = () => root.querySelector('[data-step="connection"]')?.textContent ?? "";

  await show(null);
  await vi.waitFor(() => expect(connectionText()).toContain("Sign in first."));
  await show(first);
  await vi.waitFor(() => expect(first.calls.map((c) => c.name)).toContain("data.runner.list-groups"));
  expect(connectionText()).toContain("This organization has no runner groups yet.");
  await show(second);
  await vi.waitFor(() => expect(root.querySelector("select[name=group]")?.textContent).toBe("Second's laptops"));
  render(null, root);
  root.remove();
});
