// A loopback Slack, as its API reference describes it (Slack's cloud cannot
// run here). Web API methods are POSTs to /api/<method> with "Authorization:
// Bearer <token>" (JSON or form-encoded) answering {"ok": true, ...} or
// {"ok": false, "error"}; a 429 carries Retry-After in seconds.
// apps.connections.open, with the app-level token, gives a Socket Mode
// WebSocket address; on it Slack says {"type": "hello"}, sends envelopes
// {envelope_id, type: "events_api" | "interactive", payload,
// retry_attempt, retry_reason} and sends again, with retry_attempt one
// higher, each envelope not acknowledged with {"envelope_id"}. Tests play
// the users and read what the app sent.

import { createServer } from "node:http";
import { FakePlatform } from "./fake_platform.mjs";
import { WebSocketServer } from "../hm-plugin-channel-slack/node_modules/ws/wrapper.mjs";

export class FakeSlack extends FakePlatform {
  constructor({ botToken, appToken }) {
    super("Slack");
    this.botToken = botToken;
    this.appToken = appToken;
    this.bot = { user_id: "U0HMBOT01", bot_id: "B0HMBOT01", user: "hm-test-bot" };
    this.clock = 1_700_000_000;
    this.seq = 0;
    this.messages = new Map(); // channel -> [message]
    this.files = new Map(); // path -> bytes
    this.uploads = new Map(); // file id -> {filename, bytes}
    this.shared = []; // files completed into a conversation
    this.ephemeral = [];
    this.envelopes = new Map(); // envelope id -> {envelope, acked}
    this.connections = 0;
    this.sockets = new Set();
    // method -> {count, retryAfter}: the next `count` calls answer 429.
    this.tooMany = new Map();
  }

  async start() {
    this.server = createServer((request, response) => this.serve(request, response));
    this.socketServer = new WebSocketServer({ noServer: true, maxPayload: 1 << 20 });
    this.server.on("upgrade", (request, socket, head) => {
      if (!request.url.startsWith("/link/?ticket=")) return socket.destroy();
      this.socketServer.handleUpgrade(request, socket, head, (ws) => this.connected(ws));
    });
    await new Promise((done) => this.server.listen(0, "127.0.0.1", done));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    this.api = `${this.url}/api`;
    return this;
  }

  stop() {
    for (const ws of this.socketServer.clients) ws.terminate();
    this.server.closeAllConnections?.();
    return new Promise((done) => this.server.close(() => done()));
  }

  ts() {
    return `${++this.clock}.${String(++this.seq).padStart(6, "0")}`;
  }

  // ---- Socket Mode

  connected(ws) {
    this.connections++;
    this.sockets.add(ws);
    ws.on("close", () => this.sockets.delete(ws));
    ws.send(JSON.stringify({ type: "hello", num_connections: this.sockets.size, connection_info: { app_id: "A0HMAPP01" } }));
    ws.on("message", (raw) => {
      let message;
      try {
        message = JSON.parse(raw.toString());
      } catch {
        return;
      }
      const kept = this.envelopes.get(message.envelope_id);
      if (kept) kept.acked = true;
      this.changed();
    });
    // What was never acknowledged comes again.
    for (const kept of this.envelopes.values())
      if (!kept.acked) {
        kept.envelope.retry_attempt++;
        kept.envelope.retry_reason = "timeout";
        ws.send(JSON.stringify(kept.envelope));
      }
    this.changed();
  }

  deliver(type, payload) {
    const envelope = { envelope_id: `env-${this.envelopes.size + 1}`, type, payload, accepts_response_payload: false, retry_attempt: 0, retry_reason: "" };
    this.envelopes.set(envelope.envelope_id, { envelope, acked: false });
    for (const ws of this.sockets) if (ws.readyState === 1) ws.send(JSON.stringify(envelope));
    return envelope;
  }

  // Slack asks the app to open a new connection.
  askReconnect() {
    for (const ws of this.sockets) ws.send(JSON.stringify({ type: "disconnect", reason: "refresh_requested" }));
  }

  // ---- what users do

  // A DM ("im") or a mention in a channel (an app_mention event).
  message(channel, text, { user = "U0ANN0001", mention = false, thread, fields = {} } = {}) {
    const ts = this.ts();
    const event = {
      type: mention ? "app_mention" : "message",
      channel,
      channel_type: mention ? "channel" : "im",
      user,
      text: text ?? "",
      ts,
      event_ts: ts,
      team: "T0HMTEAM1",
      ...(thread ? { thread_ts: thread } : {}),
      ...fields,
    };
    const payload = { token: "verification", team_id: "T0HMTEAM1", api_app_id: "A0HMAPP01", event, type: "event_callback", event_id: `Ev${this.ts().replace(".", "")}`, event_time: this.clock };
    this.deliver("events_api", payload);
    return event;
  }

  // A slash command the app registered, typed in a DM.
  slash(channel, command, text, user = "U0ANN0001") {
    return this.deliver("slash_commands", {
      token: "verification", team_id: "T0HMTEAM1", api_app_id: "A0HMAPP01", channel_id: channel, channel_name: "directmessage",
      user_id: user, command, text, response_url: `${this.url}/commands/response`, trigger_id: "trigger",
    });
  }

  press(message, actionId, user = "U0ANN0001") {
    return this.deliver("interactive", {
      type: "block_actions",
      user: { id: user },
      api_app_id: "A0HMAPP01",
      container: { type: "message", message_ts: message.ts, channel_id: message.channel },
      channel: { id: message.channel },
      message: { ts: message.ts, text: message.text },
      actions: [{ action_id: actionId, block_id: "b", value: actionId.split(":")[1], type: "button", action_ts: this.ts() }],
      response_url: `${this.url}/actions/response`,
      trigger_id: "trigger",
    });
  }

  file(bytes, name, { size = bytes.length, mimetype = "text/plain" } = {}) {
    const id = `F0HM${String(this.files.size + 1).padStart(5, "0")}`;
    const path = `/files-pri/T0HMTEAM1-${id}/${name}`;
    this.files.set(path, bytes);
    return { id, name, title: name, mimetype, size, url_private: `${this.url}${path}`, url_private_download: `${this.url}${path}?download` };
  }

  sent(channel) {
    return this.messages.get(channel) ?? [];
  }

  callsOf(method) {
    return this.calls.filter((c) => c.method === method);
  }

  // ---- the Web API

  serve(request, response) {
    const chunks = [];
    let size = 0;
    request.on("data", (chunk) => {
      size += chunk.length;
      if (size <= 128 * 1024 * 1024) chunks.push(chunk);
    });
    request.on("end", () => {
      const body = Buffer.concat(chunks);
      const reply = (status, value, headers = {}) => {
        response.writeHead(status, { "content-type": "application/json; charset=utf-8", ...headers });
        response.end(JSON.stringify(value));
        this.changed();
      };
      const [path] = request.url.split("?");
      if (request.method === "GET" && this.files.has(path)) {
        if (request.headers.authorization !== `Bearer ${this.botToken}`) return reply(403, { ok: false, error: "not_authed" });
        response.writeHead(200, { "content-type": "application/octet-stream" });
        return response.end(this.files.get(path));
      }
      const upload = path.match(/^\/upload\/v1\/(F\w+)$/);
      if (upload && request.method === "POST") {
        const kept = this.uploads.get(upload[1]);
        if (!kept) return reply(404, { ok: false, error: "not_found" });
        kept.bytes = body;
        response.writeHead(200, { "content-type": "text/plain" });
        return response.end(`OK - ${body.length}`);
      }
      const call = path.match(/^\/api\/([\w.]+)$/);
      if (!call || request.method !== "POST") return reply(404, { ok: false, error: "unknown_method" });
      const method = call[1];
      let params = {};
      try {
        const type = request.headers["content-type"] ?? "";
        if (type.startsWith("application/json")) params = JSON.parse(body.toString("utf8") || "{}");
        else if (type.startsWith("application/x-www-form-urlencoded")) params = Object.fromEntries(new URLSearchParams(body.toString("utf8")));
        else if (body.length > 0) return reply(200, { ok: false, error: "invalid_form_data" });
      } catch {
        return reply(200, { ok: false, error: "invalid_json" });
      }
      const token = (request.headers.authorization ?? "").replace(/^Bearer /, "");
      this.calls.push({ method, params, at: Date.now() });
      const limited = this.tooMany.get(method);
      if (limited && limited.count > 0) {
        limited.count--;
        this.calls.at(-1).limited = true;
        return reply(429, { ok: false, error: "ratelimited" }, { "retry-after": String(limited.retryAfter) });
      }
      if (!token) return reply(200, { ok: false, error: "not_authed" });
      const wanted = method === "apps.connections.open" ? this.appToken : this.botToken;
      if (token !== wanted) return reply(200, { ok: false, error: method === "apps.connections.open" && token === this.botToken ? "not_allowed_token_type" : "invalid_auth" });
      reply(200, this.answer(method, params));
    });
  }

  answer(method, params) {
    switch (method) {
      case "auth.test":
        return { ok: true, url: "https://hm-test.slack.com/", team: "HM test", team_id: "T0HMTEAM1", ...this.bot };
      case "apps.connections.open":
        return { ok: true, url: `ws://127.0.0.1:${this.server.address().port}/link/?ticket=t${this.connections + 1}&app_id=A0HMAPP01` };
      case "chat.postMessage": {
        if (!params.channel) return { ok: false, error: "channel_not_found" };
        if (typeof params.text !== "string" && !params.blocks) return { ok: false, error: "no_text" };
        if ((params.text ?? "").length > 40_000) return { ok: false, error: "msg_too_long" };
        const message = { type: "message", channel: params.channel, ts: this.ts(), text: params.text ?? "", blocks: params.blocks, thread_ts: params.thread_ts, bot_id: this.bot.bot_id, edits: 0 };
        const list = this.messages.get(params.channel) ?? [];
        list.push(message);
        this.messages.set(params.channel, list);
        return { ok: true, channel: params.channel, ts: message.ts, message: { ...message } };
      }
      case "chat.update": {
        const message = this.sent(params.channel).find((m) => m.ts === params.ts);
        if (!message) return { ok: false, error: "message_not_found" };
        if ((params.text ?? "").length > 40_000) return { ok: false, error: "msg_too_long" };
        if (typeof params.text === "string") message.text = params.text;
        if (params.blocks !== undefined) message.blocks = params.blocks;
        message.edits++;
        return { ok: true, channel: params.channel, ts: params.ts, text: message.text };
      }
      case "chat.postEphemeral":
        this.ephemeral.push(params);
        return { ok: true, message_ts: this.ts() };
      case "files.getUploadURLExternal": {
        if (!params.filename || !Number(params.length)) return { ok: false, error: "invalid_arguments" };
        const id = `F0UP${String(this.uploads.size + 1).padStart(5, "0")}`;
        this.uploads.set(id, { filename: params.filename, length: Number(params.length) });
        return { ok: true, upload_url: `${this.url}/upload/v1/${id}`, file_id: id };
      }
      case "files.completeUploadExternal": {
        const files = Array.isArray(params.files) ? params.files : [];
        if (files.some((f) => !this.uploads.get(f.id)?.bytes)) return { ok: false, error: "file_not_found" };
        for (const f of files) this.shared.push({ ...this.uploads.get(f.id), id: f.id, channel: params.channel_id, thread_ts: params.thread_ts });
        return { ok: true, files: files.map((f) => ({ id: f.id, title: f.title })) };
      }
      default:
        return { ok: false, error: "unknown_method" };
    }
  }
}
