import { describe, expect, it } from "vitest";
import { translate } from "../../src/lib/i18n";
import { createSettingsPatch } from "../../src/lib/settingsPatch";
import {
  channelDisplayName,
  channelState,
  effectiveAgent,
  effectiveProfile,
  isLaunchable,
  orderedChannelIds,
  remoteChannels,
  sortAgents,
  TUNNEL_STATES,
  tunnelReason,
  withChannelChoice,
  withOrder,
  type Preferences,
  uptimeText,
} from "../../src/remote/model";

const live = (...ids: string[]) => ids.map((id) => ({ instance_id: id }));

describe("messaging-app ids and order", () => {
  it.each([
    {
      name: "live, configured and remote entries, the rest by display name, never web",
      settings: { channels: { wecom: {}, web: {} }, remote: { channels: { discord: {} } } },
      live: live("web", "telegram", "qqbot"),
      ids: ["discord", "qqbot", "telegram", "wecom"],
    },
    {
      name: "the saved order first, trimmed, first occurrence wins",
      settings: { channels: { slack: {}, feishu: {}, telegram: {} }, im: { order: [" telegram ", "slack", "telegram", "gone", 7] } },
      live: [],
      ids: ["telegram", "slack", "feishu"],
    },
    {
      name: "web in the saved order stays out",
      settings: { channels: { dingtalk: {} }, im: { order: ["web", "dingtalk"] } },
      live: live("web"),
      ids: ["dingtalk"],
    },
    { name: "nothing", settings: {}, live: [], ids: [] },
  ])("$name", ({ settings, live: entries, ids }) => {
    expect(orderedChannelIds(settings, entries)).toEqual(ids);
  });

  it("names the known platforms and capitalises the rest", () => {
    expect(["qqbot", "wechat", "wecom", "dingtalk", "testchat"].map(channelDisplayName)).toEqual([
      "QQ Bot",
      "WeChat",
      "WeCom",
      "DingTalk",
      "Testchat",
    ]);
  });

  it("a new order replaces the saved list, and an empty one takes im away", () => {
    const settings = { im: { order: ["a", "b"] }, other: 1 };
    const next = withOrder(settings, ["b", "a"]);
    expect(createSettingsPatch(settings, next)).toEqual([{ op: "add", path: "/im/order", value: ["b", "a"] }]);
    expect(settings.im.order).toEqual(["a", "b"]);
    expect(withOrder(settings, [])).toEqual({ other: 1 });
    expect(withOrder({ im: { order: ["a"], keep: true } }, [])).toEqual({ im: { keep: true } });
  });
});

describe("state words and tones", () => {
  it.each([
    ["running", "Running", "good"],
    ["spawning", "Spawning", "warning"],
    ["crashed", "Crashed", "danger"],
    ["stopped", "Stopped", "muted"],
    ["not_started", "Not started", "muted"],
  ] as const)("channel %s", (status, label, tone) => {
    expect(channelState({ status })).toEqual({ label, tone });
  });

  it("a channel with no live entry is configured", () => {
    expect(channelState(undefined)).toEqual({ label: "Configured", tone: "muted" });
  });

  it.each([
    [{ state: "running" } as const, "Running", "good", null],
    [{ state: "awaiting_approval", url: "https://login.example/f" } as const, "Action required", "warning", "Tailscale Funnel approval required"],
    [{ state: "failed", error: "exited" } as const, "Failed", "danger", "exited"],
    [{ state: "stopped", reason: "killed" } as const, "Stopped", "muted", "killed"],
  ])("tunnel %o", (status, label, tone, reason) => {
    expect(TUNNEL_STATES[status.state]).toEqual({ label, tone });
    expect(tunnelReason({ status })?.text ?? null).toBe(reason);
  });
});

describe("effective agent and profile", () => {
  const preferences: Preferences = { defaultAgent: "claude", defaultProfiles: { codex: "p-codex" } };
  it.each([
    { name: "follows both", entry: undefined, agent: "claude", profile: "direct" },
    { name: "an explicit agent takes its default profile", entry: { agent_id: "codex" }, agent: "codex", profile: "p-codex" },
    { name: "explicit both", entry: { agent_id: "codex", profile_id: "p2" }, agent: "codex", profile: "p2" },
    { name: "explicit direct", entry: { agent_id: "codex", profile_id: "direct" }, agent: "codex", profile: "direct" },
  ])("$name", ({ entry, agent, profile }) => {
    const chosen = effectiveAgent(entry, "claude");
    expect(chosen).toBe(agent);
    expect(effectiveProfile(entry, preferences, chosen)).toBe(profile);
  });
});

describe("a channel's saved choice", () => {
  it("stores explicit choices and drops follow ones", () => {
    const next = withChannelChoice({ remote: { channels: { slack: { agent_id: "claude", note: 1 } } } }, "slack", "codex", "");
    expect(remoteChannels(next).slack).toEqual({ agent_id: "codex" });
    expect(next).toEqual({ remote: { channels: { slack: { agent_id: "codex", note: 1 } } } });
  });

  it("following both removes the entry, then remote itself", () => {
    const before = { remote: { channels: { slack: { agent_id: "codex", profile_id: "p" } } }, im: {} };
    const after = withChannelChoice(before, "slack", "", "");
    expect(after).toEqual({ im: {} });
    expect(createSettingsPatch(before, after)).toEqual([{ op: "remove", path: "/remote" }]);
    const two = { remote: { channels: { slack: { agent_id: "codex" }, feishu: { agent_id: "pi" } } } };
    expect(withChannelChoice(two, "slack", "", "")).toEqual({ remote: { channels: { feishu: { agent_id: "pi" } } } });
  });
});

describe("agents and profiles offered", () => {
  it("orders agents by the Remote list, then by display name", () => {
    const agents = [
      { id: "zed", display_name: "Zed" },
      { id: "codex" },
      { id: "amp", display_name: "Amp" },
      { id: "claude" },
      { id: "qwen-code" },
    ];
    expect(sortAgents(agents).map((a) => a.id)).toEqual(["claude", "codex", "qwen-code", "amp", "zed"]);
  });

  it.each([
    { name: "a served kind", profile: { id: "p", apiTypes: ["anthropic"] }, agent: "claude", prefs: null, ok: true },
    { name: "an unserved kind without the bridge", profile: { id: "p", apiTypes: ["openai-chat"] }, agent: "claude", prefs: null, ok: false },
    {
      name: "an unserved kind with the bridge on",
      profile: { id: "p", apiTypes: ["openai-chat"] },
      agent: "claude",
      prefs: { profileConnections: { p: { claude: { bridge: { anthropic: { enabled: true } } } } } },
      ok: true,
    },
    { name: "another agent with a launch target", profile: { id: "p", launchTargets: [{ id: "cursor" }] }, agent: "cursor", prefs: null, ok: true },
    { name: "another agent without one", profile: { id: "p", apiTypes: ["anthropic"] }, agent: "cursor", prefs: null, ok: false },
  ])("launchable: $name", ({ profile, agent, prefs, ok }) => {
    expect(isLaunchable(profile, agent, prefs as Preferences | null)).toBe(ok);
  });
});

describe("a tunnel's uptime", () => {
  it.each([
    { seconds: 0, shown: "0 s" },
    { seconds: 49, shown: "49 s" },
    { seconds: 109, shown: "1 min 49 s" },
    { seconds: 120, shown: "2 min" },
    { seconds: 7_500, shown: "2 h 5 min" },
    { seconds: 7_200, shown: "2 h" },
    { seconds: 273_600, shown: "3 d 4 h" },
    { seconds: 86_400, shown: "1 d" },
    { seconds: 59.9, shown: "59 s" },
    { seconds: -5, shown: "0 s" },
    { seconds: Number.NaN, shown: "0 s" },
  ])("$seconds s reads $shown", ({ seconds, shown }) => {
    const { text, values } = uptimeText(seconds);
    expect(translate("en", text, values)).toBe(shown);
  });
  it("reads in Simplified Chinese too", () => {
    const { text, values } = uptimeText(109);
    expect(translate("zh-CN", text, values)).toBe("1 分 49 秒");
  });
});
