// Answers the host's `http_fetch` from handlers chosen by URL prefix, and records every
// request with its body decoded. A handler that throws stands for a network failure: the
// page sees the host's error sentence. `http_cancel` ends a request still in flight. A
// successful answer to a request sent with `keepAs` is also kept for `http_take_kept`,
// which waits for a request of its name still under way, as the host does.
import { base64ToText, textToBase64 } from "../base64";
import type { HttpResponse } from "../host/contract";
import type { FakeHost } from "./fake_host";

export interface FakeRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  text: string;
  requestId?: string;
}

export interface FakeAnswer {
  status: number;
  /** A string is sent as it is; anything else as JSON. */
  body?: unknown;
  headers?: [string, string][];
}

type Handler = (request: FakeRequest) => FakeAnswer | Promise<FakeAnswer>;

export function formOf(request: FakeRequest): Record<string, string> {
  return Object.fromEntries(new URLSearchParams(request.text));
}

export function jsonOf(request: FakeRequest): unknown {
  return JSON.parse(request.text);
}

export class FakeHttp {
  requests: FakeRequest[] = [];
  cancelled: string[] = [];
  private routes: [string, Handler][] = [];
  private inFlight = new Map<string, (error: Error) => void>();
  private kept = new Map<string, { underWay: number; answer: HttpResponse | null; waiting: ((answer: HttpResponse | null) => void)[] }>();

  /** Routes requests under `prefix`; a later route wins over earlier ones. */
  route(prefix: string, handler: Handler): this {
    this.routes.unshift([prefix, handler]);
    return this;
  }

  /** The requests whose URL starts with `prefix`. */
  to(prefix: string): FakeRequest[] {
    return this.requests.filter((r) => r.url.startsWith(prefix));
  }

  install(host: FakeHost): this {
    host.on("http_fetch", async (args) => {
      const request: FakeRequest = {
        url: args.url,
        method: args.method ?? "GET",
        headers: args.headers ?? {},
        text: args.body ? base64ToText(args.body) : "",
        requestId: args.requestId,
      };
      this.requests.push(request);
      if (args.keepAs === undefined) return this.answer(request);
      const slot = this.slot(args.keepAs);
      slot.underWay += 1;
      let kept: HttpResponse | null = null;
      try {
        const answer = await this.answer(request);
        if (answer.status >= 200 && answer.status < 300) kept = answer;
        return answer;
      } finally {
        slot.underWay -= 1;
        if (kept !== null) slot.answer = kept;
        if (slot.underWay === 0 && slot.waiting.length > 0) {
          const waiting = slot.waiting.splice(0);
          const taken = slot.answer;
          this.kept.delete(args.keepAs);
          for (const deliver of waiting) deliver(taken);
        }
      }
    });
    host.on("http_take_kept", ({ name }) => {
      const slot = this.slot(name);
      if (slot.underWay > 0) return new Promise<HttpResponse | null>((resolve) => slot.waiting.push(resolve));
      this.kept.delete(name);
      return slot.answer;
    });
    host.on("http_cancel", ({ requestId }) => {
      this.cancelled.push(requestId);
      this.inFlight.get(requestId)?.(new Error("the request was cancelled"));
      return null;
    });
    return this;
  }

  private slot(name: string) {
    let slot = this.kept.get(name);
    if (slot === undefined) this.kept.set(name, (slot = { underWay: 0, answer: null, waiting: [] }));
    return slot;
  }

  private async answer(request: FakeRequest): Promise<HttpResponse> {
    const route = this.routes.find(([prefix]) => request.url.startsWith(prefix));
    if (!route) throw new Error(`the request failed: Could not resolve host`);
    const answer = route[1](request);
    const settled = request.requestId
      ? new Promise<FakeAnswer>((resolve, reject) => {
          this.inFlight.set(request.requestId!, reject);
          Promise.resolve(answer).then(resolve, reject);
        })
      : answer;
    try {
      const { status, body, headers } = await settled;
      const text = body === undefined ? "" : typeof body === "string" ? body : JSON.stringify(body);
      return { status, url: request.url, headers: headers ?? [["content-type", "application/json"]], body: textToBase64(text) };
    } finally {
      if (request.requestId) this.inFlight.delete(request.requestId);
    }
  }
}
