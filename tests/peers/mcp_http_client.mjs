// The official MCP client over streamable HTTP against a running service:
// connects, pings, lists the tools and makes the tool calls asked for, then
// prints one JSON object of what it saw and exits 0 (also when connecting
// fails: the failure is part of what it saw).
//
//   node mcp_http_client.mjs --url=URL [--bearer=TOKEN] [--call=NAME:ARGS_JSON [--meta=JSON] ...]
//
// A --meta goes with the call before it as the request's "_meta".
// Prints {"protocolVersion", "serverInfo", "ping", "tools", "calls": [...]}
// or {"connectError": message}. A call that fails is {"error": message}.

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

let url;
let bearer;
const calls = [];
for (const arg of process.argv.slice(2)) {
  const match = /^--([^=]+)=(.*)$/s.exec(arg);
  if (!match) throw new Error(`unknown argument ${arg}`);
  const [, key, value] = match;
  if (key === "url") url = value;
  else if (key === "bearer") bearer = value;
  else if (key === "call") {
    const colon = value.indexOf(":");
    calls.push({ name: value.slice(0, colon), arguments: JSON.parse(value.slice(colon + 1)) });
  } else if (key === "meta" && calls.length > 0) calls[calls.length - 1]._meta = JSON.parse(value);
  else throw new Error(`unknown argument ${arg}`);
}
if (!url) throw new Error("--url is required");

const requestInit = bearer ? { headers: { Authorization: `Bearer ${bearer}` } } : undefined;
const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit });
const client = new Client({ name: "hm-test-client", version: "0.0.0" });
const out = {};
try {
  await client.connect(transport);
} catch (error) {
  console.log(JSON.stringify({ connectError: String(error?.message ?? error) }));
  process.exit(0);
}
try {
  out.protocolVersion = transport.protocolVersion;
  out.serverInfo = client.getServerVersion();
  out.ping = await client.ping();
  out.tools = (await client.listTools()).tools;
  out.calls = [];
  for (const call of calls) {
    try {
      out.calls.push(await client.callTool(call));
    } catch (error) {
      out.calls.push({ error: String(error?.message ?? error), code: error?.code });
    }
  }
} finally {
  await client.close();
}
console.log(JSON.stringify(out));
process.exit(0);
