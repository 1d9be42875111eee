// Drives headless Chromium to a server preview of a real `vite` development
// server, as its owner from elsewhere (through a TLS front that adds
// X-Forwarded-For), and prints what it saw as one JSON line for the C++ test
// to judge: the page loads, vite's HMR socket connects through the service,
// and a style change arrives over it without a reload.
//
// Environment: HM_BASE (http://127.0.0.1:<port>), HM_CHROMIUM, HM_OWNER (the
// owner cookie's value), HM_SLUG (the preview's), HM_ROOT (the vite root,
// whose style.css the driver changes).

import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { eventually, launchChromium, startTlsFront } from "./browser_support.mjs";

const env = process.env;
const servicePort = Number(new URL(env.HM_BASE).port);
const results = { errors: [], sockets: [], console: [] };

const front = await startTlsFront(servicePort);
const browser = await launchChromium(env.HM_CHROMIUM);
try {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  await context.addCookies([{ name: "hm_owner", value: env.HM_OWNER, url: front.url, secure: true, httpOnly: true }]);
  const page = await context.newPage();
  page.on("pageerror", (error) => results.errors.push(`pageerror: ${error.message}`));
  page.on("console", (message) => {
    results.console.push(message.text());
    // A failed load is judged by its address below; the browser's own
    // favicon request is no page's.
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource"))
      results.errors.push(`console: ${message.text()}`);
  });
  page.on("response", (response) => {
    if (response.status() >= 400 && new URL(response.url()).pathname !== "/favicon.ico")
      results.errors.push(`status ${response.status()}: ${response.url()}`);
  });
  page.on("websocket", (socket) => {
    const seen = { url: socket.url(), framesReceived: 0, closed: false };
    results.sockets.push(seen);
    socket.on("framereceived", () => { seen.framesReceived += 1; });
    socket.on("close", () => { seen.closed = true; });
  });

  // The content route hands out the preview's cookie and sends the browser to "/".
  await page.goto(`${front.url}/hm/preview/u/${env.HM_SLUG}/content`);
  results.url = page.url();
  results.title = await page.title();
  await eventually(() => results.console.some((line) => line.includes("[vite] connected")), "vite's HMR socket", 30_000);
  results.connected = true;
  const colour = () => page.evaluate(() => getComputedStyle(document.getElementById("probe")).color);
  results.colourBefore = await colour();
  await page.evaluate(() => { window.hmKept = "before the change"; });

  writeFileSync(join(env.HM_ROOT, "style.css"), "#probe { color: rgb(0, 0, 255); }\n");
  results.colourAfter = await eventually(async () => {
    const now = await colour();
    return now === results.colourBefore ? null : now;
  }, "the style change over HMR", 30_000);
  results.kept = await page.evaluate(() => window.hmKept ?? null);
  await context.close();
} catch (error) {
  results.failure = String(error && error.stack || error);
} finally {
  front.close();
  await browser.close();
}
console.log(JSON.stringify(results));
