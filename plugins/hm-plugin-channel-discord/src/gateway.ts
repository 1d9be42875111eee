// Discord's Gateway: one WebSocket that says Hello with its heartbeat
// interval, takes Identify (or Resume of a session it knows), and sends the
// bot's events as dispatches numbered by `s`. A heartbeat that is not
// acknowledged before the next one is due means the connection is dead: it
// is closed and the session resumed on a new one. Reconnects back off from
// one second up to a minute.

import WebSocket from "ws";
import { log } from "./kit/log.js";

// The largest event taken; Discord's own are far smaller.
const FRAME_LIMIT = 4 * 1024 * 1024;
const LONGEST_BACKOFF_MS = 60_000;
// Discord takes at most 120 commands a minute on one connection.
const SENDS_PER_MINUTE = 110;

export type Session = { sessionId: string; resumeUrl: string; seq: number | null };

export interface GatewayEvents {
  // A dispatch; `seq` is the number to resume after once it is kept.
  dispatch(type: string, data: any, seq: number | null): void;
  ready(data: any): void;
  // Close codes that no reconnect mends (a refused token, intents the bot
  // may not have): the plug-in cannot work with these settings.
  fatal(code: number, reason: string): void;
}

const FATAL: Record<number, string> = {
  4004: "Authentication failed",
  4010: "Invalid shard",
  4011: "Sharding required",
  4012: "Invalid API version",
  4013: "Invalid intent(s)",
  4014: "Disallowed intent(s)",
};
// Close codes after which the session cannot be resumed.
const FRESH = new Set([4007, 4009]);

const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));

export class Gateway {
  private socket: WebSocket | null = null;
  private heartbeat: NodeJS.Timeout | null = null;
  private acknowledged = true;
  private backoff = 1_000;
  private sent: number[] = [];
  private stopped = false;

  constructor(
    private readonly token: string,
    private readonly intents: number,
    private readonly gatewayUrl: () => Promise<string>,
    private readonly events: GatewayEvents,
    public session: Session | null,
  ) {}

  start() {
    void this.connect();
  }

  stop() {
    this.stopped = true;
    this.clearHeartbeat();
    this.socket?.terminate();
  }

  private clearHeartbeat() {
    if (this.heartbeat) clearTimeout(this.heartbeat);
    this.heartbeat = null;
  }

  private async connect() {
    let base: string;
    try {
      base = this.session?.resumeUrl || (await this.gatewayUrl());
    } catch (error) {
      log("Discord's gateway address cannot be had yet", error);
      return this.again();
    }
    if (this.stopped) return;
    const url = `${base.replace(/\/+$/, "")}/?v=10&encoding=json`;
    const socket = new WebSocket(url, { maxPayload: FRAME_LIMIT, handshakeTimeout: 30_000, followRedirects: false });
    this.socket = socket;
    this.acknowledged = true;
    socket.on("message", (data, binary) => {
      if (binary) return;
      let payload: any;
      try {
        payload = JSON.parse(data.toString());
      } catch {
        log("the gateway sent something that is not JSON");
        return;
      }
      if (typeof payload === "object" && payload !== null) this.received(socket, payload);
    });
    socket.on("close", (code, reason) => this.closed(socket, code, reason.toString()));
    socket.on("error", (error) => log("the gateway connection failed", error));
  }

  private again() {
    if (this.stopped) return;
    const wait = this.backoff;
    this.backoff = Math.min(this.backoff * 2, LONGEST_BACKOFF_MS);
    setTimeout(() => void this.connect(), wait + Math.floor(Math.random() * 250));
  }

  private closed(socket: WebSocket, code: number, reason: string) {
    if (this.socket !== socket) return;
    this.socket = null;
    this.clearHeartbeat();
    if (this.stopped) return;
    if (FATAL[code]) return this.events.fatal(code, reason || FATAL[code]);
    if (FRESH.has(code)) this.session = null;
    log(`the gateway closed (${code}${reason ? ` ${reason}` : ""}); connecting again`);
    this.again();
  }

  // Past the gateway's rate the command waits rather than getting the
  // connection closed.
  private async send(socket: WebSocket, payload: unknown) {
    for (;;) {
      const now = Date.now();
      this.sent = this.sent.filter((at) => at > now - 60_000);
      if (this.sent.length < SENDS_PER_MINUTE) break;
      await sleep(this.sent[0] + 60_000 - now);
    }
    this.sent.push(Date.now());
    if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(payload));
  }

  private beat(socket: WebSocket, interval: number, first: boolean) {
    this.heartbeat = setTimeout(
      () => {
        if (this.socket !== socket) return;
        if (!this.acknowledged) {
          log("the gateway did not acknowledge a heartbeat; resuming on a new connection");
          socket.terminate();
          return;
        }
        this.acknowledged = false;
        void this.send(socket, { op: 1, d: this.session?.seq ?? null });
        this.beat(socket, interval, false);
      },
      first ? Math.floor(interval * Math.random()) : interval,
    );
  }

  private received(socket: WebSocket, payload: any) {
    switch (payload.op) {
      case 10: {
        const interval = Number(payload.d?.heartbeat_interval);
        this.clearHeartbeat();
        this.beat(socket, Number.isFinite(interval) && interval >= 1_000 ? interval : 41_250, true);
        if (this.session) {
          void this.send(socket, { op: 6, d: { token: this.token, session_id: this.session.sessionId, seq: this.session.seq } });
        } else {
          const properties = { os: "linux", browser: "hollowmere", device: "hollowmere" };
          void this.send(socket, { op: 2, d: { token: this.token, intents: this.intents, properties } });
        }
        return;
      }
      case 11:
        this.acknowledged = true;
        return;
      case 1:
        void this.send(socket, { op: 1, d: this.session?.seq ?? null });
        return;
      case 7:
        socket.close(4000, "reconnect asked");
        return;
      case 9: {
        // Not resumable: a new session, after the 1 to 5 s Discord asks for.
        if (payload.d !== true) this.session = null;
        setTimeout(() => socket.close(4000, "invalid session"), 1_000 + Math.floor(Math.random() * 4_000));
        return;
      }
      case 0:
        break;
      default:
        return;
    }
    const seq = Number.isSafeInteger(payload.s) ? Number(payload.s) : null;
    const type = typeof payload.t === "string" ? payload.t : "";
    if (type === "READY") {
      const data = payload.d ?? {};
      this.session = { sessionId: String(data.session_id ?? ""), resumeUrl: String(data.resume_gateway_url ?? ""), seq };
      this.backoff = 1_000;
      this.events.ready(data);
      return;
    }
    if (type === "RESUMED") {
      this.backoff = 1_000;
      log("the gateway session resumed");
    }
    if (this.session && seq !== null) this.session.seq = Math.max(this.session.seq ?? 0, seq);
    this.events.dispatch(type, payload.d, seq);
  }
}
