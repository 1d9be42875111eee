import { CONNECTION_AGENTS } from "../launch/launchModel";
import { launchableProfiles, type Preferences, type ProfileSummary } from "../remote/model";

// What the Local API page computes: the agents and routes it shows, the
// request bodies of its test message, the reply text and attachment limits.

export type ApiId = "openai-responses" | "openai-chat" | "anthropic";
export const APIS: { id: ApiId; short: string; long: string; endpoint: string }[] = [
  { id: "openai-responses", short: "Responses", long: "OpenAI Responses", endpoint: "responses" },
  { id: "openai-chat", short: "Chat", long: "OpenAI Chat Completions", endpoint: "chat/completions" },
  { id: "anthropic", short: "Anthropic", long: "Anthropic Messages", endpoint: "messages" },
];
export function apiOf(id: ApiId) {
  return APIS.find((api) => api.id === id) ?? APIS[0]!;
}

export const DEFAULT_MESSAGE = "Reply with exactly: HM_LOCAL_API_OK";
export const FILE_LIMIT = 26_214_400;
export const TOTAL_LIMIT = 41_943_040;

export type Attachment = { id: string; name: string; mimeType: string; size: number; dataUrl: string };
export type Route = {
  id: string;
  agentId: string;
  agentLabel: string;
  profileId: string;
  profileLabel: string;
  providerLine: string;
  workspacePath: string;
};

const LOCAL_API_AGENTS = ["claude", "claude-desktop", "codex", "codex-desktop", "gemini", "opencode", "pi"];

// Connection agents that the program lists and the preferences enable.
export function exposableAgents<T extends { id: string }>(agents: T[], preferences: Preferences | null): T[] {
  const enabled = preferences?.enabledAgents ?? [];
  return agents.filter((agent) => LOCAL_API_AGENTS.includes(agent.id) && enabled.includes(agent.id));
}

export function agentLabel(agentId: string, agents: { id: string; display_name?: string }[]): string {
  return CONNECTION_AGENTS[agentId]?.label ?? agents.find((agent) => agent.id === agentId)?.display_name ?? agentId;
}

export function agentWorkspace(preferences: Preferences | null, agentId: string, defaultWorkspace: string): string {
  return preferences?.agentPreferences?.[agentId]?.workspace || defaultWorkspace;
}

export function routesFor(
  agentId: string,
  label: string,
  workspacePath: string,
  profiles: ProfileSummary[],
  preferences: Preferences | null,
): Route[] {
  const direct: Route = {
    id: `${agentId}:direct`,
    agentId,
    agentLabel: label,
    profileId: "direct",
    profileLabel: "Direct",
    providerLine: "Use existing CLI login",
    workspacePath,
  };
  return [
    direct,
    ...launchableProfiles(profiles, agentId, preferences).map((profile) => ({
      id: `${agentId}:${profile.id}`,
      agentId,
      agentLabel: label,
      profileId: profile.id,
      profileLabel: profile.label ?? profile.id,
      providerLine: profile.providerLabel ?? "",
      workspacePath,
    })),
  ];
}

// Relative to the service base ("…/hm").
export function routePath(route: Pick<Route, "agentId" | "profileId">): string {
  return `/local-agent/${encodeURIComponent(route.agentId)}/${encodeURIComponent(route.profileId)}/v1`;
}

// Listed ids (trimmed, non-empty, first occurrence), or null when the body
// holds none.
export function modelIds(body: unknown): string[] {
  const data = (body as { data?: unknown } | null)?.data;
  if (!Array.isArray(data)) return [];
  const out: string[] = [];
  for (const entry of data) {
    const id = (entry as { id?: unknown } | null)?.id;
    if (typeof id !== "string") continue;
    const trimmed = id.trim();
    if (trimmed !== "" && !out.includes(trimmed)) out.push(trimmed);
  }
  return out;
}

const isImage = (file: Attachment) => file.mimeType.startsWith("image/");

function dataUrlParts(file: Attachment): { mediaType: string; data: string } {
  const match = /^data:([^;,]*)(?:;[^,]*)?,(.*)$/s.exec(file.dataUrl);
  const comma = file.dataUrl.indexOf(",");
  const mediaType = (match?.[1] ?? "") || file.mimeType || "application/octet-stream";
  return { mediaType, data: comma >= 0 ? file.dataUrl.slice(comma + 1) : file.dataUrl };
}

function parts(api: ApiId, message: string, files: Attachment[]): unknown[] {
  const out: unknown[] = [];
  if (message.trim() !== "") out.push({ type: api === "openai-responses" ? "input_text" : "text", text: message });
  for (const file of files) {
    if (api === "openai-responses") {
      out.push(
        isImage(file)
          ? { type: "input_image", image_url: file.dataUrl }
          : { type: "input_file", filename: file.name, file_data: file.dataUrl },
      );
    } else if (api === "openai-chat") {
      out.push(
        isImage(file)
          ? { type: "image_url", image_url: { url: file.dataUrl } }
          : { type: "input_file", filename: file.name, file_data: file.dataUrl, media_type: file.mimeType },
      );
    } else {
      const { mediaType, data } = dataUrlParts(file);
      const source = { type: "base64", media_type: mediaType, data };
      out.push(isImage(file) ? { type: "image", source } : { type: "document", title: file.name, source });
    }
  }
  return out;
}

export function requestBody(api: ApiId, model: string, message: string, files: Attachment[]): Record<string, unknown> {
  const content = files.length === 0 ? message : parts(api, message, files);
  if (api === "openai-responses") {
    return { model, input: files.length === 0 ? message : [{ role: "user", content }], stream: false };
  }
  const messages = [{ role: "user", content }];
  if (api === "openai-chat") return { model, messages, stream: false };
  return { model, max_tokens: 1024, messages, stream: false };
}

function texts(list: unknown): string[] {
  if (!Array.isArray(list)) return [];
  return list.flatMap((part) => {
    const text = (part as { text?: unknown } | null)?.text;
    return typeof text === "string" ? [text] : [];
  });
}

// The text of a 2xx answer.
export function replyText(api: ApiId, body: unknown): string {
  const record = (body ?? {}) as Record<string, unknown>;
  if (api === "openai-chat") {
    const choices = record.choices;
    const content = Array.isArray(choices)
      ? (choices[0] as { message?: { content?: unknown } } | undefined)?.message?.content
      : undefined;
    if (typeof content === "string") return content;
    return texts(content).join("");
  }
  if (api === "anthropic") return texts(record.content).join("");
  if (typeof record.output_text === "string") return record.output_text;
  const output = Array.isArray(record.output) ? record.output : [];
  return output.flatMap((item) => texts((item as { content?: unknown } | null)?.content)).join("");
}

// What the result box shows for an answer.
export function resultText(api: ApiId, ok: boolean, raw: string): string {
  let body: unknown;
  try {
    body = JSON.parse(raw);
  } catch {
    return raw;
  }
  if (ok) return replyText(api, body);
  const message = (body as { error?: { message?: unknown } } | null)?.error?.message;
  return typeof message === "string" ? message : raw;
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.ceil(bytes / 1024)} KB`;
  const mb = bytes / (1024 * 1024);
  return mb < 10 ? `${mb.toFixed(1)} MB` : `${Math.round(mb)} MB`;
}

export type Note = { text: string; values: Record<string, number> };

// Which files may join those already attached: each at most 25 MiB, all of
// them together at most 40 MiB; the notes say what was refused.
export function admitFiles<F extends { size: number }>(
  current: { size: number }[],
  files: F[],
): { accepted: F[]; notes: Note[] } {
  let total = current.reduce((sum, file) => sum + file.size, 0);
  let tooLarge = 0;
  let overTotal = false;
  const accepted: F[] = [];
  for (const file of files) {
    if (file.size > FILE_LIMIT) {
      tooLarge += 1;
      continue;
    }
    if (total + file.size > TOTAL_LIMIT) {
      overTotal = true;
      continue;
    }
    total += file.size;
    accepted.push(file);
  }
  const notes: Note[] = [];
  if (tooLarge > 0) notes.push({ text: "{{count}} files exceed {{limit}} MB.", values: { count: tooLarge, limit: 25 } });
  if (overTotal) notes.push({ text: "Total attachments exceed {{limit}} MB.", values: { limit: 40 } });
  return { accepted, notes };
}

export function attachmentId(name: string, size: number): string {
  try {
    if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  } catch {
    // Pages outside a secure context have no randomUUID.
  }
  return `${Date.now()}-${name}-${size}`;
}

// Shown masked; the whole key is what a copy takes.
export function maskKey(key: string): string {
  if (key.length <= 8) return "•".repeat(key.length);
  return `${key.slice(0, 4)}${"•".repeat(Math.min(16, key.length - 8))}${key.slice(-4)}`;
}
