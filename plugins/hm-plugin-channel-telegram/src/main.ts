// Telegram for Hollowmere: a bot (its BotFather token in the settings) whose
// chats reach the host's agents. Updates come by long polling of getUpdates;
// the offset and the updates not yet handed to the host are kept in the
// state folder, so a plug-in killed at any moment neither loses nor repeats
// a message. Replies are streamed by editing the bot's message.

import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { TelegramApi, TelegramError } from "./api.js";
import { chatHost } from "./kit/events.js";
import { filesFolder, INBOUND_TEXT_LIMIT, safeName, tooLarge, tooLong } from "./kit/files.js";
import type { InboundContext, PermissionQuestion, Target } from "./kit/host.js";
import { addSecret, log, rateLimited } from "./kit/log.js";
import { ChatQueue, type Prompt } from "./kit/queue.js";
import { detailOf, Replies, type MessageSink } from "./kit/replies.js";
import { loadState, saveState } from "./kit/state.js";
import { splitText } from "./kit/text.js";
import { escapePlain, toMarkdownV2 } from "./markdown.js";

const VERSION = "0.1.0";
const DEFAULT_BASE = "https://api.telegram.org";
const MESSAGE_LIMIT = 4096;
// Telegram gives bots files up to 20 MB and takes up to 50 MB from them.
const DOWNLOAD_LIMIT_DEFAULT_MB = 20;
const UPLOAD_LIMIT = 50 * 1024 * 1024;
const EDIT_INTERVAL_MS = 1_000;
// The exit status of a setting that cannot work (a refused token): the
// host's supervisor shows the exit, and the log line before it says why.
const EXIT_BAD_SETTINGS = 78;

type Update = { update_id: number; [key: string]: unknown };
// The offset of the next getUpdates, the updates not yet handed over, and
// each chat's workspace folder, where the files its users send are put.
type State = { offset: number; pending: Update[]; workspaces: Record<string, string> };

const isObject = (value: unknown): value is Record<string, any> =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));
const malformed = rateLimited(10_000);

// ---------------------------------------------------------------------------
// Start: the host's settings, the bot's own name.

const state = loadState<State>("telegram-state.json", { offset: 0, pending: [], workspaces: {} });
if (!Number.isSafeInteger(state.offset)) state.offset = 0;
if (!Array.isArray(state.pending)) state.pending = [];
if (!isObject(state.workspaces)) state.workspaces = {};
const save = () => saveState("telegram-state.json", state);
let replies: Replies;
const { host, questions } = chatHost("hm-plugin-channel-telegram", {
  replies: () => replies,
  sendFile,
  say: sendLong,
  workspaces: state.workspaces,
  save,
  showQuestion,
});

const settings = await host.initialize(VERSION);
const config = settings.config;
const token = typeof config.bot_token === "string" ? config.bot_token.trim() : "";
addSecret(token);
if (!token) {
  log("no bot token in the settings: set the token BotFather gave in the Telegram card");
  process.exit(EXIT_BAD_SETTINGS);
}
const base = (typeof config.api_base === "string" && config.api_base.trim() ? config.api_base.trim() : DEFAULT_BASE).replace(/\/+$/, "");
const pollSeconds = Math.min(Math.max(Number(config.poll_timeout_seconds) || 30, 1), 50);
const downloadLimit = Math.max(Number(config.max_download_mb) || DOWNLOAD_LIMIT_DEFAULT_MB, 1) * 1024 * 1024;
const api = new TelegramApi(base, token);

const sink: MessageSink = {
  limit: MESSAGE_LIMIT,
  measure: (text) => toMarkdownV2(text).length,
  editIntervalMs: EDIT_INTERVAL_MS,
  send: async (target, text) => String((await sendFormatted(target, text))?.message_id ?? ""),
  edit: (target, id, text) => editFormatted(target, id, text),
};
replies = new Replies(sink, detailOf(config));

let me: { id: number; username: string };
for (let wait = 1_000; ; wait = Math.min(wait * 2, 60_000)) {
  try {
    const answer = await api.call("getMe");
    me = { id: Number(answer.id), username: String(answer.username ?? "") };
    break;
  } catch (error) {
    if (error instanceof TelegramError && (error.code === 401 || error.code === 404)) {
      log(`Telegram refused the bot token (${error.code} ${error.description}): check the token BotFather gave`);
      process.exit(EXIT_BAD_SETTINGS);
    }
    log("Telegram cannot be reached yet", error);
    await sleep(wait);
  }
}
log(`signed in as @${me.username}`);

// ---------------------------------------------------------------------------
// Sending.

const chatParams = (target: Target) => {
  const params: Record<string, unknown> = { chat_id: target.chatId };
  if (target.topicId) params.message_thread_id = Number(target.topicId);
  return params;
};

const refusedEntities = (error: unknown) =>
  error instanceof TelegramError && error.code === 400 && /parse entities|entity/i.test(error.description);

async function sendFormatted(target: Target, text: string, extra: Record<string, unknown> = {}) {
  const params = { ...chatParams(target), ...extra };
  if (target.replyTo) params.reply_parameters = { message_id: Number(target.replyTo), allow_sending_without_reply: true };
  try {
    return await api.call("sendMessage", { ...params, text: toMarkdownV2(text), parse_mode: "MarkdownV2" });
  } catch (error) {
    if (!refusedEntities(error)) throw error;
    return await api.call("sendMessage", { ...params, text: text.slice(0, MESSAGE_LIMIT) });
  }
}

async function editFormatted(target: Target, id: string, text: string) {
  const params = { chat_id: target.chatId, message_id: Number(id) };
  try {
    await api.call("editMessageText", { ...params, text: toMarkdownV2(text), parse_mode: "MarkdownV2" });
  } catch (error) {
    if (error instanceof TelegramError && /not modified/i.test(error.description)) return;
    if (!refusedEntities(error)) throw error;
    await api.call("editMessageText", { ...params, text: text.slice(0, MESSAGE_LIMIT) });
  }
}

async function sendLong(target: Target, text: string) {
  try {
    for (const piece of splitText(text, MESSAGE_LIMIT, sink.measure)) await sendFormatted(target, piece);
  } catch (error) {
    log("could not send a message", error);
  }
}

async function sendFile(target: Target, content: Record<string, unknown>) {
  const uri = typeof content.uri === "string" ? content.uri : "";
  const name = typeof content.name === "string" && content.name ? content.name : "file";
  try {
    if (!uri.startsWith("file://")) throw new Error(`only local files can be sent (${uri.slice(0, 80)})`);
    const params: Record<string, string> = { chat_id: target.chatId };
    if (target.topicId) params.message_thread_id = target.topicId;
    await api.sendDocument(params, fileURLToPath(uri), name, UPLOAD_LIMIT);
  } catch (error) {
    log("could not send a file", error);
    await sendLong(target, `Could not send ${name}: ${error instanceof Error ? error.message : String(error)}`);
  }
}

// ---------------------------------------------------------------------------
// Permission questions: a message with one button per option.

function showQuestion(question: PermissionQuestion, key: string) {
  const keyboard = question.options.map((option, i) => [{ text: option.name, callback_data: `${key}:${i}` }]);
  return sendFormatted(question.target, question.title, { reply_markup: { inline_keyboard: keyboard } });
}

async function pressed(query: Record<string, any>) {
  const data = typeof query.data === "string" ? query.data : "";
  const from = String(query.from?.id ?? "");
  const message = isObject(query.message) ? query.message : {};
  const press = questions.press(data, from);
  if (press.question && press.chosen && message.message_id !== undefined) {
    const chosen = `${press.question.title}\n→ ${press.chosen.name}`;
    api
      .call("editMessageText", { chat_id: message.chat?.id, message_id: message.message_id, text: escapePlain(chosen), parse_mode: "MarkdownV2" })
      .catch((error) => log("could not mark the answered question", error));
  }
  await api.call("answerCallbackQuery", { callback_query_id: query.id, text: press.note }).catch(() => {});
}

// ---------------------------------------------------------------------------
// Receiving: an update becomes the prompt of its chat.

function mentioned(message: Record<string, any>, text: string): boolean {
  const entities = Array.isArray(message.entities) ? message.entities : Array.isArray(message.caption_entities) ? message.caption_entities : [];
  const handle = `@${me.username}`.toLowerCase();
  for (const entity of entities) {
    if (!isObject(entity)) continue;
    const part = text.substr(Number(entity.offset), Number(entity.length)).toLowerCase();
    if (entity.type === "mention" && part === handle) return true;
    if (entity.type === "bot_command" && part.endsWith(handle)) return true;
    if (entity.type === "text_mention" && Number(entity.user?.id) === me.id) return true;
  }
  return isObject(message.reply_to_message) && Number(message.reply_to_message.from?.id) === me.id;
}

// The text the host reads: the bot's handle taken out, Telegram's own /start
// as the host's /help.
function hostText(text: string): string {
  const handle = new RegExp(`@${me.username}\\b`, "gi");
  const out = me.username ? text.replace(handle, "").trim() : text.trim();
  return /^\/start(\s|$)/.test(out) ? "/help" : out;
}

function largestFile(message: Record<string, any>): { id: string; name: string; mime: string; size: number } | null {
  if (isObject(message.document) && typeof message.document.file_id === "string") {
    const d = message.document;
    return { id: d.file_id, name: String(d.file_name ?? "document"), mime: String(d.mime_type ?? ""), size: Number(d.file_size ?? 0) };
  }
  if (Array.isArray(message.photo) && message.photo.length > 0) {
    const sizes = message.photo.filter((p: unknown) => isObject(p) && typeof p.file_id === "string");
    const fitting = sizes.filter((p: any) => Number(p.file_size ?? 0) <= downloadLimit);
    const best = (fitting.length > 0 ? fitting : sizes).at(-1);
    if (best) return { id: best.file_id, name: "photo.jpg", mime: "image/jpeg", size: Number(best.file_size ?? 0) };
  }
  return null;
}

// Null for an update that is not for the agent (or was answered here).
async function promptOf(update: Update): Promise<Prompt | null> {
  const message = isObject(update.message) ? update.message : null;
  if (!message || !isObject(message.chat) || message.chat.id === undefined) {
    if (!isObject(update.callback_query)) malformed(`passing over update ${update.update_id}: nothing this plug-in reads`);
    return null;
  }
  if (message.from?.is_bot === true) return null;
  const chatId = String(message.chat.id);
  const group = message.chat.type !== "private";
  const text = typeof message.text === "string" ? message.text : typeof message.caption === "string" ? message.caption : "";
  const addressed = group ? mentioned(message, text) : true;
  if (group && !addressed) return null;
  const context: InboundContext = {
    chatId,
    senderId: message.from?.id !== undefined ? String(message.from.id) : undefined,
    platformMessageId: message.message_id !== undefined ? String(message.message_id) : undefined,
    scope: group ? "group" : "dm",
    addressedBy: group ? "mention" : "dm",
  };
  if (message.is_topic_message === true && message.message_thread_id !== undefined) context.topicId = String(message.message_thread_id);
  const target: Target = {
    channelInstanceId: settings.channelInstanceId,
    actorId: settings.actorId,
    chatId,
    topicId: context.topicId,
    replyTo: context.platformMessageId,
  };
  if (text.length > INBOUND_TEXT_LIMIT) {
    await sendLong(target, tooLong(text.length));
    return null;
  }
  const blocks: Record<string, unknown>[] = [];
  const said = hostText(text);
  if (said) blocks.push({ type: "text", text: said });
  const file = largestFile(message);
  if (file) {
    if (file.size > downloadLimit) {
      await sendLong(target, tooLarge(file.name, file.size, downloadLimit));
      return null;
    }
    try {
      const info = await api.call("getFile", { file_id: file.id });
      if (typeof info?.file_path !== "string") throw new Error("Telegram gave no file path");
      const path = join(filesFolder(state.workspaces[chatId], settings.cacheDir, "telegram-files"), `${update.update_id}-${safeName(file.name)}`);
      const size = await api.download(info.file_path, path, downloadLimit);
      blocks.push({ type: "resource_link", uri: `file://${path}`, name: file.name, ...(file.mime ? { mimeType: file.mime } : {}), size });
    } catch (error) {
      log("could not fetch a file", error);
      await sendLong(target, `Could not fetch ${file.name}: ${error instanceof Error ? error.message : String(error)}`);
      return null;
    }
  }
  if (blocks.length === 0) return null;
  questions.working(chatId, context.senderId);
  return { context, blocks, target };
}

// ---------------------------------------------------------------------------
// The queue: updates land in the state file before their offset is
// confirmed to Telegram, and leave it once handed to the host.

function chatOf(update: Update): string {
  const message = isObject(update.message) ? update.message : isObject(update.callback_query) ? update.callback_query.message : null;
  return isObject(message) && isObject(message.chat) ? String(message.chat.id) : "";
}

const queue = new ChatQueue<Update>(
  {
    pending: state.pending,
    save,
    chatOf,
    promptOf,
    say: sendLong,
    refusedSender: (id) => `This bot does not take messages from you. Your Telegram id is ${id}; the bot's owner can allow it.`,
  },
  host,
  replies,
);

function received(updates: unknown[]) {
  for (const raw of updates) {
    if (!isObject(raw) || !Number.isSafeInteger(raw.update_id)) {
      malformed("passing over an update without an update_id");
      continue;
    }
    const update = raw as Update;
    state.offset = Math.max(state.offset, update.update_id + 1);
    if (isObject(update.callback_query)) {
      pressed(update.callback_query).catch((error) => log("could not answer a button", error));
      continue;
    }
    const chat = chatOf(update);
    queue.offer(update, () => ({ channelInstanceId: settings.channelInstanceId, actorId: settings.actorId, chatId: chat }));
  }
  save();
  queue.pump();
}

async function poll() {
  for (let wait = 1_000; ; ) {
    try {
      const updates = await api.call<unknown>(
        "getUpdates",
        { offset: state.offset, timeout: pollSeconds, allowed_updates: ["message", "callback_query"] },
        (pollSeconds + 15) * 1000,
      );
      wait = 1_000;
      if (!Array.isArray(updates)) {
        malformed("getUpdates answered something that is not a list");
        await sleep(wait);
        continue;
      }
      if (updates.length === 0) queue.calm();
      received(updates);
    } catch (error) {
      if (error instanceof TelegramError && error.code === 401) {
        log(`Telegram refused the bot token (${error.code} ${error.description}): check the token BotFather gave`);
        process.exit(EXIT_BAD_SETTINGS);
      }
      log("getUpdates failed", error);
      await sleep(wait);
      wait = Math.min(wait * 2, 30_000);
    }
  }
}

queue.pump();
void poll();
await host.closed;
host.stop();
process.exit(0);
