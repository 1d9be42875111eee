// Where the files users send are put, and how they are named and sized in
// the notes the chat gets.

import { mkdirSync } from "node:fs";
import { join } from "node:path";

// A file a user sends goes where the chat's agent works, so that the agent
// reads it as its own; before the host named that folder, into the cache
// folder it gave.
export function filesFolder(workspace: string | undefined, cacheDir: string, name: string): string {
  const folder = join(workspace || cacheDir || ".", name);
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  return folder;
}

export const safeName = (name: string) => name.replace(/[^\w.\-]+/g, "_").replace(/^\.+/, "").slice(0, 100) || "file";
export const megabytes = (bytes: number) => `${(bytes / 1024 / 1024).toFixed(bytes >= 10 * 1024 * 1024 ? 0 : 1)} MB`;

// What a user's message may hold.
export const INBOUND_TEXT_LIMIT = 16_384;
export const tooLong = (length: number) =>
  `That message is too long (${length} characters; the limit is ${INBOUND_TEXT_LIMIT}). Send it as a file instead.`;
export const tooLarge = (name: string, size: number, limit: number) =>
  `${name} is too large (${megabytes(size)}; the limit is ${megabytes(limit)}).`;
