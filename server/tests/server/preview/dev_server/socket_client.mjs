// A browser's side of a WebSocket through the proxy, with `ws`: arguments
// are the peers folder, the address and a JSON object of headers. Sends text, binary and a
// ping, asks for a ping and a burst, then closes with 4000 (or, with the
// third argument "server-closes", asks the server to close; with "waits",
// prints {"open":true} after the first echo and waits for the close). Prints
// what it saw as one JSON line.
// Usage: node socket_client.mjs <peers dir> <address> <headers> [server-closes|waits]
import { createRequire } from 'node:module';
import { inbox } from './inbox.mjs';

const [peers, address, headersJson, mode] = process.argv.slice(2);
const WebSocket = createRequire(`${peers}/package.json`)('ws');
const ws = new WebSocket(address, ['vite-hmr', 'other'], { headers: JSON.parse(headersJson) });
const seen = { protocol: null, messages: [], pings: [], pongs: [], closed: null, error: null, status: null };
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
const next = inbox(ws);

ws.on('unexpected-response', (req, res) => {
  seen.status = res.statusCode;
  let body = '';
  res.on('data', (d) => (body += d));
  res.on('end', () => { seen.body = body; console.log(JSON.stringify(seen)); process.exit(0); });
});
ws.on('error', (e) => { seen.error = String(e.message); });
ws.on('ping', (d) => seen.pings.push(d.toString()));
ws.on('pong', (d) => seen.pongs.push(d.toString()));
ws.on('close', (code, reason) => {
  seen.closed = { code, reason: reason.toString() };
  console.log(JSON.stringify(seen));
  process.exit(0);
});
ws.on('open', async () => {
  seen.protocol = ws.protocol;
  ws.send('hello');
  let m = await next();
  seen.messages.push({ binary: m.binary, text: m.data.toString() });
  if (mode === 'waits') {
    console.log(JSON.stringify({ open: true }));
    return;
  }
  ws.send(Buffer.from([0, 1, 2, 255]));
  m = await next();
  seen.messages.push({ binary: m.binary, text: m.data.toString('hex') });
  ws.ping('from-client');
  ws.send('ping-me');
  ws.send('burst 50');
  let burst = 0;
  while (burst < 50) {
    m = await next();
    if (m.data.toString().startsWith('burst ')) burst++;
  }
  seen.burst = burst;
  await wait(300);
  if (mode === 'server-closes') ws.send('close-me');
  else ws.close(4000, 'client says bye');
});
setTimeout(() => { seen.error = seen.error || 'timed out'; console.log(JSON.stringify(seen)); process.exit(1); }, 30000);
