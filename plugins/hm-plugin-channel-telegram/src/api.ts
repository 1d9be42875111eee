// The Telegram Bot API as this plug-in calls it: JSON requests to
// <base>/bot<token>/<method>, files from <base>/file/bot<token>/<path>.
// A 429's retry_after holds every call back until it has passed.

import { basename } from "node:path";
import { CALL_LIMIT_MS, LONGEST_WAIT_S, readBounded, readOutgoing, RETRIES, saveBody } from "./kit/http.js";
import { log } from "./kit/log.js";

// An answer larger than this is refused: 100 updates of the longest
// messages fit in it many times over.
const ANSWER_LIMIT = 32 * 1024 * 1024;

export class TelegramError extends Error {
  constructor(
    readonly code: number,
    readonly description: string,
  ) {
    super(`Telegram answered ${code}: ${description}`);
  }
}

const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));

export class TelegramApi {
  private notBefore = 0;

  constructor(
    private readonly base: string,
    private readonly token: string,
  ) {}

  private async waitTurn() {
    const wait = this.notBefore - Date.now();
    if (wait > 0) await sleep(wait);
  }

  private url(method: string) {
    return `${this.base}/bot${this.token}/${method}`;
  }

  async call<T = any>(method: string, params: Record<string, unknown> | FormData = {}, limitMs = CALL_LIMIT_MS): Promise<T> {
    for (let attempt = 0; ; attempt++) {
      await this.waitTurn();
      const form = params instanceof FormData;
      const response = await fetch(this.url(method), {
        method: "POST",
        headers: form ? undefined : { "content-type": "application/json" },
        body: form ? params : JSON.stringify(params),
        signal: AbortSignal.timeout(limitMs),
        redirect: "error",
      });
      const text = await readBounded(response, ANSWER_LIMIT);
      let answer: any;
      try {
        answer = JSON.parse(text);
      } catch {
        throw new TelegramError(response.status, `not JSON (${text.slice(0, 120)})`);
      }
      if (answer?.ok === true) return answer.result as T;
      const code = Number(answer?.error_code ?? response.status);
      const description = String(answer?.description ?? response.statusText);
      const retryAfter = Number(answer?.parameters?.retry_after);
      if (code === 429 && attempt < RETRIES) {
        const seconds = Number.isFinite(retryAfter) && retryAfter > 0 ? Math.min(retryAfter, LONGEST_WAIT_S) : 1;
        this.notBefore = Math.max(this.notBefore, Date.now() + seconds * 1000);
        log(`Telegram asked to wait ${seconds} s before ${method}`);
        continue;
      }
      throw new TelegramError(code, description);
    }
  }

  // The file at `filePath` (from getFile) saved as `destination`; a file
  // larger than `limit` bytes is refused, whatever its announced size said.
  async download(filePath: string, destination: string, limit: number) {
    await this.waitTurn();
    const response = await fetch(`${this.base}/file/bot${this.token}/${filePath}`, {
      signal: AbortSignal.timeout(10 * 60_000),
      redirect: "error",
    });
    if (!response.ok || !response.body) throw new TelegramError(response.status, `download of ${basename(filePath)} failed`);
    return await saveBody(response, destination, limit);
  }

  // A local file as a document of the chat.
  async sendDocument(params: Record<string, string>, path: string, name: string, limit: number) {
    const bytes = await readOutgoing(path, name, limit, "Telegram");
    const form = new FormData();
    for (const [key, value] of Object.entries(params)) form.append(key, value);
    form.append("document", new Blob([bytes]), name);
    return await this.call("sendDocument", form, 5 * 60_000);
  }
}
