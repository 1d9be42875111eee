// The clients of the bridge's stream rows, one JSON line per step on stdout.
//
//   held: <count> concurrent streamed POSTs; a stream is complete when its
//   response ends whole with <ticks> "tick" texts in it. Prints
//   {"step":"open",...} once every stream has its first tick, or half-way
//   through the hold with those that have (the bench measures the server
//   then), and {"step":"done",...} at the end.
//
//   slow: one streamed POST read at <bytes per second> for <seconds>, then
//   left; prints {"step":"read",...} each second.
//
//   node bench/bridge_stream_clients.mjs held <url> <headers json> <body> <count> <ticks> <limit s>
//   node bench/bridge_stream_clients.mjs slow <url> <headers json> <body> <bytes/s> <seconds>

import http from "node:http";

const [mode, url, headersJson, body, ...rest] = process.argv.slice(2);
const headers = { "content-type": "application/json", ...JSON.parse(headersJson) };
const agent = new http.Agent({ keepAlive: false, maxSockets: Infinity });
const print = (line) => process.stdout.write(JSON.stringify(line) + "\n");

function post(onResponse, onError) {
  const req = http.request(url, { method: "POST", headers, agent }, onResponse);
  req.on("error", onError);
  req.end(body);
  return req;
}

function countTicks(text) {
  let n = 0;
  for (let at = text.indexOf("tick"); at >= 0; at = text.indexOf("tick", at + 4)) n++;
  return n;
}

function held(count, ticks, limitSeconds) {
  const started = Date.now();
  let opened = 0;
  let complete = 0;
  let failed = 0;
  let ended = 0;
  const errors = [];
  let reported = false;
  const reportOpen = () => {
    if (reported) return;
    reported = true;
    print({ step: "open", open: opened, seconds: (Date.now() - started) / 1000 });
  };
  const fail = (why) => {
    failed++;
    if (errors.length < 5) errors.push(String(why));
    finish();
  };
  const finish = () => {
    if (++ended === count) {
      print({ step: "done", complete, failed, errors, seconds: (Date.now() - started) / 1000 });
      process.exit(0);
    }
  };
  const one = () => {
    let ticks_seen = 0;
    let carry = "";  // a word cut between two pieces
    post(
      (res) => {
        if (res.statusCode !== 200) {
          res.resume();
          return fail(`status ${res.statusCode}`);
        }
        res.setEncoding("utf8");
        res.on("data", (piece) => {
          const text = carry + piece;
          const before = ticks_seen;
          ticks_seen += countTicks(text);
          carry = text.slice(-3);
          if (before === 0 && ticks_seen > 0 && ++opened === count) reportOpen();
        });
        res.on("end", () => {
          if (ticks_seen === ticks) complete++;
          else if (errors.length < 5) errors.push(`${ticks_seen} ticks`);
          finish();
        });
        res.on("error", fail);
      },
      fail,
    );
  };
  // Connections are opened a few hundred at a time, as a listen backlog takes them.
  let launched = 0;
  const ramp = () => {
    for (let i = 0; i < 250 && launched < count; i++, launched++) one();
    if (launched < count) return void setTimeout(ramp, 20);
    // Streams that never open must not keep the measure from being taken: half-way through the hold, what
    // is open is measured.
    setTimeout(reportOpen, (ticks * 1000) / 2);
  };
  ramp();
  setTimeout(() => {
    print({ step: "done", complete, failed, errors: [...errors, "time limit"], opened, seconds: limitSeconds });
    process.exit(0);
  }, limitSeconds * 1000);
}

function slow(rate, seconds) {
  let read = 0;
  let second = 0;
  const req = post(
    (res) => {
      res.pause();
      const timer = setInterval(() => {
        for (let left = rate; left > 0; ) {
          const piece = res.read(Math.min(left, res.readableLength || left));
          if (!piece) break;
          read += piece.length;
          left -= piece.length;
        }
        print({ step: "read", second: ++second, read });
        if (second >= seconds || res.readableEnded) {
          clearInterval(timer);
          req.destroy();
          print({ step: "done", read, status: res.statusCode });
          process.exit(0);
        }
      }, 1000);
    },
    (e) => {
      print({ step: "done", read, error: String(e) });
      process.exit(0);
    },
  );
}

if (mode === "held") held(Number(rest[0]), Number(rest[1]), Number(rest[2]));
else slow(Number(rest[0]), Number(rest[1]));
