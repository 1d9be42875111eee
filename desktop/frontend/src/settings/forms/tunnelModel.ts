// The remote-access form's values and the order and texts of its providers.

import { text } from "../../lib/json";

export type TunnelProvider = { id: string; display_name: string };
export type TunnelValues = {
  provider: string;
  ngrokAuthToken: string;
  ngrokDomain: string;
  cloudflareTunnelToken: string;
  cloudflareHostname: string;
};
export type TunnelField = Exclude<keyof TunnelValues, "provider">;

export const EMPTY_TUNNEL: TunnelValues = {
  provider: "none",
  ngrokAuthToken: "",
  ngrokDomain: "",
  cloudflareTunnelToken: "",
  cloudflareHostname: "",
};

// The providers this window knows, in the order it offers them.
export const PROVIDER_ORDER = ["none", "cloudflare", "tailscale", "localtunnel", "ngrok"];

export function orderProviders(providers: TunnelProvider[]): TunnelProvider[] {
  const rank = (id: string) => (PROVIDER_ORDER.includes(id) ? PROVIDER_ORDER.indexOf(id) : PROVIDER_ORDER.length);
  return [...providers].sort((a, b) => rank(a.id) - rank(b.id));
}

export const PROVIDER_TITLES: Record<string, string> = {
  none: "Local access only; no public tunnel is started.",
  cloudflare: "Stable remote access through a Cloudflare Tunnel token.",
  localtunnel: "Quick public URL through localtunnel, with no API key.",
  ngrok: "Remote access through an Ngrok account token.",
  tailscale: "Public HTTPS access through Tailscale Funnel, with no separate tunnel token.",
};
export const providerTitle = (id: string) => PROVIDER_TITLES[id] ?? "Remote access provider.";

// The form's values from a settings document's `tunnel`.
export function readTunnel(tunnel: unknown): TunnelValues {
  if (!tunnel || typeof tunnel !== "object") return { ...EMPTY_TUNNEL };
  const record = tunnel as Record<string, Record<string, unknown> | undefined>;
  const provider = text(record.provider) || "none";
  return {
    provider,
    ngrokAuthToken: text(record.ngrok?.auth_token),
    ngrokDomain: text(record.ngrok?.domain),
    cloudflareTunnelToken: text(record.cloudflare?.tunnel_token),
    cloudflareHostname: text(record.cloudflare?.hostname),
  };
}

// The `tunnel` the form stands for; undefined (removed) for "none".
export function buildTunnel(values: TunnelValues): Record<string, unknown> | undefined {
  if (values.provider === "none" || values.provider === "") return undefined;
  const members = (pairs: [string, string][]) =>
    Object.fromEntries(pairs.map(([key, value]) => [key, value.trim()]).filter(([, value]) => value !== ""));
  const tunnel: Record<string, unknown> = { provider: values.provider };
  if (values.provider === "ngrok")
    tunnel.ngrok = members([
      ["auth_token", values.ngrokAuthToken],
      ["domain", values.ngrokDomain],
    ]);
  if (values.provider === "cloudflare")
    tunnel.cloudflare = members([
      ["tunnel_token", values.cloudflareTunnelToken],
      ["hostname", values.cloudflareHostname],
    ]);
  return tunnel;
}
