import { Copy, ExternalLink, FileText, RefreshCw, Server, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../lib/errorText";
import { useI18n, type Translate } from "../lib/i18n";
import { previewsResponseSchema, type Preview, type PreviewsResponse } from "../lib/schemas";
import { openExternal, openExternalWithToken, serviceRequest } from "../lib/service";
import { Badge, Button } from "../ui/controls";
import { formatAccessCode, formatExpiry, previewLinks, type PreviewLink } from "./links";

export const PREVIEWS_POLL_MS = 5_000;
const COPY_NOTICE_MS = 1_600;

async function readBodyText(response: Response): Promise<string> {
  try {
    return await response.text();
  } catch {
    return "";
  }
}

// The owner's links leave with the token, which the preview page trades for
// its owner cookie; the share link is for others and goes as it is shown.
function LinkButton({ label, link, owner, t }: { label: string; link: PreviewLink; owner: boolean; t: Translate }) {
  const title = link.url ?? t(link.disabledReason ?? "Unavailable");
  const open = owner ? openExternalWithToken : openExternal;
  return (
    <Button
      disabled={!link.url}
      title={title}
      onClick={() => link.url && void open(link.url)}
      data-link={label}
    >
      <ExternalLink size={13} aria-hidden />
      {t(label)}
    </Button>
  );
}

function CopyShareButton({ preview, url, code }: { preview: Preview; url: string; code: string }) {
  const { t } = useI18n();
  const [notice, setNotice] = useState<"Copied" | "Copy failed" | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = async () => {
    const message = [
      t("Access code: {{code}} (reusable by multiple viewers until expiry)", { code }),
      t("Hollowmere Preview: {{title}}", { title: preview.title }),
      url,
      t("Expires: {{expires}}", { expires: formatExpiry(preview.share_expires_at_ms ?? 0) }),
    ].join("\n");
    try {
      await navigator.clipboard.writeText(message);
      setNotice("Copied");
    } catch {
      setNotice("Copy failed");
    }
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setNotice(null), COPY_NOTICE_MS);
  };
  return (
    <Button onClick={() => void copy()}>
      <Copy size={13} aria-hidden />
      {notice ? t(notice) : t("Copy share message")}
    </Button>
  );
}

function PreviewRow({
  preview,
  tunnelUrl,
  onClose,
}: {
  preview: Preview;
  tunnelUrl: string | null;
  onClose: (slug: string) => void;
}) {
  const { t } = useI18n();
  const links = previewLinks(preview, tunnelUrl, Date.now());
  const Icon = preview.kind === "server" ? Server : FileText;
  return (
    <li className="rounded-lg border border-neutral-200 p-3" data-testid="preview-row" data-slug={preview.slug}>
      <div className="flex items-center gap-2">
        <Icon size={16} className="text-neutral-500" aria-hidden />
        <span className="truncate font-medium" data-testid="preview-title">
          {preview.title}
        </span>
        <Badge>{preview.kind}</Badge>
        {preview.port !== null && <Badge>:{preview.port}</Badge>}
        <span className="truncate font-mono text-xs text-neutral-500">{preview.id}</span>
        <span className="flex-1" />
        <Button
          variant="ghost"
          title={preview.kind === "server" ? t("Close (kills dev server)") : t("Close")}
          aria-label={preview.kind === "server" ? t("Close (kills dev server)") : t("Close")}
          onClick={() => onClose(preview.slug)}
        >
          <X size={15} aria-hidden />
        </Button>
      </div>
      <div className="mt-2 flex flex-wrap items-center gap-2">
        <LinkButton label="Local" link={links.local} owner t={t} />
        <LinkButton label="Tunnel · owner" link={links.owner} owner t={t} />
        <LinkButton label="Tunnel · share" link={links.share} owner={false} t={t} />
        {links.share.url && links.shareCode && (
          <>
            <span className="text-sm text-neutral-500">{t("Access code")}</span>
            <span className="font-mono text-sm">{formatAccessCode(links.shareCode)}</span>
            <CopyShareButton preview={preview} url={links.share.url} code={links.shareCode} />
          </>
        )}
      </div>
    </li>
  );
}

export default function Previews() {
  const { t } = useI18n();
  const [data, setData] = useState<PreviewsResponse | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const alive = useRef(true);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const response = await serviceRequest("/api/previews");
      if (!response.ok) throw new Error(await readBodyText(response));
      const body = previewsResponseSchema.parse(await response.json());
      if (!alive.current) return;
      setData(body);
      setError(null);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    } finally {
      if (alive.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void load();
    const timer = setInterval(() => void load(), PREVIEWS_POLL_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [load]);

  const close = useCallback(
    async (slug: string) => {
      try {
        const response = await serviceRequest(`/api/previews/${encodeURIComponent(slug)}`, { method: "DELETE" });
        // Already gone is what closing wanted.
        if (!response.ok && response.status !== 404) throw new Error(await readBodyText(response));
      } catch (failure) {
        if (alive.current) setError(errorText(failure));
        return;
      }
      await load();
    },
    [load],
  );

  const previews = data?.previews ?? [];
  return (
    <div className="mx-auto max-w-4xl p-6">
      <div className="mb-4 flex items-center gap-2">
        <h1 className="text-lg font-semibold">{t("Previews")}</h1>
        <Button variant="ghost" onClick={() => void load()} aria-label={t("Refresh")} title={t("Refresh")}>
          <RefreshCw size={15} className={loading ? "animate-spin" : ""} aria-hidden />
        </Button>
      </div>
      {error && (
        <div role="alert" className="mb-3 rounded border border-red-200 bg-red-50 px-3 py-2 text-sm text-red-700">
          {error}
        </div>
      )}
      {data && previews.length === 0 && (
        <div className="text-sm text-neutral-500">{t("No active previews. Ask your coding agent to run preview.")}</div>
      )}
      <ul className="space-y-3">
        {previews.map((preview) => (
          <PreviewRow key={preview.slug} preview={preview} tunnelUrl={data?.tunnel_url ?? null} onClose={(s) => void close(s)} />
        ))}
      </ul>
    </div>
  );
}
