// The Previews page against the real service: previews opened through the
// agent tool hm_mcp_preview with the official MCP client, a development
// server (python3 -m http.server) and a file whose title is markup; a file
// previewed so, then turned into a link to elsewhere.

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";
import {
  CHROMIUM_FLAGS,
  Desktop,
  PAGE_URL,
  SERVICE_PORT,
  advance,
  closeWindows,
  eventually,
  freePort,
  openWindow,
  portOpen,
  startPreview,
  stopClock,
} from "./harness.mjs";

const peers = resolve(import.meta.dirname, "../../../../tests/peers");
const MARKUP_TITLE = "<img src=x onerror=alert(1)>";

let preview;
before(async () => {
  preview = await startPreview();
});
after(async () => {
  await closeWindows();
  await preview?.stop();
});

async function mcpCalls(desktop, calls) {
  const auth = JSON.parse(readFileSync(join(desktop.data, "auth.json"), "utf8"));
  const args = [join(peers, "mcp_http_client.mjs"), `--url=http://127.0.0.1:${SERVICE_PORT}/hm/mcp`];
  args.push(`--bearer=${auth.mcp_token ?? auth.token}`);
  for (const [name, value] of calls) args.push(`--call=${name}:${JSON.stringify(value)}`);
  const { stdout } = await promisify(execFile)(process.execPath, args, { timeout: 30_000 });
  const out = JSON.parse(stdout);
  assert.equal(out.connectError, undefined, out.connectError);
  for (const call of out.calls) assert.ok(!call.error && !call.isError, JSON.stringify(call));
  return out.calls;
}

async function servicePreviews(desktop) {
  const response = await fetch(`http://127.0.0.1:${SERVICE_PORT}/hm/api/previews`, {
    headers: { Authorization: `Bearer ${desktop.token()}` },
  });
  assert.equal(response.status, 200);
  return (await response.json()).previews;
}

// What an account of this machine other than the owner's gets of a preview:
// it reaches the loopback listener like the owner, and without the token or
// the owner cookie that is all it has.
function asAnotherAccount(args) {
  return promisify(execFile)(
    "setpriv",
    ["--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-sS", "--http1.1", "--max-time", "10", ...args],
    { timeout: 20_000 },
  ).then(
    ({ stdout }) => stdout,
    (error) => error.stdout ?? "",
  );
}

async function statusAndBody(url, headers = []) {
  const out = await asAnotherAccount([...headers.flatMap((h) => ["-H", h]), "-w", "\n%{http_code}", url]);
  const cut = out.lastIndexOf("\n");
  return { body: out.slice(0, cut), status: Number(out.slice(cut + 1)) };
}

const UPGRADE = [
  "Connection: Upgrade",
  "Upgrade: websocket",
  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
  "Sec-WebSocket-Version: 13",
];

async function ownerOnly(browser, desktop, file, handedOut) {
  const base = `http://127.0.0.1:${SERVICE_PORT}/hm/preview`;
  const page = `${base}/u/${encodeURIComponent(file.slug)}`;
  const share = `${base}/s/${encodeURIComponent(file.share_id)}`;
  if (process.getuid?.() === 0) {
    const token = desktop.token();
    const credentials = [
      { who: "no credential", headers: [], owner: false },
      { who: "the page's own Origin", headers: [`Origin: http://127.0.0.1:${SERVICE_PORT}`], owner: false },
      { who: "a wrong cookie", headers: [`Cookie: hm_owner=${token.slice(1)}`], owner: false },
      { who: "the owner cookie", headers: [`Cookie: hm_owner=${token}`], owner: true },
      { who: "the token", headers: [`Authorization: Bearer ${token}`], owner: true },
    ];
    for (const { who, headers, owner } of credentials) {
      const shown = await statusAndBody(page, headers);
      assert.equal(shown.status, owner ? 200 : 302, `${who}: the page`);
      const content = await statusAndBody(`${page}/content`, headers);
      assert.equal(content.status, owner ? 200 : 302, `${who}: the content`);
      assert.equal(content.body.includes("# Notes"), owner, `${who}: the file's text`);
      const bootstrap = await statusAndBody(`${page}/bootstrap`, headers);
      assert.equal(bootstrap.status, owner ? 200 : 401, `${who}: the bootstrap`);
      assert.equal(bootstrap.body.includes(file.slug), owner, `${who}: the previews listed`);
      const shared = await statusAndBody(share, headers);
      assert.equal(shared.status, 200, `${who}: the share`);
      assert.equal(shared.body.includes("Enter access code"), !owner, `${who}: the gate`);
      assert.equal(shared.body.includes("# Notes"), owner, `${who}: the shared text`);
      // A socket that opens stays open: curl's time limit ends it.
      const socket = await statusAndBody(`${page}/chat`, [...headers, ...UPGRADE]);
      assert.equal(socket.status, owner ? 101 : 401, `${who}: the chat`);
    }
  }

  // The address the window handed to the browser: the page trades its token
  // for the owner cookie, and the frame's content and the chat come with it.
  const context = await browser.newContext();
  try {
    const tab = await context.newPage();
    const answer = await tab.goto(handedOut);
    assert.equal(tab.url(), page, "the token left the address");
    assert.equal(answer.status(), 200);
    const cookies = (await context.cookies()).map((c) => `${c.name} ${c.path} ${c.httpOnly}`);
    assert.deepEqual(cookies, ["hm_owner /hm/ true"]);
    const content = await tab.evaluate(async (url) => {
      const response = await fetch(url);
      return { status: response.status, text: await response.text() };
    }, `${page}/content`);
    assert.equal(content.status, 200);
    assert.ok(content.text.includes("# Notes"));
    const opened = await tab.evaluate(
      (url) =>
        new Promise((done) => {
          const socket = new WebSocket(url);
          socket.onopen = () => {
            socket.close();
            done("open");
          };
          socket.onerror = () => done("error");
        }),
      `ws://127.0.0.1:${SERVICE_PORT}/hm/preview/u/${encodeURIComponent(file.slug)}/chat`,
    );
    assert.equal(opened, "open", "the chat opens with the cookie");
  } finally {
    await context.close();
  }
}

test("previews appear, open locally and close", { timeout: 120_000 }, async () => {
  const project = mkdtempSync(join(tmpdir(), "hm-previews-"));
  writeFileSync(join(project, "index.html"), "<!doctype html><title>served</title><p>served</p>");
  writeFileSync(join(project, "notes.md"), "# Notes\n");
  const port = await freePort();
  const server = spawn("python3", ["-m", "http.server", String(port), "--bind", "127.0.0.1"], {
    cwd: project,
    stdio: "ignore",
  });
  const desktop = new Desktop();
  const opened = [];
  let window;
  try {
    await eventually(() => portOpen(port), { what: "python3 -m http.server" });
    await desktop.start();
    window = await openWindow({
      answer: (name, args) => {
        if (name === "get_auth_token") return { token: desktop.token() };
        if (name === "open_external_url") {
          opened.push(args.url);
          return null;
        }
        throw new Error(`${name} is not available yet`);
      },
    });
    const { page } = window;
    let dialogs = 0;
    page.on("dialog", (dialog) => {
      dialogs += 1;
      void dialog.dismiss();
    });
    // The page's clock moves only when the test moves it: the list's 5 s
    // poll comes when the test says, and nothing refreshes the list behind
    // the test's back.
    await stopClock(page);
    await page.goto(PAGE_URL);
    // The shell's splash covers the page for its first second (and its
    // fade); on the stopped clock it goes only when the test moves time.
    await page.getByRole("tab", { name: "Previews" }).waitFor({ timeout: 30_000 });
    await advance(window, 1_500);
    await page.locator("#splash").waitFor({ state: "detached", timeout: 5_000 });
    await page.getByRole("tab", { name: "Previews" }).click();
    // React shows a page that was loading (the tab's code is loaded on
    // first use) on a timer of its own.
    await advance(window, 1_000);
    await page.getByText("No active previews. Ask your coding agent to run preview.").waitFor({ timeout: 15_000 });

    await mcpCalls(desktop, [
      ["hm_mcp_register_workspace", { cwd: project }],
      ["hm_mcp_preview", { port, cwd: project, title: "Dev server" }],
      ["hm_mcp_preview", { file: "notes.md", cwd: project, title: MARKUP_TITLE }],
    ]);
    const rows = page.getByTestId("preview-row");
    assert.equal(await rows.count(), 0);
    // Both rows come with the next poll, at most 5 s later.
    await advance(window, 5_000);
    await eventually(async () => (await rows.count()) === 2, { timeout: 5_000, what: "both rows" });
    const titles = await page.getByTestId("preview-title").allTextContents();
    assert.deepEqual(titles.sort(), ["Dev server", MARKUP_TITLE].sort(), "the title shows as text");
    assert.equal(await page.locator("[data-testid=preview-row] img").count(), 0, "no markup became an element");

    const listed = await servicePreviews(desktop);
    const file = listed.find((p) => p.kind === "file");
    const served = listed.find((p) => p.kind === "server");
    assert.ok(file && served, JSON.stringify(listed));
    const fileRow = page.locator(`[data-testid=preview-row][data-slug="${file.slug}"]`);
    const serverRow = page.locator(`[data-testid=preview-row][data-slug="${served.slug}"]`);
    await fileRow.getByRole("button", { name: "Local" }).click();
    await eventually(() => opened.length === 1, { what: "open_external_url" });
    const local = `http://127.0.0.1:12358/hm/preview/u/${encodeURIComponent(file.slug)}`;
    assert.deepEqual(opened, [`${local}?token=${encodeURIComponent(desktop.token())}`], "the owner's link carries the token");
    await ownerOnly(window.browser, desktop, file, opened[0]);
    assert.ok(await fileRow.getByRole("button", { name: "Tunnel · owner" }).isDisabled(), "no tunnel, no owner link");
    assert.equal(await fileRow.getByRole("button", { name: "Tunnel · owner" }).getAttribute("title"), "Tunnel not running");

    await serverRow.getByRole("button", { name: "Close (kills dev server)" }).click();
    await serverRow.waitFor({ state: "detached", timeout: 10_000 });
    await eventually(async () => !(await portOpen(port)), { timeout: 10_000, what: "the port to be freed" });

    // Closed elsewhere meanwhile: the 404 only refreshes the list.
    const gone = await fetch(`http://127.0.0.1:${SERVICE_PORT}/hm/api/previews/${encodeURIComponent(file.slug)}`, {
      method: "DELETE",
      headers: { Authorization: `Bearer ${desktop.token()}` },
    });
    assert.ok(gone.ok, `DELETE ${gone.status}`);
    await fileRow.getByRole("button", { name: "Close" }).click();
    await fileRow.waitFor({ state: "detached", timeout: 10_000 });
    const deletes = window.requests.filter((r) => r.method === "DELETE");
    assert.deepEqual(
      deletes.map((r) => r.status),
      [200, 404],
      "the server's close, then the file's that was already gone",
    );
    assert.equal(await page.locator("[role=alert]").count(), 0, "no error for a preview already gone");
    assert.equal(dialogs, 0, "nothing ran from a title");
    assert.deepEqual(window.problems, []);
  } finally {
    await window?.close();
    await desktop.dispose();
    server.kill("SIGTERM");
    rmSync(project, { recursive: true, force: true });
  }
});

// A checkout that turns the previewed file, or a folder on its path, into a
// link to elsewhere after the agent opened the preview: the owner's page and
// a share holder's page show an error, never what the link leads to.
test("a previewed file swapped for a link shows an error, never what the link leads to", { timeout: 180_000 }, async () => {
  const root = mkdtempSync(join(tmpdir(), "hm-previews-swap-"));
  const project = join(root, "project");
  const secrets = join(root, "elsewhere");
  const SECRET = "-----BEGIN OPENSSH PRIVATE KEY----- not for the page";
  mkdirSync(join(project, "docs"), { recursive: true });
  mkdirSync(secrets);
  writeFileSync(join(secrets, "id_ed25519"), SECRET);
  writeFileSync(join(secrets, "notes.md"), SECRET);
  const original = () => {
    rmSync(join(project, "docs"), { recursive: true, force: true });
    mkdirSync(join(project, "docs"));
    writeFileSync(join(project, "docs", "notes.md"), "# Notes\n");
  };
  original();
  const desktop = new Desktop();
  let browser;
  try {
    await desktop.start();
    await mcpCalls(desktop, [
      ["hm_mcp_register_workspace", { cwd: project }],
      ["hm_mcp_preview", { file: "docs/notes.md", cwd: project, title: "Notes" }],
    ]);
    const [file] = await servicePreviews(desktop);
    assert.ok(file?.share_id && file.share_code, JSON.stringify(file));
    const base = `http://127.0.0.1:${SERVICE_PORT}/hm/preview`;
    const ownerPage = `${base}/u/${encodeURIComponent(file.slug)}`;
    const share = `${base}/s/${encodeURIComponent(file.share_id)}`;
    browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_FLAGS, headless: true });
    // The owner by the link the window hands out; the share holder by the
    // share's code, in a browser of its own.
    const owner = await (await browser.newContext()).newPage();
    await owner.goto(`${ownerPage}?token=${encodeURIComponent(desktop.token())}`);
    const holder = await (await browser.newContext()).newPage();
    await holder.goto(share);
    await holder.locator("#access-code").fill(file.share_code);
    await Promise.all([holder.waitForURL(share), holder.locator("#submit").click()]);
    // What each reader gets of the file now: the owner's frame content and
    // the share holder's page, as the service answered them.
    const shown = async () => {
      const content = await owner.evaluate(async (url) => {
        const response = await fetch(url);
        return { status: response.status, text: await response.text() };
      }, `${ownerPage}/content`);
      const shared = await holder.reload();
      return { content, shared: { status: shared.status(), text: await shared.text() } };
    };

    const swaps = [
      {
        what: "the file is a link to a key",
        swap: () => {
          rmSync(join(project, "docs", "notes.md"));
          symlinkSync(join(secrets, "id_ed25519"), join(project, "docs", "notes.md"));
        },
      },
      {
        what: "a folder on its path is a link",
        swap: () => {
          renameSync(join(project, "docs"), join(root, "docs-before"));
          symlinkSync(secrets, join(project, "docs"));
        },
      },
    ];
    for (const { what, swap } of swaps) {
      original();
      const before = await shown();
      assert.equal(before.content.status, 200, `${what}: the owner's content before`);
      assert.ok(before.content.text.includes("# Notes"), `${what}: the owner reads the file before`);
      assert.equal(before.shared.status, 200, `${what}: the shared page before`);
      assert.ok(before.shared.text.includes("# Notes"), `${what}: the share holder reads the file before`);
      swap();
      const after = await shown();
      for (const [who, answer] of Object.entries(after)) {
        assert.equal(answer.status, 500, `${what}: ${who}`);
        assert.match(answer.text, /Failed to read file/, `${what}: ${who}`);
        assert.ok(!answer.text.includes(SECRET), `${what}: ${who} shows what the link leads to`);
      }
      rmSync(join(root, "docs-before"), { recursive: true, force: true });
    }
  } finally {
    await browser?.close();
    await desktop.dispose();
    rmSync(root, { recursive: true, force: true });
  }
});
