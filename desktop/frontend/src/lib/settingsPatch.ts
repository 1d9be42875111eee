import { invoke } from "./bridge";
import { isObject } from "./json";

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type PatchOperation = { op: "add"; path: string; value: unknown } | { op: "remove"; path: string };
export type SettingsSnapshot = { settings: Record<string, unknown>; revision: number };

function pointerPart(key: string): string {
  return key.replace(/~/g, "~0").replace(/\//g, "~1");
}

function walk(before: unknown, after: unknown, path: string, out: PatchOperation[]): void {
  if (Object.is(before, after)) return;
  if (Array.isArray(before) && Array.isArray(after) && JSON.stringify(before) === JSON.stringify(after)) return;
  if (isObject(before) && isObject(after)) {
    const keys = [...Object.keys(before), ...Object.keys(after).filter((key) => !Object.hasOwn(before, key))];
    for (const key of keys) {
      const child = `${path}/${pointerPart(key)}`;
      const inAfter = Object.hasOwn(after, key) && after[key] !== undefined;
      const inBefore = Object.hasOwn(before, key);
      if (!inAfter) {
        if (inBefore) out.push({ op: "remove", path: child });
      } else if (!inBefore) {
        out.push({ op: "add", path: child, value: after[key] });
      } else {
        walk(before[key], after[key], child, out);
      }
    }
    return;
  }
  // An "add" on a member that exists replaces it; arrays go whole.
  out.push({ op: "add", path, value: after });
}

export function createSettingsPatch(before: unknown, after: unknown): PatchOperation[] {
  if (!isObject(before) || !isObject(after)) throw new Error("settings must remain a JSON object");
  const out: PatchOperation[] = [];
  walk(before, after, "", out);
  return out;
}

export function saveSettingsPatch(patch: PatchOperation[]): Promise<SettingsSnapshot> {
  return invoke<SettingsSnapshot>("save_settings", { patch });
}

export function saveSettingsDiff(before: unknown, after: unknown): Promise<SettingsSnapshot> {
  return saveSettingsPatch(createSettingsPatch(before, after));
}
