// The agent's Markdown as Slack's mrkdwn takes it: &, < and > escaped as
// Slack asks (or a "<" would start a link or a mention the agent never
// meant), **bold** made Slack's *bold*, code left as it is.

export function toMrkdwn(text: string): string {
  const escaped = text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  return escaped
    .split(/(```[\s\S]*?```|`[^`\n]+`)/)
    .map((part, i) => (i % 2 === 1 ? part : part.replace(/\*\*([^*\n]+)\*\*/g, "*$1*")))
    .join("");
}
