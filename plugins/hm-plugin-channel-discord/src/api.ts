// Discord's HTTP API as this plug-in calls it: JSON to <base>/<route> with
// "Authorization: Bot <token>". Each route's bucket is held back while its
// X-RateLimit-Remaining is 0 (for X-RateLimit-Reset-After seconds), and a
// 429's retry_after holds the route, or every route when it is global.

import { CALL_LIMIT_MS, LONGEST_WAIT_S, readBounded, readOutgoing, RETRIES, saveBody } from "./kit/http.js";
import { log } from "./kit/log.js";

const ANSWER_LIMIT = 8 * 1024 * 1024;

export class DiscordError extends Error {
  constructor(
    readonly status: number,
    readonly code: number,
    readonly description: string,
  ) {
    super(`Discord answered ${status}${code ? ` (code ${code})` : ""}: ${description}`);
  }
}

const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));

// Discord's buckets are per route with its major parameter (the channel):
// the ids of messages and interactions are one bucket.
const routeOf = (method: string, path: string) =>
  `${method} ${path.replace(/\/(messages|interactions)\/[^/]+(\/[^/?]+)?/, "/$1/:id").replace(/\?.*$/, "")}`;

export class DiscordApi {
  private globalNotBefore = 0;
  private routes = new Map<string, number>();

  constructor(
    private readonly base: string,
    private readonly token: string,
  ) {}

  private async waitTurn(route: string) {
    for (;;) {
      const wait = Math.max(this.globalNotBefore, this.routes.get(route) ?? 0) - Date.now();
      if (wait <= 0) return;
      await sleep(wait);
    }
  }

  private hold(route: string, seconds: number, global: boolean) {
    const until = Date.now() + Math.min(Math.max(seconds, 0), LONGEST_WAIT_S) * 1000;
    if (global) this.globalNotBefore = Math.max(this.globalNotBefore, until);
    else this.routes.set(route, Math.max(this.routes.get(route) ?? 0, until));
    // Old buckets are dropped so that many channels never grow the map.
    if (this.routes.size > 1000) for (const [key, at] of this.routes) if (at < Date.now()) this.routes.delete(key);
  }

  async call<T = any>(method: string, path: string, body?: unknown, { auth = true, limitMs = CALL_LIMIT_MS } = {}): Promise<T> {
    const route = routeOf(method, path);
    for (let attempt = 0; ; attempt++) {
      await this.waitTurn(route);
      const form = body instanceof FormData;
      const headers: Record<string, string> = { "user-agent": "DiscordBot (hollowmere, 0.1.0)" };
      if (auth) headers.authorization = `Bot ${this.token}`;
      if (body !== undefined && !form) headers["content-type"] = "application/json";
      const response = await fetch(`${this.base}${path}`, {
        method,
        headers,
        body: body === undefined ? undefined : form ? body : JSON.stringify(body),
        signal: AbortSignal.timeout(limitMs),
        redirect: "error",
      });
      const text = await readBounded(response, ANSWER_LIMIT);
      let answer: any = null;
      try {
        answer = text ? JSON.parse(text) : null;
      } catch {
        if (response.ok) throw new DiscordError(response.status, 0, `not JSON (${text.slice(0, 120)})`);
      }
      const remaining = response.headers.get("x-ratelimit-remaining");
      const resetAfter = Number(response.headers.get("x-ratelimit-reset-after"));
      if (remaining === "0" && Number.isFinite(resetAfter)) this.hold(route, resetAfter, false);
      if (response.ok) return answer as T;
      if (response.status === 429 && attempt < RETRIES) {
        const given = Number(answer?.retry_after ?? response.headers.get("retry-after"));
        const seconds = Number.isFinite(given) && given > 0 ? given : 1;
        const global = answer?.global === true || response.headers.get("x-ratelimit-global") === "true";
        this.hold(route, seconds, global);
        log(`Discord asked to wait ${seconds} s before ${route}${global ? " (every route)" : ""}`);
        continue;
      }
      throw new DiscordError(response.status, Number(answer?.code ?? 0), String(answer?.message ?? response.statusText));
    }
  }

  // An attachment saved as `destination`; one larger than `limit` bytes is
  // refused, whatever its announced size said.
  async download(url: string, destination: string, limit: number) {
    if (!/^https?:\/\//.test(url)) throw new Error("the attachment has no web address");
    const response = await fetch(url, { signal: AbortSignal.timeout(10 * 60_000), redirect: "follow" });
    if (!response.ok || !response.body) throw new DiscordError(response.status, 0, "the attachment's download failed");
    return await saveBody(response, destination, limit);
  }

  // A local file as a message of the channel.
  async sendFile(channelId: string, path: string, name: string, limit: number) {
    const bytes = await readOutgoing(path, name, limit, "Discord");
    const form = new FormData();
    form.append("payload_json", JSON.stringify({ attachments: [{ id: 0, filename: name }], allowed_mentions: { parse: [] } }));
    form.append("files[0]", new Blob([bytes]), name);
    return await this.call("POST", `/channels/${channelId}/messages`, form, { limitMs: 5 * 60_000 });
  }
}
