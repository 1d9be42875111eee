import { Bot, Server } from "lucide-react";

// Logos by id. Only the product's own mark ships; an id without a file draws
// its fallback (outside products' marks are theirs).
export type BrandKind = "cli" | "provider" | "channel" | "tunnel";
const BRAND_FILES: Record<BrandKind, Record<string, string>> = { cli: {}, provider: {}, channel: {}, tunnel: {} };
export const PRODUCT_MARK = "/brand/hollowmere-mark.svg";

export function brandPath(kind: BrandKind, id: string): string | undefined {
  return BRAND_FILES[kind][id];
}

export function Logo({ kind, id, size = 20, iconText }: { kind: BrandKind; id: string; size?: number; iconText?: string }) {
  const path = brandPath(kind, id);
  if (path) return <img src={path} width={size} height={size} alt="" className="shrink-0" />;
  const box = { width: size, height: size };
  if (kind === "channel" || kind === "tunnel") {
    return (
      <span
        style={box}
        className="inline-flex shrink-0 items-center justify-center rounded bg-neutral-200 text-[11px] font-semibold text-neutral-700"
      >
        {id.slice(0, 1).toUpperCase()}
      </span>
    );
  }
  if (iconText) return <Monogram text={monogramText(id, iconText)} size={size} />;
  const Icon = kind === "cli" ? Bot : Server;
  return <Icon size={size * 0.8} className="shrink-0 text-neutral-500" aria-hidden />;
}

// A catalog icon drawn as letters of our own: the catalog's pictographs
// (emoji) come out as empty boxes in the fonts a Debian desktop has, so a
// pictograph gives way to the id's initial; short letter marks ("N", "xAI")
// stay as they are.
export function monogramText(id: string, iconText: string): string {
  const text = iconText.trim();
  if (text !== "" && /^[\p{L}\p{N}]{1,3}$/u.test(text)) return text;
  return (id.match(/[\p{L}\p{N}]/u)?.[0] ?? "?").toUpperCase();
}

function Monogram({ text, size }: { text: string; size: number }) {
  const fontSize = text.length === 1 ? 12 : text.length === 2 ? 10 : 8;
  return (
    <svg width={size} height={size} viewBox="0 0 20 20" aria-hidden className="shrink-0" data-monogram={text}>
      <rect width="20" height="20" rx="4" className="fill-neutral-200" />
      <text x="10" y="10" dominantBaseline="central" textAnchor="middle" fontSize={fontSize} fontWeight="600" className="fill-neutral-700">
        {text}
      </text>
    </svg>
  );
}
