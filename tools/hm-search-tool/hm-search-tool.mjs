#!/usr/bin/env node
// hm-search-tool: the web-search helper of Hollowmere. `hm-search-tool.mjs
// stdio` reads one JSON-RPC request ("web_search") per line on standard input
// and writes one reply per line on standard output; nothing else goes to
// standard output. Its settings come from the environment the desktop
// program gives it:
//
//   HM_SEARCH_SOURCES            enabled sources, in the order to ask them
//   HM_SEARCH_<S>_API_KEY        a source's key
//   HM_SEARCH_<S>_BASE_URL       a source's endpoint, in place of its public one
//   HM_SEARCH_MAX_RESULTS        results per source when a request names none
//   HM_SEARCH_CONTEXT_SIZE       "low", "medium" or "high" when a request names none
//
// Sources it can ask: "tavily", "exa" and "brave". Every enabled source is
// asked; the answer holds the results of those that answered, in source
// order, and an error only when none did.

import { createInterface } from "node:readline";

const env = process.env;
// Each source's answer must come within this, well inside the caller's 30 s.
const REQUEST_LIMIT_MS = 20_000;
// What one source's answer may hold.
const ANSWER_LIMIT_BYTES = 8 * 1024 * 1024;
const DEFAULT_RESULTS = 5;
const MAX_RESULTS = 20;

function prefixOf(name) {
  let out = "";
  for (const ch of name) out += /[a-z]/.test(ch) ? ch.toUpperCase() : /[A-Z0-9]/.test(ch) ? ch : "_";
  return "HM_SEARCH_" + out;
}

function sourceSettings(name) {
  const prefix = prefixOf(name);
  return { name, key: env[prefix + "_API_KEY"], base: env[prefix + "_BASE_URL"] };
}

async function readBounded(response) {
  const reader = response.body.getReader();
  const chunks = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.length;
    if (size > ANSWER_LIMIT_BYTES) {
      await reader.cancel();
      throw new Error(`answer larger than ${ANSWER_LIMIT_BYTES} bytes`);
    }
    chunks.push(value);
  }
  return Buffer.concat(chunks).toString("utf8");
}

async function call(url, init) {
  const response = await fetch(url, { ...init, signal: AbortSignal.timeout(REQUEST_LIMIT_MS) });
  const text = await readBounded(response);
  if (!response.ok) throw new Error(`HTTP ${response.status}: ${text.slice(0, 200)}`);
  return JSON.parse(text);
}

const text = (value) => (typeof value === "string" ? value : "");
const number = (value) => (typeof value === "number" && Number.isFinite(value) ? value : undefined);

function hit(source, fields) {
  const out = {
    title: text(fields.title),
    url: text(fields.url),
    snippet: text(fields.snippet),
    content: text(fields.content),
    source,
  };
  if (number(fields.score) !== undefined) out.score = fields.score;
  if (text(fields.publishedDate)) out.publishedDate = fields.publishedDate;
  return out;
}

const sources = {
  async tavily(settings, request) {
    if (!settings.key) throw new Error("tavily has no API key");
    const body = {
      query: request.query,
      max_results: request.maxResults,
      search_depth: request.searchContextSize === "high" ? "advanced" : "basic",
    };
    if (request.includeDomains.length) body.include_domains = request.includeDomains;
    if (request.excludeDomains.length) body.exclude_domains = request.excludeDomains;
    const answer = await call(new URL("/search", settings.base ?? "https://api.tavily.com"), {
      method: "POST",
      headers: { "content-type": "application/json", authorization: `Bearer ${settings.key}` },
      body: JSON.stringify(body),
    });
    return (Array.isArray(answer.results) ? answer.results : []).map((r) =>
      hit("tavily", { title: r.title, url: r.url, snippet: r.content, content: r.raw_content ?? r.content,
                      score: r.score, publishedDate: r.published_date }),
    );
  },
  async exa(settings, request) {
    if (!settings.key) throw new Error("exa has no API key");
    const body = { query: request.query, numResults: request.maxResults, contents: { text: true } };
    if (request.includeDomains.length) body.includeDomains = request.includeDomains;
    if (request.excludeDomains.length) body.excludeDomains = request.excludeDomains;
    const answer = await call(new URL("/search", settings.base ?? "https://api.exa.ai"), {
      method: "POST",
      headers: { "content-type": "application/json", "x-api-key": settings.key },
      body: JSON.stringify(body),
    });
    return (Array.isArray(answer.results) ? answer.results : []).map((r) =>
      hit("exa", { title: r.title, url: r.url, snippet: text(r.text).slice(0, 500), content: r.text,
                   score: r.score, publishedDate: r.publishedDate }),
    );
  },
  async brave(settings, request) {
    if (!settings.key) throw new Error("brave has no API key");
    let query = request.query;
    for (const domain of request.includeDomains) query += ` site:${domain}`;
    for (const domain of request.excludeDomains) query += ` -site:${domain}`;
    const url = new URL("/res/v1/web/search", settings.base ?? "https://api.search.brave.com");
    url.searchParams.set("q", query);
    url.searchParams.set("count", String(request.maxResults));
    const answer = await call(url, { headers: { accept: "application/json", "x-subscription-token": settings.key } });
    const results = answer?.web?.results;
    return (Array.isArray(results) ? results : []).map((r) =>
      hit("brave", { title: r.title, url: r.url, snippet: r.description, content: r.description,
                     publishedDate: r.page_age ?? r.age }),
    );
  },
};

function normalise(params) {
  const list = (value) => (Array.isArray(value) ? value.filter((v) => typeof v === "string" && v.trim()) : []);
  const wanted = Number.isInteger(params?.maxResults) ? params.maxResults : Number(env.HM_SEARCH_MAX_RESULTS);
  return {
    query: text(params?.query),
    maxResults: Math.min(Math.max(Number.isInteger(wanted) && wanted > 0 ? wanted : DEFAULT_RESULTS, 1), MAX_RESULTS),
    includeDomains: list(params?.includeDomains),
    excludeDomains: list(params?.excludeDomains),
    searchContextSize: text(params?.searchContextSize) || env.HM_SEARCH_CONTEXT_SIZE || "medium",
    providers: list(params?.providers),
  };
}

async function webSearch(params) {
  const request = normalise(params);
  if (!request.query.trim()) throw new Error("web search query is empty");
  let names = (env.HM_SEARCH_SOURCES ?? "").split(",").filter(Boolean);
  if (request.providers.length) names = names.filter((n) => request.providers.includes(n));
  if (!names.length) throw new Error("no web search source is enabled");
  const answered = [];
  const results = [];
  const failures = [];
  for (const name of names) {
    const run = sources[name];
    if (!run) {
      failures.push(`${name}: not a source this helper can ask`);
      continue;
    }
    try {
      results.push(...(await run(sourceSettings(name), request)));
      answered.push(name);
    } catch (e) {
      failures.push(`${name}: ${e?.message ?? e}`);
    }
  }
  if (!answered.length) throw new Error(failures.join("; "));
  return { provider: answered.join(","), query: request.query, results, citations: results.map((r) => r.url).filter(Boolean) };
}

function reply(message) {
  process.stdout.write(JSON.stringify(message) + "\n");
}

async function handle(line) {
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    return; // no id to answer
  }
  const id = typeof request?.id === "string" ? request.id : null;
  if (request?.method !== "web_search") {
    reply({ jsonrpc: "2.0", id, error: { code: -32601, message: `unknown method ${request?.method}` } });
    return;
  }
  try {
    reply({ jsonrpc: "2.0", id, result: await webSearch(request.params) });
  } catch (e) {
    reply({ jsonrpc: "2.0", id, error: { code: -32000, message: String(e?.message ?? e) } });
  }
}

if (process.argv[2] !== "stdio") {
  process.stderr.write("usage: hm-search-tool stdio\n");
  process.exit(2);
}
// Requests are answered as they finish, each under its own id.
const input = createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on("line", (line) => {
  void handle(line);
});
