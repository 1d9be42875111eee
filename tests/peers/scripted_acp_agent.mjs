// A coding agent of our own on the agent side of the Agent Client Protocol
// SDK, for what real agents will not do on demand. Every message it receives
// is checked against the SDK's bundled JSON schema (the unstable one, which
// also knows MCP over the agent link) and written, with what the check found,
// as one JSON line to the record file.
//
//   node scripted_acp_agent.mjs --record=FILE [options]
//
// --init=never|error|delay:MS   how `initialize` is answered (default: at once)
// --resume[=error|never]        offer session/resume (answered, failed, never answered)
// --load=error|never            how session/load is answered (default: at once)
// --new-session=error           session/new fails (an internal error)
// --new-session-config=JSON     session/new answers with these configOptions
//                               (session/set_config_option is then answered)
// --history=N[:BYTES]           replay N updates while loading or resuming, each
//                               "history <i>", padded to BYTES characters when given
// --mcp-acp                     take MCP servers over the agent link
// --stop-reading-after=METHOD   stop reading standard input once METHOD is answered
// --steps-from-prompt           each prompt's first text, one step a line, is that
//                               prompt's own script (a text that is no step list
//                               runs --prompt)
// --prompt=STEP,STEP,...        what a prompt does before it ends with "end_turn":
//     chunk:TEXT   an agent_message_chunk
//     chunks:N:BYTES  N agent_message_chunks, each its number (from 0), a blank
//                  and padding to BYTES characters
//     chunks-unpaced:N:BYTES  the same chunks, each line written straight to
//                  standard output at once, without the SDK's turn of the
//                  event loop between two of them
//     permission   asks for a permission and reports the outcome in a chunk
//     permission:JSON  the same for the tool call JSON
//     update:JSON  a session/update whose update is JSON
//     fs-read      asks to read a file and reports the error code in a chunk
//     mcp-connect  mcp/connect, then mcp/message "tools/list" (the older shape)
//     mcp-routed   mcp/message naming serverId and requestId (the newer shape)
//     mcp-call:M   mcp/message (older shape) with method M and no params; with
//                  mcp-call:@FILE the {method, params} object read from FILE
//                  when the step runs; recorded as the event "mcp-call"
//     report:STATUS[:SUMMARY]  a chunk ending with a subagent report envelope
//                  naming the turn and subagent of HOLLOWMERE_MULTI_AGENT_TURN_ID
//                  and HOLLOWMERE_SUBAGENT_ID
//     deep-report:N  the same report ("completed"), its `details` nesting N arrays
//     wait-cancel  waits for session/cancel and ends with "cancelled"
//     wait-file:PATH  waits until PATH exists
//     error:JSON   fails the prompt with the error {"code","message","data"?}
//     exit         exits at once with status 3
//     exit-leaving-child:FILE  starts `sleep 600` on its standard output, writes
//                  the sleep's process id to FILE and exits with status 3
//     deep-update:N  a session/update whose `_meta` nests N arrays, written
//                  past the SDK as one line
//     long-line:BYTES  one line of BYTES "x" characters, written past the SDK
//     never        never answers

import * as acp from "@agentclientprotocol/sdk/unstable";
import { Ajv2020 } from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import { spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import { Writable } from "node:stream";

const options = {};
for (const arg of process.argv.slice(2)) {
  const match = /^--([^=]+)(?:=(.*))?$/.exec(arg);
  if (!match) throw new Error(`unknown argument ${arg}`);
  options[match[1]] = match[2] ?? true;
}
const recordFile = options.record;
if (!recordFile) throw new Error("--record=FILE is required");
const record = (entry) => fs.appendFileSync(recordFile, JSON.stringify(entry) + "\n");

// ---------------------------------------------------------------------------
// The schema check of what we receive.

const require = createRequire(import.meta.url);
const schema = JSON.parse(fs.readFileSync(require.resolve("@agentclientprotocol/sdk/schema/v1/schema.unstable.json"), "utf8"));
const checking = Boolean(options["check-schema"]);
const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
const integer = (min, max) => ({ type: "number", validate: (n) => Number.isInteger(n) && n >= min && n <= max });
ajv.addFormat("int32", integer(-(2 ** 31), 2 ** 31 - 1));
ajv.addFormat("int64", integer(-Number.MAX_SAFE_INTEGER, Number.MAX_SAFE_INTEGER));
ajv.addFormat("uint16", integer(0, 2 ** 16 - 1));
ajv.addFormat("uint32", integer(0, 2 ** 32 - 1));
ajv.addFormat("uint64", integer(0, Number.MAX_SAFE_INTEGER));
ajv.addFormat("double", { type: "number", validate: () => true });
ajv.addSchema(schema, "acp");

// The definition of a method's params or result, as the schema marks it.
function definition(method, side, suffix) {
  for (const [name, def] of Object.entries(schema.$defs))
    if (def["x-method"] === method && def["x-side"] === side && name.endsWith(suffix)) return name;
  return undefined;
}
function check(name, value) {
  const validate = ajv.getSchema(`acp#/$defs/${name}`);
  if (!validate(value)) return validate.errors.map((e) => `${name}${e.instancePath} ${e.message}`);
  return [];
}

// Our own requests to the client, by id, to check the answers against.
const sentMethods = new Map();

function checkReceived(message) {
  const errors = [];
  if (message.jsonrpc !== "2.0") errors.push("jsonrpc is not \"2.0\"");
  if (typeof message.method === "string") {
    const isRequest = "id" in message;
    const name = definition(message.method, "agent", isRequest ? "Request" : "Notification");
    if (!name) errors.push(`no ${isRequest ? "request" : "notification"} ${message.method} in the schema`);
    else errors.push(...check(name, message.params));
  } else if ("id" in message) {
    const method = sentMethods.get(message.id);
    if ("error" in message) errors.push(...check("Error", message.error));
    else if (method === undefined) errors.push(`answer to no request of ours: ${JSON.stringify(message.id)}`);
    else {
      const name = definition(method, "client", "Response");
      if (name) errors.push(...check(name, message.result));
    }
  } else errors.push("neither request, notification nor response");
  return errors;
}

// ---------------------------------------------------------------------------
// Standard streams, tapped.

function lineSplitter(onLine) {
  let partial = "";
  const decoder = new TextDecoder();
  return (chunk) => {
    partial += decoder.decode(chunk, { stream: true });
    let newline;
    while ((newline = partial.indexOf("\n")) >= 0) {
      const line = partial.slice(0, newline);
      partial = partial.slice(newline + 1);
      if (line.trim()) onLine(line);
    }
  };
}

const tapIn = lineSplitter((line) => {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    record({ received: line, errors: ["not JSON"] });
    return;
  }
  record(checking ? { received: message, errors: checkReceived(message) } : { received: message });
});
// The schema knows only the newer shape of `mcp/message` (the one naming the
// server): an answer to the older one has nothing to be checked against.
const tapOut = lineSplitter((line) => {
  const message = JSON.parse(line);
  if (typeof message.method !== "string" || !("id" in message)) return;
  const older = message.method === "mcp/message" && "connectionId" in (message.params ?? {});
  sentMethods.set(message.id, older ? "mcp/message with connectionId" : message.method);
});

let stdinEnded;
const input = new ReadableStream({
  start(controller) {
    process.stdin.on("data", (chunk) => {
      tapIn(chunk);
      controller.enqueue(new Uint8Array(chunk));
    });
    process.stdin.on("end", () => {
      stdinEnded?.();
      controller.close();
    });
    process.stdin.on("error", (error) => controller.error(error));
  },
});
const output = new TransformStream({
  transform(chunk, controller) {
    tapOut(chunk);
    controller.enqueue(chunk);
  },
});
output.readable.pipeTo(Writable.toWeb(process.stdout)).catch(() => {});

function stopReading() {
  record({ event: "stopped reading" });
  process.stdin.removeAllListeners("data");
  process.stdin.pause();
  // Nothing else would keep the process running.
  setInterval(() => {}, 1 << 30);
}

// ---------------------------------------------------------------------------
// The agent.

const never = () => new Promise(() => {});
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const steps = typeof options.prompt === "string" ? options.prompt.split(",") : [];
let cancelled;
const cancelledOnce = () => new Promise((resolve) => (cancelled = resolve));

function answered(method, value) {
  if (options["stop-reading-after"] === method) setImmediate(stopReading);
  return value;
}

function text(sessionId, chunk, kind = "agent_message_chunk") {
  return { sessionId, update: { sessionUpdate: kind, content: { type: "text", text: chunk } } };
}

async function replay(client, sessionId) {
  const [count, bytes] = String(options.history ?? 0).split(":").map(Number);
  for (let i = 1; i <= count; i++) {
    const line = `history ${i}`;
    await client.notify("session/update", text(sessionId, bytes ? `${line} `.padEnd(bytes, "x") : line));
  }
}

const modes = { currentModeId: "default", availableModes: [{ id: "default", name: "Default" }] };
const configOptions = [
  { id: "model", name: "Model", type: "select", currentValue: "small", options: [{ value: "small", name: "Small" }] },
];

async function outcomeOf(what, call) {
  try {
    const value = await call();
    record({ event: what, result: value });
    return JSON.stringify(value);
  } catch (error) {
    record({ event: what, error: { code: error.code, message: error.message, data: error.data } });
    return `error ${error.code}`;
  }
}

const app = acp.agent({ name: "scripted-agent" });

app.onRequest(acp.methods.agent.initialize, async () => {
  const init = options.init ?? "";
  if (init === "never") await never();
  if (init === "error") throw new acp.RequestError(-32603, "scripted initialize failure");
  if (init.startsWith("delay:")) await sleep(Number(init.slice("delay:".length)));
  return answered("initialize", {
    protocolVersion: 1,
    agentCapabilities: {
      loadSession: true,
      mcpCapabilities: { http: false, sse: false, acp: Boolean(options["mcp-acp"]) },
      sessionCapabilities: options.resume ? { resume: {} } : {},
    },
    authMethods: [],
    agentInfo: { name: "scripted-agent", version: "1.0.0" },
  });
});

let sessions = 0;
app.onRequest(acp.methods.agent.session.new, async () => {
  if (options["new-session"] === "error") throw new acp.RequestError(-32603, "scripted session/new failure");
  const answer = { sessionId: `new-${++sessions}`, modes };
  if (typeof options["new-session-config"] === "string") answer.configOptions = JSON.parse(options["new-session-config"]);
  return answered("session/new", answer);
});

app.onRequest(acp.methods.agent.session.setConfigOption, async () => ({
  configOptions: typeof options["new-session-config"] === "string" ? JSON.parse(options["new-session-config"]) : [],
}));

app.onRequest(acp.methods.agent.session.load, async ({ params, client }) => {
  if (options.load === "never") await never();
  await replay(client, params.sessionId);
  if (options.load === "error") throw new acp.RequestError(-32002, "Resource not found", { uri: params.sessionId });
  return answered("session/load", { modes, configOptions });
});

app.onRequest(acp.methods.agent.session.resume, async ({ params, client }) => {
  if (options.resume === "never") await never();
  await replay(client, params.sessionId);
  if (options.resume === "error") throw new acp.RequestError(-32002, "Resource not found", { uri: params.sessionId });
  return answered("session/resume", { modes, configOptions });
});

app.onRequest(acp.methods.agent.session.setMode, async () => ({}));

app.onNotification(acp.methods.agent.session.cancel, async () => cancelled?.());

const stepNames = ["chunk:", "chunks:", "chunks-unpaced:", "permission:", "update:", "permission", "fs-read", "mcp-connect", "mcp-routed", "mcp-call:", "report:", "deep-report:", "wait-cancel", "wait-file:", "error:", "exit", "exit-leaving-child:", "deep-update:", "long-line:", "never"];
const isStep = (line) => stepNames.some((name) => (name.endsWith(":") ? line.startsWith(name) : line === name));

function stepsOf(params) {
  if (!options["steps-from-prompt"]) return steps;
  const first = (params.prompt ?? []).find((block) => block.type === "text");
  const lines = first ? first.text.split("\n") : [];
  if (lines.length > 0 && lines.every(isStep)) return lines;
  const task = assignedTask(first ? first.text : "");
  const taskLines = task ? task.split("\n") : [];
  return taskLines.length > 0 && taskLines.every(isStep) ? taskLines : steps;
}

// The task of the last assignment envelope in a text, if any.
function assignedTask(text) {
  const envelopes = [...text.matchAll(/<hm-agent-protocol>([\s\S]*?)<\/hm-agent-protocol>/g)];
  for (const match of envelopes.reverse()) {
    try {
      const object = JSON.parse(match[1]);
      if (object.kind === "assignment" && typeof object.task === "string") return object.task;
    } catch {}
  }
  return undefined;
}

function reportText(step, details) {
  const [status, ...summary] = step.slice("report:".length).split(":");
  const report = {
    protocol: "hm-agent-protocol",
    kind: "report",
    turn_id: process.env.HOLLOWMERE_MULTI_AGENT_TURN_ID ?? "",
    from_agent_id: process.env.HOLLOWMERE_SUBAGENT_ID ?? "",
    status,
    summary: summary.length > 0 ? summary.join(":") : `${status} as scripted`,
  };
  const json = JSON.stringify(report);
  const body = details === undefined ? json : json.slice(0, -1) + ',"details":' + details + "}";
  return `Reporting.\n<hm-agent-protocol>${body}</hm-agent-protocol>`;
}

// Bytes straight to standard output, after what the SDK has written.
const writeRaw = (bytes) => new Promise((resolve) => (process.stdout.write(bytes) ? resolve() : process.stdout.once("drain", resolve)));

async function fileAppears(file) {
  while (!fs.existsSync(file)) await sleep(5);
}

app.onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
  const sessionId = params.sessionId;
  for (const step of stepsOf(params)) {
    if (step.startsWith("chunk:")) {
      await client.notify("session/update", text(sessionId, step.slice("chunk:".length)));
    } else if (step.startsWith("chunks:")) {
      const [count, bytes] = step.slice("chunks:".length).split(":").map(Number);
      for (let i = 0; i < count; i++) await client.notify("session/update", text(sessionId, `${i} `.padEnd(bytes, "x")));
    } else if (step.startsWith("chunks-unpaced:")) {
      const [count, bytes] = step.slice("chunks-unpaced:".length).split(":").map(Number);
      for (let i = 0; i < count; i++) {
        const params = text(sessionId, `${i} `.padEnd(bytes, "x"));
        await writeRaw(JSON.stringify({ jsonrpc: "2.0", method: "session/update", params }) + "\n");
      }
    } else if (step.startsWith("report:")) {
      await client.notify("session/update", text(sessionId, reportText(step)));
    } else if (step.startsWith("deep-report:")) {
      const depth = Number(step.slice("deep-report:".length));
      const details = "[".repeat(depth) + "]".repeat(depth);
      await client.notify("session/update", text(sessionId, reportText("report:completed:Deep", details)));
    } else if (step.startsWith("update:")) {
      await client.notify("session/update", { sessionId, update: JSON.parse(step.slice("update:".length)) });
    } else if (step === "permission" || step.startsWith("permission:")) {
      const toolCall = step === "permission"
        ? { toolCallId: "call-1", title: "Write notes.txt", kind: "edit", status: "pending" }
        : JSON.parse(step.slice("permission:".length));
      const outcome = await outcomeOf("permission", () =>
        client.request("session/request_permission", {
          sessionId,
          toolCall,
          options: [
            { optionId: "allow", name: "Allow", kind: "allow_once" },
            { optionId: "reject", name: "Reject", kind: "reject_once" },
          ],
        }),
      );
      await client.notify("session/update", text(sessionId, `permission: ${outcome}`));
    } else if (step === "fs-read") {
      const outcome = await outcomeOf("fs/read_text_file", () =>
        client.request("fs/read_text_file", { sessionId, path: "/etc/hostname" }),
      );
      await client.notify("session/update", text(sessionId, `fs: ${outcome}`));
    } else if (step === "mcp-connect") {
      const connected = await outcomeOf("mcp/connect", () => client.request("mcp/connect", { serverId: "hollowmere" }));
      let connectionId = "hollowmere";
      try {
        connectionId = JSON.parse(connected).connectionId;
      } catch {}
      await outcomeOf("mcp/message", () =>
        client.request("mcp/message", { connectionId, method: "tools/list", params: {} }),
      );
      await outcomeOf("mcp/disconnect", () => client.request("mcp/disconnect", { connectionId }));
    } else if (step === "mcp-routed") {
      await outcomeOf("mcp/message", () =>
        client.request("mcp/message", {
          serverId: "hollowmere",
          requestId: "inner-1",
          method: "tools/call",
          params: { name: "echo", arguments: { text: "hi" } },
          sessionId,
        }),
      );
    } else if (step.startsWith("mcp-call:")) {
      const what = step.slice("mcp-call:".length);
      const message = what.startsWith("@") ? JSON.parse(fs.readFileSync(what.slice(1), "utf8")) : { method: what };
      await outcomeOf("mcp-call", () => client.request("mcp/message", { connectionId: "hollowmere", ...message }));
    } else if (step === "wait-cancel") {
      await cancelledOnce();
      return { stopReason: "cancelled" };
    } else if (step.startsWith("wait-file:")) {
      await fileAppears(step.slice("wait-file:".length));
    } else if (step.startsWith("error:")) {
      const error = JSON.parse(step.slice("error:".length));
      throw new acp.RequestError(error.code, error.message, error.data);
    } else if (step === "exit") {
      record({ event: "exiting" });
      process.exit(3);
    } else if (step.startsWith("exit-leaving-child:")) {
      const child = spawn("sleep", ["600"], { stdio: ["ignore", "inherit", "ignore"] });
      fs.writeFileSync(step.slice("exit-leaving-child:".length), String(child.pid));
      record({ event: "exiting" });
      process.exit(3);
    } else if (step.startsWith("deep-update:")) {
      const depth = Number(step.slice("deep-update:".length));
      const update = { jsonrpc: "2.0", method: "session/update", params: text(sessionId, "deep") };
      const line = JSON.stringify(update).slice(0, -2) + ',"_meta":' + "[".repeat(depth) + "]".repeat(depth) + "}}\n";
      await writeRaw(line);
    } else if (step.startsWith("long-line:")) {
      let left = Number(step.slice("long-line:".length));
      const piece = "x".repeat(1 << 20);
      while (left > 0) {
        await writeRaw(left >= piece.length ? piece : piece.slice(0, left));
        left -= piece.length;
      }
      await writeRaw("\n");
    } else if (step === "never") {
      await never();
    } else {
      throw new Error(`unknown step ${step}`);
    }
  }
  return { stopReason: "end_turn" };
});

const connection = app.connect(acp.ndJsonStream(output.writable, input));
await Promise.race([connection.closed, new Promise((resolve) => (stdinEnded = resolve))]);
record({ event: "closed" });
process.exit(0);
