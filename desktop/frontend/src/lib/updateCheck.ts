import { invoke } from "./bridge";
import { errorText } from "./errorText";

export const BUILD_VERSION = __HM_VERSION__;
export const UPDATE_REPOSITORY = __HM_UPDATE_REPOSITORY__;
const RELEASE_TIMEOUT_MS = 8_000;

export type Platform = "macos" | "windows" | "linux" | "unknown";
export type ReleaseAsset = { name: string; browser_download_url: string };

export type UpdateState =
  | { state: "unavailable"; error: string }
  | { state: "upToDate"; currentVersion: string; latestVersion: string }
  | {
      state: "updateAvailable";
      currentVersion: string;
      latestVersion: string;
      tag: string;
      name: string;
      pageUrl: string;
      publishedAt: string | null;
      assetName: string | null;
      assetUrl: string | null;
    };

const VERSION_PATTERN = /\d+(?:\.\d+){0,2}(?:[-+][0-9A-Za-z.-]+)?/;

export function extractVersion(tag: string): string | undefined {
  return VERSION_PATTERN.exec(tag)?.[0];
}

function versionParts(version: string): number[] {
  const text = extractVersion(version) ?? version;
  return text
    .split(/[.-]/)
    .slice(0, 3)
    .map((part) => {
      const value = Number.parseInt(part, 10);
      return Number.isNaN(value) ? 0 : value;
    });
}

export function compareVersions(a: string, b: string): number {
  const left = versionParts(a);
  const right = versionParts(b);
  for (let i = 0; i < 3; i += 1) {
    const difference = (left[i] ?? 0) - (right[i] ?? 0);
    if (difference !== 0) return difference < 0 ? -1 : 1;
  }
  return 0;
}

const isArmName = (name: string) => name.includes("arm64") || name.includes("aarch64");
const isX64Name = (name: string) => name.includes("x64") || name.includes("x86_64") || name.includes("amd64");

function archBonus(name: string, arch: string, neutral: number): number {
  const machine = arch.toLowerCase();
  const armMachine = machine === "aarch64" || machine === "arm64";
  const x64Machine = machine === "x86_64" || machine === "x64" || machine === "amd64";
  if (armMachine) return isArmName(name) ? 30 : isX64Name(name) ? -25 : neutral;
  if (x64Machine) return isX64Name(name) ? 30 : isArmName(name) ? -25 : neutral;
  return neutral;
}

function extensionScore(name: string, table: [string, number][]): number | undefined {
  for (const [extension, score] of table) if (name.endsWith(extension)) return score;
  return undefined;
}

export function assetScore(assetName: string, platform: Platform, arch: string): number {
  const name = assetName.toLowerCase();
  if (platform === "macos") {
    const base = extensionScore(name, [
      [".dmg", 70],
      [".pkg", 55],
    ]);
    return base === undefined ? 0 : base + archBonus(name, arch, 5);
  }
  if (platform === "windows") {
    const base = extensionScore(name, [
      [".exe", 70],
      [".msi", 60],
      [".zip", 40],
    ]);
    if (base === undefined) return 0;
    return base + archBonus(name, arch, 0) + (name.includes("setup") ? 8 : 0) - (name.includes("portable") ? 8 : 0);
  }
  if (platform === "linux") {
    const base = extensionScore(name, [
      [".appimage", 70],
      [".deb", 60],
      [".rpm", 50],
      [".tar.gz", 35],
    ]);
    return base === undefined ? 0 : base + archBonus(name, arch, 0);
  }
  return 0;
}

export function bestAsset(assets: unknown, platform: Platform, arch: string): ReleaseAsset | undefined {
  if (!Array.isArray(assets)) return undefined;
  let best: ReleaseAsset | undefined;
  let bestScore = 0;
  for (const candidate of assets) {
    if (typeof candidate !== "object" || candidate === null) continue;
    const { name, browser_download_url: url } = candidate as Record<string, unknown>;
    if (typeof name !== "string" || typeof url !== "string") continue;
    const score = assetScore(name, platform, arch);
    if (score > bestScore) {
      best = { name, browser_download_url: url };
      bestScore = score;
    }
  }
  return best;
}

export function guessPlatform(userAgent: string): Platform {
  const agent = userAgent.toLowerCase();
  if (agent.includes("mac")) return "macos";
  if (agent.includes("win")) return "windows";
  if (agent.includes("linux") || agent.includes("x11")) return "linux";
  return "unknown";
}

type AppInfo = { version: string; os: string; arch: string };

async function appInfo(): Promise<AppInfo> {
  try {
    const info = await invoke<Partial<AppInfo> | null>("get_app_info");
    if (info && typeof info.version === "string" && info.version !== "")
      return { version: info.version, os: String(info.os ?? "unknown"), arch: String(info.arch ?? "unknown") };
    throw new Error("no version");
  } catch (error) {
    console.error("[desktop-ui] get_app_info failed:", error);
    return { version: BUILD_VERSION, os: guessPlatform(navigator.userAgent), arch: "unknown" };
  }
}

function platformOf(os: string): Platform {
  if (os === "macos" || os === "windows" || os === "linux") return os;
  return "unknown";
}

async function latestRelease(repository: string): Promise<Record<string, unknown>> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), RELEASE_TIMEOUT_MS);
  try {
    const response = await fetch(`https://api.github.com/repos/${repository}/releases/latest`, {
      headers: { Accept: "application/vnd.github+json" },
      signal: controller.signal,
    });
    if (!response.ok) throw new Error(`GitHub returned ${response.status}`);
    return (await response.json()) as Record<string, unknown>;
  } finally {
    clearTimeout(timer);
  }
}

export function judgeRelease(release: Record<string, unknown>, info: AppInfo, repository: string): UpdateState {
  const tag = typeof release.tag_name === "string" ? release.tag_name : "";
  const latestVersion = extractVersion(tag);
  if (!latestVersion) return { state: "unavailable", error: "latest release has no version tag" };
  if (compareVersions(latestVersion, info.version) <= 0)
    return { state: "upToDate", currentVersion: info.version, latestVersion };
  const name = typeof release.name === "string" && release.name.trim() !== "" ? release.name.trim() : `Hollowmere ${tag}`;
  const pageUrl =
    typeof release.html_url === "string" && release.html_url !== ""
      ? release.html_url
      : `https://github.com/${repository}/releases/latest`;
  const asset = bestAsset(release.assets, platformOf(info.os), info.arch);
  return {
    state: "updateAvailable",
    currentVersion: info.version,
    latestVersion,
    tag,
    name,
    pageUrl,
    publishedAt: typeof release.published_at === "string" ? release.published_at : null,
    assetName: asset?.name ?? null,
    assetUrl: asset?.browser_download_url ?? null,
  };
}

let pending: Promise<UpdateState> | undefined;

// Once per page; a build without a repository fetches nothing.
export function checkForUpdate(): Promise<UpdateState> {
  if (!pending) {
    pending = (async (): Promise<UpdateState> => {
      if (UPDATE_REPOSITORY === "") return { state: "unavailable", error: "no release repository" };
      try {
        const [info, release] = await Promise.all([appInfo(), latestRelease(UPDATE_REPOSITORY)]);
        return judgeRelease(release, info, UPDATE_REPOSITORY);
      } catch (error) {
        return { state: "unavailable", error: errorText(error) };
      }
    })();
  }
  return pending;
}
