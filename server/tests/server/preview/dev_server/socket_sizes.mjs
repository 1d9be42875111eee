// Messages through the proxy to the echoing server and back, with `ws`: of
// every size about the three forms of a frame's length and about a read's
// size, text and binary, whole and in three fragments with a ping between
// them. Each must come back whole and of its kind. Also takes the word the
// server sends as the socket opens. Prints one JSON line.
// Usage: node socket_sizes.mjs <peers dir> <address> <headers>
import { createRequire } from 'node:module';
import { randomBytes } from 'node:crypto';
import { inbox } from './inbox.mjs';

const [peers, address, headersJson] = process.argv.slice(2);
const WebSocket = createRequire(`${peers}/package.json`)('ws');
const ws = new WebSocket(address, { headers: JSON.parse(headersJson) });
const seen = { welcome: null, results: [], pings_sent: 0, pongs: 0, closed: null, error: null };
const next = inbox(ws);
const sizes = [0, 1, 125, 126, 127, 16383, 16384, 16385, 65535, 65536, 65537, (1 << 20) + 5];
const payload = (size, binary) =>
  binary ? randomBytes(size) : Buffer.from(Array.from({ length: size }, (_, i) => 97 + (i % 26)));

ws.on('error', (e) => { seen.error = String(e.message); });
ws.on('pong', () => { seen.pongs += 1; });
ws.on('close', (code) => {
  seen.closed = { code };
  console.log(JSON.stringify(seen));
  process.exit(0);
});
ws.on('open', async () => {
  seen.welcome = (await next()).data.toString();
  for (const size of sizes) {
    for (const binary of [false, true]) {
      for (const fragments of [1, 3]) {
        const sent = payload(size, binary);
        if (fragments === 1) {
          ws.send(sent, { binary });
        } else {
          const third = Math.floor(size / 3);
          ws.send(sent.subarray(0, third), { binary, fin: false });
          ws.ping('between');
          seen.pings_sent += 1;
          ws.send(sent.subarray(third, 2 * third), { binary, fin: false });
          ws.send(sent.subarray(2 * third), { binary, fin: true });
        }
        const back = await next();
        seen.results.push({ size, binary, fragments, ok: back.binary === binary && Buffer.compare(back.data, sent) === 0 });
      }
    }
  }
  ws.close(1000);
});
setTimeout(() => { seen.error = seen.error || 'timed out'; console.log(JSON.stringify(seen)); process.exit(1); }, 60000);
