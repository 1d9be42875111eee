// The official SDKs read what the translators write. Each upstream fixture
// (a stream or a complete answer, in any of the four formats) is translated
// by hm-bridge-probe for a client of each format the command line names; a
// loopback server hands the result to that client's SDK, whose assembled
// answer must hold what the fixture holds, or whose failure must be the
// SDK's API error with the upstream's message. Then tsc judges the
// translated request bodies of the probe's fixtures for those clients
// against the SDK's request types.
//
//   node sdk_check.mjs <hm-bridge-probe> <this folder> <scratch folder> <client format,...>

import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, writeFileSync, existsSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import assert from 'node:assert/strict';

const [probe, here, scratch, clientList] = process.argv.slice(2);
const peers = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../tests/peers/node_modules');
const load = (p) => import(pathToFileURL(path.join(peers, p)).href);
const { default: OpenAI, APIError: OpenAiError } = await load('openai/index.mjs');
const { default: Anthropic, APIError: AnthropicError } = await load('@anthropic-ai/sdk/index.mjs');
const { GoogleGenAI, ApiError: GeminiError } = await load('@google/genai/dist/node/index.mjs');

const formats = ['openai-chat', 'openai-responses', 'anthropic', 'gemini'];
const clients = clientList.split(',');
const apiError = { 'openai-chat': OpenAiError, 'openai-responses': OpenAiError, anthropic: AnthropicError, gemini: GeminiError };
const cases = JSON.parse(readFileSync(path.join(here, 'cases.json'), 'utf8'));
let failures = 0;
let checked = 0;

// One answer at a time: the body the next request gets.
let pending = '';
const server = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    res.end(pending);
  });
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${server.address().port}`;
const client = new OpenAI({ apiKey: 'loopback', baseURL: `${base}/v1`, maxRetries: 0 });
const anthropic = new Anthropic({ apiKey: 'loopback', baseURL: base, maxRetries: 0 });
const gemini = new GoogleGenAI({ apiKey: 'loopback', httpOptions: { baseUrl: base } });

function responsesView(r) {
  const output = [];
  for (const item of r.output) {
    if (item.type === 'message')
      output.push({ type: 'message', text: item.content.map((p) => p.text ?? '').join('') });
    else if (item.type === 'reasoning')
      output.push({ type: 'reasoning', text: (item.content ?? []).map((p) => p.text).join('') });
  }
  const calls = r.output.filter((i) => i.type === 'function_call').map((i) => [i.call_id, i.name, JSON.parse(i.arguments)]);
  const reasoning = output.filter((o) => o.type === 'reasoning').map((o) => o.text).join('');
  return { output_text: r.output_text, output: output, usage: r.usage ?? null, calls, reasoning };
}

function chatView(c) {
  const m = c.choices[0].message;
  return {
    content: m.content,
    reasoning_content: m.reasoning_content,
    tool_calls: m.tool_calls ?? [],
    calls: (m.tool_calls ?? []).map((t) => [t.id, t.function.name, JSON.parse(t.function.arguments)]),
    finish_reason: c.choices[0].finish_reason,
    usage: c.usage ?? null,
  };
}

function anthropicView(m) {
  const of = (type) => m.content.filter((b) => b.type === type);
  return {
    text: of('text').map((b) => b.text).join(''),
    thinking: of('thinking').map((b) => b.thinking).join(''),
    types: m.content.map((b) => b.type),
    calls: of('tool_use').map((b) => [b.id, b.name, b.input]),
    stop_reason: m.stop_reason,
    usage: m.usage ? { input_tokens: m.usage.input_tokens, output_tokens: m.usage.output_tokens } : null,
  };
}

// Gemini has no assembled answer: the chunks' parts, in order.
async function geminiView(stream) {
  const view = { text: '', thoughts: '', calls: [], finishReason: null, usage: null };
  for await (const chunk of stream) {
    const candidate = chunk.candidates?.[0];
    for (const part of candidate?.content?.parts ?? []) {
      if (part.functionCall) view.calls.push([part.functionCall.id ?? null, part.functionCall.name, part.functionCall.args]);
      else if (part.thought) view.thoughts += part.text ?? '';
      else if (typeof part.text === 'string') view.text += part.text;
    }
    if (candidate?.finishReason) view.finishReason = candidate.finishReason;
    if (chunk.usageMetadata) view.usage = chunk.usageMetadata;
  }
  return view;
}

async function run(client_format) {
  if (client_format === 'anthropic') {
    const s = anthropic.messages.stream({ model: 'm', max_tokens: 100, messages: [{ role: 'user', content: 'hi' }] });
    return anthropicView(await s.finalMessage());
  }
  if (client_format === 'gemini')
    return geminiView(await gemini.models.generateContentStream({ model: 'm', contents: 'hi' }));
  if (client_format === 'openai-chat') {
    const s = client.chat.completions.stream({ model: 'm', messages: [{ role: 'user', content: 'hi' }] });
    return chatView(await s.finalChatCompletion());
  }
  const s = client.responses.stream({ model: 'm', input: 'hi' });
  return responsesView(await s.finalResponse());
}

// An Anthropic stream read raw: one block open at a time, every delta in
// the open block, no index started twice. The SDK's reader is lenient here
// and files a late delta under an earlier block.
function blocksWellFormed(sse) {
  let open = null;
  const started = new Set();
  for (const line of sse.split('\n')) {
    if (!line.startsWith('data: ')) continue;
    const e = JSON.parse(line.slice(6));
    if (e.type === 'content_block_start') {
      assert.equal(open, null, `block ${e.index} starts while ${open} is open`);
      assert.ok(!started.has(e.index), `block ${e.index} starts twice`);
      started.add(e.index);
      open = e.index;
    } else if (e.type === 'content_block_delta') {
      assert.equal(e.index, open, `a delta for block ${e.index} while ${open} is open`);
    } else if (e.type === 'content_block_stop') {
      assert.equal(e.index, open, `a stop for block ${e.index} while ${open} is open`);
      open = null;
    }
  }
}

async function check(kind, c, from, to) {
  const ext = kind === 'streams' ? 'sse' : 'json';
  const input = path.join(here, 'upstream', from, `${c.name}.${ext}`);
  if (!existsSync(input)) return;
  // Expectations for every pair ("any"), for the client's format, for the
  // upstream's ("from>*") and for one pair ("from>to"), the later ones
  // winning.
  const pair = c.expect[`${from}>${to}`];
  if (!c.expect.error && !c.expect[to] && !pair) return;
  const want = { ...(c.expect.any ?? {}), ...(c.expect[to] ?? {}), ...(c.expect[`${from}>*`] ?? {}), ...(pair ?? {}) };
  const label = `${kind} ${c.name}: ${from} -> ${to}${c.provider ? ` (${c.provider})` : ''}`;
  checked++;
  try {
    const command = kind === 'streams' ? 'translate-stream' : 'translate-response';
    // A case of one provider passes that provider's adapter, as the bridge
    // runs it for a profile of that provider.
    const provider = c.provider ? ['--provider', c.provider] : [];
    pending = execFileSync(probe, [command, ...provider, '--from', from, '--to', to, input], { encoding: 'utf8' });
    if (/^error: /m.test(pending)) throw new Error(`the probe failed: ${pending}`);
    if (to === 'anthropic' && kind === 'streams') blocksWellFormed(pending);
    let got;
    try {
      got = await run(to);
    } catch (e) {
      if (!c.expect.error) throw e;
      assert.ok(e instanceof apiError[to], `expected the SDK's API error, got ${e}`);
      assert.ok(String(e.message).includes(c.expect.error), `APIError message ${e.message}`);
      return;
    }
    assert.ok(!c.expect.error, `expected an APIError, got ${JSON.stringify(got)}`);
    for (const [key, value] of Object.entries(want))
      assert.deepStrictEqual(got[key], value, `${key}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${label}: ${e.message}\n${pending}`);
  }
}

for (const kind of ['streams', 'whole'])
  for (const c of cases[kind])
    for (const from of c.from ? [c.from] : formats)
      for (const to of clients) await check(kind, c, from, to);
server.close();

// Request bodies: every expected body of the probe's translate-request
// fixtures must type-check as the SDK's request parameters.
const requests = path.join(here, '..', 'translate', 'translate-request');
// Gemini's SDK types its own parameters, not the REST body: Gemini bodies
// are not typed.
const typeOf = {
  'openai-chat': 'ChatCompletionCreateParams',
  'openai-responses': 'ResponseCreateParams',
  anthropic: 'Anthropic.MessageCreateParams',
};
let ts = `import type { ChatCompletionCreateParams } from 'openai/resources/chat/completions';\n` +
  `import type { ResponseCreateParams } from 'openai/resources/responses/responses';\n` +
  `import type Anthropic from '@anthropic-ai/sdk';\n`;
let bodies = 0;
for (const pair of readdirSync(requests)) {
  const to = pair.split('__')[1];
  if (!clients.includes(to) || !typeOf[to]) continue;
  for (const file of readdirSync(path.join(requests, pair)).filter((f) => f.endsWith('.expected'))) {
    const text = readFileSync(path.join(requests, pair, file), 'utf8').trim();
    // Refusals, and bodies that pass on what the client sent as it was.
    if (text.startsWith('error: ') || (cases.untyped_requests ?? []).includes(`${pair}/${file}`)) continue;
    // What the bridge sends: it adds the limit an Anthropic body must have.
    const body = to === 'anthropic' && !('max_tokens' in JSON.parse(text)) ? `{...${text}, max_tokens: 4096}` : text;
    ts += `// ${pair}/${file}\nexport const body${bodies++} = ${body} satisfies ${typeOf[to]};\n`;
  }
}
mkdirSync(scratch, { recursive: true });
writeFileSync(path.join(scratch, 'bodies.ts'), ts);
writeFileSync(
  path.join(scratch, 'tsconfig.json'),
  JSON.stringify({
    compilerOptions: {
      strict: true, noEmit: true, target: 'es2022', module: 'nodenext', moduleResolution: 'nodenext',
      skipLibCheck: true, types: [],
      paths: {
        'openai/*': [path.join(peers, 'openai/*')],
        '@anthropic-ai/sdk': [path.join(peers, '@anthropic-ai/sdk')],
        '@anthropic-ai/sdk/*': [path.join(peers, '@anthropic-ai/sdk/*')],
      },
    },
    files: ['bodies.ts'],
  }),
);
try {
  execFileSync(path.join(peers, 'typescript/bin/tsc'), ['-p', scratch], { encoding: 'utf8', stdio: 'pipe' });
} catch (e) {
  failures++;
  console.log(`FAIL tsc over ${bodies} request bodies:\n${e.stdout}${e.stderr}`);
}

console.log(`${checked} SDK reads, ${bodies} request bodies typed; ${failures} failures`);
process.exit(failures ? 1 : 0);
