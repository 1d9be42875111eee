// Slack's Socket Mode: apps.connections.open (with the app-level token)
// gives a WebSocket address; Slack says "hello" on it, sends envelopes that
// are acknowledged by sending back their envelope_id, and "disconnect" when
// it wants a new connection. An envelope not acknowledged is sent again, so
// one is acknowledged only once it is kept. A connection silent to our pings
// is taken for dead and replaced; reconnects back off up to a minute.

import WebSocket from "ws";
import { log } from "./kit/log.js";

const FRAME_LIMIT = 4 * 1024 * 1024;
const LONGEST_BACKOFF_MS = 60_000;
const PING_EVERY_MS = 30_000;

export type Envelope = { envelope_id: string; type: string; payload?: any; retry_attempt?: number };

export interface SocketEvents {
  // Resolves once the envelope is kept: it is acknowledged then.
  envelope(envelope: Envelope): Promise<void>;
  // The app-level token was refused.
  fatal(error: string): void;
}

export class SocketMode {
  private socket: WebSocket | null = null;
  private backoff = 1_000;
  private stopped = false;

  constructor(
    private readonly open: () => Promise<string>,
    private readonly isFatal: (error: unknown) => string | null,
    private readonly events: SocketEvents,
  ) {}

  start() {
    void this.connect();
  }

  stop() {
    this.stopped = true;
    this.socket?.terminate();
  }

  private again() {
    if (this.stopped) return;
    const wait = this.backoff;
    this.backoff = Math.min(this.backoff * 2, LONGEST_BACKOFF_MS);
    setTimeout(() => void this.connect(), wait + Math.floor(Math.random() * 250));
  }

  private async connect() {
    let url: string;
    try {
      url = await this.open();
    } catch (error) {
      const fatal = this.isFatal(error);
      if (fatal) return this.events.fatal(fatal);
      log("Slack gave no Socket Mode address yet", error);
      return this.again();
    }
    if (this.stopped) return;
    const socket = new WebSocket(url, { maxPayload: FRAME_LIMIT, handshakeTimeout: 30_000, followRedirects: false });
    this.socket = socket;
    let alive = true;
    const pinger = setInterval(() => {
      if (!alive) {
        log("the Socket Mode connection stopped answering; connecting again");
        socket.terminate();
        return;
      }
      alive = false;
      socket.ping();
    }, PING_EVERY_MS);
    socket.on("pong", () => (alive = true));
    socket.on("ping", () => (alive = true));
    socket.on("message", (data, binary) => {
      alive = true;
      if (binary) return;
      let message: any;
      try {
        message = JSON.parse(data.toString());
      } catch {
        log("Socket Mode sent something that is not JSON");
        return;
      }
      if (typeof message === "object" && message !== null) this.received(socket, message);
    });
    socket.on("close", (code) => {
      clearInterval(pinger);
      if (this.socket !== socket) return;
      this.socket = null;
      if (this.stopped) return;
      log(`the Socket Mode connection closed (${code}); connecting again`);
      this.again();
    });
    socket.on("error", (error) => log("the Socket Mode connection failed", error));
  }

  private received(socket: WebSocket, message: any) {
    if (message.type === "hello") {
      this.backoff = 1_000;
      log("connected in Socket Mode");
      return;
    }
    if (message.type === "disconnect") {
      log(`Slack asked for a new connection (${String(message.reason ?? "")})`);
      socket.close(1000);
      return;
    }
    if (typeof message.envelope_id !== "string" || !message.envelope_id) return;
    const envelope = message as Envelope;
    this.events
      .envelope(envelope)
      .then(() => {
        if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ envelope_id: envelope.envelope_id }));
      })
      .catch((error) => log("could not keep an envelope", error));
  }
}
