// The development server of the preview proxy bench: "/64k" answers 64 KiB,
// "/1g" streams 1 GiB in 1 MiB writes as fast as the reader takes them,
// "/sink" takes a body of any size as fast as it comes and answers how many
// bytes it had, and a WebSocket on any path echoes what it gets. Prints its
// port once listening.
//
//   node bench/preview_origin.mjs <folder holding node_modules/ws>

import http from "node:http";
import { createRequire } from "node:module";
import { join } from "node:path";

const require = createRequire(join(process.argv[2], "package.json"));
const { WebSocketServer } = require("ws");

const small = Buffer.alloc(64 * 1024, "x");
const mebibyte = Buffer.alloc(1024 * 1024, "y");
const server = http.createServer((request, response) => {
  if (request.url === "/64k") {
    response.writeHead(200, { "content-type": "application/octet-stream", "content-length": small.length });
    response.end(small);
    return;
  }
  if (request.url === "/1g") {
    response.writeHead(200, { "content-type": "application/octet-stream", "content-length": 1024 * mebibyte.length });
    let left = 1024;
    const more = () => {
      while (left > 0) {
        left -= 1;
        if (left === 0) { response.end(mebibyte); return; }
        if (!response.write(mebibyte)) { response.once("drain", more); return; }
      }
    };
    more();
    return;
  }
  if (request.url === "/sink") {
    let bytes = 0;
    request.on("data", (piece) => { bytes += piece.length; });
    request.on("end", () => {
      response.writeHead(200, { "content-type": "text/plain" });
      response.end(String(bytes));
    });
    return;
  }
  response.writeHead(404);
  response.end();
});
new WebSocketServer({ server }).on("connection", (socket) => {
  socket.on("message", (data, binary) => socket.send(data, { binary }));
});
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
