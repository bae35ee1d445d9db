// Chat end to end: the dev cloud (workflow API and chat relay) on loopback, the real
// program in a real window, signed in through the stand-in browser. The person opens a
// chat app, reads the seeded channel, sends a message that a second, independent NIP-01
// client finds stored and signed by the session's key, and the window survives a relay
// restart and receives a message published meanwhile. The relay is as strict as a real
// one: it answers the first membership query before it knows the new session key (so
// that the window asks again), serves channels only to their members, sends the end of stored events late (so
// that the window's REQs queue behind the two in flight) or never (so that they stall and
// give their slots back), and limits subscriptions per connection, refusing one more with
// CLOSED.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { createRequire } from "node:module";
import { readFileSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { browserHome, startOwnDevCloud } from "./signed_in_program.mjs";
import { Driver } from "./webdriver.mjs";
import { deployment, relayUrl } from "./deployment.mjs";

const exe = process.env.TQ_EXE;
if (!process.env.DISPLAY) throw new Error("needs a display: run under scripts/desktop-session");
const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../..");
const cloudApi = deployment.cloud_api_base_url;

// The second client uses the dev cloud's packages: nostr-tools and ws.
const devcloudRequire = createRequire(join(repo, "devcloud/package.json"));
const { finalizeEvent, verifyEvent, getPublicKey } = devcloudRequire("nostr-tools/pure");
const WebSocket = devcloudRequire("ws");

const teamChat = "tessavel_northwind-team";
const general = "c0ffee00-0000-4000-8000-000000000001";
const releases = "c0ffee00-0000-4000-8000-000000000002";
// A seeded member's key, derived as the dev cloud derives it.
const priya = new Uint8Array(createHash("sha256").update("tessavel devcloud chat key: member Priya Raman").digest());

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(check, ms = 20000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await check()) return true;
    await sleep(150);
  }
  return check();
}

/** A plain NIP-01 client: authenticates with `key`, then queries or publishes. */
async function relayClient(key) {
  const socket = new WebSocket(relayUrl);
  const frames = [];
  socket.on("message", (data) => frames.push(JSON.parse(data.toString())));
  await new Promise((resolve, reject) => socket.once("open", resolve).once("error", reject));
  const next = async (match) => {
    assert.ok(await until(() => frames.some(match), 5000), `the relay answered; got ${JSON.stringify(frames)}`);
    return frames.splice(frames.findIndex(match), 1)[0];
  };
  const [, challenge] = await next((f) => f[0] === "AUTH");
  const auth = finalizeEvent(
    { kind: 22242, created_at: Math.floor(Date.now() / 1000), tags: [["challenge", challenge], ["relay", relayUrl]], content: "" },
    key,
  );
  socket.send(JSON.stringify(["AUTH", auth]));
  assert.equal((await next((f) => f[0] === "OK" && f[1] === auth.id))[2], true);
  return {
    async query(filter) {
      const id = `q${Math.random()}`;
      socket.send(JSON.stringify(["REQ", id, filter]));
      await next((f) => f[0] === "EOSE" && f[1] === id);
      return frames.filter((f) => f[0] === "EVENT" && f[1] === id).map((f) => f[2]);
    },
    /** Sends many events at once and waits until the relay has accepted them all. */
    async publishMany(events) {
      const ids = new Set(events.map((e) => e.id));
      for (const event of events) socket.send(JSON.stringify(["EVENT", event]));
      assert.ok(await until(() => frames.filter((f) => f[0] === "OK" && ids.has(f[1]) && f[2] === true).length === ids.size, 120000));
    },
    async publish(content, channel = general, created_at = Math.floor(Date.now() / 1000)) {
      const event = finalizeEvent({ kind: 9, created_at, tags: [["h", channel]], content }, key);
      socket.send(JSON.stringify(["EVENT", event]));
      assert.equal((await next((f) => f[0] === "OK" && f[1] === event.id))[2], true);
      return event;
    },
    close: () => socket.close(),
  };
}

const pageText = (session) => session.execute("return document.body.innerText");

async function relayRules(rules) {
  const response = await fetch(`${cloudApi}/__test/relay/rules`, { method: "POST", body: JSON.stringify(rules) });
  const text = await response.text();
  assert.equal(response.status, 200, text);
  return JSON.parse(text);
}

function clickButton(session, label) {
  return session.execute(
    `const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === arguments[0]);
     if (b) b.click();
     return !!b;`,
    [label],
  );
}

const chatState = (session) => session.execute(`return document.querySelector("[data-chat-state]")?.dataset.chatState ?? ""`);
const messageTexts = (session) =>
  session.execute(`return [...document.querySelectorAll(".chat-message .chat-text")].map((m) => m.textContent.trim())`);

describe("chat in the window against the dev cloud", () => {
  let home;
  let devcloud;
  let driver;
  let browserLog;
  let person;

  before(async () => {
    // Tobi is only in Northwind Robotics, whose team chat is the first chat app.
    const seed = JSON.parse(readFileSync(join(repo, "devcloud/seed.json"), "utf8"));
    person = seed.people.find((p) => p.email.startsWith("tobi."));
    const fixture = browserHome("tq-chat-", person.email);
    home = fixture.home;
    browserLog = fixture.browserLog;
    // It must be this test's own dev cloud: the test stops and starts its relay.
    devcloud = await startOwnDevCloud({ testControl: true });
    driver = await Driver.start(fixture.env);
  });

  after(async () => {
    driver?.stop();
    await devcloud?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  test("open a chat, read and write, and keep going through a relay restart", async () => {
    const session = await driver.session(exe, ["--automation"]);
    const second = await relayClient(priya);
    try {
      assert.ok(await session.waitFor("return document.readyState === 'complete' && !!window.__TQ__"));
      assert.ok(await until(async () => clickButton(session, "Sign in")), "the sign-in screen offers Sign in");
      assert.ok(
        await until(async () => (await pageText(session)).includes(person.email), 30000),
        `signed in as ${person.email}; the browser went: ${readFileSync(browserLog, "utf8")}`,
      );

      // The relay has not caught up with the new session key's membership at first: its
      // first answer to the membership query is empty, and the window asks again.
      await relayRules({ eose_delay_ms: 1500, empty_membership_answers: 1 });
      // The Chat section, then the team chat.
      assert.ok(
        await session.execute(`const a = [...document.querySelectorAll(".sidebar a")].find((a) => a.textContent.trim() === "Chat");
          if (a) a.click(); return !!a;`),
      );
      assert.ok(
        await until(() => session.execute(`const b = document.querySelector("[data-chat-app='${teamChat}']"); if (b) b.click(); return !!b;`)),
        `the chat apps are listed: ${await pageText(session)}`,
      );
      assert.ok(await until(async () => (await chatState(session)) === "ready", 40000), `the chat is ready: ${await pageText(session)}`);
      assert.ok(await until(() => session.execute(`const b = document.querySelector("[data-channel='${general}']"); if (b) b.click(); return !!b;`)));
      assert.equal((await relayRules({})).empty_membership_answers, 0, "the channels show after an empty first answer");
      assert.ok(
        await until(async () => (await messageTexts(session)).includes("Nightly suite is green again.")),
        `the seeded messages show: ${await pageText(session)}`,
      );

      // A message typed and sent in the window.
      const text = `Sent from the window at ${new Date().toISOString()}`;
      await session.execute(
        `const box = document.querySelector(".chat-composer textarea");
         box.focus();
         box.value = arguments[0];
         box.dispatchEvent(new Event("input", { bubbles: true }));`,
        [text],
      );
      assert.ok(await until(() => clickButton(session, "Send")));
      assert.ok(await until(async () => (await messageTexts(session)).includes(text)), "the window shows its own message");
      const author = await session.execute(
        `return [...document.querySelectorAll(".chat-message")].find((m) => m.textContent.includes(arguments[0]))?.dataset.author`,
        [text],
      );

      // A message in the channel that is not on screen counts as unread as it comes.
      const unread = (channel) =>
        session.execute(`return Number(document.querySelector("[data-channel='${channel}'] .badge")?.textContent ?? 0)`);
      assert.ok(await until(async () => (await unread(releases)) === 2), "the other channel's seeded messages are unread");
      await second.publish(`For the other channel, ${Date.now()}`, releases);
      assert.ok(await until(async () => (await unread(releases)) === 3), "a new message there adds to its unread count");

      if (process.env.TQ_SCREENSHOT) {
        const windows = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Tessavel Quorvan$"], { encoding: "utf8" });
        execFileSync("import", ["-window", windows.trim().split("\n")[0], process.env.TQ_SCREENSHOT]);
      }

      const stored = (await second.query({ kinds: [9], "#h": [general] })).find((e) => e.content === text);
      assert.ok(stored, "the relay stored the window's message");
      assert.ok(verifyEvent({ ...stored }), "a standard client finds it correctly signed");
      assert.equal(stored.pubkey, author, "signed by the session's public key");
      assert.notEqual(stored.pubkey, getPublicKey(priya));

      // The relay goes away and comes back; the window reconnects on its own, sending its
      // three subscriptions again within the connection's limit.
      await relayRules({ max_subscriptions: 3 });
      assert.equal((await fetch(`${cloudApi}/__test/relay/stop`, { method: "POST" })).status, 200);
      second.close();
      assert.ok(await until(async () => (await chatState(session)) !== "ready", 10000), "the window notices the relay is gone");
      assert.equal((await fetch(`${cloudApi}/__test/relay/start`, { method: "POST" })).status, 200);
      const meanwhile = await relayClient(priya);
      try {
        const late = await meanwhile.publish(`Published while the window was away, ${Date.now()}`);
        assert.ok(await until(async () => (await chatState(session)) === "ready", 40000), "the window reconnects");
        assert.ok(
          await until(async () => (await messageTexts(session)).includes(late.content), 20000),
          `the message published meanwhile shows: ${await pageText(session)}`,
        );

        // A relay that refuses one more subscription answers CLOSED: the connection stays
        // up, and the channel opens once the relay has room again.
        await relayRules({ max_subscriptions: 2 });
        assert.ok(await until(() => session.execute(`const b = document.querySelector("[data-channel='${releases}']"); if (b) b.click(); return !!b;`)));
        await sleep(2000);
        assert.equal(await chatState(session), "ready", "a refused subscription leaves the connection up");
        assert.ok(!(await messageTexts(session)).includes("0.1.61 is tagged."), "the refused channel shows nothing it did not get");
        await relayRules({ max_subscriptions: 20 });
        assert.ok(await until(() => session.execute(`const b = document.querySelector("[data-channel='${general}']"); if (b) b.click(); return !!b;`)));
        assert.ok(await until(() => session.execute(`const b = document.querySelector("[data-channel='${releases}']"); if (b) b.click(); return !!b;`)));
        assert.ok(
          await until(async () => (await messageTexts(session)).includes("0.1.61 is tagged."), 20000),
          `the channel opens once the relay has room: ${await pageText(session)}`,
        );
      } finally {
        meanwhile.close();
      }
    } finally {
      second.close();
      await session.close();
    }
  });

  test("a relay that never ends its stored events: stalled REQs free their slots and the channel still opens", async () => {
    await relayRules({ eose_delay_ms: null, max_subscriptions: 20 });
    const session = await driver.session(exe, ["--automation"]);
    try {
      assert.ok(await session.waitFor("return document.readyState === 'complete' && !!window.__TQ__"));
      assert.ok(await until(() => session.execute(`const a = [...document.querySelectorAll(".sidebar a")].find((a) => a.textContent.trim() === "Chat"); if (a) a.click(); return !!a;`), 30000));
      assert.ok(await until(() => session.execute(`const b = document.querySelector("[data-chat-app='${teamChat}']"); if (b) b.click(); return !!b;`)));
      assert.ok(await until(async () => (await chatState(session)) === "ready", 40000), `the chat is ready: ${await pageText(session)}`);
      assert.ok(await until(() => session.execute(`const b = document.querySelector("[data-channel='${general}']"); if (b) b.click(); return !!b;`)));
      // Both REQ slots are held by subscriptions whose end never comes; the channel's own
      // REQ goes out only once a stalled one has given its slot back.
      assert.ok(
        await until(async () => (await messageTexts(session)).includes("Nightly suite is green again."), 45000),
        `the channel opens after the stall: ${await pageText(session)}`,
      );
    } finally {
      await relayRules({ eose_delay_ms: 0 });
      await session.close();
    }
  });

  // A benchmark, not a test: run with TQ_CHAT_BENCH=1. A channel of 5,000 messages opens
  // and is scrolled back to its start; it reports the time to the first page, the time to
  // the start and the longest gap between two animation frames meanwhile.
  test("bench: a channel of 5,000 messages", { skip: !process.env.TQ_CHAT_BENCH }, async () => {
    const writer = await relayClient(priya);
    const now = Math.floor(Date.now() / 1000);
    await writer.publishMany(
      Array.from({ length: 5000 }, (_, i) =>
        finalizeEvent({ kind: 9, created_at: now - 86400 * 5 + i * 60, tags: [["h", releases]], content: `Release note ${i}: *item* ${i} is done.` }, priya),
      ),
    );
    writer.close();
    const session = await driver.session(exe, ["--automation"]);
    try {
      assert.ok(await session.waitFor("return document.readyState === 'complete' && !!window.__TQ__"));
      assert.ok(await until(() => session.execute(`const a = [...document.querySelectorAll(".sidebar a")].find((a) => a.textContent.trim() === "Chat"); if (a) a.click(); return !!a;`)));
      assert.ok(await until(() => session.execute(`const b = document.querySelector("[data-chat-app='${teamChat}']"); if (b) b.click(); return !!b;`)));
      assert.ok(await until(async () => (await chatState(session)) === "ready", 40000));
      assert.ok(await until(() => session.execute(`const b = document.querySelector("[data-channel='${releases}']"); if (b) b.click(); return !!b;`)));
      // Every gap of more than 100 ms between two frames, with when it ended and how many
      // messages the channel held then, so that a stall can be placed.
      await session.execute(`window.__gap = 0; window.__stalls = []; let last = performance.now();
        const tick = (t) => {
          window.__gap = Math.max(window.__gap, t - last);
          if (t - last > 100) window.__stalls.push([Math.round(t - last), Math.round(t - window.__opened), document.querySelector(".chat-list")?.dataset.messages ?? 0]);
          last = t; requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick); window.__opened = performance.now();`);
      // The list puts only the rows near the view into the page; it tells how many it holds.
      const count = () => session.execute(`return Number(document.querySelector(".chat-list")?.dataset.messages ?? 0)`);
      assert.ok(await until(async () => (await count()) >= 100, 30000));
      const firstPage = await session.execute(`return performance.now() - window.__opened`);
      const started = Date.now();
      while ((await count()) < 5000 + 5) {
        const atStart = await session.execute(`return document.querySelector(".chat-history")?.textContent === "This is the start of the channel."`);
        if (atStart) break;
        await session.execute(`const l = document.querySelector(".chat-messages"); l.scrollTop = 0; l.dispatchEvent(new Event("scroll"));`);
        await sleep(100);
        assert.ok(Date.now() - started < 180000, "reached the start in time");
      }
      const shown = await count();
      const gap = await session.execute(`return window.__gap`);
      // The worker that checks signatures runs under the same policy as the page.
      const wasm = await session.execute(`return WebAssembly.compile(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0])).then(() => "allowed", (e) => String(e))`);
      console.log(`chat bench: WebAssembly in the page: ${wasm}`);
      const stalls = await session.execute(`return window.__stalls`);
      console.log(`chat bench: first page ${Math.round(firstPage)} ms; ${shown} messages shown after scrolling back ${Date.now() - started} ms; longest frame gap ${Math.round(gap)} ms`);
      console.log(`chat bench: gaps over 100 ms [ms, at ms, messages]: ${JSON.stringify(stalls)}`);
    } finally {
      await session.close();
    }
  });
});
