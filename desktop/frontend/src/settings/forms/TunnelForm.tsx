import { Check } from "lucide-react";
import { useI18n } from "../../lib/i18n";
import { Badge } from "../../ui/controls";
import { Field, inputClass, NoticeLine, SecretInput, type Notice } from "./controls";
import { orderProviders, providerTitle, type TunnelField, type TunnelProvider, type TunnelValues } from "./tunnelModel";

const PROVIDER_NOTES: Record<string, string> = {
  none: "Remote access is disabled. Hollowmere stays available on this computer only.",
  localtunnel: "LocalTunnel does not require credentials. Save and restart services to apply this provider.",
  tailscale:
    "Tailscale must be installed and signed in. Funnel publishes the Web Hub to the internet; when approval is required, use the Enable Funnel button in Remote Access.",
};

// The tunnel provider and its credentials; the host owns the values.
export function TunnelForm({
  providers,
  values,
  showChooser,
  notice,
  onProviderChange,
  onFieldChange,
}: {
  providers: TunnelProvider[];
  values: TunnelValues;
  showChooser: boolean;
  notice?: Notice | null;
  onProviderChange: (provider: string) => void;
  onFieldChange: (field: TunnelField, value: string) => void;
}) {
  const { t } = useI18n();
  const ordered = orderProviders(providers);
  const chosen = ordered.find((provider) => provider.id === values.provider);
  const note = PROVIDER_NOTES[values.provider];
  return (
    <section className="flex flex-col gap-3">
      {showChooser ? (
        <>
          <div>
            <h3 className="text-base font-semibold">{t("Tunnel")}</h3>
            <p className="text-sm text-neutral-500">{t("Choose how Hollowmere exposes this computer for remote access.")}</p>
          </div>
          <NoticeLine notice={notice} />
          <div className="flex flex-wrap gap-2" role="radiogroup" aria-label={t("Tunnel")}>
            {ordered.map((provider) => {
              const on = provider.id === values.provider;
              return (
                <button
                  key={provider.id}
                  type="button"
                  role="radio"
                  aria-checked={on}
                  title={t(providerTitle(provider.id))}
                  onClick={() => onProviderChange(provider.id)}
                  className={`inline-flex items-center gap-1.5 rounded-md border px-3 py-1.5 text-sm ${on ? "border-primary bg-primary/10" : "border-neutral-300 hover:bg-neutral-50"}`}
                >
                  {on && <Check size={14} aria-hidden />}
                  {provider.display_name}
                </button>
              );
            })}
          </div>
          {values.provider === "cloudflare" && (
            <p className="text-sm text-neutral-600">{t("Cloudflare Tunnel is recommended for stable remote access.")}</p>
          )}
        </>
      ) : (
        chosen && (
          <div className="flex items-center gap-2">
            <Badge>{chosen.display_name}</Badge>
            {chosen.id === "cloudflare" && <Badge>{t("Recommended")}</Badge>}
          </div>
        )
      )}
      {note && <p className="text-sm text-neutral-600">{t(note)}</p>}
      {values.provider === "ngrok" && (
        <>
          <Field label={t("Auth Token")}>
            <SecretInput
              aria-label={t("Auth Token")}
              placeholder="2abcDEF..."
              value={values.ngrokAuthToken}
              onChange={(e) => onFieldChange("ngrokAuthToken", e.target.value)}
            />
          </Field>
          <Field label={t("Domain (optional)")}>
            <input
              aria-label={t("Domain (optional)")}
              className={inputClass}
              placeholder="example.ngrok.app"
              value={values.ngrokDomain}
              onChange={(e) => onFieldChange("ngrokDomain", e.target.value)}
            />
          </Field>
        </>
      )}
      {values.provider === "cloudflare" && (
        <>
          <Field label={t("Tunnel Token")}>
            <SecretInput
              aria-label={t("Tunnel Token")}
              placeholder="eyJhIjoi..."
              value={values.cloudflareTunnelToken}
              onChange={(e) => onFieldChange("cloudflareTunnelToken", e.target.value)}
            />
          </Field>
          <Field label={t("Hostname (optional)")}>
            <input
              aria-label={t("Hostname (optional)")}
              className={inputClass}
              placeholder="hub.example.com"
              value={values.cloudflareHostname}
              onChange={(e) => onFieldChange("cloudflareHostname", e.target.value)}
            />
          </Field>
        </>
      )}
    </section>
  );
}
