import { describe, expect, it } from "vitest";
import {
  admitFiles,
  exposableAgents,
  formatSize,
  maskKey,
  modelIds,
  requestBody,
  resultText,
  routePath,
  routesFor,
  type Attachment,
} from "../../src/localApi/model";
import { translate } from "../../src/lib/i18n";

const MiB = 1024 * 1024;
const image: Attachment = { id: "1", name: "dot.png", mimeType: "image/png", size: 3, dataUrl: "data:image/png;base64,iVBO" };
const pdf: Attachment = {
  id: "2",
  name: "doc.pdf",
  mimeType: "application/pdf",
  size: 4,
  dataUrl: "data:application/pdf;base64,JVBERi0=",
};

describe("request bodies", () => {
  it.each([
    { api: "openai-responses" as const, body: { model: "m", input: "hi", stream: false } },
    { api: "openai-chat" as const, body: { model: "m", messages: [{ role: "user", content: "hi" }], stream: false } },
    {
      api: "anthropic" as const,
      body: { model: "m", max_tokens: 1024, messages: [{ role: "user", content: "hi" }], stream: false },
    },
  ])("$api without attachments", ({ api, body }) => {
    expect(requestBody(api, "m", "hi", [])).toEqual(body);
  });

  it.each([
    {
      api: "openai-responses" as const,
      body: {
        model: "m",
        stream: false,
        input: [
          {
            role: "user",
            content: [
              { type: "input_text", text: "look" },
              { type: "input_image", image_url: image.dataUrl },
              { type: "input_file", filename: "doc.pdf", file_data: pdf.dataUrl },
            ],
          },
        ],
      },
    },
    {
      api: "openai-chat" as const,
      body: {
        model: "m",
        stream: false,
        messages: [
          {
            role: "user",
            content: [
              { type: "text", text: "look" },
              { type: "image_url", image_url: { url: image.dataUrl } },
              { type: "input_file", filename: "doc.pdf", file_data: pdf.dataUrl, media_type: "application/pdf" },
            ],
          },
        ],
      },
    },
    {
      api: "anthropic" as const,
      body: {
        model: "m",
        max_tokens: 1024,
        stream: false,
        messages: [
          {
            role: "user",
            content: [
              { type: "text", text: "look" },
              { type: "image", source: { type: "base64", media_type: "image/png", data: "iVBO" } },
              { type: "document", title: "doc.pdf", source: { type: "base64", media_type: "application/pdf", data: "JVBERi0=" } },
            ],
          },
        ],
      },
    },
  ])("$api with an image and a PDF", ({ api, body }) => {
    expect(requestBody(api, "m", "look", [image, pdf])).toEqual(body);
  });

  it("a blank message with attachments sends only the files; a bare data URL is all data", () => {
    const odd: Attachment = { ...pdf, mimeType: "", dataUrl: "not-a-data-url" };
    expect(requestBody("anthropic", "m", "  ", [odd]).messages).toEqual([
      {
        role: "user",
        content: [{ type: "document", title: "doc.pdf", source: { type: "base64", media_type: "application/octet-stream", data: "not-a-data-url" } }],
      },
    ]);
  });
});

describe("reply text", () => {
  it.each([
    { name: "Responses output_text", api: "openai-responses" as const, ok: true, body: { output_text: "A", output: [{ content: [{ text: "B" }] }] }, text: "A" },
    {
      name: "Responses output texts joined",
      api: "openai-responses" as const,
      ok: true,
      body: { output: [{ content: [{ type: "output_text", text: "B" }, { text: "C" }] }, { type: "reasoning" }, { content: [{ text: "D" }] }] },
      text: "BCD",
    },
    { name: "Chat first choice", api: "openai-chat" as const, ok: true, body: { choices: [{ message: { content: "E" } }, { message: { content: "x" } }] }, text: "E" },
    { name: "Anthropic content joined", api: "anthropic" as const, ok: true, body: { content: [{ type: "text", text: "F" }, { type: "text", text: "G" }] }, text: "FG" },
    { name: "an error's message", api: "openai-chat" as const, ok: false, body: { error: { message: "no such agent" } }, text: "no such agent" },
    { name: "an error without one", api: "anthropic" as const, ok: false, body: { detail: 1 }, text: '{"detail":1}' },
  ])("$name", ({ api, ok, body, text }) => {
    expect(resultText(api, ok, JSON.stringify(body))).toBe(text);
  });

  it("a body that is not JSON is shown raw", () => {
    expect(resultText("openai-chat", false, "Bad Gateway")).toBe("Bad Gateway");
  });
});

describe("sizes and limits", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1025, "2 KB"],
    [MiB - 1, "1024 KB"],
    [MiB, "1.0 MB"],
    [Math.round(9.94 * MiB), "9.9 MB"],
    [10 * MiB, "10 MB"],
    [21 * MiB, "21 MB"],
  ])("%i bytes read %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  const notes = (result: ReturnType<typeof admitFiles>) =>
    result.notes.map((note) => translate("en", note.text, note.values)).join(" ");

  it("refuses a file over 25 MB", () => {
    const result = admitFiles([], [{ size: 30 * MiB }, { size: 1 }]);
    expect(result.accepted).toEqual([{ size: 1 }]);
    expect(notes(result)).toBe("1 files exceed 25 MB.");
  });

  it("refuses a second 21 MiB file for the 40 MB total", () => {
    const result = admitFiles([], [{ size: 21 * MiB }, { size: 21 * MiB }]);
    expect(result.accepted).toHaveLength(1);
    expect(notes(result)).toBe("Total attachments exceed 40 MB.");
    expect(notes(admitFiles([{ size: 21 * MiB }], [{ size: 21 * MiB }, { size: 26 * MiB }]))).toBe(
      "1 files exceed 25 MB. Total attachments exceed 40 MB.",
    );
    expect(admitFiles([], [{ size: 25 * MiB }, { size: 15 * MiB }]).accepted).toHaveLength(2);
  });
});

describe("agents, routes and models", () => {
  it("shows connection agents that are listed and enabled", () => {
    const agents = [{ id: "claude" }, { id: "codex" }, { id: "cursor" }, { id: "hm-agent" }];
    expect(exposableAgents(agents, { enabledAgents: ["codex", "cursor", "gemini", "hm-agent"] })).toEqual([{ id: "codex" }]);
  });

  it("puts Direct first, then the launchable profiles, with encoded paths", () => {
    const profiles = [
      { id: "a b", label: "A", providerLabel: "DeepSeek", apiTypes: ["openai-responses"] },
      { id: "c", label: "C", apiTypes: ["anthropic"] },
    ];
    const routes = routesFor("codex", "Codex CLI", "/w", profiles, null);
    expect(routes.map((r) => [r.id, r.profileLabel, r.providerLine, routePath(r)])).toEqual([
      ["codex:direct", "Direct", "Use existing CLI login", "/local-agent/codex/direct/v1"],
      ["codex:a b", "A", "DeepSeek", "/local-agent/codex/a%20b/v1"],
    ]);
  });

  it("lists model ids trimmed, once each", () => {
    expect(modelIds({ data: [{ id: " m1 " }, { id: "" }, { id: "m1" }, { id: 3 }, null, { id: "m2" }] })).toEqual(["m1", "m2"]);
    expect(modelIds({ object: "list" })).toEqual([]);
  });

  it("masks the key but keeps its ends", () => {
    const key = "hm_abcdefghijklmnopqrstuvwxyz";
    expect(maskKey(key)).toMatch(/^hm_a•+wxyz$/);
    expect(maskKey(key)).not.toContain("mnop");
  });
});
