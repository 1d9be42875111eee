import { describe, expect, it } from "vitest";
import { zhCN } from "../../src/lib/zh";
import type { InstalledPlugin, RegistryEntry } from "../../src/settings/forms/channelModel";
import { EMPTY_TUNNEL } from "../../src/settings/forms/tunnelModel";
import {
  agentInstallChoices,
  agentNeeds,
  applyProgress,
  applySkips,
  buildSettings,
  endRun,
  groupBadge,
  groupSummary,
  headline,
  installPrimary,
  listedAgents,
  localEnd,
  orderSources,
  queueRun,
  readLoaded,
  readReport,
  remainingToSkip,
  reportText,
  runningWord,
  shortPath,
  statusWord,
  updateLine,
  type Choice,
  type Report,
  type Status,
} from "../../src/onboarding/model";
import { onboardingZhCN } from "../../src/onboarding/zh";

const REGISTRY: RegistryEntry[] = [
  { id: "testchat", name: "Test chat" },
  { id: "otherchat", name: "Other chat" },
];
const INSTALLED: InstalledPlugin[] = [
  {
    id: "testchat",
    version: "0.1.0",
    configSchema: { properties: { bot_token: {}, mode: { default: "poll", hidden: true }, region: { default: "eu" } } },
  },
];
const AGENTS = [
  { id: "opencode" },
  { id: "codex" },
  { id: "hidden-direct", direct_only: true },
  { id: "builtin", built_in: true },
  { id: "zeta" },
  { id: "claude" },
];

const choice = (over: Partial<Choice> = {}): Choice => ({
  agents: ["claude"],
  channels: [],
  values: {},
  detail: {},
  tunnel: { ...EMPTY_TUNNEL },
  source: "global",
  mode: "system",
  portable: false,
  ...over,
});

const report = (id: string, status: Status, extra: Partial<Report> = {}): Report => ({
  ...readReport({ id })!,
  status,
  ...extra,
});

describe("the built settings", () => {
  it.each([
    {
      name: "agents replace the old defaults",
      loaded: { enabled_agents: ["gemini"], default_agent: "gemini", default_profiles: { gemini: "p" }, keep: 1 },
      choice: choice({ agents: ["claude", "codex"] }),
      want: {
        keep: 1,
        enabled_agents: ["claude", "codex"],
        dadudari: { source: "global", toolchain_mode: "system", portable_toolchain: false, shell_path: false },
      },
    },
    {
      name: "unknown plug-ins kept, hidden defaults and verbose added, unselected removed",
      loaded: { channels: { mystery: { x: "1" }, otherchat: { a: "b" }, testchat: { verbose: { show_thinking: true } } } },
      choice: choice({ channels: ["testchat"], values: { testchat: { bot_token: "tok", region: "" } } }),
      want: {
        enabled_agents: ["claude"],
        channels: {
          mystery: { x: "1" },
          testchat: { bot_token: "tok", mode: "poll", verbose: { show_thinking: true, show_tool_use: false } },
        },
        dadudari: { source: "global", toolchain_mode: "system", portable_toolchain: false, shell_path: false },
      },
    },
    {
      name: "the user's detail choice wins and an empty channels goes",
      loaded: { channels: { otherchat: {} }, dadudari: { source: "cn", other: true } },
      choice: choice({ source: "cn", mode: "managed", portable: true }),
      want: {
        enabled_agents: ["claude"],
        dadudari: { source: "cn", other: true, toolchain_mode: "managed", portable_toolchain: true, shell_path: false },
      },
    },
    {
      name: "tunnel removed for none",
      loaded: { tunnel: { provider: "ngrok" } },
      choice: choice(),
      want: {
        enabled_agents: ["claude"],
        dadudari: { source: "global", toolchain_mode: "system", portable_toolchain: false, shell_path: false },
      },
    },
  ])("$name", ({ loaded, choice: picked, want }) => {
    expect(buildSettings(loaded, REGISTRY, INSTALLED, picked)).toEqual(want);
  });

  it.each([
    ["ngrok", { provider: "ngrok", ngrok: {} }],
    ["cloudflare", { provider: "cloudflare", cloudflare: { hostname: "hub.example.com" } }],
    ["tailscale", { provider: "tailscale" }],
  ])("writes the %s tunnel with its credential object", (provider, want) => {
    const tunnel = { ...EMPTY_TUNNEL, provider, ngrokAuthToken: "  ", cloudflareHostname: " hub.example.com " };
    expect(buildSettings({}, REGISTRY, INSTALLED, choice({ tunnel })).tunnel).toEqual(want);
  });

  it("gives a selected plug-in's detail choice precedence over the old entry", () => {
    const built = buildSettings(
      { channels: { testchat: { verbose: { show_thinking: true, show_tool_use: true } } } },
      REGISTRY,
      INSTALLED,
      choice({ channels: ["testchat"], detail: { testchat: { show_thinking: false, show_tool_use: true } } }),
    );
    expect((built.channels as Record<string, { verbose: unknown }>).testchat!.verbose).toEqual({
      show_thinking: false,
      show_tool_use: true,
    });
  });
});

describe("loading", () => {
  it("lists agents neither direct-only nor built in, in the fixed order", () => {
    expect(listedAgents(AGENTS).map((a) => a.id)).toEqual(["claude", "codex", "opencode", "zeta"]);
  });

  it.each([
    { name: "a stored list is the selection", settings: { enabled_agents: ["zeta"] }, agents: AGENTS, want: ["zeta"] },
    { name: "else claude and codex among the listed", settings: {}, agents: AGENTS, want: ["claude", "codex"] },
    { name: "only claude when codex is not listed", settings: {}, agents: [{ id: "claude" }, { id: "opencode" }], want: ["claude"] },
  ])("$name", ({ settings, agents, want }) => {
    expect(readLoaded(settings, agents, REGISTRY).agents).toEqual(want);
  });

  it.each([
    { onboarded: true, provider: "cloudflare", want: "cloudflare" },
    { onboarded: false, provider: "cloudflare", want: "none" },
    { onboarded: true, provider: "mystery", want: "none" },
  ])("restores tunnel $provider when onboarded is $onboarded: $want", ({ onboarded, provider, want }) => {
    const loaded = readLoaded(
      { onboarded, tunnel: { provider, cloudflare: { tunnel_token: "tok", hostname: "h.example" } } },
      AGENTS,
      REGISTRY,
    );
    expect(loaded.tunnel.provider).toBe(want);
    if (want === "cloudflare") expect(loaded.tunnel).toMatchObject({ cloudflareTunnelToken: "tok", cloudflareHostname: "h.example" });
  });

  it.each([
    { saved: undefined, want: "managed" },
    { saved: "system", want: "system" },
    { saved: "managed", want: "managed" },
    { saved: "System", want: "system" },
    { saved: 3, want: "managed" },
  ])("the install path is Hollowmere's own unless another was saved: $saved", ({ saved, want }) => {
    expect(readLoaded({ dadudari: { toolchain_mode: saved } }, AGENTS, REGISTRY).mode).toBe(want);
    expect(readLoaded({}, AGENTS, REGISTRY).mode).toBe("managed");
  });

  it("reads the installer choices and the registry plug-ins' channels", () => {
    const loaded = readLoaded(
      {
        dadudari: { source: "cn", toolchain_mode: "managed", portable_toolchain: true },
        channels: { testchat: { bot_token: "b", verbose: { show_tool_use: true } }, mystery: { a: "b" } },
      },
      AGENTS,
      REGISTRY,
    );
    expect(loaded).toMatchObject({
      source: "cn",
      mode: "managed",
      portable: true,
      channels: ["testchat"],
      values: { testchat: { bot_token: "b" } },
      detail: { testchat: { show_thinking: false, show_tool_use: true } },
    });
  });
});

describe("skips", () => {
  const reports = [
    report("essentials.node", "missing"),
    report("channels.plugins.testchat", "missing"),
    report("channels.plugins.otherchat", "missing"),
    report("channels.plugins", "pending"),
    report("agents.claude.cli", "ok"),
  ];
  const statusOf = (list: Report[]) => Object.fromEntries(list.map((r) => [r.id, r.status]));

  it.each([
    {
      name: "skipping essentials.node skips every selected plug-in and the host",
      skips: ["essentials.node"],
      channels: ["testchat"],
      want: { "essentials.node": "skipped", "channels.plugins.testchat": "skipped", "channels.plugins": "skipped", "channels.plugins.otherchat": "missing" },
    },
    {
      name: "every selected plug-in skipped takes the host along",
      skips: ["channels.plugins.testchat"],
      channels: ["testchat"],
      want: { "essentials.node": "missing", "channels.plugins.testchat": "skipped", "channels.plugins": "skipped" },
    },
    {
      name: "an ok report stays ok",
      skips: ["agents.claude.cli"],
      channels: ["testchat"],
      want: { "agents.claude.cli": "ok", "channels.plugins": "pending" },
    },
  ])("$name", ({ skips, channels, want }) => {
    const out = applySkips(reports, new Set(skips), channels);
    expect(statusOf(out)).toMatchObject(want);
    const skipped = out.find((r) => r.id === skips[0] && r.status === "skipped");
    if (skipped) expect(skipped).toMatchObject({ message: "Skipped for now", actions: [] });
  });

  it("skip remaining marks what is not done, the host only without per-plug-in reports", () => {
    expect(remainingToSkip(reports)).toEqual(["essentials.node", "channels.plugins.testchat", "channels.plugins.otherchat"]);
    expect(remainingToSkip([report("channels.plugins", "missing"), report("x", "missing", { category: "config" })])).toEqual([
      "channels.plugins",
    ]);
  });
});

describe("group badges and summaries", () => {
  it.each([
    { statuses: ["skipped", "skipped"], badge: "Skipped", summary: "Skipped" },
    { statuses: ["running", "error"], badge: "Installing", summary: "Installing" },
    { statuses: ["error", "blocked", "missing"], badge: "Install failed", summary: "1 failed · 1 action required · 1 ready" },
    { statuses: ["blocked", "ok"], badge: "Action required", summary: "1 action required · 1 installed" },
    { statuses: ["needs_config", "ok"], badge: "Configure", summary: "1 to configure · 1 installed" },
    { statuses: ["outdated", "ok"], badge: "Will install", summary: "1 ready · 1 installed" },
    { statuses: ["ok", "ok"], badge: "Installed", summary: "Installed" },
    { statuses: ["ok", "skipped"], badge: "Complete", summary: "1 installed · 1 skipped" },
    { statuses: ["pending"], badge: "Checking", summary: "1 not attempted" },
    { statuses: [], badge: "Checking", summary: "Waiting for check" },
  ] as { statuses: Status[]; badge: string; summary: string }[])("$statuses: $badge, $summary", ({ statuses, badge, summary }) => {
    const rows = statuses.map((status, i) => report(`agents.a${i}.cli`, status));
    expect(groupBadge(rows, "Installing")).toBe(badge);
    const words = groupSummary(rows, "Installing").map((w) => w.text.replace("{{count}}", w.values?.count ?? ""));
    expect(words.join(" · ")).toBe(summary);
  });
});

describe("status and running words", () => {
  it.each([
    ["ok", undefined, "Installed"],
    ["pending", undefined, "Not attempted"],
    ["missing", undefined, "Ready to install"],
    ["outdated", undefined, "Update available"],
    ["broken", undefined, "Needs repair"],
    ["needs_config", undefined, "Needs config"],
    ["blocked", undefined, "Action required"],
    ["error", undefined, "Install failed"],
    ["skipped", undefined, "Skipped"],
    ["waiting_for_you_now", undefined, "waiting for_you_now"],
    ["running", "Downloading node", "Downloading"],
    ["running", "npm install -g x", "Installing"],
    ["running", "git clone the repo", "Installing"],
    ["running", "Adding to PATH", "Updating"],
    ["running", "Updating codex", "Updating"],
    ["running", "Checking local version", "Checking"],
    ["running", "Scanning", "Checking"],
    ["running", "Queued", "Working"],
  ])("%s with %s reads %s", (status, message, want) => {
    expect(statusWord(report("x", status as Status, { message }))).toBe(want);
  });

  it.each([
    [report("a", "running", { message: "Installing node" }), "Installing node"],
    [report("a", "running"), "Checking"],
    [report("a", "error", { message: "boom" }), "boom"],
    [report("a", "ok", { version: "1.2" }), "Installed 1.2"],
    [report("a", "ok"), "Installed"],
    [report("a", "pending"), "Checking"],
    [report("a", "missing", { latestVersion: "2.0" }), "Available 2.0"],
    [report("a", "missing"), "Not installed"],
    [report("a", "outdated", { latestVersion: "3.0" }), "Update available 3.0"],
    [report("a", "outdated"), "Outdated"],
    [report("a", "broken"), "Needs repair"],
    [report("a", "needs_config"), "Needs config"],
  ])("a card reads %o as %s", (r, want) => {
    const words = reportText(r);
    expect(words.text.replace("{{version}}", words.values?.version ?? "")).toBe(want);
  });

  it.each([
    [report("a", "ok", { message: "Already up to date" }), "Already up to date"],
    [report("a", "outdated", { message: "Update available 2.0.0", latestVersion: "2.0.0" }), "Update available {{version}}"],
    [report("a", "outdated", { message: "Update available soon" }), "Update available"],
    [report("a", "ok", { message: "Manual update required 9", latestVersion: "9" }), "Manual update required {{version}}"],
    [report("a", "missing", { message: "Already up to date" }), null],
  ])("an agent's update line for %o", (r, want) => {
    expect(updateLine(r)?.text ?? null).toBe(want);
  });

  it("shortens a macOS or Windows home folder", () => {
    expect(shortPath("/Users/ann/bin/x")).toBe("~/bin/x");
    expect(shortPath("C:\\Users\\ann\\bin")).toBe("~\\bin");
    expect(shortPath("/home/ann/bin")).toBe("/home/ann/bin");
  });

  it("orders the manifest's sources, with defaults when it lists none", () => {
    expect(orderSources({ sources: { npm: { label: "npm" }, cn: { label: "China" }, global: { label: "G" } } }).map((s) => s.id)).toEqual([
      "global",
      "cn",
      "npm",
    ]);
    expect(orderSources(null).map((s) => s.label)).toEqual(["Global", "China mirror"]);
  });
});

describe("the headline counts", () => {
  const idle = { scanning: false, running: false, complete: false, finalStatus: null };
  const words = (reports: Report[], run = idle) => {
    const w = headline(reports, run);
    return w.text.replace("{{current}}", w.values?.current ?? "").replace("{{total}}", w.values?.total ?? "");
  };
  it.each([
    { name: "scanning", reports: [], run: { ...idle, scanning: true }, want: "Checking this computer" },
    {
      name: "installing counts the ok ones plus one, skipped and config left out",
      reports: [
        report("a", "ok"),
        report("b", "running", { message: "npm install" }),
        report("c", "running", { message: "Queued for install" }),
        report("d", "skipped"),
        report("e", "needs_config"),
        report("channels.plugins", "running"),
      ],
      run: { ...idle, running: true },
      want: "Installing 2/3",
    },
    {
      name: "a check in progress",
      reports: [report("a", "running", { message: "Checking version" })],
      run: { ...idle, running: true },
      want: "Checking 1/1",
    },
    { name: "all final", reports: [report("a", "ok"), report("b", "error")], run: { ...idle, running: true }, want: "Finalizing setup" },
    { name: "finished with errors", reports: [report("a", "error")], run: { ...idle, complete: true }, want: "Setup finished with issues" },
    { name: "finished", reports: [report("a", "ok")], run: { ...idle, complete: true }, want: "Setup run finished" },
    { name: "idle", reports: [report("a", "missing")], run: idle, want: "Ready for setup" },
  ])("$name", ({ reports, run, want }) => {
    expect(words(reports, run)).toBe(want);
  });

  it.each([
    { reports: [report("a", "ok")], want: "Continue" },
    { reports: [report("a", "missing")], want: "Install selected" },
    { reports: [report("a", "error"), report("b", "missing")], want: "Retry failed" },
    { reports: [report("a", "error")], want: "Check again" },
    { reports: [report("a", "running")], want: "Checking..." },
    { reports: [report("a", "pending")], want: "Check again" },
  ])("the Install step's primary action for $reports.0.status", ({ reports, want }) => {
    expect(installPrimary(reports, idle).text).toBe(want);
  });

  it("reads Installing... while running, Checking... while scanning and Continue after a completed run", () => {
    const failed = [report("a", "error", { actions: ["install"] })];
    expect(installPrimary(failed, { ...idle, running: true }).text).toBe("Installing...");
    expect(installPrimary([report("a", "missing")], { ...idle, scanning: true }).text).toBe("Checking...");
    expect(installPrimary(failed, { ...idle, complete: true, finalStatus: "needs_input" }).text).toBe("Continue");
    expect(installPrimary(failed, { ...idle, complete: true, finalStatus: "error" }).text).toBe("Retry failed");
  });
});

describe("the run", () => {
  const plan = { items: [{ id: "a", label: "A", group: "computer", category: "x" }, { id: "b", label: "B", group: "computer", category: "x" }], itemIds: ["a", "b"] };

  it("queues installable reports and skips the user's", () => {
    const out = queueRun(
      [report("a", "missing"), report("b", "outdated"), report("c", "ok"), report("d", "needs_config", { actions: ["install"] }), report("e", "error")],
      new Set(["e"]),
    );
    expect(out.map((r) => [r.status, r.message ?? null])).toEqual([
      ["running", "Queued for install"],
      ["running", "Queued for update"],
      ["ok", null],
      ["needs_config", null],
      ["skipped", "Skipped for now"],
    ]);
  });

  it.each([
    ["complete", "error", "Install result was not reported"],
    ["needs_input", "error", "Install result was not reported"],
    ["error", "error", "Install did not finish"],
    ["cancelled", "skipped", "Cancelled"],
  ])("a run ending %s leaves a queued item and one under way %s: %s", (status, want, message) => {
    const [queued, done, underWay] = endRun(
      [report("a", "running", { message: "Queued for install" }), report("b", "ok"), report("c", "running", { message: "stderr: npm http fetch" })],
      status,
    );
    expect(queued).toMatchObject({ status: want, message });
    expect(underWay).toMatchObject({ status: want, message });
    expect(done!.status).toBe("ok");
  });

  it("applies progress: a whole report, a status change and an unknown id", () => {
    let reports = [report("channels.plugins.x", "running", { actions: ["install"] }), report("b", "running", { actions: ["install"] })];
    reports = applyProgress(reports, { id: "b", status: "ok", message: "done" });
    expect(reports[1]).toMatchObject({ status: "ok", message: "done", actions: [] });
    reports = applyProgress(reports, { id: "channels.plugins.x", status: "error", message: "no" });
    expect(reports[0]!.actions).toEqual(["install"]);
    reports = applyProgress(reports, { id: "tunnels.ngrok.sdk", status: "running", report: { id: "tunnels.ngrok.sdk", status: "ok", label: "ngrok" } });
    expect(reports[2]).toMatchObject({ id: "tunnels.ngrok.sdk", group: "remote", category: "tunnels", status: "ok" });
  });

  it("ends locally once every plan item is final", () => {
    expect(localEnd(plan, [report("a", "ok")])).toBeNull();
    expect(localEnd(plan, [report("a", "ok"), report("b", "skipped")])).toBe("complete");
    expect(localEnd(plan, [report("a", "needs_config"), report("b", "ok")])).toBe("needs_input");
    expect(localEnd(plan, [report("a", "blocked"), report("b", "needs_config")])).toBe("error");
  });

  it("gives reports of unknown ids their group from the id", () => {
    expect(["channels.plugins.x", "agents.y.cli", "tunnels.z", "essentials.git"].map((id) => readReport({ id })!.group)).toEqual([
      "messaging",
      "agents",
      "remote",
      "dadudari",
    ]);
  });
});

describe("the wizard's texts", () => {
  it("have a Simplified Chinese entry for every word the model produces", () => {
    const table = { ...zhCN, ...onboardingZhCN };
    const statuses: Status[] = ["pending", "running", "ok", "missing", "outdated", "broken", "needs_config", "blocked", "error", "skipped"];
    const produced = new Set<string>();
    for (const status of statuses) {
      produced.add(statusWord(report("a", status)));
      produced.add(reportText(report("a", status)).text);
      produced.add(reportText(report("a", status, { version: "1", latestVersion: "2" })).text);
    }
    for (const message of ["download", "npm", "path", "check", "x"]) produced.add(runningWord(message));
    for (const need of agentNeeds([], ["a"], [{ id: "p", label: "P", launchTargets: [{ id: "a" }] }])) produced.add(need.text);
    for (const need of agentNeeds([], ["a"], [])) produced.add(need.text);
    expect([...produced].filter((text) => !(text in table))).toEqual([]);
  });
});

describe("what each chosen agent still needs", () => {
  const agents = [
    { id: "claude", display_name: "Claude Code" },
    { id: "codex", display_name: "Codex CLI" },
  ];
  const serves = (id: string, label: string, ...targets: string[]) => ({ id, label, launchTargets: targets.map((t) => ({ id: t })) });
  it.each([
    ["no profiles at all", [], { claude: "sign", codex: "sign" }],
    ["a profile for one agent", [serves("p1", "Work", "codex")], { claude: "sign", codex: "Work" }],
    ["the first profile that serves it", [serves("p1", "Work", "claude"), serves("p2", "Home", "claude", "codex")], { claude: "Work", codex: "Home" }],
    ["a profile without targets", [{ id: "p3", label: "Bare" }], { claude: "sign", codex: "sign" }],
  ])("%s", (_, profiles, want: Record<string, string>) => {
    const needs = agentNeeds(agents, ["claude", "codex"], profiles);
    expect(needs.map((n) => n.id)).toEqual(["claude", "codex"]);
    for (const need of needs) {
      if (want[need.id] === "sign") expect(need).toMatchObject({ text: "{{agent}}: sign in with its own login, or choose a model profile" });
      else expect(need.values.profile).toBe(want[need.id]);
    }
  });
  it("names an agent the list does not know by its id", () => {
    expect(agentNeeds(agents, ["gemini"], [])[0]?.values.agent).toBe("gemini");
  });
  it("installs one agent with the saved toolchain choices", () => {
    expect(agentInstallChoices({ dadudari: { source: "cn", toolchain_mode: "managed", portable_toolchain: true } }, "codex")).toEqual({
      agents: ["codex"],
      tunnel: "none",
      channels: [],
      source: "cn",
      toolchainMode: "managed",
      portableToolchain: true,
      shellPath: false,
    });
    expect(agentInstallChoices({}, "claude")).toMatchObject({ agents: ["claude"], source: "global", toolchainMode: "managed" });
  });
});
