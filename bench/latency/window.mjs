// The window's waits on a distant cloud, run by `run-window` (which starts the dev cloud
// and the delaying proxies in front of it): how long the Overview takes to show its data
// and how long a chat channel takes to show its first page, each in a program just
// started (every connection new) and again in the same program (connections kept).
//
//   node window.mjs <program> <rounds> <round-trip ms>
//
// Needs a desktop session (scripts/desktop-session) and TQ_DEPLOYMENT_FILE naming the
// deployment the program was built with.
import { rmSync } from "node:fs";
import { browserHome, seed, until } from "../../tests/e2e/signed_in_program.mjs";
import { Driver } from "../../tests/e2e/webdriver.mjs";

const [exe, roundsText = "5", roundTripText = "50"] = process.argv.slice(2);
const rounds = Number(roundsText);
const roundTrip = Number(roundTripText);
if (!exe || !(rounds >= 1) || !(roundTrip >= 0)) {
  console.error("usage: node window.mjs <program> <rounds> <round-trip ms>");
  process.exit(2);
}

// Tobi belongs to one organization, whose team chat is the first chat app.
const person = seed.people.find((p) => p.email.startsWith("tobi."));
const teamChat = "tessavel_northwind-team";

// Resolves, in the page, once both Overview cards have their answer: the page's clock
// then (ms since its navigation began), and the same less the end of the page's load.
// Null while the page that was there before a navigation still answers.
const overviewScript = `
  const done = arguments[arguments.length - 1];
  if (window.__stale) return done(null);
  const shown = () => {
    const cards = [...document.querySelectorAll(".overview .card")];
    return cards.length === 2 && cards.every((c) => c.getAttribute("aria-busy") === "false");
  };
  const answer = (already) => {
    const loaded = performance.getEntriesByType("navigation")[0]?.loadEventEnd ?? 0;
    // Shown before this script came: the last cloud call's end is the nearest bound.
    const lastCall = Math.max(0, ...performance.getEntriesByType("resource").filter((e) => e.name.includes("http_fetch")).map((e) => e.responseEnd));
    const at = already ? lastCall : performance.now();
    done({ at, afterLoad: at - loaded, already });
  };
  if (shown()) return answer(true);
  const observer = new MutationObserver(() => {
    if (!shown()) return;
    observer.disconnect();
    answer(false);
  });
  observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true });`;

// Opens Chat and the team chat in the page; resolves with the time from opening the Chat
// section (the chat apps are asked for) to the chat's first channel's first page of
// messages shown, and from choosing the chat to it.
const chatScript = `
  const [app, listOnly, done] = arguments;
  const link = [...document.querySelectorAll(".sidebar a")].find((a) => a.textContent.trim() === "Chat");
  if (!link) return done({ error: "no Chat in the sidebar" });
  const opened = performance.now();
  link.click();
  let chosen = null;
  const check = () => {
    if (chosen === null) {
      const button = document.querySelector("[data-chat-app='" + app + "']");
      if (!button) return false;
      chosen = performance.now();
      if (listOnly) return true;
      button.click();
    }
    return document.querySelectorAll(".chat-message").length > 0;
  };
  const answer = () => done({ fromSection: performance.now() - opened, fromChat: performance.now() - chosen });
  if (check()) return answer();
  const observer = new MutationObserver(() => {
    if (!check()) return;
    observer.disconnect();
    answer();
  });
  observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true });`;

async function overviewShown(session) {
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    const answer = await session.executeAsync(overviewScript);
    if (answer) return answer;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`the Overview did not load again: ${await session.execute("return location.href + ' ' + document.readyState + ' ' + !!window.__stale")}`);
}

async function chatFirstPage(session, listOnly = false) {
  const answer = await session.executeAsync(chatScript, [teamChat, listOnly]);
  if (answer.error) throw new Error(answer.error);
  return answer;
}

/**
 * The page loaded again at the Overview in the same program: the host keeps its
 * connections. (It loads again from the address it started at: at a section's address a
 * reload leaves the old page in place.)
 */
async function reopen(session) {
  await session.execute(`window.__stale = true; history.replaceState(null, "", "/index.html"); location.reload()`);
  return overviewShown(session);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const trips = (ms) => (roundTrip > 0 ? `${Math.round(ms)} ms (${(ms / roundTrip).toFixed(1)} round trips)` : `${Math.round(ms)} ms`);

const { home, browserLog, env } = browserHome("tq-latency-", person.email);
const driver = await Driver.start(env);
try {
  // Signed in once; every later start finds the tokens in the credential store.
  {
    const session = await driver.session(exe, ["--automation"]);
    try {
      await session.setScriptTimeout(120000);
      const signIn = `const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Sign in"); if (b) b.click(); return !!b;`;
      if (!(await until(() => session.execute(signIn), 30000))) throw new Error("the sign-in screen did not show");
      if (!(await until(() => session.execute(`return !!document.querySelector(".frame nav.sidebar")`), 60000))) {
        throw new Error(`the sign-in did not finish; the browser stand-in did: ${await import("node:fs").then((fs) => fs.readFileSync(browserLog, "utf8"))}`);
      }
      await overviewShown(session);
    } finally {
      await session.close();
    }
  }

  const figures = { coldOverview: [], coldOverviewAfterLoad: [], keptOverview: [], keptOverviewAfterLoad: [], coldChat: [], coldChatFromChoice: [], keptChat: [], keptChatFromChoice: [] };
  let bounded = 0;
  for (let round = 0; round < rounds; round++) {
    // A program just started: the Overview, then the chat; every connection is new.
    let session = await driver.session(exe, ["--automation"]);
    try {
      await session.setScriptTimeout(120000);
      const cold = await overviewShown(session);
      if (cold.already) bounded++;
      figures.coldOverview.push(cold.at);
      figures.coldOverviewAfterLoad.push(cold.afterLoad);
      const chat = await chatFirstPage(session);
      figures.coldChat.push(chat.fromSection);
      figures.coldChatFromChoice.push(chat.fromChat);
    } finally {
      await session.close();
    }
    // Another program that has already talked to the cloud API and the workflow API (the
    // Overview, the list of chat apps): the page loads again, then the chat opens.
    session = await driver.session(exe, ["--automation"]);
    try {
      await session.setScriptTimeout(120000);
      await overviewShown(session);
      await chatFirstPage(session, true);
      const kept = await reopen(session);
      figures.keptOverview.push(kept.at);
      figures.keptOverviewAfterLoad.push(kept.afterLoad);
      const chat = await chatFirstPage(session);
      figures.keptChat.push(chat.fromSection);
      figures.keptChatFromChoice.push(chat.fromChat);
    } finally {
      await session.close();
    }
    console.log(`round ${round + 1}: ${JSON.stringify(Object.fromEntries(Object.entries(figures).map(([k, v]) => [k, Math.round(v.at(-1))])))}`);
  }

  console.log(`\n${rounds} rounds, ${roundTrip} ms round trip; medians:`);
  console.log(`Overview with its data, program just started: ${trips(median(figures.coldOverview))} from the page's start, ${trips(median(figures.coldOverviewAfterLoad))} after its load`);
  console.log(`Overview with its data, connections kept:     ${trips(median(figures.keptOverview))} from the page's start, ${trips(median(figures.keptOverviewAfterLoad))} after its load`);
  console.log(`Chat's first page, program just started:      ${trips(median(figures.coldChat))} from opening Chat, ${trips(median(figures.coldChatFromChoice))} from choosing the chat`);
  console.log(`Chat's first page, connections kept:          ${trips(median(figures.keptChat))} from opening Chat, ${trips(median(figures.keptChatFromChoice))} from choosing the chat`);
  if (bounded > 0) console.log(`(${bounded} of the just-started Overviews had shown before the bench looked: their time is the last cloud call's end)`);
} finally {
  driver.stop();
  rmSync(home, { recursive: true, force: true });
}
