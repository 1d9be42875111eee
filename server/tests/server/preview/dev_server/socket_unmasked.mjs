// A browser that breaks the WebSocket protocol through the proxy: after the
// 101 it sends a text frame without a mask, which no client may send. Prints
// the answer's status and whether the proxy then ended the connection, as
// one JSON line.
// Usage: node socket_unmasked.mjs <port> <path> <cookie>
import { connect } from 'node:net';

const [port, path, cookie] = process.argv.slice(2);
const seen = { status: null, ended: false };
const socket = connect(Number(port), '127.0.0.1', () => {
  socket.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    `Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nCookie: ${cookie}\r\n\r\n`);
});
let head = '';
socket.on('data', (data) => {
  if (seen.status !== null) return;
  head += data.toString('latin1');
  if (!head.includes('\r\n\r\n')) return;
  seen.status = Number(head.split(' ')[1]);
  socket.write(Buffer.from([0x81, 0x02, 0x68, 0x69]));
});
const done = () => { console.log(JSON.stringify(seen)); process.exit(0); };
socket.on('close', () => { seen.ended = true; done(); });
socket.on('error', () => {});
setTimeout(done, 10000);
