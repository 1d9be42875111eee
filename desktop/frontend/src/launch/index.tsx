import { DndContext, PointerSensor, closestCenter, useSensor, useSensors } from "@dnd-kit/core";
import { SortableContext, rectSortingStrategy, useSortable } from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import { AppWindow, Check, MoreHorizontal, Plus, Settings2, Terminal } from "lucide-react";
import { DropdownMenu } from "radix-ui";
import { Suspense, lazy, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { commands, loadDesktopAppEntries, type DesktopAppEntries } from "../lib/commands";
import { errorText } from "../lib/errorText";
import { useI18n } from "../lib/i18n";
import { Logo } from "../lib/brand";
import { Badge, Button } from "../ui/controls";
import { moved } from "../ui/dragOrder";
import { installable, useAgentInstalls } from "./agentInstall";
import { AddDesktopAgentDialog, LaunchSettingsDialog, PathDialog } from "./dialogs";
import {
  CONNECTION_AGENTS,
  KIND_LABELS,
  isApiKind,
  currentAgent,
  launchability,
  longLabel,
  preferenceFor,
  railName,
  resolveConnection,
  routeSummary,
  type ConnectionPreference,
  type ProfileConnections,
  type ProfileSummary,
} from "./launchModel";
import { ProfileEditor, type EditorResult } from "./ProfileEditor";

// Loaded when a profile's "API bridge" entry is chosen.
const ConnectionDialog = lazy(() => import("./ConnectionDialog").then((m) => ({ default: m.ConnectionDialog })));
import type { CatalogProvider, StoredProfile } from "./profileDraft";
import { pick } from "./pick";
import type { Agent, AppEntry, Preferences, Resolution, WorkspaceOption } from "./types";
import { ConfirmDialog, Selector } from "./ui";
import { duplicateLabel, sessionAge } from "./words";

type Session = { sessionId: string; shortId?: string; title?: string; updatedAt: number; archived?: boolean };

const RAIL_ORDER = ["codex", "codex-desktop", "claude", "claude-desktop", "pi", "gemini", "cursor", "kiro", "qwen-code", "opencode"];
const RESUMABLE = new Set(["claude", "codex", "pi", "cursor", "gemini", "opencode", "qwen-code"]);
const TOAST_MS = 2_500;
const SESSION_REREADS_MS = [5_000, 10_000, 15_000];

const railRank = (id: string) => {
  const at = RAIL_ORDER.indexOf(id);
  return at < 0 ? RAIL_ORDER.length : at;
};
const dirname = (path: string) => {
  const at = path.lastIndexOf("/");
  return at > 0 ? path.slice(0, at) : path;
};

export function Launch({ refreshCounter = 0 }: { refreshCounter?: number }) {
  const { t, locale, say } = useI18n();
  const [catalog, setCatalog] = useState<CatalogProvider[] | null>(null);
  const [profiles, setProfiles] = useState<ProfileSummary[] | null>(null);
  const [prefs, setPrefs] = useState<Preferences | null>(null);
  const [agents, setAgents] = useState<Agent[]>([]);
  const [apps, setApps] = useState<Record<string, AppEntry>>({});
  const [current, setCurrent] = useState<string | null>(null);
  // The page's own pick, made before anything was saved; see currentAgent.
  const [stopgap, setStopgap] = useState(false);
  const [prefsKnown, setPrefsKnown] = useState(false);
  const [choice, setChoice] = useState<{ agentId: string; profileId: string | null } | null>(null);
  const [sessionId, setSessionId] = useState<string | null>(null);
  const [showArchived, setShowArchived] = useState(false);
  const [sessions, setSessions] = useState<Session[] | null>(null);
  const [counts, setCounts] = useState<Record<string, number>>({});
  const [workspaceList, setWorkspaceList] = useState<{ agentId: string; options: WorkspaceOption[] } | null>(null);
  const [resolution, setResolution] = useState<{ agentId: string; value: Resolution } | null>(null);
  const [open, setOpen] = useState<"terminal" | "workspace" | "session" | "summary" | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [toast, setToast] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [editor, setEditor] = useState<{ profile: StoredProfile | null } | null>(null);
  const [confirm, setConfirm] = useState<{ text: string; action: () => Promise<void> } | null>(null);
  const [dialog, setDialog] = useState<{ kind: "settings" | "path" | "add" | "connections"; agentId?: string; profileId?: string } | null>(null);
  const alive = useRef(true);
  const currentKey = useRef("");
  const rereads = useRef<ReturnType<typeof setTimeout>[]>([]);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      for (const timer of rereads.current) clearTimeout(timer);
    };
  }, []);

  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  const readPrefs = useCallback(async () => {
    try {
      const answer = (await commands.launcherGetPreferences()) as Preferences;
      if (alive.current) setPrefs(answer);
    } finally {
      if (alive.current) setPrefsKnown(true);
    }
  }, []);
  const readProfiles = useCallback(async () => {
    const answer = (await commands.profilesList()) as ProfileSummary[];
    if (alive.current) setProfiles(Array.isArray(answer) ? answer : []);
  }, []);
  const readCatalog = useCallback(async () => {
    const answer = (await commands.profilesCatalog()) as CatalogProvider[];
    if (alive.current) setCatalog(Array.isArray(answer) ? answer : []);
  }, []);

  useEffect(() => {
    let live = true;
    const fail = (e: unknown) => live && setError(errorText(e));
    const first = () => live && setLoaded(true);
    const reads = [readCatalog(), readProfiles(), readPrefs()].map((p) => p.then(first, fail));
    void Promise.allSettled(reads);
    void (async () => {
      try {
        const list = (await commands.listAgents()) as Agent[];
        if (!live) return;
        setAgents(Array.isArray(list) ? list : []);
        const entries: DesktopAppEntries | undefined = await loadDesktopAppEntries(list);
        if (live && entries?.apps) setApps(entries.apps as Record<string, AppEntry>);
      } catch (e) {
        fail(e);
      }
    })();
    return () => {
      live = false;
    };
  }, [refreshCounter, readCatalog, readProfiles, readPrefs]);

  const run = useCallback(async (action: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  }, []);

  const agentPrefs = (id: string | null) => (id ? prefs?.agentPreferences?.[id] : undefined);
  const shown = useMemo(() => {
    const list = agents.filter((agent) => {
      if (agent.direct_only)
        return apps[agent.id]?.installed === true || Boolean(prefs?.agentPreferences?.[agent.id]?.executable?.path);
      return agent.built_in === true || (prefs?.enabledAgents ?? []).includes(agent.id);
    });
    return list
      .map((agent, index) => ({ agent, index }))
      .sort((a, b) => railRank(a.agent.id) - railRank(b.agent.id) || a.index - b.index)
      .map(({ agent }) => agent);
  }, [agents, apps, prefs]);
  const hiddenDesktop = agents.filter((a) => a.direct_only && !shown.includes(a));
  const { found, installs, install } = useAgentInstalls(shown, refreshCounter);
  const missing = (a: Agent) => installable(a, prefs, found[a.id]);

  useEffect(() => {
    const next = currentAgent({ id: current, stopgap }, shown.map((a) => a.id), prefs, prefsKnown);
    if (next.id !== current) setCurrent(next.id);
    if (next.stopgap !== stopgap) setStopgap(next.stopgap);
  }, [shown, prefs, prefsKnown, current, stopgap]);

  const agent = shown.find((a) => a.id === current) ?? null;
  const isDesktop = agent?.direct_only === true;
  const connections = prefs?.profileConnections;
  const launchableFor = useCallback(
    (profileId: string | null, agentId: string) =>
      profileId === null
        ? launchability(null, agentId, connections, true)
        : launchability(
            (profiles ?? []).find((p) => p.id === profileId),
            agentId,
            connections,
          ),
    [profiles, connections],
  );

  // The profile choice follows the agent: kept while it still launches,
  // else the agent's remembered profile when that launches, else Direct.
  useEffect(() => {
    if (!current || !profiles || !prefs) return;
    if (choice && choice.agentId === current && launchableFor(choice.profileId, current).launchable) return;
    const saved =
      current === prefs.defaultAgent
        ? prefs.defaultProfileId
        : (prefs.agentPreferences?.[current]?.profileId ?? prefs.defaultProfiles?.[current]);
    const profileId = saved && launchableFor(saved, current).launchable ? saved : null;
    setChoice({ agentId: current, profileId });
  }, [current, profiles, prefs, choice, launchableFor]);

  useEffect(() => {
    setSessionId(null);
    setShowArchived(false);
  }, [current]);

  const workspace = agentPrefs(current)?.workspace || prefs?.workspace || null;
  const workspaceOptions =
    workspaceList && workspaceList.agentId === current ? workspaceList.options : (prefs?.workspaceOptions ?? []);
  currentKey.current = `${current ?? ""}\n${workspace ?? ""}`;

  useEffect(() => {
    if (!current || isDesktop) return;
    let live = true;
    commands.launcherListWorkspaces(current).then(
      (answer) => live && Array.isArray(answer) && setWorkspaceList({ agentId: current, options: answer as WorkspaceOption[] }),
      () => live && setWorkspaceList(null),
    );
    return () => {
      live = false;
    };
  }, [current, isDesktop, prefs]);

  useEffect(() => {
    if (!current || isDesktop) return;
    let live = true;
    setResolution(null);
    commands.launcherAgentExecutableResolution(current, false).then(
      (answer) => live && setResolution({ agentId: current, value: answer as Resolution }),
      () => undefined,
    );
    return () => {
      live = false;
    };
    // Read again once an install from the rail has ended and the rail read it.
  }, [current, isDesktop, found[current ?? ""]]);

  const resumable = Boolean(current && !isDesktop && RESUMABLE.has(current));
  const readSessions = useCallback(
    async (agentId: string, path: string, archived: boolean) => {
      const key = `${agentId}\n${path}`;
      const answer = (await commands.launcherListSessions(agentId, path, archived)) as Session[];
      if (!alive.current || currentKey.current !== key) return;
      const list = Array.isArray(answer) ? answer : [];
      setSessions(list);
      setCounts((c) => ({ ...c, [path]: list.filter((s) => !s.archived).length }));
      setSessionId((chosen) => (chosen && !list.some((s) => s.sessionId === chosen) ? null : chosen));
    },
    [],
  );
  useEffect(() => {
    setSessions(null);
    if (!current || !workspace || !resumable) return;
    readSessions(current, workspace, showArchived && current === "codex").catch(() => {
      if (alive.current) setSessions([]);
    });
  }, [current, workspace, resumable, showArchived, readSessions]);

  const optionPaths = workspaceOptions.map((o) => o.path).join("\n");
  useEffect(() => {
    if (!current || !resumable) return;
    let live = true;
    for (const path of optionPaths ? optionPaths.split("\n") : []) {
      commands.launcherListSessions(current, path, false).then(
        (answer) =>
          live &&
          setCounts((c) => ({ ...c, [path]: Array.isArray(answer) ? (answer as Session[]).filter((s) => !s.archived).length : 0 })),
        () => live && setCounts((c) => ({ ...c, [path]: 0 })),
      );
    }
    return () => {
      live = false;
    };
  }, [current, resumable, optionPaths]);

  if (!loaded && !error) return <div className="p-6 text-sm text-neutral-500">{t("Loading…")}</div>;

  const profileId = choice && choice.agentId === current ? choice.profileId : null;
  const chosenProfile = profileId ? (profiles ?? []).find((p) => p.id === profileId) : undefined;
  const launch = current ? launchableFor(profileId, current) : null;
  const sessionChosen = !isDesktop && sessionId !== null;
  const agentName = agent?.display_name ?? current ?? "";

  const startLaunch = () =>
    run(async () => {
      if (!current) return;
      if (sessionChosen && sessionId) {
        if (profileId) await commands.profilesLaunchResume(profileId, current, sessionId);
        else await commands.profilesLaunchDirectResume(current, sessionId);
        setToast(t("Resume launch opened"));
        return;
      }
      if (profileId) await commands.profilesLaunch(profileId, current);
      else await commands.profilesLaunchDirect(current);
      setToast(t("Quick launch opened"));
      for (const timer of rereads.current) clearTimeout(timer);
      if (!workspace || !resumable) return;
      const [agentId, path, archived] = [current, workspace, showArchived && current === "codex"];
      rereads.current = SESSION_REREADS_MS.map((ms) =>
        setTimeout(() => void readSessions(agentId, path, archived).catch(() => undefined), ms),
      );
    });

  const chooseProfile = (id: string | null) => {
    if (!current || busy) return;
    setChoice({ agentId: current, profileId: id });
    void run(async () => {
      await commands.launcherSetAgentProfile(current, id);
      await readPrefs();
    });
  };

  const duplicate = (summary: ProfileSummary) =>
    run(async () => {
      const full = (await commands.profilesGet(summary.id)) as StoredProfile;
      const label = duplicateLabel(
        full.label ?? summary.label,
        (profiles ?? []).map((p) => p.label),
        locale === "zh-CN" ? "副本" : "Copy",
      );
      const created = (await commands.profilesCreate({
        label,
        provider: full.provider,
        auth_mode: full.auth_mode,
        credentials: full.credentials ?? {},
        api_configs: full.api_configs ?? {},
        use_settings_proxy: full.use_settings_proxy ?? false,
        provider_settings: full.provider_settings ?? {},
      })) as { id?: string } | null;
      const newId = created?.id;
      try {
        if (!newId) throw new Error(t("The new profile has no id"));
        const copied = (full.connections ?? connections?.[summary.id] ?? {}) as Record<string, ConnectionPreference | null>;
        for (const [agentId, preference] of Object.entries(copied)) {
          if (!preference || Object.keys(preference).length === 0) continue;
          await commands.launcherSetProfileConnection(newId, agentId, preference);
        }
      } catch (first) {
        if (newId) {
          try {
            await commands.profilesDelete(newId);
          } catch (second) {
            throw new Error(`${errorText(first)}. ${t("Rollback failed")}: ${errorText(second)}`, { cause: first });
          }
        }
        throw first;
      } finally {
        await Promise.allSettled([readProfiles(), readPrefs()]);
      }
      setToast(t("Profile duplicated"));
    });

  const saveEditor = async (result: EditorResult) => {
    setBusy(true);
    try {
      if (result.type === "create") await commands.profilesCreate(result.draft);
      else await commands.profilesUpsert(result.id, result.draft);
      await Promise.all([readProfiles(), readCatalog(), readPrefs()]);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const editProfile = (id: string) =>
    run(async () => {
      const full = (await commands.profilesGet(id)) as StoredProfile;
      setEditor({ profile: full });
    });

  const reorderProfiles = (ids: string[]) =>
    run(async () => {
      setProfiles((list) => (list ? ids.map((id) => list.find((p) => p.id === id) as ProfileSummary) : list));
      try {
        await commands.profilesReorder(ids);
        setToast(t("Profile order updated"));
      } finally {
        await readProfiles();
      }
    });

  const directTitle = t("Direct");
  const directDetail = isDesktop ? t("Open desktop app") : t("Use existing CLI login");
  const directRoute = isDesktop ? t("Desktop app") : t("Native CLI login");
  const summary = chosenProfile && current ? routeSummary(chosenProfile, connections, current, t) : null;

  const pathLine = (() => {
    if (!agent) return null;
    const saved = agentPrefs(agent.id)?.executable;
    if (!isDesktop) {
      if (saved?.path) return dirname(saved.path);
      if (!resolution || resolution.agentId !== agent.id) return t("Checking path");
      const path = resolution.value.selected?.path;
      return path ? dirname(path) : t("Agent path not found");
    }
    if (saved?.path) return saved.path;
    const app = apps[agent.id];
    return app?.entry?.path || app?.launchCommand || t("Agent path not found");
  })();

  return (
    <div className="flex h-full min-h-0">
      <nav className="flex w-20 shrink-0 flex-col items-center gap-2 border-r border-neutral-200 py-3" aria-label={t("Agents")}>
        {shown.map((a) => (
          <div key={a.id} className="flex flex-col items-center gap-0.5" data-agent-row={a.id}>
            <button
              type="button"
              title={a.display_name}
              aria-label={a.display_name}
              aria-pressed={a.id === current}
              data-agent={a.id}
              disabled={busy}
              onClick={() => {
                if (a.id === current) return;
                setCurrent(a.id);
                setStopgap(false);
                setSessionId(null);
                setError(null);
                void run(async () => {
                  await commands.launcherSetSelectedAgent(a.id);
                  await readPrefs();
                });
              }}
              className={`relative flex w-16 flex-col items-center justify-center gap-0.5 rounded-lg border px-0.5 py-1.5 ${a.id === current ? "border-neutral-800 bg-neutral-100" : "border-transparent hover:bg-neutral-50"}`}
            >
              <span className="relative">
                <Logo kind="cli" id={a.id} size={24} />
                <span className="absolute -right-1.5 -bottom-1 rounded bg-white text-neutral-500">
                  {a.direct_only ? <AppWindow size={10} aria-hidden /> : <Terminal size={10} aria-hidden />}
                </span>
              </span>
              {/* Agents without a logo of their own share one icon: the name tells them apart. */}
              <span className="w-full truncate text-center text-[10px] leading-tight text-neutral-700" data-agent-rail-name>
                {railName(a)}
              </span>
            </button>
            {missing(a) && (
              <button
                type="button"
                data-agent-install={a.id}
                disabled={installs[a.id]?.running === true}
                title={t("Install {{agent}}", { agent: a.display_name })}
                onClick={() => void install(a.id)}
                className="w-16 truncate rounded border border-neutral-300 px-0.5 text-[10px] text-neutral-700 hover:bg-neutral-50 disabled:opacity-50"
              >
                {installs[a.id]?.running ? t("Installing...") : t("Install")}
              </button>
            )}
          </div>
        ))}
        <button
          type="button"
          disabled={hiddenDesktop.length === 0}
          title={hiddenDesktop.length === 0 ? t("All supported desktop agents are already added") : t("Add desktop agent")}
          aria-label={t("Add desktop agent")}
          onClick={() => setDialog({ kind: "add" })}
          className="flex h-12 w-12 items-center justify-center rounded-lg border border-dashed border-neutral-300 text-neutral-500 disabled:opacity-40"
        >
          <Plus size={18} aria-hidden />
        </button>
      </nav>
      <main className="flex min-w-0 flex-1 flex-col gap-3 overflow-auto p-4">
        {error && (
          <div role="alert" className="rounded border border-red-200 bg-red-50 px-3 py-1.5 text-sm text-red-700" data-page-error>
            {error}
          </div>
        )}
        {!agent ? (
          <div className="flex flex-col items-center gap-2 py-12 text-neutral-500">
            {hiddenDesktop.length > 0 ? (
              <Button onClick={() => setDialog({ kind: "add" })}>{t("Add desktop agent")}</Button>
            ) : (
              t("No launch agents enabled")
            )}
          </div>
        ) : (
          <>
            <header className="flex flex-col gap-2 rounded-lg border border-neutral-200 p-3">
              <div className="flex items-center gap-2">
                <Logo kind="cli" id={agent.id} size={28} />
                <h2 className="text-lg font-semibold" data-agent-name>
                  {agentName}
                </h2>
                {!isDesktop && (
                  <Button variant="ghost" aria-label={t("Agent settings")} title={t("Agent settings")} onClick={() => setDialog({ kind: "settings" })}>
                    <Settings2 size={15} aria-hidden />
                  </Button>
                )}
              </div>
              <Selector
                label={t("Profile summary")}
                open={open === "summary"}
                onOpenChange={(o) => setOpen(o ? "summary" : null)}
                trigger={
                  <span className="text-sm" data-summary>
                    <span className="font-medium">{summary ? summary.title : directTitle}</span>
                    {" · "}
                    <span className="text-neutral-600">{summary ? summary.route : directRoute}</span>
                  </span>
                }
              >
                <SummaryPopover
                  profile={chosenProfile ?? null}
                  agentId={agent.id}
                  desktop={isDesktop}
                  connections={connections}
                  directDetail={directDetail}
                  directRoute={directRoute}
                />
              </Selector>
              <div className="flex items-center gap-2 text-xs text-neutral-600">
                <span className="truncate" data-agent-path>
                  {pathLine}
                </span>
                {missing(agent) && (
                  <Button
                    variant="ghost"
                    className="text-xs"
                    data-agent-install-here
                    disabled={installs[agent.id]?.running === true}
                    onClick={() => void install(agent.id)}
                  >
                    {installs[agent.id]?.running ? t("Installing...") : t("Install {{agent}}", { agent: agentName })}
                  </Button>
                )}
                <Button variant="ghost" className="text-xs" onClick={() => setDialog({ kind: "path", agentId: agent.id })}>
                  {t("Change agent path")}
                </Button>
              </div>
              {installs[agent.id]?.message && (
                <p className={`text-xs ${installs[agent.id]?.failed ? "text-red-700" : "text-neutral-600"}`} data-agent-install-status>
                  {t(installs[agent.id]?.message ?? "")}
                </p>
              )}
              {agent.id === "claude-desktop" && chosenProfile && (
                <div className="text-xs text-amber-700">
                  <p>{t("For Anthropic profiles, Claude Desktop opens the local bridge automatically on launch.")}</p>
                  <p>
                    {t(
                      "Claude Desktop profile launch requires Developer Mode. Enable it in Claude Desktop: Help -> Troubleshooting -> Enable Developer Mode.",
                    )}
                  </p>
                </div>
              )}
              <div className="flex items-stretch gap-2">
                {!isDesktop && (
                  <>
                    <TerminalSelector
                      prefs={prefs}
                      open={open === "terminal"}
                      setOpen={(o) => setOpen(o ? "terminal" : null)}
                      disabled={busy}
                      onChoose={(id) =>
                        run(async () => {
                          setOpen(null);
                          if (id === prefs?.terminal) return;
                          await commands.launcherSetTerminal(id);
                          await readPrefs();
                        })
                      }
                    />
                    <WorkspaceSelector
                      options={workspaceOptions}
                      workspace={workspace}
                      counts={counts}
                      open={open === "workspace"}
                      setOpen={(o) => setOpen(o ? "workspace" : null)}
                      busy={busy}
                      onChoose={(path) =>
                        run(async () => {
                          setOpen(null);
                          await commands.launcherSetWorkspace(path, agent.id);
                          await readPrefs();
                        })
                      }
                      onNew={() =>
                        run(async () => {
                          setOpen(null);
                          const path = await pick({ directory: true, title: t("Choose Launch Workspace") });
                          if (!path) return;
                          await commands.launcherSetWorkspace(path, agent.id);
                          await readPrefs();
                        })
                      }
                      onRemove={(option) => {
                        setOpen(null);
                        setConfirm({
                          text: t('Remove workspace "{{label}}"?', { label: option.label }),
                          action: () =>
                            run(async () => {
                              await commands.launcherRemoveWorkspace(option.path);
                              await readPrefs();
                              setSessionId(null);
                              setToast(t("Workspace removed"));
                            }),
                        });
                      }}
                      onReorder={(paths) =>
                        run(async () => {
                          await commands.launcherReorderWorkspaces(paths);
                          await readPrefs();
                          setToast(t("Workspace order updated"));
                        })
                      }
                    />
                    <SessionSelector
                      agentName={agentName}
                      agentId={agent.id}
                      resumable={resumable}
                      sessions={sessions}
                      sessionId={sessionId}
                      showArchived={showArchived}
                      setShowArchived={setShowArchived}
                      open={open === "session"}
                      setOpen={(o) => setOpen(o ? "session" : null)}
                      disabled={busy}
                      onChoose={(id) => {
                        setSessionId(id);
                        setOpen(null);
                      }}
                    />
                  </>
                )}
                <Button
                  variant="primary"
                  className="px-6 font-semibold"
                  disabled={busy || !launch?.launchable}
                  title={busy ? t("Launch is already in progress") : launch && !launch.launchable ? say(launch.reason) : undefined}
                  onClick={() => void startLaunch()}
                >
                  {t("LAUNCH")}
                </Button>
              </div>
            </header>
            <ProfileList
              profiles={profiles ?? []}
              agentId={agent.id}
              connections={connections}
              chosen={profileId}
              busy={busy}
              directDetail={directDetail}
              onNew={() => setEditor({ profile: null })}
              onChoose={chooseProfile}
              onEdit={(id) => void editProfile(id)}
              onConnections={(p) => setDialog({ kind: "connections", agentId: agent.id, profileId: p.id })}
              onDuplicate={(p) => void duplicate(p)}
              onDelete={(p) =>
                setConfirm({
                  text: t('Delete profile "{{label}}"?', { label: p.label }),
                  action: () =>
                    run(async () => {
                      await commands.profilesDelete(p.id);
                      await Promise.all([readProfiles(), readPrefs()]);
                      setToast(t("Profile deleted"));
                    }),
                })
              }
              onApiKind={(p, kind) =>
                run(async () => {
                  const connectionAgent = agent.id;
                  const saved = preferenceFor(connections, p.id, connectionAgent) ?? {};
                  await commands.launcherSetProfileConnection(p.id, connectionAgent, { ...saved, selectedApiType: kind });
                  await readPrefs();
                })
              }
              onReorder={(ids) => void reorderProfiles(ids)}
            />
          </>
        )}
      </main>
      {toast && (
        <div role="status" className="fixed right-4 bottom-4 z-50 rounded-md bg-neutral-900 px-3 py-2 text-sm text-white shadow-lg">
          {toast}
        </div>
      )}
      {editor && catalog && (
        <ProfileEditor catalog={catalog} profile={editor.profile} onClose={() => setEditor(null)} onSave={saveEditor} />
      )}
      {confirm && (
        <ConfirmDialog
          text={confirm.text}
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const { action } = confirm;
            setConfirm(null);
            void action();
          }}
        />
      )}
      {dialog?.kind === "settings" && agent && (
        <LaunchSettingsDialog
          agent={agent}
          launchArgs={agentPrefs(agent.id)?.launchArgs ?? null}
          workspace={workspace}
          windowTitle={chosenProfile ? chosenProfile.label : null}
          resume={sessionChosen}
          onClose={() => setDialog(null)}
          onSave={async (launchArgs) => {
            await commands.launcherSetAgentLaunchArgs(agent.id, launchArgs);
            await readPrefs();
            setToast(t("Agent launch settings updated"));
          }}
        />
      )}
      {dialog?.kind === "path" && dialog.agentId && (
        <PathDialog
          agent={agents.find((a) => a.id === dialog.agentId) as Agent}
          saved={agentPrefs(dialog.agentId)?.executable ?? null}
          app={apps[dialog.agentId] ?? null}
          onClose={() => setDialog(null)}
          onSaved={async () => {
            await readPrefs();
            setToast(t("Agent launch path updated"));
            if (dialog.agentId === current && !isDesktop) {
              const answer = await commands.launcherAgentExecutableResolution(dialog.agentId, false);
              if (alive.current) setResolution({ agentId: dialog.agentId, value: answer as Resolution });
            }
          }}
          onUpdated={() => setToast(t("Agent updated"))}
        />
      )}
      {dialog?.kind === "connections" && dialog.agentId && (profiles ?? []).some((p) => p.id === dialog.profileId) && (
        <Suspense fallback={null}>
          <ConnectionDialog
            profile={(profiles ?? []).find((p) => p.id === dialog.profileId) as ProfileSummary}
            agentId={dialog.agentId}
            connections={connections}
            onClose={() => setDialog(null)}
            onSaved={readPrefs}
          />
        </Suspense>
      )}
      {dialog?.kind === "add" && (
        <AddDesktopAgentDialog
          agents={hiddenDesktop}
          onClose={() => setDialog(null)}
          onChoose={(id) => setDialog({ kind: "path", agentId: id })}
        />
      )}
    </div>
  );
}

export default function LaunchPage({ refreshCounter }: { refreshCounter: number; preferences?: unknown }) {
  return <Launch refreshCounter={refreshCounter} />;
}

function SummaryPopover({
  profile,
  agentId,
  desktop,
  connections,
  directDetail,
  directRoute,
}: {
  profile: ProfileSummary | null;
  agentId: string;
  desktop: boolean;
  connections: ProfileConnections | undefined;
  directDetail: string;
  directRoute: string;
}) {
  const { t } = useI18n();
  const row = (name: string, value: ReactNode) => (
    <div className="flex justify-between gap-3 px-2 py-1">
      <span className="text-neutral-500">{name}</span>
      <span className="text-right">{value}</span>
    </div>
  );
  if (!profile) {
    return (
      <div>
        <div className="px-2 py-1 font-medium">
          {t("Direct")} <span className="text-xs text-neutral-500">{directDetail}</span>
        </div>
        {row(t("Launch mode"), t("Direct launch"))}
        {row(t("Route"), directRoute)}
        {row(t("API bridge"), t("Disabled"))}
      </div>
    );
  }
  const summary = routeSummary(profile, connections, agentId, t);
  const resolution = CONNECTION_AGENTS[agentId]
    ? resolveConnection(profile, preferenceFor(connections, profile.id, agentId), agentId)
    : null;
  const state = resolution?.selected ?? null;
  const provider = profile.providerLabel ?? profile.provider ?? "";
  const bridged = state?.status === "via_bridge";
  const bridgeState = desktop
    ? bridged
      ? t("Desktop local bridge + API bridge")
      : t("Desktop local bridge")
    : !state
      ? t("Disabled")
      : state.status === "native"
        ? t("Native")
        : bridged
          ? t("API bridge on")
          : t("Unsupported");
  const routes = state?.models ?? [];
  return (
    <div>
      <div className="px-2 py-1 font-medium">
        {summary.title} <span className="text-xs text-neutral-500">{summary.detail}</span>
      </div>
      {row(t("Provider"), provider)}
      {row(t("API kinds"), (profile.apiTypes ?? []).map(longLabel).join(", "))}
      {row(t("Route"), summary.route)}
      {row(desktop ? t("Desktop bridge") : t("API bridge"), bridgeState)}
      {state && row(t("Client API"), longLabel(state.apiType))}
      {state?.targetApiType && bridged && row(t("Target API"), `${provider} ${longLabel(state.targetApiType)}`)}
      {bridged &&
        row(
          t("Model routes"),
          <span className="flex flex-col">
            {routes.slice(0, 3).map((m, i) => (
              <span key={i}>
                {m.fakeModelId || m.upstreamModel} -&gt; {m.upstreamModel}
              </span>
            ))}
            {routes.length > 3 && <span>{t("+{{count}} more", { count: routes.length - 3 })}</span>}
          </span>,
        )}
    </div>
  );
}

function TerminalSelector({
  prefs,
  open,
  setOpen,
  disabled,
  onChoose,
}: {
  prefs: Preferences | null;
  open: boolean;
  setOpen: (o: boolean) => void;
  disabled: boolean;
  onChoose: (id: string) => void;
}) {
  const { t } = useI18n();
  const options = prefs?.options ?? [];
  const chosen = options.find((o) => o.id === prefs?.terminal);
  return (
    <Selector
      label={t("Terminal")}
      open={open}
      onOpenChange={setOpen}
      disabled={disabled}
      trigger={
        <>
          <span className="text-xs text-neutral-500">{t("Terminal")}</span>
          <span className="truncate" data-terminal>
            {chosen?.label ?? prefs?.terminal ?? "-"}
          </span>
        </>
      }
    >
      {options.map((option) => (
        <button
          key={option.id}
          type="button"
          role="menuitemradio"
          aria-checked={option.id === prefs?.terminal}
          disabled={option.installed === false}
          onClick={() => onChoose(option.id)}
          className="flex w-full items-center justify-between rounded px-2 py-1 text-left hover:bg-neutral-100 disabled:opacity-50"
        >
          {option.installed === false ? t("{{label}} (not installed)", { label: option.label }) : option.label}
          {option.id === prefs?.terminal && <Check size={13} aria-hidden />}
        </button>
      ))}
    </Selector>
  );
}

function SortableItem({ id, disabled, children }: { id: string; disabled: boolean; children: ReactNode }) {
  const { attributes, listeners, setNodeRef, transform, transition } = useSortable({ id, disabled });
  return (
    <div ref={setNodeRef} style={{ transform: CSS.Transform.toString(transform), transition }} {...attributes} {...listeners} tabIndex={-1}>
      {children}
    </div>
  );
}

function useDragSensors() {
  return useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 6 } }));
}

function WorkspaceSelector({
  options,
  workspace,
  counts,
  open,
  setOpen,
  busy,
  onChoose,
  onNew,
  onRemove,
  onReorder,
}: {
  options: WorkspaceOption[];
  workspace: string | null;
  counts: Record<string, number>;
  open: boolean;
  setOpen: (o: boolean) => void;
  busy: boolean;
  onChoose: (path: string) => void;
  onNew: () => void;
  onRemove: (option: WorkspaceOption) => void;
  onReorder: (paths: string[]) => void;
}) {
  const { t } = useI18n();
  const sensors = useDragSensors();
  const ordered = [...options.filter((o) => o.isDefault), ...options.filter((o) => !o.isDefault)];
  const movable = ordered.filter((o) => !o.isDefault && o.kind === "workspace").map((o) => o.path);
  const chosen = ordered.find((o) => o.path === workspace);
  return (
    <Selector
      label={t("Workspace")}
      open={open}
      onOpenChange={setOpen}
      disabled={busy}
      trigger={
        <>
          <span className="text-xs text-neutral-500">{t("Workspace")}</span>
          <span className="truncate" data-workspace title={workspace ?? undefined}>
            {chosen?.label ?? workspace ?? "-"}
          </span>
        </>
      }
    >
      <DndContext
        sensors={sensors}
        collisionDetection={closestCenter}
        onDragEnd={(event) => {
          const next = moved(movable, event);
          if (next && !busy) onReorder(next);
        }}
      >
        <SortableContext items={movable} strategy={rectSortingStrategy}>
          {ordered.map((option) => {
            const removable = !option.isDefault && option.kind === "workspace";
            return (
              <SortableItem key={option.path} id={option.path} disabled={!movable.includes(option.path) || busy}>
                <div
                  className="flex items-center gap-1 rounded px-2 py-1 hover:bg-neutral-100"
                  title={busy ? t("Reordering unavailable while launching") : option.isDefault ? t("Default workspace is fixed") : undefined}
                >
                  <button type="button" className="flex min-w-0 flex-1 flex-col text-left" onClick={() => onChoose(option.path)}>
                    <span className="flex items-center gap-1">
                      {option.label}
                      {option.isDefault && <Badge>{t("Default")}</Badge>}
                      <span className="text-xs text-neutral-400">{counts[option.path] ?? 0}</span>
                    </span>
                    <span className="truncate text-xs text-neutral-500" title={option.path}>
                      {option.detail ?? option.path}
                    </span>
                  </button>
                  {option.path === workspace && <Check size={13} aria-hidden />}
                  <DropdownMenu.Root>
                    <DropdownMenu.Trigger asChild>
                      <button type="button" aria-label={t("Workspace actions")} className="rounded p-0.5 hover:bg-neutral-200">
                        <MoreHorizontal size={13} aria-hidden />
                      </button>
                    </DropdownMenu.Trigger>
                    <DropdownMenu.Portal>
                      <DropdownMenu.Content className="z-40 rounded-md border border-neutral-200 bg-white p-1 text-sm shadow-lg" collisionPadding={8}>
                        {removable ? (
                          <DropdownMenu.Item className="rounded px-2 py-1 outline-none data-[highlighted]:bg-neutral-100" onSelect={() => onRemove(option)}>
                            {t("Remove workspace")}
                          </DropdownMenu.Item>
                        ) : (
                          <DropdownMenu.Item disabled className="px-2 py-1 text-neutral-500">
                            {option.isDefault ? t("Default workspace cannot be edited or deleted") : t("No actions available")}
                          </DropdownMenu.Item>
                        )}
                      </DropdownMenu.Content>
                    </DropdownMenu.Portal>
                  </DropdownMenu.Root>
                </div>
              </SortableItem>
            );
          })}
        </SortableContext>
      </DndContext>
      <button type="button" className="mt-1 w-full rounded border-t border-neutral-100 px-2 py-1.5 text-left hover:bg-neutral-100" onClick={onNew}>
        {t("New workspace...")} <span className="text-xs text-neutral-500">{t("Choose folder...")}</span>
      </button>
    </Selector>
  );
}

function SessionSelector({
  agentName,
  agentId,
  resumable,
  sessions,
  sessionId,
  showArchived,
  setShowArchived,
  open,
  setOpen,
  disabled,
  onChoose,
}: {
  agentName: string;
  agentId: string;
  resumable: boolean;
  sessions: Session[] | null;
  sessionId: string | null;
  showArchived: boolean;
  setShowArchived: (v: boolean) => void;
  open: boolean;
  setOpen: (o: boolean) => void;
  disabled: boolean;
  onChoose: (id: string | null) => void;
}) {
  const { t, locale } = useI18n();
  const chosen = sessions?.find((s) => s.sessionId === sessionId);
  if (!resumable) {
    return (
      <div className="flex min-w-0 flex-1 flex-col rounded-md border border-neutral-200 px-2.5 py-1.5 opacity-60" title={t("{{agent}} does not support selecting a session to resume", { agent: agentName })}>
        <span className="text-xs text-neutral-500">{t("Session")}</span>
        <span className="truncate">{t("Session resume unavailable")}</span>
      </div>
    );
  }
  const now = Date.now();
  return (
    <Selector
      label={t("Session")}
      open={open}
      onOpenChange={setOpen}
      disabled={disabled}
      trigger={
        <>
          <span className="text-xs text-neutral-500">{t("Session")}</span>
          <span className="truncate" data-session>
            {sessions === null ? t("Loading…") : chosen ? (chosen.title ?? chosen.shortId) : t("New session")}
            {chosen && <span className="ml-1 text-xs text-neutral-500">{t("resume")}</span>}
          </span>
        </>
      }
    >
      {agentId === "codex" && (
        <label className="flex items-center gap-2 px-2 py-1 text-xs">
          <input type="checkbox" checked={showArchived} onChange={(e) => setShowArchived(e.target.checked)} />
          {t("Show archived")}
        </label>
      )}
      {sessions !== null && sessions.length === 0 && <div className="px-2 py-1 text-neutral-500">{t("No session in this workspace")}</div>}
      {(sessions ?? []).map((session, index) => (
        <button
          key={session.sessionId}
          type="button"
          data-session-id={session.sessionId}
          onClick={() => onChoose(session.sessionId)}
          className="flex w-full flex-col rounded px-2 py-1 text-left hover:bg-neutral-100"
        >
          <span className="flex items-center gap-1">
            <span className="truncate">{session.title || session.shortId || session.sessionId}</span>
            {session.archived && <Badge>{t("Archived")}</Badge>}
            {index === 0 && <Badge>{t("Last session")}</Badge>}
            {session.sessionId === sessionId && <Check size={13} aria-hidden />}
          </span>
          <span className="text-xs text-neutral-500">
            {session.shortId ?? session.sessionId.slice(0, 8)} · {sessionAge(session.updatedAt, now, t, locale)}
          </span>
        </button>
      ))}
      <button type="button" className="mt-1 w-full rounded border-t border-neutral-100 px-2 py-1.5 text-left hover:bg-neutral-100" onClick={() => onChoose(null)}>
        {t("New session")} <span className="text-xs text-neutral-500">{t("Quick Launch will start a new session")}</span>
      </button>
    </Selector>
  );
}

function ProfileList({
  profiles,
  agentId,
  connections,
  chosen,
  busy,
  directDetail,
  onNew,
  onChoose,
  onEdit,
  onConnections,
  onDuplicate,
  onDelete,
  onApiKind,
  onReorder,
}: {
  profiles: ProfileSummary[];
  agentId: string;
  connections: ProfileConnections | undefined;
  chosen: string | null;
  busy: boolean;
  directDetail: string;
  onNew: () => void;
  onChoose: (id: string | null) => void;
  onEdit: (id: string) => void;
  onConnections: (p: ProfileSummary) => void;
  onDuplicate: (p: ProfileSummary) => void;
  onDelete: (p: ProfileSummary) => void;
  onApiKind: (p: ProfileSummary, kind: string) => void;
  onReorder: (ids: string[]) => void;
}) {
  const { t, say } = useI18n();
  const sensors = useDragSensors();
  const ids = profiles.map((p) => p.id);
  const agent = CONNECTION_AGENTS[agentId];
  const card = "flex h-full flex-col gap-1 rounded-lg border p-3 text-left text-sm";
  return (
    <section className="grid grid-cols-3 gap-2" aria-label={t("Profiles")}>
      <button type="button" onClick={onNew} className={`${card} border-dashed border-neutral-300 hover:bg-neutral-50`} data-card="new">
        <span className="flex items-center gap-1 font-medium">
          <Plus size={14} aria-hidden />
          {t("New profile")}
        </span>
        <span className="text-xs text-neutral-500">{t("Add a provider profile")}</span>
      </button>
      <button
        type="button"
        title={t("Direct profile is fixed")}
        aria-pressed={chosen === null}
        disabled={busy}
        onClick={() => onChoose(null)}
        data-card="direct"
        className={`${card} ${chosen === null ? "border-neutral-800 bg-neutral-50" : "border-neutral-200 hover:bg-neutral-50"}`}
      >
        <span className="font-medium">{t("Direct")}</span>
        <span className="text-xs text-neutral-500">{directDetail}</span>
      </button>
      <DndContext
        sensors={sensors}
        collisionDetection={closestCenter}
        onDragEnd={(event) => {
          const next = moved(ids, event);
          if (next && !busy) onReorder(next);
        }}
      >
        <SortableContext items={ids} strategy={rectSortingStrategy}>
          {profiles.map((profile) => {
            const can = launchability(profile, agentId, connections);
            const summary = routeSummary(profile, connections, agentId, t);
            const selected = chosen === profile.id;
            const resolution = agent ? resolveConnection(profile, preferenceFor(connections, profile.id, agentId), agentId) : null;
            const nativeKinds = agent && agent.clientKinds.length > 1 ? agent.clientKinds.filter((k) => (profile.apiTypes ?? []).includes(k)) : [];
            const shownKind =
              resolution?.selected && nativeKinds.includes(resolution.selected.apiType) ? resolution.selected.apiType : nativeKinds[0];
            return (
              <SortableItem key={profile.id} id={profile.id} disabled={busy}>
                <div
                  data-card={profile.id}
                  data-launchable={can.launchable ? "true" : "false"}
                  className={`${card} ${selected ? "border-neutral-800 bg-neutral-50" : "border-neutral-200"} ${can.launchable ? "" : "opacity-50"}`}
                >
                  <div className="flex items-start justify-between gap-1">
                    <button
                      type="button"
                      disabled={!can.launchable || busy}
                      aria-pressed={selected}
                      onClick={() => onChoose(profile.id)}
                      className="flex min-w-0 flex-1 items-center gap-1.5 text-left font-medium disabled:cursor-not-allowed"
                    >
                      <Logo kind="provider" id={profile.provider ?? ""} iconText={profile.providerIcon ?? undefined} size={16} />
                      <span className="truncate">{profile.label}</span>
                      {summary.badge && <Badge>{summary.badge}</Badge>}
                    </button>
                    <DropdownMenu.Root>
                      <DropdownMenu.Trigger asChild>
                        <button type="button" aria-label={t("More")} className="rounded p-0.5 hover:bg-neutral-200">
                          <MoreHorizontal size={14} aria-hidden />
                        </button>
                      </DropdownMenu.Trigger>
                      <DropdownMenu.Portal>
                        <DropdownMenu.Content className="z-40 rounded-md border border-neutral-200 bg-white p-1 text-sm shadow-lg" collisionPadding={8}>
                          {(
                            [
                              ...(agent ? ([["API bridge", () => onConnections(profile)]] as const) : []),
                              ["Edit", () => onEdit(profile.id)],
                              ["Duplicate", () => onDuplicate(profile)],
                              ["Delete", () => onDelete(profile)],
                            ] as const
                          ).map(([text, action]) => (
                            <DropdownMenu.Item key={text} disabled={busy} className="rounded px-2 py-1 outline-none data-[highlighted]:bg-neutral-100" onSelect={action}>
                              {t(text)}
                            </DropdownMenu.Item>
                          ))}
                        </DropdownMenu.Content>
                      </DropdownMenu.Portal>
                    </DropdownMenu.Root>
                  </div>
                  <span className="text-xs text-neutral-500" data-route>
                    {can.launchable ? summary.route : say(can.reason)}
                  </span>
                  {nativeKinds.length > 0 && shownKind && (
                    <select
                      aria-label={t("API kind")}
                      className="mt-1 self-start rounded border border-neutral-300 px-1 text-xs"
                      value={shownKind}
                      disabled={busy}
                      onChange={(e) => onApiKind(profile, e.target.value)}
                    >
                      {nativeKinds.map((kind) => (
                        <option key={kind} value={kind}>
                          {isApiKind(kind) ? KIND_LABELS[kind].long : kind}
                        </option>
                      ))}
                    </select>
                  )}
                </div>
              </SortableItem>
            );
          })}
        </SortableContext>
      </DndContext>
    </section>
  );
}
