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
  if (iconText) {
    return (
      <span style={box} className="inline-flex shrink-0 items-center justify-center text-xs">
        {iconText}
      </span>
    );
  }
  const Icon = kind === "cli" ? Bot : Server;
  return <Icon size={size * 0.8} className="shrink-0 text-neutral-500" aria-hidden />;
}
