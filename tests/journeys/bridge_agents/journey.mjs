// A coding agent's turns through the desktop program's model-API bridge, on
// a model profile of each of the four provider formats, as a person has it:
// the program started as the README says (scripts/run.sh hollowmere-desktop
// on their display and session bus, their own home), the agent's ACP
// adapter installed where the program installs it (or an agent the person
// installs themselves on their PATH), Node.js 22 on their login shell's PATH
// (the adapters want it), a profile for each provider saved and
// bridged for the agent as the window's editor and connection dialog save
// them, and a chat of the browser dashboard's socket that asks the agent
// about a file of its workspace. The providers are loopback servers of ours
// that answer as the real ones do (their clouds cannot run here); the agent
// calls its own tool, the tool's result goes back to the provider, and the
// agent ends its turn with the provider's answer. Every body the providers
// got passes `tsc --strict` as the provider SDK's own request type.
//
// Usage: node journey.mjs <claude|codex|gemini|qwen|opencode> <preset>, inside an X
// server and a session bus of its own (tests/window_session.sh).

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, realpathSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { DesktopProgram, agentText, eventually, nodeOnLoginPath, peers, placeAdapter, sleep } from "../desktop_program.mjs";
import { gemini } from "./gemini.mjs";
import { opencode } from "./opencode.mjs";
import { Providers, declaredTools } from "./providers.mjs";
import { qwen } from "./qwen.mjs";

const [agentKey, preset = "release"] = process.argv.slice(2);

// Each agent: its ACP adapter's package (or its own `install` into the
// person's home and PATH), the model API it speaks itself, the tools of its
// own the provider may call (the first it declares is called).
const AGENTS = {
  claude: { name: "Claude agent adapter", adapter: "@agentclientprotocol/claude-agent-acp", bin: "claude-agent-acp", speaks: "anthropic", tools: ["Read"] },
  // Codex's own Responses body is one the SDK's request types refuse (its
  // client_metadata, earlier output messages without an id and status,
  // reasoning with null content), as when it talks to OpenAI directly.
  codex: {
    name: "Codex adapter",
    adapter: "@agentclientprotocol/codex-acp",
    bin: "codex-acp",
    speaks: "openai-responses",
    tools: ["exec_command", "shell"],
    ownBodyOutsideSdkTypes: true,
    asksATornTurnAgain: true,
  },
  gemini,
  qwen,
  opencode,
};
const FORMATS = [
  { kind: "openai-chat", name: "chat completions", provider: "custom", sdk: ['import type OpenAI from "openai";', "OpenAI.Chat.ChatCompletionCreateParams"] },
  { kind: "openai-responses", name: "responses", provider: "custom", sdk: ['import type OpenAI from "openai";', "OpenAI.Responses.ResponseCreateParams"] },
  { kind: "anthropic", name: "Anthropic", provider: "custom", sdk: ['import type Anthropic from "@anthropic-ai/sdk";', "Anthropic.MessageCreateParams"] },
  { kind: "gemini", name: "Gemini", provider: "gemini", sdk: ['import type { GenerateContentParameters } from "@google/genai";', "GenerateContentParameters"] },
];
const agent = AGENTS[agentKey];
// The program's own id of the agent, where it differs from the test's name.
const agentId = agent?.id ?? agentKey;
if (!agent) {
  console.error(`usage: journey.mjs <${Object.keys(AGENTS).join("|")}> <preset>`);
  process.exit(2);
}

const MARKER = "remember the milk";
const ANSWER = "The note says to remember the milk.";
let work;
let home;
let workspace;
let providers;
let program;
const profiles = {};

before(async () => {
  work = realpathSync(mkdtempSync(join(tmpdir(), "hm-bridge-agents-")));
  home = join(work, "home");
  workspace = join(work, "project");
  for (const folder of [home, workspace, join(work, "bin")]) mkdirSync(folder, { recursive: true, mode: 0o700 });
  writeFileSync(join(workspace, "notes.txt"), `${MARKER}\n`);

  providers = await new Providers({
    tools: agent.tools,
    file: join(workspace, "notes.txt"),
    command: "cat notes.txt",
    marker: MARKER,
    answer: ANSWER,
  }).start();

  nodeOnLoginPath(home, join(work, "bin"));

  if (agent.install) agent.install({ peers, home, bin: join(work, "bin") });
  else placeAdapter(home, agent.adapter, agent.bin);
  mkdirSync(join(home, ".hollowmere"), { recursive: true });
  writeFileSync(join(home, ".hollowmere/settings.json"), JSON.stringify({ onboarded: true, default_workspace: workspace }, null, 2));

  program = new DesktopProgram({ home, preset });
  await program.start();

  // A profile for each provider as the window's editor saves it, bridged for
  // the agent to the provider's format as its connection dialog saves it.
  for (const format of FORMATS) profiles[format.kind] = await saveProfile(format, agent.speaks, format.name);
  // An agent whose client speaks other formats too, chosen in the dialog.
  for (const other of agent.alsoSpeaks ?? [])
    profiles[otherKey(other)] = await saveProfile(formatOf(other.on), other.speaks, `${otherKey(other)}`, other.direct);
});

const otherKey = (other) => `${other.speaks}>${other.on}${other.direct ? " direct" : ""}`;

const formatOf = (kind) => FORMATS.find((f) => f.kind === kind);
async function saveProfile(format, speaks, label, direct = false) {
  const saved = await program.service("/model-profiles", {
    method: "POST",
    body: {
      label: `Journey ${label}`,
      provider: format.provider,
      auth_mode: "api_key",
      credentials: { api_key: "sk-journey-provider" },
      api_configs: { [format.kind]: { enabled: true, base_url: providers.url, model: "up-model" } },
    },
  });
  await program.service("/launcher/profile-connection", {
    method: "PUT",
    body: {
      profileId: saved.id,
      agentId,
      preference: { selectedApiType: speaks, bridge: { [speaks]: direct ? { enabled: false } : { enabled: true, targetApiType: format.kind } } },
    },
  });
  return saved.id;
}

after(async () => {
  await program?.stop();
  await providers?.stop();
  if (work && process.env.HM_KEEP_JOURNEY) writeFileSync(join(work, "requests.json"), JSON.stringify(providers?.requests ?? [], null, 1));
  if (work && !process.env.HM_KEEP_JOURNEY) rmSync(work, { recursive: true, force: true });
});

// Gemini's SDK types its own call, not the REST body: the body's members go
// where the SDK's call carries them (the generation settings, the system
// instruction, the tools and their settings under `config`). A function's
// schema goes under `parametersJsonSchema`, the SDK's slot for a JSON
// Schema: its `parameters` is typed with a TypeScript enum that no JSON
// text can satisfy. So is the function-calling mode: its value is checked
// against the enum's values here and left out of what tsc sees.
const { FunctionCallingConfigMode } = createRequire(join(peers, "@google/genai/package.json"))("@google/genai");
function geminiCall(rest) {
  const tools = rest.tools?.map((tool) =>
    tool.functionDeclarations
      ? {
          ...tool,
          functionDeclarations: tool.functionDeclarations.map(({ parameters, ...declaration }) =>
            parameters === undefined ? declaration : { ...declaration, parametersJsonSchema: parameters },
          ),
        }
      : tool,
  );
  let toolConfig = rest.toolConfig;
  const mode = toolConfig?.functionCallingConfig?.mode;
  if (mode !== undefined) {
    assert.ok(Object.values(FunctionCallingConfigMode).includes(mode), `a function-calling mode Gemini does not know: ${mode}`);
    const { mode: _, ...calling } = toolConfig.functionCallingConfig;
    toolConfig = { ...toolConfig, functionCallingConfig: calling };
  }
  const config = { ...rest.generationConfig, systemInstruction: rest.systemInstruction, tools, toolConfig, safetySettings: rest.safetySettings };
  for (const key of Object.keys(config)) if (config[key] === undefined) delete config[key];
  const known = new Set(["contents", "generationConfig", "systemInstruction", "tools", "toolConfig", "safetySettings"]);
  // A member the SDK's call has no place for stays, so that tsc names it.
  const others = Object.fromEntries(Object.entries(rest).filter(([key]) => !known.has(key)));
  return { model: "up-model", contents: rest.contents, config, ...others };
}

// `tsc --strict` of the bodies as the SDK's request type. An Anthropic body
// sent with beta features on ("anthropic-beta") is the SDK's beta request.
function typeCheck(format, requests) {
  const folder = join(work, `tsc-${format.kind}`);
  mkdirSync(folder, { recursive: true });
  if (!existsSync(join(folder, "node_modules"))) symlinkSync(peers, join(folder, "node_modules"));
  const lines = [...new Set(FORMATS.map((f) => f.sdk[0]))];
  requests.forEach((request, i) => {
    let type = format.sdk[1];
    let body = request.body;
    if (format.kind === "anthropic" && request.headers["anthropic-beta"]) type = "Anthropic.Beta.Messages.MessageCreateParams";
    if (format.kind === "gemini") body = JSON.stringify(geminiCall(JSON.parse(body)));
    lines.push(`export const body${i} = ${body} satisfies ${type};`);
  });
  writeFileSync(join(folder, "bodies.ts"), lines.join("\n") + "\n");
  const tsc = spawnSync(
    join(peers, ".bin/tsc"),
    ["--strict", "--noEmit", "--skipLibCheck", "--module", "nodenext", "--moduleResolution", "nodenext", "--target", "es2022", join(folder, "bodies.ts")],
    { encoding: "utf8" },
  );
  const beta = requests.map((r) => r.headers["anthropic-beta"] ?? "none");
  const said = format.kind === "anthropic" ? ` (anthropic-beta headers the provider got: ${beta.join(", ")})` : "";
  assert.equal(tsc.status, 0, `${format.name} bodies fail the SDK's request type${said}:\n${tsc.stdout}${tsc.stderr}`.slice(0, 6000));
}

// An agent may go on asking after its turn has ended (Qwen Code writes its
// memory and suggests the person's next message): a case starts once the
// providers have been quiet a while, so that what it counts is its own.
async function providersQuiet({ quietFor = 3000, timeout = 120_000 } = {}) {
  const until = Date.now() + timeout;
  for (let count = -1; providers.requests.length !== count; ) {
    if (Date.now() > until) throw new Error(`the providers were still asked after ${timeout / 1000} s`);
    count = providers.requests.length;
    await sleep(quietFor);
  }
}

// The person's question in a new chat of the agent on the format's profile.
const ask = (chatId, format, options, profileId = profiles[format.kind]) =>
  program.chat(
    chatId,
    {
      type: "message",
      text: "What does notes.txt say?",
      agent: agentId,
      profileId,
      sessionAction: "new",
      sessionWorkspace: workspace,
    },
    options,
  );

for (const format of FORMATS) {
  test(`${agent.name} on ${format.name}`, { timeout: 400_000 }, () => cell(format, agent.speaks));
}
for (const other of agent.alsoSpeaks ?? []) {
  const format = formatOf(other.on);
  const how = other.direct ? ", not bridged" : "";
  test(`${agent.name} speaking ${formatOf(other.speaks).name} on ${format.name}${how}`, { timeout: 400_000 }, () =>
    cell(format, other.speaks, profiles[otherKey(other)]),
  );
}

// One turn of the agent, as a client of `speaks`, on the format's provider.
async function cell(format, speaks, profileId = profiles[format.kind]) {
  await providersQuiet();
  const before = providers.requests.length;
  const frames = await ask(`journey-${agentId}-${speaks}-${format.kind}`, format, undefined, profileId);
  const asked = providers.requests.slice(before);
  const errors = frames.filter((f) => f.kind === "system_text").map((f) => f.text);
  assert.ok(asked.length > 0, `the provider was never asked; the chat said: ${errors.join(" | ")}\n${program.log.slice(-3000)}`);
  const strays = asked.filter((r) => r.format !== format.kind);
  assert.deepEqual(strays.map((r) => r.path), [], "requests reached the provider in another format");

  const bodies = asked.map((r) => r.body);
  const parsed = bodies.map((b) => JSON.parse(b));
  const declaredWithParameters = parsed.some((body) =>
    declaredTools(format.kind, body).some((d) => agent.tools.includes(d.name) && (d.schema?.required ?? []).length > 0),
  );
  assert.ok(declaredWithParameters, `the agent's tool reached the provider without its parameters: ${bodies[0]?.slice(0, 2000)}`);
  assert.ok(bodies.some((b) => b.includes(MARKER)), "the tool's result never reached the provider");
  assert.ok(agentText(frames).includes(ANSWER), `the turn did not end with the provider's answer: ${agentText(frames)} ${errors.join(" | ")}`);
  // A pass-through hands the provider the client's own bytes: they are the
  // client's to answer for, so only a client whose own body fits the SDK's
  // types has it checked there; every body the bridge writes is checked.
  const own = agent.ownBodyOutsideSdkTypes;
  if (!(speaks === format.kind && (own === true || own?.includes?.(speaks)))) typeCheck(format, asked);
}

// A provider's connection that drops halfway through a stream is the
// agent's to ask again, and the program's turn goes on to the answer. Where
// the agent asks again for its turn's own request, that one is torn; Claude
// Code ends such a turn ("Connection closed mid-response"), so for it the
// first stream of any of its requests is. An agent that gives up on a broken
// stream, as it does on its own provider's, fails only that turn: the person
// is told, never handed half an answer as a whole one, and their next message
// is answered.
const tornCase = agent.tornStreamFailsTurn
  ? "a stream torn halfway fails only its turn, and the next message is answered"
  : "a stream torn halfway is asked again and the turn ends with the answer";
test(`${agent.name}: ${tornCase}`, { timeout: 400_000 }, async () => {
  const format = FORMATS[0];
  await providersQuiet();
  providers.tear(1, { turnOnly: agent.asksATornTurnAgain });
  const frames = await ask(`journey-${agentId}-torn`, format);
  assert.equal(providers.tears, 0, "the torn answer was never asked for");
  if (agent.tornStreamFailsTurn) {
    const said = frames.filter((f) => f.kind === "system_text").map((f) => f.text);
    assert.ok(said.length > 0, `the torn turn ended without a word of its failure: ${agentText(frames)}`);
    assert.ok(!agentText(frames).includes(ANSWER), "the torn turn was answered, yet it never asked again");
    const again = await ask(`journey-${agentId}-torn`, format);
    assert.ok(agentText(again).includes(ANSWER), `the next message was not answered: ${agentText(again)}`);
  } else assert.ok(agentText(frames).includes(ANSWER), `no answer after the torn stream: ${agentText(frames)}`);
});

// Two people's chats at once on one profile: each gets its own turn's answer.
test(`${agent.name}: two chats at once on one profile each end with the answer`, { timeout: 400_000 }, async () => {
  const format = FORMATS[1];
  const both = await Promise.all([ask(`journey-${agentId}-first`, format), ask(`journey-${agentId}-second`, format)]);
  for (const frames of both) assert.ok(agentText(frames).includes(ANSWER), `a chat ended without the answer: ${agentText(frames)}`);
});

// What the person saved outlives the program: started again, the agent's
// turn on the same profile reaches the provider as before.
test(`${agent.name}: after the program is started again the saved profile still answers`, { timeout: 900_000 }, async () => {
  const format = FORMATS[3];
  await program.stop();
  await program.start();
  const frames = await ask(`journey-${agentId}-again`, format);
  assert.ok(agentText(frames).includes(ANSWER), `no answer after the restart: ${agentText(frames)}`);
});

// A provider that takes the request and never answers holds only its own
// chat: another chat on another profile is answered meanwhile, the person's
// cancel ends the held turn, and the bridge lets go of the provider.
test(`${agent.name}: a provider that never answers holds only its own chat until it is cancelled`, { timeout: 600_000 }, async () => {
  await providersQuiet();
  providers.hold(1);
  const held = ask(`journey-${agentId}-held`, FORMATS[0], {
    cancelWhen: async () => {
      await eventually(() => providers.held.length > 0, { timeout: 240_000, what: "request the provider holds" });
      const other = await ask(`journey-${agentId}-beside`, FORMATS[1]);
      assert.ok(agentText(other).includes(ANSWER), `the other chat was not answered: ${agentText(other)}`);
    },
  });
  await held;
  await eventually(() => providers.held.every((h) => h.closed), { timeout: 60_000, what: "held provider connection closed" });
});
