import { describe, expect, it } from "vitest";
import { translate } from "../../src/lib/i18n";
import {
  currentAgent,
  railName,
  launchability,
  resolveConnection,
  routeSummary,
  type ConnectionPreference,
} from "../../src/launch/launchModel";
import { profile } from "./profileFixture";

const t = (text: string, values?: Record<string, unknown>) => translate("en", text, values);
const reason = (answer: ReturnType<typeof launchability>) =>
  answer.launchable ? null : t(answer.reason.text, answer.reason.values);

describe("resolveConnection", () => {
  it.each([
    {
      name: "an openai-chat-only profile for claude, bridge off",
      summary: profile(["openai-chat"]),
      agent: "claude",
      preference: undefined,
      selected: "anthropic",
      target: "openai-chat",
      status: "unsupported",
    },
    {
      name: "the same profile with the bridge on",
      summary: profile(["openai-chat"]),
      agent: "claude",
      preference: { bridge: { anthropic: { enabled: true } } },
      selected: "anthropic",
      target: "openai-chat",
      status: "via_bridge",
    },
    {
      name: "a saved target the profile no longer serves",
      summary: profile(["openai-chat", "anthropic"]),
      agent: "codex",
      preference: { bridge: { "openai-responses": { enabled: true, targetApiType: "gemini" } } },
      selected: "openai-responses",
      target: "anthropic",
      status: "via_bridge",
    },
    {
      name: "pi's saved kind not served and not bridged falls back to anthropic",
      summary: profile(["anthropic"]),
      agent: "pi",
      preference: { selectedApiType: "openai-chat" },
      selected: "anthropic",
      target: "anthropic",
      status: "native",
    },
    {
      name: "pi's saved kind kept when bridged",
      summary: profile(["anthropic"]),
      agent: "pi",
      preference: { selectedApiType: "openai-chat", bridge: { "openai-chat": { enabled: true } } },
      selected: "openai-chat",
      target: "anthropic",
      status: "via_bridge",
    },
    {
      name: "gemini's own order prefers chat",
      summary: profile(["anthropic", "openai-responses", "openai-chat"]),
      agent: "gemini",
      preference: undefined,
      selected: "gemini",
      target: "openai-chat",
      status: "unsupported",
    },
    {
      name: "a bridge switched on without any target stays off",
      summary: profile([]),
      agent: "claude",
      preference: { bridge: { anthropic: { enabled: true } } },
      selected: "anthropic",
      target: null,
      status: "unsupported",
    },
  ])("$name", ({ summary, agent, preference, selected, target, status }) => {
    const resolution = resolveConnection(summary, preference as ConnectionPreference | undefined, agent);
    expect(resolution.selected?.apiType).toBe(selected);
    expect(resolution.selected?.targetApiType).toBe(target);
    expect(resolution.status).toBe(status);
  });

  it("lists the default models and normalises saved ones", () => {
    const summary = profile(["openai-chat"], {
      apiTypeModels: { "openai-chat": "b" },
      apiTypeModelOptions: { "openai-chat": [{ id: "a" }, { id: "b" }] },
    });
    expect(resolveConnection(summary, undefined, "claude").selected?.models).toEqual([
      { upstreamModel: "b" },
      { upstreamModel: "a" },
    ]);
    const saved = {
      bridge: {
        anthropic: {
          enabled: true,
          models: [
            { upstreamModel: "  " },
            { upstreamModel: " up ", fakeModelId: " ", capabilities: { image_input: true, file_input: false } },
          ],
        },
      },
    };
    const state = resolveConnection(summary, saved, "claude").selected;
    expect(state?.models).toEqual([{ upstreamModel: "up", capabilities: { image_input: true } }]);
    expect(state?.agentModel).toBe("up");
    expect(resolveConnection(profile([], { apiTypeModels: {} }), undefined, "claude").selected?.models).toEqual([
      { upstreamModel: "" },
    ]);
  });
});

describe("launchability", () => {
  it.each([
    {
      name: "openai-chat only for claude",
      summary: profile(["openai-chat"]),
      agent: "claude",
      connections: {},
      want: 'Enable API bridge for "P" to launch Claude with Anthropic Messages',
    },
    { name: "native", summary: profile(["anthropic"]), agent: "claude", connections: {}, want: null },
    {
      name: "bridged",
      summary: profile(["openai-chat"]),
      agent: "claude",
      connections: { p: { claude: { bridge: { anthropic: { enabled: true } } } } },
      want: null,
    },
    {
      name: "a connection agent with nothing to bridge to",
      summary: profile([]),
      agent: "codex",
      connections: {},
      want: '"P" does not support Codex yet',
    },
    {
      name: "another agent among the launch targets",
      summary: profile([], { launchTargets: [{ id: "kiro", apiType: "anthropic" }] }),
      agent: "kiro",
      connections: {},
      want: null,
    },
    {
      name: "another agent missing from the launch targets",
      summary: profile(["anthropic"]),
      agent: "kiro",
      connections: {},
      want: '"P" does not support Kiro yet',
    },
    { name: "a missing profile", summary: null, agent: "claude", connections: {}, want: "Selected profile is missing" },
  ])("$name", ({ summary, agent, connections, want }) => {
    expect(reason(launchability(summary, agent, connections))).toBe(want);
  });

  it("always launches Direct", () => {
    expect(launchability(null, "claude", {}, true)).toEqual({ launchable: true });
  });
});

describe("routeSummary", () => {
  it.each([
    { name: "native", summary: profile(["anthropic"]), agent: "claude", connections: {}, badge: null, route: "Prov -> Claude Anthropic Messages" },
    {
      name: "bridged",
      summary: profile(["openai-chat"]),
      agent: "claude",
      connections: { p: { claude: { bridge: { anthropic: { enabled: true } } } } },
      badge: "API bridge on",
      route: "Claude Anthropic Messages -> Prov OpenAI Chat Completions",
    },
    {
      name: "bridge off",
      summary: profile(["openai-chat"]),
      agent: "claude",
      connections: {},
      badge: null,
      route: "Anthropic Messages -> Chat (API bridge off)",
    },
    {
      name: "desktop agent native",
      summary: profile(["anthropic"]),
      agent: "claude-desktop",
      connections: {},
      badge: "Desktop bridge on launch",
      route: "Claude Desktop → Prov Anthropic Messages",
    },
    {
      name: "desktop agent bridged",
      summary: profile(["openai-responses"]),
      agent: "codex-desktop",
      connections: { p: { "codex-desktop": { bridge: { "openai-responses": { enabled: true, targetApiType: "openai-responses" } } } } },
      badge: "Desktop bridge",
      route: "ChatGPT Desktop (Codex) → Prov OpenAI Responses",
    },
    {
      name: "another agent with a launch target",
      summary: profile([], { launchTargets: [{ id: "kiro", apiType: "openai-chat" }] }),
      agent: "kiro",
      connections: {},
      badge: null,
      route: "Prov -> Kiro OpenAI Chat Completions",
    },
    { name: "another agent without", summary: profile([]), agent: "kiro", connections: {}, badge: null, route: "Prov" },
  ])("$name", ({ summary, agent, connections, badge, route }) => {
    const answer = routeSummary(summary, connections, agent, t);
    expect(answer).toEqual({ title: "P", detail: "Prov", badge, route });
  });
});

describe("currentAgent", () => {
  const saved = { selectedAgent: "codex", defaultAgent: "claude" };
  it.each([
    { name: "nothing listed, nothing known", now: { id: null, stopgap: false }, listed: [], prefs: null, known: false, want: { id: null, stopgap: false } },
    {
      name: "the list came first: no pick while the preferences are on their way",
      now: { id: null, stopgap: false },
      listed: ["hm-agent"],
      prefs: null,
      known: false,
      want: { id: null, stopgap: false },
    },
    {
      name: "the preferences came: the saved selection",
      now: { id: null, stopgap: false },
      listed: ["claude", "codex", "hm-agent"],
      prefs: saved,
      known: true,
      want: { id: "codex", stopgap: false },
    },
    {
      name: "a stopgap gives way to the saved selection once it is listed",
      now: { id: "hm-agent", stopgap: true },
      listed: ["claude", "codex", "hm-agent"],
      prefs: saved,
      known: true,
      want: { id: "codex", stopgap: false },
    },
    {
      name: "the default agent when the selection is not listed",
      now: { id: null, stopgap: false },
      listed: ["claude", "hm-agent"],
      prefs: saved,
      known: true,
      want: { id: "claude", stopgap: false },
    },
    {
      name: "the user's choice stays over the saved one",
      now: { id: "claude", stopgap: false },
      listed: ["claude", "codex"],
      prefs: saved,
      known: true,
      want: { id: "claude", stopgap: false },
    },
    {
      name: "nothing saved, or the preferences could not be read: the first listed, as a stopgap",
      now: { id: null, stopgap: false },
      listed: ["gemini", "hm-agent"],
      prefs: null,
      known: true,
      want: { id: "gemini", stopgap: true },
    },
    {
      name: "a choice no longer listed goes",
      now: { id: "qwen-code", stopgap: false },
      listed: ["gemini"],
      prefs: {},
      known: true,
      want: { id: "gemini", stopgap: true },
    },
  ])("$name", ({ now, listed, prefs, known, want }) => {
    expect(currentAgent(now, listed, prefs, known)).toEqual(want);
  });
});

describe("railName", () => {
  it.each([
    { agent: { id: "qwen-code", display_name: "Qwen Code" }, want: "Qwen" },
    { agent: { id: "hm-agent", display_name: "Hollowmere Agent" }, want: "Hollowmere Agent" },
    { agent: { id: "custom", display_name: "  " }, want: "custom" },
    { agent: { id: "custom" }, want: "custom" },
  ])("$agent.id: $want", ({ agent, want }) => expect(railName(agent)).toBe(want));
});
