import type { Preview } from "../lib/schemas";
import { SERVICE_ORIGIN } from "../lib/service";

export type PreviewLink = { url: string; disabledReason?: undefined } | { url?: undefined; disabledReason: string };

export type PreviewLinks = {
  local: PreviewLink;
  owner: PreviewLink;
  share: PreviewLink;
  // Set only while the share link works.
  shareCode: string | null;
};

function ownerPath(preview: Preview): string {
  return `/hm/preview/u/${encodeURIComponent(preview.slug)}`;
}

export function previewLinks(preview: Preview, tunnelUrl: string | null, nowMs: number): PreviewLinks {
  const tunnel = tunnelUrl && tunnelUrl !== "" ? tunnelUrl.replace(/\/+$/, "") : null;
  const shareLive =
    preview.share_id !== "" &&
    preview.share_code !== null &&
    preview.share_code !== "" &&
    preview.share_expires_at_ms !== null &&
    preview.share_expires_at_ms > nowMs;
  let share: PreviewLink;
  if (!tunnel) share = { disabledReason: "Tunnel not running" };
  else if (!shareLive) share = { disabledReason: "Access code expired" };
  else share = { url: `${tunnel}/hm/preview/s/${encodeURIComponent(preview.share_id)}` };
  return {
    local: { url: SERVICE_ORIGIN + ownerPath(preview) },
    owner: tunnel ? { url: tunnel + ownerPath(preview) } : { disabledReason: "Tunnel not running" },
    share,
    shareCode: share.url && tunnel ? preview.share_code : null,
  };
}

// Six digits read best as two groups of three.
export function formatAccessCode(code: string): string {
  return /^\d{6}$/.test(code) ? `${code.slice(0, 3)} ${code.slice(3)}` : code;
}

export function formatExpiry(ms: number): string {
  return new Date(ms).toLocaleString(undefined, {
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    timeZoneName: "short",
  });
}
