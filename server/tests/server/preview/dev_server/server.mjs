// A development server for the proxy's tests: it records what reaches it
// and answers by path. Prints its port on the first line of its output.
// What it saw is read from "/__seen" on its own port, outside the proxy.
// Usage: node server.mjs <peers dir>
import http from 'node:http';
import crypto from 'node:crypto';
import { createRequire } from 'node:module';

const { WebSocketServer } = createRequire(`${process.argv[2]}/package.json`)('ws');

// `progress`: the bytes of each upload and download so far, by its url.
const seen = { requests: [], sockets: [], events: [], progress: {} };
const note = (event) => seen.events.push({ at: Date.now(), ...event });

// A pattern that is the same for a given length, to compare downloads.
function pattern(size) {
  const block = Buffer.alloc(65536);
  for (let i = 0; i < block.length; i++) block[i] = (i * 31 + 7) & 0xff;
  return { block, size };
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/__seen') {
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify(seen));
    return;
  }
  if (url.pathname === '/__reset') {
    seen.requests = []; seen.sockets = []; seen.events = []; seen.progress = {};
    res.end('ok');
    return;
  }
  seen.requests.push({ method: req.method, url: req.url, headers: req.rawHeaders, peer: req.socket.remotePort });
  const path = url.pathname;
  if (path === '/upload') {
    const hash = crypto.createHash('sha256');
    let bytes = 0;
    req.on('data', (d) => { hash.update(d); bytes += d.length; seen.progress[req.url] = { bytes }; });
    req.on('end', () => {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({ bytes, sha256: hash.digest('hex') }));
    });
    return;
  }
  if (path === '/download') {
    const size = Number(url.searchParams.get('bytes'));
    const { block } = pattern(size);
    res.setHeader('content-type', 'application/octet-stream');
    if (url.searchParams.get('sized') === '1') res.setHeader('content-length', String(size));
    let left = size;
    const pump = () => {
      while (left > 0) {
        const n = Math.min(left, block.length);
        left -= n;
        seen.progress[req.url] = { bytes: size - left };
        if (!res.write(n === block.length ? block : block.subarray(0, n))) return res.once('drain', pump);
      }
      res.end();
    };
    pump();
    return;
  }
  if (path === '/cut') {
    // States `bytes` and sends only `sends` of them before the connection drops.
    const size = Number(url.searchParams.get('bytes'));
    const sends = Number(url.searchParams.get('sends'));
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(size) });
    res.write(Buffer.alloc(sends, 'c'), () => setTimeout(() => res.destroy(), 50));
    return;
  }
  if (path === '/firehose') {
    // Writes as fast as the proxy takes it, in chunks or (?sized=1) under a
    // length it never reaches; its close records how far it got.
    const { block } = pattern(0);
    const sized = url.searchParams.get('sized') === '1';
    res.setHeader('content-type', 'application/octet-stream');
    if (sized) res.setHeader('content-length', String(2 ** 40));
    let written = 0;
    const pump = () => {
      while (!res.destroyed) {
        written += block.length;
        if (!res.write(block)) return res.once('drain', pump);
      }
    };
    res.on('close', () => note({ kind: sized ? 'sized-firehose-closed' : 'firehose-closed', written }));
    pump();
    return;
  }
  if (path === '/trickle') {
    // A body under its length that comes in parts: 192 KiB at once, at 300 ms
    // the time it is written (32 digits), a second later the last 64 KiB.
    const first = 192 * 1024;
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(first + 32 + 65536) });
    res.write(Buffer.alloc(first, 't'));
    let last;
    const stamp = setTimeout(() => {
      res.write(String(Date.now()).padStart(32, '0'));
      last = setTimeout(() => res.end(Buffer.alloc(65536, 'e')), 1000);
    }, 300);
    res.on('close', () => { clearTimeout(stamp); clearTimeout(last); });
    return;
  }
  if (path === '/sse') {
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.flushHeaders();
    setTimeout(() => res.write(`data: ${Date.now()}\n\n`), 300);
    const end = setTimeout(() => res.end(), 20000);
    res.on('close', () => { clearTimeout(end); note({ kind: 'sse-closed' }); });
    return;
  }
  if (path === '/refuse' || path === '/deaf') {
    // Reads nothing past the head: '/refuse' answers 413 at once and keeps the
    // connection, as a server that refuses an upload by its head alone does;
    // '/deaf' never answers.
    const socket = req.socket;
    socket.removeAllListeners('data');
    socket.pause();
    if (path === '/refuse')
      socket.write('HTTP/1.1 413 Payload Too Large\r\ncontent-type: text/plain\r\ncontent-length: 9\r\n\r\ntoo large');
    return;
  }
  if (path === '/taking') {
    // Answers at once and reads on, saying at the body's end how much came.
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.write('taking ');
    let bytes = 0;
    req.on('data', (d) => { bytes += d.length; });
    req.on('end', () => res.end(String(bytes)));
    return;
  }
  if (path === '/hang') {
    req.socket.on('close', () => note({ kind: 'hang-closed' }));
    return;
  }
  if (path === '/redirect') {
    res.writeHead(302, { location: url.searchParams.get('to') });
    res.end();
    return;
  }
  res.setHeader('cache-control', 'max-age=3600');
  res.setHeader('x-dev', 'yes');
  res.setHeader('content-security-policy', "default-src 'self'");
  res.setHeader('set-cookie', ['app=1; Path=/', 'hm_owner=forged; Path=/hm/']);
  res.setHeader('content-type', 'text/plain');
  res.setHeader('etag', '"v1"');
  res.end(req.method === 'HEAD' ? undefined : `page ${req.url}`);
});

const wss = new WebSocketServer({
  server,
  handleProtocols: (protocols) => (protocols.has('vite-hmr') ? 'vite-hmr' : false),
});
wss.on('connection', (ws, req) => {
  const record = { url: req.url, headers: req.rawHeaders, protocol: ws.protocol, pings: [], pongs: [], messages: [] };
  seen.sockets.push(record);
  // As vite's server does: a word before the browser has said anything.
  if (req.url.includes('greet')) ws.send('welcome');
  ws.on('ping', (data) => record.pings.push(data.toString()));
  ws.on('pong', (data) => record.pongs.push(data.toString()));
  ws.on('close', (code, reason) => { record.closed = { code, reason: reason.toString() }; });
  ws.on('message', (data, binary) => {
    record.messages.push({ binary, text: binary ? data.toString('hex') : data.toString() });
    if (!binary && data.toString() === 'ping-me') return ws.ping('from-server');
    if (!binary && data.toString() === 'close-me') return ws.close(4001, 'server says bye');
    if (!binary && data.toString().startsWith('burst ')) {
      const n = Number(data.toString().slice(6));
      for (let i = 0; i < n; i++) ws.send(`burst ${i}`);
      return;
    }
    ws.send(data, { binary });
  });
});

server.listen(0, '127.0.0.1', () => console.log(server.address().port));
