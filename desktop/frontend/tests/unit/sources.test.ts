import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import { zhCN as sharedZhCN } from "../../src/lib/zh";
import { onboardingZhCN } from "../../src/onboarding/zh";
import { settingsZhCN } from "../../src/settings/zh";

// Lazily loaded screens add their own tables when they load.
const zhCN: Record<string, string> = { ...sharedZhCN, ...settingsZhCN, ...onboardingZhCN };

const root = join(import.meta.dirname, "../../src");

function sources(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}
const files = sources(root).map((path) => ({ path: relative(root, path), text: readFileSync(path, "utf8") }));

// Texts that reach `t`: its literal arguments, and the literals of the
// tables and props that are handed to it.
const TRANSLATED = [
  /\bt\(\s*"((?:[^"\\]|\\.)+)"/g,
  /\blabel: "((?:[^"\\]|\\.)+)"/g,
  /(?<![-\w])label="((?:[^"\\]|\\.)+)"/g,
  /<StandIn title="((?:[^"\\]|\\.)+)"/g,
  /\bdisabledReason: "((?:[^"\\]|\\.)+)"/g,
  /\bsetNotice\("((?:[^"\\]|\\.)+)"\)/g,
  /\bmessage: "((?:[^"\\]|\\.)+)"/g,
  /\brun\(\s*"[\w-]+",\s*"((?:[^"\\]|\\.)+)"/g,
  /(?<![-\w])(?:hint|busyLabel)="((?:[^"\\]|\\.)+)"/g,
];

describe("sources", () => {
  it("give every translated text a Simplified Chinese entry", () => {
    const missing = new Set<string>();
    let seen = 0;
    for (const { text } of files) {
      for (const pattern of TRANSLATED) {
        for (const match of text.matchAll(pattern)) {
          seen += 1;
          const key = JSON.parse(`"${match[1]}"`) as string;
          if (!(key in zhCN)) missing.add(key);
        }
      }
    }
    expect(seen).toBeGreaterThan(30);
    expect([...missing]).toEqual([]);
  });

  it("treat outside data as text only", () => {
    const forbidden = /dangerouslySetInnerHTML|\.innerHTML|\.outerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function\(/;
    expect(files.filter(({ text }) => forbidden.test(text)).map(({ path }) => path)).toEqual([]);
  });

  it("open other contexts only through the open-external helper", () => {
    expect(files.filter(({ text }) => /window\.open\(/.test(text)).map(({ path }) => path)).toEqual(["lib/service.ts"]);
  });
});
