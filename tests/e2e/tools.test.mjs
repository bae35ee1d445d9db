// AI tools act through the window: the real program signed in to the dev cloud through
// the real browser flow, and a real MCP client (the official SDK's stdio client) that
// starts `tessavel-quorvan mcp`. The first call raises the consent dialog in the window,
// answered here as a person would; later calls need no prompt and read the seeded data.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { realpathSync } from "node:fs";
import { Client } from "../peers/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js";
import { StdioClientTransport } from "../peers/node_modules/@modelcontextprotocol/sdk/dist/esm/client/stdio.js";
import { seed, startSignedIn, until } from "./signed_in_program.mjs";

const exe = process.env.TQ_EXE;
if (!process.env.DISPLAY) throw new Error("needs a display: run under scripts/desktop-session");

const [northwind] = seed.organizations;
const mara = seed.people[0];
const waitingForMara = seed.decisions.filter(
  (d) => d.organization_uuid === northwind.uuid && (d.addressed_to.length === 0 || d.addressed_to.includes(mara.user_uuid)),
);

describe("AI tools through the window", () => {
  let page;
  const clients = [];
  const shown = (selector) => page.shown(selector);
  const textOf = (selector) => page.textOf(selector);
  const click = (selector) => page.click(selector);

  async function mcpClient(name) {
    const transport = new StdioClientTransport({ command: exe, args: ["mcp"], env: page.env, stderr: "pipe" });
    const client = new Client({ name, version: "1.0.0" });
    await client.connect(transport);
    clients.push(client);
    return client;
  }

  // An automation session is its own instance, so a link reaches it only as a start
  // argument; it waits in the host's queue until the person has signed in.
  const linked = waitingForMara[1].id;

  before(async () => {
    page = await startSignedIn({ exe, person: mara, args: [`TESSAVEL-QUORVAN://open/decision/${linked}?from=mail`] });
  });

  test("a deep link given at start opens its decision once signed in", async () => {
    assert.ok(await until(() => shown(`[data-decision-detail="${linked}"]`)), "the linked decision shows");
  });

  after(async () => {
    for (const client of clients) await client.close().catch(() => {});
    await page?.stop();
  });

  test("the first call asks in the window; allowed, calls read the organization's data", async () => {
    const client = await mcpClient("claude-code");
    const first = client.callTool({ name: "whoami", arguments: {} });
    assert.ok(await until(() => shown("[role=alertdialog] .consent-allow")), "the consent dialog shows");
    assert.equal(await textOf("#consent-title"), "Claude Code wants to use Tessavel");
    assert.match(await textOf("#consent-body"), new RegExp(mara.email.replace(/\./g, "\\.")));
    // The relay's parent, this test's Node, is the program the grant is for.
    assert.equal(await textOf(".consent-program"), realpathSync(process.execPath));
    await click(".consent-allow");
    const whoami = await first;
    assert.equal(whoami.isError, false, whoami.content[0].text);
    const who = JSON.parse(whoami.content[0].text);
    assert.deepEqual(who.user, { email: mara.email, name: mara.name });
    assert.deepEqual(who.organization, { id: northwind.uuid, name: northwind.name });
    assert.deepEqual(who.computer_use, { enabled: false, allowed: false });
    assert.equal(await shown("[role=alertdialog]"), false);

    // Allowed once: the next call is answered without a prompt.
    const again = await client.callTool({ name: "whoami", arguments: {} });
    assert.equal(again.isError, false);

    const waiting = JSON.parse((await client.callTool({ name: "list_waiting_decisions", arguments: {} })).content[0].text);
    assert.deepEqual(waiting.decisions.map((d) => d.id).sort(), waitingForMara.map((d) => d.id).sort());
    assert.equal(waiting.total, waitingForMara.length);

    const target = waitingForMara[0].id;
    const opened = await client.callTool({ name: "open_in_app", arguments: { kind: "decision", id: target } });
    assert.deepEqual(JSON.parse(opened.content[0].text), { opened: true, kind: "decision", id: target });
    assert.ok(await until(() => shown(`[data-decision-detail="${target}"]`)), "the window shows the decision");

    const computer = await client.callTool({ name: "computer_screenshot", arguments: {} });
    assert.deepEqual(computer.content, [{ type: "text", text: "Computer use is off. Turn it on in Settings → Computer use." }]);
    assert.equal(computer.isError, true);
  });

  test("computer use, once turned on for the tool, reaches the host, which says it is not available here", async () => {
    const [client] = clients;
    await page.session.execute(`history.pushState(null, "", "/settings/computer-use"); dispatchEvent(new PopStateEvent("popstate"))`);
    assert.ok(await until(() => shown(".computer-use .notice")), "the settings part shows");
    assert.match(await textOf(".computer-use .notice"), /^Computer use on this computer is not available yet\./);
    await click(".computer-use label input[type=checkbox]");
    assert.ok(await until(() => shown(".computer-use [role=alertdialog]")), "the first switch-on asks first");
    await click(".computer-use [role=alertdialog] button.primary");
    assert.ok(await until(() => shown(".computer-use li input[type=checkbox]:not([disabled])")));
    await click(".computer-use li input[type=checkbox]");

    const who = JSON.parse((await client.callTool({ name: "whoami", arguments: {} })).content[0].text);
    assert.deepEqual(who.computer_use, { enabled: true, allowed: true });
    const computer = await client.callTool({ name: "computer_click", arguments: { x: 10, y: 10 } });
    assert.deepEqual(computer, { content: [{ type: "text", text: "Computer use on this computer is not available yet." }], isError: true });
  });

  test("deciding in the window takes the decision off the board the tools read", async () => {
    const [client] = clients;
    const target = waitingForMara[0];
    await page.session.execute(`history.pushState(null, "", arguments[0]); dispatchEvent(new PopStateEvent("popstate"))`, [
      `/decisions/${target.id}`,
    ]);
    assert.ok(await until(() => shown(`[data-decision-detail="${target.id}"] button.choice`)));
    await click(`[data-decision-detail="${target.id}"] button.choice`);
    assert.ok(await until(async () => /^Decided /.test((await textOf(".section-screen .notice")) ?? "")), "the window says it was decided");
    const waiting = JSON.parse((await client.callTool({ name: "list_waiting_decisions", arguments: { include_others: true } })).content[0].text);
    assert.equal(waiting.decisions.some((d) => d.id === target.id), false);
    const detail = JSON.parse((await client.callTool({ name: "get_decision", arguments: { decision_id: target.id } })).content[0].text);
    assert.equal(detail.waiting, false);
  });

  test("a denied tool is told so, and is not asked again at once", async () => {
    const client = await mcpClient("deny-me");
    const first = client.callTool({ name: "list_apps", arguments: {} });
    assert.ok(await until(() => shown("[role=alertdialog] .consent-deny")));
    await click(".consent-deny");
    const denied = await first;
    const text = `${mara.email} didn’t allow deny-me to use Tessavel. They can allow it the next time it asks.`;
    assert.deepEqual(denied, { content: [{ type: "text", text }], isError: true });
    const again = await client.callTool({ name: "list_apps", arguments: {} });
    assert.equal(again.content[0].text, text);
    assert.equal(await shown("[role=alertdialog]"), false);
  });

  test("a call shows in Settings → AI tools with its secrets left out; revoking from its row makes the next call ask again", async () => {
    const [client] = clients;
    const token = "tok-e2e-1234";
    const pat = "ghp_" + "e2e0".repeat(9);
    const searched = await client.callTool({ name: "search", arguments: { query: "Quarterly", api_token: token, note: pat } });
    assert.equal(searched.isError, false, searched.content[0].text);

    await page.session.execute(`history.pushState(null, "", "/settings/aitools"); dispatchEvent(new PopStateEvent("popstate"))`);
    const row = ".activity-entry:first-child";
    assert.ok(await until(() => shown(row)), "the activity shows");
    assert.equal(await page.session.execute(`return document.querySelector(arguments[0]).dataset.toolName`, [row]), "search");
    await click(`${row} .activity-row`);
    assert.ok(await until(() => shown(`${row} .activity-arguments`)));
    assert.deepEqual(JSON.parse(await textOf(`${row} .activity-arguments`)), { query: "Quarterly", api_token: "[redacted]", note: "[redacted]" });
    const html = await page.session.execute("return document.documentElement.outerHTML");
    assert.ok(!html.includes(token) && !html.includes(pat), "no secret reaches the page");
    assert.match(await textOf(`${row} .activity-grant`), new RegExp(`^As ${mara.email.replace(/\./g, "\\.")} in ${northwind.name}`));

    await click(`${row} .activity-revoke`);
    assert.ok(await until(async () => /^Revoked since/.test((await textOf(`${row} .activity-grant`)) ?? "")), "the row says it was revoked");

    const next = client.callTool({ name: "whoami", arguments: { password: "hunter2" } });
    assert.ok(await until(() => shown("[role=alertdialog] .consent-allow")), "the next call asks again");
    assert.equal(await textOf(".consent-tool"), "whoami");
    assert.deepEqual(JSON.parse(await textOf(".consent-arguments")), { password: "[redacted]" });
    await click(".consent-allow");
    const answer = await next;
    assert.equal(answer.isError, false, answer.content[0].text);
  });
});
