// The agent's Markdown as Telegram's MarkdownV2 takes it: code blocks and
// inline code kept, **bold** made bold, every other character Telegram
// reserves escaped, so that nothing the agent writes is refused as a bad
// entity or read as formatting it did not mean.

const RESERVED = /[_*[\]()~`>#+\-=|{}.!\\]/g;

export const escapePlain = (text: string) => text.replace(RESERVED, (c) => "\\" + c);
const escapeCode = (text: string) => text.replace(/[`\\]/g, (c) => "\\" + c);

function inline(text: string): string {
  let out = "";
  // `code` within a line, then **bold**; the rest escaped.
  const parts = text.split(/(`[^`\n]+`)/);
  for (const part of parts) {
    if (part.length > 2 && part.startsWith("`") && part.endsWith("`")) {
      out += "`" + escapeCode(part.slice(1, -1)) + "`";
      continue;
    }
    const bold = part.split(/(\*\*[^*\n]+\*\*)/);
    for (const piece of bold) {
      if (piece.length > 4 && piece.startsWith("**") && piece.endsWith("**")) out += "*" + escapePlain(piece.slice(2, -2)) + "*";
      else out += escapePlain(piece);
    }
  }
  return out;
}

export function toMarkdownV2(text: string): string {
  let out = "";
  const segments = text.split("```");
  for (let i = 0; i < segments.length; i++) {
    const segment = segments[i];
    if (i % 2 === 0) {
      out += inline(segment);
      continue;
    }
    // A fence's first line names its language.
    const newline = segment.indexOf("\n");
    const language = newline >= 0 ? segment.slice(0, newline).trim() : "";
    const body = newline >= 0 && /^[\w+-]*$/.test(language) ? segment.slice(newline + 1) : segment;
    const tag = newline >= 0 && /^[\w+-]+$/.test(language) ? language : "";
    out += "```" + tag + "\n" + escapeCode(body) + "```";
  }
  return out;
}
