// Renders a Preact tree into a fresh element and waits for what it shows.
import type { VNode } from "preact";
import { render } from "preact";
import { act } from "preact/test-utils";

export async function mount(tree: VNode): Promise<{ root: HTMLElement; unmount: () => void }> {
  const root = document.createElement("div");
  document.body.append(root);
  await act(() => render(tree, root));
  return {
    root,
    unmount: () => {
      render(null, root);
      root.remove();
    },
  };
}

/** Waits until `check` passes (it throws while not), letting promises and effects run. */
export async function until<T>(check: () => T, tries = 50): Promise<T> {
  let last: unknown;
  for (let i = 0; i < tries; i++) {
    try {
      return check();
    } catch (error) {
      last = error;
    }
    await act(() => new Promise((resolve) => setTimeout(resolve, 5)));
  }
  throw last;
}

export function button(root: HTMLElement, text: string): HTMLButtonElement {
  const found = [...root.querySelectorAll("button")].find((b) => b.textContent?.trim() === text);
  if (!found) throw new Error(`no button "${text}" in: ${root.textContent}`);
  return found;
}

export async function click(element: HTMLElement): Promise<void> {
  await act(() => element.click());
}

/** The element `selector` finds, or a failure naming it (for use inside `until`). */
export function find<E extends Element = HTMLElement>(root: ParentNode, selector: string): E {
  const found = root.querySelector<E>(selector);
  if (!found) throw new Error(`nothing matches ${selector}`);
  return found;
}
