import { AppWindow, Bot, Copy, FileText, Server, X } from "lucide-react";
import { Dialog, Tabs } from "radix-ui";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { invoke } from "../lib/bridge";
import { commands } from "../lib/commands";
import { errorText } from "../lib/errorText";
import { useI18n } from "../lib/i18n";
import { list } from "../lib/json";
import { setThemeChoice, useTheme, type ThemeChoice } from "../lib/theme";
import { workspacesResponseSchema } from "../lib/schemas";
import { fetchAuthToken, serviceAction, serviceRequest } from "../lib/service";
import { saveSettingsDiff } from "../lib/settingsPatch";
import { pick } from "../launch/pick";
import { Badge, Button } from "../ui/controls";
import type { DetailKey, InstalledPlugin, RegistryEntry } from "./forms/channelModel";
import { NO_DETAIL } from "./forms/channelModel";
import { Field, inputClass, NoticeLine, openWeb, SecretInput, Toggle, type Notice } from "./forms/controls";
import { MessagingApps } from "./forms/MessagingApps";
import { TunnelForm } from "./forms/TunnelForm";
import { buildTunnel, EMPTY_TUNNEL, readTunnel, type TunnelProvider, type TunnelValues } from "./forms/tunnelModel";
import { useChannelAuth } from "./forms/useChannelAuth";
import {
  apiBridgeProblems,
  apiBridgeValid,
  type FieldProblem,
  applyAgents,
  applyApiBridge,
  applyGeneral,
  applyIm,
  applyMultimodal,
  applyProxy,
  applyTunnel,
  applyWebSearch,
  matchesStatus,
  multimodalValid,
  orderAgents,
  readApiBridge,
  readEnabledAgents,
  readGeneral,
  readIm,
  readMultimodal,
  readProxy,
  readWebSearch,
  replacePlugin,
  SEARCH_SOURCES,
  searchTestRequest,
  visionOptions,
  type AgentEntry,
  type BridgeValues,
  type CategoryFilter,
  type GeneralValues,
  type ImValues,
  type ManagedPlugin,
  type ProxyValues,
  type SearchValues,
  type Settings,
  type SourceId,
  type StatusFilter,
  type VisionValues,
} from "./model";
import type { SettingsTarget } from "./target";

type TabId = "general" | "agents" | "api-bridge" | "web-search" | "service-side" | "plugins" | "im" | "tunnel" | "proxy";
const TABS: { id: TabId; label: string }[] = [
  { id: "general", label: "General" },
  { id: "agents", label: "Agents" },
  { id: "api-bridge", label: "API Bridge" },
  { id: "web-search", label: "Web Search" },
  { id: "service-side", label: "Multimodal" },
  { id: "plugins", label: "Plugins" },
  { id: "im", label: "IM Channel" },
  { id: "tunnel", label: "Tunnel" },
  { id: "proxy", label: "Proxy" },
];

type Busy =
  | "idle"
  | "general"
  | "agents"
  | "proxy"
  | "api-bridge"
  | "web-search"
  | "service-side"
  | "uninstall-mcp"
  | "uninstall-skills"
  | "im"
  | "restart-services"
  | "tunnel"
  | "tunnel-restart";

type SearchTest = { running: boolean; result?: SearchResult; error?: string; open?: boolean };
type SearchResult = {
  provider?: string;
  query?: string;
  results?: {
    source?: string;
    score?: number;
    publishedDate?: string;
    title?: string;
    url?: string;
    snippet?: string;
    content?: string;
  }[];
  citations?: unknown[];
};

// The token's last four characters, to tell one token from the next; the
// rest never shows.
const maskToken = (token: string) => "•".repeat(20) + (token.length > 12 ? token.slice(-4) : "");

async function readDefaultWorkspace(): Promise<string> {
  const response = await serviceRequest("/api/workspaces");
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  return workspacesResponseSchema.parse(await response.json()).default_workspace;
}

export default function SettingsDialog({
  target,
  onClose,
  onServicesRestarted,
}: {
  target: SettingsTarget | null;
  onClose: () => void;
  onServicesRestarted: () => void;
}) {
  const { t, locale } = useI18n();
  const theme = useTheme();
  const [tab, setTab] = useState<TabId>(target?.tab ?? "general");
  const [loading, setLoading] = useState(true);
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState<Busy>("idle");
  const [notice, setNotice] = useState<Notice | null>(null);
  const settingsRef = useRef<Settings>({});
  const [agents, setAgents] = useState<AgentEntry[]>([]);
  const [registry, setRegistry] = useState<RegistryEntry[]>([]);
  const [installed, setInstalled] = useState<InstalledPlugin[]>([]);
  const [providers, setProviders] = useState<TunnelProvider[]>([]);
  const [managed, setManaged] = useState<ManagedPlugin[]>([]);
  const [profiles, setProfiles] = useState<unknown>([]);
  const [token, setToken] = useState<string | null | undefined>(undefined);

  const [general, setGeneral] = useState<GeneralValues>({ workspace: "", toolchainMode: "system", portable: false });
  const [enabledAgents, setEnabledAgents] = useState<Set<string>>(new Set());
  const [bridge, setBridge] = useState<BridgeValues>(readApiBridge({}));
  const [search, setSearch] = useState<SearchValues>(readWebSearch({}));
  const [tests, setTests] = useState<Partial<Record<SourceId, SearchTest>>>({});
  const [vision, setVision] = useState<VisionValues>(readMultimodal({}));
  const [im, setIm] = useState<ImValues>({
    enabled: new Set(),
    values: {},
    detail: {},
  });
  const [installing, setInstalling] = useState<Set<string>>(new Set());
  const [tunnel, setTunnel] = useState<TunnelValues>(EMPTY_TUNNEL);
  const [proxy, setProxy] = useState<ProxyValues>(readProxy({}));
  const [statusFilter, setStatusFilter] = useState<StatusFilter>(target?.statusFilter === "updates" ? "updates" : "all");
  const [categoryFilter, setCategoryFilter] = useState<CategoryFilter>("all");
  const [pluginsRefreshed, setPluginsRefreshed] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const autoRefreshed = useRef(false);
  const alive = useRef(true);

  const askToken = useCallback(async () => {
    const token = await fetchAuthToken();
    if (alive.current) setToken(token ?? null);
  }, []);

  const fill = useCallback(
    (settings: Settings, agentList: AgentEntry[], reg: RegistryEntry[], inst: InstalledPlugin[], workspace: string) => {
      setGeneral(readGeneral(settings, workspace));
      setEnabledAgents(readEnabledAgents(settings, agentList));
      setBridge(readApiBridge(settings));
      setSearch(readWebSearch(settings));
      setVision(readMultimodal(settings));
      setIm(readIm(settings, reg, inst));
      setTunnel(readTunnel(settings.tunnel));
      setProxy(readProxy(settings));
    },
    [],
  );

  // Every opening reads everything again.
  useEffect(() => {
    alive.current = true;
    setLoading(true);
    setManaged([]);
    setToken(undefined);
    void (async () => {
      try {
        const [settings, agentList, reg, inst, tunnels, plugins, profileList, workspace] = await Promise.all([
          commands.getSettings(),
          commands.listAgents(),
          invoke("list_plugin_registry"),
          invoke("list_channel_plugins"),
          invoke("list_tunnels"),
          invoke("list_managed_plugins"),
          commands.profilesList(),
          readDefaultWorkspace(),
        ]);
        if (!alive.current) return;
        const ordered = orderAgents(list<AgentEntry>(agentList));
        const regList = list<RegistryEntry>(reg);
        const instList = list<InstalledPlugin>(inst);
        settingsRef.current = (settings ?? {}) as Settings;
        setAgents(ordered);
        setRegistry(regList);
        setInstalled(instList);
        setProviders(list<TunnelProvider>(tunnels));
        setManaged(list<ManagedPlugin>(plugins));
        setProfiles(profileList);
        fill(settingsRef.current, ordered, regList, instList, workspace);
        setLoaded(true);
      } catch (error) {
        if (alive.current) setNotice({ variant: "error", message: errorText(error) });
      } finally {
        if (alive.current) setLoading(false);
      }
      await askToken();
    })();
    return () => {
      alive.current = false;
    };
  }, [askToken, fill]);

  // A new target while open moves to it.
  useEffect(() => {
    if (!target) return;
    setTab(target.tab);
    setNotice(null);
    if (target.statusFilter === "updates") {
      setStatusFilter("updates");
      setCategoryFilter("all");
    }
  }, [target]);

  const ready = loaded && !loading && busy === "idle";

  const save = async (next: Settings) => {
    const snapshot = await saveSettingsDiff(settingsRef.current, next);
    settingsRef.current = snapshot.settings;
  };
  const restart = async () => {
    await commands.restartServices();
    await askToken();
    onServicesRestarted();
  };
  const run = async (action: Busy, done: string, work: () => Promise<void>) => {
    setBusy(action);
    setNotice(null);
    try {
      await work();
      if (alive.current) setNotice({ variant: "success", message: done });
    } catch (error) {
      if (alive.current) setNotice({ variant: "error", message: errorText(error) });
    } finally {
      if (alive.current) setBusy("idle");
    }
  };
  const restartAfter = async (next: Settings) => {
    await save(next);
    await restart();
  };
  const reloadAfter = async (next: Settings) => {
    await save(next);
    await serviceAction("/api/settings/reload", "POST");
    onServicesRestarted();
  };

  const applyGeneralNow = (values: GeneralValues) => {
    setGeneral(values);
    void run("general", "General settings applied.", () => reloadAfter(applyGeneral(settingsRef.current, values)));
  };

  const auth = useChannelAuth({
    active: true,
    installed,
    values: im.values,
    onValueChange: (id, property, value) => changeImValue(id, property, value),
  });
  function changeImValue(id: string, property: string, value: string) {
    setIm((form) => ({ ...form, values: { ...form.values, [id]: { ...form.values[id], [property]: value } } }));
  }

  const installPlugin = async (category: ManagedPlugin["category"], id: string) => {
    setInstalling((s) => new Set(s).add(`${category}:${id}`));
    setNotice(null);
    try {
      const row = (await invoke("install_managed_plugin", { request: { category, id } })) as ManagedPlugin;
      if (!alive.current) return;
      if (row && typeof row === "object") setManaged((rows) => replacePlugin(rows, row));
      if (category === "im") setInstalled(list<InstalledPlugin>(await invoke("list_channel_plugins")));
      if (alive.current) setNotice({ variant: "success", message: "Plugin refreshed." });
    } catch (error) {
      if (alive.current) setNotice({ variant: "error", message: errorText(error) });
    } finally {
      if (alive.current)
        setInstalling((s) => {
          const next = new Set(s);
          next.delete(`${category}:${id}`);
          return next;
        });
    }
  };

  const refreshPlugins = useCallback(async () => {
    setRefreshing(true);
    try {
      const rows = await commands.refreshManagedPlugins();
      if (!alive.current) return;
      setManaged(list<ManagedPlugin>(rows));
      setPluginsRefreshed(true);
    } catch (error) {
      if (alive.current) setNotice({ variant: "error", message: errorText(error) });
    } finally {
      if (alive.current) setRefreshing(false);
    }
  }, []);
  useEffect(() => {
    if (tab !== "plugins" || !loaded || loading || autoRefreshed.current) return;
    autoRefreshed.current = true;
    void refreshPlugins();
  }, [tab, loaded, loading, refreshPlugins]);

  const testSource = async (source: SourceId) => {
    if (search.sources[source].apiKey.trim() === "") {
      setTests((s) => ({ ...s, [source]: { running: false, error: "API key is required." } }));
      return;
    }
    setTests((s) => ({ ...s, [source]: { running: true } }));
    try {
      const result = (await invoke("test_web_search", { request: searchTestRequest(search, source, locale) })) as SearchResult;
      if (!alive.current) return;
      setTests((s) => ({ ...s, [source]: { running: false, result: result ?? {} } }));
      setNotice({ variant: "success", message: "Search source test completed." });
    } catch (error) {
      if (alive.current) setTests((s) => ({ ...s, [source]: { running: false, error: errorText(error) } }));
    }
  };
  const changeSource = (source: SourceId, change: Partial<{ enabled: boolean; apiKey: string }>) => {
    setSearch((s) => ({ ...s, sources: { ...s.sources, [source]: { ...s.sources[source], ...change } } }));
    setTests((s) => ({ ...s, [source]: undefined }));
  };

  const options = useMemo(() => visionOptions(profiles), [profiles]);
  const chosenOption = options.find((o) => o.profileId === vision.profileId && o.apiType === vision.apiType);

  const selectTab = (next: string) => {
    setTab(next as TabId);
    setNotice(null);
  };

  const body = (id: TabId): ReactNode => {
    switch (id) {
      case "general":
        return (
          <>
            <Row title="Default System Workspace" hint="New launch and IM workspaces are created under this folder.">
              <div className="flex items-center gap-2">
                <code className="min-w-0 flex-1 truncate rounded bg-neutral-100 px-2 py-1 text-xs" data-field="workspace">
                  {general.workspace}
                </code>
                <CopyButton value={general.workspace} onCopied={(m) => setNotice(m)} />
                <Button
                  disabled={!ready}
                  onClick={async () => {
                    let chosen: string | null;
                    try {
                      chosen = await pick({ directory: true, title: t("Choose Default Workspace") });
                    } catch (error) {
                      setNotice({ variant: "error", message: errorText(error) });
                      return;
                    }
                    if (chosen) applyGeneralNow({ ...general, workspace: chosen });
                  }}
                >
                  {busy === "general" ? t("Saving…") : t("Choose")}
                </Button>
              </div>
            </Row>
            <Row
              title="Install Path"
              hint="Choose where Hollowmere installs and selects agent CLIs when no manual executable path is set."
            >
              <Choice
                name="Install Path"
                options={[
                  ["system", "System"],
                  ["managed", "Managed"],
                ]}
                value={general.toolchainMode}
                disabled={!ready}
                onChange={(v) => applyGeneralNow({ ...general, toolchainMode: v as GeneralValues["toolchainMode"] })}
              />
            </Row>
            <Row
              title="Toolchain"
              hint="Choose whether installs and launches use system runtime tools or Hollowmere's portable runtime."
            >
              <Choice
                name="Toolchain"
                options={[
                  ["system", "System"],
                  ["portable", "Portable"],
                ]}
                value={general.portable ? "portable" : "system"}
                disabled={!ready}
                onChange={(v) => applyGeneralNow({ ...general, portable: v === "portable" })}
              />
            </Row>
            <Row title="Appearance" hint="Follow the desktop's light or dark preference, or keep one of them.">
              <Choice
                name="Appearance"
                options={[
                  ["system", "Follow system"],
                  ["light", "Light"],
                  ["dark", "Dark"],
                ]}
                value={theme.choice}
                disabled={false}
                onChange={(v) => setThemeChoice(v as ThemeChoice)}
              />
            </Row>
            <Row title="Auth Token" hint="Current local service token from auth.json. A new one is made each time Hollowmere starts: to replace this token, quit Hollowmere from the tray and start it again.">
              <div className="flex items-center gap-2">
                <code className="rounded bg-neutral-100 px-2 py-1 text-xs" data-field="auth-token">
                  {token === undefined ? t("Loading…") : token === null ? t("Unavailable") : maskToken(token)}
                </code>
                {token && <CopyButton value={token} onCopied={(m) => setNotice(m)} />}
              </div>
            </Row>
            <Row title="Restart Services" hint="Restart Hollowmere runtime services after local changes.">
              <Button disabled={!ready} onClick={() => void run("restart-services", "Services restarted.", restart)}>
                {busy === "restart-services" ? t("Restarting services…") : t("Restart")}
              </Button>
            </Row>
            <Row title="Rerun Onboarding" hint="Open the configuration wizard again.">
              <Button onClick={() => window.location.replace("/onboarding")}>{t("Open Config Wizard")}</Button>
            </Row>
          </>
        );
      case "agents": {
        const tiles = agents.filter((agent) => agent.built_in !== true);
        return (
          <>
            {enabledAgents.size === 0 && (
              <NoticeLine
                notice={{
                  variant: "warning",
                  message: "No agents are enabled. Launch will stay hidden until at least one agent is selected.",
                }}
              />
            )}
            <div className="flex flex-wrap gap-2">
              {tiles.map((agent) => (
                <label key={agent.id} className="flex items-center gap-2 rounded-md border border-neutral-200 px-3 py-2 text-sm">
                  <input
                    type="checkbox"
                    data-agent={agent.id}
                    checked={enabledAgents.has(agent.id)}
                    onChange={(e) =>
                      setEnabledAgents((set) => {
                        const next = new Set(set);
                        if (e.target.checked) next.add(agent.id);
                        else next.delete(agent.id);
                        return next;
                      })
                    }
                  />
                  {agent.display_name ?? agent.id}
                </label>
              ))}
            </div>
            <Row title="Uninstall legacy MCP" hint="Remove legacy Hollowmere MCP entries from old global config.">
              <Button
                disabled={!ready}
                onClick={() =>
                  void run("uninstall-mcp", "Legacy Hollowmere MCP entries removed.", async () => void (await invoke("uninstall_agent_integrations", { removeMcp: true, removeSkills: false })))
                }
              >
                {busy === "uninstall-mcp" ? t("Removing…") : t("Remove")}
              </Button>
            </Row>
            <Row title="Uninstall legacy skill" hint="Remove legacy Hollowmere skill files from old global folders.">
              <Button
                disabled={!ready}
                onClick={() =>
                  void run("uninstall-skills", "Legacy Hollowmere skill files removed.", async () => void (await invoke("uninstall_agent_integrations", { removeMcp: false, removeSkills: true })))
                }
              >
                {busy === "uninstall-skills" ? t("Removing…") : t("Remove")}
              </Button>
            </Row>
            <Apply
              disabled={!ready}
              busy={busy === "agents"}
              label="Apply Agent Settings"
              busyLabel="Applying…"
              onClick={() =>
                void run("agents", "Agent settings applied.", () => reloadAfter(applyAgents(settingsRef.current, agents, enabledAgents)))
              }
            />
          </>
        );
      }
      case "api-bridge": {
        const problems = apiBridgeProblems(bridge);
        const problem = (p: FieldProblem | undefined) => p && t(p.text, p.values);
        return (
          <>
            <ToggleRow
              title="Auto retry 429"
              hint="Retry upstream API requests when the provider reports rate limiting."
              checked={bridge.enabled}
              onChange={(on) => setBridge({ ...bridge, enabled: on })}
            />
            <Field
              label={t("Max retries")}
              hint={t("Set to unlimited to keep waiting through provider throttling.")}
              problem={problem(problems.maxRetries)}
            >
              <input
                type="number"
                min={0}
                aria-label={t("Max retries")}
                className={inputClass}
                value={bridge.maxRetries}
                disabled={!bridge.enabled || bridge.indefinitely}
                onChange={(e) => setBridge({ ...bridge, maxRetries: e.target.value })}
              />
            </Field>
            <label className="flex items-center gap-2 text-sm">
              <input
                type="checkbox"
                checked={bridge.indefinitely}
                disabled={!bridge.enabled}
                onChange={(e) => setBridge({ ...bridge, indefinitely: e.target.checked })}
              />
              {t("Retry indefinitely")}
            </label>
            <Field
              label={t("Delay seconds")}
              hint={t("Used between 429 retries unless upstream sends Retry-After.")}
              problem={problem(problems.delaySeconds)}
            >
              <input
                type="number"
                min={1}
                aria-label={t("Delay seconds")}
                className={inputClass}
                value={bridge.delaySeconds}
                onChange={(e) => setBridge({ ...bridge, delaySeconds: e.target.value })}
              />
            </Field>
            <Field
              label={t("Fallback wait seconds")}
              hint={t("How long a profile with fallbacks may take to begin its answer before the next one is asked; 0 waits as long as the client does.")}
              problem={problem(problems.attemptSeconds)}
            >
              <input
                type="number"
                min={0}
                aria-label={t("Fallback wait seconds")}
                className={inputClass}
                value={bridge.attemptSeconds}
                onChange={(e) => setBridge({ ...bridge, attemptSeconds: e.target.value })}
              />
            </Field>
            <Apply
              disabled={!ready || !apiBridgeValid(bridge)}
              busy={busy === "api-bridge"}
              label="Apply & Restart Services"
              busyLabel="Restarting services…"
              onClick={() =>
                void run("api-bridge", "API bridge settings applied.", () => restartAfter(applyApiBridge(settingsRef.current, bridge)))
              }
            />
          </>
        );
      }
      case "web-search":
        return (
          <>
            <ToggleRow
              title="Replace provider web search"
              hint="Use Hollowmere host search even when the upstream model supports provider-native web_search."
              checked={search.replaceProvider}
              onChange={(on) => setSearch({ ...search, replaceProvider: on })}
            />
            <Field label={t("Max results per source")} hint={t("Applied to each enabled source, not the combined total.")}>
              <input
                type="number"
                min={1}
                max={20}
                aria-label={t("Max results per source")}
                className={inputClass}
                value={search.maxResults}
                onChange={(e) => setSearch({ ...search, maxResults: e.target.value })}
              />
            </Field>
            <Field label={t("Search context size")} hint={t("Controls provider depth and how much result content is returned.")}>
              <select
                aria-label={t("Search context size")}
                className={inputClass}
                value={search.contextSize}
                onChange={(e) => setSearch({ ...search, contextSize: e.target.value as SearchValues["contextSize"] })}
              >
                <option value="low">{t("Low")}</option>
                <option value="medium">{t("Medium")}</option>
                <option value="high">{t("High")}</option>
              </select>
            </Field>
            {SEARCH_SOURCES.map(({ id, name }) => (
              <SourceCard
                key={id}
                id={id}
                name={name}
                values={search.sources[id]}
                test={tests[id]}
                onChange={(change) => changeSource(id, change)}
                onTest={() => void testSource(id)}
                onToggleView={() => setTests((s) => ({ ...s, [id]: { ...s[id]!, open: !s[id]?.open } }))}
              />
            ))}
            <Apply
              disabled={!ready}
              busy={busy === "web-search"}
              label="Apply & Restart Services"
              busyLabel="Restarting services…"
              onClick={() =>
                void run("web-search", "Web search settings applied.", () => restartAfter(applyWebSearch(settingsRef.current, search)))
              }
            />
          </>
        );
      case "service-side":
        return (
          <>
            <ToggleRow
              title="Image understanding"
              hint="Images are analyzed with this profile. Target models receive text only; attachments stay cached locally for follow-up questions."
              checked={vision.enabled}
              onChange={(on) => setVision({ ...vision, enabled: on })}
            />
            <Field label={t("Profile")}>
              <select
                aria-label={t("Profile")}
                className={inputClass}
                disabled={!vision.enabled}
                value={chosenOption?.key ?? ""}
                onChange={(e) => {
                  const option = options.find((o) => o.key === e.target.value);
                  setVision({ ...vision, profileId: option?.profileId ?? "", apiType: option?.apiType ?? "", model: "" });
                }}
              >
                <option value="">{t("Select a profile")}</option>
                {options.map((option) => (
                  <option key={option.key} value={option.key}>
                    {option.label}
                  </option>
                ))}
              </select>
            </Field>
            <Field label={t("Vision model")}>
              <select
                aria-label={t("Vision model")}
                className={inputClass}
                disabled={!vision.enabled}
                value={chosenOption?.models.includes(vision.model) ? vision.model : ""}
                onChange={(e) => setVision({ ...vision, model: e.target.value })}
              >
                <option value="">{t("Select a vision model")}</option>
                {(chosenOption?.models ?? []).map((model) => (
                  <option key={model} value={model}>
                    {model}
                  </option>
                ))}
              </select>
            </Field>
            {options.length === 0 && (
              <NoticeLine notice={{ variant: "warning", message: "Create an API key profile with an image-capable model first." }} />
            )}
            {options.length > 0 && !multimodalValid(vision, options) && (
              <NoticeLine notice={{ variant: "warning", message: "Select both a profile and a vision model before applying." }} />
            )}
            <Apply
              disabled={!ready || !multimodalValid(vision, options)}
              busy={busy === "service-side"}
              label="Apply & Restart Services"
              busyLabel="Restarting services…"
              onClick={() =>
                void run("service-side", "Multimodal settings applied.", () => restartAfter(applyMultimodal(settingsRef.current, vision)))
              }
            />
          </>
        );
      case "plugins":
        return (
          <PluginsTab
            rows={managed}
            refreshed={pluginsRefreshed}
            refreshing={refreshing}
            installing={installing}
            statusFilter={statusFilter}
            categoryFilter={categoryFilter}
            onStatusFilter={setStatusFilter}
            onCategoryFilter={setCategoryFilter}
            onRefresh={() => void refreshPlugins()}
            onAction={(row) => void installPlugin(row.category, row.id)}
            onConfigure={() => selectTab("web-search")}
          />
        );
      case "im":
        return (
          <>
            <MessagingApps
              compact
              notice={notice}
              registry={registry}
              installed={installed}
              enabled={im.enabled}
              values={im.values}
              detail={im.detail}
              installing={new Set([...installing].filter((k) => k.startsWith("im:")).map((k) => k.slice(3)))}
              auth={auth.states}
              highlightId={target?.tab === "im" ? target.pluginId : null}
              onToggle={(id, on) =>
                setIm((form) => {
                  const enabled = new Set(form.enabled);
                  if (on) enabled.add(id);
                  else enabled.delete(id);
                  return { ...form, enabled };
                })
              }
              onValueChange={changeImValue}
              onDetailChange={(id: string, key: DetailKey, on: boolean) =>
                setIm((form) => ({ ...form, detail: { ...form.detail, [id]: { ...(form.detail[id] ?? NO_DETAIL), [key]: on } } }))
              }
              onInstall={(id) => void installPlugin("im", id)}
              onStartAuth={(id, params) => void auth.start(id, params)}
              onCancelAuth={auth.cancel}
            />
            <Apply
              disabled={!ready}
              busy={busy === "im"}
              label="Apply IM Channel Settings"
              busyLabel="Applying…"
              onClick={() =>
                void run("im", "IM Channel settings applied.", async () => {
                    await save(applyIm(settingsRef.current, registry, installed, im));
                    await serviceAction("/api/channels/sync", "POST");
                    onServicesRestarted();
                  })
              }
            />
          </>
        );
      case "tunnel":
        return (
          <>
            <TunnelForm
              showChooser
              notice={notice}
              providers={providers}
              values={tunnel}
              onProviderChange={(provider) => setTunnel({ ...tunnel, provider })}
              onFieldChange={(field, value) => setTunnel({ ...tunnel, [field]: value })}
            />
            <div className="flex justify-end gap-2">
              <Button
                disabled={!ready}
                onClick={() =>
                  void run("tunnel", "Tunnel settings saved.", () => save(applyTunnel(settingsRef.current, buildTunnel(tunnel))))
                }
              >
                {busy === "tunnel" ? t("Saving…") : t("Save")}
              </Button>
              <Button
                variant="primary"
                disabled={!ready}
                onClick={() =>
                  void run("tunnel-restart", "Tunnel settings applied.", () => restartAfter(applyTunnel(settingsRef.current, buildTunnel(tunnel))))
                }
              >
                {busy === "tunnel-restart" ? t("Restarting services…") : t("Save & Restart Services")}
              </Button>
            </div>
          </>
        );
      case "proxy":
        return (
          <>
            <ToggleRow
              title="Enable HTTP proxy"
              hint="Allow profiles to opt in to this HTTP proxy."
              checked={proxy.enabled}
              onChange={(on) => setProxy({ ...proxy, enabled: on })}
            />
            <Field label={t("HTTP proxy URL")}>
              <input
                aria-label={t("HTTP proxy URL")}
                className={inputClass}
                placeholder="http://127.0.0.1:7890"
                value={proxy.httpProxy}
                onChange={(e) => setProxy({ ...proxy, httpProxy: e.target.value })}
              />
            </Field>
            <Field label={t("Proxy bypass list")} hint={t("Comma-separated hosts, domains, or IPs that should connect directly.")}>
              <input
                aria-label={t("Proxy bypass list")}
                className={inputClass}
                placeholder="localhost,127.0.0.1,::1"
                value={proxy.noProxy}
                onChange={(e) => setProxy({ ...proxy, noProxy: e.target.value })}
              />
            </Field>
            <Apply
              disabled={!ready}
              busy={busy === "proxy"}
              label="Apply Proxy Settings"
              busyLabel="Applying…"
              onClick={() =>
                void run("proxy", "Proxy settings applied.", () => reloadAfter(applyProxy(settingsRef.current, proxy)))
              }
            />
          </>
        );
    }
  };

  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/30" />
        <Dialog.Content
          aria-describedby={undefined}
          className="fixed top-1/2 left-1/2 z-50 flex h-[680px] max-h-full min-h-[520px] w-[860px] max-w-full -translate-x-1/2 -translate-y-1/2 flex-col rounded-lg bg-white shadow-xl"
        >
          <div className="flex items-center justify-between border-b border-neutral-200 px-4 py-3">
            <Dialog.Title className="text-base font-semibold">{t("Settings")}</Dialog.Title>
            <Dialog.Close className="rounded p-1 hover:bg-neutral-100" aria-label={t("Close")}>
              <X size={16} aria-hidden />
            </Dialog.Close>
          </div>
          <Tabs.Root value={tab} onValueChange={selectTab} orientation="vertical" className="flex min-h-0 flex-1">
            <Tabs.List className="flex w-40 shrink-0 flex-col gap-0.5 border-r border-neutral-200 p-2" aria-label={t("Settings")}>
              {TABS.map(({ id, label }) => (
                <Tabs.Trigger
                  key={id}
                  value={id}
                  data-tab={id}
                  className="flex items-center gap-2 rounded-md px-2.5 py-1.5 text-left text-sm text-neutral-600 hover:bg-neutral-50 data-[state=active]:bg-neutral-100 data-[state=active]:text-neutral-900"
                >
                  {t(label)}
                </Tabs.Trigger>
              ))}
            </Tabs.List>
            {TABS.map(({ id, label }) => (
              <Tabs.Content key={id} value={id} className="min-h-0 flex-1 overflow-auto p-4">
                {tab === id && (
                  <div className="flex flex-col gap-4">
                    {/* The messaging-apps section and the tunnel form carry their own heading and notice. */}
                    {(loading || !FORM_TABS.has(id)) && (
                      <>
                        <div>
                          <h2 className="text-base font-semibold">{t(label)}</h2>
                          {TAB_HINTS[id] && <p className="text-sm text-neutral-500">{t(TAB_HINTS[id])}</p>}
                        </div>
                        <NoticeLine notice={notice} />
                      </>
                    )}
                    {loading ? <div className="text-sm text-neutral-500">{t("Loading…")}</div> : body(id)}
                  </div>
                )}
              </Tabs.Content>
            ))}
          </Tabs.Root>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

const FORM_TABS = new Set<TabId>(["im", "tunnel"]);

const TAB_HINTS: Partial<Record<TabId, string>> = {
  general: "Manage local service controls and rerun setup when needed.",
  agents: "Choose which CLIs appear in Launch and new IM sessions. Running sessions continue.",
  "api-bridge": "Configure bridge-wide request behavior for provider API calls.",
  "web-search": "Host-side web search is available when at least one search source is enabled.",
  "service-side": "Add image understanding to bridged models through a vision profile.",
  plugins: "Manage installed and installable plugins from one inventory.",
  proxy: "Configure the HTTP proxy used by profile provider requests that opt in from profile settings.",
};

function Row({ title, hint, children }: { title: string; hint: string; children: ReactNode }) {
  const { t } = useI18n();
  return (
    <div className="flex flex-col gap-1.5 border-b border-neutral-100 pb-2">
      <div className="text-sm font-medium text-neutral-800">{t(title)}</div>
      <div className="text-xs text-neutral-500">{t(hint)}</div>
      <div>{children}</div>
    </div>
  );
}

function ToggleRow({
  title,
  hint,
  checked,
  onChange,
}: {
  title: string;
  hint: string;
  checked: boolean;
  onChange: (on: boolean) => void;
}) {
  const { t } = useI18n();
  return (
    <div className="flex items-start justify-between gap-3">
      <div>
        <div className="text-sm font-medium text-neutral-800">{t(title)}</div>
        <div className="text-xs text-neutral-500">{t(hint)}</div>
      </div>
      <Toggle checked={checked} onChange={onChange} label={t(title)} />
    </div>
  );
}

function Choice({
  name,
  options,
  value,
  disabled,
  onChange,
}: {
  name: string;
  options: [string, string][];
  value: string;
  disabled: boolean;
  onChange: (value: string) => void;
}) {
  const { t } = useI18n();
  return (
    <div className="flex gap-1" role="radiogroup" aria-label={t(name)}>
      {options.map(([id, text]) => (
        <Button
          key={id}
          role="radio"
          aria-checked={value === id}
          variant={value === id ? "primary" : "outline"}
          disabled={disabled}
          onClick={() => value !== id && onChange(id)}
        >
          {t(text)}
        </Button>
      ))}
    </div>
  );
}

function Apply({
  disabled,
  busy,
  label,
  busyLabel,
  onClick,
}: {
  disabled: boolean;
  busy: boolean;
  label: string;
  busyLabel: string;
  onClick: () => void;
}) {
  const { t } = useI18n();
  return (
    <div className="flex justify-end">
      <Button variant="primary" disabled={disabled} onClick={onClick}>
        {busy ? t(busyLabel) : t(label)}
      </Button>
    </div>
  );
}

function CopyButton({ value, onCopied }: { value: string; onCopied: (notice: Notice) => void }) {
  const { t } = useI18n();
  return (
    <button
      type="button"
      aria-label={t("Copy")}
      title={t("Copy")}
      className="rounded p-1 text-neutral-500 hover:bg-neutral-100"
      onClick={async () => {
        try {
          await navigator.clipboard.writeText(value);
          onCopied({ variant: "success", message: "Copied" });
        } catch {
          onCopied({ variant: "error", message: "Copy failed" });
        }
      }}
    >
      <Copy size={14} aria-hidden />
    </button>
  );
}

function SourceCard({
  id,
  name,
  values,
  test,
  onChange,
  onTest,
  onToggleView,
}: {
  id: SourceId;
  name: string;
  values: { enabled: boolean; apiKey: string };
  test: SearchTest | undefined;
  onChange: (change: Partial<{ enabled: boolean; apiKey: string }>) => void;
  onTest: () => void;
  onToggleView: () => void;
}) {
  const { t } = useI18n();
  const result = test?.result;
  const count = result?.results?.length ?? 0;
  return (
    <div className="flex flex-col gap-2 rounded-lg border border-neutral-200 p-3" data-source={id}>
      <div className="flex items-center justify-between">
        <span className="font-medium">{name}</span>
        <span className="flex items-center gap-2 text-sm">
          {t("Enable source")}
          <Toggle checked={values.enabled} onChange={(on) => onChange({ enabled: on })} label={`${name} ${t("Enable source")}`} />
        </span>
      </div>
      <Field label={t("API key")}>
        <span className="flex gap-2">
          <SecretInput
            aria-label={`${name} ${t("API key")}`}
            placeholder={t("Paste API key")}
            value={values.apiKey}
            onChange={(e) => onChange({ apiKey: e.target.value })}
          />
          <Button disabled={test?.running === true || values.apiKey.trim() === ""} onClick={onTest}>
            {test?.running ? t("Testing…") : t("Test")}
          </Button>
          {result && <Button onClick={onToggleView}>{t("View result")}</Button>}
        </span>
      </Field>
      {test?.error && (
        <div role="alert" className="rounded-md border border-red-200 bg-red-50 px-3 py-1.5 text-sm text-red-700">
          {t("Test failed")}: {t(test.error)}
        </div>
      )}
      {result && (
        <div className="rounded-md border border-green-200 bg-green-50 px-3 py-1.5 text-sm text-green-800">
          {t("Test passed")} · {result.query} · {t("{{count}} results", { count })} ·{" "}
          {t("{{count}} citations", { count: result.citations?.length ?? 0 })}
        </div>
      )}
      {test?.open && (
        <div className="flex flex-col gap-2 rounded-md border border-neutral-200 p-3 text-sm" data-result-view>
          <div className="font-medium">{t("{{source}} test result", { source: name })}</div>
          {result ? (
            <>
              <div className="text-xs text-neutral-500">
                {result.provider} · {result.query} · {t("{{count}} results", { count })} ·{" "}
                {t("{{count}} citations", { count: result.citations?.length ?? 0 })}
              </div>
              {count === 0 && <div>{t("No results returned.")}</div>}
              {result.results?.map((item, index) => (
                <div key={index} className="flex flex-col gap-0.5 border-t border-neutral-100 pt-1">
                  <div className="flex flex-wrap items-center gap-2 text-xs text-neutral-500">
                    {item.source && <Badge>{item.source}</Badge>}
                    {typeof item.score === "number" && <span>{item.score.toFixed(3)}</span>}
                    {item.publishedDate && <span>{item.publishedDate}</span>}
                  </div>
                  <div className="flex items-center gap-2">
                    <span className="font-medium">{item.title || item.url}</span>
                    {item.url && (
                      <a
                        href={item.url}
                        className="text-xs text-primary hover:underline"
                        onClick={(event) => {
                          event.preventDefault();
                          openWeb(item.url ?? "");
                        }}
                      >
                        {t("Open result")}
                      </a>
                    )}
                  </div>
                  {item.url && <div className="truncate text-xs text-neutral-500">{item.url}</div>}
                  {item.snippet && <div>{item.snippet}</div>}
                  {item.content && <div className="text-xs whitespace-pre-wrap text-neutral-600">{item.content}</div>}
                </div>
              ))}
            </>
          ) : (
            <div>{t("No test result yet.")}</div>
          )}
        </div>
      )}
    </div>
  );
}

const CATEGORY_LABELS: Record<ManagedPlugin["category"], string> = {
  acp: "ACP plugin",
  im: "IM plugin",
  search: "Search plugin",
};
const CATEGORY_ICONS: Record<ManagedPlugin["category"], ReactNode> = {
  acp: <Bot size={16} aria-hidden />,
  im: <AppWindow size={16} aria-hidden />,
  search: <FileText size={16} aria-hidden />,
};

function PluginsTab({
  rows,
  refreshed,
  refreshing,
  installing,
  statusFilter,
  categoryFilter,
  onStatusFilter,
  onCategoryFilter,
  onRefresh,
  onAction,
  onConfigure,
}: {
  rows: ManagedPlugin[];
  refreshed: boolean;
  refreshing: boolean;
  installing: Set<string>;
  statusFilter: StatusFilter;
  categoryFilter: CategoryFilter;
  onStatusFilter: (next: StatusFilter) => void;
  onCategoryFilter: (next: CategoryFilter) => void;
  onRefresh: () => void;
  onAction: (row: ManagedPlugin) => void;
  onConfigure: () => void;
}) {
  const { t } = useI18n();
  const statuses: [StatusFilter, string][] = [
    ["all", "All"],
    ["updates", "Needs update"],
    ["installed", "Installed"],
    ["missing", "Not installed"],
  ];
  const categories: ManagedPlugin["category"][] = ["acp", "im", "search"];
  const byStatus = rows.filter((row) => matchesStatus(row, statusFilter));
  const shown = byStatus.filter((row) => categoryFilter === "all" || row.category === categoryFilter);
  return (
    <>
      <div className="flex items-center justify-between gap-2">
        {!refreshed ? (
          <NoticeLine notice={{ variant: "warning", message: "Plugin status has not been refreshed yet." }} />
        ) : (
          <span />
        )}
        <Button disabled={refreshing} onClick={onRefresh}>
          {refreshing ? t("Refreshing…") : t("Refresh status")}
        </Button>
      </div>
      <div className="flex flex-wrap items-center gap-2 text-sm">
        <span className="text-neutral-600">{t("Install status")}</span>
        {statuses.map(([id, text]) => (
          <Button
            key={id}
            data-status-filter={id}
            aria-pressed={statusFilter === id}
            variant={statusFilter === id ? "primary" : "outline"}
            onClick={() => onStatusFilter(id)}
          >
            {t(text)} {rows.filter((row) => matchesStatus(row, id)).length}
          </Button>
        ))}
      </div>
      <div className="flex flex-wrap items-center gap-2 text-sm">
        <span className="text-neutral-600">{t("Category")}</span>
        <select
          aria-label={t("Category")}
          className="rounded-md border border-neutral-300 px-2 py-1 text-sm"
          value={categoryFilter}
          onChange={(e) => onCategoryFilter(e.target.value as CategoryFilter)}
        >
          <option value="all">{t("All categories")}</option>
          {categories
            .filter((category) => rows.some((row) => row.category === category))
            .map((category) => (
              <option key={category} value={category}>
                {t(CATEGORY_LABELS[category])}
              </option>
            ))}
        </select>
      </div>
      {shown.length === 0 && <div className="text-sm text-neutral-500">{t("No plugins in this view.")}</div>}
      {shown.map((row) => {
        const busy = installing.has(`${row.category}:${row.id}`);
        const categoryLabel = CATEGORY_LABELS[row.category] ?? row.category;
        const status =
          row.status === "outdated"
            ? "Needs update"
            : row.status === "missing"
              ? "Not installed"
              : row.installed
                ? "Up to date"
                : "Not installed";
        const action = row.status === "outdated" ? "Update" : row.installed ? "Refresh" : "Install";
        return (
          <div key={`${row.category}:${row.id}`} data-plugin-row={row.id} className="flex gap-3 rounded-lg border border-neutral-200 p-3">
            <span className="mt-0.5 text-neutral-500">{CATEGORY_ICONS[row.category] ?? <Server size={16} aria-hidden />}</span>
            <div className="flex min-w-0 flex-1 flex-col gap-1 text-sm">
              <div className="flex flex-wrap items-center gap-1.5">
                <span className="font-medium">{row.name}</span>
                <Badge>{t(categoryLabel)}</Badge>
                {row.kind && row.kind !== categoryLabel && <Badge>{row.kind}</Badge>}
                {row.source && <Badge>{row.source === "project" ? t("Project") : t("User")}</Badge>}
                <Badge>{t(status)}</Badge>
              </div>
              {row.description && <div className="text-neutral-600">{row.description}</div>}
              <div className="flex flex-wrap gap-2 text-xs text-neutral-500">
                <span>{row.id}</span>
                {row.version && <span>{t("Installed {{version}}", { version: row.version })}</span>}
                {row.latestVersion && row.latestVersion !== row.version && (
                  <span>{t("Latest {{version}}", { version: row.latestVersion })}</span>
                )}
              </div>
              {row.message && <div className="text-xs text-neutral-600">{row.message}</div>}
              <div className="flex flex-wrap gap-2">
                {row.github && (
                  <a
                    href={row.github}
                    className="text-xs text-primary hover:underline"
                    onClick={(event) => {
                      event.preventDefault();
                      openWeb(row.github ?? "");
                    }}
                  >
                    {t("View on GitHub")}
                  </a>
                )}
                {row.category === "search" && (
                  <button type="button" className="text-xs text-primary hover:underline" onClick={onConfigure}>
                    {t("Configure plugin")}
                  </button>
                )}
              </div>
            </div>
            <div>
              <Button disabled={busy || row.installable === false} onClick={() => onAction(row)}>
                {busy ? t("Installing…") : t(action)}
              </Button>
            </div>
          </div>
        );
      })}
    </>
  );
}
