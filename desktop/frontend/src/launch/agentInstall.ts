import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, listen } from "../lib/bridge";
import { commands } from "../lib/commands";
import { errorText } from "../lib/errorText";
import { agentInstallChoices, newRunId, readProgress } from "../onboarding/model";
import type { Agent, Preferences, Resolution } from "./types";

// One agent's install from the Launch page: the wizard's own installer run
// with that agent alone, so that its progress, reports and refusals are the
// wizard's.
export type AgentInstall = { running: boolean; message?: string; failed?: boolean };

// An agent the rail can install: a command-line agent of the catalog (the
// built-in agent and desktop apps are never installed from here) with no
// path of its own saved and none found.
export function installable(agent: Agent, prefs: Preferences | null, resolution: Resolution | undefined): boolean {
  if (agent.built_in || agent.direct_only) return false;
  if (prefs?.agentPreferences?.[agent.id]?.executable?.path) return false;
  return resolution !== undefined && !resolution.selected?.path;
}

export function useAgentInstalls(agents: Agent[], refresh: number) {
  const [found, setFound] = useState<Record<string, Resolution>>({});
  const [installs, setInstalls] = useState<Record<string, AgentInstall>>({});
  const [round, setRound] = useState(0);
  const stops = useRef(new Set<() => void>());
  const ids = agents
    .filter((a) => !a.built_in && !a.direct_only)
    .map((a) => a.id)
    .join("\n");

  useEffect(
    () => () => {
      for (const stop of stops.current) stop();
      stops.current.clear();
    },
    [],
  );

  useEffect(() => {
    let live = true;
    for (const id of ids ? ids.split("\n") : []) {
      commands.launcherAgentExecutableResolution(id, false).then(
        (answer) => live && setFound((old) => ({ ...old, [id]: (answer ?? {}) as Resolution })),
        () => undefined,
      );
    }
    return () => {
      live = false;
    };
  }, [ids, refresh, round]);

  const install = useCallback(async (agentId: string) => {
    const id = newRunId();
    const item = `agents.${agentId}.cli`;
    const put = (state: AgentInstall) => setInstalls((old) => ({ ...old, [agentId]: state }));
    // Each run's own listeners: a second run the installer refuses leaves
    // the first one's in place.
    const mine: (() => void)[] = [];
    const end = (state: AgentInstall) => {
      for (const stop of mine.splice(0)) {
        stop();
        stops.current.delete(stop);
      }
      put(state);
      setRound((r) => r + 1);
    };
    put({ running: true });
    let last: string | undefined;
    let itemFailed = false;
    mine.push(
      listen("dadudari-progress", (message) => {
        const progress = readProgress(message.payload);
        if (!progress || progress.runId !== id || progress.id !== item) return;
        last = progress.message ?? last;
        itemFailed = progress.status === "error" || progress.status === "blocked";
        put({ running: true, message: last });
      }),
      listen("dadudari-complete", (message) => {
        const payload = message.payload as { runId?: unknown; status?: unknown } | null;
        if (payload?.runId !== id) return;
        const failed = itemFailed || payload.status !== "complete";
        end(failed ? { running: false, failed: true, message: last ?? "Install failed" } : { running: false });
      }),
    );
    for (const stop of mine) stops.current.add(stop);
    try {
      const settings = await commands.getSettings();
      await invoke("start_dadudari_install", {
        settingsPatch: [],
        choices: agentInstallChoices(settings ?? {}, agentId),
        runId: id,
        skippedItemIds: [],
      });
    } catch (error) {
      end({ running: false, failed: true, message: errorText(error) });
    }
  }, []);

  return { found, installs, install };
}
