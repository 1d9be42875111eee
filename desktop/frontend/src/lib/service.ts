import { invoke } from "./bridge";

// The local service the desktop program runs.
export const SERVICE_PORT = 12358;
export const SERVICE_ORIGIN = `http://127.0.0.1:${SERVICE_PORT}`;
export const HTTP_BASE = `${SERVICE_ORIGIN}/hm`;
export const SOCKET_BASE = `ws://127.0.0.1:${SERVICE_PORT}/hm`;

let cachedToken: string | undefined;
let cachedBridgeToken: string | undefined;
let pendingToken: Promise<string | undefined> | undefined;
const renewals = new Set<() => void>();

// Called whenever a read of the auth file finds other tokens than the last
// one did (the service restarted); the returned function unsubscribes.
export function onTokensRenewed(callback: () => void): () => void {
  renewals.add(callback);
  return () => renewals.delete(callback);
}

async function askAuthToken(): Promise<string | undefined> {
  try {
    const answer = await invoke<{ token?: unknown; bridge_token?: unknown } | null>("get_auth_token");
    const token = answer && typeof answer.token === "string" ? answer.token : "";
    if (token !== "") {
      const bridge = typeof answer?.bridge_token === "string" && answer.bridge_token !== "" ? answer.bridge_token : undefined;
      const renewed = (cachedToken !== undefined && cachedToken !== token) || bridge !== cachedBridgeToken;
      cachedToken = token;
      cachedBridgeToken = bridge;
      if (renewed) for (const callback of [...renewals]) callback();
      return token;
    }
  } catch (error) {
    console.error("[desktop-ui] get_auth_token failed:", error);
  }
  return undefined;
}

// Lists that find the token stale at the same moment share one question.
export function fetchAuthToken(): Promise<string | undefined> {
  pendingToken ??= askAuthToken().finally(() => {
    pendingToken = undefined;
  });
  return pendingToken;
}

export async function currentToken(): Promise<string | undefined> {
  return cachedToken ?? fetchAuthToken();
}

// The bridge key as the last read of the auth file found it, if any: what a
// view shows while it reads the key afresh, rather than an empty one.
export function knownBridgeToken(): string | undefined {
  return cachedBridgeToken;
}

// The key of the local-API bridge routes, read afresh from the auth file.
export async function bridgeToken(): Promise<string | undefined> {
  await fetchAuthToken();
  return cachedBridgeToken;
}

function withBearer(options: RequestInit, token: string | undefined): RequestInit {
  const headers = new Headers(options.headers);
  if (token) headers.set("Authorization", `Bearer ${token}`);
  return { ...options, headers };
}

// One fresh token and one repeat after a 401; whatever answers last is the
// caller's to judge.
export async function serviceRequest(path: string, options: RequestInit = {}): Promise<Response> {
  const token = await currentToken();
  const response = await fetch(HTTP_BASE + path, withBearer(options, token));
  if (response.status !== 401) return response;
  // A request that was already under way when another one renewed the token
  // repeats with the renewed one.
  let fresh = cachedToken !== undefined && cachedToken !== token ? cachedToken : undefined;
  if (fresh === undefined) {
    if (cachedToken === token) cachedToken = undefined;
    fresh = await fetchAuthToken();
  }
  if (!fresh) return response;
  return fetch(HTTP_BASE + path, withBearer(options, fresh));
}

// A request whose answer only says whether it was done; a refusal throws.
export async function serviceAction(path: string, method: string): Promise<void> {
  const response = await serviceRequest(path, { method });
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
}

function appendToken(url: string, token: string | undefined): string {
  if (!token) return url;
  return `${url}${url.includes("?") ? "&" : "?"}token=${encodeURIComponent(token)}`;
}

export async function socketUrl(path: string): Promise<string> {
  return appendToken(SOCKET_BASE + path, await currentToken());
}

export async function urlWithToken(url: string): Promise<string> {
  return appendToken(url, await currentToken());
}

export async function openExternal(url: string): Promise<void> {
  try {
    await invoke("open_external_url", { url });
  } catch (error) {
    console.error("[desktop-ui] open_external_url failed, falling back:", error);
    // Only web addresses leave through a new browsing context.
    if (/^https?:\/\//i.test(url)) window.open(url, "_blank", "noopener,noreferrer");
  }
}

export async function openExternalWithToken(url: string): Promise<void> {
  await openExternal(await urlWithToken(url));
}
