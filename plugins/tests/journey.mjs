// What the chat plug-ins' journeys share: the desktop program started as a
// person starts it (its home, a login profile that puts the pinned Gemini CLI
// on the PATH with its key and model address), Gemini's model API as a
// loopback server of ours (Google's cloud cannot run here), and a plug-in
// installed where the program installs plug-ins.
//
// Environment: HM_DESKTOP_BIN (the program), HM_PLUGINS (the built
// plug-ins' folder); a display and a session bus.

import { spawn } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import {
  Desktop as WindowDesktop,
  SERVICE_PORT,
  eventually as waitFor,
  removeWindowFolder,
  sleep,
} from "../../desktop/frontend/tests/browser/harness.mjs";

export { SERVICE_PORT };
const repo = resolve(import.meta.dirname, "../..");
export const peers = join(repo, "tests/peers/node_modules");
const geminiCli = join(peers, "@google/gemini-cli/bundle/gemini.js");
const MODEL = "gemini-2.5-flash";

export { sleep };
// Waits allow a minute: a loaded machine's Gemini CLI takes its time to start.
export const eventually = (check, { timeout = 60_000, what = "condition" } = {}) => waitFor(check, { timeout, what });

export function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}


// Gemini's generateContent stream: the answer to each turn is chosen by the
// user's last words, as a model would answer them.
//   "write <name>"  a write_file call of <workspace>/<name>, then "Wrote <name>."
//   "long <n>"      an answer of n characters and then "(end)"
//   "read <path>"   a read_file call of the path, then what it read
//   anything else   "You said: <text>" in three chunks
export class FakeGemini {
  constructor(workspace) {
    this.workspace = workspace;
    this.requests = [];
  }

  async start() {
    this.server = createHttpServer((request, response) => {
      let body = "";
      request.on("data", (chunk) => {
        if (body.length < 32 << 20) body += chunk;
      });
      request.on("end", () => this.serve(request, response, body));
    });
    await new Promise((done) => this.server.listen(0, "127.0.0.1", done));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  stop() {
    this.server?.closeAllConnections?.();
    return new Promise((done) => this.server.close(() => done()));
  }

  serve(request, response, body) {
    let parsed = {};
    try {
      parsed = JSON.parse(body);
    } catch {}
    this.requests.push({ url: request.url, body: parsed });
    if (!request.url.includes(":streamGenerateContent")) {
      const answer = request.url.includes(":countTokens") ? { totalTokens: 5 } : { candidates: [{ content: { role: "model", parts: [{ text: "{}" }] }, finishReason: "STOP" }] };
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify(answer));
      return;
    }
    const contents = Array.isArray(parsed.contents) ? parsed.contents : [];
    const last = contents.at(-1) ?? { parts: [] };
    const responded = (last.parts ?? []).find((p) => p.functionResponse);
    // Gemini CLI puts its session context before the user's words.
    const userText = (last.parts ?? []).filter((p) => typeof p.text === "string").at(-1)?.text ?? "";
    // Gemini CLI names its folder in the session context.
    const context = (contents[0]?.parts ?? []).map((p) => p.text ?? "").join("\n");
    const folder = context.match(/Workspace Directories:\*\*\n\s*- (\S+)/)?.[1] ?? this.workspace;
    const chunks = [];
    const call = (name, args) => chunks.push({ functionCall: { name, args } });
    if (responded) {
      const output = JSON.stringify(responded.functionResponse.response ?? {});
      chunks.push({ text: `Done with ${responded.functionResponse.name}: ${output.slice(0, 300)}` });
    } else if (/\bwrite (\S+)/.test(userText)) {
      const name = userText.match(/\bwrite (\S+)/)[1];
      call("write_file", { file_path: join(folder, name), content: `written for ${name}\n` });
    } else if (/\bread (\S+)/.test(userText)) {
      call("read_file", { absolute_path: userText.match(/\bread (\S+)/)[1] });
    } else if (/\blong (\d+)/.test(userText)) {
      const n = Number(userText.match(/\blong (\d+)/)[1]);
      // Lines, as a model writes a long answer.
      let text = "";
      for (let i = 1; text.length < n; i++) text += `Line ${i} of the answer.\n`;
      chunks.push({ text: text + "(end)" });
    } else {
      const said = userText.trim().slice(0, 200);
      chunks.push({ text: "You said: " }, { text: said }, { text: " (end)" });
    }
    response.writeHead(200, { "content-type": "text/event-stream" });
    chunks.forEach((part, i) => {
      const candidate = { content: { role: "model", parts: [part] }, index: 0 };
      if (i === chunks.length - 1) candidate.finishReason = "STOP";
      const event = { candidates: [candidate], modelVersion: MODEL };
      if (i === chunks.length - 1) event.usageMetadata = { promptTokenCount: 5, candidatesTokenCount: 5, totalTokenCount: 10 };
      response.write(`data: ${JSON.stringify(event)}\r\n\r\n`);
    });
    response.end();
  }
}

const quoted = (text) => `'${text.replaceAll("'", "'\\''")}'`;

// A fresh home and data folder with Gemini CLI set up as its user would:
// `gemini` on the PATH of the login profile, the API key and the model
// address in the profile too.
export function makeHome(gemini) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), "hm-chat-")));
  const home = join(root, "home");
  const data = join(root, "data");
  const workspace = join(root, "work");
  const bin = join(root, "bin");
  for (const folder of [home, data, workspace, bin]) mkdirSync(folder, { recursive: true, mode: 0o700 });
  symlinkSync(geminiCli, join(bin, "gemini"));
  writeFileSync(
    join(home, ".bash_profile"),
    `export PATH=${quoted(bin)}:$PATH\nexport GEMINI_API_KEY=dummy-key\nexport GOOGLE_GEMINI_BASE_URL=${quoted(gemini.url)}\n` +
      "export GEMINI_TELEMETRY_ENABLED=false\n",
  );
  mkdirSync(join(home, ".gemini"), { recursive: true });
  writeFileSync(
    join(home, ".gemini", "settings.json"),
    JSON.stringify({ security: { auth: { selectedType: "gemini-api-key" } }, model: { name: MODEL }, general: { disableAutoUpdate: true } }),
  );
  return { root, home, data, workspace, bin };
}

// The built plug-in copied where the program's install puts it.
export function installBuilt(data, slug) {
  const from = join(required("HM_PLUGINS"), slug);
  if (!existsSync(join(from, "dist/main.js"))) throw new Error(`${from} is not built`);
  cpSync(from, join(data, "plugins", slug), { recursive: true, dereference: true });
}

// The plug-in's process: node running its entry from its install folder in
// `data`. Any other run on the machine (a journey beside this one, the
// wizard's install of the same plug-in) has its own, which is not this one's
// to watch or kill.
export function pluginPid(data, slug) {
  const entry = join(data, "plugins", slug, "dist/main.js");
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const argv = readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0");
      if (argv.includes(entry)) return Number(name);
    } catch {}
  }
  return null;
}

export function writeSettings(data, settings) {
  writeFileSync(join(data, "settings.json"), JSON.stringify(settings, null, 2));
}

// The harness's program on this journey's own home and data folder, with
// the login shell a person has; and what the journeys read of it.
export class Desktop extends WindowDesktop {
  constructor({ home, data }) {
    super();
    removeWindowFolder(this.data);
    this.home = home;
    this.data = data;
    process.env.SHELL = "/bin/bash";
  }

  async api(path, options = {}) {
    const response = await fetch(`http://127.0.0.1:${SERVICE_PORT}/hm${path}`, {
      ...options,
      headers: { Authorization: `Bearer ${this.token()}`, "content-type": "application/json", ...options.headers },
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${path}: ${response.status} ${text}`);
    try {
      return JSON.parse(text);
    } catch {
      return text;
    }
  }

  async channel(id) {
    const list = await this.api("/api/channels");
    return (Array.isArray(list) ? list : list.channels ?? []).find((c) => c.instance_id === id);
  }

  // Gives one setting of a channel a new value in settings.json, as an edit of
  // its card would, has the program take it up, and answers the channel's row
  // once its plug-in has stopped.
  async stoppedWithSetting(id, key, value) {
    const settings = JSON.parse(readFileSync(join(this.data, "settings.json"), "utf8"));
    settings.channels[id][key] = value;
    writeSettings(this.data, settings);
    await this.api("/api/channels/sync", { method: "POST", body: "{}" });
    return eventually(async () => {
      const c = await this.channel(id);
      return c && c.status !== "running" && c.status !== "spawning" ? c : null;
    }, { what: "the plug-in to stop" });
  }

  // Everything the program wrote to its logs and its output.
  logs() {
    let text = this.log;
    const folder = join(this.data, "logs");
    for (const name of listFiles(folder)) text += readFileSync(name, "utf8");
    return text;
  }
}

function listFiles(folder) {
  const out = [];
  const walk = (dir) => {
    let entries = [];
    try {
      entries = readdirSyncSafe(dir);
    } catch {
      return;
    }
    for (const entry of entries) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.isFile()) out.push(path);
    }
  };
  walk(folder);
  return out;
}

const readdirSyncSafe = (dir) => readdirSync(dir, { withFileTypes: true });

export const removeFolder = removeWindowFolder;
