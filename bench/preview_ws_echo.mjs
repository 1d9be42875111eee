// WebSocket echoes per second: `sockets` sockets each send a 64-byte message
// and wait for its echo, over and over for `seconds`. Prints {"echoes_per_s"}.
//
//   node bench/preview_ws_echo.mjs <folder holding node_modules/ws> <url> <sockets> <seconds> [cookie [forwarded-for]]

import { createRequire } from "node:module";
import { join } from "node:path";

const [folder, url, sockets, seconds, cookie, forwarded] = process.argv.slice(2);
const require = createRequire(join(folder, "package.json"));
const WebSocket = require("ws");

const message = Buffer.alloc(64, "e");
let echoes = 0;
let running = true;
const one = () => new Promise((done, fail) => {
  const headers = {};
  if (cookie) headers.cookie = cookie;
  if (forwarded) headers["x-forwarded-for"] = forwarded;
  const socket = new WebSocket(url, { headers });
  socket.on("error", fail);
  socket.on("open", () => socket.send(message));
  socket.on("message", () => {
    if (!running) { socket.close(); done(); return; }
    echoes += 1;
    socket.send(message);
  });
});
const started = performance.now();
setTimeout(() => { running = false; }, Number(seconds) * 1000);
await Promise.all(Array.from({ length: Number(sockets) }, one));
console.log(JSON.stringify({ echoes_per_s: echoes / ((performance.now() - started) / 1000) }));
