import { act } from "preact/test-utils";
import { describe, expect, it, vi } from "vitest";
import { Listeners, useWatched } from "./store";
import { mount } from "./test/render";

describe("listeners", () => {
  it("tells each listener in order, stops telling a removed one, and goes on past one that fails", () => {
    const heard: string[] = [];
    const listeners = new Listeners<[string]>();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    listeners.add((x) => heard.push(`a${x}`));
    listeners.add(() => {
      throw new Error("broken");
    });
    const stop = listeners.add((x) => heard.push(`c${x}`));
    listeners.notify("1");
    stop();
    listeners.notify("2");
    expect(heard).toEqual(["a1", "c1", "a2"]);
    expect(error).toHaveBeenCalledTimes(2);
    error.mockRestore();
  });
});

describe("a view that follows a source", () => {
  class Counter {
    value = 0;
    private readonly listeners = new Listeners();
    subscribe = (listener: () => void) => this.listeners.add(listener);
    set(value: number) {
      this.value = value;
      this.listeners.notify();
    }
  }

  it("draws again when what it reads changes, not when it stays the same", async () => {
    const source = new Counter();
    let draws = 0;
    function View() {
      draws++;
      return <p>{useWatched(source, () => source.value)}</p>;
    }
    const { root, unmount } = await mount(<View />);
    const before = draws;
    await act(() => source.set(1));
    expect(root.textContent).toBe("1");
    expect(draws).toBe(before + 1);
    await act(() => source.set(1));
    expect(draws).toBe(before + 1);
    unmount();
  });

  it("without a reader, draws again on every change", async () => {
    const source = new Counter();
    function View() {
      useWatched(source);
      return <p>{source.value}</p>;
    }
    const { root, unmount } = await mount(<View />);
    await act(() => source.set(5));
    expect(root.textContent).toBe("5");
    unmount();
  });
});
