// Slack for Hollowmere: an app in Socket Mode (its app-level token) that
// answers with its bot token through the Web API. DMs, and mentions in
// channels, reach the host's agents; a thread is a route of its own and is
// answered in the thread. An event is acknowledged to Slack only once it is
// in the state file, and its id is remembered there, so a plug-in killed at
// any moment gets the event again and passes it on once.

import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { REFUSED_TOKEN, SlackApi, SlackError } from "./api.js";
import { chatHost } from "./kit/events.js";
import { filesFolder, INBOUND_TEXT_LIMIT, safeName, tooLarge, tooLong } from "./kit/files.js";
import type { InboundContext, PermissionQuestion, Target } from "./kit/host.js";
import { addSecret, log, rateLimited } from "./kit/log.js";
import { ChatQueue, type Prompt } from "./kit/queue.js";
import { detailOf, Replies, type MessageSink } from "./kit/replies.js";
import { loadState, saveState } from "./kit/state.js";
import { splitText } from "./kit/text.js";
import { SocketMode, type Envelope } from "./socket.js";
import { toMrkdwn } from "./mrkdwn.js";

const VERSION = "0.1.0";
const DEFAULT_BASE = "https://slack.com/api";
// Slack cuts a message's text past 40,000 characters and advises 4,000.
const MESSAGE_LIMIT = 4000;
const DOWNLOAD_LIMIT_DEFAULT_MB = 25;
const UPLOAD_LIMIT = 100 * 1024 * 1024;
const FILES_TAKEN = 5;
const EDIT_INTERVAL_MS = 1_200;
const SEEN_KEPT = 1000;
const EXIT_BAD_SETTINGS = 78;
const STATE_FILE = "slack-state.json";

type Event = Record<string, any>;
type State = { pending: Event[]; seen: string[]; workspaces: Record<string, string> };

const isObject = (value: unknown): value is Record<string, any> =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));
const malformed = rateLimited(10_000);

// ---------------------------------------------------------------------------
// Start: the host's settings, the bot's own user.

const state = loadState<State>(STATE_FILE, { pending: [], seen: [], workspaces: {} });
if (!Array.isArray(state.pending)) state.pending = [];
if (!Array.isArray(state.seen)) state.seen = [];
if (!isObject(state.workspaces)) state.workspaces = {};
const save = () => saveState(STATE_FILE, state);
let replies: Replies;

const { host, questions } = chatHost("hm-plugin-channel-slack", {
  replies: () => replies,
  sendFile,
  say: sendLong,
  workspaces: state.workspaces,
  save,
  showQuestion,
});

const settings = await host.initialize(VERSION);
const config = settings.config;
const botToken = typeof config.bot_token === "string" ? config.bot_token.trim() : "";
const appToken = typeof config.app_token === "string" ? config.app_token.trim() : "";
addSecret(botToken);
addSecret(appToken);
const refused = (which: string, why: string) => {
  log(`Slack refused the ${which} (${why}): check the app's tokens on its Slack app page`);
  process.exit(EXIT_BAD_SETTINGS);
};
if (!botToken || !appToken) {
  log("the Slack card needs both the bot token (xoxb-…) and the app-level token (xapp-…)");
  process.exit(EXIT_BAD_SETTINGS);
}
const base = (typeof config.api_base === "string" && config.api_base.trim() ? config.api_base.trim() : DEFAULT_BASE).replace(/\/+$/, "");
const downloadLimit = Math.max(Number(config.max_download_mb) || DOWNLOAD_LIMIT_DEFAULT_MB, 1) * 1024 * 1024;
const api = new SlackApi(base, botToken);

const sink: MessageSink = {
  limit: MESSAGE_LIMIT,
  measure: (text) => toMrkdwn(text).length,
  editIntervalMs: EDIT_INTERVAL_MS,
  send: async (target, text) => String((await post(target, { text: toMrkdwn(text) }))?.ts ?? ""),
  edit: async (target, ts, text) => {
    await api.call("chat.update", { channel: target.chatId, ts, text: toMrkdwn(text) });
  },
};
replies = new Replies(sink, detailOf(config));

let me: { userId: string; botId: string };
for (let wait = 1_000; ; wait = Math.min(wait * 2, 60_000)) {
  try {
    const answer = await api.call("auth.test");
    me = { userId: String(answer.user_id ?? ""), botId: String(answer.bot_id ?? "") };
    break;
  } catch (error) {
    if (error instanceof SlackError && REFUSED_TOKEN.has(error.error)) refused("bot token", error.error);
    log("Slack cannot be reached yet", error);
    await sleep(wait);
  }
}
log(`signed in as ${me.userId}`);

// ---------------------------------------------------------------------------
// Sending: into the thread of the route when it has one.

function post(target: Target, body: Record<string, unknown>) {
  const thread = target.topicId ? { thread_ts: target.topicId } : {};
  return api.call("chat.postMessage", { channel: target.chatId, ...thread, unfurl_links: false, unfurl_media: false, ...body });
}

async function sendLong(target: Target, text: string) {
  try {
    for (const piece of splitText(text, MESSAGE_LIMIT, sink.measure)) if (piece.trim()) await post(target, { text: toMrkdwn(piece) });
  } catch (error) {
    log("could not send a message", error);
  }
}

async function sendFile(target: Target, content: Record<string, unknown>) {
  const uri = typeof content.uri === "string" ? content.uri : "";
  const name = typeof content.name === "string" && content.name ? content.name : "file";
  try {
    if (!uri.startsWith("file://")) throw new Error(`only local files can be sent (${uri.slice(0, 80)})`);
    await api.upload(target.chatId, target.topicId, fileURLToPath(uri), safeName(name), UPLOAD_LIMIT);
  } catch (error) {
    log("could not send a file", error);
    await sendLong(target, `Could not send ${name}: ${error instanceof Error ? error.message : String(error)}`);
  }
}

// ---------------------------------------------------------------------------
// Permission questions: a message with a button per option.

function showQuestion(question: PermissionQuestion, key: string) {
  const title = toMrkdwn(question.title).slice(0, 3000);
  const buttons = question.options.slice(0, 25).map((option, i) => ({
    type: "button",
    text: { type: "plain_text", text: option.name.slice(0, 75) },
    action_id: `${key}:${i}`,
    value: String(i),
    ...(option.kind?.startsWith("allow") ? { style: "primary" } : {}),
  }));
  const blocks = [
    { type: "section", text: { type: "mrkdwn", text: title } },
    { type: "actions", elements: buttons },
  ];
  return post(question.target, { text: title, blocks });
}

async function pressed(payload: Event) {
  if (payload.type !== "block_actions" || !Array.isArray(payload.actions) || !isObject(payload.actions[0])) return;
  const from = String(payload.user?.id ?? "");
  const channel = String(payload.channel?.id ?? payload.container?.channel_id ?? "");
  const press = questions.press(String(payload.actions[0].action_id ?? ""), from);
  if (press.question && press.chosen) {
    const text = toMrkdwn(`${press.question.title}\n→ ${press.chosen.name}`);
    const ts = String(payload.message?.ts ?? payload.container?.message_ts ?? "");
    await api.call("chat.update", { channel, ts, text, blocks: [] });
  } else {
    await api.call("chat.postEphemeral", { channel, user: from, text: press.note });
  }
}

// ---------------------------------------------------------------------------
// Receiving: an event becomes the prompt of its channel or thread.

const mention = (id: string) => new RegExp(`<@${id}(\\|[^>]*)?>`, "g");

// The messages the agent takes: DMs from people, and mentions in channels.
function wanted(event: unknown): event is Event {
  if (!isObject(event) || typeof event.channel !== "string" || typeof event.user !== "string") {
    malformed("passing over an event without a channel or a user");
    return false;
  }
  if (event.bot_id || event.user === me.userId) return false;
  if (event.command === true) return true;
  if (event.subtype !== undefined && event.subtype !== "file_share") return false;
  if (event.type === "app_mention") return event.channel_type !== "im";
  return event.type === "message" && event.channel_type === "im";
}

const isDm = (event: Event) => event.channel_type === "im";

function targetOf(event: Event): Target {
  const dm = isDm(event) || event.command === true;
  // In a channel every mention starts (or continues) a thread.
  const thread = event.thread_ts ?? (dm ? undefined : event.ts);
  return {
    channelInstanceId: settings.channelInstanceId,
    actorId: settings.actorId,
    chatId: String(event.channel),
    ...(thread ? { topicId: String(thread) } : {}),
  };
}

async function promptOf(event: Event): Promise<Prompt | null> {
  const target = targetOf(event);
  const dm = isDm(event);
  const context: InboundContext = {
    chatId: target.chatId,
    topicId: target.topicId,
    senderId: String(event.user),
    platformMessageId: typeof event.ts === "string" ? event.ts : undefined,
    scope: dm ? "dm" : "group",
    addressedBy: event.command === true ? "command" : dm ? "dm" : "mention",
  };
  const text = typeof event.text === "string" ? event.text : "";
  if (text.length > INBOUND_TEXT_LIMIT) {
    await sendLong(target, tooLong(text.length));
    return null;
  }
  const blocks: Record<string, unknown>[] = [];
  // Slack's escapes back to the characters the user typed.
  const said = text.replace(mention(me.userId), "").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&").trim();
  if (said) blocks.push({ type: "text", text: said });
  const files = (Array.isArray(event.files) ? event.files : []).filter(isObject).slice(0, FILES_TAKEN);
  for (const file of files) {
    const name = String(file.name ?? "file");
    const size = Number(file.size ?? 0);
    if (size > downloadLimit) {
      await sendLong(target, tooLarge(name, size, downloadLimit));
      return null;
    }
    try {
      const folder = filesFolder(state.workspaces[target.chatId], settings.cacheDir, "slack-files");
      const path = join(folder, `${safeName(String(file.id ?? event.ts))}-${safeName(name)}`);
      const got = await api.download(String(file.url_private_download ?? file.url_private ?? ""), path, downloadLimit);
      const mime = typeof file.mimetype === "string" ? { mimeType: file.mimetype } : {};
      blocks.push({ type: "resource_link", uri: `file://${path}`, name, ...mime, size: got });
    } catch (error) {
      log("could not fetch a file", error);
      await sendLong(target, `Could not fetch ${name}: ${error instanceof Error ? error.message : String(error)}`);
      return null;
    }
  }
  if (blocks.length === 0) return null;
  questions.working(target.chatId, context.senderId);
  return { context, blocks, target };
}

const routeOf = (event: Event) => {
  const target = targetOf(event);
  return `${target.chatId}/${target.topicId ?? ""}`;
};

const queue = new ChatQueue<Event>(
  {
    pending: state.pending,
    save,
    chatOf: routeOf,
    promptOf,
    say: sendLong,
    refusedSender: (id) => `This app does not take messages from you. Your Slack member id is ${id}; the app's owner can allow it.`,
  },
  host,
  replies,
);

let quiet: NodeJS.Timeout | null = null;

// One of the host's commands registered as the app's slash command
// ("/pair 123456"): Slack sends it apart from messages.
function commandEvent(payload: Event): Event {
  return {
    type: "message",
    command: true,
    channel: payload.channel_id,
    channel_type: payload.channel_name === "directmessage" ? "im" : "channel",
    user: payload.user_id,
    text: `${String(payload.command ?? "")} ${String(payload.text ?? "")}`.trim(),
  };
}

// Kept before the acknowledgement: an event Slack sends again (its id seen)
// is acknowledged and passed over.
async function envelope(envelope: Envelope) {
  const payload = isObject(envelope.payload) ? envelope.payload : {};
  if (envelope.type === "interactive") {
    pressed(payload).catch((error) => log("could not answer a button", error));
    return;
  }
  if (envelope.type !== "events_api" && envelope.type !== "slash_commands") return;
  const id = typeof payload.event_id === "string" ? payload.event_id : envelope.envelope_id;
  if (state.seen.includes(id)) return;
  state.seen.push(id);
  if (state.seen.length > SEEN_KEPT) state.seen.splice(0, state.seen.length - SEEN_KEPT);
  const event = envelope.type === "slash_commands" ? commandEvent(payload) : payload.event;
  if (wanted(event)) {
    queue.offer(event, () => targetOf(event));
    if (quiet) clearTimeout(quiet);
    quiet = setTimeout(() => queue.calm(), 5_000);
  }
  save();
  queue.pump();
}

const socket = new SocketMode(
  async () => {
    const answer = await api.call("apps.connections.open", {}, { token: appToken });
    if (typeof answer.url !== "string") throw new Error("Slack gave no Socket Mode address");
    return answer.url;
  },
  (error) => (error instanceof SlackError && REFUSED_TOKEN.has(error.error) ? error.error : null),
  { envelope, fatal: (error) => refused("app-level token", error) },
);

queue.pump();
socket.start();
await host.closed;
socket.stop();
host.stop();
process.exit(0);
