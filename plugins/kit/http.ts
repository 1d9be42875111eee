// Bodies of a platform's answers read within a bound, and the files that go
// to it or come from it.

import { createWriteStream } from "node:fs";
import { open, rename, rm } from "node:fs/promises";

export const CALL_LIMIT_MS = 30_000;
// A 429 is waited out this often in a row before the call fails.
export const RETRIES = 5;
// The longest wait a platform's 429 asks for that is taken as it is.
export const LONGEST_WAIT_S = 300;

// Each chunk of the body in turn, refused once more than `limit` bytes came;
// the size read.
export async function eachChunk(response: Response, limit: number, take: (chunk: Uint8Array) => unknown): Promise<number> {
  if (!response.body) return 0;
  const reader = response.body.getReader();
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return size;
    size += value.length;
    if (size > limit) {
      await reader.cancel();
      throw new Error(`more than ${limit} bytes`);
    }
    await take(value);
  }
}

export async function readBounded(response: Response, limit: number): Promise<string> {
  const chunks: Uint8Array[] = [];
  await eachChunk(response, limit, (chunk) => chunks.push(chunk));
  return Buffer.concat(chunks).toString("utf8");
}

// The body saved as `destination`, through a partial file that never stays
// behind; the size written.
export async function saveBody(response: Response, destination: string, limit: number): Promise<number> {
  const partial = `${destination}.part`;
  const out = createWriteStream(partial, { mode: 0o600 });
  try {
    const size = await eachChunk(response, limit, async (chunk) => {
      if (!out.write(chunk)) await new Promise<void>((done) => out.once("drain", () => done()));
    });
    await new Promise<void>((done, fail) => out.end((error?: Error | null) => (error ? fail(error) : done())));
    await rename(partial, destination);
    return size;
  } catch (error) {
    out.destroy();
    await rm(partial, { force: true });
    throw error;
  }
}

// The bytes of a regular file the agent sends, refused past `limit`.
export async function readOutgoing(path: string, name: string, limit: number, platform: string) {
  const handle = await open(path, "r");
  try {
    const stat = await handle.stat();
    if (!stat.isFile()) throw new Error(`${name} is not a regular file`);
    if (stat.size > limit) throw new Error(`${name} is larger than ${platform} takes from a bot (${limit} bytes)`);
    return await handle.readFile();
  } finally {
    await handle.close();
  }
}
