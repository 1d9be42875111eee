// A stand-in for the web-search helper `hm-search-tool` (whose providers'
// clouds cannot be reached here): `node fake_search_tool.mjs stdio` reads one
// JSON-RPC request per line and answers as its environment says. The
// variables below may also come from "<this script>.json" beside it, so that
// a test can script it without adding to the environment the helper is given.
//
//   FAKE_SEARCH_ENV_FILE  the helper's own environment, written as JSON at start
//   FAKE_SEARCH_RECORD    every line received, appended as it came
//   FAKE_SEARCH_MODE      comma-separated:
//     reverse2   hold the first request, answer the second, then the first
//     twice      answer every request twice
//     noise      print a log line on standard output first
//     crlf       end every answer with CR LF
//     exit-after-3  exit, unanswered, once three requests have come
//     deaf       answer nothing
//     late       answer after FAKE_SEARCH_DELAY_MS
//     error      answer with an error whose message is FAKE_SEARCH_ERROR
//   FAKE_SEARCH_RESULTS  the results of every answer (JSON array)
import { appendFileSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";

const ownEnv = { ...process.env };
const settingsFile = process.argv[1] + ".json";
const env = { ...process.env, ...(existsSync(settingsFile) ? JSON.parse(readFileSync(settingsFile, "utf8")) : {}) };

const modes = new Set((env.FAKE_SEARCH_MODE ?? "").split(",").filter(Boolean));
if (process.argv[2] !== "stdio") {
  process.stderr.write("usage: fake_search_tool.mjs stdio\n");
  process.exit(2);
}
if (env.FAKE_SEARCH_ENV_FILE) writeFileSync(env.FAKE_SEARCH_ENV_FILE, JSON.stringify(ownEnv));
const end = modes.has("crlf") ? "\r\n" : "\n";
if (modes.has("noise")) process.stdout.write("fake search tool starting" + end);

const results = env.FAKE_SEARCH_RESULTS
  ? JSON.parse(env.FAKE_SEARCH_RESULTS)
  : [{ title: "A title", url: "https://a.com/", snippet: "a snippet", content: "some content", score: 1, source: "fake" }];

function answer(request) {
  const reply = modes.has("error")
    ? { jsonrpc: "2.0", id: request.id, error: { code: -1, message: env.FAKE_SEARCH_ERROR ?? "fake failure" } }
    : {
        jsonrpc: "2.0",
        id: request.id,
        result: { provider: "fake", query: request.params.query, results, citations: ["https://a.com/"] },
      };
  const line = JSON.stringify(reply) + end;
  process.stdout.write(line);
  if (modes.has("twice")) process.stdout.write(line);
}

let held = null;
let count = 0;
const input = createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on("line", (line) => {
  if (env.FAKE_SEARCH_RECORD) appendFileSync(env.FAKE_SEARCH_RECORD, line + "\n");
  count += 1;
  const request = JSON.parse(line);
  if (modes.has("exit-after-3")) {
    if (count === 3) process.exit(0);
    return;
  }
  if (modes.has("deaf")) return;
  if (modes.has("late")) {
    setTimeout(() => answer(request), Number(env.FAKE_SEARCH_DELAY_MS ?? 2000));
    return;
  }
  if (modes.has("reverse2") && held === null && count === 1) {
    held = request;
    return;
  }
  answer(request);
  if (held) {
    answer(held);
    held = null;
  }
});
input.on("close", () => process.exit(0));
