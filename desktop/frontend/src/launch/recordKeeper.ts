// The bridge recorder split in two: the recording worker receives the socket's
// frames and keeps the records with their payload texts (the keeper), and the
// page holds only what its list and detail draw (summaries), asking the
// worker for the one payload it shows. Receiving a 256 KB frame alone costs a
// thread about a millisecond; on the page's main thread that, with the
// drawing, kept the recorder well under a flood's pace.

import {
  MAIN_PAYLOADS,
  applyFrame,
  emptyRecords,
  hasPayload,
  payloadFor,
  payloadText,
  type Payload,
  type RecordEntry,
  type Records,
  type Tab,
} from "./recorderModel";

// What the page tells the worker. `epoch` counts the page's clears, so that
// records sent before a clear are not shown after it.
export type ToWorker =
  | { kind: "connect"; url: string }
  | { kind: "clear"; epoch: number }
  | { kind: "payload"; ask: number; recordId: string; tab: Tab }
  | { kind: "stop" };

// The shown payload: its size in bytes and its text, pretty-printed when it
// has a parsed value.
export type ShownPayload = { bytes: number; truncated: boolean; text: string };

// The records since the last delta: every record's id in list order, and the
// records that are new or changed, as summaries.
export type RecordsDelta = { kind: "records"; epoch: number; order: string[]; changed: RecordEntry[] };

export type FromWorker =
  | { kind: "open" }
  | { kind: "error" }
  | { kind: "closed" }
  | RecordsDelta
  | { kind: "payload"; ask: number; shown: ShownPayload | null };

// A payload without its text and value: what tells the page that it is there.
function stub(payload: Payload): Payload {
  const out: Payload = {};
  if (payload.byteLength !== undefined) out.byteLength = payload.byteLength;
  if (payload.truncated) out.truncated = true;
  return out;
}

export function summaryOf(entry: RecordEntry): RecordEntry {
  const out: RecordEntry = {
    ...entry,
    serviceSidePayloads: entry.serviceSidePayloads.map(stub),
    searchPayloads: entry.searchPayloads.map(stub),
  };
  for (const key of MAIN_PAYLOADS) {
    const payload = entry[key];
    if (payload) out[key] = stub(payload);
  }
  return out;
}

export class RecordKeeper {
  private records: Records = emptyRecords();
  private delivered: Records = this.records;
  // The entries the page has been sent, by identity: a merge replaces an
  // entry, so one not in here is new or changed.
  private sent = new WeakSet<RecordEntry>();
  private epoch = 0;

  frame(text: string): void {
    this.records = applyFrame(this.records, text);
  }

  clear(epoch: number): void {
    this.epoch = epoch;
    this.records = emptyRecords();
    this.delivered = this.records;
    this.sent = new WeakSet();
  }

  // What changed since the last delta, or null when nothing did.
  delta(): RecordsDelta | null {
    if (this.records === this.delivered) return null;
    this.delivered = this.records;
    const changed: RecordEntry[] = [];
    for (const entry of this.records.list) {
      if (this.sent.has(entry)) continue;
      this.sent.add(entry);
      changed.push(summaryOf(entry));
    }
    return { kind: "records", epoch: this.epoch, order: this.records.list.map((entry) => entry.recordId), changed };
  }

  // The payload a tab of a record shows, derived and pretty-printed here;
  // null when the record or the payload is not there (any more).
  shown(recordId: string, tab: Tab): ShownPayload | null {
    const entry = this.records.list.find((e) => e.recordId === recordId);
    if (!entry || !hasPayload(entry, tab)) return null;
    const payload = payloadFor(entry, tab)!;
    const text = payloadText(payload);
    return { bytes: payload.byteLength ?? new TextEncoder().encode(text).length, truncated: payload.truncated === true, text };
  }
}

// The page's list after a delta: unchanged records keep their objects, so
// that what draws them is not drawn again.
export function mergeDelta(list: RecordEntry[], delta: RecordsDelta): RecordEntry[] {
  const byId = new Map(list.map((entry) => [entry.recordId, entry]));
  for (const entry of delta.changed) byId.set(entry.recordId, entry);
  return delta.order.flatMap((id) => byId.get(id) ?? []);
}
