// The one way a failure becomes the text a person reads.

const DETAIL_KEYS = ["code", "status", "statusCode", "type"] as const;
const MESSAGE_KEYS = ["message", "error", "detail", "reason", "description"] as const;

function textOf(value: unknown, seen: Set<object>): string | undefined {
  if (typeof value === "string") {
    const trimmed = value.trim();
    return trimmed === "" || trimmed === "[object Object]" ? undefined : trimmed;
  }
  if (typeof value === "number" || typeof value === "boolean" || typeof value === "bigint") return String(value);
  if (value === null || value === undefined) return undefined;
  if (value instanceof Error) return textOf(value.message, seen) ?? textOf(value.name, seen);
  if (typeof value !== "object") return undefined;
  if (seen.has(value)) return undefined;
  seen.add(value);
  const record = value as Record<string, unknown>;
  let message: string | undefined;
  for (const key of MESSAGE_KEYS) {
    message = textOf(record[key], seen);
    if (message !== undefined) break;
  }
  const details: string[] = [];
  for (const key of DETAIL_KEYS) {
    const detail = record[key];
    const usable =
      (typeof detail === "string" && detail !== "") || typeof detail === "number" || typeof detail === "boolean";
    if (usable) details.push(`${key}: ${String(detail)}`);
  }
  if (message !== undefined && details.length > 0) return `${message} (${details.join(", ")})`;
  if (message !== undefined) return message;
  try {
    const json = JSON.stringify(value);
    const trimmed = json === undefined ? "" : json.trim();
    return trimmed === "" ? undefined : trimmed;
  } catch {
    return undefined;
  }
}

export function errorText(value: unknown, fallback = "Unknown error"): string {
  return textOf(value, new Set()) ?? fallback;
}
