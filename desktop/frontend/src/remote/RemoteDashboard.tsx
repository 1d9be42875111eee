import {
  closestCenter,
  DndContext,
  KeyboardSensor,
  PointerSensor,
  useSensor,
  useSensors,
  type DragEndEvent,
} from "@dnd-kit/core";
import { SortableContext, sortableKeyboardCoordinates, useSortable, verticalListSortingStrategy } from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import { ChevronDown, ExternalLink, GripVertical, RefreshCw, Settings2 } from "lucide-react";
import { Popover } from "radix-ui";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Logo } from "../lib/brand";
import { commands } from "../lib/commands";
import { errorText } from "../lib/errorText";
import { useI18n } from "../lib/i18n";
import type { AgentsRuntimeState, ChannelAction, ChannelsState, TunnelsState } from "../lib/liveList";
import { list, obj } from "../lib/json";
import type { AgentRuntimeEntry, ChannelEntry, TunnelEntry } from "../lib/schemas";
import { HTTP_BASE, openExternal, openExternalWithToken, serviceAction } from "../lib/service";
import { saveSettingsDiff } from "../lib/settingsPatch";
import { Badge, Button } from "../ui/controls";
import { moved } from "../ui/dragOrder";
import { Toggle } from "../ui/Toggle";
import {
  agentDefaultProfile,
  agentName,
  channelDisplayName,
  channelState,
  defaultAgentOf,
  DIRECT,
  effectiveAgent,
  effectiveProfile,
  enabledAgents,
  FOLLOW,
  launchableProfiles,
  orderedChannelIds,
  profileLabel,
  uptimeText,
  remoteChannels,
  tunnelReason,
  TUNNEL_STATES,
  tunnelTitleProvider,
  withChannelChoice,
  withOrder,
  type AgentInfo,
  type Preferences,
  type ProfileSummary,
  type Settings,
  type Tone,
} from "./model";

const WEB_APP_URL = `${HTTP_BASE}/`;

type Selected = { kind: "channel" | "tunnel"; id: string } | null;
type Notice = { variant: "success" | "error"; message: string } | null;

const TONE_DOT: Record<Tone, string> = {
  good: "bg-emerald-500",
  warning: "bg-amber-500",
  danger: "bg-red-500",
  muted: "bg-neutral-400",
};
const TONE_BADGE: Record<Tone, string> = {
  good: "border-emerald-300 text-emerald-700",
  warning: "border-amber-300 text-amber-700",
  danger: "border-red-300 text-red-700",
  muted: "",
};

function StateBadge({ label, tone }: { label: string; tone: Tone }) {
  const { t } = useI18n();
  return (
    <Badge className={TONE_BADGE[tone]}>
      <span data-testid="state">{t(label)}</span>
    </Badge>
  );
}

function Section({ title, count, children }: { title: string; count?: number; children: ReactNode }) {
  const { t } = useI18n();
  return (
    <section className="mb-5">
      <h2 className="mb-2 text-xs font-semibold uppercase tracking-wide text-neutral-500">
        {t(title)} {count !== undefined && <span className="text-neutral-400">{count}</span>}
      </h2>
      {children}
    </section>
  );
}

function InfoRow({ label, children }: { label: string; children: ReactNode }) {
  const { t } = useI18n();
  return (
    <div className="flex gap-3 py-0.5 text-sm">
      <dt className="w-28 shrink-0 text-neutral-500">{t(label)}</dt>
      <dd className="min-w-0 break-all" data-field={label}>
        {children}
      </dd>
    </div>
  );
}

function ChannelRow({
  id,
  live,
  detail,
  selected,
  disabled,
  onSelect,
}: {
  id: string;
  live: ChannelEntry | undefined;
  detail: string;
  selected: boolean;
  disabled: boolean;
  onSelect: () => void;
}) {
  const { t } = useI18n();
  const { attributes, listeners, setNodeRef, transform, transition } = useSortable({ id, disabled });
  const label = channelDisplayName(id);
  const state = channelState(live);
  return (
    <li
      ref={setNodeRef}
      style={{ transform: CSS.Transform.toString(transform), transition }}
      data-testid="channel-row"
      data-channel={id}
      className={`flex items-center gap-2 rounded-md px-2 py-1.5 ${selected ? "bg-neutral-100" : "hover:bg-neutral-50"}`}
    >
      <button
        type="button"
        aria-label={t("Reorder {{label}}", { label })}
        disabled={disabled}
        className="cursor-grab touch-none text-neutral-400 disabled:cursor-not-allowed"
        {...attributes}
        {...listeners}
      >
        <GripVertical size={14} aria-hidden />
      </button>
      <button type="button" className="flex min-w-0 flex-1 items-center gap-2 text-left" onClick={onSelect}>
        <span className="relative">
          <Logo kind="channel" id={live?.kind ?? id} />
          <span className={`absolute -right-0.5 -bottom-0.5 h-2 w-2 rounded-full ring-1 ring-white ${TONE_DOT[state.tone]}`} />
        </span>
        <span className="min-w-0">
          <span className="block truncate text-sm font-medium">{label}</span>
          <span className="block truncate text-xs text-neutral-500" data-testid="channel-detail">
            {detail}
          </span>
        </span>
      </button>
    </li>
  );
}

function RuntimeRow({ entry }: { entry: AgentRuntimeEntry }) {
  const { t } = useI18n();
  const title = entry.agent_title ?? entry.agent_name ?? entry.cli_kind ?? "";
  const workspace = entry.workspace ? (entry.workspace.split("/").filter(Boolean).pop() ?? entry.workspace) : null;
  return (
    <li className="flex items-center gap-2 py-1 text-sm" data-testid="runtime-row">
      <Logo kind="cli" id={entry.cli_kind ?? ""} size={16} />
      <span className="shrink-0 font-medium">{title}</span>
      <span className="min-w-0 flex-1 truncate text-xs text-neutral-500" data-testid="runtime-detail">
        {entry.session_id ? entry.session_id.slice(0, 10) : t("No session yet")} · {workspace ?? t("Workspace")}
      </span>
      <Badge>{entry.busy ? t("Busy") : t("Idle")}</Badge>
    </li>
  );
}

function ChannelDetail({
  id,
  live,
  settings,
  agents,
  profiles,
  preferences,
  runtime,
  saving,
  onAction,
  onSave,
  onConfigure,
}: {
  id: string;
  live: ChannelEntry | undefined;
  settings: Settings;
  agents: AgentInfo[];
  profiles: ProfileSummary[];
  preferences: Preferences | null;
  runtime: AgentsRuntimeState;
  saving: boolean;
  onAction: (action: ChannelAction) => void;
  onSave: (agentId: string, profileId: string) => void;
  onConfigure: (pluginId: string) => void;
}) {
  const { t } = useI18n();
  const entry = remoteChannels(settings)[id];
  const [agentChoice, setAgentChoice] = useState(entry?.agent_id ?? FOLLOW);
  const [profileChoice, setProfileChoice] = useState(entry?.profile_id ?? FOLLOW);
  useEffect(() => {
    setAgentChoice(entry?.agent_id ?? FOLLOW);
    setProfileChoice(entry?.profile_id ?? FOLLOW);
  }, [id, entry?.agent_id, entry?.profile_id]);
  const { refresh: refreshRuntime } = runtime;
  useEffect(() => {
    void refreshRuntime();
  }, [id, refreshRuntime]);

  const state = channelState(live);
  const running = live?.status === "running" || live?.status === "spawning";
  const defaultAgent = defaultAgentOf(preferences, agents);
  const chosenAgent = agentChoice === FOLLOW ? defaultAgent : agentChoice;
  const offered = enabledAgents(agents, preferences);
  const profileOptions = launchableProfiles(profiles, chosenAgent, preferences);
  const currentAgent = effectiveAgent(entry, defaultAgent);
  const currentProfile = effectiveProfile(entry, preferences, currentAgent);
  const sessions = runtime.data.filter(
    (row) => row.channel_kind === id || row.attached_routes.some((route) => route.channel_kind === id),
  );
  const label = channelDisplayName(id);

  return (
    <div data-testid="channel-detail-pane">
      <div className="mb-4 flex items-center gap-3">
        <Logo kind="channel" id={live?.kind ?? id} size={32} />
        <div className="min-w-0">
          <div className="flex items-center gap-2">
            <h2 className="text-base font-semibold">{label}</h2>
            <StateBadge {...state} />
          </div>
          <div className="text-xs text-neutral-500" data-testid="channel-version">
            {live?.version ? `v${live.version}` : t("Plugin status")}
          </div>
        </div>
        <span className="flex-1" />
        <Button onClick={() => onConfigure(live?.kind ?? id)}>
          <Settings2 size={14} aria-hidden />
          {t("Configure")}
        </Button>
        <span className="text-sm text-neutral-600">{running ? t("Enabled") : t("Disabled")}</span>
        <Toggle checked={running} label={t("Enabled")} tooltip={false} onChange={(on) => onAction(on ? "start" : "stop")} />
      </div>

      <Section title="Agent configuration">
        <div className="rounded-lg border border-neutral-200 p-3">
          <div className="grid gap-3 sm:grid-cols-2">
            <label className="text-sm">
              <span className="mb-1 block text-neutral-500">{t("Agent")}</span>
              <select
                className="w-full rounded border border-neutral-300 px-2 py-1"
                value={agentChoice}
                onChange={(event) => {
                  setAgentChoice(event.target.value);
                  setProfileChoice(FOLLOW);
                }}
              >
                <option value={FOLLOW}>{t("Follow app default")}</option>
                {offered.map((agent) => (
                  <option key={agent.id} value={agent.id}>
                    {agent.display_name ?? agent.id}
                  </option>
                ))}
              </select>
            </label>
            <label className="text-sm">
              <span className="mb-1 block text-neutral-500">{t("Profile")}</span>
              <select
                className="w-full rounded border border-neutral-300 px-2 py-1"
                value={profileChoice}
                onChange={(event) => setProfileChoice(event.target.value)}
              >
                <option value={FOLLOW}>{t("Follow agent default")}</option>
                <option value={DIRECT}>{t("Direct")}</option>
                {profileOptions.map((profile) => (
                  <option key={profile.id} value={profile.id}>
                    {profile.label ?? profile.id}
                  </option>
                ))}
              </select>
            </label>
          </div>
          <div className="mt-3 flex items-center gap-2">
            <span className="text-sm text-neutral-500">{t("Plugin directory")}</span>
            <span className="truncate font-mono text-xs">{live?.plugin_dir ?? t("Unavailable")}</span>
            <span className="flex-1" />
            <Button onClick={() => onAction("restart")}>{t("Restart")}</Button>
            <Button variant="primary" disabled={saving} onClick={() => onSave(agentChoice, profileChoice)}>
              {saving ? t("Saving…") : t("Save")}
            </Button>
          </div>
        </div>
      </Section>

      <Section title="Current setting">
        <dl>
          <InfoRow label="Agent">{currentAgent}</InfoRow>
          <InfoRow label="Profile">{currentProfile}</InfoRow>
          {live?.reason && (
            <InfoRow label="Reason">
              <span className="text-red-600">{live.reason}</span>
            </InfoRow>
          )}
        </dl>
      </Section>

      <section data-testid="active-sessions">
        <div className="mb-2 flex items-center gap-2">
          <h2 className="text-xs font-semibold uppercase tracking-wide text-neutral-500">{t("Active sessions")}</h2>
          <Button variant="ghost" aria-label={t("Refresh")} title={t("Refresh")} onClick={() => void runtime.refresh()}>
            <RefreshCw size={13} aria-hidden />
          </Button>
        </div>
        {!runtime.everLoaded && !runtime.error ? (
          <div className="text-sm text-neutral-500">{t("Loading…")}</div>
        ) : sessions.length === 0 && runtime.error ? (
          <div className="text-sm text-red-600">{runtime.error}</div>
        ) : sessions.length === 0 ? (
          <div className="text-sm text-neutral-500">{t("No active agent session for this channel.")}</div>
        ) : (
          <ul>
            {sessions.map((row) => (
              <RuntimeRow key={row.thread_id} entry={row} />
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}

function TunnelDetail({ entry, onKill }: { entry: TunnelEntry; onKill: (provider: string) => void }) {
  const { t, say } = useI18n();
  const state = TUNNEL_STATES[entry.status.state];
  const reason = tunnelReason(entry);
  const reasonText = reason ? (reason.translated ? t(reason.text) : reason.text) : null;
  const status = entry.status;
  const canStop = status.state === "running" || status.state === "awaiting_approval";
  return (
    <div data-testid="tunnel-detail-pane">
      <div className="mb-4 flex items-center gap-3">
        <Logo kind="tunnel" id={entry.provider} size={32} />
        <div className="min-w-0">
          <div className="flex items-center gap-2">
            <h2 className="text-base font-semibold">
              {t("{{provider}} tunnel", { provider: tunnelTitleProvider(entry.provider) })}
            </h2>
            <StateBadge {...state} />
          </div>
          <div className="truncate text-xs text-neutral-500">{entry.url ?? reasonText ?? t("No public URL")}</div>
        </div>
        <span className="flex-1" />
        {status.state === "awaiting_approval" && (
          <Button variant="primary" onClick={() => void openExternal(status.url)}>
            {t("Enable Funnel")}
          </Button>
        )}
        {entry.url && (
          <Button onClick={() => void openExternalWithToken(entry.url ?? "")}>
            <ExternalLink size={14} aria-hidden />
            {t("Open")}
          </Button>
        )}
        {canStop && <Button onClick={() => onKill(entry.provider)}>{t("Stop")}</Button>}
      </div>
      <Section title="Tunnel information">
        <dl>
          <InfoRow label="Provider">{entry.provider}</InfoRow>
          <InfoRow label="Status">{t(state.label)}</InfoRow>
          <InfoRow label="Public URL">{entry.url ?? t("Unavailable")}</InfoRow>
          <InfoRow label="Uptime">{say(uptimeText(entry.uptime_secs))}</InfoRow>
          {reasonText && (
            <InfoRow label="Reason">
              <span className="text-red-600">{reasonText}</span>
            </InfoRow>
          )}
        </dl>
      </Section>
    </div>
  );
}

type DefaultForm = { agentId: string; profileId: string };

function formFrom(preferences: Preferences | null, agents: AgentInfo[]): DefaultForm {
  return { agentId: defaultAgentOf(preferences, agents), profileId: preferences?.defaultProfileId || DIRECT };
}

function DefaultAgentMenu({
  form,
  setForm,
  agents,
  profiles,
  preferences,
  saving,
  onSave,
}: {
  form: DefaultForm;
  setForm: (form: DefaultForm) => void;
  agents: AgentInfo[];
  profiles: ProfileSummary[];
  preferences: Preferences | null;
  saving: boolean;
  onSave: () => void;
}) {
  const { t } = useI18n();
  const offered = enabledAgents(agents, preferences);
  const profileOptions = launchableProfiles(profiles, form.agentId, preferences);
  return (
    <Popover.Root>
      <Popover.Trigger asChild>
        <Button aria-label={t("Default agent")} title={t("Default agent")} data-testid="default-agent">
          <Logo kind="cli" id={form.agentId} size={16} />
          <span>
            {agentName(agents, form.agentId)} · {t(profileLabel(profiles, form.profileId))}
          </span>
          <ChevronDown size={13} aria-hidden />
        </Button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          align="end"
          sideOffset={4}
          className="z-50 w-64 rounded-md border border-neutral-200 bg-white p-3 text-sm shadow-lg"
        >
          <fieldset className="mb-3">
            <legend className="mb-1 text-xs font-semibold text-neutral-500">{t("Default agent")}</legend>
            {offered.map((agent) => (
              <label key={agent.id} className="flex items-center gap-2 py-0.5">
                <input
                  type="radio"
                  name="default-agent"
                  checked={form.agentId === agent.id}
                  onChange={() =>
                    setForm({ agentId: agent.id, profileId: agentDefaultProfile(preferences, agent.id) ?? DIRECT })
                  }
                />
                {agent.display_name ?? agent.id}
              </label>
            ))}
          </fieldset>
          <fieldset className="mb-3">
            <legend className="mb-1 text-xs font-semibold text-neutral-500">{t("Profile")}</legend>
            {[{ id: DIRECT, label: t("Direct") }, ...profileOptions.map((p) => ({ id: p.id, label: p.label ?? p.id }))].map(
              (option) => (
                <label key={option.id} className="flex items-center gap-2 py-0.5">
                  <input
                    type="radio"
                    name="default-profile"
                    checked={form.profileId === option.id}
                    onChange={() => setForm({ ...form, profileId: option.id })}
                  />
                  {option.label}
                </label>
              ),
            )}
          </fieldset>
          <Button variant="primary" className="w-full justify-center" disabled={saving} onClick={onSave}>
            {saving ? t("Saving…") : t("Save")}
          </Button>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

export default function RemoteDashboard({
  channels,
  tunnels,
  agents: runtime,
  onConfigureChannel,
  onDefaultsChanged,
}: {
  channels: ChannelsState;
  tunnels: TunnelsState;
  agents: AgentsRuntimeState;
  onConfigureChannel: (pluginId: string) => void;
  onDefaultsChanged: () => void;
}) {
  const { t } = useI18n();
  const [settings, setSettings] = useState<Settings>({});
  const lastSaved = useRef<Settings>({});
  const saveChain = useRef<Promise<unknown>>(Promise.resolve());
  const [agentList, setAgentList] = useState<AgentInfo[]>([]);
  const [profiles, setProfiles] = useState<ProfileSummary[]>([]);
  const [preferences, setPreferences] = useState<Preferences | null>(null);
  const [selected, setSelected] = useState<Selected>(null);
  const [form, setForm] = useState<DefaultForm>({ agentId: "codex", profileId: DIRECT });
  const [loading, setLoading] = useState(true);
  const [savingChannel, setSavingChannel] = useState(false);
  const [savingDefault, setSavingDefault] = useState(false);
  const [notice, setNotice] = useState<Notice>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    void (async () => {
      try {
        const [document, agentsAnswer, profilesAnswer, prefs] = await Promise.all([
          commands.getSettings(),
          commands.listAgents(),
          commands.profilesList(),
          commands.launcherGetPreferences(),
        ]);
        if (!alive.current) return;
        const listed = list<AgentInfo>(agentsAnswer);
        const prefsRecord = prefs as Preferences;
        const loaded = obj(document);
        lastSaved.current = loaded;
        setSettings(loaded);
        setAgentList(listed);
        setProfiles(list<ProfileSummary>(profilesAnswer));
        setPreferences(prefsRecord);
        setForm(formFrom(prefsRecord, listed));
      } catch (error) {
        if (alive.current) setNotice({ variant: "error", message: errorText(error) });
      } finally {
        if (alive.current) setLoading(false);
      }
    })();
    return () => {
      alive.current = false;
    };
  }, []);

  // Each save goes after the one before it, as the difference from what was
  // last saved.
  const save = useCallback((next: Settings): Promise<boolean> => {
    setSettings(next);
    const run = saveChain.current.then(async () => {
      try {
        const answer = await saveSettingsDiff(lastSaved.current, next);
        lastSaved.current = answer.settings;
        if (alive.current) setSettings((shown) => (shown === next ? answer.settings : shown));
        return true;
      } catch (error) {
        if (alive.current) setNotice({ variant: "error", message: errorText(error) });
        return false;
      }
    });
    saveChain.current = run;
    return run;
  }, []);

  const ids = useMemo(() => orderedChannelIds(settings, channels.data), [settings, channels.data]);
  const liveById = useMemo(() => new Map(channels.data.map((entry) => [entry.instance_id, entry])), [channels.data]);
  const entries = remoteChannels(settings);
  const defaultAgent = defaultAgentOf(preferences, agentList);

  useEffect(() => {
    if (selected) {
      const stillThere =
        selected.kind === "channel" ? ids.includes(selected.id) : tunnels.data.some((e) => e.provider === selected.id);
      if (stillThere) return;
    }
    if (ids[0] !== undefined) setSelected({ kind: "channel", id: ids[0] });
    else if (tunnels.data[0]) setSelected({ kind: "tunnel", id: tunnels.data[0].provider });
    else if (selected) setSelected(null);
  }, [ids, tunnels.data, selected]);

  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: 4 } }),
    useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }),
  );
  const onDragEnd = (event: DragEndEvent) => {
    const next = moved(ids, event);
    if (next) void save(withOrder(settings, next));
  };

  const saveChannel = async (id: string, agentId: string, profileId: string) => {
    setSavingChannel(true);
    try {
      if (!(await save(withChannelChoice(settings, id, agentId, profileId)))) return;
      await serviceAction("/api/settings/reload", "POST");
      if (alive.current) setNotice({ variant: "success", message: "Remote defaults saved." });
    } catch (error) {
      if (alive.current) setNotice({ variant: "error", message: errorText(error) });
    } finally {
      if (alive.current) setSavingChannel(false);
    }
  };

  const saveDefault = async () => {
    setSavingDefault(true);
    try {
      await commands.launcherSetDefault(form.agentId, form.profileId === DIRECT ? null : form.profileId);
      const prefs = (await commands.launcherGetPreferences()) as Preferences;
      if (!alive.current) return;
      setPreferences(prefs);
      setForm(formFrom(prefs, agentList));
      onDefaultsChanged();
      setNotice({ variant: "success", message: "Default agent saved." });
    } catch (error) {
      if (alive.current) setNotice({ variant: "error", message: errorText(error) });
    } finally {
      if (alive.current) setSavingDefault(false);
    }
  };

  // A lever that fails says so under the header.
  const guarded = async (action: () => Promise<void>) => {
    try {
      await action();
    } catch (error) {
      if (alive.current) setNotice({ variant: "error", message: errorText(error) });
    }
  };

  const channelDetail = (id: string) => {
    const entry = entries[id];
    const agent = effectiveAgent(entry, defaultAgent);
    const profile = entry?.profile_id ?? agentDefaultProfile(preferences, agent);
    return `${agentName(agentList, agent)} · ${t(profileLabel(profiles, profile))}`;
  };

  const selectedTunnel = selected?.kind === "tunnel" ? tunnels.data.find((e) => e.provider === selected.id) : undefined;

  return (
    <div className="flex h-full flex-col">
      <div className="flex items-center gap-3 border-b border-neutral-200 px-6 py-3">
        <div>
          <h1 className="text-lg font-semibold">{t("Remote Access")}</h1>
          <div className="text-sm text-neutral-500">{t("Configure messaging apps and remote access.")}</div>
        </div>
        <span className="flex-1" />
        <DefaultAgentMenu
          form={form}
          setForm={setForm}
          agents={agentList}
          profiles={profiles}
          preferences={preferences}
          saving={savingDefault}
          onSave={() => void saveDefault()}
        />
        <Button title={t("Open Web App")} onClick={() => void openExternalWithToken(WEB_APP_URL)}>
          <ExternalLink size={14} aria-hidden />
          {t("Web App")}
        </Button>
      </div>
      {notice && (
        <div
          role={notice.variant === "error" ? "alert" : "status"}
          data-testid="notice"
          className={`px-6 py-1.5 text-sm ${notice.variant === "error" ? "bg-red-50 text-red-700" : "bg-emerald-50 text-emerald-700"}`}
        >
          {notice.variant === "success" ? t(notice.message) : notice.message}
        </div>
      )}
      {loading ? (
        <div className="p-6 text-sm text-neutral-500">{t("Loading…")}</div>
      ) : (
        <div className="flex min-h-0 flex-1">
          <aside className="w-72 shrink-0 overflow-auto border-r border-neutral-200 p-4">
            <Section title="Messaging apps" count={ids.length}>
              {ids.length === 0 ? (
                <div className="text-sm text-neutral-500">{t("No messaging apps enabled")}</div>
              ) : (
                <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
                  <SortableContext items={ids} strategy={verticalListSortingStrategy}>
                    <ul data-testid="channel-list">
                      {ids.map((id) => (
                        <ChannelRow
                          key={id}
                          id={id}
                          live={liveById.get(id)}
                          detail={channelDetail(id)}
                          selected={selected?.kind === "channel" && selected.id === id}
                          disabled={loading}
                          onSelect={() => setSelected({ kind: "channel", id })}
                        />
                      ))}
                    </ul>
                  </SortableContext>
                </DndContext>
              )}
            </Section>
            <Section title="Remote access" count={tunnels.data.length}>
              {tunnels.data.length === 0 ? (
                <div className="text-sm text-neutral-500">{t("No tunnel running")}</div>
              ) : (
                <ul>
                  {tunnels.data.map((entry) => {
                    const reason = tunnelReason(entry);
                    const state = TUNNEL_STATES[entry.status.state];
                    const active = selected?.kind === "tunnel" && selected.id === entry.provider;
                    return (
                      <li key={entry.provider} data-testid="tunnel-row" data-provider={entry.provider}>
                        <button
                          type="button"
                          onClick={() => setSelected({ kind: "tunnel", id: entry.provider })}
                          className={`flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left ${active ? "bg-neutral-100" : "hover:bg-neutral-50"}`}
                        >
                          <span className="relative">
                            <Logo kind="tunnel" id={entry.provider} />
                            <span
                              className={`absolute -right-0.5 -bottom-0.5 h-2 w-2 rounded-full ring-1 ring-white ${TONE_DOT[state.tone]}`}
                            />
                          </span>
                          <span className="min-w-0">
                            <span className="block truncate text-sm font-medium">
                              {t("{{provider}} tunnel", { provider: tunnelTitleProvider(entry.provider) })}
                            </span>
                            <span className="block truncate text-xs text-neutral-500">
                              {entry.url ?? (reason ? (reason.translated ? t(reason.text) : reason.text) : "")}
                            </span>
                          </span>
                        </button>
                      </li>
                    );
                  })}
                </ul>
              )}
            </Section>
          </aside>
          <main className="min-w-0 flex-1 overflow-auto p-6">
            {selected?.kind === "channel" ? (
              <ChannelDetail
                id={selected.id}
                live={liveById.get(selected.id)}
                settings={settings}
                agents={agentList}
                profiles={profiles}
                preferences={preferences}
                runtime={runtime}
                saving={savingChannel}
                onAction={(action) => void guarded(() => channels.act(selected.id, action))}
                onSave={(agentId, profileId) => void saveChannel(selected.id, agentId, profileId)}
                onConfigure={onConfigureChannel}
              />
            ) : selectedTunnel ? (
              <TunnelDetail entry={selectedTunnel} onKill={(provider) => void guarded(() => tunnels.kill(provider))} />
            ) : (
              <div className="text-sm text-neutral-500">{t("Select a remote entry.")}</div>
            )}
          </main>
        </div>
      )}
    </div>
  );
}
