// A loopback Telegram Bot API, as its reference describes it: every method
// is a POST (JSON or multipart) to /bot<token>/<method> answering
// {"ok": true, "result": ...} or {"ok": false, "error_code", "description",
// "parameters"?}; files are fetched from /file/bot<token>/<file_path>.
// getUpdates long-polls (its `timeout` in seconds) and confirms every update
// below the `offset` it is called with. Tests add the users' updates and
// read what the bot sent.

import { createServer } from "node:http";
import { FakePlatform } from "./fake_platform.mjs";

const ok = (result) => ({ ok: true, result });
const fail = (error_code, description, parameters) => ({ ok: false, error_code, description, ...(parameters ? { parameters } : {}) });

export class FakeTelegram extends FakePlatform {
  constructor({ token, username = "hm_test_bot", botId = 777 }) {
    super("Telegram");
    this.token = token;
    this.bot = { id: botId, is_bot: true, first_name: "Hollowmere test", username };
    this.updates = [];
    this.nextUpdate = 1000;
    this.nextMessage = 1;
    this.messages = new Map(); // chat id -> [{message_id, text, reply_markup, edits}]
    this.files = new Map(); // file_path -> bytes
    this.fileIds = new Map(); // file_id -> {file_path, file_size}
    this.documents = [];
    // method -> {count, retryAfter}: the next `count` calls answer 429.
    this.tooMany = new Map();
    this.polls = [];
  }

  async start() {
    this.server = createServer((request, response) => this.serve(request, response));
    await new Promise((done) => this.server.listen(0, "127.0.0.1", done));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  stop() {
    for (const poll of this.polls) poll.finish([]);
    this.server?.closeAllConnections?.();
    return new Promise((done) => this.server.close(() => done()));
  }

  // ---- what users do

  push(update) {
    const full = { update_id: this.nextUpdate++, ...update };
    this.updates.push(full);
    this.wake();
    return full;
  }

  message(chat, text, extra = {}) {
    const from = extra.from ?? { id: Number(chat.id), is_bot: false, first_name: "Ann" };
    return this.push({
      message: { message_id: this.nextMessage++, date: Math.floor(Date.now() / 1000), chat, from, text, ...extra.fields },
    });
  }

  press(chat, message, data, from = { id: Number(chat.id), is_bot: false, first_name: "Ann" }) {
    return this.push({
      callback_query: { id: `cq${this.nextUpdate}`, from, chat_instance: "ci", data, message: { message_id: message.message_id, chat, date: 0 } },
    });
  }

  addFile(bytes, size = bytes.length) {
    const id = `f${this.fileIds.size + 1}`;
    const path = `documents/file_${this.fileIds.size + 1}`;
    this.fileIds.set(id, { file_id: id, file_unique_id: `u${id}`, file_size: size, file_path: path });
    this.files.set(path, bytes);
    return { file_id: id, file_unique_id: `u${id}`, file_size: size };
  }

  sent(chatId) {
    return this.messages.get(String(chatId)) ?? [];
  }

  callsOf(method) {
    return this.calls.filter((c) => c.method === method);
  }

  // ---- the server

  wake() {
    const polls = this.polls;
    this.polls = [];
    for (const poll of polls) poll.retry();
  }

  serve(request, response) {
    const chunks = [];
    let size = 0;
    request.on("data", (chunk) => {
      size += chunk.length;
      if (size <= 64 * 1024 * 1024) chunks.push(chunk);
    });
    request.on("end", async () => {
      const body = Buffer.concat(chunks);
      const reply = (status, value) => {
        if (response.writableEnded) return;
        response.writeHead(status, { "content-type": "application/json" });
        response.end(JSON.stringify(value));
      };
      const file = request.url.match(/^\/file\/bot([^/]+)\/(.+)$/);
      if (file) {
        const bytes = file[1] === this.token ? this.files.get(file[2]) : undefined;
        if (!bytes) return reply(404, fail(404, "Not Found"));
        response.writeHead(200, { "content-type": "application/octet-stream" });
        return response.end(bytes);
      }
      const call = request.url.match(/^\/bot([^/]+)\/(\w+)$/);
      if (!call || request.method !== "POST") return reply(404, fail(404, "Not Found"));
      if (call[1] !== this.token) return reply(401, fail(401, "Unauthorized"));
      const method = call[2];
      let params;
      try {
        params = this.params(request.headers["content-type"] ?? "", body);
      } catch (error) {
        return reply(400, fail(400, `Bad Request: ${error.message}`));
      }
      this.calls.push({ method, params: method === "sendDocument" ? { ...params, document: "<bytes>" } : params, at: Date.now() });
      const limited = this.tooMany.get(method);
      if (limited && limited.count > 0) {
        limited.count--;
        this.calls.at(-1).limited = true;
        this.changed();
        return reply(429, fail(429, `Too Many Requests: retry after ${limited.retryAfter}`, { retry_after: limited.retryAfter }));
      }
      const [status, value] = await this.answer(method, params, response);
      reply(status, value);
      this.changed();
    });
  }

  params(type, body) {
    if (type.startsWith("application/json")) return JSON.parse(body.toString("utf8") || "{}");
    if (type.startsWith("multipart/form-data")) {
      const boundary = type.match(/boundary=(?:"([^"]+)"|([^;]+))/);
      const mark = `--${boundary[1] ?? boundary[2]}`;
      const out = {};
      const text = body.toString("latin1");
      for (const part of text.split(mark).slice(1, -1)) {
        const [head, ...rest] = part.split("\r\n\r\n");
        const name = head.match(/name="([^"]+)"/)?.[1];
        const filename = head.match(/filename="([^"]*)"/)?.[1];
        const value = rest.join("\r\n\r\n").replace(/\r\n$/, "");
        if (!name) continue;
        out[name] = filename !== undefined ? { filename, bytes: Buffer.from(value, "latin1") } : Buffer.from(value, "latin1").toString("utf8");
      }
      return out;
    }
    if (body.length === 0) return {};
    throw new Error("unsupported content type");
  }

  async answer(method, params, response) {
    switch (method) {
      case "getMe":
        return [200, ok(this.bot)];
      case "getUpdates":
        return this.getUpdates(params, response);
      case "sendMessage": {
        if (typeof params.text !== "string" || params.text.length === 0) return [400, fail(400, "Bad Request: message text is empty")];
        if (params.text.length > 4096) return [400, fail(400, "Bad Request: message is too long")];
        if (params.parse_mode === "MarkdownV2" && !validMarkdownV2(params.text))
          return [400, fail(400, "Bad Request: can't parse entities: character is reserved and must be escaped")];
        const message = { message_id: this.nextMessage++, chat: { id: Number(params.chat_id) }, date: 0, text: params.text, reply_markup: params.reply_markup, edits: 0, params };
        const list = this.messages.get(String(params.chat_id)) ?? [];
        list.push(message);
        this.messages.set(String(params.chat_id), list);
        return [200, ok({ message_id: message.message_id, chat: message.chat, date: 0, text: params.text })];
      }
      case "editMessageText": {
        const message = this.sent(params.chat_id).find((m) => m.message_id === Number(params.message_id));
        if (!message) return [400, fail(400, "Bad Request: message to edit not found")];
        if (typeof params.text !== "string" || params.text.length > 4096) return [400, fail(400, "Bad Request: message is too long")];
        if (params.parse_mode === "MarkdownV2" && !validMarkdownV2(params.text))
          return [400, fail(400, "Bad Request: can't parse entities: character is reserved and must be escaped")];
        if (message.text === params.text && JSON.stringify(message.reply_markup) === JSON.stringify(params.reply_markup))
          return [400, fail(400, "Bad Request: message is not modified: specified new message content and reply markup are exactly the same")];
        message.text = params.text;
        message.reply_markup = params.reply_markup;
        message.edits++;
        return [200, ok({ message_id: message.message_id, chat: message.chat, date: 0, text: params.text })];
      }
      case "answerCallbackQuery":
        return [200, ok(true)];
      case "getFile": {
        const file = this.fileIds.get(params.file_id);
        return file ? [200, ok(file)] : [400, fail(400, "Bad Request: invalid file_id")];
      }
      case "sendDocument": {
        this.documents.push({ chat_id: params.chat_id, document: params.document });
        return [200, ok({ message_id: this.nextMessage++, chat: { id: Number(params.chat_id) }, date: 0 })];
      }
      case "setMyCommands":
      case "sendChatAction":
        return [200, ok(true)];
      default:
        return [404, fail(404, "Not Found: method not found")];
    }
  }

  getUpdates(params, response) {
    const offset = Number(params.offset ?? 0);
    // Confirmed updates are forgotten.
    if (offset > 0) this.updates = this.updates.filter((u) => u.update_id >= offset);
    const limit = Math.min(Math.max(Number(params.limit ?? 100), 1), 100);
    const ready = () => this.updates.slice(0, limit);
    if (ready().length > 0) return [200, ok(ready())];
    const seconds = Number(params.timeout ?? 0);
    return new Promise((done) => {
      const poll = {
        finish: (list) => {
          clearTimeout(timer);
          done([200, ok(list)]);
        },
        retry: () => poll.finish(ready()),
      };
      const timer = setTimeout(() => {
        this.polls = this.polls.filter((p) => p !== poll);
        poll.finish([]);
      }, seconds * 1000);
      response.on("close", () => {
        clearTimeout(timer);
        this.polls = this.polls.filter((p) => p !== poll);
      });
      this.polls.push(poll);
    });
  }
}

// Telegram's rule for MarkdownV2 text outside entities: the characters
// _ * [ ] ( ) ~ ` > # + - = | { } . ! must be escaped with a backslash;
// inside pre and code entities only ` and \ are escaped. Bold (*...*) and
// code spans must be closed.
export function validMarkdownV2(text) {
  let i = 0;
  let bold = false;
  while (i < text.length) {
    const c = text[i];
    if (c === "\\") {
      i += 2;
      continue;
    }
    if (text.startsWith("```", i)) {
      const end = text.indexOf("```", i + 3);
      if (end < 0) return false;
      i = end + 3;
      continue;
    }
    if (c === "`") {
      const end = text.indexOf("`", i + 1);
      if (end < 0) return false;
      i = end + 1;
      continue;
    }
    if (c === "*") {
      bold = !bold;
      i++;
      continue;
    }
    if ("_[]()~>#+-=|{}.!".includes(c)) return false;
    i++;
  }
  return !bold;
}
