import { z } from "zod";

// One total of GET /hm/api/usage: the whole range, or one day, profile,
// agent or model of it. The cost is there only where prices are known.
const usageRowSchema = z.object({
  calls: z.number(),
  fell_over: z.number(),
  input_tokens: z.number(),
  output_tokens: z.number(),
  cached_tokens: z.number(),
  reasoning_tokens: z.number(),
  cost_usd: z.number().optional(),
  unpriced_calls: z.number().optional(),
  day: z.string().optional(),
  profile: z.string().optional(),
  agent: z.string().optional(),
  model: z.string().optional(),
});

export const usageTotalsSchema = z.object({
  from: z.string(),
  to: z.string(),
  total: usageRowSchema,
  days: z.array(usageRowSchema),
  profiles: z.array(usageRowSchema),
  agents: z.array(usageRowSchema),
  models: z.array(usageRowSchema),
  skipped_lines: z.number(),
});

export type UsageRow = z.infer<typeof usageRowSchema>;
export type UsageTotals = z.infer<typeof usageTotalsSchema>;
