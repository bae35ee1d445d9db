import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { FakeHost } from "../test/fake_host";
import { FakeRunnerCloud } from "../test/fake_runner_cloud";
import { RunnerClient } from "./client";
import { RunnersPage } from "./setup";
import { settingsKey, tokenKey } from "./state";

const org = "0b6a5a5e-1111-4c1e-9d7e-00000000a001";
const flush = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));

let host: FakeHost;
let root: HTMLElement;
let client: RunnerClient;

beforeEach(async () => {
  host = new FakeHost()
    .on("cloud_settings", () => ({ default_coding_image: "tessavel.azurecr.io/quorvan/coding:v0.20.41" }) as never)
    .on("secure_get", ({ key }) => (key === tokenKey(org) ? JSON.stringify({ token: "t", tokenUuid: "u", expiresAt: null }) : null))
    .on("secure_delete", () => null)
    .on("lima_info", () => ({
      limactl: "/usr/bin/limactl",
      version: "1.0.3",
      app_managed: false,
      lima_home: "/h",
      vm: { status: "Running", arch: null, cpus: 4, memory_bytes: null, disk_bytes: null, used_bytes: null, vm_type: null },
    }))
    .on("broker_status", () => ({ vm_running: true, image_digest: null, image_arch: null, container: "missing", started_at: null, instance_uuid: null, group_uuid: null }))
    .on("broker_stop", () => null)
    .on("lima_delete", () => null);
  host.install();
  localStorage.clear();
  localStorage.setItem(settingsKey(org), JSON.stringify({ groupUuid: "9a1f0c3e-5b7d-4e21-8f3a-0c1d2e3f4a5b" }));
  const cloud = new FakeRunnerCloud();
  client = new RunnerClient({ cloud, whoIs: cloud.whoIs, every: () => () => {} });
  await client.open();
  root = document.createElement("div");
  document.body.appendChild(root);
  await act(() => render(<RunnersPage client={client} platform="linux" arch="x86_64" chooseArchive={async () => null} />, root));
});

afterEach(() => {
  render(null, root);
  root.remove();
  client.close();
  vi.unstubAllGlobals();
});

const click = async (selector: string) => {
  await act(() => (root.querySelector(selector) as HTMLElement).click());
  await flush();
};
const question = () => root.querySelector("[role=alertdialog] p")?.textContent ?? null;

describe("Runners page", () => {
  test("shows the steps; the image field hides the provider's registry reference", () => {
    expect([...root.querySelectorAll("[data-step]")].map((s) => s.getAttribute("data-state"))).toEqual(["done", "done", "todo", "done", "todo"]);
    expect((root.querySelector("input[name=image]") as HTMLInputElement).value).toBe("");
  });

  test("a provider reference typed in is hidden again once downloaded, also when it was the saved one", async () => {
    host.on("broker_pull_acr", () => "sha256:abc");
    const field = root.querySelector("input[name=image]") as HTMLInputElement;
    await act(() => {
      field.value = "tessavel.azurecr.io/quorvan/coding:v0.20.41";
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await click("[data-action=download]");
    expect(host.argsOf("broker_pull_acr")).toEqual([{ registry: "tessavel.azurecr.io", reference: "tessavel.azurecr.io/quorvan/coding:v0.20.41" }]);
    expect((root.querySelector("input[name=image]") as HTMLInputElement).value).toBe("");
  });

  test("deleting the VM and disconnecting ask first; Cancel runs nothing", async () => {
    await click('[data-action="delete-vm"]');
    expect(question()).toBe(
      "Delete the agents VM? Its disk, the coding image and any unpublished work inside it are removed. This computer’s files are not touched.",
    );
    await click("[role=alertdialog] button:not(.primary)");
    expect(host.argsOf("lima_delete")).toEqual([]);
    await click('[data-action="disconnect"]');
    expect(question()).toBe("Disconnect this computer? The runner stops and its Tessavel token is revoked.");
    await click("[role=alertdialog] button.primary");
    await vi.waitFor(() => expect(host.argsOf("secure_delete")).toEqual([{ key: tokenKey(org) }]));
  });

  test("the sessions field keeps 1..8", async () => {
    const input = root.querySelector("input[name=sessions]") as HTMLInputElement;
    for (const [typed, kept] of [
      ["0", 1],
      ["12", 8],
    ] as const) {
      input.value = typed;
      await act(() => void input.dispatchEvent(new Event("change")));
      expect(input.value).toBe(String(kept));
      expect(JSON.parse(localStorage.getItem(settingsKey(org))!).maxConcurrency).toBe(kept);
    }
  });

  test("a failure shows cleaned", async () => {
    host.on("broker_pull_acr", () => {
      throw new Error("limactl pull failed for now");
    });
    await click('[data-action="download"]');
    expect(root.querySelector("[role=alert]")?.textContent).toBe("VM support pull failed");
    expect(host.argsOf("broker_pull_acr")[0].reference).toBe("tessavel.azurecr.io/quorvan/coding:v0.20.41");
  });
});
