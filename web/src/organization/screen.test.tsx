import { act } from "preact/test-utils";
import { expect, test, vi } from "vitest";
import type { OrganizationRole } from "../cloud/api";
import { SessionContext } from "../session";
import { FakeCloud } from "../test/fake_cloud";
import { mount } from "../test/render";
import { OrganizationScreen } from "./screen";

// Generous: these render through promises and effects, slower on a loaded machine.
const eventually = <T,>(check: () => T) => vi.waitFor(check, { timeout: 5000 });

function cloudFor(role: OrganizationRole): FakeCloud {
  return new FakeCloud()
    .on("identity.organization.get", () => ({
      organization: { uuid: "o", name: "Northwind" },
      role,
      members: [{ user_uuid: "u", name: "Mara", email: "mara@example.test", role: "owner" }],
    }))
    .on("identity.api-token.list", () => ({
      tokens: [
        { token_uuid: "t1", name: "Build farm", created_at: "2026-12-01T10:00:00Z", last_used_at: null, expires_at: null, runner_group_uuid: null, created_by: "Mara" },
      ],
    }))
    .on("data.runner.list-groups", () => ({ groups: [] }));
}

const show = (cloud: FakeCloud) =>
  mount(
    <SessionContext.Provider value={{ person: { name: "Mara" }, organization: "o", cloud }}>
      <OrganizationScreen />
    </SessionContext.Provider>,
  );

test("a member sees the members and tokens but no way to change them", async () => {
  const { root, unmount } = await show(cloudFor("member"));
  await eventually(() => expect(root.querySelector("[data-token=t1]")?.textContent).toContain("Build farm"));
  expect(root.querySelector("[data-field=role]")?.textContent).toBe("Member");
  expect(root.textContent).toContain("mara@example.test");
  expect(root.querySelector("[data-action=revoke], [data-action=create-token]")).toBeNull();
  unmount();
});

test("a created token's secret shows once; a refusal by the cloud is shown as its sentence", async () => {
  const cloud = cloudFor("admin").on("identity.api-token.create", (params) => ({
    token_uuid: "t2",
    token: "tqr_the-secret",
    name: params.name,
    organization_uuid: "o",
    expires_at: null,
  }));
  const { root, unmount } = await show(cloud);
  await eventually(() => expect(root.querySelector("[data-action=create-token]")).not.toBeNull());
  const input = root.querySelector<HTMLInputElement>("input[name=token-name]")!;
  await act(() => {
    input.value = "CI runner";
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(() => root.querySelector<HTMLFormElement>("form.create-token")!.requestSubmit());
  await eventually(() => expect(root.querySelector<HTMLInputElement>("input.secret")?.value).toBe("tqr_the-secret"));
  expect(root.querySelector(".new-token")?.textContent).toContain("it will not be shown again");
  expect(root.querySelector("[data-token=t2]")?.textContent).toContain("CI runner");
  await act(() => root.querySelector<HTMLButtonElement>("[data-action=dismiss-token]")!.click());
  expect(root.textContent).not.toContain("tqr_the-secret");

  cloud.fail("identity.api-token.revoke", 403, "Only the organization's owners and admins can manage its API tokens.", "forbidden");
  await act(() => root.querySelector<HTMLButtonElement>("[data-token=t1] [data-action=revoke]")!.click());
  await act(() => root.querySelector<HTMLButtonElement>("[data-action=confirm]")!.click());
  await eventually(() =>
    expect(root.querySelector("[role=alert]")?.textContent).toBe("Only the organization's owners and admins can manage its API tokens."),
  );
  expect(root.querySelector("[data-token=t1]")).not.toBeNull();
  unmount();
});
