import { useCallback, useEffect, useRef, useState } from "react";
import { z } from "zod";
import { errorText } from "./errorText";
import {
  agentRuntimeEntrySchema,
  channelEntrySchema,
  tunnelEntrySchema,
  type AgentRuntimeEntry,
  type ChannelEntry,
  type TunnelEntry,
} from "./schemas";
import { serviceAction, serviceRequest, socketUrl } from "./service";

export const POLL_INTERVAL_MS = 5_000;
export const RECONNECT_DELAY_MS = 3_000;
export const REREAD_INTERVAL_MS = 15_000;

// What a list says when its read fails: for the page's own request that
// reached no service (a fetch TypeError, "Failed to fetch" in Chromium), that
// the service is not answering and that the window keeps asking; else the
// service's own answer.
export const SERVICE_NOT_ANSWERING = "The Hollowmere service is not answering. The window asks again every {{seconds}} s.";

export function readFailureText(error: unknown): string {
  if (error instanceof TypeError) return SERVICE_NOT_ANSWERING;
  return errorText(error, "fetch failed");
}

export type LiveListState<T> = {
  data: T[];
  error: string | null;
  loading: boolean;
  connected: boolean;
  everLoaded: boolean;
};

export type LiveList<T> = LiveListState<T> & { refresh: () => Promise<void> };

// A list the service pushes whole over a socket; while the socket is down the
// list is read every 5 s and a reconnect tried every 3 s, and while it is up
// the list is still re-read every 15 s.
export function useLiveList<S extends z.ZodType>(
  listPath: string,
  socketPath: string,
  itemSchema: S,
): LiveList<z.output<S>> {
  type T = z.output<S>;
  const [state, setState] = useState<LiveListState<T>>({
    data: [],
    error: null,
    loading: true,
    connected: false,
    everLoaded: false,
  });
  const alive = useRef(true);
  const socket = useRef<WebSocket | null>(null);
  const pollTimer = useRef<ReturnType<typeof setInterval> | null>(null);
  const rereadTimer = useRef<ReturnType<typeof setInterval> | null>(null);
  const reconnectTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const listSchema = useRef(z.array(itemSchema));

  const refresh = useCallback(async () => {
    try {
      const response = await serviceRequest(listPath);
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      const data = listSchema.current.parse(await response.json());
      if (!alive.current) return;
      setState((s) => ({ ...s, data, error: null, loading: false, everLoaded: true }));
    } catch (error) {
      if (!alive.current) return;
      setState((s) => ({ ...s, error: readFailureText(error), loading: false }));
    }
  }, [listPath]);

  useEffect(() => {
    alive.current = true;
    const stopPolling = () => {
      if (pollTimer.current !== null) clearInterval(pollTimer.current);
      pollTimer.current = null;
    };
    const stopRereading = () => {
      if (rereadTimer.current !== null) clearInterval(rereadTimer.current);
      rereadTimer.current = null;
    };
    const startPolling = () => {
      if (pollTimer.current !== null) return;
      void refresh();
      pollTimer.current = setInterval(() => void refresh(), POLL_INTERVAL_MS);
    };
    const busy = () =>
      socket.current !== null &&
      (socket.current.readyState === WebSocket.OPEN || socket.current.readyState === WebSocket.CONNECTING);

    const connect = async () => {
      if (!alive.current || busy()) return;
      const url = await socketUrl(socketPath);
      if (!alive.current || busy()) return;
      const ws = new WebSocket(url);
      socket.current = ws;
      ws.onopen = () => {
        if (socket.current !== ws) return;
        setState((s) => ({ ...s, connected: true, error: null }));
        stopPolling();
        void refresh();
        stopRereading();
        rereadTimer.current = setInterval(() => void refresh(), REREAD_INTERVAL_MS);
      };
      ws.onmessage = (event: MessageEvent) => {
        if (socket.current !== ws) return;
        try {
          const data = listSchema.current.parse(JSON.parse(String(event.data)));
          setState((s) => ({ ...s, data, error: null, loading: false, everLoaded: true }));
        } catch (error) {
          console.error(`[${socketPath}] bad frame:`, error);
        }
      };
      // The close that follows an error drives the recovery.
      ws.onerror = () => {};
      ws.onclose = () => {
        if (socket.current !== ws) return;
        stopRereading();
        socket.current = null;
        setState((s) => ({ ...s, connected: false }));
        startPolling();
        if (reconnectTimer.current !== null) clearTimeout(reconnectTimer.current);
        reconnectTimer.current = setTimeout(() => {
          reconnectTimer.current = null;
          void connect();
        }, RECONNECT_DELAY_MS);
      };
    };

    void connect();
    return () => {
      alive.current = false;
      stopPolling();
      stopRereading();
      if (reconnectTimer.current !== null) clearTimeout(reconnectTimer.current);
      reconnectTimer.current = null;
      const ws = socket.current;
      socket.current = null;
      if (ws) {
        ws.onclose = null;
        ws.close();
      }
    };
  }, [refresh, socketPath]);

  return { ...state, refresh };
}

export type ChannelAction = "start" | "stop" | "restart";
export type ChannelsState = LiveList<ChannelEntry> & { act: (kind: string, action: ChannelAction) => Promise<void> };
export type TunnelsState = LiveList<TunnelEntry> & { kill: (provider: string) => Promise<void> };
export type AgentsRuntimeState = LiveList<AgentRuntimeEntry>;

export function useChannelsState(): ChannelsState {
  const list = useLiveList("/api/channels", "/ws/channels", channelEntrySchema);
  const { connected, refresh } = list;
  const run = useCallback(
    async (kind: string, action: ChannelAction) => {
      try {
        await serviceAction(`/api/channels/${encodeURIComponent(kind)}/${action}`, "POST");
        if (!connected) await refresh();
      } catch (error) {
        console.error(`[useChannelsState] ${action} ${kind} failed:`, error);
        throw error;
      }
    },
    [connected, refresh],
  );
  return { ...list, act: run };
}

export function useTunnelsState(): TunnelsState {
  const list = useLiveList("/api/tunnels", "/ws/tunnels", tunnelEntrySchema);
  const { connected, refresh } = list;
  const kill = useCallback(
    async (provider: string) => {
      try {
        await serviceAction(`/api/tunnels/${encodeURIComponent(provider)}`, "DELETE");
        if (!connected) await refresh();
      } catch (error) {
        console.error(`[useTunnelsState] kill ${provider} failed:`, error);
        throw error;
      }
    },
    [connected, refresh],
  );
  return { ...list, kill };
}

export function useAgentsRuntimeState(): AgentsRuntimeState {
  return useLiveList("/api/agents/runtime", "/ws/agents/runtime", agentRuntimeEntrySchema);
}
