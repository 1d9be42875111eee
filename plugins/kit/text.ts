// Splitting a long text into messages a platform takes.

// Lengths as the platform counts them: Telegram and Discord in UTF-16 code
// units, which is what String.length gives.
export type Measure = (text: string) => number;
export const utf16: Measure = (text) => text.length;

// Pieces of at most `limit`, each cut after the last paragraph, line or
// word break that fits, and never inside a surrogate pair.
export function splitText(text: string, limit: number, measure: Measure = utf16): string[] {
  const pieces: string[] = [];
  let rest = text;
  while (measure(rest) > limit) {
    let end = fitting(rest, limit, measure);
    const window = rest.slice(0, end);
    const breakAt = Math.max(window.lastIndexOf("\n\n"), -1);
    const cut =
      breakAt > end / 2 ? breakAt + 2 : lastBreak(window, "\n", end) ?? lastBreak(window, " ", end) ?? end;
    end = cut;
    const high = rest.charCodeAt(end - 1);
    if (high >= 0xd800 && high <= 0xdbff) end -= 1;
    if (end <= 0) end = 1;
    pieces.push(rest.slice(0, end));
    rest = rest.slice(end);
  }
  if (rest.length > 0 || pieces.length === 0) pieces.push(rest);
  return pieces;
}

function lastBreak(window: string, what: string, end: number): number | undefined {
  const at = window.lastIndexOf(what);
  return at > end / 2 ? at + 1 : undefined;
}

// The longest prefix length (in string indexes) that measures at most `limit`.
function fitting(text: string, limit: number, measure: Measure): number {
  if (measure === utf16) return Math.min(limit, text.length);
  let low = 0;
  let high = text.length;
  while (low < high) {
    const mid = Math.ceil((low + high) / 2);
    if (measure(text.slice(0, mid)) <= limit) low = mid;
    else high = mid - 1;
  }
  return Math.max(low, 1);
}
