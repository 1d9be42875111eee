// The plug-in's own state file in the private state folder the host gives
// it: written whole to a temporary file and renamed over the old one, so a
// plug-in killed mid-write leaves the last state whole.

import { readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { log } from "./log.js";

export function stateFolder(): string {
  const folder = process.env.HOLLOWMERE_PLUGIN_STATE_DIR;
  if (!folder) throw new Error("HOLLOWMERE_PLUGIN_STATE_DIR is not set: the plug-in runs under its host only");
  return folder;
}

export function loadState<T extends object>(name: string, empty: T): T {
  const path = join(stateFolder(), name);
  let text: string;
  try {
    text = readFileSync(path, "utf8");
  } catch {
    return empty;
  }
  try {
    const value = JSON.parse(text);
    if (typeof value === "object" && value !== null && !Array.isArray(value)) return { ...empty, ...value };
  } catch {
    // Reported below and started afresh.
  }
  log(`state file ${path} is not readable JSON; starting from an empty state`);
  return empty;
}

export function saveState(name: string, value: object) {
  const path = join(stateFolder(), name);
  const temporary = `${path}.${process.pid}.tmp`;
  writeFileSync(temporary, JSON.stringify(value), { mode: 0o600 });
  renameSync(temporary, path);
}
