import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Popover } from "radix-ui";
import { LanguageMenu } from "../app/Header";
import { Splash } from "../app/Splash";
import { Logo, PRODUCT_MARK } from "../lib/brand";
import { invoke, listen } from "../lib/bridge";
import { commands } from "../lib/commands";
import { errorText } from "../lib/errorText";
import { useI18n } from "../lib/i18n";
import { list } from "../lib/json";
import { createSettingsPatch, saveSettingsDiff } from "../lib/settingsPatch";
import { BUILD_VERSION } from "../lib/updateCheck";
import { addTranslations } from "../lib/zh";
import type { ConfigValues, DetailKey, InstalledPlugin, MessageDetail, RegistryEntry } from "../settings/forms/channelModel";
import { installable, NO_DETAIL } from "../settings/forms/channelModel";
import { openWeb } from "../settings/forms/controls";
import { MessagingApps } from "../settings/forms/MessagingApps";
import { TunnelForm } from "../settings/forms/TunnelForm";
import { EMPTY_TUNNEL, orderProviders, type TunnelProvider, type TunnelValues } from "../settings/forms/tunnelModel";
import { useChannelAuth } from "../settings/forms/useChannelAuth";
import { Badge, Button } from "../ui/controls";
import {
  agentNeeds,
  applyProgress,
  applySkips,
  baseChoices,
  buildSettings,
  endRun,
  GROUPS,
  groupBadge,
  toneOf,
  type Tone,
  groupSummary,
  headline,
  installPrimary,
  keepsOld,
  listedAgents,
  localEnd,
  mergeReports,
  newRunId,
  orderSources,
  planReports,
  pluginReport,
  queueRun,
  readLoaded,
  readPlan,
  readProgress,
  readReports,
  remainingToSkip,
  reportText,
  shortPath,
  statusWord,
  STEP_LABELS,
  STEPS,
  tunnelReportId,
  tunnelText,
  updateLine,
  visible,
  type AgentInfo,
  type Choices,
  type Mode,
  type Plan,
  type ProfileTargets,
  type Report,
  type RunView,
  type Settings,
  type Source,
  type Step,
} from "./model";
import { onboardingZhCN } from "./zh";

addTranslations(onboardingZhCN);

const sorted = (ids: string[]) => [...ids].sort().join(",");

// Whether a check's key is asked for the first time since the wizard last
// started over; the key counts as asked from then on.
function firstTime(asked: Set<string>, key: string): boolean {
  if (asked.has(key)) return false;
  asked.add(key);
  return true;
}

type Run = {
  plan: Plan | null;
  reports: Report[];
  scanning: boolean;
  running: boolean;
  complete: boolean;
  finalStatus: string | null;
  error: string | null;
};
const IDLE_RUN: Run = { plan: null, reports: [], scanning: false, running: false, complete: false, finalStatus: null, error: null };

export default function Onboarding() {
  const { t, say } = useI18n();
  const [loading, setLoading] = useState(true);
  const [loaded, setLoaded] = useState<Settings>({});
  const loadedRef = useRef<Settings>({});
  const [sources, setSources] = useState<Source[]>(orderSources({}));
  const [agents, setAgents] = useState<AgentInfo[]>([]);
  const [profiles, setProfiles] = useState<ProfileTargets[]>([]);
  const [providers, setProviders] = useState<TunnelProvider[]>([]);
  const [registry, setRegistry] = useState<RegistryEntry[]>([]);
  const [installed, setInstalled] = useState<InstalledPlugin[]>([]);
  const [step, setStep] = useState(0);
  const [selAgents, setSelAgents] = useState<string[]>([]);
  const [channels, setChannels] = useState<string[]>([]);
  const [values, setValues] = useState<ConfigValues>({});
  const [detail, setDetail] = useState<Record<string, MessageDetail>>({});
  const [tunnel, setTunnel] = useState<TunnelValues>({ ...EMPTY_TUNNEL });
  const [source, setSource] = useState("global");
  const [mode, setMode] = useState<Mode>("system");
  const [portable, setPortable] = useState(false);
  const [skips, setSkips] = useState<Set<string>>(new Set());
  const [checks, setChecks] = useState<Report[]>([]);
  const checksRef = useRef<Report[]>([]);
  checksRef.current = checks;
  const [run, setRunState] = useState<Run>(IDLE_RUN);
  const runRef = useRef<Run>(IDLE_RUN);
  const [moreAgents, setMoreAgents] = useState(false);
  const [finishing, setFinishing] = useState(false);
  const [finishError, setFinishError] = useState<string | null>(null);
  const [installing, setInstalling] = useState<Set<string>>(new Set());
  const [scanAgain, setScanAgain] = useState(0);
  const memo = useRef(new Set<string>());
  const scanKey = useRef<string | null>(null);
  const unlisten = useRef<(() => void)[]>([]);
  const runId = useRef<string | null>(null);
  const generation = useRef(0);
  const current: Step = STEPS[step] ?? "agents";

  const setRun = useCallback((change: (old: Run) => Run) => {
    runRef.current = change(runRef.current);
    setRunState(runRef.current);
  }, []);
  const removeListeners = useCallback(() => {
    for (const stop of unlisten.current.splice(0)) stop();
  }, []);
  useEffect(() => removeListeners, [removeListeners]);

  // ---- Loading ----
  useEffect(() => {
    let alive = true;
    Promise.all([
      commands.getSettings(),
      invoke("list_channel_plugins"),
      commands.listAgents(),
      invoke("list_tunnels"),
      invoke("list_plugin_registry"),
      invoke("dadudari_manifest"),
      commands.profilesList().catch((error: unknown) => {
        console.error("[desktop-ui] failed to load profiles", errorText(error));
        return [];
      }),
    ])
      .then(([settings, plugins, agentList, tunnels, reg, manifest, profileList]) => {
        if (!alive) return;
        const doc = (settings && typeof settings === "object" ? settings : {}) as Settings;
        const entries = list<RegistryEntry>(reg).filter((e) => typeof e?.id === "string");
        const listed = listedAgents(list<AgentInfo>(agentList).filter((a) => typeof a?.id === "string"));
        const state = readLoaded(doc, listed, entries);
        loadedRef.current = doc;
        setLoaded(doc);
        setInstalled(list<InstalledPlugin>(plugins));
        setAgents(listed);
        setProfiles(list<ProfileTargets>(profileList).filter((p) => typeof p?.id === "string" && typeof p?.label === "string"));
        setProviders(list<TunnelProvider>(tunnels).filter((p) => typeof p?.id === "string"));
        setRegistry(entries);
        setSources(orderSources(manifest));
        setSource(state.source);
        setMode(state.mode);
        setPortable(state.portable);
        setSelAgents(state.agents);
        setChannels(state.channels);
        setValues(state.values);
        setDetail(state.detail);
        setTunnel(state.tunnel);
      })
      .catch((error: unknown) => console.error("[desktop-ui] failed to load onboarding data", errorText(error)))
      .finally(() => {
        if (alive) setLoading(false);
      });
    return () => {
      alive = false;
    };
  }, []);

  const choices = useMemo<Choices>(
    () => ({
      agents: selAgents,
      tunnel: tunnel.provider,
      channels,
      source,
      toolchainMode: mode,
      portableToolchain: portable,
      shellPath: false,
    }),
    [selAgents, tunnel.provider, channels, source, mode, portable],
  );
  const needs = useMemo(() => agentNeeds(agents, selAgents, profiles), [agents, selAgents, profiles]);
  const built = useMemo(
    () => buildSettings(loaded, registry, installed, { agents: selAgents, channels, values, detail, tunnel, source, mode, portable }),
    [loaded, registry, installed, selAgents, channels, values, detail, tunnel, source, mode, portable],
  );
  const putChecks = useCallback((fresh: Report[]) => setChecks((old) => mergeReports(old, fresh)), []);
  // A check's stand-in report that its answer did not replace (or a failed
  // check) gives way to the report from before the check, or goes.
  const settleChecks = useCallback((ids: string[], before: Report[]) => {
    setChecks((old) =>
      old.flatMap((r) => {
        if (!ids.includes(r.id) || r.status !== "running") return [r];
        const earlier = before.find((b) => b.id === r.id && b.status !== "running");
        return earlier ? [earlier] : [];
      }),
    );
  }, []);
  // A check while the user chooses: its stand-in reports show until it
  // answers, and settle as above where the answer leaves them out or the
  // check fails.
  const runCheck = useCallback(
    (standIns: Report[], before: Report[], ask: () => Promise<unknown>, failure: string, then?: (reports: Report[]) => void) => {
      const gen = generation.current;
      const ids = standIns.map((r) => r.id);
      if (standIns.length > 0) putChecks(standIns);
      ask()
        .then((answer) => {
          if (gen !== generation.current) return;
          const reports = readReports(answer);
          putChecks(reports);
          const missing = ids.filter((id) => !reports.some((r) => r.id === id));
          if (missing.length > 0) settleChecks(missing, before);
          then?.(reports);
        })
        .catch((error: unknown) => {
          console.error(`[desktop-ui] failed to ${failure}`, errorText(error));
          if (gen === generation.current) settleChecks(ids, before);
        });
    },
    [putChecks, settleChecks],
  );

  // A change of source, mode or portable flag after loading starts over.
  const toolchain = `${source}|${mode}|${portable}`;
  const toolchainSeen = useRef<string | null>(null);
  useEffect(() => {
    if (loading) return;
    if (toolchainSeen.current === null || toolchainSeen.current === toolchain) {
      toolchainSeen.current = toolchain;
      return;
    }
    toolchainSeen.current = toolchain;
    generation.current += 1;
    memo.current.clear();
    scanKey.current = null;
    removeListeners();
    runId.current = null;
    setChecks([]);
    setSkips(new Set());
    setRun(() => IDLE_RUN);
  }, [loading, toolchain, removeListeners, setRun]);

  // ---- Checks while the user chooses ----
  const checkAgentUpdates = useCallback(
    (ids: string[]) => {
      const due = ids.filter((id) => firstTime(memo.current, `${id}|${source}|${mode}|${portable}|update`));
      if (due.length === 0) return;
      const gen = generation.current;
      setChecks((old) => old.map((r) => (due.some((id) => r.id === `agents.${id}.cli`) ? { ...r, message: "Checking updates" } : r)));
      invoke("check_agent_updates", { request: { agentIds: due, choices: { ...baseChoices(choices), agents: due } } })
        .then((answer) => {
          if (gen === generation.current) putChecks(readReports(answer));
        })
        .catch((error: unknown) => {
          console.error("[desktop-ui] failed to check agent updates", errorText(error));
          if (gen !== generation.current) return;
          setChecks((old) =>
            old.map((r) => (due.some((id) => r.id === `agents.${id}.cli`) ? { ...r, message: "Unable to check updates" } : r)),
          );
        });
    },
    [choices, mode, portable, source, putChecks],
  );

  useEffect(() => {
    if (loading || current !== "agents") return;
    const due = agents
      .map((a) => a.id)
      .filter((id) => firstTime(memo.current, `${id}|local|${mode}|${portable ? "portable" : "system-runtime"}`));
    if (due.length === 0) return;
    runCheck(
      due.map((id) => ({
        id: `agents.${id}.cli`,
        label: agents.find((a) => a.id === id)?.display_name ?? id,
        group: "agents",
        category: "agents",
        status: "running",
        actions: [],
        message: "Checking local version",
      })),
      checksRef.current,
      () => invoke("scan_agent_install_status", { settings: loadedRef.current, choices: { ...baseChoices(choices), agents: due } }),
      "scan agent install status",
      (reports) =>
        checkAgentUpdates(reports.filter((r) => r.status === "ok").map((r) => r.id.replace(/^agents\.|\.cli$/g, ""))),
    );
  }, [loading, current, agents, mode, portable, choices, runCheck, checkAgentUpdates]);

  useEffect(() => {
    if (loading || (current !== "im" && current !== "install")) return;
    setChecks((old) => {
      const fresh = registry.map((entry) => pluginReport(entry, installed.find((p) => p.id === entry.id)));
      return mergeReports(old, fresh.filter((r) => !keepsOld(old.find((o) => o.id === r.id), r)));
    });
    for (const id of channels) {
      const plugin = installed.find((p) => p.id === id);
      if (!firstTime(memo.current, `${id}|${plugin?.version ?? "not-installed"}|plugin`)) continue;
      const entry = registry.find((e) => e.id === id);
      const before = entry ? [pluginReport(entry, plugin)] : [];
      runCheck(
        before.map((report) => ({ ...report, status: "running", message: "Checking updates" })),
        before,
        () => invoke("check_plugin_updates", { request: { pluginIds: [id] } }),
        `check ${id} plugin updates`,
      );
    }
  }, [loading, current, registry, installed, channels, runCheck]);

  useEffect(() => {
    if (loading || current !== "remote") return;
    for (const provider of providers.map((p) => p.id).filter((id) => id !== "none")) {
      if (!firstTime(memo.current, `${provider}|tunnel|${mode}|${portable}`)) continue;
      runCheck(
        [{ id: tunnelReportId(provider), label: provider, group: "remote", category: "tunnels", status: "running", actions: [], message: "Checking local version" }],
        checksRef.current,
        () => invoke("scan_tunnel_status", { settings: loadedRef.current, choices: { ...baseChoices(choices), tunnel: provider } }),
        `scan ${provider} tunnel status`,
      );
    }
  }, [loading, current, providers, mode, portable, choices, runCheck]);

  // ---- Displayed reports ----
  const selectedChecks = useMemo(
    () =>
      checks.filter(
        (r) =>
          selAgents.some((id) => r.id === `agents.${id}.cli`) ||
          channels.some((id) => r.id === `channels.plugins.${id}`) ||
          (tunnel.provider !== "none" && r.id.startsWith(`tunnels.${tunnel.provider}.`)),
      ),
    [checks, selAgents, channels, tunnel.provider],
  );
  const unskipped = useMemo(() => {
    let base: Report[];
    if (run.running || run.complete) base = run.reports;
    else if (run.scanning || run.reports.length > 0) base = mergeReports(selectedChecks, run.reports);
    else base = selectedChecks;
    return run.plan ? planReports(run.plan, base) : base;
  }, [run, selectedChecks]);
  const displayed = useMemo(() => applySkips(unskipped, skips, channels), [unskipped, skips, channels]);

  useEffect(() => {
    if (loading || current !== "install") return;
    checkAgentUpdates(
      displayed.filter((r) => r.group === "agents" && r.status === "ok" && r.id.startsWith("agents.")).map((r) => r.id.replace(/^agents\.|\.cli$/g, "")),
    );
  }, [loading, current, displayed, checkAgentUpdates]);

  // ---- Environment scan ----
  const scan = useCallback(async () => {
    const gen = generation.current;
    setRun((old) => ({ ...old, scanning: true, error: null, complete: false, finalStatus: null }));
    removeListeners();
    unlisten.current.push(
      listen("dadudari-progress", (message) => {
        const progress = readProgress(message.payload);
        if (!progress || progress.runId !== undefined || gen !== generation.current) return;
        setRun((old) => ({ ...old, reports: applyProgress(old.reports, progress, old.plan ?? undefined) }));
      }),
    );
    try {
      const plan = readPlan(await invoke("dadudari_plan", { choices }));
      const answer = (await invoke("dadudari_scan", { settings: built, choices })) as { plan?: unknown; reports?: unknown } | null;
      if (gen !== generation.current) return;
      const finalPlan = answer?.plan ? readPlan(answer.plan) : plan;
      setRun((old) => ({ ...old, plan: finalPlan, reports: mergeReports(old.reports, readReports(answer?.reports, finalPlan)) }));
    } catch (error) {
      if (gen !== generation.current) return;
      setRun((old) => ({
        ...old,
        error: errorText(error),
        reports: old.reports.map((r) => (r.status === "running" ? { ...r, status: "error", message: "Environment check did not finish" } : r)),
      }));
      setChecks((old) => old.map((r) => (r.status === "running" ? { ...r, status: "error", message: "Environment check did not finish" } : r)));
    } finally {
      if (gen === generation.current) {
        removeListeners();
        setRun((old) => ({ ...old, scanning: false }));
      }
    }
  }, [choices, built, removeListeners, setRun]);

  useEffect(() => {
    if (loading || current !== "install" || run.scanning || run.running) return;
    const key = [current, source, sorted(selAgents), sorted(channels), tunnel.provider, mode, portable, scanAgain].join("|");
    if (scanKey.current === key) return;
    scanKey.current = key;
    void scan();
  }, [loading, current, run.scanning, run.running, source, selAgents, channels, tunnel.provider, mode, portable, scanAgain, scan]);

  // ---- The install run ----
  const finishRun = useCallback(
    (status: string) => {
      removeListeners();
      runId.current = null;
      setRun((old) => ({ ...old, reports: endRun(old.reports, status), running: false, complete: true, finalStatus: status }));
      invoke("list_channel_plugins")
        .then((plugins) => setInstalled(list<InstalledPlugin>(plugins)))
        .catch((error: unknown) => console.error("[desktop-ui] failed to refresh channel plugins", errorText(error)));
    },
    [removeListeners, setRun],
  );

  const startRun = useCallback(async () => {
    const id = newRunId();
    runId.current = id;
    const gen = generation.current;
    removeListeners();
    setRun((old) => ({ ...old, reports: queueRun(displayed, skips), running: true, complete: false, finalStatus: null, error: null }));
    const mine = (payload: unknown) =>
      gen === generation.current && runId.current === id && (payload as { runId?: unknown } | null)?.runId === id;
    unlisten.current.push(
      listen("dadudari-progress", (message) => {
        if (!mine(message.payload)) return;
        const progress = readProgress(message.payload);
        if (progress) setRun((old) => ({ ...old, reports: applyProgress(old.reports, progress, old.plan ?? undefined) }));
      }),
      listen("dadudari-complete", (message) => {
        if (!mine(message.payload)) return;
        const status = (message.payload as { status?: unknown }).status;
        finishRun(typeof status === "string" ? status : "error");
      }),
    );
    try {
      const answer = await invoke("start_dadudari_install", {
        settingsPatch: createSettingsPatch(loadedRef.current, built),
        choices,
        runId: id,
        skippedItemIds: [...skips],
      });
      if (answer && typeof answer === "object" && gen === generation.current) {
        loadedRef.current = answer as Settings;
        setLoaded(answer as Settings);
      }
    } catch (error) {
      if (gen !== generation.current || runId.current !== id) return;
      removeListeners();
      runId.current = null;
      setRun((old) => ({
        ...old,
        error: errorText(error),
        reports: endRun(old.reports, "error").map((r) =>
          r.status === "running" ? { ...r, status: "error", message: "Install did not finish" } : r,
        ),
        running: false,
        complete: true,
        finalStatus: "error",
      }));
    }
  }, [displayed, skips, built, choices, removeListeners, finishRun, setRun]);

  // Every plan item final: the run ends here.
  useEffect(() => {
    if (!run.running) return;
    const status = localEnd(run.plan, run.reports);
    if (status) finishRun(status);
  }, [run, finishRun]);

  const cancelRun = () => {
    invoke("cancel_dadudari_install").catch((error: unknown) => console.error("[desktop-ui] cancel_dadudari_install failed", errorText(error)));
    finishRun("cancelled");
  };

  // ---- Selection ----
  const dropSkips = (test: (id: string) => boolean) => setSkips((old) => new Set([...old].filter((id) => !test(id))));
  const toggleAgent = (id: string) => {
    setSelAgents((old) => (old.includes(id) ? old.filter((a) => a !== id) : [...old, id]));
    dropSkips((skip) => skip === `agents.${id}.cli`);
  };
  const toggleChannel = (id: string, on: boolean) => {
    setChannels((old) => (on ? (old.includes(id) ? old : [...old, id]) : old.filter((c) => c !== id)));
    if (on) setDetail((old) => ({ ...old, [id]: { ...NO_DETAIL } }));
    dropSkips((skip) => skip === `channels.plugins.${id}` || skip === "channels.plugins");
  };
  const chooseProvider = (provider: string) => {
    setTunnel((old) => ({ ...old, provider }));
    dropSkips((skip) => skip.startsWith("tunnels."));
  };
  const skip = (ids: string[]) => setSkips((old) => new Set([...old, ...ids]));
  const undo = (report: Report) => {
    dropSkips((id) => id === report.id);
    if (report.status === "skipped") {
      setChecks((old) => old.filter((r) => !r.id.startsWith("agents.") && !r.id.startsWith("tunnels.")));
      for (const key of [...memo.current]) if (!key.endsWith("|plugin")) memo.current.delete(key);
      setScanAgain((n) => n + 1);
    }
  };

  // ---- Configure ----
  const onValueChange = useCallback(
    (pluginId: string, property: string, value: string) =>
      setValues((old) => ({ ...old, [pluginId]: { ...old[pluginId], [property]: value } })),
    [],
  );
  const auth = useChannelAuth({ active: current === "configure", installed, values, onValueChange });
  const installPlugin = async (pluginId: string) => {
    setInstalling((old) => new Set(old).add(pluginId));
    try {
      await invoke("install_plugin", { request: { pluginId } });
      setInstalled(list<InstalledPlugin>(await invoke("list_channel_plugins")));
    } catch (error) {
      console.error(`Failed to install plugin ${pluginId}:`, errorText(error));
    } finally {
      setInstalling((old) => {
        const next = new Set(old);
        next.delete(pluginId);
        return next;
      });
    }
  };
  const launch = async () => {
    setFinishing(true);
    setFinishError(null);
    try {
      await saveSettingsDiff(loadedRef.current, built);
      removeListeners();
      await invoke("finish_onboarding");
      window.location.replace("/");
    } catch (error) {
      setFinishError(errorText(error));
      setFinishing(false);
    }
  };

  if (loading) return <Splash />;

  // ---- Footer actions ----
  const toNext = () => setStep((s) => Math.min(s + 1, STEPS.length - 1));
  // Until the Install step's first scan has answered, it counts as scanning.
  const scanning = run.scanning || (current === "install" && run.plan === null && !run.error && !run.running && !run.complete);
  const runView = { scanning, running: run.running, complete: run.complete, finalStatus: run.finalStatus };
  const installAction = installPrimary(displayed, runView);
  const skipRemaining = current === "install" && !run.running && !scanning ? remainingToSkip(displayed) : [];
  let primary: { text: string; disabled?: boolean; act: () => void };
  if (current === "configure") primary = { text: finishing ? "Launching..." : "Launch Hollowmere", disabled: finishing, act: () => void launch() };
  else if (current !== "install") primary = { text: "Continue", disabled: current === "agents" && selAgents.length === 0, act: toNext };
  else if (installAction.action === "continue") primary = { text: installAction.text, act: toNext };
  else if (installAction.action === "install") primary = { text: installAction.text, act: () => void startRun() };
  else if (installAction.action === "scan")
    primary = {
      text: installAction.text,
      disabled: installAction.disabled || run.scanning,
      act: () => {
        scanKey.current = null;
        setScanAgain((n) => n + 1);
      },
    };
  else primary = { text: installAction.text, disabled: true, act: () => undefined };

  const LEFT: Record<Step, [string, string]> = {
    agents: ["Start with your coding agents.", "Claude Code and Codex CLI are recommended for daily coding work."],
    im: ["Choose your messaging apps.", "Skip if you only use the coding agents on desktop."],
    remote: ["Configure remote access.", "Skip for local-only use."],
    install: ["Install Components.", "System tools are checked; selected plugins and tunnel helpers are prepared."],
    configure: ["Complete the configuration.", "Fill in API keys and other required details for your selected options."],
  };

  return (
    <div className="flex h-full flex-col bg-white text-neutral-900" data-step={current}>
      <header className="drag-region flex items-center gap-3 border-b border-neutral-200 px-3 py-2">
        <img src={PRODUCT_MARK} width={22} height={22} alt="" />
        <span className="font-semibold">Hollowmere</span>
        <span className="text-xs text-neutral-500">@{BUILD_VERSION}</span>
        <ol className="mx-auto flex items-center gap-2" aria-label={t("Steps")}>
          {STEPS.map((id, index) => (
            <li key={id} className="flex items-center gap-1 text-xs" aria-current={index === step ? "step" : undefined}>
              <span
                className={`inline-flex h-5 w-5 items-center justify-center rounded-full border ${index <= step ? "border-primary bg-primary text-primary-foreground" : "border-neutral-300"}`}
              >
                {index < step ? "✓" : index + 1}
              </span>
              {index === step && <span className="font-medium">{t(STEP_LABELS[id])}</span>}
            </li>
          ))}
        </ol>
        <SetupOptions
          sources={sources}
          source={source}
          mode={mode}
          portable={portable}
          onSource={setSource}
          onMode={setMode}
          onPortable={setPortable}
        />
        <LanguageMenu />
      </header>
      <div className="flex min-h-0 flex-1">
        <aside className="w-64 shrink-0 border-r border-neutral-200 p-5">
          <h1 className="text-lg font-semibold">{t(LEFT[current][0])}</h1>
          <p className="mt-2 text-sm text-neutral-600">{t(LEFT[current][1])}</p>
        </aside>
        <main className="min-w-0 flex-1 overflow-auto p-5">
          {current === "agents" && (
            <AgentsStep agents={agents} selected={selAgents} reports={checks} more={moreAgents} onMore={() => setMoreAgents((m) => !m)} onToggle={toggleAgent} />
          )}
          {current === "im" && (
            <section className="flex flex-col gap-3">
              <div>
                <h2 className="text-base font-semibold">{t("Messaging apps")}</h2>
                <p className="text-sm text-neutral-500">{t("Select the apps you want to connect.")}</p>
              </div>
              {registry.length === 0 && <p className="text-sm text-neutral-500">{t("No channel plugins are available.")}</p>}
              {registry.map((entry) => {
                const on = channels.includes(entry.id);
                const plugin = installed.find((p) => p.id === entry.id);
                const report = checks.find((r) => r.id === `channels.plugins.${entry.id}`);
                const offered = installable(entry) || plugin !== undefined;
                const status = !offered
                  ? t("Not available yet")
                  : on && report
                    ? say(reportText(report))
                    : plugin
                      ? plugin.version
                        ? t("Installed {{version}}", { version: plugin.version })
                        : t("Installed")
                      : t("Not installed");
                return (
                  <label key={entry.id} data-channel={entry.id} className={`flex items-start gap-3 rounded-lg border p-3 ${on ? "border-primary" : "border-neutral-200"}`}>
                    <input type="checkbox" checked={on} disabled={!offered && !on} onChange={(e) => toggleChannel(entry.id, e.target.checked)} />
                    <span className="min-w-0 flex-1">
                      <span className="block font-medium">{entry.name}</span>
                      {entry.description && <span className="block text-sm text-neutral-500">{entry.description}</span>}
                    </span>
                    <span className="text-xs text-neutral-600">{status}</span>
                  </label>
                );
              })}
            </section>
          )}
          {current === "remote" && (
            <section className="flex flex-col gap-3">
              <div>
                <h2 className="text-base font-semibold">{t("Remote access")}</h2>
                <p className="text-sm text-neutral-500">{t("Allow external access to this computer.")}</p>
              </div>
              <div role="radiogroup" className="grid grid-cols-2 gap-2">
                {orderProviders(providers).map((provider) => {
                  const on = tunnel.provider === provider.id;
                  const report = on && provider.id !== "none" ? checks.find((r) => r.id === tunnelReportId(provider.id)) : undefined;
                  return (
                    <button
                      key={provider.id}
                      type="button"
                      role="radio"
                      aria-checked={on}
                      data-provider={provider.id}
                      onClick={() => chooseProvider(provider.id)}
                      className={`flex flex-col items-start gap-1 rounded-lg border p-3 text-left ${on ? "border-primary bg-primary/5" : "border-neutral-200"}`}
                    >
                      <span className="flex items-center gap-2 font-medium">
                        {provider.display_name}
                        {provider.id === "cloudflare" && <Badge>{t("Recommended")}</Badge>}
                      </span>
                      <span className="text-sm text-neutral-500">{t(tunnelText(provider.id))}</span>
                      {report && <span className="text-xs text-neutral-600">{say(reportText(report))}</span>}
                    </button>
                  );
                })}
              </div>
            </section>
          )}
          {current === "install" && (
            <InstallStep
              reports={displayed}
              run={run}
              runView={runView}
              channels={channels}
              registry={registry}
              installed={installed}
              agentsCount={selAgents.length}
              provider={tunnel.provider}
              source={source}
              userSkips={skips}
              onSkip={(id) => skip([id])}
              onUndo={undo}
            />
          )}
          {current === "configure" && (
            <div className="flex flex-col gap-6">
              {channels.length > 0 && (
                <MessagingApps
                  registry={registry.filter((entry) => channels.includes(entry.id))}
                  installed={installed}
                  enabled={new Set(channels)}
                  values={values}
                  detail={detail}
                  installing={installing}
                  auth={auth.states}
                  description="Finish credentials and sign-in for selected messaging apps."
                  compact
                  onToggle={toggleChannel}
                  onValueChange={onValueChange}
                  onDetailChange={(id: string, key: DetailKey, on: boolean) =>
                    setDetail((old) => ({ ...old, [id]: { ...(old[id] ?? NO_DETAIL), [key]: on } }))
                  }
                  onInstall={(id) => void installPlugin(id)}
                  onStartAuth={(id, params) => void auth.start(id, params)}
                  onCancelAuth={auth.cancel}
                />
              )}
              {tunnel.provider !== "none" && (
                <section className="flex flex-col gap-3">
                  <div>
                    <h3 className="text-base font-semibold">{t("Remote access configuration")}</h3>
                    <p className="text-sm text-neutral-500">{t("Paste tunnel details when remote access was selected.")}</p>
                  </div>
                  <TunnelForm
                    providers={providers}
                    values={tunnel}
                    showChooser={false}
                    onProviderChange={chooseProvider}
                    onFieldChange={(field, value) => setTunnel((old) => ({ ...old, [field]: value }))}
                  />
                </section>
              )}
              {needs.length > 0 && (
                <section className="flex flex-col gap-2" data-agent-needs>
                  <div>
                    <h3 className="text-base font-semibold">{t("Before you launch")}</h3>
                    <p className="text-sm text-neutral-500">{t("Each agent needs a model profile or its own sign-in.")}</p>
                  </div>
                  <ul className="flex flex-col gap-1 text-sm">
                    {needs.map((need) => (
                      <li key={need.id} data-agent-need={need.id}>
                        {t(need.text, need.values)}
                      </li>
                    ))}
                  </ul>
                </section>
              )}
              {needs.length === 0 && channels.length === 0 && tunnel.provider === "none" && (
                <div>
                  <h3 className="text-base font-semibold">{t("No extra configuration")}</h3>
                  <p className="text-sm text-neutral-500">{t("The selected setup can launch now.")}</p>
                </div>
              )}
              {finishError && (
                <div role="alert" className="rounded-md border border-red-200 bg-red-50 px-3 py-1.5 text-sm text-red-700">
                  {finishError}
                </div>
              )}
            </div>
          )}
        </main>
      </div>
      <footer className="flex items-center gap-2 border-t border-neutral-200 px-4 py-2">
        <Button disabled={step === 0 || run.running || finishing} onClick={() => setStep((s) => Math.max(0, s - 1))}>
          {t("Back")}
        </Button>
        <span className="flex-1 text-xs text-neutral-500">{t("Keep the defaults if you are not sure; everything can be changed later.")}</span>
        {current === "install" && run.running && <Button onClick={cancelRun}>{t("Cancel")}</Button>}
        {current === "im" && (
          <Button
            onClick={() => {
              setChannels([]);
              toNext();
            }}
          >
            {t("Skip")}
          </Button>
        )}
        {current === "remote" && (
          <Button
            onClick={() => {
              chooseProvider("none");
              toNext();
            }}
          >
            {t("Skip")}
          </Button>
        )}
        {skipRemaining.length > 0 && <Button onClick={() => skip(skipRemaining)}>{t("Skip remaining")}</Button>}
        <Button variant="primary" data-primary disabled={primary.disabled} onClick={primary.act}>
          {t(primary.text)}
        </Button>
      </footer>
    </div>
  );
}

const TONE_CLASS: Record<Tone, string> = {
  done: "border-emerald-300 bg-emerald-50 text-emerald-800",
  failed: "border-red-300 bg-red-50 text-red-700",
  attention: "border-amber-300 bg-amber-50 text-amber-800",
  plain: "",
};

function StatusBadge({ word }: { word: string }) {
  const { t } = useI18n();
  const tone = toneOf(word);
  return (
    <Badge className={TONE_CLASS[tone]} data-tone={tone}>
      {t(word)}
    </Badge>
  );
}

function SetupOptions({
  sources,
  source,
  mode,
  portable,
  onSource,
  onMode,
  onPortable,
}: {
  sources: Source[];
  source: string;
  mode: Mode;
  portable: boolean;
  onSource: (id: string) => void;
  onMode: (mode: Mode) => void;
  onPortable: (on: boolean) => void;
}) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const select = "rounded-md border border-neutral-300 px-2 py-1 text-sm";
  // A pop-over as the desktop's are: Escape or a click outside closes it.
  return (
    <Popover.Root open={open} onOpenChange={setOpen}>
      <Popover.Trigger asChild>
        <Button variant="ghost" aria-expanded={open} data-setup-options>
          {t("Setup options")}
        </Button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          align="end"
          sideOffset={4}
          data-setup-options-panel
          className="z-50 flex w-64 flex-col gap-2 rounded-md border border-neutral-200 bg-white p-3 text-sm shadow-md"
        >
          <label className="flex flex-col gap-1">
            {t("npm registry")}
            <select aria-label={t("npm registry")} className={select} value={source} onChange={(e) => onSource(e.target.value)}>
              {sources.map((s) => (
                <option key={s.id} value={s.id}>
                  {t(s.label)}
                </option>
              ))}
            </select>
          </label>
          <label className="flex flex-col gap-1">
            {t("Install Path")}
            <select aria-label={t("Install Path")} className={select} value={mode} onChange={(e) => onMode(e.target.value as Mode)}>
              <option value="system">{t("System")}</option>
              <option value="managed">{t("Managed")}</option>
            </select>
          </label>
          <label className="flex flex-col gap-1">
            {t("Toolchain")}
            <select
              aria-label={t("Toolchain")}
              className={select}
              value={portable ? "portable" : "system"}
              onChange={(e) => onPortable(e.target.value === "portable")}
            >
              <option value="system">{t("System")}</option>
              <option value="portable">{t("Portable")}</option>
            </select>
          </label>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

function AgentsStep({
  agents,
  selected,
  reports,
  more,
  onMore,
  onToggle,
}: {
  agents: AgentInfo[];
  selected: string[];
  reports: Report[];
  more: boolean;
  onMore: () => void;
  onToggle: (id: string) => void;
}) {
  const { t, say } = useI18n();
  const card = (agent: AgentInfo) => {
    const on = selected.includes(agent.id);
    let report = reports.find((r) => r.id === `agents.${agent.id}.cli`);
    if (report && !on && (report.status === "outdated" || (report.status === "running" && report.message === "Checking updates")))
      report = { ...report, status: "ok", message: null, latestVersion: null };
    const update = updateLine(report);
    return (
      <label key={agent.id} data-agent={agent.id} className={`flex items-start gap-3 rounded-lg border p-3 ${on ? "border-primary" : "border-neutral-200"}`}>
        <input type="checkbox" checked={on} onChange={() => onToggle(agent.id)} />
        <Logo kind="cli" id={agent.id} size={24} />
        <span className="flex min-w-0 flex-col">
          <span className="font-medium">{agent.display_name ?? agent.id}</span>
          <span className="text-xs text-neutral-600" data-agent-status>
            {report ? say(reportText(report)) : t("Checking")}
          </span>
          {update && <span className="text-xs text-neutral-500">{say(update)}</span>}
        </span>
      </label>
    );
  };
  const first = agents.filter((a) => a.id === "claude" || a.id === "codex");
  const rest = agents.filter((a) => a.id !== "claude" && a.id !== "codex");
  return (
    <section className="flex flex-col gap-3">
      <div>
        <h2 className="text-base font-semibold">{t("Coding Agent")}</h2>
        <p className="text-sm text-neutral-500">{t("Choose the Coding Agents you want to use.")}</p>
      </div>
      <div className="grid grid-cols-2 gap-2">{first.map(card)}</div>
      {rest.length > 0 && (
        <button type="button" className="border-t border-neutral-200 pt-2 text-sm text-primary" onClick={onMore}>
          {t(more ? "Hide more Coding Agents" : "More Coding Agents")}
        </button>
      )}
      {more && <div className="grid grid-cols-2 gap-2">{rest.map(card)}</div>}
    </section>
  );
}

function InstallStep({
  reports,
  run,
  runView,
  channels,
  registry,
  installed,
  agentsCount,
  provider,
  source,
  userSkips,
  onSkip,
  onUndo,
}: {
  reports: Report[];
  run: Run;
  runView: RunView;
  channels: string[];
  registry: RegistryEntry[];
  installed: InstalledPlugin[];
  agentsCount: number;
  provider: string;
  source: string;
  userSkips: ReadonlySet<string>;
  onSkip: (id: string) => void;
  onUndo: (report: Report) => void;
}) {
  const { t, say } = useI18n();
  const errors = reports.some((r) => r.status === "error");
  const failedRun = reports.find((r) => r.id === "dadudari" && r.status === "error");
  const errorLine = !run.complete || errors ? (run.error ?? failedRun?.message ?? null) : null;
  const host = reports.find((r) => r.id === "channels.plugins");
  const rowsOf = (group: string): Report[] => {
    if (group !== "messaging") return reports.filter((r) => r.group === group && visible(r));
    return channels.map((id) => {
      const entry = registry.find((e) => e.id === id);
      const plugin = installed.find((p) => p.id === id);
      const name = entry?.name ?? id;
      const found = reports.find((r) => r.id === `channels.plugins.${id}`);
      if (found)
        return {
          ...found,
          label: name,
          version: found.version ?? plugin?.version ?? undefined,
          path: found.path ?? plugin?.entry ?? undefined,
          message: found.message || entry?.description || "Selected messaging app",
        };
      const follows = host && ["running", "ok", "error", "blocked"].includes(host.status) ? host.status : plugin ? "ok" : "missing";
      return {
        id: `channels.plugins.${id}`,
        label: name,
        group: "messaging",
        category: "channels",
        status: follows,
        actions: follows === "missing" ? ["install"] : [],
        version: plugin?.version ?? undefined,
        path: plugin?.entry ?? undefined,
        message: entry?.description || "Selected messaging app",
      } as Report;
    });
  };
  const groups = GROUPS.map(([id, title]) => ({ id, title, rows: rowsOf(id) })).filter((g) => g.rows.length > 0);
  const second = (id: string) => {
    if (id === "agents") return agentsCount > 0 ? t("{{count}} selected", { count: agentsCount }) : t("Skipped");
    if (id === "messaging") return channels.length > 0 ? t("{{count}} selected", { count: channels.length }) : t("Skipped");
    if (id === "remote") return provider !== "none" ? provider : t("Skipped");
    return source === "cn" ? t("China mirror") : t("Global source");
  };
  return (
    <section className="flex flex-col gap-3">
      <h2 className="text-base font-semibold" data-headline>
        {say(headline(reports, runView))}
      </h2>
      {errorLine && (
        <div role="alert" className="rounded-md border border-red-200 bg-red-50 px-3 py-1.5 text-sm text-red-700">
          {errorLine}
        </div>
      )}
      {groups.length === 0 && (
        <div>
          <p className="font-medium">{t("Preparing setup plan")}</p>
          <p className="text-sm text-neutral-500">{t("The environment check starts automatically.")}</p>
        </div>
      )}
      {groups.map((group) => {
        const running = group.rows.find((r) => r.status === "running");
        const progress = running ? t(statusWord(running)) : "";
        return (
          <div key={group.id} data-group={group.id} className="rounded-lg border border-neutral-200 p-3">
            <div className="flex items-center justify-between gap-2">
              <div>
                <div className="font-medium">{t(group.title)}</div>
                <div className="text-xs text-neutral-500">{second(group.id)}</div>
              </div>
              <StatusBadge word={groupBadge(group.rows, progress)} />
            </div>
            <div className="mt-1 text-sm text-neutral-600" data-summary>
              {groupSummary(group.rows, progress)
                .map(say)
                .join(" · ")}
            </div>
            <details className="mt-2">
              <summary className="cursor-pointer text-sm">{t("Details")}</summary>
              <ul className="mt-2 flex flex-col gap-2">
                {group.rows.map((row) => (
                  <li key={row.id} data-report={row.id} className="flex flex-col gap-1 rounded border border-neutral-100 p-2 text-sm">
                    <div className="flex items-center gap-2">
                      <span className="font-medium">{row.label}</span>
                      <StatusBadge word={statusWord(row)} />
                    </div>
                    {row.path && <span className="font-mono text-xs text-neutral-500">{shortPath(row.path)}</span>}
                    <span className="text-neutral-600" data-message>
                      {row.message ? t(row.message) : (row.version ?? t("Waiting for check"))}
                    </span>
                    {row.version && <span className="text-xs text-neutral-500">{row.version}</span>}
                    <div className="flex flex-wrap gap-2">
                      {row.manualCommand && (
                        <Button onClick={() => void navigator.clipboard?.writeText(row.manualCommand ?? "").catch(() => undefined)}>
                          {t("Copy command")}
                        </Button>
                      )}
                      {row.manualUrl && <Button onClick={() => openWeb(row.manualUrl ?? "")}>{t("Open link")}</Button>}
                      {!["ok", "running", "skipped"].includes(row.status) && <Button onClick={() => onSkip(row.id)}>{t("Skip for now")}</Button>}
                      {userSkips.has(row.id) && <Button onClick={() => onUndo(row)}>{t("Undo")}</Button>}
                    </div>
                  </li>
                ))}
              </ul>
            </details>
          </div>
        );
      })}
    </section>
  );
}
