// What the messaging-app cards and their sign-in read from a plug-in: the
// registry entry, the installed plug-in's configuration schema and its
// sign-in method.

import { isObject } from "../../lib/json";

// `available` false: the catalog knows the platform but no plug-in for it
// exists yet, so there is nothing to install.
export type RegistryEntry = { id: string; name: string; description?: string; github?: string; available?: boolean };
export const installable = (entry: RegistryEntry) => entry.available !== false;

export type SchemaProperty = { description?: unknown; default?: unknown; hidden?: unknown };
export type InstalledPlugin = {
  id: string;
  version?: string | null;
  entry?: string | null;
  configSchema?: { properties?: Record<string, SchemaProperty> | null; required?: unknown } | null;
  capabilities?: { auth?: { methods?: unknown } | null } | null;
};

export type MessageDetail = { show_thinking: boolean; show_tool_use: boolean };
export type DetailKey = keyof MessageDetail;
export const NO_DETAIL: MessageDetail = { show_thinking: false, show_tool_use: false };

export type AuthMethod = "qrcode_login" | "pairing_code";
export type AuthStatus = "idle" | "generating" | "waiting" | "connected" | "error";
export type AuthState = {
  status: AuthStatus;
  message: string;
  qrCodeUrl?: string;
  pairingCode?: string;
  sessionKey?: string;
};
export const IDLE_AUTH: AuthState = { status: "idle", message: "" };
// A sign-in under way: its code is being made or waits to be used.
export const signingIn = (state: AuthState | undefined) => state?.status === "generating" || state?.status === "waiting";

// Configuration values per plug-in: property name to text.
export type ConfigValues = Record<string, Record<string, string>>;

// A `channels` entry of the settings document: its texts (not `verbose`) and
// its message detail.
export function readChannel(raw: unknown): { values: Record<string, string>; detail: MessageDetail } {
  const entry = isObject(raw) ? raw : {};
  const values: Record<string, string> = {};
  for (const [key, value] of Object.entries(entry)) if (key !== "verbose" && typeof value === "string") values[key] = value;
  const verbose = isObject(entry.verbose) ? entry.verbose : {};
  return { values, detail: { show_thinking: verbose.show_thinking === true, show_tool_use: verbose.show_tool_use === true } };
}

// The first listed method this window can run; none means no sign-in panel.
export function authMethod(plugin: InstalledPlugin | undefined): AuthMethod | null {
  const methods = plugin?.capabilities?.auth?.methods;
  if (!Array.isArray(methods)) return null;
  for (const method of methods) if (method === "qrcode_login" || method === "pairing_code") return method;
  return null;
}

export function schemaProperties(plugin: InstalledPlugin | undefined): [string, SchemaProperty][] {
  const properties = plugin?.configSchema?.properties;
  if (!isObject(properties)) return [];
  return Object.entries(properties).map(([name, property]) => [name, isObject(property) ? property : {}]);
}

// The properties a card shows, in schema order.
export function visibleProperties(plugin: InstalledPlugin | undefined): [string, SchemaProperty][] {
  return schemaProperties(plugin).filter(([, property]) => property.hidden !== true);
}

export function requiredProperties(plugin: InstalledPlugin | undefined): Set<string> {
  const required = plugin?.configSchema?.required;
  return new Set(Array.isArray(required) ? required.filter((name): name is string => typeof name === "string") : []);
}

export function fieldLabel(name: string, property: SchemaProperty): string {
  if (typeof property.description === "string" && property.description.trim() !== "") return property.description;
  return name
    .split("_")
    .filter((word) => word !== "")
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
    .join(" ");
}

export const isSecretField = (name: string) => /token|secret|password|key/i.test(name);

export function defaultText(property: SchemaProperty): string {
  const value = property.default;
  if (value === undefined || value === null) return "";
  return typeof value === "string" ? value : String(value);
}

// The value a field shows: the host's, else the schema default, else empty.
export function shownValue(values: Record<string, string> | undefined, name: string, property: SchemaProperty): string {
  const value = values?.[name];
  return value !== undefined ? value : defaultText(property);
}

// What a QR sign-in start sends: every schema property at its current value.
export function qrParams(plugin: InstalledPlugin | undefined, values: Record<string, string> | undefined) {
  const params: Record<string, string> = {};
  for (const [name, property] of schemaProperties(plugin)) params[name] = shownValue(values, name, property);
  return params;
}
