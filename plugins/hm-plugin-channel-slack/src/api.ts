// Slack's Web API as this plug-in calls it: POST <base>/<method> with
// "Authorization: Bearer <token>", answered {"ok": true, ...} or {"ok":
// false, "error"}. A 429's Retry-After holds that method (Slack limits each
// method on its own) until it has passed.

import { CALL_LIMIT_MS, LONGEST_WAIT_S, readBounded, readOutgoing, RETRIES, saveBody } from "./kit/http.js";
import { log } from "./kit/log.js";

const ANSWER_LIMIT = 8 * 1024 * 1024;

export class SlackError extends Error {
  constructor(
    readonly status: number,
    readonly error: string,
  ) {
    super(`Slack answered ${status}: ${error}`);
  }
}

// The errors of a token Slack will not take.
export const REFUSED_TOKEN = new Set(["invalid_auth", "not_authed", "account_inactive", "token_revoked", "token_expired", "not_allowed_token_type"]);

const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));

export class SlackApi {
  private methods = new Map<string, number>();
  private readonly origin: string;

  constructor(
    private readonly base: string,
    private readonly botToken: string,
  ) {
    this.origin = new URL(base).origin;
  }

  async call<T = any>(method: string, params: Record<string, unknown> = {}, { token = this.botToken, form = false } = {}): Promise<T> {
    for (let attempt = 0; ; attempt++) {
      const wait = (this.methods.get(method) ?? 0) - Date.now();
      if (wait > 0) await sleep(wait);
      const body = form
        ? new URLSearchParams(Object.entries(params).map(([k, v]) => [k, typeof v === "string" ? v : JSON.stringify(v)]))
        : JSON.stringify(params);
      const response = await fetch(`${this.base}/${method}`, {
        method: "POST",
        headers: {
          authorization: `Bearer ${token}`,
          "content-type": form ? "application/x-www-form-urlencoded" : "application/json; charset=utf-8",
        },
        body,
        signal: AbortSignal.timeout(CALL_LIMIT_MS),
        redirect: "error",
      });
      const text = await readBounded(response, ANSWER_LIMIT);
      if (response.status === 429 && attempt < RETRIES) {
        const given = Number(response.headers.get("retry-after"));
        const seconds = Math.min(Number.isFinite(given) && given > 0 ? given : 1, LONGEST_WAIT_S);
        this.methods.set(method, Date.now() + seconds * 1000);
        log(`Slack asked to wait ${seconds} s before ${method}`);
        continue;
      }
      let answer: any;
      try {
        answer = JSON.parse(text);
      } catch {
        throw new SlackError(response.status, `not JSON (${text.slice(0, 120)})`);
      }
      if (answer?.ok === true) return answer as T;
      throw new SlackError(response.status, String(answer?.error ?? response.statusText));
    }
  }

  // A file of a message saved as `destination`. The bot token goes only to
  // Slack's own addresses: the API's, or Slack's file host.
  async download(url: string, destination: string, limit: number) {
    const address = new URL(url);
    const slack = address.origin === this.origin || (address.protocol === "https:" && address.hostname === "files.slack.com");
    if (!slack) throw new Error("the file is not on Slack");
    const response = await fetch(address, {
      headers: { authorization: `Bearer ${this.botToken}` },
      signal: AbortSignal.timeout(10 * 60_000),
      redirect: "error",
    });
    if (!response.ok || !response.body) throw new SlackError(response.status, "the file's download failed");
    return await saveBody(response, destination, limit);
  }

  // A local file shared in the channel (and thread): an upload address, the
  // bytes sent there, then the upload completed into the conversation.
  async upload(channel: string, threadTs: string | undefined, path: string, name: string, limit: number) {
    const bytes = await readOutgoing(path, name, limit, "Slack");
    const { upload_url: url, file_id: id } = await this.call("files.getUploadURLExternal", { filename: name, length: String(bytes.length) }, { form: true });
    if (typeof url !== "string" || typeof id !== "string") throw new Error("Slack gave no upload address");
    const sent = await fetch(url, { method: "POST", body: new Blob([bytes]), signal: AbortSignal.timeout(5 * 60_000), redirect: "error" });
    if (!sent.ok) throw new SlackError(sent.status, "the upload failed");
    await this.call("files.completeUploadExternal", { files: [{ id, title: name }], channel_id: channel, ...(threadTs ? { thread_ts: threadTs } : {}) });
  }
}
