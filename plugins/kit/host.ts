// The plug-in's side of its host: the agent protocol over standard input and
// output, the plug-in as the client. The host answers "initialize" with the
// instance's settings; every chat message becomes a "session/prompt" whose
// session id is the chat id and whose `_meta` carries the platform context;
// the host's replies come back as "_hm/..." notifications, its permission
// questions as the "_hm/request_permission" request.

import * as acp from "@agentclientprotocol/sdk";
import { Writable } from "node:stream";
import { log } from "./log.js";

// How often the host hears that the plug-in is alive; it restarts a plug-in
// silent for 90 s.
const HEARTBEAT_MS = 30_000;

export type Scope = "dm" | "group";
export type AddressedBy = "dm" | "mention" | "command" | "callback" | "unaddressed";

// The platform context of one message, as the host reads it.
export type InboundContext = {
  chatId: string;
  topicId?: string;
  senderId?: string;
  platformMessageId?: string;
  scope: Scope;
  addressedBy: AddressedBy;
};

// Where the host sends a reply: the chat (and topic) of the route.
export type Target = { channelInstanceId: string; actorId: string; chatId: string; topicId?: string; replyTo?: string };

export type PermissionOption = { optionId: string; name: string; kind?: string };
export type PermissionQuestion = {
  target: Target;
  requestId: string;
  title: string;
  options: PermissionOption[];
};
export type PermissionAnswer = { outcome: "cancelled" } | { outcome: "selected"; optionId: string };

// What the host's notifications become for the platform side.
export interface HostEvents {
  // One agent update of a turn (the agent-protocol session notification).
  threadUpdate(target: Target, update: Record<string, unknown>): void;
  systemText(target: Target, text: string): void;
  // The folder the chat's agent works in, once the host names it.
  workspace?(target: Target, path: string): void;
  // Resolves with the user's choice; the host cancels it when the turn ends.
  permission(question: PermissionQuestion, signal: AbortSignal): Promise<PermissionAnswer>;
}

export type HostSettings = {
  channelInstanceId: string;
  actorId: string;
  config: Record<string, unknown>;
  cacheDir: string;
  hostVersion: string;
};

export type PromptOutcome = { stopReason: string } | { error: { code: number; message: string } };

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const text = (value: unknown) => (typeof value === "string" ? value : "");

function targetOf(value: unknown): Target | null {
  if (!isObject(value)) return null;
  const chatId = text(value.chatId);
  if (!chatId) return null;
  const target: Target = {
    channelInstanceId: text(value.channelInstanceId),
    actorId: text(value.actorId),
    chatId,
  };
  if (text(value.topicId)) target.topicId = text(value.topicId);
  if (text(value.replyTo)) target.replyTo = text(value.replyTo);
  return target;
}

function questionOf(params: Record<string, unknown>): PermissionQuestion | null {
  const target = targetOf(params.target);
  const request = isObject(params.request) ? params.request : {};
  const toolCall = isObject(request.toolCall) ? request.toolCall : {};
  const options = Array.isArray(request.options) ? request.options : [];
  if (!target || !text(params.requestId)) return null;
  return {
    target,
    requestId: text(params.requestId),
    title: text(toolCall.title) || "The agent asks for permission",
    options: options
      .filter(isObject)
      .map((o) => ({ optionId: text(o.optionId), name: text(o.name) || text(o.optionId), kind: text(o.kind) || undefined }))
      .filter((o) => o.optionId !== ""),
  };
}

export class Host {
  private connection: any;
  private settingsValue: HostSettings | null = null;
  private heartbeat: NodeJS.Timeout | null = null;
  private open = new Map<string, AbortController>();
  readonly closed: Promise<void>;

  constructor(
    private readonly name: string,
    private readonly events: HostEvents,
  ) {
    const app: any = (acp as any).client({ name });
    app.onRequest("*", async ({ method, params }: { method: string; params: unknown }) => {
      if (method !== "_hm/request_permission") throw (acp as any).RequestError.methodNotFound(method);
      return this.answerPermission(isObject(params) ? params : {});
    });
    app.onNotification("*", async ({ method, params }: { method: string; params: unknown }) => {
      this.notified(method, isObject(params) ? params : {});
    });
    const input = new ReadableStream<Uint8Array>({
      start(controller) {
        process.stdin.on("data", (chunk: Buffer) => controller.enqueue(new Uint8Array(chunk)));
        process.stdin.on("end", () => controller.close());
        process.stdin.on("error", (error) => controller.error(error));
      },
    });
    const output = Writable.toWeb(process.stdout) as WritableStream<Uint8Array>;
    this.connection = app.connect(acp.ndJsonStream(output, input));
    this.closed = Promise.resolve(this.connection.closed).then(() => undefined);
  }

  get settings(): HostSettings {
    if (!this.settingsValue) throw new Error("the host has not answered initialize yet");
    return this.settingsValue;
  }

  async initialize(version: string): Promise<HostSettings> {
    const answer = await this.connection.agent.request("initialize", {
      protocolVersion: 1,
      clientCapabilities: {},
      clientInfo: { name: this.name, version },
    });
    const meta = isObject(answer?._meta) ? answer._meta : {};
    this.settingsValue = {
      channelInstanceId: text(meta.channelInstanceId),
      actorId: text(meta.actorId),
      config: isObject(meta.config) ? meta.config : {},
      cacheDir: text(meta.cacheDir),
      hostVersion: text(meta.hostVersion),
    };
    this.heartbeat = setInterval(() => {
      this.connection.agent.notify("_hm/heartbeat", {}).catch(() => {});
    }, HEARTBEAT_MS);
    this.heartbeat.unref();
    return this.settingsValue;
  }

  private meta(context: InboundContext) {
    const { channelInstanceId, actorId } = this.settings;
    return { "hm.channel": { channelInstanceId, actorId, ...context } };
  }

  // Resolves when the host has written all of the turn's output to us.
  async prompt(context: InboundContext, blocks: Record<string, unknown>[]): Promise<PromptOutcome> {
    try {
      const answer = await this.connection.agent.request("session/prompt", {
        sessionId: context.chatId,
        prompt: blocks,
        _meta: this.meta(context),
      });
      return { stopReason: text(answer?.stopReason) || "end_turn" };
    } catch (error: any) {
      return { error: { code: Number(error?.code ?? -32603), message: String(error?.message ?? error) } };
    }
  }

  // A button press that is no answer to a pending question: the host takes
  // its data as the chat's next message.
  callback(context: InboundContext, messageId: string, data: string) {
    return this.connection.agent
      .notify("_hm/callback", {
        chatId: context.chatId,
        messageId,
        sender: { id: context.senderId ?? "" },
        data,
        "hm.channel": this.meta(context)["hm.channel"],
      })
      .catch(() => {});
  }

  private async answerPermission(params: Record<string, unknown>): Promise<unknown> {
    const question = questionOf(params);
    if (!question || question.options.length === 0) return { outcome: { outcome: "cancelled" } };
    const abort = new AbortController();
    this.open.set(question.requestId, abort);
    try {
      const answer = await this.events.permission(question, abort.signal);
      return { outcome: answer };
    } catch (error) {
      log("permission question failed", error);
      return { outcome: { outcome: "cancelled" } };
    } finally {
      this.open.delete(question.requestId);
    }
  }

  private notified(method: string, params: Record<string, unknown>) {
    const target = targetOf(params.target);
    if (!target) return;
    if (method === "_hm/thread_reply") {
      const reply = isObject(params.reply) ? params.reply : {};
      const payload = isObject(reply.payload) ? reply.payload : {};
      const notification = isObject(payload.notification) ? payload.notification : {};
      if (isObject(notification.update)) this.events.threadUpdate(target, notification.update);
    } else if (method === "_hm/system_text") {
      const said = text(params.text);
      if (said) this.events.systemText(target, said);
    } else if (method === "_hm/session_info") {
      const info = isObject(params.info) ? params.info : {};
      if (text(info.workspacePath)) this.events.workspace?.(target, text(info.workspacePath));
    }
    // Other announcements and menus need nothing from a chat platform.
  }

  stop() {
    if (this.heartbeat) clearInterval(this.heartbeat);
    for (const abort of this.open.values()) abort.abort();
  }
}
