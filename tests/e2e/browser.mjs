#!/usr/bin/env node
// A stand-in for the person's web browser, registered as the desktop's http(s) handler
// in a test's own XDG folders. It follows the URL it is given with an HTTP client (a
// cookie jar and manual redirects), and where a page offers forms, it submits the one
// that names TQ_BROWSER_PERSON, as a person picking themselves on a sign-in page would.
// Every URL it visits is appended to TQ_BROWSER_LOG, one per line.
import { appendFileSync } from "node:fs";

const log = process.env.TQ_BROWSER_LOG;
const person = process.env.TQ_BROWSER_PERSON ?? "";
const cookies = new Map();

const visit = (line) => log && appendFileSync(log, line + "\n");

function decode(text) {
  return text
    .replace(/&quot;/g, '"')
    .replace(/&#39;|&#x27;/g, "'")
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&amp;/g, "&");
}

function attribute(tag, name) {
  const match = tag.match(new RegExp(`\\b${name}\\s*=\\s*("([^"]*)"|'([^']*)')`, "i"));
  return match ? decode(match[2] ?? match[3]) : undefined;
}

// The form that names the person, with the fields it would send (its hidden inputs and
// the named submit button inside it).
function pickForm(html) {
  for (const match of html.matchAll(/<form\b([^>]*)>([\s\S]*?)<\/form>/gi)) {
    const [, open, inner] = match;
    if (person && !decode(inner).includes(person)) continue;
    const fields = new URLSearchParams();
    for (const tag of inner.matchAll(/<(input|button)\b[^>]*>/gi)) {
      const name = attribute(tag[0], "name");
      if (name !== undefined) fields.append(name, attribute(tag[0], "value") ?? "");
    }
    return { action: attribute(open, "action") ?? "", method: (attribute(open, "method") ?? "get").toUpperCase(), fields };
  }
  return undefined;
}

async function go(url, init = {}) {
  for (let hop = 0; hop < 20; hop++) {
    visit(`${init.method ?? "GET"} ${url}`);
    const origin = new URL(url).host;
    const jar = cookies.get(origin);
    const headers = { ...(init.headers ?? {}), ...(jar ? { cookie: [...jar].map(([k, v]) => `${k}=${v}`).join("; ") } : {}) };
    const response = await fetch(url, { ...init, headers, redirect: "manual" });
    for (const line of response.headers.getSetCookie?.() ?? []) {
      const [pair] = line.split(";");
      const at = pair.indexOf("=");
      if (!cookies.has(origin)) cookies.set(origin, new Map());
      cookies.get(origin).set(pair.slice(0, at).trim(), pair.slice(at + 1).trim());
    }
    const location = response.headers.get("location");
    if (response.status >= 300 && response.status < 400 && location) {
      url = new URL(location, url).toString();
      init = {};
      continue;
    }
    const body = await response.text();
    const form = (response.headers.get("content-type") ?? "").includes("html") ? pickForm(body) : undefined;
    if (!form) return;
    const target = new URL(form.action || url, url).toString();
    if (form.method === "POST") {
      url = target;
      init = { method: "POST", headers: { "content-type": "application/x-www-form-urlencoded" }, body: form.fields.toString() };
    } else {
      const next = new URL(target);
      for (const [k, v] of form.fields) next.searchParams.append(k, v);
      url = next.toString();
      init = {};
    }
  }
}

go(process.argv[2]).catch((error) => {
  visit(`FAILED ${error}`);
  process.exitCode = 1;
});
