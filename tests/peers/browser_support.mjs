// What the browser drivers of the test peers share.

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Headless Chromium as the drivers run it: no sandbox (tests run as root), and
// none of its own traffic to the network.
export function launchChromium(executablePath) {
  return chromium.launch({
    executablePath,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage"],
  });
}

// The first truthy answer of `check`, asked every 100 ms until `timeout`: a
// limit for a broken build, not a figure a case depends on (a loaded
// suite's Chromium took more than 15 s to render a shared page).
export async function eventually(check, what, timeout = 60_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A TLS front of the local service that adds X-Forwarded-For, as a tunnel
// does: requests and WebSocket upgrades alike, so that a browser "elsewhere"
// reaches the service over https with a certificate made for the run.
export function startTlsFront(servicePort, forwardedFor = "203.0.113.7") {
  const dir = mkdtempSync(join(tmpdir(), "hm-tls-"));
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-days", "1",
    "-keyout", join(dir, "key.pem"), "-out", join(dir, "cert.pem")], { stdio: "ignore" });
  const server = https.createServer(
    { key: readFileSync(join(dir, "key.pem")), cert: readFileSync(join(dir, "cert.pem")) },
    (request, response) => {
      const upstream = http.request(
        { host: "127.0.0.1", port: servicePort, method: request.method, path: request.url,
          headers: { ...request.headers, "x-forwarded-for": forwardedFor } },
        (answer) => {
          response.writeHead(answer.statusCode, answer.rawHeaders);
          answer.pipe(response);
        });
      upstream.on("error", () => response.destroy());
      request.pipe(upstream);
    });
  // An upgrade goes on as bytes both ways once its head is sent again with
  // the forwarding header.
  server.on("upgrade", (request, socket, head) => {
    const upstream = net.connect(servicePort, "127.0.0.1", () => {
      const lines = [`${request.method} ${request.url} HTTP/1.1`];
      for (let i = 0; i < request.rawHeaders.length; i += 2) {
        if (request.rawHeaders[i].toLowerCase() === "x-forwarded-for") continue;
        lines.push(`${request.rawHeaders[i]}: ${request.rawHeaders[i + 1]}`);
      }
      lines.push(`X-Forwarded-For: ${forwardedFor}`);
      upstream.write(lines.join("\r\n") + "\r\n\r\n");
      if (head.length) upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    const end = () => { upstream.destroy(); socket.destroy(); };
    upstream.on("error", end);
    socket.on("error", end);
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => {
    done({
      url: `https://localhost:${server.address().port}`,
      close: () => { server.closeAllConnections?.(); server.close(); rmSync(dir, { recursive: true, force: true }); },
    });
  }));
}
