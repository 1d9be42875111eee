// A loopback Discord, as its API reference describes it (Discord's cloud
// cannot run here). The HTTP API under /api/v10 takes "Authorization: Bot
// <token>" and answers JSON; a 429 carries {"message", "retry_after" (in
// seconds), "global"} and the Retry-After and X-RateLimit-* headers. The
// Gateway at /gateway is a WebSocket of JSON payloads {op, d, s, t}: Hello
// (op 10) with its heartbeat_interval, Identify (2) answered by READY with
// a session id and resume_gateway_url, Resume (6) answered by the missed
// dispatches and RESUMED or by Invalid Session (9), Heartbeat (1) answered
// by Heartbeat ACK (11), close code 4004 for a token it does not know.
// Tests play the users and read what the bot sent.

import { createServer } from "node:http";
import { FakePlatform } from "./fake_platform.mjs";
import { WebSocketServer } from "../hm-plugin-channel-discord/node_modules/ws/wrapper.mjs";

export class FakeDiscord extends FakePlatform {
  constructor({ token, username = "hm-test-bot", botId = "700000000000000001", heartbeatMs = 2_000 }) {
    super("Discord");
    this.token = token;
    this.bot = { id: botId, username, discriminator: "0", bot: true };
    this.heartbeatMs = heartbeatMs;
    this.nextId = 900000000000000000n;
    this.messages = new Map(); // channel id -> [message]
    this.sessions = new Map(); // session id -> {seq, events, socket}
    this.current = null;
    this.attachments = new Map(); // path -> bytes
    this.interactions = []; // callbacks the bot made
    this.pressedOn = new Map(); // interaction id -> the message its button is on
    this.gatewayOps = []; // {op, at} the bot sent
    // route ("POST /channels/:id/messages") -> {count, retryAfter}: the next
    // `count` calls answer 429.
    this.tooMany = new Map();
    this.ackHeartbeats = true;
  }

  id() {
    return String(++this.nextId);
  }

  async start() {
    this.server = createServer((request, response) => this.serve(request, response));
    this.gateway = new WebSocketServer({ noServer: true, maxPayload: 1 << 20 });
    this.server.on("upgrade", (request, socket, head) => {
      if (!request.url.startsWith("/gateway")) return socket.destroy();
      this.gateway.handleUpgrade(request, socket, head, (ws) => this.connected(ws));
    });
    await new Promise((done) => this.server.listen(0, "127.0.0.1", done));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    this.api = `${this.url}/api/v10`;
    return this;
  }

  stop() {
    for (const ws of this.gateway.clients) ws.terminate();
    this.server.closeAllConnections?.();
    return new Promise((done) => this.server.close(() => done()));
  }

  // ---- the Gateway

  connected(ws) {
    ws.send(JSON.stringify({ op: 10, d: { heartbeat_interval: this.heartbeatMs }, s: null, t: null }));
    ws.on("message", (raw) => {
      let payload;
      try {
        payload = JSON.parse(raw.toString());
      } catch {
        return ws.close(4002, "Decode error");
      }
      this.gatewayOps.push({ op: payload.op, at: Date.now() });
      this.received(ws, payload);
      this.changed();
    });
  }

  send(session, t, d) {
    const s = ++session.seq;
    session.events.push({ op: 0, s, t, d });
    if (session.events.length > 5000) session.events.shift();
    if (session.socket?.readyState === 1) session.socket.send(JSON.stringify({ op: 0, s, t, d }));
  }

  received(ws, payload) {
    if (payload.op === 1) {
      if (this.ackHeartbeats) ws.send(JSON.stringify({ op: 11 }));
    } else if (payload.op === 2) {
      if (payload.d?.token !== this.token) return ws.close(4004, "Authentication failed");
      const sessionId = `session-${this.sessions.size + 1}`;
      const session = { id: sessionId, seq: 0, events: [], socket: ws, intents: payload.d.intents };
      this.sessions.set(sessionId, session);
      this.current = session;
      this.send(session, "READY", {
        v: 10,
        user: this.bot,
        guilds: [],
        session_id: sessionId,
        resume_gateway_url: `ws://127.0.0.1:${this.server.address().port}/gateway`,
        application: { id: this.bot.id, flags: 0 },
      });
    } else if (payload.op === 6) {
      const session = this.sessions.get(payload.d?.session_id);
      if (!session || payload.d?.token !== this.token) return ws.send(JSON.stringify({ op: 9, d: false }));
      session.socket = ws;
      this.current = session;
      session.resumes = (session.resumes ?? 0) + 1;
      for (const event of session.events) if (event.s > Number(payload.d.seq ?? 0)) ws.send(JSON.stringify(event));
      this.send(session, "RESUMED", null);
    }
  }

  // Asks the bot to reconnect and resume (op 7), as Discord does.
  askReconnect() {
    this.current?.socket?.send(JSON.stringify({ op: 7, d: null }));
  }

  // ---- what users do

  // A message in a channel; a DM when `guild` is not given.
  message(channel, content, { author, guild, fields = {} } = {}) {
    const message = {
      id: this.id(),
      channel_id: channel,
      author: author ?? { id: "400000000000000001", username: "ann" },
      content: content ?? "",
      timestamp: new Date().toISOString(),
      mentions: [],
      attachments: [],
      type: 0,
      ...(guild ? { guild_id: guild } : {}),
      ...fields,
    };
    this.send(this.current, "MESSAGE_CREATE", message);
    return message;
  }

  press(message, customId, user = { id: "400000000000000001", username: "ann" }, guild) {
    const interaction = {
      id: this.id(),
      application_id: this.bot.id,
      type: 3,
      token: `itoken-${this.nextId}`,
      channel_id: message.channel_id,
      message: { id: message.id, channel_id: message.channel_id },
      data: { custom_id: customId, component_type: 2 },
      version: 1,
      ...(guild ? { guild_id: guild, member: { user } } : { user }),
    };
    this.pressedOn.set(interaction.id, message.id);
    this.send(this.current, "INTERACTION_CREATE", interaction);
    return interaction;
  }

  attachment(bytes, filename, size = bytes.length) {
    const path = `/attachments/${this.attachments.size + 1}/${filename}`;
    this.attachments.set(path, bytes);
    return { id: this.id(), filename, size, url: `${this.url}${path}`, proxy_url: `${this.url}${path}` };
  }

  sent(channel) {
    return this.messages.get(String(channel)) ?? [];
  }

  callsOf(route) {
    return this.calls.filter((c) => c.route === route);
  }

  // ---- the HTTP API

  serve(request, response) {
    const chunks = [];
    let size = 0;
    request.on("data", (chunk) => {
      size += chunk.length;
      if (size <= 32 * 1024 * 1024) chunks.push(chunk);
    });
    request.on("end", () => {
      const body = Buffer.concat(chunks);
      const reply = (status, value, headers = {}) => {
        response.writeHead(status, { "content-type": "application/json", ...headers });
        response.end(value === undefined ? "" : JSON.stringify(value));
        this.changed();
      };
      if (request.method === "GET" && this.attachments.has(request.url)) {
        response.writeHead(200, { "content-type": "application/octet-stream" });
        return response.end(this.attachments.get(request.url));
      }
      const path = request.url.replace(/^\/api\/v10/, "");
      if (path === request.url) return reply(404, { message: "404: Not Found", code: 0 });
      const route = `${request.method} ${path.replace(/\/messages\/\d+/, "/messages/:id").replace(/^\/interactions\/[^/]+\/[^/]+/, "/interactions/:id/:token").replace(/\/channels\/[^/]+/, "/channels/:id")}`;
      const interaction = route.startsWith("POST /interactions/");
      if (!interaction && request.headers.authorization !== `Bot ${this.token}`) return reply(401, { message: "401: Unauthorized", code: 0 });
      let params = {};
      try {
        params = this.params(request.headers["content-type"] ?? "", body);
      } catch (error) {
        return reply(400, { message: `Cannot parse the body: ${error.message}`, code: 50109 });
      }
      this.calls.push({ route, path, params, at: Date.now() });
      const limited = this.tooMany.get(route);
      if (limited && limited.count > 0) {
        limited.count--;
        this.calls.at(-1).limited = true;
        return reply(
          429,
          { message: "You are being rate limited.", retry_after: limited.retryAfter, global: false },
          { "retry-after": String(Math.ceil(limited.retryAfter)), "x-ratelimit-limit": "5", "x-ratelimit-remaining": "0", "x-ratelimit-reset-after": String(limited.retryAfter), "x-ratelimit-scope": "user" },
        );
      }
      const [status, value] = this.answer(request.method, path, params);
      reply(status, value, { "x-ratelimit-limit": "5", "x-ratelimit-remaining": "4", "x-ratelimit-reset-after": "1.0" });
    });
  }

  params(type, body) {
    if (body.length === 0) return {};
    if (type.startsWith("application/json")) return JSON.parse(body.toString("utf8"));
    if (type.startsWith("multipart/form-data")) {
      const boundary = type.match(/boundary=(?:"([^"]+)"|([^;]+))/);
      const mark = `--${boundary[1] ?? boundary[2]}`;
      const out = { files: [] };
      for (const part of body.toString("latin1").split(mark).slice(1, -1)) {
        const [head, ...rest] = part.split("\r\n\r\n");
        const name = head.match(/name="([^"]+)"/)?.[1];
        const filename = head.match(/filename="([^"]*)"/)?.[1];
        const value = Buffer.from(rest.join("\r\n\r\n").replace(/\r\n$/, ""), "latin1");
        if (name === "payload_json") Object.assign(out, JSON.parse(value.toString("utf8")));
        else if (filename !== undefined) out.files.push({ name, filename, bytes: value });
      }
      return out;
    }
    throw new Error("unsupported content type");
  }

  answer(method, path, params) {
    if (method === "GET" && path === "/users/@me") return [200, this.bot];
    if (method === "GET" && path === "/gateway/bot")
      return [200, { url: `ws://127.0.0.1:${this.server.address().port}/gateway`, shards: 1, session_start_limit: { total: 1000, remaining: 999, reset_after: 0, max_concurrency: 1 } }];
    let match = path.match(/^\/channels\/(\d+)\/messages$/);
    if (method === "POST" && match) {
      const files = params.files ?? [];
      if (typeof params.content !== "string" && files.length === 0) return [400, { message: "Cannot send an empty message", code: 50006 }];
      if ((params.content ?? "").length > 2000)
        return [400, { message: "Invalid Form Body", code: 50035, errors: { content: { _errors: [{ code: "BASE_TYPE_MAX_LENGTH", message: "Must be 2000 or fewer in length." }] } } }];
      const message = {
        id: this.id(),
        channel_id: match[1],
        author: this.bot,
        content: params.content ?? "",
        components: params.components ?? [],
        attachments: files.map((f) => ({ filename: f.filename, size: f.bytes.length, bytes: f.bytes })),
        message_reference: params.message_reference,
        edits: 0,
      };
      const list = this.messages.get(match[1]) ?? [];
      list.push(message);
      this.messages.set(match[1], list);
      return [200, { ...message, attachments: message.attachments.map(({ bytes, ...rest }) => rest) }];
    }
    match = path.match(/^\/channels\/(\d+)\/messages\/(\d+)$/);
    if (method === "PATCH" && match) {
      const message = this.sent(match[1]).find((m) => m.id === match[2]);
      if (!message) return [404, { message: "Unknown Message", code: 10008 }];
      if (typeof params.content === "string" && params.content.length > 2000) return [400, { message: "Invalid Form Body", code: 50035 }];
      if (typeof params.content === "string") message.content = params.content;
      if (params.components) message.components = params.components;
      message.edits++;
      return [200, message];
    }
    match = path.match(/^\/interactions\/([^/]+)\/([^/]+)\/callback$/);
    if (method === "POST" && match) {
      this.interactions.push({ id: match[1], token: match[2], ...params });
      if (params.type === 7) {
        for (const list of this.messages.values())
          for (const message of list)
            if (this.pressedOn.get(match[1]) === message.id) {
              if (typeof params.data?.content === "string") message.content = params.data.content;
              if (params.data?.components) message.components = params.data.components;
            }
      }
      return [204, undefined];
    }
    if (method === "POST" && /^\/channels\/\d+\/typing$/.test(path)) return [204, undefined];
    return [404, { message: "404: Not Found", code: 0 }];
  }
}
