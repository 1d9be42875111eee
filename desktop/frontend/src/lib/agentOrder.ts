// Where the window lists agents, the known ones come first and in this order.
const AGENT_ORDER = ["claude", "codex", "pi", "gemini", "opencode", "cursor", "kiro", "qwen-code"];

// An agent's place in the order; every other agent shares the place after the
// last.
export function agentRank(id: string): number {
  const at = AGENT_ORDER.indexOf(id);
  return at < 0 ? AGENT_ORDER.length : at;
}
