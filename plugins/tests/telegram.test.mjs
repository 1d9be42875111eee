// Telegram through the real program: the plug-in installed and configured
// with a bot token, the pinned Gemini CLI as the chat's agent on a loopback
// model API, and a loopback Telegram Bot API (Telegram's cloud cannot run
// here) that plays the users.

import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { FakeTelegram, validMarkdownV2 } from "./fake_telegram.mjs";
import { Desktop, FakeGemini, eventually, installBuilt, makeHome, pluginPid as pidOf, removeFolder, writeSettings } from "./journey.mjs";

const TOKEN = "123456789:AAH-test-token-of-the-journey";
const ANN = { id: 4242, type: "private", first_name: "Ann" };
const BOB = { id: 5151, type: "private", first_name: "Bob" };
const GROUP = { id: -100777, type: "supergroup", title: "Team" };
let telegram;
let gemini;
let folders;
let desktop;

const pluginPid = () => pidOf(folders.data, "hm-plugin-channel-telegram");
const unescape = (text) => text.replace(/\\(.)/g, "$1");
const textsOf = (chat) => telegram.sent(chat.id).map((m) => unescape(m.text));
// The bot's first message that answers this one.
async function replyTo(chat, words, { from, fields, timeout = 90_000 } = {}) {
  const { message } = telegram.message(chat, words, { from, fields });
  const answer = () => telegram.sent(chat.id).find((m) => m.params.reply_parameters?.message_id === message.message_id);
  await telegram.until(answer, timeout, `a reply to "${String(words ?? "(a file)").slice(0, 40)}"`);
  return answer();
}

// The reply's message once the plug-in's last edit made it end with "(end)".
async function finished(message) {
  await telegram.until(() => unescape(message.text).endsWith("(end)"), 30_000, "the streamed reply's end");
  return unescape(message.text);
}

before(async () => {
  telegram = await new FakeTelegram({ token: TOKEN }).start();
  gemini = await new FakeGemini().start();
  folders = makeHome(gemini);
  gemini.workspace = folders.workspace;
  installBuilt(folders.data, "hm-plugin-channel-telegram");
  writeSettings(folders.data, {
    onboarded: true,
    enabled_agents: ["gemini"],
    default_agent: "gemini",
    default_workspace: folders.workspace,
    channels: { telegram: { bot_token: TOKEN, api_base: telegram.url, allowed_sender_ids: [String(ANN.id)] } },
  });
  desktop = new Desktop(folders);
  await desktop.start();
  await eventually(async () => (await desktop.channel("telegram"))?.status === "running", { what: "the Telegram plug-in running" });
});

after(async () => {
  if (process.env.HM_KEEP_DATA) console.log("model requests:", gemini?.requests.map((r) => r.url).join(" "));
  await desktop?.stop();
  await telegram?.stop();
  await gemini?.stop();
  if (folders && !process.env.HM_KEEP_DATA) removeFolder(folders.root);
});

test("a message reaches Gemini CLI and its streamed answer comes back as one edited message", { timeout: 300_000 }, async () => {
  // The first message waits for Gemini CLI to start, which a loaded machine
  // takes its time over.
  const first = await replyTo(ANN, "hello there", { timeout: 240_000 });
  assert.equal(await finished(first), "You said: hello there (end)");
  assert.ok(validMarkdownV2(first.text));
});

test("in a group the bot answers only when mentioned or replied to", { timeout: 180_000 }, async () => {
  const from = { id: ANN.id, is_bot: false, first_name: "Ann" };
  telegram.message(GROUP, "talking among ourselves", { from });
  const mention = await replyTo(GROUP, "@hm_test_bot ping", {
    from,
    fields: { entities: [{ type: "mention", offset: 0, length: 12 }] },
  });
  assert.equal(await finished(mention), "You said: ping (end)", "the handle is taken out, the unaddressed message never reached the agent");
  const reply = await replyTo(GROUP, "and again", { from, fields: { reply_to_message: { message_id: mention.message_id, from: telegram.bot, chat: GROUP, date: 0 } } });
  assert.equal(await finished(reply), "You said: and again (end)");
  assert.equal(textsOf(GROUP).length, 2);
});

test("a long answer is cut into messages within Telegram's 4,096 characters", { timeout: 180_000 }, async () => {
  const before = telegram.sent(ANN.id).length;
  telegram.message(ANN, "long 10000");
  await telegram.until(
    () => textsOf(ANN).slice(before).join("").trimEnd().endsWith("(end)"),
    90_000,
    "the whole long answer",
  );
  const pieces = telegram.sent(ANN.id).slice(before);
  assert.ok(pieces.length >= 3, `${pieces.length} messages`);
  for (const piece of pieces) {
    assert.ok(piece.text.length <= 4096, `a message of ${piece.text.length}`);
    assert.ok(validMarkdownV2(piece.text));
  }
});

test("a permission question shows buttons and the pressed one reaches the agent", { timeout: 180_000 }, async () => {
  const question = await replyTo(ANN, "please write note.txt");
  const buttons = question.reply_markup?.inline_keyboard?.flat() ?? [];
  assert.ok(buttons.length >= 2, `the question has its buttons: ${question.text}`);
  const allow = buttons.find((b) => /once/i.test(b.text)) ?? buttons[0];
  // Someone else's press is turned away; the asker's counts.
  telegram.press(ANN, question, allow.callback_data, { id: 999, is_bot: false, first_name: "Eve" });
  await telegram.until(() => telegram.callsOf("answerCallbackQuery").length >= 1, 30_000, "Eve's press answered");
  const note = join(folders.workspace, "im/telegram/note.txt");
  assert.equal(existsSync(note), false);
  const before = telegram.sent(ANN.id).length;
  telegram.press(ANN, question, allow.callback_data);
  await eventually(() => existsSync(note), { what: "the agent's write" });
  assert.equal(readFileSync(note, "utf8"), "written for note.txt\n");
  await telegram.until(() => textsOf(ANN).slice(before).some((t) => t.includes("Done with write_file")), 60_000, "the turn's end");
  assert.match(unescape(question.text), /→/, "the question shows the answer");
});


test("a document the user sends reaches the agent", { timeout: 180_000 }, async () => {
  const bytes = Buffer.from("name,colour\nplum,purple\n");
  const document = { ...telegram.addFile(bytes), file_name: "fruit.csv", mime_type: "text/csv" };
  const asked = gemini.requests.length;
  const answer = await replyTo(ANN, undefined, { fields: { document, caption: "what is in it" } });
  await finished(answer);
  const seen = JSON.stringify(gemini.requests.slice(asked).map((r) => r.body));
  assert.match(seen, /plum,purple|fruit\.csv/, "the model saw the file");
  const saved = readdirSync(join(folders.workspace, "im/telegram/telegram-files"));
  assert.ok(saved.some((name) => name.endsWith("fruit.csv")), saved.join(", "));
});

test("an unlisted sender is told so and never reaches the agent; /pair goes to the host", { timeout: 120_000 }, async () => {
  const asked = gemini.requests.length;
  const refused = await replyTo(BOB, "let me in");
  assert.match(unescape(refused.text), /does not take messages from you\. Your Telegram id is 5151/);
  assert.equal(gemini.requests.length, asked);
  const paired = await replyTo(ANN, "/pair 000000");
  assert.equal(unescape(paired.text), "Pairing code is invalid or expired.");
  const help = await replyTo(ANN, "/start");
  assert.match(unescape(help.text), /^Commands:/);
});

test("the plug-in killed with -9 comes back and neither loses nor repeats a message", { timeout: 240_000 }, async () => {
  const pid = pluginPid();
  const asked = () => gemini.requests.filter((r) => /restart-(one|two|three)/.test(JSON.stringify(r.body?.contents?.at(-1) ?? ""))).length;
  const first = await replyTo(ANN, "restart-one");
  await finished(first);
  process.kill(pid, "SIGKILL");
  telegram.message(ANN, "restart-two");
  telegram.message(ANN, "restart-three");
  await eventually(() => pluginPid() && pluginPid() !== pid, { timeout: 120_000, what: "the plug-in's restart" });
  await telegram.until(
    () => textsOf(ANN).some((t) => t === "You said: restart-three (end)") && textsOf(ANN).some((t) => t === "You said: restart-two (end)"),
    120_000,
    "both answers after the restart",
  );
  const count = (words) => textsOf(ANN).filter((t) => t === `You said: ${words} (end)`).length;
  assert.deepEqual([count("restart-one"), count("restart-two"), count("restart-three")], [1, 1, 1]);
  assert.equal(asked(), 3, "each message reached the agent once");
});


test("a 429 with retry_after holds the plug-in back as long as Telegram asked", { timeout: 120_000 }, async () => {
  telegram.tooMany.set("sendMessage", { count: 1, retryAfter: 3 });
  const answer = await replyTo(ANN, "after a pause");
  await finished(answer);
  const sends = telegram.callsOf("sendMessage");
  const limited = sends.findIndex((c) => c.limited);
  assert.ok(limited >= 0 && limited < sends.length - 1, "the 429 was answered and the message sent after it");
  const gap = sends[limited + 1].at - sends[limited].at;
  assert.ok(gap >= 2900, `sent again after ${gap} ms`);
});

test("bad input from Telegram's side is answered or passed over, and the bot keeps working", { timeout: 300_000 }, async () => {
  const asked = gemini.requests.length;
  const long = await replyTo(ANN, "x".repeat(100_000));
  assert.match(unescape(long.text), /too long \(100000 characters/);
  const huge = { file_id: "big", file_unique_id: "ubig", file_size: 2 * 1024 ** 3, file_name: "disk.img" };
  const big = await replyTo(ANN, undefined, { fields: { document: huge } });
  assert.match(unescape(big.text), /disk\.img is too large \(2048 MB; the limit is 20 MB\)/);
  assert.equal(telegram.callsOf("getFile").filter((c) => c.params.file_id === "big").length, 0);
  telegram.push({ message: "not a message" });
  telegram.updates.push({ no_update_id: true });
  assert.equal(gemini.requests.length, asked, "none of them reached the agent");

  const pid = pluginPid();
  for (let i = 0; i < 1000; i++) telegram.message(ANN, `flood ${i}`);
  await telegram.until(() => textsOf(ANN).some((t) => t.startsWith("Too many messages at once")), 60_000, "the flood's note");
  const floodAnswers = () => textsOf(ANN).filter((t) => /^You said: flood \d+ \(end\)$/.test(t)).length;
  await eventually(() => floodAnswers() >= 20, { timeout: 240_000, what: "the flood's first messages answered" });
  // The chat's messages are answered in order: once this one is, every
  // flood message that got in has been.
  const after = await replyTo(ANN, "still there", { timeout: 240_000 });
  assert.equal(await finished(after), "You said: still there (end)");
  const answered = floodAnswers();
  assert.ok(answered >= 20 && answered < 100, `${answered} of the 1,000 flood messages answered`);
  assert.equal(pluginPid(), pid, "the plug-in did not fall over");
});

test("a refused token stops the plug-in with the reason, and the token is in no log", { timeout: 180_000 }, async () => {
  const wrong = "999999999:AAH-a-token-Telegram-refuses";
  const channel = await desktop.stoppedWithSetting("telegram", "bot_token", wrong);
  assert.equal(channel.status, "crashed");
  assert.match(String(channel.reason), /^Telegram refused the bot token \(401 Unauthorized\): check the token BotFather gave \(process exited with exit status: 78\)$/);
  const logs = desktop.logs();
  assert.match(logs, /Telegram refused the bot token \(401 Unauthorized\)/);
  assert.equal(logs.includes(wrong), false);
  assert.equal(logs.includes(TOKEN), false);
});
