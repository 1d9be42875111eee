import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../../lib/bridge";
import { errorText } from "../../lib/errorText";
import {
  authMethod,
  IDLE_AUTH,
  qrParams,
  signingIn,
  type AuthState,
  type ConfigValues,
  type InstalledPlugin,
} from "./channelModel";

type StartAnswer = {
  alreadyConnected?: boolean;
  message?: string | null;
  botToken?: string | null;
  accountId?: string | null;
  qrcodeUrl?: string | null;
  pairingCode?: string | null;
  sessionKey?: string | null;
};
type WaitAnswer = { connected?: boolean; message?: string | null; botToken?: string | null; accountId?: string | null };

const QR_WAIT_MS = 480_000;
const textOr = (value: unknown, fallback: string) => (typeof value === "string" && value !== "" ? value : fallback);

// The sign-in states of the messaging-app cards. Only the newest attempt per
// plug-in may change its state; a cancel, a later start or becoming inactive
// voids the ones before.
export function useChannelAuth({
  active,
  installed,
  values,
  onValueChange,
}: {
  active: boolean;
  installed: InstalledPlugin[];
  values: ConfigValues;
  onValueChange: (pluginId: string, property: string, value: string) => void;
}) {
  const [states, setStates] = useState<Record<string, AuthState>>({});
  const statesRef = useRef(states);
  const attempts = useRef(new Map<string, number>());
  const latest = useRef({ installed, values, onValueChange });
  latest.current = { installed, values, onValueChange };

  const put = useCallback((pluginId: string, state: AuthState) => {
    statesRef.current = { ...statesRef.current, [pluginId]: state };
    setStates(statesRef.current);
  }, []);

  const voidAttempt = (pluginId: string) => attempts.current.set(pluginId, (attempts.current.get(pluginId) ?? 0) + 1);

  const start = useCallback(
    async (pluginId: string, params: Record<string, string> = {}) => {
      voidAttempt(pluginId);
      const attempt = attempts.current.get(pluginId);
      const current = () => attempts.current.get(pluginId) === attempt;
      put(pluginId, { status: "generating", message: "Connecting..." });
      const plugin = latest.current.installed.find((entry) => entry.id === pluginId);
      const method = authMethod(plugin);
      if (!method) {
        put(pluginId, { status: "error", message: "This plugin has no supported authentication method." });
        return;
      }
      const fill = (answer: { botToken?: string | null; accountId?: string | null }) => {
        if (answer.botToken) latest.current.onValueChange(pluginId, "bot_token", answer.botToken);
        if (answer.accountId) latest.current.onValueChange(pluginId, "account_id", answer.accountId);
      };
      const sent = method === "qrcode_login" ? qrParams(plugin, latest.current.values[pluginId]) : params;
      let answer: StartAnswer;
      try {
        answer = ((await invoke("plugin_auth_start", { request: { pluginId, params: sent } })) ?? {}) as StartAnswer;
      } catch (error) {
        if (current()) put(pluginId, { status: "error", message: errorText(error) });
        return;
      }
      if (!current()) return;
      if (answer.alreadyConnected) {
        put(pluginId, { status: "connected", message: textOr(answer.message, "Already authenticated.") });
        fill(answer);
        return;
      }
      const artefact = method === "qrcode_login" ? answer.qrcodeUrl : answer.pairingCode;
      const found = typeof artefact === "string" && artefact !== "";
      put(pluginId, {
        status: found ? "waiting" : "error",
        message: textOr(
          answer.message,
          method === "qrcode_login" ? "Scan the QR code." : "Enter the pairing code on your phone.",
        ),
        qrCodeUrl: answer.qrcodeUrl ?? undefined,
        pairingCode: answer.pairingCode ?? undefined,
        sessionKey: answer.sessionKey ?? undefined,
      });
      if (!found) return;
      const waitParams = method === "qrcode_login" ? { sessionKey: answer.sessionKey, timeoutMs: QR_WAIT_MS } : {};
      let waited: WaitAnswer;
      try {
        waited = ((await invoke("plugin_auth_wait", { request: { pluginId, params: waitParams } })) ??
          {}) as WaitAnswer;
      } catch {
        if (current()) put(pluginId, { status: "error", message: "Connection lost. Try again." });
        return;
      }
      if (!current()) return;
      if (waited.connected) {
        put(pluginId, { status: "connected", message: textOr(waited.message, "Connected successfully.") });
        fill(waited);
      } else {
        put(pluginId, { status: "idle", message: textOr(waited.message, "Not confirmed.") });
      }
    },
    [put],
  );

  const cancel = useCallback(
    (pluginId: string) => {
      voidAttempt(pluginId);
      put(pluginId, { status: "idle", message: "Cancelled." });
      invoke("plugin_auth_cancel", { request: { pluginId } }).catch(() => undefined);
    },
    [put],
  );

  // Leaving (inactive or gone) cancels whatever is still under way.
  useEffect(() => {
    if (!active) return;
    return () => {
      for (const [pluginId, state] of Object.entries(statesRef.current)) {
        if (!signingIn(state)) continue;
        voidAttempt(pluginId);
        statesRef.current = { ...statesRef.current, [pluginId]: IDLE_AUTH };
        invoke("plugin_auth_cancel", { request: { pluginId } }).catch(() => undefined);
      }
      setStates(statesRef.current);
    };
  }, [active]);

  return { states, start, cancel };
}
