import { useI18n } from "../lib/i18n";
import type { AgentsRuntimeState, ChannelsState, TunnelsState } from "../lib/liveList";

// The Remote page's stand-in: the three live lists as they stand.
export default function RemoteDashboard({
  channels,
  tunnels,
  agents,
}: {
  channels: ChannelsState;
  tunnels: TunnelsState;
  agents: AgentsRuntimeState;
  onConfigureChannel: (pluginId: string) => void;
  onDefaultsChanged: () => void;
}) {
  const { t } = useI18n();
  const visibleChannels = channels.data.filter((entry) => entry.instance_id !== "web");
  return (
    <div className="grid gap-6 p-6 md:grid-cols-3">
      <section data-testid="live-channels">
        <h2 className="mb-2 text-sm font-semibold">
          {t("Messaging apps")} <span className="text-neutral-500">{visibleChannels.length}</span>
        </h2>
        <ul className="space-y-1 text-sm">
          {visibleChannels.map((entry) => (
            <li key={entry.instance_id}>
              {entry.instance_id} · {entry.status}
            </li>
          ))}
        </ul>
      </section>
      <section data-testid="live-tunnels">
        <h2 className="mb-2 text-sm font-semibold">
          {t("Remote access")} <span className="text-neutral-500">{tunnels.data.length}</span>
        </h2>
        {tunnels.data.length === 0 && <div className="text-sm text-neutral-500">{t("No tunnel running")}</div>}
        <ul className="space-y-1 text-sm">
          {tunnels.data.map((entry) => (
            <li key={entry.provider}>
              {entry.provider} · {entry.url ?? entry.status.state}
            </li>
          ))}
        </ul>
      </section>
      <section data-testid="live-agents">
        <h2 className="mb-2 text-sm font-semibold">
          {t("Active sessions")} <span className="text-neutral-500">{agents.data.length}</span>
        </h2>
        <ul className="space-y-1 text-sm">
          {agents.data.map((entry) => (
            <li key={entry.thread_id}>
              {entry.agent_title ?? entry.agent_name ?? entry.cli_kind ?? entry.thread_id} ·{" "}
              {entry.busy ? t("Busy") : t("Idle")}
            </li>
          ))}
        </ul>
      </section>
    </div>
  );
}
