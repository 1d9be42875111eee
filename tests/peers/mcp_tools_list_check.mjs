// Checks an MCP "tools/list" result, read from the JSON file named on the
// command line, as a real MCP client sees it: against the SDK's result schema,
// and handed from an SDK server to an SDK client. Prints "ok: N tools" and
// exits 0, or prints what is wrong and exits 1.
import { readFile } from 'node:fs/promises';
import { isDeepStrictEqual } from 'node:util';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { InMemoryTransport } from '@modelcontextprotocol/sdk/inMemory.js';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { ListToolsRequestSchema, ListToolsResultSchema } from '@modelcontextprotocol/sdk/types.js';

function fail(message) {
  console.log(message);
  process.exit(1);
}

const file = process.argv[2];
if (!file) fail('usage: mcp_tools_list_check.mjs <tools-list.json>');
const result = JSON.parse(await readFile(file, 'utf8'));

const parsed = ListToolsResultSchema.safeParse(result);
if (!parsed.success) fail(`not a valid tools/list result: ${JSON.stringify(parsed.error.issues)}`);
// A schema that dropped or changed members would hide them from clients.
if (!isDeepStrictEqual(parsed.data, result)) fail(`the SDK reads a different list: ${JSON.stringify(parsed.data)}`);

const server = new Server({ name: 'hm-peer-server', version: '0.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => result);
const client = new Client({ name: 'hm-peer-client', version: '0.0.0' });
const [clientSide, serverSide] = InMemoryTransport.createLinkedPair();
await Promise.all([server.connect(serverSide), client.connect(clientSide)]);
try {
  const listed = await client.listTools();
  if (!isDeepStrictEqual(listed.tools, result.tools)) fail(`the client received: ${JSON.stringify(listed.tools)}`);
  console.log(`ok: ${listed.tools.length} tools`);
} finally {
  await client.close();
  await server.close();
}
