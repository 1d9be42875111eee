// A recording relay between hm-tui and the service, with the npm `ws`
// package: HTTP requests pass through as they are, each written to the
// record file as {"event":"http","method","path","body"} (the body parsed
// when it is JSON); a socket upgrade opens the same socket on the service
// (its token header too) and relays frames both ways, writing every frame
// the client sends as one JSON line to the record file. Lines appended to
// the inject file go to the chat clients as frames of the service. While
// the faults file holds a line "METHOD /path", such requests are answered
// 500 without reaching the service; while the holds file does, they are
// taken and never answered (a service that hangs).
//
//   node chat_relay.mjs --peers=DIR --service=PORT --record=FILE --inject=FILE [--faults=FILE] [--holds=FILE]
// prints "listening <port>" once it listens on 127.0.0.1. DIR is the test
// peers' folder (tests/peers), where `ws` is installed.

import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";

const options = {};
for (const arg of process.argv.slice(2)) {
  const match = /^--([^=]+)=(.*)$/.exec(arg);
  if (match) options[match[1]] = match[2];
}
const require = createRequire(options.peers + "/package.json");
const { WebSocket, WebSocketServer } = require("ws");
const service = Number(options.service);
const clients = new Set();

function listed(file, req) {
  if (!file || !fs.existsSync(file)) return false;
  const line = `${req.method} ${req.url.split("?")[0]}`;
  return fs.readFileSync(file, "utf8").split("\n").some((l) => l.trim() === line);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (chunk) => chunks.push(chunk));
  req.on("end", () => {
    const text = Buffer.concat(chunks).toString();
    let body = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch {
      body = text;
    }
    fs.appendFileSync(
      options.record,
      JSON.stringify({ event: "http", method: req.method, path: req.url.split("?")[0], body }) + "\n",
    );
    if (listed(options.holds, req)) return;
    if (listed(options.faults, req)) {
      res.writeHead(500, { "content-type": "text/plain" });
      res.end("injected fault");
      return;
    }
    forward(req, res, Buffer.concat(chunks));
  });
});

function forward(req, res, body) {
  const upstream = http.request(
    { host: "127.0.0.1", port: service, path: req.url, method: req.method, headers: req.headers },
    (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    },
  );
  upstream.on("error", () => {
    res.writeHead(502);
    res.end();
  });
  upstream.end(body);
}

const wss = new WebSocketServer({ noServer: true });
server.on("upgrade", (req, socket, head) => {
  const headers = {};
  if (req.headers.authorization) headers.authorization = req.headers.authorization;
  const upstream = new WebSocket(`ws://127.0.0.1:${service}${req.url}`, { headers });
  upstream.on("unexpected-response", (_, answer) => {
    socket.end(`HTTP/1.1 ${answer.statusCode} Refused\r\nContent-Length: 0\r\n\r\n`);
  });
  upstream.on("error", () => socket.destroy());
  upstream.on("open", () => {
    wss.handleUpgrade(req, socket, head, (client) => {
      client.chat = req.url.startsWith("/hm/ws/chat");
      clients.add(client);
      fs.appendFileSync(
        options.record,
        JSON.stringify({ event: "open", path: req.url.split("?")[0], authorization: headers.authorization ?? null }) +
          "\n",
      );
      client.on("message", (data) => {
        fs.appendFileSync(options.record, data.toString() + "\n");
        upstream.send(data.toString());
      });
      upstream.on("message", (data) => client.send(data.toString()));
      client.on("close", () => {
        clients.delete(client);
        upstream.close();
      });
      upstream.on("close", () => client.close());
    });
  });
});

let injected = 0;
setInterval(() => {
  if (!fs.existsSync(options.inject)) return;
  const lines = fs.readFileSync(options.inject, "utf8").split("\n").filter((l) => l.trim());
  for (; injected < lines.length; injected++)
    for (const client of clients) if (client.chat) client.send(lines[injected]);
}, 20);

server.listen(0, "127.0.0.1", () => console.log(`listening ${server.address().port}`));
