// A chat-platform plug-in of our own on the client side of the Agent Client
// Protocol SDK, standing in for a real chat platform. It is started as a
// plug-in is (`node <entry>`, the state folder in its environment), sends
// "initialize", and then plays the script it finds in its configuration,
// which the host hands it in the initialize answer (`_meta.config.script`).
// Everything lands in its state folder:
//   start.json      argv, cwd, environment and process id
//   received.jsonl  every line read from standard input, as parsed JSON
//   events.jsonl    {"event": ..., "pid": ...} lines: the initialize answer (checked
//                   against the SDK's schema with `config.checkSchema`),
//                   answers to the script's requests, ...
//
// Script steps (`config.script`, run in order):
//   {"prompt": PARAMS, "label": L, "async": true?}  a session/prompt request
//   {..., "textFile": NAME}           the same, once the test has created NAME in the
//                                     state folder, with its content as the first text
//   {"request": METHOD, "params": P, "label": L}     any request
//   {"notify": METHOD, "params": P}                   any notification
//   {"waitFor": METHOD, "count": N}   until N messages of METHOD were read
//   {"waitAnswers": N}                until N answers to the script came back
//   {"waitFile": NAME}                until the test creates NAME in the state folder
// `config.permissions` answers the "_hm/request_permission" requests in turn:
// "select:ID" (when the list runs out, the first option is selected),
// "error", or "hold" (never answers).

import * as acp from "@agentclientprotocol/sdk";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { Writable } from "node:stream";

const stateDir = process.env.HOLLOWMERE_PLUGIN_STATE_DIR;
if (!stateDir) throw new Error("HOLLOWMERE_PLUGIN_STATE_DIR is not set");
const file = (name) => path.join(stateDir, name);
const append = (name, entry) => fs.appendFileSync(file(name), JSON.stringify(entry) + "\n");
const record = (entry) => append("events.jsonl", { ...entry, pid: process.pid });
fs.writeFileSync(
  file("start.json"),
  JSON.stringify({ argv: process.argv, cwd: process.cwd(), env: process.env, pid: process.pid }),
);

// ---------------------------------------------------------------------------
// The schema check of the initialize answer, with `config.checkSchema` only:
// compiling the schema takes most of a second.

async function schemaErrors(method, value) {
  const { Ajv2020 } = await import("ajv/dist/2020.js");
  const { default: addFormats } = await import("ajv-formats");
  const require = createRequire(import.meta.url);
  const schema = JSON.parse(fs.readFileSync(require.resolve("@agentclientprotocol/sdk/schema/v1/schema.json"), "utf8"));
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
  for (const [name, def] of Object.entries(schema.$defs)) {
    if (def["x-method"] !== method || def["x-side"] !== "agent" || !name.endsWith("Response")) continue;
    const validate = ajv.getSchema(`acp#/$defs/${name}`);
    return validate(value) ? [] : validate.errors.map((e) => `${name}${e.instancePath} ${e.message}`);
  }
  return [`no response of ${method} in the schema`];
}

// ---------------------------------------------------------------------------
// Standard input, tapped line by line.

const counts = new Map();
const waiters = [];
function settle() {
  for (let i = waiters.length - 1; i >= 0; i--) {
    if (waiters[i].ready()) {
      waiters[i].resolve();
      waiters.splice(i, 1);
    }
  }
}
const until = (ready) =>
  new Promise((resolve) => {
    if (ready()) resolve();
    else waiters.push({ ready, resolve });
  });

let partial = "";
const decoder = new TextDecoder();
function tap(chunk) {
  partial += decoder.decode(chunk, { stream: true });
  let newline;
  while ((newline = partial.indexOf("\n")) >= 0) {
    const line = partial.slice(0, newline);
    partial = partial.slice(newline + 1);
    if (!line.trim()) continue;
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      message = { unreadable: line };
    }
    append("received.jsonl", message);
    if (typeof message.method === "string") counts.set(message.method, (counts.get(message.method) ?? 0) + 1);
  }
  settle();
}

// The host closing our input ends the plug-in whatever its script still
// waits for, as a real plug-in ends when its host goes.
let stdinEnded;
const ended = new Promise((resolve) => (stdinEnded = resolve));
const input = new ReadableStream({
  start(controller) {
    process.stdin.on("data", (chunk) => {
      tap(chunk);
      controller.enqueue(new Uint8Array(chunk));
    });
    process.stdin.on("end", () => {
      stdinEnded();
      controller.close();
    });
    process.stdin.on("error", (error) => controller.error(error));
  },
});

// ---------------------------------------------------------------------------
// The plug-in.

let config = {};
const never = () => new Promise(() => {});
const app = acp.client({ name: "test-chat-plugin" });

app.onRequest("*", async ({ method, params }) => {
  if (method !== "_hm/request_permission") throw acp.RequestError.methodNotFound(method);
  const answer = (Array.isArray(config.permissions) ? config.permissions.shift() : undefined) ?? "";
  record({ event: "permission_asked", requestId: params?.requestId });
  if (answer === "hold") await never();
  if (answer === "error") throw new acp.RequestError(-32603, "scripted permission failure");
  if (answer === "invalid") return { outcome: { outcome: "maybe" } };
  const optionId = answer.startsWith("select:") ? answer.slice("select:".length) : params.request.options[0].optionId;
  return { outcome: { outcome: "selected", optionId } };
});
app.onNotification("*", async () => {});

let answers = 0;
async function answerOf(label, call) {
  try {
    const result = await call();
    record({ event: "answer", label, result });
  } catch (error) {
    record({ event: "answer", label, error: { code: error.code, message: error.message, data: error.data } });
  }
  answers++;
  settle();
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function fileAppears(name) {
  while (!fs.existsSync(file(name))) await sleep(5);
}

async function play(agent, steps) {
  for (const step of steps) {
    if (step.prompt !== undefined) {
      if (step.textFile !== undefined) {
        await fileAppears(step.textFile);
        step.prompt.prompt[0].text = fs.readFileSync(file(step.textFile), "utf8");
      }
      const running = answerOf(step.label, () => agent.request("session/prompt", step.prompt));
      if (!step.async) await running;
    } else if (step.request !== undefined) {
      await answerOf(step.label, () => agent.request(step.request, step.params ?? {}));
    } else if (step.notify !== undefined) {
      await agent.notify(step.notify, step.params ?? {});
    } else if (step.waitFor !== undefined) {
      await until(() => (counts.get(step.waitFor) ?? 0) >= (step.count ?? 1));
    } else if (step.waitAnswers !== undefined) {
      await until(() => answers >= step.waitAnswers);
    } else if (step.waitFile !== undefined) {
      await fileAppears(step.waitFile);
    } else {
      throw new Error(`unknown step ${JSON.stringify(step)}`);
    }
  }
}

const output = Writable.toWeb(process.stdout);
const connection = app.connect(acp.ndJsonStream(output, input));
const run = (async () => {
  const initialized = await connection.agent.request("initialize", {
    protocolVersion: 1,
    clientCapabilities: {},
    clientInfo: { name: "test-chat-plugin", version: "1.0.0" },
  });
  config = initialized?._meta?.config ?? {};
  const errors = config.checkSchema ? await schemaErrors("initialize", initialized) : "unchecked";
  record({ event: "initialized", result: initialized, errors });
  await play(connection.agent, config.script ?? []);
  record({ event: "script_done" });
})().catch((error) => record({ event: "failed", error: String(error?.stack ?? error) }));
await Promise.race([run, ended]);
await Promise.race([connection.closed, ended]);
record({ event: "closed" });
process.exit(0);
