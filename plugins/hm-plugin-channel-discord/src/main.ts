// Discord for Hollowmere: a bot (its token from the Developer Portal in the
// settings) whose DMs, and mentions in the channels of its servers, reach
// the host's agents. Events come over the Gateway; the session, the number
// of the last event kept, and the messages not yet handed to the host are in
// the state folder, so a plug-in killed at any moment resumes its session
// and neither loses nor repeats a message. Replies are streamed by editing
// the bot's message.

import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { DiscordApi, DiscordError } from "./api.js";
import { Gateway, type Session } from "./gateway.js";
import { chatHost } from "./kit/events.js";
import { filesFolder, INBOUND_TEXT_LIMIT, safeName, tooLarge, tooLong } from "./kit/files.js";
import type { InboundContext, PermissionQuestion, Target } from "./kit/host.js";
import { addSecret, log, rateLimited } from "./kit/log.js";
import { ChatQueue, type Prompt } from "./kit/queue.js";
import { detailOf, Replies, type MessageSink } from "./kit/replies.js";
import { loadState, saveState } from "./kit/state.js";
import { splitText } from "./kit/text.js";

const VERSION = "0.1.0";
const DEFAULT_BASE = "https://discord.com/api/v10";
const MESSAGE_LIMIT = 2000;
// Discord takes files up to 10 MB from a bot without boosts.
const DOWNLOAD_LIMIT_DEFAULT_MB = 25;
const UPLOAD_LIMIT = 10 * 1024 * 1024;
const ATTACHMENTS_TAKEN = 5;
// Discord allows five edits a channel in five seconds.
const EDIT_INTERVAL_MS = 1_200;
// Guilds, guild messages, direct messages, message content.
const INTENTS = (1 << 0) | (1 << 9) | (1 << 12) | (1 << 15);
const EXIT_BAD_SETTINGS = 78;
const STATE_FILE = "discord-state.json";

type Message = Record<string, any>;
type State = { session: Session | null; pending: Message[]; workspaces: Record<string, string> };

const isObject = (value: unknown): value is Record<string, any> =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));
const malformed = rateLimited(10_000);

// ---------------------------------------------------------------------------
// Start: the host's settings, the bot's own user.

const state = loadState<State>(STATE_FILE, { session: null, pending: [], workspaces: {} });
if (!Array.isArray(state.pending)) state.pending = [];
if (!isObject(state.workspaces)) state.workspaces = {};
if (!isObject(state.session) || typeof state.session.sessionId !== "string") state.session = null;
let gateway: Gateway | null = null;
let saving: NodeJS.Immediate | null = null;
// Events of one turn of the event loop are kept by one write.
const saveSoon = () => {
  saving ??= setImmediate(save);
};
function save() {
  if (saving) clearImmediate(saving);
  saving = null;
  state.session = gateway?.session ?? state.session;
  saveState(STATE_FILE, state);
}

let replies: Replies;
const { host, questions } = chatHost("hm-plugin-channel-discord", {
  replies: () => replies,
  sendFile,
  say: sendLong,
  workspaces: state.workspaces,
  save,
  showQuestion,
});

const settings = await host.initialize(VERSION);
const config = settings.config;
const token = typeof config.bot_token === "string" ? config.bot_token.trim().replace(/^Bot\s+/i, "") : "";
addSecret(token);
const refused = (why: string) => {
  log(`Discord refused the bot token (${why}): check the token of the bot in the Discord Developer Portal`);
  process.exit(EXIT_BAD_SETTINGS);
};
if (!token) {
  log("no bot token in the settings: set the bot's token in the Discord card");
  process.exit(EXIT_BAD_SETTINGS);
}
const base = (typeof config.api_base === "string" && config.api_base.trim() ? config.api_base.trim() : DEFAULT_BASE).replace(/\/+$/, "");
const downloadLimit = Math.max(Number(config.max_download_mb) || DOWNLOAD_LIMIT_DEFAULT_MB, 1) * 1024 * 1024;
const api = new DiscordApi(base, token);

const sink: MessageSink = {
  limit: MESSAGE_LIMIT,
  measure: (text) => text.length,
  editIntervalMs: EDIT_INTERVAL_MS,
  send: async (target, text) => String((await send(target, { content: text }))?.id ?? ""),
  edit: async (target, id, text) => {
    await api.call("PATCH", `/channels/${target.chatId}/messages/${id}`, { content: text });
  },
};
replies = new Replies(sink, detailOf(config));

let me: { id: string; username: string };
for (let wait = 1_000; ; wait = Math.min(wait * 2, 60_000)) {
  try {
    const answer = await api.call("GET", "/users/@me");
    me = { id: String(answer?.id ?? ""), username: String(answer?.username ?? "") };
    break;
  } catch (error) {
    if (error instanceof DiscordError && error.status === 401) refused(`401 ${error.description}`);
    log("Discord cannot be reached yet", error);
    await sleep(wait);
  }
}
log(`signed in as ${me.username}`);

// ---------------------------------------------------------------------------
// Sending.

function send(target: Target, body: Record<string, unknown>) {
  const message: Record<string, unknown> = { allowed_mentions: { parse: [] }, ...body };
  if (target.replyTo) message.message_reference = { message_id: target.replyTo, fail_if_not_exists: false };
  return api.call("POST", `/channels/${target.chatId}/messages`, message);
}

async function sendLong(target: Target, text: string) {
  try {
    for (const piece of splitText(text, MESSAGE_LIMIT)) if (piece.trim()) await send(target, { content: piece });
  } catch (error) {
    log("could not send a message", error);
  }
}

async function sendFile(target: Target, content: Record<string, unknown>) {
  const uri = typeof content.uri === "string" ? content.uri : "";
  const name = typeof content.name === "string" && content.name ? content.name : "file";
  try {
    if (!uri.startsWith("file://")) throw new Error(`only local files can be sent (${uri.slice(0, 80)})`);
    await api.sendFile(target.chatId, fileURLToPath(uri), safeName(name), UPLOAD_LIMIT);
  } catch (error) {
    log("could not send a file", error);
    await sendLong(target, `Could not send ${name}: ${error instanceof Error ? error.message : String(error)}`);
  }
}

// ---------------------------------------------------------------------------
// Permission questions: a message with a button per option, five to a row.

function showQuestion(question: PermissionQuestion, key: string) {
  const buttons = question.options.slice(0, 25).map((option, i) => ({
    type: 2,
    style: option.kind?.startsWith("allow") ? 1 : 2,
    label: option.name.slice(0, 80),
    custom_id: `${key}:${i}`,
  }));
  const components = [];
  for (let i = 0; i < buttons.length; i += 5) components.push({ type: 1, components: buttons.slice(i, i + 5) });
  return send(question.target, { content: question.title.slice(0, MESSAGE_LIMIT), components });
}

// A button press: the question's message shows the answer, anyone else is
// told only they can see.
async function pressed(interaction: Message) {
  if (interaction.type !== 3 || !isObject(interaction.data)) return;
  const from = String(interaction.member?.user?.id ?? interaction.user?.id ?? "");
  const press = questions.press(String(interaction.data.custom_id ?? ""), from);
  const answer =
    press.question && press.chosen
      ? { type: 7, data: { content: `${press.question.title}\n→ ${press.chosen.name}`.slice(0, MESSAGE_LIMIT), components: [] } }
      : { type: 4, data: { content: press.note, flags: 64 } };
  await api.call("POST", `/interactions/${interaction.id}/${interaction.token}/callback`, answer, { auth: false });
}

// ---------------------------------------------------------------------------
// Receiving: a message becomes the prompt of its channel.

const mentionOf = (id: string) => new RegExp(`<@!?${id}>`, "g");

function addressed(message: Message): boolean {
  const mentions = Array.isArray(message.mentions) ? message.mentions : [];
  if (mentions.some((user: unknown) => isObject(user) && String(user.id) === me.id)) return true;
  if (typeof message.content === "string" && mentionOf(me.id).test(message.content)) return true;
  return isObject(message.referenced_message) && String(message.referenced_message.author?.id) === me.id;
}

const targetOf = (message: Message): Target => ({
  channelInstanceId: settings.channelInstanceId,
  actorId: settings.actorId,
  chatId: String(message.channel_id),
  replyTo: message.id !== undefined ? String(message.id) : undefined,
});

async function promptOf(message: Message): Promise<Prompt | null> {
  const chatId = String(message.channel_id);
  const group = message.guild_id !== undefined && message.guild_id !== null;
  const context: InboundContext = {
    chatId,
    senderId: String(message.author.id),
    platformMessageId: String(message.id),
    scope: group ? "group" : "dm",
    addressedBy: group ? "mention" : "dm",
  };
  const target = targetOf(message);
  const text = typeof message.content === "string" ? message.content : "";
  if (text.length > INBOUND_TEXT_LIMIT) {
    await sendLong(target, tooLong(text.length));
    return null;
  }
  const blocks: Record<string, unknown>[] = [];
  const said = text.replace(mentionOf(me.id), "").trim();
  if (said) blocks.push({ type: "text", text: said });
  const attachments = (Array.isArray(message.attachments) ? message.attachments : []).filter(isObject).slice(0, ATTACHMENTS_TAKEN);
  for (const file of attachments) {
    const name = String(file.filename ?? "file");
    const size = Number(file.size ?? 0);
    if (size > downloadLimit) {
      await sendLong(target, tooLarge(name, size, downloadLimit));
      return null;
    }
    try {
      const path = join(filesFolder(state.workspaces[chatId], settings.cacheDir, "discord-files"), `${message.id}-${safeName(name)}`);
      const got = await api.download(String(file.url ?? ""), path, downloadLimit);
      const mime = typeof file.content_type === "string" ? { mimeType: file.content_type } : {};
      blocks.push({ type: "resource_link", uri: `file://${path}`, name, ...mime, size: got });
    } catch (error) {
      log("could not fetch an attachment", error);
      await sendLong(target, `Could not fetch ${name}: ${error instanceof Error ? error.message : String(error)}`);
      return null;
    }
  }
  if (blocks.length === 0) return null;
  questions.working(chatId, context.senderId);
  return { context, blocks, target };
}

const queue = new ChatQueue<Message>(
  {
    pending: state.pending,
    save,
    chatOf: (message) => String(message.channel_id ?? ""),
    promptOf,
    say: sendLong,
    refusedSender: (id) => `This bot does not take messages from you. Your Discord id is ${id}; the bot's owner can allow it.`,
  },
  host,
  replies,
);

// A message worth the agent's while: from a person, with a channel, a DM or
// addressed to the bot.
function wanted(message: unknown): message is Message {
  if (!isObject(message) || typeof message.channel_id !== "string" || !isObject(message.author)) {
    malformed("passing over a message without a channel or an author");
    return false;
  }
  if (message.author.bot === true || String(message.author.id) === me.id) return false;
  const group = message.guild_id !== undefined && message.guild_id !== null;
  return !group || addressed(message);
}

let quiet: NodeJS.Timeout | null = null;

gateway = new Gateway(
  token,
  INTENTS,
  async () => {
    const answer = await api.call("GET", "/gateway/bot");
    if (typeof answer?.url !== "string") throw new Error("Discord gave no gateway address");
    return answer.url;
  },
  {
    ready: (data) => {
      if (isObject(data?.user) && data.user.id) me = { id: String(data.user.id), username: String(data.user.username ?? me.username) };
      log("the gateway session is ready");
      save();
    },
    dispatch: (type, data) => {
      if (type === "MESSAGE_CREATE") {
        if (wanted(data) && queue.offer(data, () => ({ ...targetOf(data), replyTo: undefined }))) queue.pump();
        if (quiet) clearTimeout(quiet);
        quiet = setTimeout(() => queue.calm(), 5_000);
      } else if (type === "INTERACTION_CREATE") {
        if (isObject(data)) pressed(data).catch((error) => log("could not answer a button", error));
      }
      saveSoon();
    },
    fatal: (code, reason) => {
      if (code === 4004) refused(`${code} ${reason}`);
      log(`Discord closed the gateway for good (${code} ${reason}): check the bot's settings in the Developer Portal`);
      process.exit(EXIT_BAD_SETTINGS);
    },
  },
  state.session,
);

queue.pump();
gateway.start();
await host.closed;
gateway.stop();
host.stop();
save();
process.exit(0);
