// Discord through the real program: the plug-in installed and configured
// with a bot token, the pinned Gemini CLI as the chat's agent on a loopback
// model API, and a loopback Discord (its cloud cannot run here) whose
// Gateway and HTTP API play the users.

import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { FakeDiscord } from "./fake_discord.mjs";
import { Desktop, FakeGemini, eventually, installBuilt, makeHome, pluginPid, removeFolder, writeSettings } from "./journey.mjs";

const TOKEN = "MTIzNDU2Nzg5MDEyMzQ1Njc4.Gh1234.the-discord-journey-token";
const ANN = { id: "400000000000000001", username: "ann" };
const BOB = { id: "400000000000000002", username: "bob" };
const ANN_DM = "500000000000000001";
const BOB_DM = "500000000000000002";
const GUILD = "600000000000000001";
const TEAM = "610000000000000001";
const SLUG = "hm-plugin-channel-discord";
let discord;
let gemini;
let folders;
let desktop;

const textsOf = (channel) => discord.sent(channel).map((m) => m.content);

// The bot's first message that answers this one.
async function replyTo(channel, words, { author = ANN, guild, fields, timeout = 90_000 } = {}) {
  const message = discord.message(channel, words, { author, guild, fields });
  const answer = () => discord.sent(channel).find((m) => m.message_reference?.message_id === message.id);
  await discord.until(answer, timeout, `a reply to "${String(words ?? "(a file)").slice(0, 40)}"`);
  return answer();
}

async function finished(message) {
  await discord.until(() => message.content.endsWith("(end)"), 30_000, "the streamed reply's end");
  return message.content;
}

before(async () => {
  discord = await new FakeDiscord({ token: TOKEN }).start();
  gemini = await new FakeGemini().start();
  folders = makeHome(gemini);
  gemini.workspace = folders.workspace;
  installBuilt(folders.data, SLUG);
  writeSettings(folders.data, {
    onboarded: true,
    enabled_agents: ["gemini"],
    default_agent: "gemini",
    default_workspace: folders.workspace,
    channels: { discord: { bot_token: TOKEN, api_base: discord.api, allowed_sender_ids: [ANN.id] } },
  });
  desktop = new Desktop(folders);
  await desktop.start();
  await eventually(async () => (await desktop.channel("discord"))?.status === "running", { what: "the Discord plug-in running" });
  await discord.until(() => discord.current !== null, 60_000, "the plug-in's Identify");
});

after(async () => {
  await desktop?.stop();
  await discord?.stop();
  await gemini?.stop();
  if (folders && !process.env.HM_KEEP_DATA) removeFolder(folders.root);
});

test("a DM reaches Gemini CLI and its streamed answer comes back as one edited message", { timeout: 300_000 }, async () => {
  // The first message waits for Gemini CLI to start, which a loaded machine
  // takes its time over.
  const first = await replyTo(ANN_DM, "hello there", { timeout: 240_000 });
  assert.equal(await finished(first), "You said: hello there (end)");
  assert.deepEqual(first.components, []);
  const identify = discord.gatewayOps.filter((o) => o.op === 2);
  assert.equal(identify.length, 1);
  await discord.until(() => discord.gatewayOps.filter((o) => o.op === 1).length >= 2, 30_000, "heartbeats");
});

test("in a server channel the bot answers only when mentioned or replied to", { timeout: 180_000 }, async () => {
  discord.message(TEAM, "talking among ourselves", { guild: GUILD });
  const mention = await replyTo(TEAM, `<@${discord.bot.id}> ping`, { guild: GUILD, fields: { mentions: [discord.bot] } });
  assert.equal(await finished(mention), "You said: ping (end)", "the mention is taken out, the unaddressed message never reached the agent");
  const reply = await replyTo(TEAM, "and again", { guild: GUILD, fields: { referenced_message: { id: mention.id, author: discord.bot, channel_id: TEAM } } });
  assert.equal(await finished(reply), "You said: and again (end)");
  assert.equal(textsOf(TEAM).length, 2);
});

test("a long answer is cut into messages within Discord's 2,000 characters", { timeout: 180_000 }, async () => {
  const before = discord.sent(ANN_DM).length;
  discord.message(ANN_DM, "long 6000");
  await discord.until(() => textsOf(ANN_DM).slice(before).join("").trimEnd().endsWith("(end)"), 90_000, "the whole long answer");
  const pieces = discord.sent(ANN_DM).slice(before);
  assert.ok(pieces.length >= 3, `${pieces.length} messages`);
  for (const piece of pieces) assert.ok(piece.content.length <= 2000, `a message of ${piece.content.length}`);
  assert.deepEqual(discord.calls.filter((c) => c.route === "POST /channels/:id/messages" && c.params.allowed_mentions?.parse?.length !== 0), []);
});

test("a permission question shows buttons and the pressed one reaches the agent", { timeout: 180_000 }, async () => {
  const question = await replyTo(ANN_DM, "please write note.txt");
  const buttons = question.components.flatMap((row) => row.components);
  assert.ok(buttons.length >= 2 && buttons.every((b) => b.type === 2), `the question has its buttons: ${JSON.stringify(question.components)}`);
  const allow = buttons.find((b) => /once/i.test(b.label)) ?? buttons[0];
  // Someone else's press is answered only to them; the asker's counts.
  const eve = discord.press(question, allow.custom_id, { id: "400000000000000999", username: "eve" });
  await discord.until(() => discord.interactions.some((i) => i.id === eve.id), 30_000, "Eve's press answered");
  assert.deepEqual(discord.interactions.find((i) => i.id === eve.id).data, { content: "Only the person who asked can answer this.", flags: 64 });
  const note = join(folders.workspace, "im/discord/note.txt");
  assert.equal(existsSync(note), false);
  const before = discord.sent(ANN_DM).length;
  discord.press(question, allow.custom_id);
  await eventually(() => existsSync(note), { what: "the agent's write" });
  assert.equal(readFileSync(note, "utf8"), "written for note.txt\n");
  await discord.until(() => textsOf(ANN_DM).slice(before).some((t) => t.includes("Done with write_file")), 60_000, "the turn's end");
  assert.match(question.content, /→/, "the question shows the answer");
  assert.deepEqual(question.components, []);
});

test("an attachment the user sends reaches the agent's workspace", { timeout: 180_000 }, async () => {
  const file = discord.attachment(Buffer.from("name,colour\nplum,purple\n"), "fruit.csv");
  const asked = gemini.requests.length;
  const answer = await replyTo(ANN_DM, "what is in it", { fields: { attachments: [{ ...file, content_type: "text/csv" }] } });
  await finished(answer);
  const seen = JSON.stringify(gemini.requests.slice(asked).map((r) => r.body));
  assert.match(seen, /plum,purple|fruit\.csv/, "the model saw the file");
  const saved = readdirSync(join(folders.workspace, "im/discord/discord-files"));
  assert.ok(saved.some((name) => name.endsWith("fruit.csv")), saved.join(", "));
});

test("an unlisted sender is told so and never reaches the agent; /pair goes to the host", { timeout: 120_000 }, async () => {
  const asked = gemini.requests.length;
  const refused = await replyTo(BOB_DM, "let me in", { author: BOB });
  assert.match(refused.content, /does not take messages from you\. Your Discord id is 400000000000000002/);
  assert.equal(gemini.requests.length, asked);
  const paired = await replyTo(ANN_DM, "/pair 000000");
  assert.equal(paired.content, "Pairing code is invalid or expired.");
});

test("the plug-in killed with -9 resumes its Gateway session and neither loses nor repeats a message", { timeout: 240_000 }, async () => {
  const pid = pluginPid(folders.data, SLUG);
  const asked = () => gemini.requests.filter((r) => /restart-(one|two|three)/.test(JSON.stringify(r.body?.contents?.at(-1) ?? ""))).length;
  const first = await replyTo(ANN_DM, "restart-one");
  await finished(first);
  const session = discord.current;
  process.kill(pid, "SIGKILL");
  discord.message(ANN_DM, "restart-two");
  discord.message(ANN_DM, "restart-three");
  await eventually(() => pluginPid(folders.data, SLUG) && pluginPid(folders.data, SLUG) !== pid, { timeout: 120_000, what: "the plug-in's restart" });
  await discord.until(
    () => textsOf(ANN_DM).includes("You said: restart-three (end)") && textsOf(ANN_DM).includes("You said: restart-two (end)"),
    120_000,
    "both answers after the restart",
  );
  assert.equal(discord.current, session, "the same session, resumed");
  assert.ok(session.resumes >= 1);
  const count = (words) => textsOf(ANN_DM).filter((t) => t === `You said: ${words} (end)`).length;
  assert.deepEqual([count("restart-one"), count("restart-two"), count("restart-three")], [1, 1, 1]);
  assert.equal(asked(), 3, "each message reached the agent once");
});

test("a Reconnect from the Gateway and an unanswered heartbeat each resume the session", { timeout: 180_000 }, async () => {
  const session = discord.current;
  const resumes = session.resumes ?? 0;
  discord.askReconnect();
  await discord.until(() => session.resumes === resumes + 1, 30_000, "the resume after op 7");
  assert.equal(await finished(await replyTo(ANN_DM, "after reconnect")), "You said: after reconnect (end)");
  discord.ackHeartbeats = false;
  await discord.until(() => session.resumes === resumes + 2, 60_000, "the resume after a missed ACK");
  discord.ackHeartbeats = true;
  assert.equal(await finished(await replyTo(ANN_DM, "after a zombie")), "You said: after a zombie (end)");
});

test("a 429 with retry_after holds the plug-in back as long as Discord asked", { timeout: 120_000 }, async () => {
  discord.tooMany.set("POST /channels/:id/messages", { count: 1, retryAfter: 2.5 });
  const answer = await replyTo(ANN_DM, "after a pause");
  await finished(answer);
  const sends = discord.callsOf("POST /channels/:id/messages");
  const limited = sends.findIndex((c) => c.limited);
  assert.ok(limited >= 0 && limited < sends.length - 1, "the 429 was answered and the message sent after it");
  const gap = sends[limited + 1].at - sends[limited].at;
  assert.ok(gap >= 2400, `sent again after ${gap} ms`);
});

test("bad input from Discord's side is answered or passed over, and the bot keeps working", { timeout: 300_000 }, async () => {
  const asked = gemini.requests.length;
  const long = await replyTo(ANN_DM, "x".repeat(100_000));
  assert.match(long.content, /too long \(100000 characters/);
  const huge = { id: "1", filename: "disk.img", size: 2 * 1024 ** 3, url: `${discord.url}/attachments/none` };
  const big = await replyTo(ANN_DM, "", { fields: { attachments: [huge] } });
  assert.match(big.content, /disk\.img is too large \(2048 MB; the limit is 25 MB\)/);
  discord.send(discord.current, "MESSAGE_CREATE", { content: "no channel" });
  discord.send(discord.current, "MESSAGE_CREATE", "not an object");
  discord.current.socket.send("not json");
  assert.equal(gemini.requests.length, asked, "none of them reached the agent");

  const pid = pluginPid(folders.data, SLUG);
  for (let i = 0; i < 1000; i++) discord.message(ANN_DM, `flood ${i}`);
  await discord.until(() => textsOf(ANN_DM).some((t) => t.startsWith("Too many messages at once")), 60_000, "the flood's note");
  const floodAnswers = () => textsOf(ANN_DM).filter((t) => /^You said: flood \d+ \(end\)$/.test(t)).length;
  await eventually(() => floodAnswers() >= 20, { timeout: 240_000, what: "the flood's first messages answered" });
  const after = await replyTo(ANN_DM, "still there", { timeout: 240_000 });
  assert.equal(await finished(after), "You said: still there (end)");
  const answered = floodAnswers();
  assert.ok(answered >= 20 && answered < 100, `${answered} of the 1,000 flood messages answered`);
  assert.equal(pluginPid(folders.data, SLUG), pid, "the plug-in did not fall over");
});

test("a refused token stops the plug-in with the reason, and the token is in no log", { timeout: 180_000 }, async () => {
  const wrong = "OTk5OTk5OTk5OTk5OTk5OTk5.Gh9999.a-token-Discord-refuses";
  const channel = await desktop.stoppedWithSetting("discord", "bot_token", wrong);
  assert.equal(channel.status, "crashed");
  assert.match(String(channel.reason), /^Discord refused the bot token \(401 401: Unauthorized\).*\(process exited with exit status: 78\)$/);
  const logs = desktop.logs();
  assert.equal(logs.includes(wrong), false);
  assert.equal(logs.includes(TOKEN), false);
});
