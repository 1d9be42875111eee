// A WebSocket client on the npm `ws` package, driven line by line: commands
// come in on standard input as JSON, events go out on standard output as JSON.
// A message's text follows its event's line as it came, `length` bytes and a
// line end, in one write: written into a JSON string, the reader parsed every
// byte of it twice (the line, then the frame), a fifth of the CPU of the chat
// tests' floods under the sanitizers.
// Usage: node ws_peer.mjs <peers dir> <url> [origin]
import { createRequire } from 'node:module';
import readline from 'node:readline';

const [peers, url, origin] = process.argv.slice(2);
const WebSocket = createRequire(`${peers}/package.json`)('ws');

let quiet = false;
const out = (event) => process.stdout.write(`${JSON.stringify(event)}\n`);
// Writes to a pipe are asynchronous: exiting at once could drop the last
// lines when the reader is behind, so the peer leaves once they are out.
const outAndExit = (event) => process.stdout.write(`${JSON.stringify(event)}\n`, () => process.exit(0));
const ws = new WebSocket(url, origin ? { origin } : {});

ws.on('unexpected-response', (_req, res) => {
  outAndExit({ event: 'unexpected', status: res.statusCode });
});
ws.on('open', () => out({ event: 'open' }));
ws.on('message', (data, binary) => {
  const text = data.toString('utf8');
  if (!quiet) {
    const head = JSON.stringify({ event: 'message', binary, length: Buffer.byteLength(text) });
    return process.stdout.write(`${head}\n${text}\n`);
  }
  let items = -1;
  try {
    const parsed = JSON.parse(text);
    if (Array.isArray(parsed)) items = parsed.length;
  } catch {}
  out({ event: 'message', binary, bytes: data.length, items });
});
ws.on('pong', (data) => out({ event: 'pong', data: data.toString('utf8') }));
ws.on('close', (code) => {
  outAndExit({ event: 'close', code });
});
ws.on('error', (error) => out({ event: 'error', message: String(error.message) }));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const command = JSON.parse(line);
  switch (command.op) {
    case 'send':
      ws.send(command.data, { binary: Boolean(command.binary) });
      break;
    case 'ping':
      ws.ping(command.data);
      break;
    case 'quiet':
      quiet = true;
      break;
    case 'pause':
      // ws.pause(), not ws._socket.pause(): ws resumes its socket itself
      // whenever its frame parser drains, unless the client is paused.
      ws.pause();
      out({ event: 'paused' });
      break;
    case 'resume':
      ws.resume();
      break;
    case 'close':
      ws.close();
      break;
  }
});
