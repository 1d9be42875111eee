// Readers of JSON from outside the page: what is not of the kind a reader
// wants reads as empty.

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export const obj = (value: unknown): Record<string, unknown> => (isObject(value) ? value : {});

export const text = (value: unknown): string => (typeof value === "string" ? value : "");

// The items are taken as they are; a caller that needs more of them checks.
export const list = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);
