// The Remote page's messaging-app order and the Local API page, in Chromium
// against the real service. The script bridge is the harness's stand-in;
// the local agent routes reach the service's real local agent API, whose
// agent is the scripted agent of tests/peers standing in for Gemini CLI.
// The service admits only the window's own origin there, so the test passes
// those requests on itself, without an Origin, and keeps each one as sent.

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, realpathSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Desktop, PAGE_URL, PREVIEW_PORT, SERVICE_PORT, applyPatch, closeWindows, eventually, openWindow, removeWindowFolder, startPreview } from "./harness.mjs";
import { PROFILE_ID, writeGeminiProfile, writeStandIns } from "./stand_ins.mjs";

const REPLY = "HM_LOCAL_API_OK from the scripted agent";
const PAGE_ORIGIN = `http://localhost:${PREVIEW_PORT}`;

let preview;
before(async () => {
  preview = await startPreview();
});
after(async () => {
  await closeWindows();
  await preview?.stop();
});

async function openMain(window, tab) {
  const { page } = window;
  await page.goto(PAGE_URL);
  await page.getByRole("tab", { name: tab }).waitFor({ timeout: 30_000 });
  await page.locator("#splash").waitFor({ state: "detached", timeout: 15_000 });
  await page.getByRole("tab", { name: tab }).click();
}

test("dragging the second messaging app to the top saves both ids in the new order", { timeout: 120_000 }, async () => {
  const desktop = new Desktop();
  const saves = [];
  let settings = {
    channels: { slack: {}, telegram: {} },
    remote: { channels: { slack: { agent_id: "codex" } } },
    im: { order: [] },
  };
  let window;
  try {
    await desktop.start();
    window = await openWindow({
      answer: (name, args) => {
        if (name === "get_auth_token") return { token: desktop.token() };
        if (name === "get_settings") return settings;
        if (name === "list_agents") return [{ id: "claude", display_name: "Claude Code" }, { id: "codex", display_name: "Codex" }];
        if (name === "profiles_list") return [];
        if (name === "launcher_get_preferences") return { defaultAgent: "claude", enabledAgents: [], defaultProfiles: {} };
        if (name === "save_settings") {
          saves.push(args.patch);
          settings = applyPatch(settings, args.patch);
          return { settings, revision: 2 };
        }
        throw new Error(`${name} is not available yet`);
      },
    });
    const { page } = window;
    await openMain(window, "Remote");
    const rows = page.getByTestId("channel-row");
    await eventually(async () => (await rows.count()) === 2, { what: "both messaging apps" });
    assert.deepEqual(await rows.evaluateAll((all) => all.map((row) => row.dataset.channel)), ["slack", "telegram"]);
    assert.deepEqual(await page.getByTestId("channel-detail").allTextContents(), ["Codex · Direct", "Claude Code · Direct"]);
    assert.equal(await page.getByTestId("channel-detail-pane").getByTestId("state").textContent(), "Configured");

    const handle = page.getByRole("button", { name: "Reorder Telegram" });
    const target = await page.getByRole("button", { name: "Reorder Slack" }).boundingBox();
    const start = await handle.boundingBox();
    await page.mouse.move(start.x + start.width / 2, start.y + start.height / 2);
    await page.mouse.down();
    for (let step = 1; step <= 10; step += 1) {
      await page.mouse.move(start.x + start.width / 2, start.y + start.height / 2 - ((start.y - target.y + 12) * step) / 10);
    }
    await page.mouse.up();
    await eventually(() => saves.length === 1, { what: "the order's save" });
    assert.deepEqual(saves[0], [{ op: "add", path: "/im/order", value: ["telegram", "slack"] }]);
    await eventually(
      async () =>
        JSON.stringify(await rows.evaluateAll((all) => all.map((row) => row.dataset.channel))) ===
        JSON.stringify(["telegram", "slack"]),
      { what: "the list in the new order" },
    );
    assert.deepEqual(window.problems, []);
  } finally {
    await window?.close();
    await desktop.dispose();
  }
});

// A 1x1 PNG and a minimal PDF, as the page reads them.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
  "base64",
);
const PDF = Buffer.from("%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n");
const pngUrl = `data:image/png;base64,${PNG.toString("base64")}`;
const pdfUrl = `data:application/pdf;base64,${PDF.toString("base64")}`;
const MESSAGE = "Reply with exactly: HM_LOCAL_API_OK";

function expectedBody(api, model) {
  if (api === "Responses") {
    return {
      model,
      stream: false,
      input: [
        {
          role: "user",
          content: [
            { type: "input_text", text: MESSAGE },
            { type: "input_image", image_url: pngUrl },
            { type: "input_file", filename: "doc.pdf", file_data: pdfUrl },
          ],
        },
      ],
    };
  }
  if (api === "Chat") {
    return {
      model,
      stream: false,
      messages: [
        {
          role: "user",
          content: [
            { type: "text", text: MESSAGE },
            { type: "image_url", image_url: { url: pngUrl } },
            { type: "input_file", filename: "doc.pdf", file_data: pdfUrl, media_type: "application/pdf" },
          ],
        },
      ],
    };
  }
  return {
    model,
    max_tokens: 1024,
    stream: false,
    messages: [
      {
        role: "user",
        content: [
          { type: "text", text: MESSAGE },
          { type: "image", source: { type: "base64", media_type: "image/png", data: PNG.toString("base64") } },
          { type: "document", title: "doc.pdf", source: { type: "base64", media_type: "application/pdf", data: PDF.toString("base64") } },
        ],
      },
    ],
  };
}

test("the Local API page lists the service's models and sends a test through each API", { timeout: 240_000 }, async () => {
  const desktop = new Desktop();
  const root = mkdtempSync(join(tmpdir(), "hm-local-api-"));
  const workspace = realpathSync(root) + "/ws";
  mkdirSync(workspace);
  const stand = writeStandIns(root, { home: desktop.home, data: desktop.data, reply: REPLY });
  const profile = writeGeminiProfile(desktop.data);
  writeFileSync(
    join(desktop.data, "settings.json"),
    JSON.stringify({
      onboarded: true,
      enabled_agents: ["gemini"],
      default_agent: "gemini",
      default_workspace: workspace,
      dadudari: { toolchain_mode: "system" },
      local_agent_api: { enabled: true, agents: ["gemini"] },
    }),
  );
  const preferences = {
    enabledAgents: ["gemini"],
    selectedAgent: "gemini",
    agentPreferences: {},
    localAgentApiEnabled: true,
    localAgentApiAgents: ["gemini"],
  };
  const saved = { PATH: process.env.PATH, SHELL: process.env.SHELL };
  Object.assign(process.env, stand.env);
  const sent = [];
  let takeUpMs = 0;
  const patchSettings = async (patch) => {
    const response = await fetch(`http://127.0.0.1:${SERVICE_PORT}/hm/api/settings`, {
      method: "PATCH",
      headers: { Authorization: `Bearer ${desktop.token()}`, "content-type": "application/json" },
      body: JSON.stringify(patch),
    });
    assert.equal(response.status, 200, await response.text());
  };
  const fallback = () => page().getByTestId("models-fallback").textContent();
  let page = () => null;
  let window;
  try {
    await desktop.start();
    window = await openWindow({
      answer: (name, args) => {
        if (name === "get_auth_token") return { token: desktop.token() };
        if (name === "get_settings") return { default_workspace: workspace };
        if (name === "list_agents") return [{ id: "gemini", display_name: "Gemini CLI" }, { id: "cursor" }];
        if (name === "profiles_list") return [profile];
        if (name === "launcher_get_preferences") return structuredClone(preferences);
        if (name === "get_local_agent_api_token") return { port: SERVICE_PORT, token: desktop.token("agent_token") };
        if (name === "launcher_set_local_agent_api_enabled") {
          preferences.localAgentApiEnabled = args.enabled;
          // The service takes the switch up a moment after the command
          // answers, as the program's own does after a reload.
          setTimeout(() => void patchSettings([{ op: "add", path: "/local_agent_api/enabled", value: args.enabled }]), takeUpMs);
          return null;
        }
        throw new Error(`${name} is not available yet`);
      },
    });
    page = () => window.page;
    const { page: tab } = window;
    await tab.route(`http://127.0.0.1:${SERVICE_PORT}/hm/local-agent/**`, async (route) => {
      const request = route.request();
      const cors = {
        "access-control-allow-origin": PAGE_ORIGIN,
        "access-control-allow-headers": "authorization, content-type, x-hollowmere-cwd",
        "access-control-allow-methods": "GET, POST",
      };
      if (request.method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
      const headers = { ...(await request.allHeaders()) };
      delete headers.origin;
      sent.push({ method: request.method(), path: new URL(request.url()).pathname, headers, body: request.postData() });
      const response = await route.fetch({ headers });
      sent.at(-1).answer = `${response.status()} ${(await response.text()).slice(0, 300)}`;
      await route.fulfill({ response, headers: { ...response.headers(), ...cors } });
    });
    await openMain(window, "Local API");
    await tab.getByText("Gemini CLI").first().waitFor();
    // Direct comes first; the service serves managed profiles only, and the
    // page says so in the service's words.
    await eventually(async () => (await fallback()).includes("local agent API access with the direct profile is limited; use a managed profile"), {
      what: "the direct profile's refusal",
    });
    await tab.locator(`[data-route="gemini:${PROFILE_ID}"]`).click();
    const models = tab.getByTestId("models").getByRole("button");
    try {
      await models.first().waitFor({ timeout: 60_000 });
    } catch (error) {
      const shown = await fallback().catch(() => null);
      throw new Error(`no models (${shown}); sent ${JSON.stringify(sent.map((r) => [r.path, r.answer]))}\n${desktop.log.slice(-4000)}`, {
        cause: error,
      });
    }

    const listed = await fetch(`http://127.0.0.1:${SERVICE_PORT}/hm/local-agent/gemini/${PROFILE_ID}/v1/models`, {
      headers: { Authorization: `Bearer ${desktop.token("agent_token")}`, "x-hollowmere-cwd": workspace },
    });
    assert.equal(listed.status, 200);
    const ids = (await listed.json()).data.map((entry) => entry.id);
    assert.deepEqual(await models.allTextContents(), ids, "the service's models");
    const modelRequest = sent.find((r) => r.path.endsWith(`${PROFILE_ID}/v1/models`));
    assert.equal(modelRequest.path, `/hm/local-agent/gemini/${PROFILE_ID}/v1/models`);
    assert.equal(modelRequest.headers["x-hollowmere-cwd"], workspace);
    assert.equal(
      await tab.getByTestId("endpoint").textContent(),
      `http://127.0.0.1:${SERVICE_PORT}/hm/local-agent/gemini/${PROFILE_ID}/v1/responses`,
    );
    const key = await tab.getByTestId("api-key").textContent();
    assert.ok(!key.includes(desktop.token("agent_token").slice(4, -4)), "the key is shown masked");

    await tab.getByTestId("file-input").setInputFiles([
      { name: "dot.png", mimeType: "image/png", buffer: PNG },
      { name: "doc.pdf", mimeType: "application/pdf", buffer: PDF },
    ]);
    await tab.getByTestId("attachments").getByText("doc.pdf").waitFor();
    const endpoints = { Responses: "responses", Chat: "chat/completions", Anthropic: "messages" };
    for (const api of ["Responses", "Chat", "Anthropic"]) {
      await tab.getByRole("radio", { name: api }).click();
      const before = sent.length;
      await tab.getByRole("button", { name: "Send test" }).click();
      await eventually(() => sent.length > before, { what: `the ${api} request` });
      // The button reads "Testing…" until the answer is shown.
      assert.ok(await tab.getByRole("button", { name: "Send test" }).isEnabled({ timeout: 60_000 }));
      assert.equal(await tab.getByTestId("result-status").textContent(), "HTTP 200", api);
      assert.equal(await tab.getByTestId("result-text").textContent(), REPLY, api);
      const post = sent.at(-1);
      assert.equal(post.method, "POST");
      assert.equal(post.path, `/hm/local-agent/gemini/${PROFILE_ID}/v1/${endpoints[api]}`);
      assert.equal(post.headers["x-hollowmere-cwd"], workspace);
      assert.equal(post.headers["content-type"], "application/json");
      assert.deepEqual(JSON.parse(post.body), expectedBody(api, ids[0]), api);
    }

    // The result of a test is brought into view.
    assert.ok(
      await tab.getByTestId("result").evaluate((e) => {
        const box = e.getBoundingClientRect();
        return box.top >= 0 && box.bottom <= window.innerHeight;
      }),
      "the result is in view",
    );

    // Files still being read count toward the 40 MB bound: two 24 MB files
    // chosen one right after the other leave the second out.
    await tab.getByTestId("file-input").evaluate((input) => {
      for (const name of ["first.bin", "second.bin"]) {
        const files = new DataTransfer();
        files.items.add(new File([new Uint8Array(24 * 1024 * 1024)], name));
        input.files = files.files;
        input.dispatchEvent(new Event("change", { bubbles: true }));
      }
    });
    await tab.getByTestId("attachments").getByText("first.bin").waitFor();
    await tab.getByTestId("attachment-notes").getByText("Total attachments exceed 40 MB.").waitFor();
    assert.equal(await tab.getByTestId("attachments").getByText("second.bin").count(), 0);

    // The service switched off: the page dims, asks for no models.
    const asked = sent.length;
    const toggle = tab.getByRole("switch", { name: "Toggle local API service" });
    await toggle.click();
    await tab.getByText("Local API service disabled").waitFor();
    assert.equal(await tab.getByTestId("service-state").textContent(), "Stopped");
    assert.equal(await tab.getByTestId("local-api-body").getAttribute("aria-disabled"), "true");
    // The dimmed part is inert, and so out of the accessibility tree.
    assert.ok(await tab.locator('[aria-label="Toggle API access for this agent"]').isDisabled());
    assert.equal(sent.length, asked, "no model request while the service is off");

    // Switched on again while the service still answers that it is off: the
    // page asks again until the service has taken the switch up.
    await eventually(async () => {
      const off = await fetch(`http://127.0.0.1:${SERVICE_PORT}/hm/local-agent/gemini/${PROFILE_ID}/v1/models`, {
        headers: { Authorization: `Bearer ${desktop.token("agent_token")}` },
      });
      return off.status === 503;
    }, { what: "the service to take the switch off up" });
    takeUpMs = 3_000;
    await toggle.click();
    await models.first().waitFor({ timeout: 30_000 });
    assert.ok(sent.filter((r) => r.path.endsWith("/v1/models") && r.answer.startsWith("503")).length > 0, "asked while off");

    // An agent whose API is off: the service's 403 and what to do.
    takeUpMs = 0;
    await patchSettings([{ op: "add", path: "/local_agent_api/agents", value: [] }]);
    await toggle.click();
    await tab.getByText("Local API service disabled").waitFor();
    await toggle.click();
    await eventually(async () => (await fallback().catch(() => "")).includes("opt the agent in under Hollowmere settings"), {
      what: "the agent's refusal",
    });
    assert.match(await fallback(), /^Failed to fetch model list: local agent API is not enabled for agent `gemini`; opt the agent in/);
    assert.deepEqual(window.problems, []);
  } finally {
    for (const [name, value] of Object.entries(saved)) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
    await window?.close();
    await desktop.dispose();
    removeWindowFolder(root);
  }
});
