// Recording frames as the bytes the recorder benches' stand-ins send, with
// their large values encoded once. JSON.stringify of an event holding a
// 256 KB text, and the UTF-8 encoding `ws` does of a string it sends, took
// the sending Node process 1.0-1.4 ms of CPU a frame on the loaded machine,
// more than the browser's receiving thread spends on it: a bench telling the
// browser's pace should not have its sender compete for cores that way. Each
// frame is its small envelope's JSON around the large values' bytes, the same
// bytes JSON.stringify gives (checked for the first and last frame), and goes
// out as a text frame (`{ binary: false }`).

// `event(i, values)` is frame i's event with `values` (name -> value) in its
// large members; `frameBytes(i)` its JSON's UTF-8 bytes.
export function encodedFrames(event, values, count) {
  const encoded = Object.fromEntries(Object.entries(values).map(([name, value]) => [name, Buffer.from(JSON.stringify(value))]));
  // Each large member holds a mark while the envelope is encoded: a string
  // with a control character, which JSON.stringify always escapes, and which
  // the envelope's own members never hold.
  const marks = Object.fromEntries(Object.keys(values).map((name) => [name, `\u0000${name}`]));
  const markText = /"\\u0000([A-Za-z0-9_]+)"/;
  const frameBytes = (i) => {
    const parts = JSON.stringify(event(i, marks)).split(markText);
    return Buffer.concat(parts.map((part, k) => (k % 2 === 1 ? encoded[part] : Buffer.from(part))));
  };
  for (const i of new Set([0, count - 1]))
    if (!frameBytes(i).equals(Buffer.from(JSON.stringify(event(i, values))))) throw new Error(`frame ${i} is not the event's JSON`);
  return frameBytes;
}

// Sends frames 0 to count - 1, as text frames unless `binary`, either
// waiting for each send's callback or keeping up to 8 MiB queued.
export async function sendFrames(ws, frameBytes, count, { binary = false, awaited = true } = {}) {
  for (let i = 0; i < count; i += 1) {
    if (awaited) {
      await new Promise((done, fail) => ws.send(frameBytes(i), { binary }, (error) => (error ? fail(error) : done())));
      continue;
    }
    ws.send(frameBytes(i), { binary });
    if (ws.bufferedAmount > 8 * 1024 * 1024)
      await new Promise((done) => {
        const wait = () => (ws.bufferedAmount > 2 * 1024 * 1024 ? setTimeout(wait, 1) : done());
        wait();
      });
  }
}
