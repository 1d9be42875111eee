import { z } from "zod";

// The page's policy forbids eval: zod's compiled fast path would only try it.
z.config({ jitless: true });

// Records read from the local service; a body or frame that does not fit is
// refused whole.

const text = z.string();
const nullableText = z.string().nullable();

export const channelEntrySchema = z
  .object({
    instance_id: text.optional(),
    kind: text,
    version: nullableText.optional().default(null),
    plugin_dir: nullableText.optional().default(null),
    status: z.enum(["not_started", "spawning", "running", "crashed", "stopped"]),
    reason: nullableText,
  })
  .transform((entry) => ({ ...entry, instance_id: entry.instance_id ?? entry.kind }));
export type ChannelEntry = z.output<typeof channelEntrySchema>;

export const tunnelStatusSchema = z.discriminatedUnion("state", [
  z.object({ state: z.literal("running") }),
  z.object({ state: z.literal("awaiting_approval"), url: z.url() }),
  z.object({ state: z.literal("stopped"), reason: text }),
  z.object({ state: z.literal("failed"), error: text }),
]);
export const tunnelEntrySchema = z.object({
  provider: text,
  url: nullableText,
  status: tunnelStatusSchema,
  uptime_secs: z.number(),
});
export type TunnelEntry = z.output<typeof tunnelEntrySchema>;

const turnStatus = z.enum(["ready", "running", "completed", "error"]);
export const agentRuntimeEntrySchema = z.object({
  thread_id: text,
  channel_kind: text,
  chat_id: text,
  attached_routes: z
    .array(z.object({ channel_kind: text, chat_id: text }))
    .optional()
    .default([]),
  cli_kind: nullableText,
  profile: nullableText,
  profile_label: nullableText.optional().default(null),
  session_id: nullableText,
  workspace: nullableText,
  busy: z.boolean(),
  failed: nullableText,
  started_at: z.number(),
  agent_name: nullableText,
  agent_title: nullableText,
  agent_version: nullableText,
  multi_agent_turns: z.array(
    z.object({
      id: text,
      mode: z.enum(["parallel", "collaboration", "brainstorming"]),
      status: turnStatus,
      agents: z.array(text),
      created_at: z.unknown(),
      updated_at: z.unknown(),
    }),
  ),
  subagents: z.array(
    z.object({
      id: text,
      turn_id: text,
      name: text,
      agent_id: text,
      profile_id: z.unknown().optional(),
      session_id: z.unknown().optional(),
      status: turnStatus,
      branch: z.unknown(),
      worktree: z.unknown(),
      task: z.unknown().optional(),
      last_error: z.unknown().optional(),
      report: z.unknown().optional(),
      created_at: z.unknown(),
      updated_at: z.unknown(),
    }),
  ),
});
export type AgentRuntimeEntry = z.output<typeof agentRuntimeEntrySchema>;

export const previewSchema = z.object({
  slug: text,
  id: text,
  workspace: text,
  title: text,
  kind: z.enum(["server", "file"]),
  port: z.number().nullable(),
  share_id: text,
  share_code: nullableText,
  share_expires_at_ms: z.number().nullable(),
  created_at_ms: z.number(),
});
export const previewsResponseSchema = z.object({
  previews: z.array(previewSchema),
  tunnel_url: nullableText,
});
export type Preview = z.output<typeof previewSchema>;
export type PreviewsResponse = z.output<typeof previewsResponseSchema>;

export const workspacesResponseSchema = z.object({
  workspaces: z.array(z.object({ path: text, is_default: z.boolean(), is_builtin: z.boolean() })),
  default_workspace: text,
});
