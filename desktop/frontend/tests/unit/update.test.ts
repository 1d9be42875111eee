import { describe, expect, it } from "vitest";
import { assetScore, bestAsset, compareVersions, extractVersion, judgeRelease } from "../../src/lib/updateCheck";

const linux = { version: "0.7.25", os: "linux", arch: "x86_64" };

describe("release versions", () => {
  it("v0.8.0-beta is newer than 0.7.25", () => {
    expect(extractVersion("v0.8.0-beta")).toBe("0.8.0-beta");
    expect(compareVersions("0.8.0-beta", "0.7.25")).toBe(1);
    const state = judgeRelease({ tag_name: "v0.8.0-beta", name: "  ", assets: [] }, linux, "owner/name");
    expect(state).toMatchObject({
      state: "updateAvailable",
      latestVersion: "0.8.0-beta",
      name: "Hollowmere v0.8.0-beta",
      pageUrl: "https://github.com/owner/name/releases/latest",
      assetUrl: null,
    });
  });

  it.each([
    ["0.7.25", "0.7.25", 0],
    ["0.7", "0.7.0", 0],
    ["1.0.0-rc.1", "1.0.0", 0],
    ["0.10.0", "0.9.9", 1],
    ["release 2", "1.9.9", 1],
    ["x.1.0", "1.0.0", 0],
  ])("%s against %s", (a, b, order) => {
    expect(compareVersions(a, b)).toBe(order);
  });

  it("judges tags without a version, older and equal releases", () => {
    expect(judgeRelease({ tag_name: "nightly" }, linux, "o/n")).toEqual({
      state: "unavailable",
      error: "latest release has no version tag",
    });
    expect(judgeRelease({ tag_name: "v0.7.25" }, linux, "o/n").state).toBe("upToDate");
    expect(judgeRelease({ tag_name: "v0.7.3" }, linux, "o/n").state).toBe("upToDate");
  });

  it("picks the best asset and the release's own page", () => {
    const state = judgeRelease(
      {
        tag_name: "v1.0.0",
        name: " Big release ",
        html_url: "https://example.test/r",
        assets: [
          { name: "hollowmere-arm64.AppImage", browser_download_url: "u1" },
          { name: "hollowmere_amd64.deb", browser_download_url: "u2" },
          { name: "hollowmere-x86_64.AppImage", browser_download_url: "u3" },
          { name: "no-url.AppImage" },
        ],
      },
      linux,
      "o/n",
    );
    expect(state).toMatchObject({ name: "Big release", pageUrl: "https://example.test/r", assetUrl: "u3" });
  });
});

describe("assetScore", () => {
  it.each([
    ["Hollowmere.dmg", "macos", "arm64", 75],
    ["Hollowmere-arm64.dmg", "macos", "aarch64", 100],
    ["Hollowmere-x64.dmg", "macos", "arm64", 45],
    ["Hollowmere-x64.pkg", "macos", "x86_64", 85],
    ["Hollowmere-aarch64.dmg", "macos", "amd64", 45],
    ["Hollowmere.dmg", "macos", "unknown", 75],
    ["Hollowmere-Setup-x64.exe", "windows", "x64", 108],
    ["Hollowmere-portable.zip", "windows", "x64", 32],
    ["Hollowmere.msi", "windows", "arm64", 60],
    ["Hollowmere-arm64.exe", "windows", "x64", 45],
    ["Hollowmere.AppImage", "linux", "x86_64", 70],
    ["hollowmere_amd64.deb", "linux", "x86_64", 90],
    ["hollowmere.aarch64.rpm", "linux", "x86_64", 25],
    ["hollowmere-x86_64.tar.gz", "linux", "x86_64", 65],
    ["hollowmere.zip", "linux", "x86_64", 0],
    ["Hollowmere.dmg", "linux", "x86_64", 0],
    ["Hollowmere.AppImage", "unknown", "x86_64", 0],
  ] as const)("%s on %s %s", (name, platform, arch, score) => {
    expect(assetScore(name, platform, arch)).toBe(score);
  });

  it("never picks a score of 0 or less, and keeps the first of equals", () => {
    expect(bestAsset([{ name: "a.zip", browser_download_url: "u" }], "linux", "x64")).toBeUndefined();
    expect(
      bestAsset(
        [
          { name: "a.deb", browser_download_url: "first" },
          { name: "b.deb", browser_download_url: "second" },
        ],
        "linux",
        "x64",
      )?.browser_download_url,
    ).toBe("first");
    expect(bestAsset("not a list", "linux", "x64")).toBeUndefined();
  });
});
