// The recorder's worker: the recording socket, received off the page's main
// thread, its frames merged into the keeper's records, and the page sent what
// changed. The page chooses the socket's address (its token comes through the
// window's bridge, which a worker cannot reach) and reconnects.

import { RecordKeeper, type FromWorker, type ToWorker } from "./recordKeeper";

// Frames that arrive together are merged together, in arrival order, and the
// page sent one delta: a frame after a quiet spell within FLUSH_MS, while
// frames keep coming at most every STREAM_FLUSH_MS, as each drawing costs the
// page's main thread milliseconds whatever it holds (about 25 ms of a loaded
// machine's for a batch of 256 KB events). Merged as they came, each frame
// held the socket's next one up on this thread by its reading; in batches
// the socket took frames a little faster in the bench.
const FLUSH_MS = 16;
const STREAM_FLUSH_MS = 200;
const STOP_MS = 2_000;

type Scope = {
  postMessage: (message: FromWorker) => void;
  onmessage: ((event: MessageEvent<ToWorker>) => void) | null;
  close: () => void;
};
const scope = self as unknown as Scope;
const keeper = new RecordKeeper();
let socket: WebSocket | null = null;
let flush: ReturnType<typeof setTimeout> | null = null;
let flushedAt = -Infinity;
let queue: string[] = [];

const deliver = () => {
  flush = null;
  flushedAt = performance.now();
  const frames = queue;
  queue = [];
  for (const frame of frames) keeper.frame(frame);
  const delta = keeper.delta();
  if (delta) scope.postMessage(delta);
};

function connect(url: string) {
  const old = socket;
  socket = null;
  old?.close();
  const ws = new WebSocket(url);
  socket = ws;
  ws.onopen = () => scope.postMessage({ kind: "open" });
  ws.onmessage = (message) => {
    if (typeof message.data !== "string") return;
    queue.push(message.data);
    flush ??= setTimeout(deliver, Math.max(FLUSH_MS, flushedAt + STREAM_FLUSH_MS - performance.now()));
  };
  ws.onerror = () => scope.postMessage({ kind: "error" });
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    scope.postMessage({ kind: "closed" });
  };
}

scope.onmessage = ({ data }) => {
  switch (data.kind) {
    case "connect":
      connect(data.url);
      break;
    case "clear":
      // What came before the clear is not shown after it.
      queue = [];
      keeper.clear(data.epoch);
      break;
    case "payload":
      scope.postMessage({ kind: "payload", ask: data.ask, shown: keeper.shown(data.recordId, data.tab) });
      break;
    case "stop": {
      // The worker ends once its socket has closed, so that the service sees
      // a close, not a dropped connection; a close that never comes does not
      // keep it.
      const ws = socket;
      socket = null;
      if (flush !== null) clearTimeout(flush);
      queue = [];
      if (!ws) return scope.close();
      ws.onmessage = null;
      ws.onclose = () => scope.close();
      ws.close();
      setTimeout(() => scope.close(), STOP_MS);
      break;
    }
  }
};
