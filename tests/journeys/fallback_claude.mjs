// A person whose model profiles fall over, with Claude Code's ACP adapter in
// a chat of the desktop program: the program started as the README says
// (scripts/run.sh hollowmere-desktop on their display and session bus, their
// own home), the adapter where the program's install puts it, Node.js 22 on
// their login shell's PATH, and three profiles saved as the window's editor
// saves them: a chat provider's, bridged for Claude (its connection dialog),
// whose fallbacks are an Anthropic provider's and then Gemini's own API. They
// turned the bridge's own retry of a 429 off in the settings, having a chain
// to fall over to. The providers are loopback servers of ours (their clouds
// cannot run here) that answer as the real ones do: the chat one is
// rate-limited for a while (429, Retry-After the seconds left), the Anthropic
// one overloaded (529, "overloaded_error"), Gemini answers the turn with a
// call of the agent's own Read tool and then what the note says.
//
// The chat says which provider was out and which answered, and so do the
// bridge's recorder and the program's log; while the chat provider's
// Retry-After runs it is not asked, once it has passed it is asked first
// again and answers itself; a 400 of the request's own is the client's
// answer and asks no later profile.
//
// Usage: node fallback_claude.mjs <preset>, inside an X server and a session
// bus of its own (tests/window_session.sh).

import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Providers, declaredTools, formatOf } from "./bridge_agents/providers.mjs";
import { DesktopProgram, PORT, WebSocket, agentText, eventually, nodeOnLoginPath, placeAdapter, sleep } from "./desktop_program.mjs";

const [preset = "release"] = process.argv.slice(2);
const ADAPTER = { name: "@agentclientprotocol/claude-agent-acp", bin: "claude-agent-acp" };
const MARKER = "remember the milk";
const ANSWER = "The note says to remember the milk.";
// Long enough for two turns of the agent inside it.
const RATE_LIMITED_FOR_MS = 60_000;

// The bridge_agents providers, but the chat one is rate-limited until
// `limitedUntil` and refuses a request as its own fault while `refusing`,
// and the Anthropic one is overloaded throughout. Every request is kept
// with the time it came and the status it got.
class OutProviders extends Providers {
  limitedUntil = 0;
  refusing = false;

  serve(request, response, text) {
    const format = formatOf(request.url);
    const kept = { format, path: request.url, headers: request.headers, body: text, at: Date.now() };
    const refuse = (status, headers, body) => {
      this.requests.push({ ...kept, status });
      response.writeHead(status, { "content-type": "application/json", ...headers });
      response.end(JSON.stringify(body));
    };
    if (format === "openai-chat" && Date.now() < this.limitedUntil) {
      const left = Math.ceil((this.limitedUntil - Date.now()) / 1000);
      return refuse(429, { "retry-after": String(left) }, {
        error: { message: "Rate limit reached for requests", type: "requests", code: "rate_limit_exceeded" },
      });
    }
    if (format === "openai-chat" && this.refusing)
      return refuse(400, {}, { error: { message: "This model's maximum context length is exceeded.", type: "invalid_request_error", code: "context_length_exceeded" } });
    if (format === "anthropic")
      return refuse(529, {}, { type: "error", error: { type: "overloaded_error", message: "Overloaded" } });
    super.serve(request, response, text);
    this.requests.at(-1).at = kept.at;
    this.requests.at(-1).status = 200;
  }
}

let work;
let home;
let workspace;
let providers;
let program;
let recorder;
let recorded = "";
const profiles = {};

// The program's own log file of today (and of yesterday, round midnight).
function logText() {
  const folder = join(home, ".hollowmere/logs/runtime");
  if (!existsSync(folder)) return "";
  return readdirSync(folder)
    .filter((name) => name.startsWith("hollowmere.log"))
    .map((name) => readFileSync(join(folder, name), "utf8"))
    .join("");
}

before(async () => {
  work = realpathSync(mkdtempSync(join(tmpdir(), "hm-fallback-claude-")));
  home = join(work, "home");
  workspace = join(work, "project");
  for (const folder of [home, workspace, join(work, "bin")]) mkdirSync(folder, { recursive: true, mode: 0o700 });
  writeFileSync(join(workspace, "notes.txt"), `${MARKER}\n`);
  providers = await new OutProviders({ tools: ["Read"], file: join(workspace, "notes.txt"), command: "cat notes.txt", marker: MARKER, answer: ANSWER }).start();

  nodeOnLoginPath(home, join(work, "bin"));
  placeAdapter(home, ADAPTER.name, ADAPTER.bin);
  // The settings window's switch for the bridge's own 429 retry, turned off.
  writeFileSync(
    join(home, ".hollowmere/settings.json"),
    JSON.stringify({ onboarded: true, default_workspace: workspace, api_bridge: { retry_429: { enabled: false } } }, null, 2),
  );

  program = new DesktopProgram({ home, preset });
  await program.start();

  // Saved as the window's editor saves them; the chat profile bridged for
  // Claude to its chat provider, as the connection dialog saves it.
  const save = async (key, label, provider, kind, model, fallbacks) => {
    const saved = await program.service("/model-profiles", {
      method: "POST",
      body: {
        label,
        provider,
        auth_mode: "api_key",
        credentials: { api_key: `sk-${key}` },
        api_configs: { [kind]: { enabled: true, base_url: providers.url, model } },
        ...(fallbacks ? { fallback_profiles: fallbacks } : {}),
      },
    });
    profiles[key] = saved.id;
  };
  await save("gemini", "Gemini", "gemini", "gemini", "gemini-2.5-flash");
  await save("anthropic", "Anthropic", "custom", "anthropic", "claude-sonnet-4-5");
  await save("chat", "Chat", "custom", "openai-chat", "gpt-4.1", [profiles.anthropic, profiles.gemini]);
  await program.service("/launcher/profile-connection", {
    method: "PUT",
    body: {
      profileId: profiles.chat,
      agentId: "claude",
      preference: { selectedApiType: "anthropic", bridge: { anthropic: { enabled: true, targetApiType: "openai-chat" } } },
    },
  });

  // The bridge's recorder, listened to as the window's Local API tab listens.
  recorder = new WebSocket(`ws://127.0.0.1:${PORT}/hm/ws/bridge-recording?token=${program.token()}`);
  recorder.on("message", (data) => {
    recorded += data.toString() + "\n";
  });
  await new Promise((done, fail) => {
    recorder.once("open", done);
    recorder.once("error", fail);
  });
});

after(async () => {
  recorder?.close();
  await program?.stop();
  await providers?.stop();
  if (work && !process.env.HM_KEEP_JOURNEY) rmSync(work, { recursive: true, force: true });
});

// One turn in a new chat of the browser dashboard's socket.
const turn = (chatId) =>
  program.chat(chatId, {
    type: "message",
    text: "What does notes.txt say?",
    agent: "claude",
    profileId: profiles.chat,
    sessionAction: "new",
    sessionWorkspace: workspace,
  });

const systemTexts = (frames) => frames.filter((f) => f.kind === "system_text").map((f) => f.text);
const name = (key) => `${{ chat: "Chat", anthropic: "Anthropic", gemini: "Gemini" }[key]} (${profiles[key]})`;
const since = (at, format) => providers.requests.filter((r) => r.at >= at && (!format || r.format === format));

// Claude's Read, declared with its parameters, went to `format`'s provider,
// and the tool's result came back to it.
function toolsIntact(asked, format) {
  const bodies = asked.filter((r) => r.format === format).map((r) => r.body);
  assert.ok(bodies.length > 0, `${format}'s provider was never asked`);
  const declared = bodies.some((b) => declaredTools(format, JSON.parse(b)).some((d) => d.name === "Read" && (d.schema?.required ?? []).length > 0));
  assert.ok(declared, `Read reached ${format}'s provider without its parameters: ${bodies[0].slice(0, 1500)}`);
  assert.ok(bodies.some((b) => b.includes(MARKER)), `the tool's result never reached ${format}'s provider`);
}

test("Claude's turns fall over while the chat provider is out, and come back to it after its Retry-After", { timeout: 900_000 }, async () => {
  providers.limitedUntil = Date.now() + RATE_LIMITED_FOR_MS;

  // The first turn: rate-limited, overloaded, answered by Gemini.
  const first = Date.now();
  const frames = await turn("fallback-claude-first");
  const asked = since(first);
  const said = `Provider ${name("chat")} is rate-limited; provider ${name("anthropic")} is overloaded; this turn was answered by ${name("gemini")}.`;
  assert.ok(systemTexts(frames).includes(said), `the chat did not say: ${said}\nit said: ${systemTexts(frames).join(" | ")}\n${program.log.slice(-3000)}`);
  assert.ok(agentText(frames).includes(ANSWER), `the turn did not end with Gemini's answer: ${agentText(frames)} ${systemTexts(frames).join(" | ")}`);
  toolsIntact(asked, "gemini");
  const chatAsked = since(first, "openai-chat");
  assert.equal(chatAsked.length, 1, `the rate-limited chat provider was asked again before its Retry-After passed: ${chatAsked.length} times`);
  assert.equal(chatAsked[0].status, 429);
  assert.ok(since(first, "anthropic").length > 0, "the Anthropic provider was never asked");
  const note = `rate-limited at ${name("chat")}, overloaded at ${name("anthropic")}, answered by ${name("gemini")}`;
  await eventually(() => recorded.includes(note), { timeout: 10_000, what: `recorder entry saying: ${note}` });
  await eventually(() => logText().includes(`API bridge call fell over: ${note}`), { timeout: 10_000, what: `log line saying: ${note}` });

  console.log(`# the chat said: ${said}\n# the recorder and the log: ${note}`);

  // Within the Retry-After the chat provider is passed over unasked.
  const second = Date.now();
  assert.ok(second < providers.limitedUntil - 5_000, "the first turn took the whole Retry-After; the journey cannot see the skip");
  const again = await turn("fallback-claude-second");
  assert.equal(since(second, "openai-chat").length, 0, "the chat provider was asked while its Retry-After ran");
  assert.ok(agentText(again).includes(ANSWER), `the second turn did not end with Gemini's answer: ${agentText(again)}`);
  const skipped = `Provider ${name("anthropic")} is overloaded; this turn was answered by ${name("gemini")}.`;
  assert.ok(systemTexts(again).includes(skipped), `the second turn's chat did not say: ${skipped}\nit said: ${systemTexts(again).join(" | ")}`);

  // Once it has passed, the chat provider is asked first again and answers the turn itself.
  await sleep(Math.max(0, providers.limitedUntil - Date.now()) + 1_500);
  const third = Date.now();
  const back = await turn("fallback-claude-third");
  toolsIntact(since(third), "openai-chat");
  assert.equal(since(third, "gemini").length, 0, "Gemini's provider was asked though the chat provider answered");
  assert.ok(agentText(back).includes(ANSWER), `the third turn did not end with the chat provider's answer: ${agentText(back)}`);
  assert.deepEqual(systemTexts(back).filter((t) => t.includes("this turn was answered by")), [], "a turn the first profile answered was said to fall over");

  console.log(`# after its Retry-After the chat provider answered ${since(third, "openai-chat").length} calls itself`);

  // Every call the three turns made is counted under the profile that answered it.
  const entries = readdirSync(join(home, ".hollowmere/usage"))
    .flatMap((file) => readFileSync(join(home, ".hollowmere/usage", file), "utf8").split("\n"))
    .filter(Boolean)
    .map((line) => JSON.parse(line));
  const fellOver = entries.filter((e) => e.fell_over);
  assert.ok(fellOver.length > 0 && fellOver.every((e) => e.profile === profiles.gemini && e.agent === "claude"), JSON.stringify(entries));
  assert.ok(entries.some((e) => !e.fell_over && e.profile === profiles.chat), `no entry of the chat provider's own answers: ${JSON.stringify(entries)}`);
});

test("a 400 of the request's own is Claude's answer and asks no later profile", { timeout: 400_000 }, async () => {
  providers.refusing = true;
  const at = Date.now();
  const frames = await turn("fallback-claude-refused");
  providers.refusing = false;
  assert.ok(since(at, "openai-chat").every((r) => r.status === 400) && since(at, "openai-chat").length > 0, "the chat provider did not refuse");
  assert.deepEqual(since(at).filter((r) => r.format !== "openai-chat").map((r) => r.path), [], "a later profile was asked after a 400");
  assert.ok(!agentText(frames).includes(ANSWER), "the refused turn was answered");
  assert.deepEqual(systemTexts(frames).filter((t) => t.includes("this turn was answered by")), [], "the refused turn was said to fall over");
  await eventually(() => recorded.includes("not fallen over: HTTP 400 is the request's own fault"), {
    timeout: 10_000,
    what: "recorder entry saying the 400 was not fallen over",
  });
});
