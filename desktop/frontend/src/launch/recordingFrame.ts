// A recording frame read as JSON.parse reads it, taking and refusing the same
// texts, without building what the recorder's list never looks at: a
// payload's text stays a slice of the frame (unescaped when first read) and
// its parsed value stays its JSON text (parsed when first read). A payload may
// be megabytes, and parsing it whole cost the page more than the socket that
// brought it; the list needs only the few small members around it.

export type FramePayload = {
  byteLength?: number;
  truncated?: boolean;
  text?: string;
  json?: unknown;
};
// A payload as read, with the UTF-16 code units its text and its value's
// JSON text take.
export type ReadPayload = { payload: FramePayload; textUnits: number; jsonUnits: number };

export const PAYLOAD_KEYS = ["originalRequest", "bridgeRequest", "serverResponse", "bridgeResponse", "serviceSide", "search"] as const;
export type PayloadKey = (typeof PAYLOAD_KEYS)[number];
// The other members the recorder reads, parsed as JSON.parse parses them.
const SMALL_KEYS = new Set(["recordId", "requestId", "phase", "timestampMs", "status", "error", "metadata"]);
const PAYLOAD_KEY_SET = new Set<string>(PAYLOAD_KEYS);

export type FrameEvent = Partial<Record<PayloadKey, ReadPayload>> & Record<string, unknown>;

const QUOTE = 0x22;
const COLON = 0x3a;
const COMMA = 0x2c;
const OPEN_OBJECT = 0x7b;
const CLOSE_OBJECT = 0x7d;
const OPEN_ARRAY = 0x5b;
const CLOSE_ARRAY = 0x5d;
// The characters after a backslash that stand for one character; "u" takes
// four hex digits.
const SHORT_ESCAPES = new Set([0x22, 0x5c, 0x2f, 0x62, 0x66, 0x6e, 0x72, 0x74]);
const SCALAR = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?|true|false|null/y;
// The searched characters: the 32 control characters a string may not hold
// raw, the quote and the backslash.
const SEARCHED = Array.from({ length: 32 }, (_, code) => String.fromCharCode(code)).concat('"', "\\");
const QUOTE_SLOT = 32;
const BACKSLASH_SLOT = 33;
const CONTROL = /[\u0000-\u001f]/g;

// How a frame's strings are searched for control characters: with one
// regular expression for the range, or with indexOf for each of the 32.
// Engines differ in which is fast: V8 searches a range at vector speed, ten
// times faster than the 32 indexOf on a 256 KB text, where JavaScriptCore (the
// window's engine) and older V8s go character by character, three times
// slower; indexOf is memchr-like in all of them.
export const CONTROL_SEARCHES = ["expression", "characters"] as const;
export type ControlSearch = (typeof CONTROL_SEARCHES)[number];
let timedSearch: ControlSearch | undefined;

// The faster search here, timed once on a blank text of a large payload's size
// (the choice matters only for those), each way long enough for a timer
// coarsened to a tenth of a millisecond, after a first run of each: V8 runs
// an expression's first search in its interpreter, at a tenth of the speed.
function fasterSearch(): ControlSearch {
  if (timedSearch) return timedSearch;
  const blank = " ".repeat(1 << 18);
  const run = (search: ControlSearch) => new Scanner(blank, search).hasControl(0, blank.length);
  const time = (search: ControlSearch) => {
    run(search);
    const started = performance.now();
    for (let k = 0; k < 8; k += 1) run(search);
    return performance.now() - started;
  };
  timedSearch = 2 * time("expression") < time("characters") ? "expression" : "characters";
  return timedSearch;
}

const UNREADABLE = new Error("unreadable recording frame");
const fail = (): never => {
  throw UNREADABLE;
};
const isHex = (c: number) => (c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x46) || (c >= 0x61 && c <= 0x66);

type Span = { start: number; end: number; saved: number };

class Scanner {
  at = 0;
  // Per searched character, where it next occurs at or after the last place
  // asked (the text's length when nowhere): the scan moves forward only, so
  // each character's search goes over the frame about once, at memchr's pace.
  private readonly next = new Int32Array(SEARCHED.length).fill(-1);
  // Where the expression found the next control character, likewise.
  private control = -1;
  constructor(
    readonly s: string,
    private readonly search: ControlSearch,
  ) {}

  private find(slot: number, from: number): number {
    let at = this.next[slot]!;
    if (at < from) {
      at = this.s.indexOf(SEARCHED[slot]!, from);
      if (at < 0) at = this.s.length;
      this.next[slot] = at;
    }
    return at;
  }

  // Whether a control character lies in [start, end).
  hasControl(start: number, end: number): boolean {
    if (this.search === "characters") {
      for (let slot = 0; slot < QUOTE_SLOT; slot += 1) if (this.find(slot, start) < end) return true;
      return false;
    }
    if (this.control < start) {
      CONTROL.lastIndex = start;
      this.control = CONTROL.test(this.s) ? CONTROL.lastIndex - 1 : this.s.length;
    }
    return this.control < end;
  }

  blank(): void {
    const s = this.s;
    for (;;) {
      const c = s.charCodeAt(this.at);
      if (c !== 0x20 && c !== 0x0a && c !== 0x0d && c !== 0x09) return;
      this.at += 1;
    }
  }

  // The string opening at `at`, which moves past its closing quote; `saved`
  // is how many code units its escapes take beyond what they stand for.
  string(): Span {
    const s = this.s;
    if (s.charCodeAt(this.at) !== QUOTE) fail();
    const start = this.at + 1;
    let from = start;
    let saved = 0;
    let end: number;
    for (;;) {
      const quote = this.find(QUOTE_SLOT, from);
      const slash = this.find(BACKSLASH_SLOT, from);
      if (slash > quote) {
        if (quote >= s.length) fail();
        end = quote;
        break;
      }
      if (slash >= s.length) fail();
      const c = s.charCodeAt(slash + 1);
      if (c === 0x75) {
        for (let k = 2; k < 6; k += 1) if (!isHex(s.charCodeAt(slash + k))) fail();
        saved += 5;
        from = slash + 6;
      } else if (SHORT_ESCAPES.has(c)) {
        saved += 1;
        from = slash + 2;
      } else {
        fail();
      }
    }
    if (this.hasControl(start, end)) fail();
    this.at = end + 1;
    return { start, end, saved };
  }

  // A string's value: a slice of the frame when it has no escapes.
  stringValue(span: Span): string {
    return span.saved === 0 ? this.s.slice(span.start, span.end) : (JSON.parse(this.s.slice(span.start - 1, span.end + 1)) as string);
  }

  // An object member's name and its colon.
  member(): string {
    this.blank();
    const name = this.stringValue(this.string());
    this.blank();
    if (this.s.charCodeAt(this.at) !== COLON) fail();
    this.at += 1;
    this.blank();
    return name;
  }

  // Goes over one value, checking it as JSON.parse would; nesting is kept on
  // a list of its own, so any depth reads without recursion.
  skip(): void {
    const s = this.s;
    const open: number[] = [];
    for (;;) {
      this.blank();
      const c = s.charCodeAt(this.at);
      if (c === OPEN_OBJECT || c === OPEN_ARRAY) {
        const close = c === OPEN_OBJECT ? CLOSE_OBJECT : CLOSE_ARRAY;
        this.at += 1;
        this.blank();
        if (s.charCodeAt(this.at) !== close) {
          open.push(close);
          if (close === CLOSE_OBJECT) this.member();
          continue;
        }
        this.at += 1;
      } else if (c === QUOTE) {
        this.string();
      } else {
        SCALAR.lastIndex = this.at;
        if (!SCALAR.test(s)) fail();
        this.at = SCALAR.lastIndex;
      }
      for (;;) {
        if (open.length === 0) return;
        this.blank();
        const d = s.charCodeAt(this.at);
        this.at += 1;
        const close = open[open.length - 1]!;
        if (d === COMMA) {
          if (close === CLOSE_OBJECT) this.member();
          break;
        }
        if (d !== close) fail();
        open.pop();
      }
    }
  }

  // The value starting here parsed by JSON.parse, once it is known to be JSON.
  small(): unknown {
    const start = this.at;
    this.skip();
    return JSON.parse(this.s.slice(start, this.at));
  }

  // Calls `each` with every member's name, `at` on its value; `each` reads
  // the value.
  object(each: (name: string) => void): void {
    const s = this.s;
    this.blank();
    if (s.charCodeAt(this.at) !== OPEN_OBJECT) fail();
    this.at += 1;
    this.blank();
    if (s.charCodeAt(this.at) === CLOSE_OBJECT) {
      this.at += 1;
      return;
    }
    for (;;) {
      each(this.member());
      this.blank();
      const d = s.charCodeAt(this.at);
      this.at += 1;
      if (d === CLOSE_OBJECT) return;
      if (d !== COMMA) fail();
    }
  }

  payload(): ReadPayload {
    const s = this.s;
    let byteLength: unknown;
    let truncated: unknown;
    let text: Span | undefined;
    let json: [number, number] | undefined;
    this.object((name) => {
      if (name === "text") {
        if (s.charCodeAt(this.at) === QUOTE) text = this.string();
        else {
          text = undefined;
          this.skip();
        }
      } else if (name === "json") {
        const start = this.at;
        this.skip();
        json = [start, this.at];
      } else if (name === "byteLength") byteLength = this.small();
      else if (name === "truncated") truncated = this.small();
      else this.skip();
    });
    const payload: FramePayload = {};
    if (typeof byteLength === "number") payload.byteLength = byteLength;
    if (truncated === true) payload.truncated = true;
    let textUnits = 0;
    if (text) {
      const span = text;
      textUnits = span.end - span.start - span.saved;
      if (span.saved === 0) payload.text = this.stringValue(span);
      else {
        // The frame, not this scanner, stays with the payload.
        const quoted = s.slice(span.start - 1, span.end + 1);
        lazily(payload, "text", () => JSON.parse(quoted) as string);
      }
    }
    let jsonUnits = 0;
    if (json) {
      const raw = s.slice(json[0], json[1]);
      jsonUnits = raw.length;
      lazily(payload, "json", () => JSON.parse(raw));
    }
    return { payload, textUnits, jsonUnits };
  }
}

// A member computed when first read, then kept as a plain value.
function lazily(payload: FramePayload, key: "text" | "json", read: () => unknown): void {
  Object.defineProperty(payload, key, {
    configurable: true,
    enumerable: true,
    get() {
      const value = read();
      Object.defineProperty(payload, key, { configurable: true, enumerable: true, writable: true, value });
      return value;
    },
  });
}

// The frame's event, or undefined when JSON.parse would refuse the frame or
// give something other than an object. Payload members that are objects are
// read as payloads; other members than the recorder's are only checked. Both
// searches read every frame alike; `search` chooses one for tests.
export function readFrame(frame: string, search: ControlSearch = fasterSearch()): FrameEvent | undefined {
  const scan = new Scanner(frame, search);
  const event: FrameEvent = {};
  try {
    scan.object((name) => {
      if (PAYLOAD_KEY_SET.has(name)) {
        const key = name as PayloadKey;
        if (frame.charCodeAt(scan.at) === OPEN_OBJECT) event[key] = scan.payload();
        else {
          delete event[key];
          scan.skip();
        }
      } else if (SMALL_KEYS.has(name)) event[name] = scan.small();
      else scan.skip();
    });
    scan.blank();
    if (scan.at !== frame.length) return undefined;
  } catch (error) {
    if (error === UNREADABLE) return undefined;
    throw error;
  }
  return event;
}
