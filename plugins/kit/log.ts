// The plug-in's log: lines on standard error, which the host keeps in its
// own log. Every secret the plug-in holds is masked in them, whatever
// carries it (a platform's error text, a URL).

const secrets = new Set<string>();

// Secrets shorter than this are not worth the masking: they would mask
// ordinary words.
const SHORTEST_SECRET = 6;

export function addSecret(secret: unknown) {
  if (typeof secret === "string" && secret.length >= SHORTEST_SECRET) secrets.add(secret);
}

export function masked(text: string): string {
  let out = text;
  for (const secret of secrets) out = out.split(secret).join("***");
  return out;
}

function describe(value: unknown): string {
  if (value instanceof Error) {
    const cause = (value as { cause?: unknown }).cause;
    return cause ? `${value.message} (${describe(cause)})` : value.message;
  }
  return typeof value === "string" ? value : JSON.stringify(value);
}

export function log(...parts: unknown[]) {
  const line = parts.map(describe).join(": ").replace(/[\r\n]+/g, " ");
  process.stderr.write(masked(line).slice(0, 2000) + "\n");
}

// One line per `everyMs` for a kind of event, with the count of those left
// out: a flood of bad input never floods the log.
export function rateLimited(everyMs: number) {
  let last = 0;
  let skipped = 0;
  return (...parts: unknown[]) => {
    const now = Date.now();
    if (now - last < everyMs) {
      skipped++;
      return;
    }
    last = now;
    if (skipped > 0) parts.push(`${skipped} more like it left out`);
    skipped = 0;
    log(...parts);
  };
}
