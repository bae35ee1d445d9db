// Cloud records for tests, complete so that each test names only what it is about.
import type { Decision } from "../cloud/api";

export function decision(overrides: Partial<Decision> = {}): Decision {
  return {
    id: "0b7e3a52-7c1e-4a0e-9d7e-2f1a5c9e0001",
    title: "Approve the March invoice run",
    summary: "",
    created_at: "2026-12-01T09:00:00Z",
    workflow: "billing.invoice-approval",
    run_id: null,
    status: "waiting",
    kind: "approval",
    severity: "normal",
    from: "Billing agent",
    waiting_since: "2026-12-01T09:00:00Z",
    addressed_to: [],
    addressed_to_you: true,
    choices: [
      { name: "approve", label: "Approve", effect: "Sends the invoices." },
      { name: "reject", label: null, effect: "Stops the run." },
    ],
    detail: "d",
    recommended_action: null,
    facts: [],
    links: [],
    session_id: null,
    ...overrides,
  };
}
