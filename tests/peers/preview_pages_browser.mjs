// Drives headless Chromium through the preview pages of a running local
// service and prints what it saw as one JSON line, for the C++ test to judge.
// On this machine it opens the owner app stand-in (the test's index.html) and
// talks to the review bridge through it; from "elsewhere" it goes through a
// TLS proxy of its own that adds X-Forwarded-For, as a tunnel would.
//
// Environment: HM_BASE (http://127.0.0.1:<port>), HM_TOKEN, HM_CHROMIUM, HM_FILE_SLUG,
// HM_FILE_SHARE / HM_FILE_CODE, HM_SERVER_SHARE / HM_SERVER_CODE,
// HM_SOON_SHARE / HM_SOON_CODE, HM_CONTROL (a URL that makes the "soon"
// share expire in a few seconds), HM_FOREIGN (a page of another origin that
// frames a document with the bridge).

import http from "node:http";
import https from "node:https";
import { eventually, launchChromium, sleep, startTlsFront } from "./browser_support.mjs";

const env = process.env;
const base = env.HM_BASE;
const servicePort = Number(new URL(base).port);
const results = {};

// Page errors, console errors, failed loads and dialogs of one page. The
// browser's own favicon request is left out (no page asks for it), and so
// are the reports of a policy that blocked something: those go to
// `seen.blocked`, for the test to judge.
function watch(page) {
  const seen = [];
  seen.blocked = [];
  const favicon = (url) => new URL(url).pathname === "/favicon.ico";
  page.on("pageerror", (error) => seen.push(`pageerror: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() !== "error" || favicon(message.location().url || "http://x/")) return;
    if (message.text().includes("violates the following Content Security Policy directive")) {
      seen.blocked.push(message.text().match(/directive '([a-z-]+)/)[1]);
      return;
    }
    seen.push(`console: ${message.text()} at ${message.location().url}`);
  });
  page.on("response", (response) => {
    if (response.status() >= 400 && !favicon(response.url())) seen.push(`status ${response.status()}: ${response.url()}`);
  });
  page.on("dialog", (dialog) => {
    seen.push(`dialog: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  return seen;
}

// A form post through the proxy, as the gate's form sends it.
function postCode(proxyUrl, shareId, code) {
  return new Promise((done, fail) => {
    const body = `code=${encodeURIComponent(code)}`;
    const request = https.request(`${proxyUrl}/hm/preview/s/${shareId}`, {
      method: "POST", rejectUnauthorized: false,
      headers: { "content-type": "application/x-www-form-urlencoded", "content-length": Buffer.byteLength(body) },
    }, (response) => {
      response.resume();
      response.on("end", () => done({ status: response.statusCode, headers: response.headers }));
    });
    request.on("error", fail);
    request.end(body);
  });
}

// What the markdown page made of the hostile sample.
async function markdownFacts(frame) {
  return frame.evaluate(() => {
    const content = document.getElementById("content");
    const boxes = Array.from(content.querySelectorAll("input"));
    const cell = (text) => Array.from(content.querySelectorAll("td")).find((td) => td.textContent === text);
    const div = (text) => Array.from(content.querySelectorAll("div")).find((d) => d.textContent === text);
    return {
      images: content.querySelectorAll("img").length,
      altAsText: content.textContent.includes("http image alt"),
      links: Array.from(content.querySelectorAll("a")).map((a) => a.getAttribute("href")),
      javascriptLinkText: content.textContent.includes("x and "),
      scriptsInContent: content.querySelectorAll("script").length,
      inlineCode: content.querySelector("p code") ? content.querySelector("p code").textContent : null,
      checkboxes: boxes.map((box) => ({ type: box.type, disabled: box.disabled, checked: box.checked })),
      justifyAlign: div("justified") ? div("justified").getAttribute("align") : "missing",
      centreAlign: div("centred") ? div("centred").getAttribute("align") : "missing",
      wideWidth: cell("wide") ? cell("wide").getAttribute("width") : "missing",
      halfWidth: cell("half") ? cell("half").getAttribute("width") : "missing",
      hasBridge: !!document.querySelector("script[src*='review-bridge-0.7.25.js']"),
      hasToolbar: !!document.querySelector(".toolbar"),
      timer: document.getElementById("timer") ? document.getElementById("timer").textContent : null,
      html2canvasGlobal: "html2canvas" in window,
    };
  });
}

const browser = await launchChromium(env.HM_CHROMIUM);
const proxy = await startTlsFront(servicePort);
try {
  // The owner on this machine: the owner app frames the owner-mode markdown page.
  {
    const context = await browser.newContext();
    const page = await context.newPage();
    const errors = watch(page);
    let contentHeaders = null;
    let contentSource = null;
    page.on("response", async (response) => {
      if (response.url().endsWith("/content")) {
        contentHeaders = response.headers();
        contentSource = await response.text().catch(() => null);
      }
    });
    // As the window hands the address to the browser: with the token, which
    // the page trades for the owner cookie and drops from the address.
    await page.goto(`${base}/hm/preview/u/${env.HM_FILE_SLUG}?token=${env.HM_TOKEN}`);
    results.ownerAddress = page.url();
    results.ownerCookies = (await context.cookies()).map((c) => `${c.name} ${c.path} ${c.value === env.HM_TOKEN}`);
    const messages = () => page.evaluate(() => window.hmMessages);
    const hello = await eventually(async () => (await messages()).find((m) => m.data.type === "hello"), "hello");
    const documentId = hello.data.documentId;
    const frame = await eventually(() => page.frames().find((f) => f.url().endsWith("/content")), "frame");
    await eventually(() => frame.evaluate(() => document.getElementById("content").childElementCount > 0), "render");
    results.ownerFacts = await markdownFacts(frame);
    results.ownerCsp = contentHeaders && contentHeaders["content-security-policy"];
    results.ownerSourceEscaped = !!contentSource && contentSource.includes("\\u003c/script\\u003e");
    results.messagesBeforeInit = [...new Set((await messages()).map((m) => m.data.type))];

    const init = (fields) => page.evaluate((m) => window.hmSend(m), { scope: "hm-preview-review", version: 1, type: "init", ...fields });
    const count = async (type) => (await messages()).filter((m) => m.data.type === type).length;
    await init({ documentId: "someone-else", channelId: "c1" });
    await init({ documentId, channelId: "" });
    await page.evaluate((m) => window.hmSend(m), { scope: "other", version: 1, type: "init", documentId, channelId: "c1" });
    await sleep(600);
    results.readyAfterForeignInit = await count("ready");
    await init({ documentId, channelId: "c1" });
    const ready = await eventually(async () => (await messages()).find((m) => m.data.type === "ready"), "ready");
    results.ready = { origin: ready.origin, channelId: ready.data.channelId, capabilities: ready.data.capabilities };
    await init({ documentId, channelId: "c2" });
    await sleep(400);
    results.readyAfterSecondChannel = await count("ready");

    // A text pick over two lines of a code block.
    const box = await page.locator("#preview").boundingBox();
    const spot = await frame.evaluate(() => {
      const paragraph = document.querySelector("#content pre code");
      const range = document.createRange();
      range.selectNodeContents(paragraph);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      paragraph.dispatchEvent(new PointerEvent("pointerup", { bubbles: true, button: 0 }));
      const rect = range.getBoundingClientRect();
      const width = document.documentElement.clientWidth;
      return {
        x: Math.min(width - 88, Math.max(4, rect.right - 72)) + 20,
        y: Math.min(window.innerHeight - 36, Math.max(4, rect.bottom + 6)) + 12,
      };
    });
    await sleep(200);
    await page.mouse.click(box.x + spot.x, box.y + spot.y);
    const picked = await eventually(async () => (await messages()).find((m) => m.data.type === "anchor-picked"), "text pick");
    results.textPick = {
      kind: picked.data.anchor.kind, text: picked.data.anchor.text, startLine: picked.data.anchor.startLine,
      endLine: picked.data.anchor.endLine, selectionId: picked.data.selectionId, channelId: picked.data.channelId,
      heading: picked.data.anchor.heading,
    };
    results.ownerErrors = errors;
    results.ownerBlocked = errors.blocked;
    await context.close();
  }

  // A page with its own html2canvas, framed: the bridge's regions and the page's global.
  {
    const context = await browser.newContext();
    const page = await context.newPage();
    const errors = watch(page);
    await page.goto(`${base}/hm/preview/u/${env.HM_FILE_SLUG}?frame=/hm/assets/bridge-host.html&token=${env.HM_TOKEN}`);
    const messages = () => page.evaluate(() => window.hmMessages);
    const hello = await eventually(async () => (await messages()).find((m) => m.data.type === "hello"), "hello");
    await page.evaluate((m) => window.hmSend(m),
      { scope: "hm-preview-review", version: 1, type: "init", documentId: hello.data.documentId, channelId: "r1" });
    await eventually(async () => (await messages()).find((m) => m.data.type === "ready"), "ready");
    const frame = page.frames().find((f) => new URL(f.url()).pathname === "/hm/assets/bridge-host.html");
    results.pageGlobalKept = await frame.evaluate(() => window.html2canvas);
    const box = await page.locator("#preview").boundingBox();
    const region = async (size) => {
      await page.evaluate((m) => window.hmSend(m), { scope: "hm-preview-review", version: 1, type: "pick-mode", mode: "region", channelId: "r1" });
      await sleep(200);
      await page.mouse.move(box.x + 100, box.y + 120);
      await page.mouse.down();
      await page.mouse.move(box.x + 100 + size, box.y + 120 + size, { steps: 4 });
      await page.mouse.up();
    };
    await region(7);
    const cancel = await eventually(async () => (await messages()).find((m) => m.data.type === "cancel"), "cancel", 5000);
    results.sevenPixels = cancel.data.type;
    await region(8);
    const shot = await eventually(async () => (await messages()).find((m) => m.data.type === "anchor-picked" || m.data.type === "capture-error"), "region", 20_000);
    results.eightPixels = {
      type: shot.data.type, kind: shot.data.anchor && shot.data.anchor.kind, text: shot.data.anchor && shot.data.anchor.text,
      region: shot.data.anchor && shot.data.anchor.region, png: typeof shot.data.screenshot === "string" && shot.data.screenshot.startsWith("data:image/png;base64,"),
      error: shot.data.message || null,
    };
    results.pageGlobalAfterCapture = await frame.evaluate(() => window.html2canvas);
    results.regionErrors = errors;

    // Framed by a page of another origin: greeted, but its init is ignored.
    await page.goto(env.HM_FOREIGN);
    const greeting = await eventually(async () => (await page.evaluate(() => window.got)).find((m) => m.type === "hello"), "foreign hello");
    await page.evaluate((m) => window.send(m),
      { scope: "hm-preview-review", version: 1, type: "init", documentId: greeting.documentId, channelId: "f1" });
    await sleep(800);
    results.foreignOrigin = [...new Set((await page.evaluate(() => window.got)).map((m) => m.type))];

    // Loaded at the top: no greeting at all.
    await page.goto(`${base}/hm/assets/bridge-host.html`);
    await sleep(1500);
    results.topLevelMessages = await page.evaluate(() => window.hostMessages.length);
    await context.close();
  }

  // From elsewhere, through the TLS front: the gate's attempt budget.
  {
    // Eleven at once, then one at a time until the share refuses: a loaded
    // machine can take longer than the 6 s in which the share gets an attempt
    // back, and each attempt given back is one more wrong code it takes.
    const wrong = env.HM_FILE_CODE === "000000" ? "111111" : "000000";
    const flooded = Date.now();
    const answers = await Promise.all(Array.from({ length: 11 }, () => postCode(proxy.url, env.HM_FILE_SHARE, wrong)));
    while (!answers.some((answer) => answer.status === 429) && answers.length < 40)
      answers.push(await postCode(proxy.url, env.HM_FILE_SHARE, wrong));
    results.wrongSeconds = (Date.now() - flooded) / 1000;
    results.wrongStatuses = answers.map((answer) => answer.status).sort((a, b) => a - b);
    const limited = answers.find((answer) => answer.status === 429);
    results.retryAfter = limited ? Number(limited.headers["retry-after"]) : null;
    results.rightWhileLimited = (await postCode(proxy.url, env.HM_FILE_SHARE, env.HM_FILE_CODE)).status;
    await sleep(results.retryAfter * 1000 + 300);
    const right = await postCode(proxy.url, env.HM_FILE_SHARE, env.HM_FILE_CODE);
    results.rightAfterWait = { status: right.status, location: right.headers.location, cookie: right.headers["set-cookie"] };
  }

  // A share holder's browser: the gate's form, then the shared file and the shared server.
  {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    const errors = watch(page);
    let sharedHeaders = null;
    page.on("response", (response) => {
      if (response.url().endsWith(`/hm/preview/s/${env.HM_FILE_SHARE}`) && response.request().method() === "GET")
        sharedHeaders = response.headers();
    });
    const enter = async (shareId, code) => {
      await page.goto(`${proxy.url}/hm/preview/s/${shareId}`);
      await page.locator("#access-code").fill(code);
      await Promise.all([page.waitForNavigation(), page.locator("#submit").click()]);
    };
    await enter(env.HM_FILE_SHARE, env.HM_FILE_CODE);
    await eventually(() => page.evaluate(() => document.getElementById("content") && document.getElementById("content").childElementCount > 0), "shared render")
      .catch(async (error) => {
        // What the share holder's page was instead, for the failure's line.
        const body = await page.evaluate(() => document.body && document.body.innerText.slice(0, 400)).catch((e) => `(${e.message})`);
        throw new Error(`${error.message}: ${page.url()} shows ${JSON.stringify(body)}; seen ${JSON.stringify([...errors])}`);
      });
    results.sharedFacts = await markdownFacts(page.mainFrame());
    results.sharedCsp = sharedHeaders && sharedHeaders["content-security-policy"];
    await sleep(1200);
    results.sharedTimerLater = await page.evaluate(() => document.getElementById("timer").textContent);
    results.sharedErrors = [...errors];
    results.sharedBlocked = errors.blocked;

    await enter(env.HM_SERVER_SHARE, env.HM_SERVER_CODE);
    results.serverFrame = await page.evaluate(() => {
      const frames = document.querySelectorAll("iframe");
      return { frames: frames.length, src: frames[0] && frames[0].getAttribute("src"), scripts: document.scripts.length };
    });
    const cookies = await context.cookies(proxy.url);
    const serverCookie = cookies.find((c) => c.name === "hm_preview_server");
    results.serverCookie = serverCookie && { value: serverCookie.value, path: serverCookie.path, secure: serverCookie.secure, httpOnly: serverCookie.httpOnly };
    await context.close();
  }

  // A gate shown shortly before its share expires.
  {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    const errors = watch(page);
    await new Promise((done) => http.get(env.HM_CONTROL, (r) => { r.resume(); r.on("end", done); }));
    await page.goto(`${proxy.url}/hm/preview/s/${env.HM_SOON_SHARE}`);
    await page.locator("#access-code").fill(env.HM_SOON_CODE);
    results.soonBefore = await page.evaluate(() => ({
      text: document.getElementById("expiry").textContent, button: document.getElementById("submit").disabled,
    }));
    await eventually(() => page.evaluate(() => document.getElementById("expiry").textContent === "This access code has expired."), "expiry", 12_000);
    results.soonAfter = await page.evaluate(() => ({
      input: document.getElementById("access-code").disabled, button: document.getElementById("submit").disabled,
    }));
    results.lateCode = (await postCode(proxy.url, env.HM_SOON_SHARE, env.HM_SOON_CODE)).status;
    results.gateErrors = errors;
    await context.close();
  }
} finally {
  proxy.close();
  await browser.close();
}
console.log(JSON.stringify(results));
