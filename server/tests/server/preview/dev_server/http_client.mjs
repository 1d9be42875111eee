// A browser's streams through the proxy: one mode a run, one JSON line out.
// Usage: node http_client.mjs <mode> <port> <cookie> [bytes | sized]
//   upload    POSTs <bytes> chunked to /upload; its own hash beside the server's
//   early     POSTs <bytes> chunked to the path after them, to the end unless the
//             connection breaks; says what came back and how much of the body
//             had gone when it came
//   download  GETs /download?bytes=<bytes>, once sized and once chunked; hashes
//   sse       GETs /sse: how late the first event came
//   trickle   GETs /trickle: how late the time written after its first part came
//   leave     GETs /hang and goes after 500 ms: when it went
//   stall     GETs /firehose (under a length, with `sized`), reads nothing for 2 s, then goes
import http from 'node:http';
import crypto from 'node:crypto';

const [mode, port, cookie, bytesText] = process.argv.slice(2);
const bytes = Number(bytesText || 0);
const block = Buffer.alloc(65536);
for (let i = 0; i < block.length; i++) block[i] = (i * 31 + 7) & 0xff;
const out = (value) => process.stdout.write(`${JSON.stringify(value)}\n`, () => process.exit(0));
const options = (path, method = 'GET') => ({
  host: '127.0.0.1', port: Number(port), path, method, headers: { cookie, 'x-forwarded-for': '203.0.113.7' },
  agent: false,
});

function expected(size) {
  const hash = crypto.createHash('sha256');
  for (let left = size; left > 0; left -= block.length) hash.update(left >= block.length ? block : block.subarray(0, left));
  return hash.digest('hex');
}

function download(sized) {
  return new Promise((resolve, reject) => {
    const req = http.request(options(`/download?bytes=${bytes}&sized=${sized ? 1 : 0}`), (res) => {
      const hash = crypto.createHash('sha256');
      let got = 0;
      res.on('data', (d) => { hash.update(d); got += d.length; });
      res.on('end', () => resolve({ status: res.statusCode, length: res.headers['content-length'] ?? null,
        chunked: res.headers['transfer-encoding'] ?? null, bytes: got, sha256: hash.digest('hex') }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end();
  });
}

// Writes <bytes> of the pattern into the request as fast as it takes them,
// then ends it; what it returns says how many have been written so far.
function send(req) {
  let left = bytes;
  const pump = () => {
    while (left > 0) {
      const n = Math.min(left, block.length);
      left -= n;
      if (!req.write(n === block.length ? block : block.subarray(0, n))) return req.once('drain', pump);
    }
    req.end();
  };
  pump();
  return () => bytes - left;
}

if (mode === 'upload') {
  const req = http.request(options('/upload', 'POST'), (res) => {
    let body = '';
    res.on('data', (d) => (body += d));
    res.on('end', () => out({ status: res.statusCode, answer: body, sha256: expected(bytes) }));
  });
  req.on('error', (e) => out({ error: String(e) }));
  send(req);
} else if (mode === 'early') {
  let written = () => 0;
  let sent = null;
  const req = http.request(options(process.argv[6], 'POST'), (res) => {
    sent = written();
    let body = '';
    res.on('data', (d) => (body += d));
    res.on('end', () => out({ status: res.statusCode, answer: body, sent }));
  });
  // Once the answer has come, the rest of the body may be refused with the
  // connection.
  req.on('error', (e) => { if (sent === null) out({ error: String(e), sent: written() }); });
  written = send(req);
} else if (mode === 'download') {
  const sized = await download(true);
  const chunked = await download(false);
  out({ sized, chunked, sha256: expected(bytes) });
} else if (mode === 'sse') {
  const req = http.request(options('/sse'), (res) => {
    res.once('data', (d) => {
      const sent = Number(/data: (\d+)/.exec(d.toString())[1]);
      out({ status: res.statusCode, type: res.headers['content-type'], late_ms: Date.now() - sent });
    });
  });
  req.on('error', (e) => out({ error: String(e) }));
  req.end();
} else if (mode === 'trickle') {
  const req = http.request(options('/trickle'), (res) => {
    const first = 192 * 1024;
    let got = Buffer.alloc(0);
    res.on('data', (d) => {
      got = Buffer.concat([got, d]);
      if (got.length < first + 32) return;
      const sent = Number(got.subarray(first, first + 32).toString());
      res.removeAllListeners('data');
      out({ status: res.statusCode, late_ms: Date.now() - sent });
    });
  });
  req.on('error', (e) => out({ error: String(e) }));
  req.end();
} else if (mode === 'leave') {
  const req = http.request(options('/hang'));
  req.on('error', () => {});
  req.end();
  setTimeout(() => { const left_at = Date.now(); req.destroy(); out({ left_at }); }, 500);
} else if (mode === 'stall') {
  const req = http.request(options(bytesText === 'sized' ? '/firehose?sized=1' : '/firehose'), (res) => {
    res.pause();
    setTimeout(() => { const left_at = Date.now(); req.destroy(); out({ status: res.statusCode, left_at }); }, 2000);
  });
  req.on('error', () => {});
  req.end();
}
