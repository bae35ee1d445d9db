import { describe, expect, test } from "vitest";
import {
  beginEdit,
  drop,
  emptyQueue,
  endEdit,
  enqueue,
  heldAfterCancel,
  heldAfterFailure,
  takeNext,
  turnEnded,
  type PromptQueue,
} from "./queue";

type Step =
  | ["add", number, string]
  | ["edit", number]
  | ["save", number, string | null]
  | ["drop", number]
  | ["end", "done" | "cancelled" | "failed"]
  | ["take"]
  | ["release"];

// Runs the steps and answers the texts taken, in order, and the queue left.
function run(steps: Step[]): { sent: string[]; left: PromptQueue } {
  let queue = emptyQueue;
  const sent: string[] = [];
  for (const step of steps) {
    switch (step[0]) {
      case "add":
        queue = enqueue(queue, step[1], step[2]);
        break;
      case "edit":
        queue = beginEdit(queue, step[1]);
        break;
      case "save":
        queue = endEdit(queue, step[1], step[2]);
        break;
      case "drop":
        queue = drop(queue, step[1]);
        break;
      case "end":
        queue = turnEnded(queue, step[1]);
        break;
      case "take":
      case "release": {
        const taken = takeNext(queue, step[0] === "release");
        if (taken) {
          queue = taken.queue;
          sent.push(taken.next.text);
        }
        break;
      }
    }
  }
  return { sent, left: queue };
}

describe("prompt queue", () => {
  test.each<{ name: string; steps: Step[]; sent: string[]; left: string[]; held?: string | null }>([
    {
      name: "prompts go in the order written, one per turn",
      steps: [["add", 1, "a"], ["add", 2, "b"], ["end", "done"], ["take"], ["end", "done"], ["take"], ["take"]],
      sent: ["a", "b"],
      left: [],
    },
    {
      name: "a changed prompt goes with its new text, in its place",
      steps: [["add", 1, "a"], ["add", 2, "b"], ["edit", 1], ["save", 1, "  a2 "], ["take"], ["take"]],
      sent: ["a2", "b"],
      left: [],
    },
    {
      name: "the first prompt waits while it is being changed, and goes once the change is done",
      steps: [["add", 1, "a"], ["add", 2, "b"], ["edit", 1], ["end", "done"], ["take"], ["save", 1, "a+"], ["take"]],
      sent: ["a+"],
      left: ["b"],
    },
    {
      name: "changing a later prompt does not stop the first",
      steps: [["add", 1, "a"], ["add", 2, "b"], ["edit", 2], ["take"], ["take"]],
      sent: ["a"],
      left: ["b"],
    },
    {
      name: "a change to blanks, or abandoned, keeps the prompt",
      steps: [["add", 1, "a"], ["edit", 1], ["save", 1, "  "], ["add", 2, "b"], ["edit", 2], ["save", 2, null], ["take"], ["take"]],
      sent: ["a", "b"],
      left: [],
    },
    {
      name: "a dropped prompt is never sent, even while being changed",
      steps: [["add", 1, "a"], ["add", 2, "b"], ["add", 3, "c"], ["edit", 2], ["drop", 2], ["drop", 9], ["take"], ["take"], ["take"]],
      sent: ["a", "c"],
      left: [],
    },
    {
      name: "a cancelled turn holds the queue until the person sends on",
      steps: [["add", 1, "a"], ["add", 2, "b"], ["end", "cancelled"], ["take"], ["release"], ["end", "done"], ["take"]],
      sent: ["a", "b"],
      left: [],
    },
    {
      name: "a failed turn holds the queue too",
      steps: [["add", 1, "a"], ["add", 2, "b"], ["end", "failed"], ["take"]],
      sent: [],
      left: ["a", "b"],
      held: heldAfterFailure,
    },
    {
      name: "sending on past a hold lifts it for the prompts after",
      steps: [["add", 1, "a"], ["add", 2, "b"], ["end", "cancelled"], ["release"]],
      sent: ["a"],
      left: ["b"],
      held: null,
    },
    {
      name: "dropping the last waiting prompt lifts the hold; an empty queue is never held",
      steps: [["add", 1, "a"], ["end", "cancelled"], ["drop", 1], ["end", "cancelled"], ["add", 2, "b"], ["take"]],
      sent: ["b"],
      left: [],
    },
  ])("$name", ({ steps, sent, left, held }) => {
    const result = run(steps);
    expect(result.sent).toEqual(sent);
    expect(result.left.prompts.map((p) => p.text)).toEqual(left);
    if (held !== undefined) expect(result.left.held).toBe(held);
  });

  test("a cancel holds with a sentence that says why", () => {
    expect(run([["add", 1, "a"], ["end", "cancelled"]]).left.held).toBe(heldAfterCancel);
  });
});
