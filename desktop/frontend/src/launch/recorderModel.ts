// The bridge recorder's records: recording-socket events merged by record id,
// kept to a bounded number and a bounded amount of payload text, and the
// payloads the detail view derives (Multimodal, Search).

import { isObject } from "../lib/json";
import { readFrame, type FramePayload, type ReadPayload } from "./recordingFrame";

export type Payload = FramePayload;
export type Metadata = {
  profileId?: string;
  clientProtocol?: string;
  upstreamProtocol?: string;
  stream?: boolean;
  targetApiType?: string;
  model?: string;
  manualScope?: string;
  routeScope?: string;
  passthrough?: boolean;
  upstreamUrl?: string;
};
export const MAIN_PAYLOADS = ["originalRequest", "bridgeRequest", "serverResponse", "bridgeResponse"] as const;
export type MainPayload = (typeof MAIN_PAYLOADS)[number];

export type RecordEntry = {
  recordId: string;
  requestId: string;
  timestampMs: number;
  updatedAtMs: number;
  metadata: Metadata;
  originalRequest?: Payload;
  bridgeRequest?: Payload;
  serverResponse?: Payload;
  bridgeResponse?: Payload;
  serviceSidePayloads: Payload[];
  searchPayloads: Payload[];
  serverStatus?: number;
  bridgeStatus?: number;
  errors: string[];
  phases: string[];
  // The payload text this record holds, in UTF-16 code units.
  held: number;
  // The order in which records began in this page, counting from 0.
  seq: number;
};

export const MAX_RECORDS = 200;
// 64 MiB of text at two bytes a code unit.
export const MAX_HELD_UNITS = (64 * 1024 * 1024) / 2;

// The text a payload read from a frame holds: its raw text and its parsed
// value's JSON text (the value, parsed when shown, costs about as much).
const heldUnits = new WeakMap<Payload, number>();
const kept = ({ payload, textUnits, jsonUnits }: ReadPayload) => {
  heldUnits.set(payload, textUnits + jsonUnits);
  return payload;
};
const heldBy = (payload: Payload | undefined) => (payload ? (heldUnits.get(payload) ?? 0) : 0);

function metadataOf(value: unknown): Metadata | undefined {
  if (!isObject(value)) return undefined;
  const out: Metadata = {};
  for (const key of ["profileId", "clientProtocol", "upstreamProtocol", "targetApiType", "model", "manualScope", "routeScope", "upstreamUrl"] as const) {
    if (typeof value[key] === "string") out[key] = value[key];
  }
  if (typeof value.stream === "boolean") out.stream = value.stream;
  if (typeof value.passthrough === "boolean") out.passthrough = value.passthrough;
  return out;
}

export type Records = { list: RecordEntry[]; held: number };
let sequence = 0;
export const emptyRecords = (): Records => ({ list: [], held: 0 });

const recountHeld = (entry: RecordEntry) =>
  MAIN_PAYLOADS.reduce((sum, key) => sum + heldBy(entry[key]), 0) +
  entry.serviceSidePayloads.reduce((sum, p) => sum + heldBy(p), 0) +
  entry.searchPayloads.reduce((sum, p) => sum + heldBy(p), 0);

// One frame's text merged into the records; an unreadable frame changes
// nothing. The list stays ordered by `timestampMs`, at most 200 records, and
// the oldest are dropped while the text held passes 64 MiB.
export function applyFrame(records: Records, frame: string): Records {
  const event = readFrame(frame);
  // The service numbers its records; a text id serves as well.
  if (!event || (typeof event.recordId !== "string" && typeof event.recordId !== "number")) return records;
  const recordId = String(event.recordId);
  const at = typeof event.timestampMs === "number" ? event.timestampMs : Date.now();
  const index = records.list.findIndex((entry) => entry.recordId === recordId);
  const before = index >= 0 ? records.list[index]! : undefined;
  const entry: RecordEntry = before
    ? { ...before, serviceSidePayloads: before.serviceSidePayloads, searchPayloads: before.searchPayloads }
    : {
        recordId,
        requestId: "",
        timestampMs: at,
        updatedAtMs: at,
        metadata: {},
        serviceSidePayloads: [],
        searchPayloads: [],
        errors: [],
        phases: [],
        held: 0,
        seq: sequence++,
      };
  if (typeof event.requestId === "string") entry.requestId = event.requestId;
  entry.updatedAtMs = at;
  const metadata = metadataOf(event.metadata);
  if (metadata) entry.metadata = metadata;
  for (const key of MAIN_PAYLOADS) {
    const read = event[key];
    if (read) entry[key] = kept(read);
  }
  if (event.serviceSide) entry.serviceSidePayloads = [...entry.serviceSidePayloads, kept(event.serviceSide)];
  if (event.search) entry.searchPayloads = [...entry.searchPayloads, kept(event.search)];
  const phase = typeof event.phase === "string" ? event.phase : "";
  if (typeof event.status === "number") {
    if (phase === "serverResponse") entry.serverStatus = event.status;
    if (phase === "bridgeResponse") entry.bridgeStatus = event.status;
  }
  if (typeof event.error === "string") entry.errors = [...entry.errors, event.error];
  if (phase && !entry.phases.includes(phase)) entry.phases = [...entry.phases, phase];
  entry.held = recountHeld(entry);

  let list: RecordEntry[];
  if (before) {
    list = records.list.slice();
    list[index] = entry;
  } else {
    // Ordered by time: a new record goes after every one not later than it.
    list = records.list.slice();
    let at = list.length;
    while (at > 0 && list[at - 1]!.timestampMs > entry.timestampMs) at -= 1;
    list.splice(at, 0, entry);
  }
  let held = records.held - (before?.held ?? 0) + entry.held;
  // The oldest go first: past 200 records, then while the text held passes
  // the bound (the newest record always stays).
  let drop = 0;
  while (drop < list.length - 1 && (list.length - drop > MAX_RECORDS || held > MAX_HELD_UNITS)) {
    held -= list[drop]!.held;
    drop += 1;
  }
  if (drop > 0) list = list.slice(drop);
  return { list, held };
}

// The selected record after a change of the list: the one selected while it
// is listed; with none selected the first; when the selected one was dropped
// as the oldest, the newest, whose arrival dropped it (it stays selected
// longest, where the next oldest would be dropped in turn, each time redrawn).
export function selectionIn(list: RecordEntry[], selectedId: string | null): string | null {
  if (selectedId === null) return list[0]?.recordId ?? null;
  if (list.some((entry) => entry.recordId === selectedId)) return selectedId;
  return list.at(-1)?.recordId ?? null;
}

// ---- what the list and the detail show ----

export function listTitle(entry: RecordEntry): string {
  return entry.metadata.profileId || entry.requestId.slice(0, 8);
}
export function clockText(ms: number): string {
  const date = new Date(ms);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}
export function protocolsText(entry: RecordEntry): string {
  const text = `${entry.metadata.clientProtocol || "client"} -> ${entry.metadata.upstreamProtocol || "upstream"}`;
  return entry.metadata.stream === true ? `${text} SSE` : text;
}
// The list entry's dots: [phase, seen].
export function phaseDots(entry: RecordEntry): [string, boolean][] {
  const order = ["start", "serviceSide", "bridgeRequest", "search", "serverResponse", "bridgeResponse"];
  return order
    .filter((phase) => (phase === "serviceSide" ? entry.serviceSidePayloads.length > 0 : phase === "search" ? entry.searchPayloads.length > 0 : true))
    .map((phase) => [phase, entry.phases.includes(phase)]);
}
export type StatusColour = "green" | "blue" | "red" | "grey";
// A call failed when the service said so in words or answered, or was
// answered, with an error status: a refused call records its status alone.
export function entryFailed(entry: Pick<RecordEntry, "errors" | "serverStatus" | "bridgeStatus">): boolean {
  return entry.errors.length > 0 || (entry.serverStatus ?? 0) >= 400 || (entry.bridgeStatus ?? 0) >= 400;
}

export function statusColour(status: number): StatusColour {
  if (status >= 200 && status <= 299) return "green";
  if (status >= 300 && status <= 399) return "blue";
  if (status >= 400) return "red";
  return "grey";
}

export type Tab = "originalRequest" | "multimodal" | "bridgeRequest" | "search" | "serverResponse" | "bridgeResponse";
export const TAB_LABELS: Record<Tab, string> = {
  originalRequest: "Original request",
  multimodal: "Multimodal",
  bridgeRequest: "Bridge request",
  search: "Search",
  serverResponse: "Server response",
  bridgeResponse: "Bridge response",
};
export function tabsOf(entry: RecordEntry): Tab[] {
  const tabs: Tab[] = ["originalRequest"];
  if (entry.serviceSidePayloads.length > 0) tabs.push("multimodal");
  tabs.push("bridgeRequest");
  if (entry.searchPayloads.length > 0) tabs.push("search");
  tabs.push("serverResponse", "bridgeResponse");
  return tabs;
}
export function payloadFor(entry: RecordEntry, tab: Tab): Payload | undefined {
  if (tab === "multimodal") return entry.serviceSidePayloads.length > 0 ? multimodalPayload(entry.serviceSidePayloads) : undefined;
  if (tab === "search") return entry.searchPayloads.length > 0 ? searchPayload(entry.searchPayloads) : undefined;
  return entry[tab];
}
export const hasPayload = (entry: RecordEntry, tab: Tab) =>
  tab === "multimodal"
    ? entry.serviceSidePayloads.length > 0
    : tab === "search"
      ? entry.searchPayloads.length > 0
      : entry[tab] !== undefined;
// The tab shown: the chosen one when it has content, else the first that has.
export function shownTab(entry: RecordEntry, chosen: Tab): Tab {
  const tabs = tabsOf(entry);
  if (tabs.includes(chosen) && hasPayload(entry, chosen)) return chosen;
  return tabs.find((tab) => hasPayload(entry, tab)) ?? chosen;
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

// The shown text: the parsed value pretty-printed, else the raw text.
export function payloadText(payload: Payload): string {
  if ("json" in payload) {
    try {
      const text = JSON.stringify(payload.json, null, 2);
      if (typeof text === "string") return text;
    } catch {
      // falls back to the raw text
    }
  }
  return payload.text ?? "";
}

function valueOf(payload: Payload): unknown {
  if ("json" in payload) return payload.json;
  const text = payload.text ?? "";
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function derived(entries: unknown[], sources: Payload[]): Payload {
  const json = entries;
  const text = JSON.stringify(json, null, 2);
  const out: Payload = { byteLength: new TextEncoder().encode(text).length, text, json };
  if (sources.some((p) => p.truncated)) out.truncated = true;
  return out;
}

export function multimodalEntries(payloads: Payload[]): unknown[] {
  const entries: Record<string, unknown>[] = [];
  const groups = new Map<string, Record<string, unknown>>();
  payloads.forEach((payload, position) => {
    const value = valueOf(payload);
    if (!isObject(value)) {
      entries.push({ index: entries.length + 1, payload: value });
      return;
    }
    const key = typeof value.callId === "string" ? value.callId : `event:${position}`;
    let group = groups.get(key);
    if (!group) {
      group = { index: entries.length + 1 };
      groups.set(key, group);
      entries.push(group);
    }
    for (const field of ["callId", "capability", "operation", "cache", "resolver", "input", "instruction"]) {
      if (!(field in group) && value[field] !== undefined) group[field] = value[field];
    }
    switch (value.stage) {
      case "request":
        group.request = value.request;
        break;
      case "response":
        group.response = { status: value.status, body: value.response };
        break;
      case "cacheHit":
        group.response = { source: "cache", body: value.result };
        break;
      case "error":
        group.error = { status: value.status, message: value.error };
        break;
      default:
        group.payload = value;
    }
  });
  return entries;
}
export const multimodalPayload = (payloads: Payload[]) => derived(multimodalEntries(payloads), payloads);

function providerNames(provider: unknown): string[] {
  if (Array.isArray(provider)) return provider.filter((p): p is string => typeof p === "string" && p.trim() !== "").map((p) => p.trim());
  if (typeof provider === "string")
    return provider
      .split(",")
      .map((p) => p.trim())
      .filter(Boolean);
  return [];
}

function sourcesOf(response: Record<string, unknown>): unknown[] {
  const results = Array.isArray(response.results) ? response.results : [];
  const citations = Array.isArray(response.citations) ? response.citations.filter((c): c is string => typeof c === "string") : [];
  const sourceOf = (result: unknown) => {
    if (!isObject(result)) return "unknown";
    if (typeof result.source === "string") return result.source;
    if (typeof result.provider === "string") return result.provider;
    return "unknown";
  };
  const group = (name: string, matching: unknown[]) => {
    const urls = new Set(matching.map((r) => (isObject(r) && typeof r.url === "string" ? r.url : null)).filter(Boolean));
    return { name, resultCount: matching.length, citations: citations.filter((c) => urls.has(c)), results: matching };
  };
  const names = providerNames(response.provider);
  if (names.length === 0) {
    const name = typeof response.provider === "string" && response.provider ? response.provider : "unknown";
    return [group(name, results)];
  }
  return names.map((name) => group(name, results.filter((r) => sourceOf(r) === name)));
}

export function searchEntries(payloads: Payload[]): unknown[] {
  return payloads.map((payload, position) => {
    const value = valueOf(payload);
    const record = isObject(value) ? value : {};
    const entry: Record<string, unknown> = {
      index: position + 1,
      round: record.round,
      toolCallId: record.toolCallId,
      request: record.request,
    };
    if (isObject(record.response)) {
      entry.response = { provider: record.response.provider, query: record.response.query, sources: sourcesOf(record.response) };
    } else if (record.error !== undefined) {
      entry.error = record.error;
    } else {
      entry.payload = value;
    }
    return entry;
  });
}
export const searchPayload = (payloads: Payload[]) => derived(searchEntries(payloads), payloads);
