import { memo, useEffect, useState, useSyncExternalStore } from "react";
import { useI18n } from "../lib/i18n";
import { fetchAuthToken, socketUrl } from "../lib/service";
import { Button } from "../ui/controls";
import { useCopied } from "../ui/useCopied";
import { LaunchDialog } from "./ui";
import { mergeDelta, type FromWorker, type RecordsDelta, type ShownPayload, type ToWorker } from "./recordKeeper";
import {
  TAB_LABELS,
  clockText,
  hasPayload,
  listTitle,
  phaseDots,
  protocolsText,
  selectionIn,
  shownTab,
  sizeText,
  entryFailed,
  statusColour,
  tabsOf,
  type RecordEntry,
  type StatusColour,
  type Tab,
} from "./recorderModel";

const RECONNECT_MS = 1_000;

// The records as the page shows them (summaries, without payload texts), held
// outside React so that a delta re-renders only the parts that show records
// (the list, the count, the detail), not the dialog around them; and the way
// to the recording worker, which holds the payloads.
type RecordStore = {
  get: () => RecordEntry[];
  subscribe: (listener: () => void) => () => void;
  clear: () => void;
  // The shown payload of a record's tab, from the worker.
  ask: (recordId: string, tab: Tab) => Promise<ShownPayload | null>;
  attach: (worker: Worker) => void;
  detach: () => void;
  receive: (message: RecordsDelta | { kind: "payload"; ask: number; shown: ShownPayload | null }) => void;
};
function recordStore(): RecordStore {
  let list: RecordEntry[] = [];
  let epoch = 0;
  let worker: Worker | null = null;
  let asked = 0;
  const answers = new Map<number, (shown: ShownPayload | null) => void>();
  const listeners = new Set<() => void>();
  const set = (next: RecordEntry[]) => {
    list = next;
    listeners.forEach((listener) => listener());
  };
  const post = (message: ToWorker) => worker?.postMessage(message);
  const unanswered = () => {
    answers.forEach((answer) => answer(null));
    answers.clear();
  };
  return {
    get: () => list,
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    clear: () => {
      epoch += 1;
      post({ kind: "clear", epoch });
      set([]);
    },
    ask: (recordId, tab) =>
      new Promise((answer) => {
        if (!worker) return answer(null);
        asked += 1;
        answers.set(asked, answer);
        post({ kind: "payload", ask: asked, recordId, tab });
      }),
    attach: (next) => {
      worker = next;
      // A new worker holds no records: the list starts again with it.
      epoch = 0;
      set([]);
    },
    detach: () => {
      post({ kind: "stop" });
      worker = null;
      unanswered();
    },
    receive: (message) => {
      if (message.kind === "payload") {
        answers.get(message.ask)?.(message.shown);
        answers.delete(message.ask);
      } else if (message.epoch === epoch) {
        set(mergeDelta(list, message));
      }
    },
  };
}
const useRecords = (store: RecordStore) => useSyncExternalStore(store.subscribe, store.get);

// The recording socket while the dialog is open, received by a worker of its
// own: the worker merges its frames and sends `store` what changed; the page
// reconnects a second after a close.
function useRecording(store: RecordStore) {
  const [connected, setConnected] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let open = true;
    let reconnect: ReturnType<typeof setTimeout> | null = null;
    const worker = new Worker(new URL("./recording.worker.ts", import.meta.url), { type: "module", name: "bridge-recorder" });
    store.attach(worker);
    const connect = async (fresh: boolean) => {
      let url: string;
      try {
        // After a close the service may have restarted with a new token.
        if (fresh) await fetchAuthToken();
        url = await socketUrl("/ws/bridge-recording");
      } catch (failure) {
        if (open) setError(failure instanceof Error ? failure.message : String(failure));
        return;
      }
      if (open) worker.postMessage({ kind: "connect", url } satisfies ToWorker);
    };
    worker.onmessage = ({ data }: MessageEvent<FromWorker>) => {
      if (!open) return;
      switch (data.kind) {
        case "open":
          setConnected(true);
          setError(null);
          break;
        case "error":
          setError("WebSocket error");
          break;
        case "closed":
          setConnected(false);
          reconnect = setTimeout(() => {
            reconnect = null;
            void connect(true);
          }, RECONNECT_MS);
          break;
        default:
          store.receive(data);
      }
    };
    // A worker that cannot start receives nothing: as a socket that fails.
    worker.onerror = (failure) => {
      console.error("[desktop-ui] the recorder's worker failed:", failure.message);
      if (open) setError("WebSocket error");
    };
    void connect(false);
    return () => {
      open = false;
      if (reconnect !== null) clearTimeout(reconnect);
      store.detach();
    };
  }, [store]);
  return { connected, error };
}

const COLOURS: Record<StatusColour, string> = {
  green: "border-green-300 bg-green-50 text-green-800",
  blue: "border-blue-300 bg-blue-50 text-blue-800",
  red: "border-red-300 bg-red-50 text-red-800",
  grey: "border-neutral-300 bg-neutral-50 text-neutral-700",
};

function Chip({ children, colour = "grey" }: { children: string; colour?: StatusColour }) {
  return <span className={`inline-flex rounded border px-1.5 text-xs ${COLOURS[colour]}`}>{children}</span>;
}

export function BridgeRecorder({ onClose }: { onClose: () => void }) {
  const { t } = useI18n();
  const [store] = useState(recordStore);
  const { connected, error } = useRecording(store);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  return (
    <LaunchDialog
      full
      title={t("Bridge recorder")}
      onClose={onClose}
      headerExtra={
        <>
          <span
            data-connected={connected ? "true" : "false"}
            className={`rounded-full border px-2 text-xs ${connected ? "border-green-300 bg-green-50 text-green-800" : "border-neutral-300 text-neutral-600"}`}
          >
            {connected ? t("Connected") : t("Not connected")} · <RecordCount store={store} />
          </span>
          {error && (
            <span role="alert" className="text-xs text-red-700">
              {t(error)}
            </span>
          )}
        </>
      }
    >
      <div className="flex min-h-0 flex-1" data-recorder>
        <aside className="flex w-80 shrink-0 flex-col border-r border-neutral-200">
          <div className="flex items-center justify-between px-3 py-2 text-sm font-medium">
            {t("Requests")}
            <Button
              onClick={() => {
                store.clear();
                setSelectedId(null);
              }}
            >
              {t("Clear")}
            </Button>
          </div>
          <RecordList store={store} selectedId={selectedId} onSelect={setSelectedId} />
        </aside>
        <section className="flex min-w-0 flex-1 flex-col">
          <SelectedRecord store={store} selectedId={selectedId} />
        </section>
      </div>
    </LaunchDialog>
  );
}

function RecordCount({ store }: { store: RecordStore }) {
  return useRecords(store).length;
}

function RecordList({
  store,
  selectedId,
  onSelect,
}: {
  store: RecordStore;
  selectedId: string | null;
  onSelect: (id: string) => void;
}) {
  const { t } = useI18n();
  const list = useRecords(store);
  const shownId = selectionIn(list, selectedId);
  useEffect(() => {
    if (shownId !== selectedId && shownId !== null) onSelect(shownId);
  }, [shownId, selectedId, onSelect]);
  // Contained, and its entries drawn only near the view: a batch of records
  // then lays out and paints the entries in sight, not the whole list.
  return (
    <ul className="min-h-0 flex-1 overflow-auto [contain:strict]" aria-label={t("Requests")}>
      {list.length === 0 && <li className="px-3 py-2 text-xs text-neutral-500">{t("No records")}</li>}
      {runsOf(list).map((run) => (
        <RecordRun key={run.key} entries={run.entries} selectedId={shownId} onSelect={onSelect} />
      ))}
    </ul>
  );
}

// The list in runs of up to RUN records that began one after another, each
// run drawn by a component of its own: a batch then goes over the runs it
// changed (the oldest losing records, the newest gaining them), not over
// every entry of the list.
const RUN = 16;
type Run = { key: string; entries: RecordEntry[] };
function runsOf(list: RecordEntry[]): Run[] {
  const runs: (Run & { block: number })[] = [];
  const keys = new Map<number, number>();
  for (const entry of list) {
    const block = Math.floor(entry.seq / RUN);
    const last = runs.at(-1);
    if (last?.block === block) {
      last.entries.push(entry);
      continue;
    }
    // A record listed out of its turn splits a run; the parts keep keys apart.
    const seen = keys.get(block) ?? 0;
    keys.set(block, seen + 1);
    runs.push({ block, key: seen === 0 ? String(block) : `${block}.${seen}`, entries: [entry] });
  }
  return runs;
}
type RunProps = { entries: RecordEntry[]; selectedId: string | null; onSelect: (id: string) => void };
const holds = (entries: RecordEntry[], id: string | null) => id !== null && entries.some((entry) => entry.recordId === id);
const sameRun = (a: RunProps, b: RunProps) =>
  a.onSelect === b.onSelect &&
  a.entries.length === b.entries.length &&
  a.entries.every((entry, i) => entry === b.entries[i]) &&
  (a.selectedId === b.selectedId || (!holds(a.entries, a.selectedId) && !holds(b.entries, b.selectedId)));
const RecordRun = memo(function RecordRun({ entries, selectedId, onSelect }: RunProps) {
  return entries.map((entry) => <RecordItem key={entry.recordId} entry={entry} selected={entry.recordId === selectedId} onSelect={onSelect} />);
}, sameRun);

function SelectedRecord({ store, selectedId }: { store: RecordStore; selectedId: string | null }) {
  const { t } = useI18n();
  const list = useRecords(store);
  const shownId = selectionIn(list, selectedId);
  const selected = list.find((entry) => entry.recordId === shownId) ?? null;
  return selected ? <RecordDetail store={store} entry={selected} /> : <p className="p-4 text-sm text-neutral-500">{t("No record selected")}</p>;
}

const RecordItem = memo(function RecordItem({
  entry,
  selected,
  onSelect,
}: {
  entry: RecordEntry;
  selected: boolean;
  onSelect: (id: string) => void;
}) {
  const { t } = useI18n();
  return (
    <li className="[contain-intrinsic-size:auto_47px] [content-visibility:auto]">
      <button
        type="button"
        data-record={entry.recordId}
        aria-pressed={selected}
        onClick={() => onSelect(entry.recordId)}
        className={`flex w-full flex-col gap-0.5 border-b border-neutral-100 px-3 py-1.5 text-left text-xs ${selected ? "bg-neutral-100" : "hover:bg-neutral-50"}`}
      >
        <span className="flex justify-between gap-2">
          <span className="truncate font-medium">{listTitle(entry)}</span>
          <span className="text-neutral-500">{clockText(entry.timestampMs)}</span>
        </span>
        <span className="flex items-center justify-between gap-2">
          <span data-protocols>{protocolsText(entry)}</span>
          <span className="flex items-center gap-1">
            {phaseDots(entry).map(([phase, seen]) => (
              <span
                key={phase}
                data-dot={phase}
                data-seen={seen ? "true" : "false"}
                title={phase}
                className={`inline-block h-2 w-2 rounded-full border border-neutral-400 ${seen ? "bg-neutral-600" : ""}`}
              />
            ))}
            {entryFailed(entry) && (
              <span data-error-mark className="font-bold text-red-600" title={t("Error")} aria-label={t("Error")}>
                !
              </span>
            )}
          </span>
        </span>
      </button>
    </li>
  );
});

const RecordDetail = memo(function RecordDetail({ store, entry }: { store: RecordStore; entry: RecordEntry }) {
  const { t } = useI18n();
  const [chosen, setChosen] = useState<Tab>("originalRequest");
  const tab = shownTab(entry, chosen);
  const m = entry.metadata;
  const scope = m.manualScope || m.routeScope;
  return (
    <div className="flex min-h-0 flex-1 flex-col" data-detail={entry.recordId}>
      <div className="flex flex-col gap-1 border-b border-neutral-200 px-4 py-2 text-sm">
        <span className="font-mono text-xs">{entry.requestId}</span>
        <div className="flex flex-wrap gap-1">
          {entry.serverStatus !== undefined && (
            <Chip colour={statusColour(entry.serverStatus)}>{t("server {{status}}", { status: entry.serverStatus })}</Chip>
          )}
          {entry.bridgeStatus !== undefined && (
            <Chip colour={statusColour(entry.bridgeStatus)}>{t("bridge {{status}}", { status: entry.bridgeStatus })}</Chip>
          )}
          <Chip>{protocolsText({ ...entry, metadata: { ...m, stream: false } })}</Chip>
          <Chip>{m.targetApiType || t("Unknown target")}</Chip>
          {m.model && <Chip>{m.model}</Chip>}
          {m.stream === true && <Chip>SSE</Chip>}
          {scope && <Chip>{scope}</Chip>}
          {m.passthrough === true && <Chip>passthrough</Chip>}
        </div>
        {m.upstreamUrl && (
          <span className="truncate text-xs">
            {t("URL")} <span className="font-mono">{m.upstreamUrl}</span>
          </span>
        )}
        {entry.errors.length > 0 && <span className="text-xs text-red-700">{entry.errors.join(" · ")}</span>}
      </div>
      <div role="tablist" className="flex gap-1 border-b border-neutral-200 px-4 pt-1">
        {tabsOf(entry).map((name) => (
          <button
            key={name}
            type="button"
            role="tab"
            aria-selected={name === tab}
            onClick={() => setChosen(name)}
            className={`rounded-t px-2 py-1 text-xs ${name === tab ? "border border-b-0 border-neutral-300 bg-white font-medium" : "text-neutral-600"}`}
          >
            {t(TAB_LABELS[name])}
          </button>
        ))}
      </div>
      <PayloadView store={store} entry={entry} tab={tab} />
    </div>
  );
});

// The shown payload of a record's tab, asked of the worker whenever the
// record changes. Until the answer the last answer stays shown, as a record
// chosen or changed is drawn a few milliseconds later rather than blanked
// first and drawn again (its text laid out twice); undefined before any,
// null when there is none.
type Answered = { tab: Tab; payload: ShownPayload | null };
function useShownPayload(store: RecordStore, entry: RecordEntry, tab: Tab): Answered | null | undefined {
  const [shown, setShown] = useState<Answered | undefined>(undefined);
  const present = hasPayload(entry, tab);
  useEffect(() => {
    if (!present) return;
    let current = true;
    void store.ask(entry.recordId, tab).then((payload) => {
      if (current) setShown({ tab, payload });
    });
    return () => {
      current = false;
    };
  }, [store, entry, tab, present]);
  return present ? shown : null;
}

function PayloadView({ store, entry, tab }: { store: RecordStore; entry: RecordEntry; tab: Tab }) {
  const { t } = useI18n();
  const [wrap, setWrap] = useState(true);
  const [copied, copy] = useCopied();
  // Only the shown payload is derived and pretty-printed, by the worker.
  const answered = useShownPayload(store, entry, tab);
  if (answered === undefined) return <div className="flex min-h-0 flex-1 flex-col" />;
  if (answered === null || answered.payload === null) return <p className="p-4 text-sm text-neutral-500">{t("Empty")}</p>;
  const { bytes, text } = answered.payload;
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex items-center gap-2 px-4 py-1 text-xs text-neutral-600">
        <span data-size>{sizeText(bytes)}</span>
        {answered.payload.truncated && <span className="text-amber-700">{t("Truncated")}</span>}
        <span className="flex-1" />
        <Button aria-pressed={!wrap} onClick={() => setWrap(false)}>
          {t("No wrap")}
        </Button>
        <Button aria-pressed={wrap} onClick={() => setWrap(true)}>
          {t("Wrap")}
        </Button>
        <Button onClick={() => void copy("payload", text)}>{copied ? t("Copied") : t("Copy")}</Button>
      </div>
      <pre
        data-payload={answered.tab}
        className={`min-h-0 flex-1 overflow-auto bg-neutral-50 px-4 py-2 font-mono text-xs ${wrap ? "break-all whitespace-pre-wrap" : "whitespace-pre"}`}
      >
        {text}
      </pre>
    </div>
  );
}
