// The Previews page against the real service: previews opened through the
// agent tool hm_mcp_preview with the official MCP client, a development
// server (python3 -m http.server) and a file whose title is markup.

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { after, before, test } from "node:test";
import {
  Desktop,
  PAGE_URL,
  SERVICE_PORT,
  advance,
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
    assert.deepEqual(opened, [`http://127.0.0.1:12358/hm/preview/u/${encodeURIComponent(file.slug)}`]);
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
