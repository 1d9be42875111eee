// The browser dashboard's chat with the service's agents over its chat
// socket. The credential is the service token: the tray's "Open Dashboard"
// hands it over in the address (taken out of the address bar at once and kept
// for this tab only), a browser without it pairs with a code the owner sends
// from a chat they already have. Everything the service or an agent says is
// drawn as text, never as markup, and what is kept of it is bounded.

import { zhCN } from "./zh.js";

const TOKEN_KEY = "hollowmere.token";
const CHAT_KEY = "hollowmere.chatId";
const SESSION_KEY = "hollowmere.session";
const LOCALE_KEY = "hollowmere.locale";
// A chat that runs for days must not grow the page without end.
const MAX_ENTRIES = 500;
const MAX_ENTRY_CHARS = 200_000;
const MAX_FRAME_CHARS = 4_000_000;
const PAIR_POLL_MS = 2_000;
const RETRY_FIRST_MS = 3_000;
const RETRY_LAST_MS = 30_000;
const CONFIG_WAIT_MS = 15_000;
const SETTINGS_WAIT_MS = 10_000;

const $ = (id) => document.getElementById(id);

// ---- Language

// The window's language as the person set it (the service keeps it in its
// settings); until the service has said, the last it said in this browser,
// else the browser's own languages, as the window itself chooses.
const language = { locale: "en" };

function localeOf(languages) {
  for (const given of languages) {
    const lower = String(given).toLowerCase();
    if (lower.startsWith("zh")) return "zh-CN";
    if (lower.startsWith("en")) return "en";
  }
  return "en";
}

function storedLocale() {
  try {
    const stored = localStorage.getItem(LOCALE_KEY);
    return stored === "en" || stored === "zh-CN" ? stored : null;
  } catch {
    return null;
  }
}

function browserLanguages() {
  if (navigator.languages?.length) return [...navigator.languages];
  return navigator.language ? [navigator.language] : [];
}

const PLACEHOLDER = /\{\{\s*(\w+)\s*\}\}/g;

function t(text, values) {
  const template = language.locale === "zh-CN" ? (zhCN[text] ?? text) : text;
  return template.replace(PLACEHOLDER, (_, name) => String(values?.[name] ?? ""));
}

// What the page itself says is kept as how to say it, so that a language
// that arrives later redraws it.
const said = new WeakMap();

function sayWith(element, render) {
  said.set(element, render);
  element.textContent = render();
}

const sayInto = (element, text, values) => sayWith(element, () => t(text, values));

function setLocale(locale) {
  language.locale = locale;
  document.documentElement.lang = locale;
  for (const el of document.querySelectorAll("[data-text]")) el.textContent = t(el.dataset.text);
  for (const el of document.querySelectorAll("[data-placeholder]")) el.placeholder = t(el.dataset.placeholder);
  for (const el of document.querySelectorAll("[data-label]")) el.setAttribute("aria-label", t(el.dataset.label));
  for (const el of [$("connection"), $("pairing-text"), ...$("transcript").querySelectorAll("li, li > span")]) {
    const render = said.get(el);
    if (render) el.textContent = render();
  }
  showTurnState();
}

// The setting the window writes; none there means the browser's choice.
async function followServiceLocale(token) {
  let settings;
  try {
    const answer = await fetch("/hm/api/settings", {
      headers: { Authorization: `Bearer ${token}` },
      signal: AbortSignal.timeout(SETTINGS_WAIT_MS),
    });
    if (!answer.ok) return;
    settings = await answer.json();
  } catch {
    return;
  }
  const chosen = settings?.ui_locale;
  try {
    if (chosen === "en" || chosen === "zh-CN") localStorage.setItem(LOCALE_KEY, chosen);
    else localStorage.removeItem(LOCALE_KEY);
  } catch {
    // A browser without storage still follows the setting on this page.
  }
  const locale = chosen === "en" || chosen === "zh-CN" ? chosen : localeOf(browserLanguages());
  if (locale !== language.locale) setLocale(locale);
}

function takeToken() {
  const url = new URL(location.href);
  const given = url.searchParams.get("token");
  if (given !== null) {
    url.searchParams.delete("token");
    history.replaceState(null, "", url.pathname + url.search + url.hash);
    if (given) sessionStorage.setItem(TOKEN_KEY, given);
  }
  return sessionStorage.getItem(TOKEN_KEY);
}

// One conversation per tab, kept across reloads: the service binds the socket
// to it, and a reload joins the same route again.
function chatId() {
  let id = sessionStorage.getItem(CHAT_KEY);
  if (!id) {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    id = "web-" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    sessionStorage.setItem(CHAT_KEY, id);
  }
  return id;
}

function setConnection(state, text, values) {
  const el = $("connection");
  sayInto(el, text, values);
  el.dataset.state = state;
}

// ---- Transcript

// The entry that the next chunk of the same speaker goes on.
const transcript = { agentEntry: null };

function trimmed(text) {
  return text.length > MAX_ENTRY_CHARS ? text.slice(0, MAX_ENTRY_CHARS) + " …" : text;
}

function addItem(kind) {
  const list = $("transcript");
  const item = document.createElement("li");
  item.className = kind;
  list.append(item);
  while (list.childElementCount > MAX_ENTRIES) list.firstElementChild.remove();
  return item;
}

// What the service, an agent or the person said, as it came.
function addEntry(kind, text) {
  const item = addItem(kind);
  item.textContent = trimmed(text);
  item.scrollIntoView({ block: "end" });
  return item;
}

// What the page says, in the person's language.
function addPageEntry(kind, text, values) {
  const item = addItem(kind);
  sayInto(item, text, values);
  item.scrollIntoView({ block: "end" });
  return item;
}

// A long answer comes in thousands of chunks: each is added as it is, and
// past the bound the rest is dropped once, not copied again and again.
const kept = new WeakMap();
// The message an entry shows, where the agent names it: a replay gives two
// questions in a row (turns that were never answered), told apart only so.
const messageOf = new WeakMap();

function appendText(kind, text, messageId) {
  const entry = transcript.agentEntry;
  const id = typeof messageId === "string" ? messageId : undefined;
  const another = id !== undefined && messageOf.has(entry) && messageOf.get(entry) !== id;
  if (!entry || !entry.isConnected || entry.className !== kind || another) {
    transcript.agentEntry = addEntry(kind, text);
    kept.set(transcript.agentEntry, Math.min(text.length, MAX_ENTRY_CHARS));
    if (id !== undefined) messageOf.set(transcript.agentEntry, id);
    return;
  }
  const length = kept.get(entry) ?? 0;
  if (length >= MAX_ENTRY_CHARS) return;
  const room = MAX_ENTRY_CHARS - length;
  entry.append(text.length > room ? text.slice(0, room) + " …" : text);
  kept.set(entry, length + Math.min(text.length, room));
  entry.scrollIntoView({ block: "end" });
}

// The conversation so far, asked of the service again after a reload or a
// reconnect: the agent's own history replaces what the page shows, so that
// nothing is shown twice. A replay that brings none (an agent that keeps no
// history) leaves what was shown.
const replay = { active: false, shown: null };

function beginReplay() {
  const list = $("transcript");
  replay.shown = [...list.children];
  replay.active = true;
  list.replaceChildren();
  transcript.agentEntry = null;
}

function endReplay() {
  if (!replay.active) return;
  replay.active = false;
  const list = $("transcript");
  const conversation = [...list.children].some((item) => ["user", "agent", "tool"].includes(item.className));
  const room = MAX_ENTRIES - list.childElementCount;
  if (!conversation && room > 0) list.prepend(...replay.shown.slice(Math.max(0, replay.shown.length - room)));
  replay.shown = null;
  transcript.agentEntry = null;
  list.lastElementChild?.scrollIntoView({ block: "end" });
}

// A replay cut short by the socket: what was shown before it stands, and
// the next connection asks again.
function abandonReplay() {
  if (!replay.active) return;
  replay.active = false;
  $("transcript").replaceChildren(...replay.shown);
  replay.shown = null;
  transcript.agentEntry = null;
}

// The session this tab's conversation is in, with the agent and profile it
// was started with: the replay is asked for exactly that.
function knownSession() {
  try {
    const session = JSON.parse(sessionStorage.getItem(SESSION_KEY) ?? "null");
    return typeof session?.id === "string" && session.id ? session : null;
  } catch {
    return null;
  }
}

function setWorking(text) {
  const line = $("working");
  line.hidden = !text;
  line.textContent = text ?? "";
}

function textOf(content) {
  if (!content) return "";
  if (typeof content.text === "string") return content.text;
  if (Array.isArray(content)) return content.map(textOf).join("");
  return "";
}

const turn = { active: false, install: null, stopping: false };

function showTurnState() {
  if (turn.install) {
    const i = turn.install;
    const seconds = t("{{seconds}} s", { seconds: i.elapsed_seconds });
    const howFar = seconds + (i.text ? ` · ${i.text}` : "");
    setWorking(t("Installing {{package}} for {{agent}} ({{howFar}})", { package: i.package, agent: i.agent, howFar }));
  } else {
    setWorking(turn.active ? t("Working…") : null);
  }
  $("stop").hidden = !turn.active;
}

function permissionEntry(frame) {
  const request = frame.request ?? {};
  const title = request.toolCall?.title ?? request.tool;
  const item = addItem("permission");
  const question = document.createElement("span");
  if (title) sayInto(question, "The agent asks to use {{tool}}.", { tool: trimmed(String(title)) });
  else sayInto(question, "The agent asks to use {{tool}}.", { tool: t("a tool") });
  item.append(question);
  item.scrollIntoView({ block: "end" });
  const options = Array.isArray(request.options) ? request.options.slice(0, 8) : [];
  for (const option of options) {
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = String(option.name ?? option.optionId);
    button.addEventListener("click", () => {
      if (!send({ type: "permission_response", requestId: frame.request_id, optionId: option.optionId })) return;
      for (const b of item.querySelectorAll("button")) b.disabled = true;
      button.classList.add("chosen");
    });
    item.append(" ", button);
  }
}

const handlers = {
  config(frame) {
    const select = $("agent");
    const kept = select.value;
    select.replaceChildren();
    for (const agent of Array.isArray(frame.agents) ? frame.agents : []) {
      const option = document.createElement("option");
      option.value = String(agent.id);
      option.textContent = String(agent.name ?? agent.id);
      select.append(option);
    }
    const wanted = kept || knownSession()?.agent || frame.default_agent;
    if ([...select.options].some((o) => o.value === wanted)) select.value = wanted;
    loadProfiles();
  },
  acp_notification(frame) {
    const update = frame.payload?.update;
    if (update?.sessionUpdate === "agent_message_chunk") appendText("agent", textOf(update.content), update.messageId);
    // The person's own words come back only in a replay; live, the page
    // showed them as they were sent.
    if (update?.sessionUpdate === "user_message_chunk" && replay.active) appendText("user", textOf(update.content), update.messageId);
    // A tool's run parts the agent's text before it from the text after it.
    if (update?.sessionUpdate === "tool_call") {
      transcript.agentEntry = null;
      const title = update.title || update.kind;
      if (title) addEntry("tool", String(title));
      else addPageEntry("tool", "A tool runs");
    }
  },
  agent_install(frame) {
    const values = { package: frame.package, agent: frame.agent, seconds: frame.elapsed_seconds };
    if (frame.state === "running") {
      turn.install = frame;
    } else {
      turn.install = null;
      if (frame.state === "installed") addPageEntry("notice", "Installed {{package}} for {{agent}} in {{seconds}} s.", values);
      else addPageEntry("error", "Installing {{package}} for {{agent}} failed after {{seconds}} s.", values);
    }
    showTurnState();
  },
  session_ready(frame) {
    if (typeof frame.session_id !== "string" || !frame.session_id) return;
    const known = knownSession();
    const agent = link.sentAgent ?? known?.agent ?? $("agent").value;
    const profileId = link.sentProfile ?? known?.profileId ?? $("profile").value;
    sessionStorage.setItem(SESSION_KEY, JSON.stringify({ id: frame.session_id, agent, profileId }));
  },
  replay_start: beginReplay,
  replay_done: endReplay,
  // The service marks a failure with a cross (U+274C), a glyph that common
  // Linux fonts lack: the entry's own style says it instead.
  system_text(frame) {
    if (typeof frame.text !== "string" || !frame.text) return;
    transcript.agentEntry = null;
    if (frame.text.startsWith("❌")) addEntry("error", frame.text.slice(1).trimStart());
    else addEntry("notice", frame.text);
  },
  error(frame) {
    addPageEntry("error", "Error: {{error}}", { error: trimmed(String(frame.error)) });
  },
  // The service ends a cancelled turn without a word of its own.
  turn_status(frame) {
    const ended = turn.active && !frame.active;
    turn.active = Boolean(frame.active);
    if (turn.active) transcript.agentEntry = null;
    else turn.install = null;
    if (ended && turn.stopping) addPageEntry("notice", "Stopped.");
    if (!turn.active) turn.stopping = false;
    showTurnState();
  },
  permission_request: permissionEntry,
};

// The model profiles a message may name. The service takes a message's
// agent only together with a profile, so one is always named: "direct" is
// the agent on its own sign-in.
async function loadProfiles() {
  const token = sessionStorage.getItem(TOKEN_KEY);
  let list;
  try {
    const answer = await fetch("/hm/api/model-profiles", { headers: { Authorization: `Bearer ${token}` } });
    if (!answer.ok) return;
    list = await answer.json();
  } catch {
    return;
  }
  if (!Array.isArray(list)) list = Array.isArray(list?.profiles) ? list.profiles : [];
  const select = $("profile");
  const kept = select.value !== "direct" ? select.value : (knownSession()?.profileId ?? "direct");
  select.replaceChildren(select.options[0]);
  for (const profile of list.slice(0, 500)) {
    if (typeof profile?.id !== "string") continue;
    const option = document.createElement("option");
    option.value = profile.id;
    option.textContent = String(profile.label || profile.id);
    select.append(option);
  }
  if ([...select.options].some((o) => o.value === kept)) select.value = kept;
}

// ---- The chat socket

// sentAgent and sentProfile: what the last message named, which a session
// the service then announces was started with.
const link = { socket: null, configured: false, retryMs: RETRY_FIRST_MS, timer: null, sentAgent: null, sentProfile: null };

function send(frame) {
  if (!link.socket || link.socket.readyState !== WebSocket.OPEN) {
    addPageEntry("error", "Not sent: the dashboard is not connected to the service.");
    return false;
  }
  link.socket.send(JSON.stringify(frame));
  return true;
}

function connect() {
  clearTimeout(link.timer);
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (!token) return startPairing();
  $("pairing").hidden = true;
  $("chat").hidden = false;
  setConnection("connecting", "Connecting…");
  followServiceLocale(token);
  const scheme = location.protocol === "https:" ? "wss" : "ws";
  const query = new URLSearchParams({ channel: "web", chat_id: chatId(), token });
  const socket = new WebSocket(`${scheme}://${location.host}/hm/ws/chat?${query}`);
  link.socket = socket;
  link.configured = false;
  // A service that takes the connection and never says a word is given up
  // on, as one that refused it.
  const silent = setTimeout(() => socket.close(), CONFIG_WAIT_MS);
  socket.addEventListener("message", (event) => {
    if (typeof event.data !== "string" || event.data.length > MAX_FRAME_CHARS) return;
    let frame;
    try {
      frame = JSON.parse(event.data);
    } catch {
      return;
    }
    if (!frame || typeof frame !== "object") return;
    if (frame.kind === "config") {
      clearTimeout(silent);
      link.configured = true;
      link.retryMs = RETRY_FIRST_MS;
      setConnection("connected", "Connected");
      $("send").disabled = false;
    }
    handlers[frame.kind]?.(frame);
    if (frame.kind === "config") askReplay();
  });
  socket.addEventListener("close", () => {
    clearTimeout(silent);
    if (link.socket !== socket) return;
    link.socket = null;
    $("send").disabled = true;
    abandonReplay();
    if (turn.active || turn.install) {
      turn.active = false;
      turn.install = null;
      showTurnState();
      addPageEntry("notice", "The connection to the service was lost during the turn; its end may be missed.");
    }
    // A socket refused before its first frame says nothing of why: the
    // service is asked whether it still takes this token.
    if (!link.configured) return checkToken(token);
    retryLater("The connection to the service was lost");
  });
}

function askReplay() {
  const session = knownSession();
  if (!session) return;
  send({ type: "resume_session", sessionId: session.id, agent: session.agent || undefined, profileId: session.profileId || undefined, replay: true });
}

// `why` is one of the page's own texts, said in the person's language.
function retryLater(why, values) {
  const seconds = Math.round(link.retryMs / 1000);
  setConnection("down", "{{why}}; trying again in {{seconds}} s.", { why: t(why, values), seconds });
  link.timer = setTimeout(connect, link.retryMs);
  link.retryMs = Math.min(link.retryMs * 2, RETRY_LAST_MS);
}

async function checkToken(token) {
  let status;
  try {
    const answer = await fetch("/hm/api/service/info", { headers: { Authorization: `Bearer ${token}` } });
    status = answer.status;
  } catch {
    return retryLater("The service is not answering");
  }
  if (status === 401) {
    sessionStorage.removeItem(TOKEN_KEY);
    $("chat").hidden = true;
    startPairing("The service no longer takes this browser's token (a restart gives it a new one): open the dashboard again from the tray's Open Dashboard, or pair this browser. ");
    return;
  }
  if (status < 400) retryLater("The chat did not answer");
  else retryLater("The service refused the chat (HTTP {{status}})", { status });
}

// ---- Pairing

const pairing = { timer: null };

async function startPairing(before = "") {
  clearTimeout(pairing.timer);
  setConnection("down", "Not paired");
  $("chat").hidden = true;
  $("pairing").hidden = false;
  $("pairing-again").hidden = true;
  $("pairing-code").textContent = "";
  // `before`: why the page is pairing again, one of its own texts.
  const say = (text, values) => sayWith($("pairing-text"), () => (before ? t(before) : "") + t(text, values));
  let answer;
  let body;
  try {
    answer = await fetch("/hm/api/pair/start", { method: "POST" });
    body = await answer.json().catch(() => ({}));
  } catch {
    say("The service is not answering. Start Hollowmere, then ask for a new code.");
    $("pairing-again").hidden = false;
    return;
  }
  if (!answer.ok || typeof body.code !== "string") {
    if (typeof body.error === "string") sayWith($("pairing-text"), () => (before ? t(before) : "") + body.error);
    else say("The service refused to pair this browser (HTTP {{status}}).", { status: answer.status });
    $("pairing-again").hidden = false;
    return;
  }
  say("Send this from a chat you already have with Hollowmere (hm-tui or a chat app) within a minute:");
  $("pairing-code").textContent = `/pair ${body.code}`;
  const poll = async () => {
    let status;
    try {
      status = await (await fetch(`/hm/api/pair/status?sid=${encodeURIComponent(body.sid)}`)).json();
    } catch {
      status = { status: "pending" };
    }
    if (status.status === "verified" && typeof status.token === "string") {
      sessionStorage.setItem(TOKEN_KEY, status.token);
      connect();
    } else if (status.status === "expired") {
      say("The code expired before it was sent.");
      $("pairing-code").textContent = "";
      $("pairing-again").hidden = false;
    } else {
      pairing.timer = setTimeout(poll, PAIR_POLL_MS);
    }
  };
  pairing.timer = setTimeout(poll, PAIR_POLL_MS);
}

// ---- The composer

function wireComposer() {
  const text = $("text");
  $("send").disabled = true;
  $("composer").addEventListener("submit", (event) => {
    event.preventDefault();
    const message = text.value.trim();
    if (!message) return;
    const profileId = $("profile").value || "direct";
    const agent = $("agent").value || undefined;
    if (!send({ type: "message", text: message, agent, profileId })) return;
    link.sentAgent = agent ?? null;
    link.sentProfile = profileId;
    transcript.agentEntry = null;
    addEntry("user", message);
    text.value = "";
  });
  text.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      $("composer").requestSubmit();
    }
  });
  $("stop").addEventListener("click", () => {
    if (send({ type: "cancel" })) turn.stopping = true;
  });
  $("pairing-again").addEventListener("click", () => startPairing());
}

const stored = storedLocale();
setLocale(stored ?? localeOf(browserLanguages()));
wireComposer();
takeToken();
connect();
