// Loopback model providers of the four formats (their clouds cannot run
// here) that answer an agent's turn as the real ones do: reasoning with its
// signature, text and the tool call interleaved, the usage at the end,
// streamed or whole as asked. The call is to the agent's own tool, with the
// parameters its declaration requires filled from the declaration itself;
// once the tool's result is back, the provider's answer. Every request is
// kept, its body as the text that came.

import { createServer } from "node:http";

const THINKING = "The user wants the file; I should read it first.";
const SIGNATURE = "RXF1aXZhbGVudCBzaWduYXR1cmUgZm9yIHRoZSBqb3VybmV5";
const LEAD = "I'll read it.";
// Far above any agent's turn; a body past it is cut, as a provider would refuse it.
const MAX_BODY = 32 << 20;

export function formatOf(path) {
  if (path.startsWith("/v1/chat/completions")) return "openai-chat";
  if (path.startsWith("/v1/responses")) return "openai-responses";
  if (path.startsWith("/v1/messages")) return "anthropic";
  if (/^\/v1beta\/models\/[^/:]+:(stream)?[gG]enerateContent/.test(path)) return "gemini";
  return null;
}

// The tools a request of `format` declares, each with its parameters' schema.
export function declaredTools(format, body) {
  const tools = Array.isArray(body?.tools) ? body.tools : [];
  const out = [];
  for (const t of tools) {
    if (!t || typeof t !== "object") continue;
    if (format === "openai-chat") out.push({ name: t.function?.name, schema: t.function?.parameters ?? {} });
    else if (format === "openai-responses") {
      if (t.type === "function") out.push({ name: t.name, schema: t.parameters ?? {} });
    } else if (format === "anthropic") out.push({ name: t.name, schema: t.input_schema ?? {} });
    else
      for (const d of t.functionDeclarations ?? []) out.push({ name: d.name, schema: d.parametersJsonSchema ?? d.parameters ?? {} });
  }
  return out;
}

// What a model passes for each parameter the schema requires, and only
// those: the command where one is asked for, else the file's path.
export function requiredArguments(schema, file, command) {
  const args = {};
  const properties = schema?.properties ?? {};
  for (const name of Array.isArray(schema?.required) ? schema.required : []) {
    if (typeof name !== "string") continue;
    const type = String(properties[name]?.type ?? "string").toLowerCase();
    const isCommand = name.includes("cmd") || name.includes("command");
    if (type === "array") args[name] = isCommand ? ["sh", "-c", command] : [file];
    else if (type === "integer" || type === "number") args[name] = 1;
    else if (type === "boolean") args[name] = false;
    else args[name] = isCommand ? command : file;
  }
  return args;
}

const sse = (data, name) => (name ? `event: ${name}\n` : "") + `data: ${JSON.stringify(data)}\n\n`;
const whole = (body) => ({ type: "application/json", body: JSON.stringify(body) });
const stream = (body) => ({ type: "text/event-stream", body });
const halves = (text) => [text.slice(0, text.length >> 1), text.slice(text.length >> 1)];

function chat(call, text, streamed) {
  const usage = { prompt_tokens: 40, completion_tokens: 12, total_tokens: 52 };
  const head = { id: "chatcmpl-j1", object: "chat.completion.chunk", created: 1, model: "up" };
  if (!streamed) {
    const message = { role: "assistant", content: text, reasoning_content: THINKING };
    if (call)
      message.tool_calls = [{ id: "call_j1", type: "function", function: { name: call.name, arguments: JSON.stringify(call.args) } }];
    return whole({
      ...head,
      object: "chat.completion",
      choices: [{ index: 0, message, finish_reason: call ? "tool_calls" : "stop" }],
      usage,
    });
  }
  const chunk = (delta, finish = null) => sse({ ...head, choices: [{ index: 0, delta, finish_reason: finish }] });
  let out = chunk({ role: "assistant", content: "", reasoning_content: THINKING });
  if (call) {
    const [first, rest] = halves(JSON.stringify(call.args));
    out += chunk({ content: text });
    out += chunk({ tool_calls: [{ index: 0, id: "call_j1", type: "function", function: { name: call.name, arguments: first } }] });
    // Text resumed after the call, as several providers send it.
    out += chunk({ content: " One moment." });
    out += chunk({ tool_calls: [{ index: 0, function: { arguments: rest } }] });
    out += chunk({}, "tool_calls");
  } else {
    for (const part of halves(text)) out += chunk({ content: part });
    out += chunk({}, "stop");
  }
  out += sse({ ...head, choices: [], usage });
  return stream(out + "data: [DONE]\n\n");
}

function responses(call, text, streamed) {
  const reasoning = { id: "rs_j1", type: "reasoning", summary: [{ type: "summary_text", text: THINKING }], encrypted_content: SIGNATURE };
  const message = {
    id: "msg_j1",
    type: "message",
    status: "completed",
    role: "assistant",
    content: [{ type: "output_text", text, annotations: [] }],
  };
  const functionCall = call && {
    id: "fc_j1",
    type: "function_call",
    status: "completed",
    call_id: "call_j1",
    name: call.name,
    arguments: JSON.stringify(call.args),
  };
  const output = call ? [reasoning, message, functionCall] : [reasoning, message];
  const usage = {
    input_tokens: 40,
    input_tokens_details: { cached_tokens: 0 },
    output_tokens: 12,
    output_tokens_details: { reasoning_tokens: 5 },
    total_tokens: 52,
  };
  const response = (status, items, used) => ({
    id: "resp_j1",
    object: "response",
    created_at: 1,
    status,
    model: "up",
    output: items,
    usage: used,
    error: null,
    incomplete_details: null,
  });
  if (!streamed) return whole(response("completed", output, usage));
  let sequence = 0;
  const event = (data) => sse({ ...data, sequence_number: sequence++ }, data.type);
  let out = event({ type: "response.created", response: response("in_progress", [], null) });
  out += event({ type: "response.output_item.added", output_index: 0, item: { ...reasoning, summary: [] } });
  out += event({ type: "response.reasoning_summary_text.delta", item_id: "rs_j1", output_index: 0, summary_index: 0, delta: THINKING });
  out += event({ type: "response.output_item.done", output_index: 0, item: reasoning });
  out += event({ type: "response.output_item.added", output_index: 1, item: { ...message, status: "in_progress", content: [] } });
  const at = { item_id: "msg_j1", output_index: 1, content_index: 0 };
  out += event({ type: "response.content_part.added", ...at, part: { type: "output_text", text: "", annotations: [] } });
  for (const part of halves(text)) out += event({ type: "response.output_text.delta", ...at, delta: part });
  out += event({ type: "response.output_text.done", ...at, text });
  out += event({ type: "response.content_part.done", ...at, part: message.content[0] });
  out += event({ type: "response.output_item.done", output_index: 1, item: message });
  if (call) {
    out += event({ type: "response.output_item.added", output_index: 2, item: { ...functionCall, status: "in_progress", arguments: "" } });
    for (const part of halves(functionCall.arguments))
      out += event({ type: "response.function_call_arguments.delta", item_id: "fc_j1", output_index: 2, delta: part });
    out += event({ type: "response.function_call_arguments.done", item_id: "fc_j1", output_index: 2, arguments: functionCall.arguments });
    out += event({ type: "response.output_item.done", output_index: 2, item: functionCall });
  }
  out += event({ type: "response.completed", response: response("completed", output, usage) });
  return stream(out);
}

function anthropic(call, text, streamed) {
  const content = [
    { type: "thinking", thinking: THINKING, signature: SIGNATURE },
    { type: "text", text },
  ];
  if (call) content.push({ type: "tool_use", id: "toolu_j1", name: call.name, input: call.args });
  const stop = call ? "tool_use" : "end_turn";
  const message = {
    id: "msg_j1",
    type: "message",
    role: "assistant",
    model: "up",
    content,
    stop_reason: stop,
    stop_sequence: null,
    usage: { input_tokens: 40, output_tokens: 12 },
  };
  if (!streamed) return whole(message);
  const event = (data) => sse(data, data.type);
  let out = event({
    type: "message_start",
    message: { ...message, content: [], stop_reason: null, usage: { input_tokens: 40, output_tokens: 1 } },
  });
  out += event({ type: "content_block_start", index: 0, content_block: { type: "thinking", thinking: "", signature: "" } });
  out += event({ type: "content_block_delta", index: 0, delta: { type: "thinking_delta", thinking: THINKING } });
  out += event({ type: "content_block_delta", index: 0, delta: { type: "signature_delta", signature: SIGNATURE } });
  out += event({ type: "content_block_stop", index: 0 });
  out += event({ type: "content_block_start", index: 1, content_block: { type: "text", text: "" } });
  for (const part of halves(text)) out += event({ type: "content_block_delta", index: 1, delta: { type: "text_delta", text: part } });
  out += event({ type: "content_block_stop", index: 1 });
  if (call) {
    out += event({ type: "content_block_start", index: 2, content_block: { type: "tool_use", id: "toolu_j1", name: call.name, input: {} } });
    for (const part of halves(JSON.stringify(call.args)))
      out += event({ type: "content_block_delta", index: 2, delta: { type: "input_json_delta", partial_json: part } });
    out += event({ type: "content_block_stop", index: 2 });
  }
  out += event({ type: "message_delta", delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 12 } });
  return stream(out + event({ type: "message_stop" }));
}

function gemini(call, text, streamed) {
  const usage = { promptTokenCount: 40, candidatesTokenCount: 12, totalTokenCount: 52 };
  const chunk = (parts, finish, withUsage) => {
    const candidate = { content: { role: "model", parts }, index: 0 };
    if (finish) candidate.finishReason = finish;
    const out = { candidates: [candidate] };
    if (withUsage) out.usageMetadata = usage;
    return { ...out, modelVersion: "up", responseId: "resp_j1" };
  };
  const parts = [{ text: THINKING, thought: true }, { text }];
  if (call) parts.push({ functionCall: { name: call.name, args: call.args }, thoughtSignature: SIGNATURE });
  if (!streamed) return whole(chunk(parts, "STOP", true));
  let out = "";
  for (const part of parts.slice(0, -1)) out += sse(chunk([part]));
  return stream(out + sse(chunk([parts.at(-1)], "STOP", true)));
}

const ANSWERS = { "openai-chat": chat, "openai-responses": responses, anthropic, gemini };

// plan: { tools: the agent's tools it may call, in order; file and command
// for their parameters; marker: a text only the tool's result holds;
// answer: the provider's last word }.
export class Providers {
  constructor(plan) {
    this.plan = plan;
    this.requests = [];
    this.tears = 0;
    this.holds = 0;
    this.held = [];
  }

  async start() {
    this.server = createServer((request, response) => {
      const chunks = [];
      let size = 0;
      request.on("data", (chunk) => {
        size += chunk.length;
        if (size <= MAX_BODY) chunks.push(chunk);
      });
      request.on("end", () => this.serve(request, response, Buffer.concat(chunks).toString()));
    });
    await new Promise((done) => this.server.listen(0, "127.0.0.1", done));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  stop() {
    this.server?.closeAllConnections?.();
    return new Promise((done) => (this.server ? this.server.close(() => done()) : done()));
  }

  serve(request, response, text) {
    const format = formatOf(request.url);
    this.requests.push({ format, path: request.url, headers: request.headers, body: text });
    if (!format) {
      response.writeHead(404, { "content-type": "application/json" });
      response.end(JSON.stringify({ error: { message: `no such route ${request.url}` } }));
      return;
    }
    let body = {};
    try {
      body = JSON.parse(text);
    } catch {}
    const streamed = request.url.includes(":streamGenerateContent") || body?.stream === true;
    // The turn's own requests declare the agent's tools; the tool is called
    // in the first of them, before its result is in the history.
    let call = null;
    let turn = false;
    const declared = declaredTools(format, body);
    for (const wanted of this.plan.tools) {
      const found = declared.find((d) => d.name === wanted);
      if (found) {
        turn = true;
        if (!text.includes(this.plan.marker)) call = { name: wanted, args: requiredArguments(found.schema, this.plan.file, this.plan.command) };
        break;
      }
    }
    // A hang is of a turn's own request: an agent's side requests (a chat's
    // title) may well be let go.
    if (this.holds > 0 && turn) {
      // Taken and never answered, as a provider that hangs; what the bridge
      // does with the connection is watched.
      this.holds -= 1;
      const held = { closed: false };
      this.held.push(held);
      response.on("close", () => (held.closed = true));
      return;
    }
    const answer = ANSWERS[format](call, call ? LEAD : this.plan.answer, streamed);
    response.writeHead(200, { "content-type": answer.type });
    if (this.tears > 0 && streamed && (call || !this.tearsTurnOnly)) {
      // The connection drops halfway through the stream, as a provider's
      // does when it restarts.
      this.tears -= 1;
      response.flushHeaders();
      response.write(answer.body.slice(0, answer.body.length >> 1), () => setTimeout(() => response.socket?.destroy(), 50));
      return;
    }
    response.end(answer.body);
  }

  // The next `count` requests of a turn are never answered.
  hold(count) {
    this.holds = count;
  }

  // The next `count` streamed answers break off halfway; with `turnOnly`,
  // only those that call the tool.
  tear(count, { turnOnly = false } = {}) {
    this.tears = count;
    this.tearsTurnOnly = turnOnly;
  }

  // The requests of `format` the agent's turn sent.
  of(format) {
    return this.requests.filter((r) => r.format === format);
  }
}
