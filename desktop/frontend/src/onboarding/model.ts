import type { Message } from "../lib/i18n";
import { isObject, obj, text } from "../lib/json";
import type { ConfigValues, InstalledPlugin, MessageDetail, RegistryEntry } from "../settings/forms/channelModel";
import { readChannel, schemaProperties } from "../settings/forms/channelModel";
import { buildTunnel, EMPTY_TUNNEL, PROVIDER_ORDER, readTunnel, type TunnelValues } from "../settings/forms/tunnelModel";
import { applyTunnel, orderAgents } from "../settings/model";

// What the first-run wizard reads, builds and shows: the settings it would
// save, the installer's reports and the words and counts drawn from them.

export type Settings = Record<string, unknown>;
type Obj = Record<string, unknown>;

export const STEPS = ["agents", "im", "remote", "install", "configure"] as const;
export type Step = (typeof STEPS)[number];
export const STEP_LABELS: Record<Step, string> = {
  agents: "Agents",
  im: "IM",
  remote: "Remote",
  install: "Install",
  configure: "Config",
};

export type Status =
  | "pending"
  | "running"
  | "ok"
  | "missing"
  | "outdated"
  | "broken"
  | "needs_config"
  | "blocked"
  | "error"
  | "skipped";
export type Report = {
  id: string;
  label: string;
  group: string;
  category: string;
  status: Status;
  severity?: string;
  actions: string[];
  secret?: boolean;
  settingsKey?: string | null;
  message?: string | null;
  version?: string | null;
  latestVersion?: string | null;
  path?: string | null;
  manualCommand?: string | null;
  manualUrl?: string | null;
};
export type PlanItem = Pick<Report, "id" | "label" | "group" | "category" | "severity" | "secret" | "settingsKey">;
export type Plan = { items: PlanItem[]; itemIds: string[] };
export type Mode = "system" | "managed";
export type Choices = {
  agents: string[];
  tunnel: string;
  channels: string[];
  source: string;
  toolchainMode: Mode;
  portableToolchain: boolean;
  shellPath: false;
};

export const FINAL: ReadonlySet<string> = new Set(["ok", "needs_config", "blocked", "error", "skipped"]);

export function baseChoices(choices: Choices): Choices {
  return { ...choices, agents: [], channels: [], tunnel: "none" };
}

// ---- Loading ----

export type AgentInfo = { id: string; display_name?: string; direct_only?: boolean; built_in?: boolean };

export function listedAgents<T extends AgentInfo>(agents: T[]): T[] {
  return orderAgents(agents.filter((agent) => agent.direct_only !== true && agent.built_in !== true));
}

export type Loaded = {
  source: string;
  mode: Mode;
  portable: boolean;
  agents: string[];
  channels: string[];
  values: ConfigValues;
  detail: Record<string, MessageDetail>;
  tunnel: TunnelValues;
};

export function readLoaded(settings: Settings, agents: AgentInfo[], registry: RegistryEntry[]): Loaded {
  const dadudari = obj(settings.dadudari);
  const listed = listedAgents(agents).map((agent) => agent.id);
  const out: Loaded = {
    source: text(dadudari.source) || "global",
    // Hollowmere's own npm folder unless the user chose another: a global
    // npm install on Linux writes where only root may (Debian's Node.js), and
    // the launcher finds what the mode installed.
    mode: typeof dadudari.toolchain_mode === "string" && dadudari.toolchain_mode !== "managed" ? "system" : "managed",
    portable: dadudari.portable_toolchain === true,
    agents: Array.isArray(settings.enabled_agents)
      ? settings.enabled_agents.filter((id): id is string => typeof id === "string")
      : listed.filter((id) => id === "claude" || id === "codex"),
    channels: [],
    values: {},
    detail: {},
    tunnel: { ...EMPTY_TUNNEL },
  };
  const known = new Set(registry.map((entry) => entry.id));
  for (const [id, raw] of Object.entries(obj(settings.channels))) {
    if (!known.has(id)) continue;
    out.channels.push(id);
    const { values, detail } = readChannel(raw);
    out.values[id] = values;
    out.detail[id] = detail;
  }
  // Only a finished set-up's tunnel is taken up again, and only one that names
  // a provider this window offers.
  if (settings.onboarded === true && PROVIDER_ORDER.includes(text(obj(settings.tunnel).provider)))
    out.tunnel = readTunnel(settings.tunnel);
  return out;
}

// ---- Built settings ----

export type Choice = {
  agents: string[];
  channels: string[];
  values: ConfigValues;
  detail: Record<string, MessageDetail>;
  tunnel: TunnelValues;
  source: string;
  mode: Mode;
  portable: boolean;
};

export function buildSettings(
  loaded: Settings,
  registry: RegistryEntry[],
  installed: InstalledPlugin[],
  choice: Choice,
): Settings {
  let next: Settings = { ...loaded, enabled_agents: [...choice.agents] };
  delete next.default_agent;
  delete next.default_profiles;
  const known = new Set(registry.map((entry) => entry.id));
  const old = obj(loaded.channels);
  const channels: Obj = {};
  for (const [id, entry] of Object.entries(old)) if (!known.has(id)) channels[id] = entry;
  for (const entry of registry) {
    if (!choice.channels.includes(entry.id)) continue;
    const built: Obj = {};
    for (const [name, value] of Object.entries(choice.values[entry.id] ?? {}))
      if (name !== "verbose" && value !== "") built[name] = value;
    const plugin = installed.find((item) => item.id === entry.id);
    for (const [name, property] of schemaProperties(plugin))
      if (property.hidden === true && property.default !== undefined && property.default !== null && !(name in built))
        built[name] = property.default;
    const oldVerbose = obj(obj(old[entry.id]).verbose);
    const picked = choice.detail[entry.id];
    built.verbose = picked
      ? { ...picked }
      : { show_thinking: oldVerbose.show_thinking === true, show_tool_use: oldVerbose.show_tool_use === true };
    channels[entry.id] = built;
  }
  if (Object.keys(channels).length === 0) delete next.channels;
  else next.channels = channels;
  next = applyTunnel(next, buildTunnel(choice.tunnel));
  next.dadudari = {
    ...obj(loaded.dadudari),
    source: choice.source,
    toolchain_mode: choice.mode,
    portable_toolchain: choice.portable,
    shell_path: false,
  };
  return next;
}

// ---- Reports ----

export function groupOf(id: string): { group: string; category: string } {
  if (id.startsWith("channels.plugins.")) return { group: "messaging", category: "channels" };
  if (id.startsWith("agents.")) return { group: "agents", category: "agents" };
  if (id.startsWith("tunnels.")) return { group: "remote", category: "tunnels" };
  return { group: "dadudari", category: "dadudari" };
}

export function tunnelReportId(provider: string): string {
  if (provider === "localtunnel") return "tunnels.localtunnel.package";
  if (provider === "ngrok") return "tunnels.ngrok.sdk";
  return `tunnels.${provider}.binary`;
}

// A report as it arrives from outside: unknown members dropped, texts kept as
// texts.
export function readReport(raw: unknown, plan?: Plan): Report | null {
  if (!isObject(raw) || typeof raw.id !== "string") return null;
  const item = plan?.items.find((entry) => entry.id === raw.id);
  const inferred = groupOf(raw.id);
  const optional = (key: string) => (typeof raw[key] === "string" ? (raw[key] as string) : undefined);
  return {
    id: raw.id,
    label: optional("label") ?? item?.label ?? raw.id,
    group: optional("group") ?? item?.group ?? inferred.group,
    category: optional("category") ?? item?.category ?? inferred.category,
    status: (optional("status") ?? "pending") as Status,
    severity: optional("severity"),
    actions: Array.isArray(raw.actions) ? raw.actions.filter((a): a is string => typeof a === "string") : [],
    secret: raw.secret === true,
    settingsKey: optional("settingsKey"),
    message: optional("message"),
    version: optional("version"),
    latestVersion: optional("latestVersion"),
    path: optional("path"),
    manualCommand: optional("manualCommand"),
    manualUrl: optional("manualUrl"),
  };
}

export function readReports(raw: unknown, plan?: Plan): Report[] {
  return Array.isArray(raw) ? raw.map((entry) => readReport(entry, plan)).filter((r): r is Report => r !== null) : [];
}

export function readPlan(raw: unknown): Plan {
  const plan = obj(raw);
  const items = (Array.isArray(plan.items) ? plan.items : [])
    .map((item) => readReport(item))
    .filter((r): r is Report => r !== null)
    .map(({ id, label, group, category, severity, secret, settingsKey }) => ({
      id,
      label,
      group,
      category,
      severity,
      secret,
      settingsKey,
    }));
  const itemIds = Array.isArray(plan.itemIds) ? plan.itemIds.filter((id): id is string => typeof id === "string") : [];
  return { items, itemIds };
}

// Reports replaced by id, new ids added at the end.
export function mergeReports(old: Report[], fresh: Report[]): Report[] {
  const byId = new Map(fresh.map((report) => [report.id, report]));
  const out = old.map((report) => byId.get(report.id) ?? report);
  for (const report of fresh) if (!old.some((r) => r.id === report.id)) out.push(report);
  return out;
}

// A plan's items, with a pending report for each one nobody reported yet.
export function planReports(plan: Plan, reports: Report[]): Report[] {
  const out = [...reports];
  for (const item of plan.items)
    if (!out.some((r) => r.id === item.id)) out.push({ ...item, status: "pending", actions: [] });
  return out;
}

export const installable = (report: Report) =>
  report.status !== "ok" &&
  report.status !== "skipped" &&
  report.status !== "needs_config" &&
  (["missing", "outdated", "broken"].includes(report.status) || report.actions.includes("install"));

const SKIPPED = (report: Report): Report => ({ ...report, status: "skipped", message: "Skipped for now", actions: [] });

// The user's skips, with what a skip of a basic tool takes along.
export function applySkips(reports: Report[], skips: ReadonlySet<string>, channels: string[]): Report[] {
  const pluginIds = channels.map((id) => `channels.plugins.${id}`);
  const skipped = new Set(skips);
  if (skipped.has("essentials.node") || skipped.has("essentials.git")) {
    for (const id of pluginIds) skipped.add(id);
    skipped.add("channels.plugins");
  }
  const done = (id: string) => skipped.has(id) || reports.find((r) => r.id === id)?.status === "ok";
  if (pluginIds.every(done)) skipped.add("channels.plugins");
  return reports.map((report) => (skipped.has(report.id) && report.status !== "ok" ? SKIPPED(report) : report));
}

// ---- The run ----

export function newRunId(): string {
  const cryptoApi = globalThis.crypto as Crypto | undefined;
  if (cryptoApi && typeof cryptoApi.randomUUID === "function") return cryptoApi.randomUUID();
  return `dadudari-${Date.now()}-${Math.random().toString(36).slice(2, 10)}`;
}

const QUEUED = new Set(["Queued for install", "Queued for update"]);
export const isQueued = (report: Report) => report.status === "running" && QUEUED.has(report.message ?? "");

export function queueRun(reports: Report[], skips: ReadonlySet<string>): Report[] {
  return reports.map((report) => {
    if (skips.has(report.id)) return SKIPPED(report);
    if (!installable(report)) return report;
    return { ...report, status: "running", message: report.status === "outdated" ? "Queued for update" : "Queued for install" };
  });
}

export type Progress = { runId?: string; id: string; label?: string; status: Status; message?: string; report?: unknown };

export function readProgress(raw: unknown): Progress | null {
  if (!isObject(raw) || typeof raw.id !== "string" || typeof raw.status !== "string") return null;
  return {
    runId: typeof raw.runId === "string" ? raw.runId : undefined,
    id: raw.id,
    label: typeof raw.label === "string" ? raw.label : undefined,
    status: raw.status as Status,
    message: typeof raw.message === "string" ? raw.message : undefined,
    report: raw.report,
  };
}

export function applyProgress(reports: Report[], progress: Progress, plan?: Plan): Report[] {
  const whole = progress.report === undefined ? null : readReport(progress.report, plan);
  if (whole) return mergeReports(reports, [whole]);
  const existing = reports.find((r) => r.id === progress.id);
  if (!existing) {
    const made = readReport({ id: progress.id, label: progress.label, status: progress.status, message: progress.message }, plan);
    return made ? [...reports, made] : reports;
  }
  let actions = existing.actions;
  if (["ok", "skipped", "needs_config"].includes(progress.status)) actions = actions.filter((a) => a !== "install");
  else if (progress.status === "error" && existing.id.startsWith("channels.plugins.") && !actions.includes("install"))
    actions = [...actions, "install"];
  const updated: Report = { ...existing, status: progress.status, message: progress.message ?? existing.message, actions };
  return reports.map((r) => (r.id === progress.id ? updated : r));
}

// What a run's end leaves of the items it still had queued or under way: a
// Cancel stops the listening before the item under way reports its end, and
// a row left running kept the page checking for ever.
export function endRun(reports: Report[], status: string): Report[] {
  return reports.map((report) => {
    if (report.status !== "running") return report;
    if (status === "cancelled") return { ...report, status: "skipped", message: "Cancelled" };
    const message = status === "complete" || status === "needs_input" ? "Install result was not reported" : "Install did not finish";
    return { ...report, status: "error", message };
  });
}

// A run whose every plan item reached a final status ends here.
export function localEnd(plan: Plan | null, reports: Report[]): string | null {
  if (!plan || plan.items.length === 0) return null;
  const ofPlan = plan.items.map((item) => reports.find((r) => r.id === item.id));
  if (ofPlan.some((r) => !r || !FINAL.has(r.status))) return null;
  if (ofPlan.some((r) => r!.status === "error" || r!.status === "blocked")) return "error";
  if (ofPlan.some((r) => r!.status === "needs_config")) return "needs_input";
  return "complete";
}

// ---- Words ----

const STATUS_WORDS: Record<string, string> = {
  ok: "Installed",
  pending: "Not attempted",
  missing: "Ready to install",
  outdated: "Update available",
  broken: "Needs repair",
  needs_config: "Needs config",
  blocked: "Action required",
  error: "Install failed",
  skipped: "Skipped",
};

// How a status word's badge looks: a failure and an ask of the user must not
// look like a finished install.
export type Tone = "done" | "failed" | "attention" | "plain";
const TONES: Record<string, Tone> = {
  Installed: "done",
  Complete: "done",
  "Install failed": "failed",
  "Action required": "attention",
  "Needs repair": "attention",
  "Needs config": "attention",
  Configure: "attention",
};
export const toneOf = (word: string): Tone => TONES[word] ?? "plain";

export function statusWord(report: Report): string {
  if (report.status === "running") return runningWord(report.message);
  return STATUS_WORDS[report.status] ?? report.status.replace("_", " ");
}

export function runningWord(message: string | null | undefined): string {
  const lower = (message ?? "").toLowerCase();
  if (lower.includes("download")) return "Downloading";
  if (["install", "npm", "clone", "build"].some((word) => lower.includes(word))) return "Installing";
  if (lower.includes("path") || lower.includes("updat")) return "Updating";
  if (lower.includes("check") || lower.includes("scan")) return "Checking";
  return "Working";
}

export function reportText(report: Report): Message {
  switch (report.status) {
    case "running":
      return { text: report.message || "Checking" };
    case "error":
    case "blocked":
      return { text: report.message || (STATUS_WORDS[report.status] ?? "") };
    case "ok":
      return report.version ? { text: "Installed {{version}}", values: { version: report.version } } : { text: "Installed" };
    case "pending":
      return { text: "Checking" };
    case "missing":
      return report.latestVersion
        ? { text: "Available {{version}}", values: { version: report.latestVersion } }
        : { text: "Not installed" };
    case "outdated":
      return report.latestVersion
        ? { text: "Update available {{version}}", values: { version: report.latestVersion } }
        : { text: "Outdated" };
    case "broken":
      return { text: "Needs repair" };
    case "needs_config":
      return { text: "Needs config" };
    default:
      return { text: statusWord(report) };
  }
}

// An agent card's line about updates.
export function updateLine(report: Report | undefined): Message | null {
  if (!report || (report.status !== "ok" && report.status !== "outdated")) return null;
  const message = report.message ?? "";
  for (const fixed of ["Checking updates", "Already up to date", "Unable to check updates", "Update check timed out"])
    if (message === fixed) return { text: fixed };
  for (const lead of ["Update available", "Manual update required"]) {
    if (!message.startsWith(`${lead} `)) continue;
    const version = report.latestVersion ?? "";
    return version ? { text: `${lead} {{version}}`, values: { version } } : { text: lead };
  }
  return null;
}

export const GROUPS = [
  ["computer", "Computer basics"],
  ["agents", "Coding agents"],
  ["messaging", "Messaging"],
  ["remote", "Remote access"],
] as const;

export const visible = (report: Report) =>
  report.id !== "channels.plugins" && report.category !== "config" && report.status !== "needs_config";

export function groupBadge(reports: Report[], progress: string): string {
  if (reports.length > 0 && reports.every((r) => r.status === "skipped")) return "Skipped";
  if (reports.some((r) => r.status === "running")) return progress;
  if (reports.some((r) => r.status === "error")) return "Install failed";
  if (reports.some((r) => r.status === "blocked")) return "Action required";
  if (reports.some((r) => r.status === "needs_config")) return "Configure";
  if (reports.some(installable)) return "Will install";
  if (reports.length > 0 && reports.every((r) => r.status === "ok")) return "Installed";
  if (reports.length > 0 && reports.every((r) => r.status === "ok" || r.status === "skipped")) return "Complete";
  return "Checking";
}

export function groupSummary(reports: Report[], progress: string): Message[] {
  if (reports.length > 0 && reports.every((r) => r.status === "ok")) return [{ text: "Installed" }];
  if (reports.length > 0 && reports.every((r) => r.status === "skipped")) return [{ text: "Skipped" }];
  if (reports.some((r) => r.status === "running")) return [{ text: progress }];
  const count = (test: (r: Report) => boolean) => reports.filter(test).length;
  const parts: [string, number][] = [
    ["{{count}} failed", count((r) => r.status === "error")],
    ["{{count}} action required", count((r) => r.status === "blocked")],
    ["{{count}} ready", count((r) => ["missing", "outdated", "broken"].includes(r.status))],
    ["{{count}} not attempted", count((r) => r.status === "pending")],
    ["{{count}} to configure", count((r) => r.status === "needs_config")],
    ["{{count}} installed", count((r) => r.status === "ok")],
    ["{{count}} skipped", count((r) => r.status === "skipped")],
  ];
  const words = parts.filter(([, n]) => n > 0).map(([t, n]) => ({ text: t, values: { count: String(n) } }));
  return words.length > 0 ? words : [{ text: "Waiting for check" }];
}

export type RunView = { scanning: boolean; running: boolean; complete: boolean; finalStatus: string | null };

export function headline(reports: Report[], run: RunView): Message {
  if (run.scanning) return { text: "Checking this computer" };
  const shown = reports.filter(visible);
  if (run.running) {
    if (shown.length > 0 && shown.every((r) => FINAL.has(r.status))) return { text: "Finalizing setup" };
    const total = shown.filter((r) => r.status !== "skipped").length;
    const current = Math.min(total, shown.filter((r) => r.status === "ok").length + 1);
    const active = shown.find((r) => r.status === "running" && !isQueued(r));
    const checking = active !== undefined && runningWord(active.message) === "Checking";
    return {
      text: checking ? "Checking {{current}}/{{total}}" : "Installing {{current}}/{{total}}",
      values: { current: String(current), total: String(total) },
    };
  }
  if (run.complete)
    return { text: shown.some((r) => r.status === "error") ? "Setup finished with issues" : "Setup run finished" };
  return { text: "Ready for setup" };
}

export type Primary =
  | { text: "Installing..." | "Checking..."; action: "none" }
  | { text: "Continue"; action: "continue" }
  | { text: "Retry failed" | "Install selected"; action: "install" }
  | { text: "Check again"; action: "scan"; disabled?: boolean };

export function installPrimary(reports: Report[], run: RunView): Primary {
  if (run.running) return { text: "Installing...", action: "none" };
  // An environment check under way counts as a report that runs.
  if (run.scanning || reports.some((r) => r.status === "running")) return { text: "Checking...", action: "none" };
  const failed = reports.some((r) => r.status === "blocked" || r.status === "error");
  const toInstall = reports.some(installable);
  const done = run.complete && (run.finalStatus === "complete" || run.finalStatus === "needs_input");
  if (done || (reports.some((r) => r.status !== "pending") && !failed && !toInstall))
    return { text: "Continue", action: "continue" };
  if (failed) {
    if (toInstall) return { text: "Retry failed", action: "install" };
    return { text: "Check again", action: "scan", disabled: reports.every((r) => r.status === "pending") };
  }
  if (toInstall) return { text: "Install selected", action: "install" };
  return { text: "Check again", action: "scan" };
}

// What "Skip remaining" marks skipped; empty when it is not offered.
export function remainingToSkip(reports: Report[]): string[] {
  const perPlugin = reports.some((r) => r.id.startsWith("channels.plugins."));
  return reports
    .filter((r) => r.category !== "config" && !["ok", "needs_config", "skipped"].includes(r.status))
    .filter((r) => r.id !== "channels.plugins" || !perPlugin)
    .map((r) => r.id);
}

// A leading home folder of macOS or Windows shown as "~".
export function shortPath(path: string): string {
  return path.replace(/^\/Users\/[^/]+/, "~").replace(/^[A-Za-z]:\\Users\\[^\\]+/, "~");
}

export type Source = { id: string; label: string };

export function orderSources(manifest: unknown): Source[] {
  const sources = obj(obj(manifest).sources);
  const list = Object.entries(sources).map(([id, value]) => ({ id, label: text(obj(value).label) || id }));
  if (list.length === 0)
    return [
      { id: "global", label: "Global" },
      { id: "cn", label: "China mirror" },
    ];
  const rank = (id: string) => (id === "global" ? 0 : id === "cn" ? 1 : 2);
  return list.sort((a, b) => rank(a.id) - rank(b.id) || a.id.localeCompare(b.id));
}

// A registry plug-in's own report from what is installed.
export function pluginReport(entry: RegistryEntry, plugin: InstalledPlugin | undefined): Report {
  const base = { id: `channels.plugins.${entry.id}`, label: entry.name, group: "messaging", category: "channels" };
  return plugin
    ? { ...base, status: "ok", actions: [], version: plugin.version ?? undefined, path: plugin.entry ?? undefined, message: "Plugin is installed" }
    : { ...base, status: "missing", actions: ["install"], message: "Plugin is not installed" };
}

// A fresh plug-in report does not replace one that runs or one that already
// knows the latest version of the same installed version.
export function keepsOld(old: Report | undefined, fresh: Report): boolean {
  if (!old) return false;
  return old.status === "running" || (old.latestVersion != null && old.latestVersion !== "" && old.version === fresh.version);
}

export const TUNNEL_TEXTS: Record<string, string> = {
  cloudflare: "Stable named tunnel with a public hostname.",
  ngrok: "Useful when you already have an ngrok account and domain.",
  localtunnel: "Quick temporary public URL for lightweight testing.",
  tailscale: "Public HTTPS access through your Tailscale device name.",
  none: "Keep everything local on this computer.",
};
export const tunnelText = (id: string) => TUNNEL_TEXTS[id] ?? "Remote access provider.";

// ---- What each chosen agent still needs ----

export type ProfileTargets = { id: string; label: string; launchTargets?: { id: string }[] };
export type AgentNeed = { id: string; text: string; values: Record<string, string> };

// Nothing the program reads tells whether an agent's own login exists, so an
// agent no profile serves is told both ways it can start, never that it can.
export function agentNeeds(agents: AgentInfo[], selected: string[], profiles: ProfileTargets[]): AgentNeed[] {
  return selected.map((id): AgentNeed => {
    const agent = agents.find((a) => a.id === id)?.display_name || id;
    const profile = profiles.find((p) => (p.launchTargets ?? []).some((target) => target.id === id));
    return profile
      ? { id, text: '{{agent}}: launches with the model profile "{{profile}}"', values: { agent, profile: profile.label } }
      : { id, text: "{{agent}}: sign in with its own login, or choose a model profile", values: { agent } };
  });
}

// The wizard's install for one agent alone, with the toolchain the saved
// settings chose, for pages that install an agent outside the wizard.
export function agentInstallChoices(settings: Settings, agentId: string): Choices {
  const state = readLoaded(settings, [], []);
  return {
    agents: [agentId],
    tunnel: "none",
    channels: [],
    source: state.source,
    toolchainMode: state.mode,
    portableToolchain: state.portable,
    shellPath: false,
  };
}
