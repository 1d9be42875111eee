// Three model providers on one loopback port, as a person's profiles reach
// them when the first two are out (their clouds cannot run here):
//   POST /v1/chat/completions  a chat provider that is rate-limited: 429 with
//                              Retry-After, OpenAI's error body
//   POST /v1/messages          an Anthropic provider that is overloaded: 529,
//                              Anthropic's "overloaded_error"
//   .../models/M:streamGenerateContent, :generateContent
//                              Gemini's own API, which answers a turn: a
//                              list_directory call of the folder the agent
//                              names while the request declares that tool,
//                              then, given the call's result, what it listed
// Every request is one JSON line of the log: its path, the tools it declared
// and whether it carried a tool's result.
//
//   node fallback_providers.mjs <url file> <log file>

import { appendFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";

const [urlFile, logFile] = process.argv.slice(2);
const ANSWER_PREFIX = "The folder holds";

function geminiTurn(request) {
  const contents = Array.isArray(request.contents) ? request.contents : [];
  const declared = (request.tools ?? []).flatMap((group) => (group.functionDeclarations ?? []).map((f) => f.name));
  const last = contents.at(-1) ?? { parts: [] };
  const result = (last.parts ?? []).find((part) => part.functionResponse);
  if (result) {
    const listed = JSON.stringify(result.functionResponse.response ?? {});
    const names = [...listed.matchAll(/notes\.txt|plan\.md/g)].map((m) => m[0]);
    return { text: `${ANSWER_PREFIX} ${[...new Set(names)].join(" and ") || "nothing"}. (end)` };
  }
  if (declared.includes("list_directory")) {
    // Gemini CLI names its folder in the session context it sends first.
    const context = (contents[0]?.parts ?? []).map((part) => part.text ?? "").join("\n");
    const folder = context.match(/Workspace Directories:\*\*\n\s*- (\S+)/)?.[1] ?? ".";
    return { functionCall: { name: "list_directory", args: { dir_path: folder } } };
  }
  return { text: "Nothing to list. (end)" };
}

const server = createServer((request, response) => {
  let body = "";
  request.on("data", (chunk) => {
    if (body.length < 32 << 20) body += chunk;
  });
  request.on("end", () => {
    let parsed = {};
    try {
      parsed = JSON.parse(body);
    } catch {}
    const path = request.url.split("?")[0];
    const tools = (parsed.tools ?? []).flatMap((group) =>
      group.functionDeclarations ? group.functionDeclarations.map((f) => f.name) : [group.name ?? group.function?.name],
    );
    appendFileSync(logFile, JSON.stringify({ path, tools, toolResult: body.includes("functionResponse") }) + "\n");
    if (path === "/v1/chat/completions") {
      response.writeHead(429, { "content-type": "application/json", "retry-after": "1" });
      response.end(JSON.stringify({ error: { message: "Rate limit reached", type: "requests", code: "rate_limit_exceeded" } }));
      return;
    }
    if (path === "/v1/messages") {
      response.writeHead(529, { "content-type": "application/json" });
      response.end(JSON.stringify({ type: "error", error: { type: "overloaded_error", message: "Overloaded" } }));
      return;
    }
    if (path.includes(":countTokens")) {
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify({ totalTokens: 5 }));
      return;
    }
    // Gemini CLI's own side questions (which speaker is next, and the like) come whole.
    const part = path.includes(":streamGenerateContent") ? geminiTurn(parsed) : path.includes(":generateContent") ? { text: "{}" } : null;
    if (!part) {
      response.writeHead(404, { "content-type": "application/json" });
      response.end(JSON.stringify({ error: { code: 404, message: `no ${path} here`, status: "NOT_FOUND" } }));
      return;
    }
    const answer = {
      candidates: [{ content: { role: "model", parts: [part] }, finishReason: "STOP", index: 0 }],
      usageMetadata: { promptTokenCount: 9, candidatesTokenCount: 4, totalTokenCount: 13 },
      modelVersion: "gemini-2.5-flash",
    };
    if (path.includes(":streamGenerateContent")) {
      response.writeHead(200, { "content-type": "text/event-stream" });
      response.end(`data: ${JSON.stringify(answer)}\r\n\r\n`);
    } else {
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify(answer));
    }
  });
});

server.listen(0, "127.0.0.1", () => writeFileSync(urlFile, `http://127.0.0.1:${server.address().port}`));
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => server.close(() => process.exit(0)));
