// The browser dashboard's chat with the service's agents over its chat
// socket. The credential is the service token: the tray's "Open Dashboard"
// hands it over in the address (taken out of the address bar at once and kept
// for this tab only), a browser without it pairs with a code the owner sends
// from a chat they already have. Everything the service or an agent says is
// drawn as text, never as markup, and what is kept of it is bounded.

const TOKEN_KEY = "hollowmere.token";
const CHAT_KEY = "hollowmere.chatId";
// A chat that runs for days must not grow the page without end.
const MAX_ENTRIES = 500;
const MAX_ENTRY_CHARS = 200_000;
const MAX_FRAME_CHARS = 4_000_000;
const PAIR_POLL_MS = 2_000;
const RETRY_FIRST_MS = 3_000;
const RETRY_LAST_MS = 30_000;
const CONFIG_WAIT_MS = 15_000;

const $ = (id) => document.getElementById(id);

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

function setConnection(text, state) {
  const el = $("connection");
  el.textContent = text;
  el.dataset.state = state;
}

// ---- Transcript

const transcript = { agentEntry: null };

function trimmed(text) {
  return text.length > MAX_ENTRY_CHARS ? text.slice(0, MAX_ENTRY_CHARS) + " …" : text;
}

function addEntry(kind, text) {
  const list = $("transcript");
  const item = document.createElement("li");
  item.className = kind;
  item.textContent = trimmed(text);
  list.append(item);
  while (list.childElementCount > MAX_ENTRIES) list.firstElementChild.remove();
  item.scrollIntoView({ block: "end" });
  return item;
}

// A long answer comes in thousands of chunks: each is added as it is, and
// past the bound the rest is dropped once, not copied again and again.
const kept = new WeakMap();

function appendAgentText(text) {
  const entry = transcript.agentEntry;
  if (!entry || !entry.isConnected) {
    transcript.agentEntry = addEntry("agent", text);
    kept.set(transcript.agentEntry, Math.min(text.length, MAX_ENTRY_CHARS));
    return;
  }
  const length = kept.get(entry) ?? 0;
  if (length >= MAX_ENTRY_CHARS) return;
  const room = MAX_ENTRY_CHARS - length;
  entry.append(text.length > room ? text.slice(0, room) + " …" : text);
  kept.set(entry, length + Math.min(text.length, room));
  entry.scrollIntoView({ block: "end" });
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
    const howFar = `${i.elapsed_seconds} s` + (i.text ? ` · ${i.text}` : "");
    setWorking(`Installing ${i.package} for ${i.agent} (${howFar})`);
  } else {
    setWorking(turn.active ? "Working…" : null);
  }
  $("stop").hidden = !turn.active;
}

function permissionEntry(frame) {
  const request = frame.request ?? {};
  const title = request.toolCall?.title ?? request.tool ?? "a tool";
  const item = addEntry("permission", `The agent asks to use ${title}.`);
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
    const wanted = kept || frame.default_agent;
    if ([...select.options].some((o) => o.value === wanted)) select.value = wanted;
    loadProfiles();
  },
  acp_notification(frame) {
    const update = frame.payload?.update;
    if (update?.sessionUpdate === "agent_message_chunk") appendAgentText(textOf(update.content));
    // A tool's run parts the agent's text before it from the text after it.
    if (update?.sessionUpdate === "tool_call") {
      transcript.agentEntry = null;
      addEntry("tool", String(update.title || update.kind || "A tool runs"));
    }
  },
  agent_install(frame) {
    const what = `${frame.package} for ${frame.agent}`;
    if (frame.state === "running") {
      turn.install = frame;
    } else {
      turn.install = null;
      if (frame.state === "installed") addEntry("notice", `Installed ${what} in ${frame.elapsed_seconds} s.`);
      else addEntry("error", `Installing ${what} failed after ${frame.elapsed_seconds} s.`);
    }
    showTurnState();
  },
  // The service marks a failure with a cross (U+274C), a glyph that common
  // Linux fonts lack: the entry's own style says it instead.
  system_text(frame) {
    if (typeof frame.text !== "string" || !frame.text) return;
    transcript.agentEntry = null;
    if (frame.text.startsWith("❌")) addEntry("error", frame.text.slice(1).trimStart());
    else addEntry("notice", frame.text);
  },
  error(frame) {
    addEntry("error", `Error: ${frame.error}`);
  },
  // The service ends a cancelled turn without a word of its own.
  turn_status(frame) {
    const ended = turn.active && !frame.active;
    turn.active = Boolean(frame.active);
    if (turn.active) transcript.agentEntry = null;
    else turn.install = null;
    if (ended && turn.stopping) addEntry("notice", "Stopped.");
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
  const kept = select.value;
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

const link = { socket: null, configured: false, retryMs: RETRY_FIRST_MS, timer: null };

function send(frame) {
  if (!link.socket || link.socket.readyState !== WebSocket.OPEN) {
    addEntry("error", "Not sent: the dashboard is not connected to the service.");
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
  setConnection("Connecting…", "connecting");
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
      setConnection("Connected", "connected");
      $("send").disabled = false;
    }
    handlers[frame.kind]?.(frame);
  });
  socket.addEventListener("close", () => {
    clearTimeout(silent);
    if (link.socket !== socket) return;
    link.socket = null;
    $("send").disabled = true;
    if (turn.active || turn.install) {
      turn.active = false;
      turn.install = null;
      showTurnState();
      addEntry("notice", "The connection to the service was lost during the turn; its end may be missed.");
    }
    // A socket refused before its first frame says nothing of why: the
    // service is asked whether it still takes this token.
    if (!link.configured) return checkToken(token);
    retryLater("The connection to the service was lost");
  });
}

function retryLater(why) {
  const seconds = Math.round(link.retryMs / 1000);
  setConnection(`${why}; trying again in ${seconds} s.`, "down");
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
  retryLater(status < 400 ? "The chat did not answer" : `The service refused the chat (HTTP ${status})`);
}

// ---- Pairing

const pairing = { timer: null };

async function startPairing(before = "") {
  clearTimeout(pairing.timer);
  setConnection("Not paired", "down");
  $("chat").hidden = true;
  $("pairing").hidden = false;
  $("pairing-again").hidden = true;
  $("pairing-code").textContent = "";
  const say = (text) => ($("pairing-text").textContent = before + text);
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
    say(body.error ?? `The service refused to pair this browser (HTTP ${answer.status}).`);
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
    if (!send({ type: "message", text: message, agent: $("agent").value || undefined, profileId })) return;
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

wireComposer();
takeToken();
connect();
