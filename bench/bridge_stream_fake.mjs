// A loopback model provider for the bridge's stream rows: every POST is
// answered with an event stream in one provider format, either held open
// (one event each interval, as a slow model would send) or pushed as fast as
// the connection takes it (for a client that reads slowly). GET /stats says
// how many streams are open, how many ended whole, and the bytes written.
//
//   node bench/bridge_stream_fake.mjs <port> <anthropic|chat> held <events> <interval ms>
//   node bench/bridge_stream_fake.mjs <port> <anthropic|chat> push <bytes>

import http from "node:http";

const [port, format, mode, a, b] = process.argv.slice(2);
const stats = { open: 0, finished: 0, aborted: 0, written: 0 };

function anthropic(data) {
  return `event: ${data.type}\ndata: ${JSON.stringify(data)}\n\n`;
}

function chat(delta, finish) {
  const chunk = {
    id: "c1",
    object: "chat.completion.chunk",
    created: 1,
    model: "m",
    choices: [{ index: 0, delta, finish_reason: finish }],
  };
  return `data: ${JSON.stringify(chunk)}\n\n`;
}

const opening =
  format === "chat"
    ? chat({ role: "assistant", content: "" }, null)
    : anthropic({
        type: "message_start",
        message: {
          id: "msg_1",
          type: "message",
          role: "assistant",
          model: "m",
          content: [],
          stop_reason: null,
          stop_sequence: null,
          usage: { input_tokens: 1, output_tokens: 1 },
        },
      }) + anthropic({ type: "content_block_start", index: 0, content_block: { type: "text", text: "" } });

const text = (t) =>
  format === "chat"
    ? chat({ content: t }, null)
    : anthropic({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text: t } });

const closing =
  format === "chat"
    ? chat({}, "stop") + "data: [DONE]\n\n"
    : anthropic({ type: "content_block_stop", index: 0 }) +
      anthropic({
        type: "message_delta",
        delta: { stop_reason: "end_turn", stop_sequence: null },
        usage: { output_tokens: 1 },
      }) +
      anthropic({ type: "message_stop" });

function send(res, piece) {
  stats.written += piece.length;
  return res.write(piece);
}

function held(res, events, interval) {
  let sent = 0;
  const tick = () => {
    if (res.destroyed) return;
    send(res, text("tick "));
    if (++sent < events) return void (timer = setTimeout(tick, interval));
    send(res, closing);
    res.end();
    stats.finished++;
  };
  let timer = setTimeout(tick, 0);
  res.on("close", () => clearTimeout(timer));
}

function push(res, total) {
  const piece = text("x".repeat(1000));
  let pushed = 0;
  const more = () => {
    while (!res.destroyed && pushed < total) {
      pushed += piece.length;
      if (!send(res, piece)) return void res.once("drain", more);
    }
    if (res.destroyed) return;
    send(res, closing);
    res.end();
    stats.finished++;
  };
  more();
}

const server = http.createServer((req, res) => {
  if (req.method === "GET" && req.url === "/stats") {
    res.writeHead(200, { "content-type": "application/json" });
    return void res.end(JSON.stringify(stats));
  }
  req.resume();
  req.on("end", () => {
    stats.open++;
    res.on("close", () => {
      stats.open--;
      if (!res.writableFinished) stats.aborted++;
    });
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
    send(res, opening);
    if (mode === "held") held(res, Number(a), Number(b));
    else push(res, Number(a));
  });
});
server.keepAliveTimeout = 60_000;
server.headersTimeout = 120_000;
server.requestTimeout = 0;
server.maxConnections = 1 << 20;
server.listen({ port: Number(port), host: "127.0.0.1", backlog: 4096 }, () => console.log("listening"));
