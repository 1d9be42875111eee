// A socket's messages, taken one at a time: they wait here, since several
// may come in one read before the one who waits is back. Returns the taker.
export function inbox(ws) {
  const waiting = [];
  let waiter = null;
  ws.on('message', (data, binary) => {
    waiting.push({ binary, data });
    if (waiter) { const w = waiter; waiter = null; w(); }
  });
  return async () => {
    while (waiting.length === 0) await new Promise((resolve) => { waiter = resolve; });
    return waiting.shift();
  };
}
