import { ExternalLink } from "lucide-react";
import { QRCodeSVG } from "qrcode.react";
import { useEffect, useRef, useState } from "react";
import { useI18n } from "../../lib/i18n";
import { Button } from "../../ui/controls";
import {
  authMethod,
  defaultText,
  fieldLabel,
  IDLE_AUTH,
  installable,
  isSecretField,
  NO_DETAIL,
  requiredProperties,
  shownValue,
  signingIn,
  visibleProperties,
  type AuthMethod,
  type AuthState,
  type ConfigValues,
  type DetailKey,
  type InstalledPlugin,
  type MessageDetail,
  type RegistryEntry,
} from "./channelModel";
import { inputClass, NoticeLine, openWeb, SecretInput, Toggle, type Notice } from "./controls";

export type MessagingAppsProps = {
  registry: RegistryEntry[];
  installed: InstalledPlugin[];
  enabled: Set<string>;
  values: ConfigValues;
  detail: Record<string, MessageDetail>;
  installing: Set<string>;
  auth: Record<string, AuthState>;
  highlightId?: string | null;
  notice?: Notice | null;
  description?: string;
  compact?: boolean;
  onToggle: (pluginId: string, enabled: boolean) => void;
  onValueChange: (pluginId: string, property: string, value: string) => void;
  onDetailChange: (pluginId: string, key: DetailKey, on: boolean) => void;
  onInstall: (pluginId: string) => void;
  onStartAuth: (pluginId: string, params: Record<string, string>) => void;
  onCancelAuth: (pluginId: string) => void;
};

const DEFAULT_DESCRIPTION =
  "Connect your messaging apps to code from your phone: install a plugin from the registry, then configure and enable it.";

// One card per chat-platform plug-in of the registry, in registry order.
export function MessagingApps(props: MessagingAppsProps) {
  const { t } = useI18n();
  return (
    <section className="flex flex-col gap-3">
      <div>
        <h3 className="text-base font-semibold">{t("Messaging apps")}</h3>
        <p className="text-sm text-neutral-500">{t(props.description ?? DEFAULT_DESCRIPTION)}</p>
      </div>
      <NoticeLine notice={props.notice} />
      {props.registry.map((entry) => (
        <ChannelCard key={entry.id} entry={entry} {...props} />
      ))}
    </section>
  );
}

function ChannelCard({
  entry,
  installed,
  enabled,
  values,
  detail,
  installing,
  auth,
  highlightId,
  compact,
  onToggle,
  onValueChange,
  onDetailChange,
  onInstall,
  onStartAuth,
  onCancelAuth,
}: MessagingAppsProps & { entry: RegistryEntry }) {
  const { t } = useI18n();
  const ref = useRef<HTMLDivElement>(null);
  const highlighted = highlightId === entry.id;
  useEffect(() => {
    if (!highlighted) return;
    const frame = requestAnimationFrame(() => ref.current?.scrollIntoView({ behavior: "smooth", block: "start" }));
    return () => cancelAnimationFrame(frame);
  }, [highlighted]);
  const plugin = installed.find((item) => item.id === entry.id);
  const on = enabled.has(entry.id);
  const required = requiredProperties(plugin);
  const choice = detail[entry.id] ?? NO_DETAIL;
  const method = authMethod(plugin);
  return (
    <div
      ref={ref}
      data-plugin={entry.id}
      className={`rounded-lg border ${compact ? "p-3" : "p-4"} ${highlighted ? "border-primary ring-1 ring-primary" : "border-neutral-200"}`}
    >
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0">
          <div className="flex items-center gap-2">
            <span className="font-medium">{entry.name}</span>
            {entry.github && (
              <a
                href={entry.github}
                target="_blank"
                rel="noreferrer"
                className="inline-flex items-center gap-1 text-xs text-primary hover:underline"
                onClick={(event) => {
                  event.preventDefault();
                  openWeb(entry.github ?? "");
                }}
              >
                <ExternalLink size={12} aria-hidden />
                {t("View on GitHub")}
              </a>
            )}
          </div>
          {entry.description && <p className="text-sm text-neutral-500">{entry.description}</p>}
        </div>
        {plugin ? (
          <Toggle checked={on} onChange={(next) => onToggle(entry.id, next)} label={t("Toggle {{name}}", { name: entry.name })} />
        ) : !installable(entry) ? (
          <span className="shrink-0 text-xs text-neutral-500" data-unavailable>
            {t("Not available yet")}
          </span>
        ) : installing.has(entry.id) ? (
          <Button disabled>{t("Installing…")}</Button>
        ) : (
          <Button onClick={() => onInstall(entry.id)}>{t("Install")}</Button>
        )}
      </div>
      {plugin && on && (
        <div className="mt-3 flex flex-col gap-3">
          {visibleProperties(plugin).map(([name, property]) => {
            const label = t(fieldLabel(name, property)) + (required.has(name) ? " *" : "");
            const shown = shownValue(values[entry.id], name, property);
            const placeholder = defaultText(property) || undefined;
            const change = (text: string) => onValueChange(entry.id, name, text);
            return (
              <label key={name} className="flex flex-col gap-1 text-sm">
                <span className="font-medium text-neutral-800">{label}</span>
                {isSecretField(name) ? (
                  <SecretInput aria-label={label} value={shown} placeholder={placeholder} onChange={(e) => change(e.target.value)} />
                ) : (
                  <input
                    aria-label={label}
                    className={inputClass}
                    value={shown}
                    placeholder={placeholder}
                    onChange={(e) => change(e.target.value)}
                  />
                )}
              </label>
            );
          })}
          <div className="flex flex-col gap-1.5">
            <span className="text-sm font-medium text-neutral-800">{t("Message detail")}</span>
            {(
              [
                ["show_thinking", "Show thinking"],
                ["show_tool_use", "Show tool activity"],
              ] as const
            ).map(([key, text]) => (
              <span key={key} className="flex items-center gap-2 text-sm">
                <Toggle checked={choice[key]} onChange={(next) => onDetailChange(entry.id, key, next)} label={t(text)} />
                {t(text)}
              </span>
            ))}
          </div>
          {method && (
            <SignInPanel
              method={method}
              state={auth[entry.id] ?? IDLE_AUTH}
              onStart={(params) => onStartAuth(entry.id, params)}
              onCancel={() => onCancelAuth(entry.id)}
            />
          )}
        </div>
      )}
    </div>
  );
}

function SignInPanel({
  method,
  state,
  onStart,
  onCancel,
}: {
  method: AuthMethod;
  state: AuthState;
  onStart: (params: Record<string, string>) => void;
  onCancel: () => void;
}) {
  const { t } = useI18n();
  const [phone, setPhone] = useState("");
  const pairing = method === "pairing_code";
  const running = signingIn(state);
  const label = state.status === "connected" ? "Reconnect" : running ? "Waiting…" : "Connect";
  const alertClass =
    state.status === "error"
      ? "border-red-200 bg-red-50 text-red-700"
      : state.status === "connected"
        ? "border-green-200 bg-green-50 text-green-800"
        : "border-neutral-200 bg-neutral-50 text-neutral-700";
  return (
    <div className="flex flex-col gap-2 rounded-md border border-neutral-200 p-3" data-sign-in={method}>
      <div className="text-sm font-medium">{pairing ? t("Phone pairing") : t("QR Login")}</div>
      <p className="text-xs text-neutral-500">
        {pairing
          ? t("Enter the country code and phone number as digits, without +, to generate a pairing code.")
          : t("Generate a QR code, scan it with the app, then wait for authorization.")}
      </p>
      {pairing && (
        <input
          type="tel"
          aria-label={t("Phone number")}
          placeholder={t("Country code and phone number, digits only")}
          className={inputClass}
          value={phone}
          disabled={running}
          onChange={(e) => setPhone(e.target.value)}
        />
      )}
      <div className="flex gap-2">
        <Button
          variant="primary"
          disabled={running || (pairing && phone.trim() === "")}
          onClick={() => onStart(pairing ? { phoneNumber: phone.trim() } : {})}
        >
          {t(label)}
        </Button>
        {running && <Button onClick={onCancel}>{t("Cancel")}</Button>}
      </div>
      {state.message && (
        <div role={state.status === "error" ? "alert" : "status"} className={`rounded-md border px-3 py-1.5 text-sm ${alertClass}`}>
          {t(state.message)}
        </div>
      )}
      {!pairing && state.qrCodeUrl && (
        <div className="flex flex-col items-center gap-1">
          <QRCodeSVG
            value={state.qrCodeUrl}
            size={176}
            level="M"
            marginSize={4}
            fgColor="#111111"
            bgColor="#ffffff"
            title={t("QR code")}
          />
          <span className="text-xs text-neutral-500">{t("Scan with the app and confirm on your phone.")}</span>
        </div>
      )}
      {pairing && state.pairingCode && (
        <div className="flex flex-col items-center gap-1">
          <span className="text-xs text-neutral-500">{t("Pairing code")}</span>
          <span className="font-mono text-2xl tracking-widest" data-pairing-code>
            {state.pairingCode}
          </span>
        </div>
      )}
    </div>
  );
}
