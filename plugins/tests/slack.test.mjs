// Slack through the real program: the app's plug-in installed and
// configured with its app-level and bot tokens, the pinned Gemini CLI as the
// chat's agent on a loopback model API, and a loopback Slack (its cloud
// cannot run here) whose Socket Mode and Web API play the users.

import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { FakeSlack } from "./fake_slack.mjs";
import { Desktop, FakeGemini, eventually, installBuilt, makeHome, pluginPid, removeFolder, writeSettings } from "./journey.mjs";

const BOT_TOKEN = "xoxb-1111111111-2222222222-the-slack-journey-bot";
const APP_TOKEN = "xapp-1-A0HMAPP01-3333333333-the-slack-journey-app";
const ANN = "U0ANN0001";
const BOB = "U0BOB0001";
const ANN_DM = "D0ANN0001";
const BOB_DM = "D0BOB0001";
const TEAM = "C0TEAM001";
const SLUG = "hm-plugin-channel-slack";
let slack;
let gemini;
let folders;
let desktop;

const textsOf = (channel) => slack.sent(channel).map((m) => m.text);

// The app's first message after this one, in its DM or, for a mention, in
// the thread the mention starts or continues.
async function replyTo(channel, words, { user = ANN, mention = false, thread, fields, timeout = 90_000 } = {}) {
  const before = slack.sent(channel).length;
  const event = slack.message(channel, words, { user, mention, thread, fields });
  const inThread = mention ? (thread ?? event.ts) : thread;
  const answer = () => slack.sent(channel).slice(before).find((m) => m.thread_ts === inThread);
  await slack.until(answer, timeout, `a reply to "${String(words || "(a file)").slice(0, 40)}"`);
  return answer();
}

async function finished(message) {
  await slack.until(() => message.text.endsWith("(end)"), 30_000, "the streamed reply's end");
  return message.text;
}

before(async () => {
  slack = await new FakeSlack({ botToken: BOT_TOKEN, appToken: APP_TOKEN }).start();
  gemini = await new FakeGemini().start();
  folders = makeHome(gemini);
  gemini.workspace = folders.workspace;
  installBuilt(folders.data, SLUG);
  writeSettings(folders.data, {
    onboarded: true,
    enabled_agents: ["gemini"],
    default_agent: "gemini",
    default_workspace: folders.workspace,
    channels: { slack: { app_token: APP_TOKEN, bot_token: BOT_TOKEN, api_base: slack.api, allowed_sender_ids: [ANN] } },
  });
  desktop = new Desktop(folders);
  await desktop.start();
  await eventually(async () => (await desktop.channel("slack"))?.status === "running", { what: "the Slack plug-in running" });
  await slack.until(() => slack.sockets.size > 0, 60_000, "the Socket Mode connection");
});

after(async () => {
  await desktop?.stop();
  await slack?.stop();
  await gemini?.stop();
  if (folders && !process.env.HM_KEEP_DATA) removeFolder(folders.root);
});

test("a DM reaches Gemini CLI, its streamed answer comes back as one edited message, and each event is acknowledged", { timeout: 300_000 }, async () => {
  // The first message waits for Gemini CLI to start, which a loaded machine
  // takes its time over.
  const first = await replyTo(ANN_DM, "hello there", { timeout: 240_000 });
  assert.equal(await finished(first), "You said: hello there (end)");
  await slack.until(() => [...slack.envelopes.values()].every((e) => e.acked), 30_000, "the acknowledgements");
});

test("in a channel the app answers mentions in their thread, and the thread is one conversation", { timeout: 180_000 }, async () => {
  const mention = await replyTo(TEAM, `<@${slack.bot.user_id}> ping`, { mention: true });
  assert.equal(await finished(mention), "You said: ping (end)", "the mention is taken out");
  const thread = mention.thread_ts;
  const again = await replyTo(TEAM, `<@${slack.bot.user_id}> and again`, { mention: true, thread });
  assert.equal(await finished(again), "You said: and again (end)");
  assert.equal(again.thread_ts, thread);
  const other = await replyTo(TEAM, `<@${slack.bot.user_id}> elsewhere`, { mention: true });
  assert.notEqual(other.thread_ts, thread, "a new mention starts a thread of its own");
  await finished(other);
  // A channel message that is not a mention reaches nobody.
  slack.message(TEAM, "talking among ourselves", { fields: { channel_type: "channel" } });
  assert.equal(textsOf(TEAM).length, 3);
});

test("a long answer is cut into messages within 4,000 characters", { timeout: 180_000 }, async () => {
  const before = slack.sent(ANN_DM).length;
  slack.message(ANN_DM, "long 10000");
  await slack.until(() => textsOf(ANN_DM).slice(before).join("").trimEnd().endsWith("(end)"), 90_000, "the whole long answer");
  const pieces = slack.sent(ANN_DM).slice(before);
  assert.ok(pieces.length >= 3, `${pieces.length} messages`);
  for (const piece of pieces) assert.ok(piece.text.length <= 4000, `a message of ${piece.text.length}`);
});

test("a permission question shows buttons and the pressed one reaches the agent", { timeout: 180_000 }, async () => {
  const question = await replyTo(ANN_DM, "please write note.txt");
  const buttons = question.blocks?.find((b) => b.type === "actions")?.elements ?? [];
  assert.ok(buttons.length >= 2 && buttons.every((b) => b.type === "button"), `the question has its buttons: ${JSON.stringify(question.blocks)}`);
  const allow = buttons.find((b) => /once/i.test(b.text.text)) ?? buttons[0];
  // Someone else's press is answered only to them; the asker's counts.
  slack.press(question, allow.action_id, "U0EVE0001");
  await slack.until(() => slack.ephemeral.length > 0, 30_000, "Eve's press answered");
  assert.deepEqual(slack.ephemeral.at(-1), { channel: ANN_DM, user: "U0EVE0001", text: "Only the person who asked can answer this." });
  const note = join(folders.workspace, "im/slack/note.txt");
  assert.equal(existsSync(note), false);
  const before = slack.sent(ANN_DM).length;
  slack.press(question, allow.action_id);
  await eventually(() => existsSync(note), { what: "the agent's write" });
  assert.equal(readFileSync(note, "utf8"), "written for note.txt\n");
  await slack.until(() => textsOf(ANN_DM).slice(before).some((t) => t.includes("Done with write_file")), 60_000, "the turn's end");
  assert.match(question.text, /→/, "the question shows the answer");
  assert.deepEqual(question.blocks, []);
});

test("a file the user shares reaches the agent's workspace", { timeout: 180_000 }, async () => {
  const file = slack.file(Buffer.from("name,colour\nplum,purple\n"), "fruit.csv", { mimetype: "text/csv" });
  const asked = gemini.requests.length;
  const answer = await replyTo(ANN_DM, "what is in it", { fields: { subtype: "file_share", files: [file] } });
  await finished(answer);
  const seen = JSON.stringify(gemini.requests.slice(asked).map((r) => r.body));
  assert.match(seen, /plum,purple|fruit\.csv/, "the model saw the file");
  const saved = readdirSync(join(folders.workspace, "im/slack/slack-files"));
  assert.ok(saved.some((name) => name.endsWith("fruit.csv")), saved.join(", "));
});

test("an unlisted member is told so and never reaches the agent; /pair goes to the host", { timeout: 120_000 }, async () => {
  const asked = gemini.requests.length;
  const refused = await replyTo(BOB_DM, "let me in", { user: BOB });
  assert.match(refused.text, /does not take messages from you\. Your Slack member id is U0BOB0001/);
  assert.equal(gemini.requests.length, asked);
  const before = slack.sent(ANN_DM).length;
  slack.slash(ANN_DM, "/pair", "000000");
  await slack.until(() => slack.sent(ANN_DM).length > before, 60_000, "the answer to /pair");
  assert.equal(slack.sent(ANN_DM)[before].text, "Pairing code is invalid or expired.");
});

test("the plug-in killed with -9 gets again what it had not acknowledged, and neither loses nor repeats a message", { timeout: 240_000 }, async () => {
  const pid = pluginPid(folders.data, SLUG);
  const asked = () => gemini.requests.filter((r) => /restart-(one|two|three)/.test(JSON.stringify(r.body?.contents?.at(-1) ?? ""))).length;
  const first = await replyTo(ANN_DM, "restart-one");
  await finished(first);
  process.kill(pid, "SIGKILL");
  slack.message(ANN_DM, "restart-two");
  slack.message(ANN_DM, "restart-three");
  await eventually(() => pluginPid(folders.data, SLUG) && pluginPid(folders.data, SLUG) !== pid, { timeout: 120_000, what: "the plug-in's restart" });
  await slack.until(
    () => textsOf(ANN_DM).includes("You said: restart-three (end)") && textsOf(ANN_DM).includes("You said: restart-two (end)"),
    120_000,
    "both answers after the restart",
  );
  const count = (words) => textsOf(ANN_DM).filter((t) => t === `You said: ${words} (end)`).length;
  assert.deepEqual([count("restart-one"), count("restart-two"), count("restart-three")], [1, 1, 1]);
  assert.equal(asked(), 3, "each message reached the agent once");
  // An event Slack sends again after its acknowledgement was lost is passed over.
  const kept = [...slack.envelopes.values()].find((e) => e.envelope.payload?.event?.text === "restart-one");
  kept.acked = false;
  slack.askReconnect();
  await slack.until(() => kept.acked, 60_000, "the repeated envelope acknowledged");
  assert.equal(await finished(await replyTo(ANN_DM, "after the repeat")), "You said: after the repeat (end)");
  assert.equal(count("restart-one"), 1);
});

test("a 429 with Retry-After holds the plug-in back as long as Slack asked", { timeout: 120_000 }, async () => {
  slack.tooMany.set("chat.postMessage", { count: 1, retryAfter: 3 });
  const answer = await replyTo(ANN_DM, "after a pause");
  await finished(answer);
  const sends = slack.callsOf("chat.postMessage");
  const limited = sends.findIndex((c) => c.limited);
  assert.ok(limited >= 0 && limited < sends.length - 1, "the 429 was answered and the message sent after it");
  const gap = sends[limited + 1].at - sends[limited].at;
  assert.ok(gap >= 2900, `sent again after ${gap} ms`);
});

test("bad input from Slack's side is answered or passed over, and the app keeps working", { timeout: 300_000 }, async () => {
  const asked = gemini.requests.length;
  const long = await replyTo(ANN_DM, "x".repeat(100_000));
  assert.match(long.text, /too long \(100000 characters/);
  const huge = { ...slack.file(Buffer.from(""), "disk.img"), size: 2 * 1024 ** 3 };
  const big = await replyTo(ANN_DM, "", { fields: { subtype: "file_share", files: [huge] } });
  assert.match(big.text, /disk\.img is too large \(2048 MB; the limit is 25 MB\)/);
  // A file somewhere else than Slack never gets the bot token.
  const elsewhere = { ...slack.file(Buffer.from("x"), "away.txt"), url_private: "http://127.0.0.1:9/away.txt", url_private_download: "http://127.0.0.1:9/away.txt" };
  const away = await replyTo(ANN_DM, "", { fields: { subtype: "file_share", files: [elsewhere] } });
  assert.match(away.text, /Could not fetch away\.txt: the file is not on Slack/);
  slack.deliver("events_api", { event_id: "EvBAD1", event: { type: "message", channel_type: "im" } });
  slack.deliver("events_api", { event_id: "EvBAD2", event: "not an object" });
  for (const ws of slack.sockets) ws.send("not json");
  await slack.until(() => ["EvBAD1", "EvBAD2"].every((id) => [...slack.envelopes.values()].some((e) => e.envelope.payload.event_id === id && e.acked)), 30_000, "the bad events acknowledged");
  assert.equal(gemini.requests.length, asked, "none of them reached the agent");

  const pid = pluginPid(folders.data, SLUG);
  for (let i = 0; i < 1000; i++) slack.message(ANN_DM, `flood ${i}`);
  await slack.until(() => textsOf(ANN_DM).some((t) => t.startsWith("Too many messages at once")), 60_000, "the flood's note");
  const floodAnswers = () => textsOf(ANN_DM).filter((t) => /^You said: flood \d+ \(end\)$/.test(t)).length;
  await eventually(() => floodAnswers() >= 20, { timeout: 240_000, what: "the flood's first messages answered" });
  // A DM's answers carry no reference to what they answer: this one is
  // known by its words, once the flood's last answer is in.
  slack.message(ANN_DM, "still there");
  await slack.until(() => textsOf(ANN_DM).includes("You said: still there (end)"), 240_000, "the answer after the flood");
  const answered = floodAnswers();
  assert.ok(answered >= 20 && answered < 100, `${answered} of the 1,000 flood messages answered`);
  assert.equal(pluginPid(folders.data, SLUG), pid, "the plug-in did not fall over");
});

test("a refused token stops the plug-in with the reason, and no token is in any log", { timeout: 180_000 }, async () => {
  const wrong = "xapp-1-A0HMAPP01-9999999999-an-app-token-Slack-refuses";
  const channel = await desktop.stoppedWithSetting("slack", "app_token", wrong);
  assert.equal(channel.status, "crashed");
  assert.match(String(channel.reason), /^Slack refused the app-level token \(invalid_auth\).*\(process exited with exit status: 78\)$/);
  const logs = desktop.logs();
  for (const token of [wrong, APP_TOKEN, BOT_TOKEN]) assert.equal(logs.includes(token), false);
});
