import { Settings as SettingsIcon } from "lucide-react";
import { Tabs, Tooltip } from "radix-ui";
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { commands, type LauncherPreferences } from "../lib/commands";
import { useI18n } from "../lib/i18n";
import { POLL_INTERVAL_MS, useAgentsRuntimeState, useChannelsState, useTunnelsState } from "../lib/liveList";
import { Button } from "../ui/controls";
import { Header } from "./Header";
import { Splash } from "./Splash";
import type { SettingsTarget } from "../settings/target";

const LaunchPage = lazy(() => import("../launch/index"));
const RemoteDashboard = lazy(() => import("../remote/RemoteDashboard"));
const Previews = lazy(() => import("../previews/Previews"));
const LocalApiWorkbench = lazy(() => import("../localApi/LocalApiWorkbench"));
const Usage = lazy(() => import("../usage/Usage"));
const SettingsDialog = lazy(() => import("../settings/index"));

export const START_RETRY_MS = 2_000;
export const START_LIMIT_MS = 30_000;

type Tab = "launch" | "remote" | "previews" | "localApi" | "usage";
const TABS: { id: Tab; label: string }[] = [
  { id: "launch", label: "Launch" },
  { id: "remote", label: "Remote" },
  { id: "previews", label: "Previews" },
  { id: "localApi", label: "Local API" },
  { id: "usage", label: "Usage" },
];

export function MainView() {
  const { t } = useI18n();
  const channels = useChannelsState();
  const tunnels = useTunnelsState();
  const agents = useAgentsRuntimeState();
  const [preferences, setPreferences] = useState<LauncherPreferences | null>(null);
  const [preferencesLoaded, setPreferencesLoaded] = useState(false);
  const [tab, setTab] = useState<Tab>("launch");
  const [loadedOnce, setLoadedOnce] = useState(false);
  const [failed, setFailed] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const [refreshCounter, setRefreshCounter] = useState(0);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsTarget, setSettingsTarget] = useState<SettingsTarget | null>(null);
  const alive = useRef(true);

  const loadPreferences = useCallback(async () => {
    try {
      const answer = await commands.launcherGetPreferences();
      if (alive.current) setPreferences(answer);
    } catch {
      // Not having them yet still opens the Launch tab.
    } finally {
      if (alive.current) setPreferencesLoaded(true);
    }
  }, []);

  const { refresh: refreshChannels } = channels;
  const { refresh: refreshTunnels } = tunnels;
  const { refresh: refreshAgents } = agents;
  const refreshAll = useCallback(() => {
    void refreshChannels();
    void refreshTunnels();
    void refreshAgents();
    void loadPreferences();
  }, [refreshChannels, refreshTunnels, refreshAgents, loadPreferences]);

  useEffect(() => {
    alive.current = true;
    void loadPreferences();
    return () => {
      alive.current = false;
    };
  }, [loadPreferences]);

  const anyLoaded = channels.everLoaded || tunnels.everLoaded || agents.everLoaded;
  useEffect(() => {
    if (anyLoaded) setLoadedOnce(true);
  }, [anyLoaded]);

  const firstError = channels.error || tunnels.error || agents.error || null;
  const retrying = !loadedOnce && firstError !== null;
  useEffect(() => {
    if (!retrying) return;
    const timer = setInterval(refreshAll, START_RETRY_MS);
    return () => clearInterval(timer);
  }, [retrying, refreshAll]);

  useEffect(() => {
    if (loadedOnce) return;
    const timer = setTimeout(() => setFailed(true), START_LIMIT_MS);
    return () => clearTimeout(timer);
  }, [loadedOnce, attempt]);

  const servicesRestarted = useCallback(() => {
    refreshAll();
    setRefreshCounter((n) => n + 1);
  }, [refreshAll]);

  const openSettings = useCallback((target: Omit<SettingsTarget, "nonce"> | null) => {
    setSettingsTarget(target ? { ...target, nonce: Date.now() + Math.random() } : null);
    setSettingsOpen(true);
  }, []);
  const closeSettings = useCallback(() => {
    setSettingsOpen(false);
    setSettingsTarget(null);
  }, []);

  if (!loadedOnce) {
    if (failed) {
      return (
        <div className="flex h-full flex-col items-center justify-center gap-3">
          <div className="text-lg font-medium text-neutral-800">{t("Server failed to start")}</div>
          {firstError && <div className="max-w-xl text-center text-sm text-red-600">{firstError}</div>}
          <Button
            variant="primary"
            onClick={() => {
              setFailed(false);
              setAttempt((n) => n + 1);
              refreshAll();
            }}
          >
            {t("Retry")}
          </Button>
        </div>
      );
    }
    return <Splash />;
  }

  const selectTab = (next: string) => {
    if (next === "launch" && !preferencesLoaded) return;
    setTab(next as Tab);
  };

  return (
    <Tooltip.Provider delayDuration={300}>
      <Tabs.Root value={tab} onValueChange={selectTab} className="flex h-full flex-col">
        <Header
          tabs={
            <Tabs.List className="flex gap-1 rounded-lg bg-neutral-100 p-0.5" aria-label={t("Main")}>
              {TABS.map(({ id, label }) => {
                const disabled = id === "launch" && !preferencesLoaded;
                const trigger = (
                  <Tabs.Trigger
                    key={id}
                    value={id}
                    disabled={disabled}
                    className="rounded-md px-3 py-1 text-sm text-neutral-600 data-[disabled]:opacity-50 data-[state=active]:bg-white data-[state=active]:text-neutral-900 data-[state=active]:shadow-sm"
                  >
                    {t(label)}
                  </Tabs.Trigger>
                );
                if (!disabled) return trigger;
                return (
                  <Tooltip.Root key={id}>
                    <Tooltip.Trigger asChild>
                      <span tabIndex={0}>{trigger}</span>
                    </Tooltip.Trigger>
                    <Tooltip.Portal>
                      <Tooltip.Content className="rounded bg-neutral-800 px-2 py-1 text-xs text-white" sideOffset={4}>
                        {t("Loading launch settings")}
                      </Tooltip.Content>
                    </Tooltip.Portal>
                  </Tooltip.Root>
                );
              })}
            </Tabs.List>
          }
          settingsButton={
            <Button
              variant={settingsOpen ? "primary" : "ghost"}
              onClick={() => openSettings(null)}
              aria-pressed={settingsOpen}
            >
              <SettingsIcon size={15} aria-hidden />
              {t("Settings")}
            </Button>
          }
          onPluginUpdates={() => openSettings({ tab: "plugins", statusFilter: "updates" })}
        />
        {firstError && (
          <div role="alert" className="border-b border-red-200 bg-red-50 px-4 py-1.5 text-sm text-red-700" data-testid="service-strip">
            {t(firstError, { seconds: POLL_INTERVAL_MS / 1000 })}
          </div>
        )}
        <div className="min-h-0 flex-1 overflow-auto">
          <Suspense fallback={null}>
            <Tabs.Content value="launch" className="h-full">
              {tab === "launch" && <LaunchPage refreshCounter={refreshCounter} preferences={preferences} />}
            </Tabs.Content>
            <Tabs.Content value="remote" className="h-full">
              {tab === "remote" && (
                <RemoteDashboard
                  channels={channels}
                  tunnels={tunnels}
                  agents={agents}
                  onConfigureChannel={(pluginId) => openSettings({ tab: "im", pluginId })}
                  onDefaultsChanged={servicesRestarted}
                />
              )}
            </Tabs.Content>
            <Tabs.Content value="previews" className="h-full">
              {tab === "previews" && <Previews />}
            </Tabs.Content>
            <Tabs.Content value="localApi" className="h-full">
              {tab === "localApi" && <LocalApiWorkbench refreshCounter={refreshCounter} />}
            </Tabs.Content>
            <Tabs.Content value="usage" className="h-full">
              {tab === "usage" && <Usage />}
            </Tabs.Content>
          </Suspense>
        </div>
      </Tabs.Root>
      {settingsOpen && (
        <Suspense fallback={null}>
          <SettingsDialog target={settingsTarget} onClose={closeSettings} onServicesRestarted={servicesRestarted} />
        </Suspense>
      )}
    </Tooltip.Provider>
  );
}
