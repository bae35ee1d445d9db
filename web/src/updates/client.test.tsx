import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "preact/test-utils";
import { FakeClock } from "../test/fake_clock";
import { FakeHost } from "../test/fake_host";
import { mount, until } from "../test/render";
import { pass, settle } from "../test/settle";
import type { KeyValueStorage } from "../storage";
import { Updates } from "./client";
import type { ReleaseInfo } from "./commands";
import { checkIntervalMs, firstCheckDelayMs, texts } from "./state";
import { UpdateOffer, UpdatesPanel } from "./views";

const next: ReleaseInfo = { version: "0.1.62", current_version: "0.1.61", notes: "Faster start.\n<b>bold</b>", date: "" };

function memory(): KeyValueStorage & { items: Map<string, string> } {
  const items = new Map<string, string>();
  return { items, getItem: (k) => items.get(k) ?? null, setItem: (k, v) => void items.set(k, v) };
}

function host(systemManaged = false): FakeHost {
  const fake = new FakeHost();
  fake.on("updater_status", () => ({ current_version: "0.1.61", system_managed: systemManaged }));
  fake.on("updater_check", () => next);
  fake.on("process_restart", () => null);
  fake.install();
  return fake;
}

const button = (root: HTMLElement, label: string) =>
  [...root.querySelectorAll("button")].find((b) => b.textContent === label) as HTMLButtonElement;

const started: Updates[] = [];
async function start(storage: KeyValueStorage, clock: FakeClock): Promise<Updates> {
  const updates = new Updates(storage, clock);
  started.push(updates);
  await updates.start();
  return updates;
}

afterEach(() => {
  for (const updates of started.splice(0)) updates.stop();
  vi.unstubAllGlobals();
});

describe("updates in the window", () => {
  it("checks after start and every few hours, offers the release, downloads with progress, installs and restarts", async () => {
    const fake = host();
    const clock = new FakeClock();
    fake.on("updater_download", async () => {
      fake.emit("updater://progress", { downloaded: 512, total: 1024 });
      await settle();
      return next;
    });
    fake.on("updater_install", () => next);
    const updates = await start(memory(), clock);
    const offer = await mount(<UpdateOffer source={updates} />);
    expect(fake.argsOf("updater_check")).toHaveLength(0);
    await pass(clock, firstCheckDelayMs);
    expect(fake.argsOf("updater_check")).toHaveLength(1);
    await until(() => expect(offer.root.textContent).toContain("Version 0.1.62 is available."));
    // The notes are text: markup in them shows as written.
    expect(offer.root.querySelector(".update-notes")!.textContent).toBe("Faster start.\n<b>bold</b>");
    expect(offer.root.querySelector("b")).toBeNull();

    const progress: number[] = [];
    updates.subscribe(() => {
      const phase = updates.state().phase;
      if (phase.kind === "downloading") progress.push(phase.downloaded);
    });
    await act(() => button(offer.root, "Install update").click());
    await until(() => expect(offer.root.textContent).toContain("Version 0.1.62 is installed."));
    expect(progress).toContain(512);
    await act(() => button(offer.root, "Restart now").click());
    await settle();
    expect(fake.argsOf("process_restart")).toHaveLength(1);

    await pass(clock, checkIntervalMs, checkIntervalMs / 4);
    // Once installed, later checks leave the restart offer as it is.
    expect(updates.state().phase.kind).toBe("installed");
    offer.unmount();
  });

  it("\"Later\" keeps the offer away at the next start, and the person's own check brings it back", async () => {
    host();
    const storage = memory();
    const first = await start(storage, new FakeClock());
    await first.check("automatic");
    expect(first.state().offerOpen).toBe(true);
    first.later();

    const clock = new FakeClock();
    const restarted = await start(storage, clock);
    await pass(clock, firstCheckDelayMs);
    expect(restarted.state()).toMatchObject({ phase: { kind: "available" }, offerOpen: false });
    await restarted.check("person");
    expect(restarted.state().offerOpen).toBe(true);
  });

  it("a refused download says why in one sentence and can be tried again", async () => {
    const fake = host();
    fake.on("updater_download", () => {
      throw new Error("the update is signed with another key than the updater's public key");
    });
    const updates = await start(memory(), new FakeClock());
    const panel = await mount(<UpdatesPanel source={updates} />);
    expect(panel.root.textContent).toContain("Version 0.1.61");
    await act(() => button(panel.root, "Check for updates").click());
    await until(() => expect(button(panel.root, "Install update")).toBeTruthy());
    await act(() => button(panel.root, "Install update").click());
    await until(() => expect(panel.root.querySelector("[role=alert]")!.textContent).toBe(texts.badSignature));
    expect(fake.argsOf("updater_install")).toHaveLength(0);
    expect(updates.state().phase).toMatchObject({ kind: "failed", release: next });
    panel.unmount();
  });

  it("a system-installed program is never checked and says where its updates come from", async () => {
    const fake = host(true);
    const clock = new FakeClock();
    const updates = await start(memory(), clock);
    const panel = await mount(<UpdatesPanel source={updates} />);
    await pass(clock, firstCheckDelayMs);
    expect(panel.root.textContent).toContain(texts.systemManaged);
    expect(button(panel.root, "Check for updates")).toBeUndefined();
    await updates.check("person");
    expect(updates.state()).toMatchObject({ offerOpen: true, phase: { kind: "failed", message: texts.systemManaged } });
    expect(fake.argsOf("updater_check")).toHaveLength(0);
    panel.unmount();
  });
});
