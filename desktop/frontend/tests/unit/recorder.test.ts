import { describe, expect, it } from "vitest";
import {
  MAX_HELD_UNITS,
  applyFrame,
  emptyRecords,
  multimodalEntries,
  payloadFor,
  payloadText,
  phaseDots,
  protocolsText,
  searchEntries,
  selectionIn,
  shownTab,
  sizeText,
  statusColour,
  tabsOf,
  type Records,
} from "../../src/launch/recorderModel";
import { RecordKeeper, mergeDelta, type RecordsDelta } from "../../src/launch/recordKeeper";
import { CONTROL_SEARCHES, PAYLOAD_KEYS, readFrame } from "../../src/launch/recordingFrame";

const frames = (...events: object[]): Records =>
  events.reduce<Records>((records, event) => applyFrame(records, JSON.stringify(event)), emptyRecords());

describe("merging recording events", () => {
  it("keeps the first event's time, whatever its phase; later events only move updatedAtMs", () => {
    const records = frames(
      { recordId: "r", requestId: "q1", phase: "serverResponse", timestampMs: 500, status: 502 },
      { recordId: "r", requestId: "q2", phase: "start", timestampMs: 100, metadata: { profileId: "p" } },
      { recordId: "r", phase: "bridgeResponse", timestampMs: 900, status: 200, error: "late" },
    );
    expect(records.list).toHaveLength(1);
    expect(records.list[0]).toMatchObject({
      requestId: "q2",
      timestampMs: 500,
      updatedAtMs: 900,
      serverStatus: 502,
      bridgeStatus: 200,
      errors: ["late"],
      phases: ["serverResponse", "start", "bridgeResponse"],
      metadata: { profileId: "p" },
    });
  });

  it("merges events of a numbered record", () => {
    const records = frames({ recordId: 7, requestId: "q", phase: "start", timestampMs: 1 }, { recordId: 7, phase: "bridgeResponse", timestampMs: 2, status: 200 });
    expect(records.list.map((r) => [r.recordId, r.bridgeStatus])).toEqual([["7", 200]]);
  });

  it("ignores unreadable frames and events without a record id", () => {
    let records = frames({ recordId: "a", timestampMs: 1 });
    const before = records;
    records = applyFrame(records, "{not json");
    records = applyFrame(records, JSON.stringify({ phase: "start" }));
    records = applyFrame(records, "[1,2]");
    expect(records).toBe(before);
  });

  it("drops the oldest by time stamp at the 201st record", () => {
    let records = emptyRecords();
    // Arrival order differs from time order.
    for (let i = 0; i < 200; i += 1) records = applyFrame(records, JSON.stringify({ recordId: `r${i}`, timestampMs: 1000 + ((i * 7) % 200) }));
    expect(records.list).toHaveLength(200);
    const oldest = records.list[0]!;
    expect(oldest.timestampMs).toBe(1000);
    records = applyFrame(records, JSON.stringify({ recordId: "new", timestampMs: 5000 }));
    expect(records.list).toHaveLength(200);
    expect(records.list.some((r) => r.recordId === oldest.recordId)).toBe(false);
    expect(records.list.map((r) => r.timestampMs)).toEqual([...records.list.map((r) => r.timestampMs)].sort((a, b) => a - b));
    expect(records.list.at(-1)!.recordId).toBe("new");
  });

  it("drops the oldest while the payload text held passes 64 MiB", () => {
    const big = "x".repeat(4 * 1024 * 1024);
    let records = emptyRecords();
    for (let i = 0; i < 12; i += 1)
      records = applyFrame(records, JSON.stringify({ recordId: `r${i}`, timestampMs: i, originalRequest: { byteLength: big.length, text: big } }));
    expect(records.held).toBeLessThanOrEqual(MAX_HELD_UNITS);
    expect(records.list.length).toBeLessThan(12);
    expect(records.list.at(-1)!.recordId).toBe("r11");
    expect(records.held).toBe(records.list.reduce((sum, r) => sum + r.held, 0));
  });

  it("counts a payload's parsed value toward the 64 MiB bound, also without a text", () => {
    const big = "x".repeat(4 * 1024 * 1024);
    let records = emptyRecords();
    for (let i = 0; i < 12; i += 1) records = applyFrame(records, JSON.stringify({ recordId: `r${i}`, timestampMs: i, bridgeResponse: { json: { big } } }));
    expect(records.list.length).toBeLessThan(12);
    expect(records.held).toBeLessThanOrEqual(MAX_HELD_UNITS);
    expect(records.list[0]!.held).toBe(JSON.stringify({ big }).length);
  });

  it("moves the selection to the newest record when the selected one is dropped as the oldest", () => {
    let records = emptyRecords();
    for (let i = 0; i < 200; i += 1) records = applyFrame(records, JSON.stringify({ recordId: `r${i}`, timestampMs: i }));
    expect(selectionIn(records.list, null)).toBe("r0");
    expect(selectionIn(records.list, "r7")).toBe("r7");
    records = applyFrame(records, JSON.stringify({ recordId: "r200", timestampMs: 200 }));
    expect(selectionIn(records.list, "r0")).toBe("r200");
    expect(selectionIn(records.list, "r7")).toBe("r7");
    expect(selectionIn(emptyRecords().list, "r7")).toBe(null);
  });

  it("keeps every service-side and search payload in order, the main payloads the latest", () => {
    const records = frames(
      { recordId: "r", timestampMs: 1, phase: "serviceSide", serviceSide: { text: "1" }, originalRequest: { text: "a" } },
      { recordId: "r", timestampMs: 2, phase: "search", search: { text: "s1" } },
      { recordId: "r", timestampMs: 3, phase: "serviceSide", serviceSide: { text: "2" }, originalRequest: { text: "b" } },
    );
    const entry = records.list[0]!;
    expect(entry.serviceSidePayloads.map((p) => p.text)).toEqual(["1", "2"]);
    expect(entry.searchPayloads.map((p) => p.text)).toEqual(["s1"]);
    expect(entry.originalRequest!.text).toBe("b");
  });
});

describe("the worker's records and the page's", () => {
  const keeperWith = (...events: object[]) => {
    const keeper = new RecordKeeper();
    for (const event of events) keeper.frame(JSON.stringify(event));
    return keeper;
  };
  const big = "x".repeat(100_000);

  it("sends summaries without payload texts, each record again only when it changed, unchanged ones kept by the page", () => {
    const keeper = keeperWith(
      { recordId: "a", timestampMs: 2, phase: "start", originalRequest: { byteLength: big.length, text: big } },
      { recordId: "b", timestampMs: 1, phase: "start", serviceSide: { json: { callId: "c", big } }, search: { text: big, truncated: true } },
    );
    const first = keeper.delta()!;
    expect(first.order).toEqual(["b", "a"]);
    expect(JSON.stringify(first).length).toBeLessThan(2_000);
    const a = first.changed.find((e) => e.recordId === "a")!;
    expect(a.originalRequest).toEqual({ byteLength: big.length });
    const b = first.changed.find((e) => e.recordId === "b")!;
    expect(b.serviceSidePayloads).toEqual([{}]);
    expect(b.searchPayloads).toEqual([{ truncated: true }]);
    let page = mergeDelta([], first);
    expect(page.map((e) => e.recordId)).toEqual(["b", "a"]);

    keeper.frame(JSON.stringify({ recordId: "a", timestampMs: 9, phase: "bridgeResponse", status: 200 }));
    keeper.frame(JSON.stringify({ recordId: "c", timestampMs: 3 }));
    const second = keeper.delta()!;
    expect(second.changed.map((e) => e.recordId).sort()).toEqual(["a", "c"]);
    const before = page;
    page = mergeDelta(page, second);
    expect(page.map((e) => e.recordId)).toEqual(["b", "a", "c"]);
    expect(page[0]).toBe(before[0]);
    expect(page[1]!.bridgeStatus).toBe(200);
    expect(keeper.delta()).toBeNull();
    keeper.frame("{not json");
    expect(keeper.delta()).toBeNull();
  });

  it("shows the page what the worker holds: tabs and dots of the summaries, the order after drops", () => {
    const keeper = new RecordKeeper();
    let page: ReturnType<typeof mergeDelta> = [];
    const full = frames();
    let records = full;
    for (let i = 0; i < 230; i += 1) {
      const event = { recordId: `r${i}`, timestampMs: 1000 + ((i * 7) % 230), phase: i % 3 ? "start" : "search", ...(i % 5 ? {} : { serviceSide: { text: "s" } }), ...(i % 3 ? {} : { search: { text: "q" } }) };
      keeper.frame(JSON.stringify(event));
      records = applyFrame(records, JSON.stringify(event));
      // Deltas at odd moments, as a timer takes them.
      if (i % 17 === 0) page = mergeDelta(page, keeper.delta()!);
    }
    page = mergeDelta(page, keeper.delta()!);
    expect(page.map((e) => e.recordId)).toEqual(records.list.map((e) => e.recordId));
    page.forEach((summary, i) => {
      expect(tabsOf(summary)).toEqual(tabsOf(records.list[i]!));
      expect(phaseDots(summary)).toEqual(phaseDots(records.list[i]!));
    });
  });

  it("starts again at a clear, and the page leaves a delta of an older clear out", () => {
    const keeper = keeperWith({ recordId: "a", timestampMs: 1 });
    const stale: RecordsDelta = keeper.delta()!;
    keeper.frame(JSON.stringify({ recordId: "b", timestampMs: 2 }));
    keeper.clear(1);
    expect(keeper.delta()).toBeNull();
    expect(keeper.shown("a", "originalRequest")).toBeNull();
    keeper.frame(JSON.stringify({ recordId: "c", timestampMs: 3, originalRequest: { text: "t" } }));
    const fresh = keeper.delta()!;
    expect(stale.epoch).toBe(0);
    expect(fresh).toMatchObject({ epoch: 1, order: ["c"] });
    expect(fresh.changed.map((e) => e.recordId)).toEqual(["c"]);
  });

  const utf8 = (text: string) => new TextEncoder().encode(text).length;
  const multimodal = JSON.stringify([{ index: 1, callId: "é", request: 1 }], null, 2);
  const search = JSON.stringify([{ index: 1, round: 1, error: "e" }], null, 2);
  it.each([
    ["a parsed value, pretty-printed, sized as sent", { originalRequest: { byteLength: 99, text: '{"a":[1]}', json: { a: [1] } } }, "originalRequest", { bytes: 99, truncated: false, text: '{\n  "a": [\n    1\n  ]\n}' }],
    ["a raw text, cut, sized by its UTF-8 text", { bridgeResponse: { text: "raw é", truncated: true } }, "bridgeResponse", { bytes: 6, truncated: true, text: "raw é" }],
    ["Multimodal, derived", { serviceSide: { json: { callId: "é", stage: "request", request: 1 } } }, "multimodal", { bytes: utf8(multimodal), truncated: false, text: multimodal }],
    ["Search, derived", { search: { json: { round: 1, error: "e" } } }, "search", { bytes: utf8(search), truncated: false, text: search }],
    ["a tab without a payload", { originalRequest: { text: "t" } }, "bridgeRequest", null],
  ] as const)("the shown payload: %s", (_name, extra, tab, shown) => {
    const keeper = keeperWith({ recordId: "r", timestampMs: 1, ...extra });
    expect(keeper.shown("r", tab)).toEqual(shown);
    expect(keeper.shown("other", tab)).toBeNull();
  });
});

describe("tabs and dots", () => {
  it.each([
    ["plain record", {}, ["originalRequest", "bridgeRequest", "serverResponse", "bridgeResponse"], ["start", "bridgeRequest", "serverResponse", "bridgeResponse"]],
    [
      "with search payloads",
      { search: { json: { round: 1 } } },
      ["originalRequest", "bridgeRequest", "search", "serverResponse", "bridgeResponse"],
      ["start", "bridgeRequest", "search", "serverResponse", "bridgeResponse"],
    ],
    [
      "with service-side payloads",
      { serviceSide: { json: { callId: "c" } } },
      ["originalRequest", "multimodal", "bridgeRequest", "serverResponse", "bridgeResponse"],
      ["start", "serviceSide", "bridgeRequest", "serverResponse", "bridgeResponse"],
    ],
  ])("%s", (_name, extra, tabs, dots) => {
    const entry = frames({ recordId: "r", timestampMs: 1, phase: "start", ...extra }).list[0]!;
    expect(tabsOf(entry)).toEqual(tabs);
    expect(phaseDots(entry).map(([phase]) => phase)).toEqual(dots);
    expect(phaseDots(entry).filter(([, seen]) => seen).map(([phase]) => phase)).toEqual(["start"]);
  });

  it("shows the first tab with content when the chosen one has none", () => {
    const entry = frames({ recordId: "r", timestampMs: 1, bridgeRequest: { text: "b" } }).list[0]!;
    expect(shownTab(entry, "originalRequest")).toBe("bridgeRequest");
    expect(shownTab(entry, "search")).toBe("bridgeRequest");
    expect(shownTab(entry, "bridgeRequest")).toBe("bridgeRequest");
  });
});

describe("derived payloads", () => {
  it("groups service-side events by call id into Multimodal entries", () => {
    const entries = multimodalEntries([
      { json: { callId: "c1", capability: "vision", operation: "describe", stage: "request", request: { q: 1 } } },
      { text: "not json" },
      { text: JSON.stringify({ callId: "c1", capability: "other", stage: "response", status: 200, response: { ok: true } }) },
      { json: { stage: "cacheHit", result: "cached", resolver: "r" } },
      { json: { callId: "c2", stage: "error", status: 500, error: "boom" } },
      { json: { callId: "c2", stage: "other", extra: 1 } },
    ]);
    expect(entries).toEqual([
      { index: 1, callId: "c1", capability: "vision", operation: "describe", request: { q: 1 }, response: { status: 200, body: { ok: true } } },
      { index: 2, payload: "not json" },
      { index: 3, resolver: "r", response: { source: "cache", body: "cached" } },
      { index: 4, callId: "c2", error: { status: 500, message: "boom" }, payload: { callId: "c2", stage: "other", extra: 1 } },
    ]);
  });

  it("splits search responses into sources per named provider", () => {
    const entries = searchEntries([
      {
        json: {
          round: 1,
          toolCallId: "t1",
          request: { query: "q" },
          response: {
            provider: "brave, exa",
            query: "q",
            citations: ["https://a", "https://c"],
            results: [
              { url: "https://a", source: "brave" },
              { url: "https://b", provider: "exa" },
              { url: "https://c", source: "exa" },
            ],
          },
        },
      },
      { json: { round: 2, error: "rate limited" } },
      { text: "raw" },
      { json: { response: { results: [{ url: "https://x" }] } } },
    ]);
    expect(entries[0]).toEqual({
      index: 1,
      round: 1,
      toolCallId: "t1",
      request: { query: "q" },
      response: {
        provider: "brave, exa",
        query: "q",
        sources: [
          { name: "brave", resultCount: 1, citations: ["https://a"], results: [{ url: "https://a", source: "brave" }] },
          { name: "exa", resultCount: 2, citations: ["https://c"], results: [{ url: "https://b", provider: "exa" }, { url: "https://c", source: "exa" }] },
        ],
      },
    });
    expect(entries[1]).toMatchObject({ index: 2, round: 2, error: "rate limited" });
    expect(entries[2]).toMatchObject({ index: 3, payload: "raw" });
    expect((entries[3] as { response: { sources: { name: string }[] } }).response.sources.map((s) => s.name)).toEqual(["unknown"]);
  });

  it("marks a derived payload truncated when any source was cut, sized by its UTF-8 text", () => {
    const entry = frames(
      { recordId: "r", timestampMs: 1, serviceSide: { json: { callId: "é" } } },
      { recordId: "r", timestampMs: 2, serviceSide: { text: "{", truncated: true } },
    ).list[0]!;
    const payload = payloadFor(entry, "multimodal")!;
    expect(payload.truncated).toBe(true);
    expect(payload.byteLength).toBe(new TextEncoder().encode(payloadText(payload)).length);
  });
});

describe("what is shown", () => {
  it.each([
    [{ json: { a: [1] }, text: "{\"a\":[1]}" }, '{\n  "a": [\n    1\n  ]\n}'],
    [{ text: "raw <b>text</b>" }, "raw <b>text</b>"],
    [{ json: null, text: "null" }, "null"],
  ])("payload text %#", (payload, text) => {
    expect(payloadText(payload)).toBe(text);
  });
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [5 * 1024 * 1024, "5.0 MB"],
  ])("size %d is %s", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
  it.each([
    [200, "green"],
    [299, "green"],
    [302, "blue"],
    [400, "red"],
    [503, "red"],
  ] as const)("status %d is %s", (status, colour) => {
    expect(statusColour(status)).toBe(colour);
  });
  it("names unknown protocols and marks streams", () => {
    const [plain, stream] = frames(
      { recordId: "a", timestampMs: 1 },
      { recordId: "b", timestampMs: 2, metadata: { clientProtocol: "gemini", upstreamProtocol: "openai-chat", stream: true } },
    ).list;
    expect(protocolsText(plain!)).toBe("client -> upstream");
    expect(protocolsText(stream!)).toBe("gemini -> openai-chat SSE");
  });
});

// What JSON.parse makes of a frame, as the recorder reads it.
function parsedAsJson(frame: string) {
  let value: unknown;
  try {
    value = JSON.parse(frame);
  } catch {
    return undefined;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  const event = value as Record<string, unknown>;
  const small = Object.fromEntries(["recordId", "requestId", "phase", "timestampMs", "status", "error", "metadata"].filter((k) => k in event).map((k) => [k, event[k]]));
  const payloads = Object.fromEntries(
    PAYLOAD_KEYS.flatMap((key) => {
      const p = event[key];
      if (typeof p !== "object" || p === null || Array.isArray(p)) return [];
      const q = p as Record<string, unknown>;
      const out: Record<string, unknown> = {};
      if (typeof q.byteLength === "number") out.byteLength = q.byteLength;
      if (q.truncated === true) out.truncated = true;
      if (typeof q.text === "string") out.text = q.text;
      if ("json" in q) out.json = q.json;
      return [[key, out]];
    }),
  );
  return { small, payloads };
}

// Both searches for control characters, whichever this engine runs faster.
describe.each(CONTROL_SEARCHES)("reading frames, control characters searched by %s", (search) => {
  const deep = "[".repeat(500) + "]".repeat(500);
  it.each([
    ['{"recordId":1,"phase":"start","timestampMs":5,"originalRequest":{"byteLength":3,"truncated":false,"text":"abc"}}'],
    [' \n{ "recordId" : "r" ,\t"metadata" : { "model" : "m", "stream" : true } ,\r\n "bridgeRequest" : { "text" : "x" , "json" : { "a" : [ 1 , -2.5e3 , null ] } } } \n'],
    ['{"recordId":1,"originalRequest":{"text":"q\\"u\\\\o\\/t\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00 end\\\\"}}'],
    ['{"recordId":1,"originalRequest":{"text":"\\\\"},"error":"a\\"b"}'],
    ['{"recordId":1,"te\\u0078t":2,"originalRequest":{"te\\u0078t":"named by an escape"}}'],
    ['{"recordId":1,"search":{"text":"a"},"search":7,"serviceSide":{"text":"a","text":9,"byteLength":"4","truncated":"true"}}'],
    ['{"recordId":1,"serverResponse":{"json":null},"bridgeResponse":{"json":false},"serviceSide":{"json":"s"},"search":{"json":{}}}'],
    ['{"recordId":1,"other":[{"a":[]},{},"x",0,true],"originalRequest":{"json":' + deep + "}}"],
    ['{"recordId":1,"originalRequest":{},"bridgeRequest":[],"serverResponse":"x"}'],
    ['{"recordId":1,"originalRequest":{"text":"é ünïcödé 漢字 \uD800"}}'],
    ['{"recordId":1,"originalRequest":{"text":"' + "é漢字 \uD800 ~\u007f\\n".repeat(20_000) + '"}}'],
    ["{}"],
  ])("reads valid frame %# as JSON.parse does", (frame) => {
    const expected = parsedAsJson(frame)!;
    expect(expected).toBeDefined();
    const event = readFrame(frame, search)!;
    expect(Object.fromEntries(Object.entries(event).filter(([k]) => !(PAYLOAD_KEYS as readonly string[]).includes(k)))).toEqual(expected.small);
    const payloads = Object.fromEntries(PAYLOAD_KEYS.filter((k) => event[k]).map((k) => [k, { ...event[k]!.payload }]));
    expect(payloads).toEqual(expected.payloads);
    for (const key of PAYLOAD_KEYS) {
      const text = expected.payloads[key]?.text;
      if (event[key]) expect(event[key]!.textUnits).toBe(typeof text === "string" ? text.length : 0);
    }
  });

  it.each([
    ["{not json"],
    [""],
    ["{"],
    ['{"recordId":1,}'],
    ['{"recordId":01}'],
    ['{"recordId":1 "phase":"x"}'],
    ['{"recordId":1,"originalRequest":{"text":"raw\u0001control"}}'],
    ['{"recordId":1,"originalRequest":{"text":"raw\nnewline"}}'],
    ['{"\u0000 starts the first name":1,"recordId":1}'],
    ['{"recordId":1,"originalRequest":{"text":"\u0001 starts with a control character"}}'],
    ['{"recordId":1,"originalRequest":{"text":"ends with a control character\u001f"}}'],
    // Control characters between members first, then one in a string.
    ['{\n"recordId":1,\r\n\t"originalRequest":{"text":"ok"},\n"bridgeRequest":{"text":"late\u0002control"}\n}'],
    ...[1000, 65_535, 65_536, 70_001].map((at) => ['{"recordId":1,"originalRequest":{"text":"' + "é漢x".repeat(at / 3) + "x".repeat(at % 3) + "\u001f" + "x".repeat(9) + '"}}']),
    ['{"recordId":1,"originalRequest":{"text":"bad \\x escape"}}'],
    ['{"recordId":1,"originalRequest":{"text":"bad \\u12g4 escape"}}'],
    ['{"recordId":1,"originalRequest":{"text":"unterminated}}'],
    ['{"recordId":1,"originalRequest":{"text":"ends in an escaped quote\\"}}'],
    ['{"recordId":1} x'],
    ['{"recordId":1}}'],
    ['{"recordId":1,"other":[1,]}'],
    ['{"recordId":1,"other":[1}}'],
    ['{"recordId":tru}'],
    ['{"recordId":-}'],
    ['{"recordId":1.}'],
    ['{"recordId":.5}'],
    ['{"recordId":+1}'],
    ['{"recordId":1,"originalRequest":{"json":[1,]}}'],
    ['{"recordId":1,"originalRequest":{"json":{"a":1,"b"}}}'],
    ['{"recordId":1,"originalRequest":{"json":' + "[".repeat(1000) + "]".repeat(999) + "}}"],
    ['{"recordId":1,"other":{"a" 1}}'],
    ["[1]"],
    ['"s"'],
    ["null"],
  ])("refuses frame %# as JSON.parse does", (frame) => {
    expect(parsedAsJson(frame)).toBeUndefined();
    expect(readFrame(frame, search)).toBeUndefined();
  });

  it("reads a value of any depth without recursion", () => {
    const depth = 200_000;
    const event = readFrame('{"recordId":1,"originalRequest":{"json":' + "[".repeat(depth) + "]".repeat(depth) + "}}", search)!;
    let value = event.originalRequest!.payload.json;
    let levels = 0;
    for (; Array.isArray(value); levels += 1) value = value[0];
    expect(levels).toBe(depth);
  });

  it("parses a payload's value and unescapes its text only when they are read, once", () => {
    const event = readFrame('{"recordId":1,"originalRequest":{"text":"a\\nb","json":{"k":[1]}}}', search)!;
    const payload = event.originalRequest!.payload;
    expect(Object.getOwnPropertyDescriptor(payload, "json")!.get).toBeDefined();
    expect(payload.json).toEqual({ k: [1] });
    expect(payload.json).toBe(payload.json);
    expect(payload.text).toBe("a\nb");
    expect(Object.getOwnPropertyDescriptor(payload, "text")!.value).toBe("a\nb");
    expect(event.originalRequest!.jsonUnits).toBe('{"k":[1]}'.length);
  });
});
