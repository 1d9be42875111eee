// Programs the Remote and Local API tests put in place of outside ones, all
// under one folder: `gemini` (the scripted agent of tests/peers, answering
// every prompt with one text), `tailscale` (asks for Funnel approval, prints
// its public URL once the test approves, then stays), a stand-in browser
// registered as the http handler (it logs its command line and copies a file
// it is given, since the program deletes its forwarding pages), and the test
// chat plug-in of tests/peers.

import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";

const peers = resolve(import.meta.dirname, "../../../../tests/peers");
export const APPROVAL_URL = "https://login.tailscale.com/f/funnel?node=nStandIn1";
export const FUNNEL_URL = "https://box.tail1234.ts.net/";
// The agent's model choice, which the local agent API lists as its models.
const MODEL_OPTIONS = [
  {
    id: "model",
    name: "Model",
    type: "select",
    currentValue: "large",
    options: [
      { value: "small", name: "Small" },
      { value: "large", name: "Large" },
    ],
  },
];

function executable(path, text) {
  writeFileSync(path, text);
  chmodSync(path, 0o700);
}

const quoted = (text) => `'${text.replaceAll("'", "'\\''")}'`;

export function writeStandIns(root, { home, data, reply }) {
  const bin = join(root, "bin");
  mkdirSync(bin, { recursive: true });
  const node = execFileSync("sh", ["-c", "command -v node"], { encoding: "utf8" }).trim() || process.execPath;
  executable(
    join(bin, "gemini"),
    `#!/bin/sh\ncase "$1" in --version) echo 0.61.0; exit 0;; esac\n` +
      `exec ${quoted(node)} ${quoted(join(peers, "scripted_acp_agent.mjs"))} --record=${quoted(join(root, "agent.jsonl"))} ` +
      `${quoted(`--prompt=chunk:${reply}`)} ${quoted(`--new-session-config=${JSON.stringify(MODEL_OPTIONS)}`)}\n`,
  );
  const fifo = join(root, "approve");
  execFileSync("mkfifo", ["-m", "600", fifo]);
  executable(
    join(bin, "tailscale"),
    "#!/bin/sh\n" +
      `echo 'Funnel is not enabled on your tailnet.'\necho 'To enable, visit:'\necho\necho '         ${APPROVAL_URL}'\n` +
      `read go < ${quoted(fifo)}\n` +
      `echo 'Available on the internet:'\necho\necho '${FUNNEL_URL}'\necho '|-- / proxy http://127.0.0.1:12358'\n` +
      "sleep 100000 &\nwait\n",
  );

  // Agents get the login shell's environment, so the stand-ins go on its PATH.
  writeFileSync(join(home, ".bash_profile"), `export PATH=${quoted(bin)}:$PATH\n`);

  const opened = join(root, "opened.txt");
  const page = join(root, "page.html");
  const browser = join(root, "browser.sh");
  executable(
    browser,
    `#!/bin/sh\nprintf '%s\\n' "$*" >> ${quoted(opened)}\n` +
      `case $1 in file://*) f=\${1#file://} ;; /*) f=$1 ;; *) f= ;; esac\n` +
      `if [ -n "$f" ]; then cat "$f" > ${quoted(page + ".tmp")} && mv ${quoted(page + ".tmp")} ${quoted(page)}; fi\n`,
  );
  mkdirSync(join(home, ".local/share/applications"), { recursive: true });
  mkdirSync(join(home, ".config"), { recursive: true });
  writeFileSync(
    join(home, ".local/share/applications/hm-test-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  writeFileSync(
    join(home, ".config/mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=hm-test-browser.desktop\nx-scheme-handler/https=hm-test-browser.desktop\n",
  );

  const plugin = join(data, "plugins", "testchat");
  mkdirSync(plugin, { recursive: true });
  writeFileSync(
    join(plugin, "plugin.json"),
    JSON.stringify({ id: "testchat", name: "Test chat", version: "0.1.0", kind: "channel", runtime: "node", entry: "index.mjs" }),
  );
  writeFileSync(join(plugin, "package.json"), JSON.stringify({ name: "testchat", version: "1.2.3" }));
  symlinkSync(join(peers, "test_chat_plugin.mjs"), join(plugin, "index.mjs"));

  return {
    bin,
    approve() {
      // Opening the fifo for writing waits for the stand-in to read it.
      writeFileSync(fifo, "go\n");
    },
    opened() {
      return existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : [];
    },
    page() {
      return existsSync(page) ? readFileSync(page, "utf8") : "";
    },
    pluginState: join(data, "state/channels/instance-testchat"),
    env: { PATH: `${bin}:${process.env.PATH}`, SHELL: "/bin/bash" },
  };
}

// A Gemini API-key profile: the local agent API serves managed profiles only.
export const PROFILE_ID = "g1";
export function writeGeminiProfile(data) {
  mkdirSync(join(data, "profiles"), { recursive: true });
  writeFileSync(
    join(data, "profiles", `${PROFILE_ID}.json`),
    JSON.stringify({
      id: PROFILE_ID,
      label: "Gemini key",
      provider: "gemini",
      auth_mode: "api_key",
      credentials: { api_key: "test-key" },
      api_configs: { gemini: { enabled: true, model: "gemini-2.5-flash" } },
    }),
  );
  return { id: PROFILE_ID, label: "Gemini key", providerLabel: "Google Gemini / Vertex AI", apiTypes: ["gemini"], launchTargets: [] };
}

// One chat message from the plug-in once the file SEND_FILE is in its state
// folder; a start without it sends nothing.
export const SEND_FILE = "send";
export function chatScript(text) {
  return [
    { waitFile: SEND_FILE },
    {
      prompt: {
        sessionId: "c1",
        prompt: [{ type: "text", text }],
        _meta: {
          "hm.channel": {
            channelInstanceId: "testchat",
            actorId: "bot",
            chatId: "c1",
            scope: "dm",
            addressedBy: "dm",
            platformMessageId: "m1",
          },
        },
      },
      label: "m1",
      async: true,
    },
  ];
}
