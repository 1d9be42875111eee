import { Paperclip, RefreshCw, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type DragEvent, type KeyboardEvent, type ReactNode } from "react";
import { Logo } from "../lib/brand";
import { commands } from "../lib/commands";
import { errorText } from "../lib/errorText";
import { useI18n } from "../lib/i18n";
import { list } from "../lib/json";
import { HTTP_BASE, serviceRequest } from "../lib/service";
import type { AgentInfo, Preferences, ProfileSummary } from "../remote/model";
import { Badge, Button } from "../ui/controls";
import { Toggle } from "../ui/Toggle";
import { useCopied } from "../ui/useCopied";
import {
  admitFiles,
  agentLabel,
  agentWorkspace,
  apiOf,
  APIS,
  attachmentId,
  DEFAULT_MESSAGE,
  exposableAgents,
  formatSize,
  maskKey,
  modelIds,
  requestBody,
  resultText,
  routePath,
  routesFor,
  type ApiId,
  type Attachment,
  type Note,
  type Route,
} from "./model";

type Lists = { agents: AgentInfo[]; profiles: ProfileSummary[]; preferences: Preferences; defaultWorkspace: string };
type Models = { state: "loading" } | { state: "off" } | { state: "failed"; reason: string } | { state: "loaded"; ids: string[] };

// The models are asked again while the service has not taken the switch up
// yet (it is not answering, or still answers that the API is off), at most
// this many times a second apart; any other answer is final.
const MODEL_TRIES = 20;
const MODEL_RETRY_MS = 1_000;
type Result = { status: number; text: string };


function CopyValue({ value, shown, testId }: { value: string; shown?: ReactNode; testId?: string }) {
  const { t } = useI18n();
  const [copied, copy] = useCopied();
  return (
    <button
      type="button"
      data-testid={testId}
      onClick={() => void copy("value", value)?.catch((error: unknown) => console.error("[desktop-ui] copy failed:", error))}
      className="max-w-full truncate rounded border border-neutral-200 bg-neutral-50 px-2 py-0.5 text-left font-mono text-xs hover:bg-neutral-100"
    >
      {copied ? t("Copied") : (shown ?? value)}
    </button>
  );
}

function Field({ label, children, hint }: { label: string; children: ReactNode; hint?: string }) {
  const { t } = useI18n();
  return (
    <div className="grid grid-cols-[7rem_1fr] items-start gap-3 py-1.5 text-sm">
      <div className="pt-0.5 text-neutral-500">{t(label)}</div>
      <div className="min-w-0">
        {children}
        {hint && <div className="mt-0.5 text-xs text-neutral-400">{t(hint)}</div>}
      </div>
    </div>
  );
}

function readDataUrl(file: File): Promise<string> {
  return new Promise((done, fail) => {
    const reader = new FileReader();
    reader.onload = () => done(String(reader.result));
    reader.onerror = () => fail(reader.error ?? new Error("read failed"));
    reader.readAsDataURL(file);
  });
}

function Workbench({ route, serviceOn }: { route: Route; serviceOn: boolean }) {
  const { t } = useI18n();
  const [api, setApi] = useState<ApiId>("openai-responses");
  const [message, setMessage] = useState(DEFAULT_MESSAGE);
  const [model, setModel] = useState("");
  const [files, setFiles] = useState<Attachment[]>([]);
  const [reading, setReading] = useState(0);
  // The sizes of the files still being read: they count toward the bound.
  const inFlight = useRef<{ size: number }[]>([]);
  const resultView = useRef<HTMLDivElement>(null);
  const [notes, setNotes] = useState<Note[]>([]);
  const [result, setResult] = useState<Result | null>(null);
  const [sending, setSending] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [models, setModels] = useState<Models>({ state: "loading" });
  const [key, setKey] = useState<string | null>(null);
  const [keyError, setKeyError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const composing = useRef(false);
  const path = routePath(route);
  const headers = { "x-hollowmere-cwd": route.workspacePath };

  // The page mounts a fresh workbench for each route: API, message, model,
  // attachments and result start over.
  useEffect(() => {
    let alive = true;
    void commands
      .getLocalAgentApiToken()
      .then((answer) => {
        if (alive && answer && typeof answer.token === "string") setKey(answer.token);
      })
      .catch((error: unknown) => console.error("[desktop-ui] get_local_agent_api_token failed:", error));
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => {
    let alive = true;
    if (!serviceOn) {
      setModels({ state: "off" });
      return;
    }
    setModels({ state: "loading" });
    let timer: ReturnType<typeof setTimeout> | undefined;
    const failed = (reason: string) => {
      setModels({ state: "failed", reason });
      setModel(route.agentId);
    };
    const ask = async (tries: number) => {
      let again: string;
      try {
        const response = await serviceRequest(`${path}/models`, { headers: { "x-hollowmere-cwd": route.workspacePath } });
        if (!alive) return;
        if (response.ok) {
          const ids = modelIds(await response.json());
          if (!alive) return;
          if (ids.length === 0) return failed("The service listed no models.");
          setModels({ state: "loaded", ids });
          setModel(ids[0] ?? route.agentId);
          return;
        }
        const reason = resultText("openai-chat", false, await response.text());
        if (!alive) return;
        if (response.status !== 503) return failed(reason);
        again = reason;
      } catch (error) {
        console.error("[desktop-ui] local agent models fetch failed:", error);
        if (!alive) return;
        again = "The service is not answering.";
      }
      if (tries + 1 >= MODEL_TRIES) return failed(again);
      timer = setTimeout(() => void ask(tries + 1), MODEL_RETRY_MS);
    };
    void ask(0);
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [path, route.agentId, route.workspacePath, serviceOn]);

  const addFiles = async (list: File[]) => {
    const { accepted, notes: refused } = admitFiles([...files, ...inFlight.current], list);
    const claimed = accepted.map((file) => ({ size: file.size }));
    inFlight.current = [...inFlight.current, ...claimed];
    setReading((n) => n + accepted.length);
    // Said at once: a later choice of files may finish reading first.
    setNotes(refused);
    let failed = 0;
    const read: Attachment[] = [];
    for (const file of accepted) {
      try {
        const dataUrl = await readDataUrl(file);
        read.push({
          id: attachmentId(file.name, file.size),
          name: file.name || "attachment",
          mimeType: file.type || "application/octet-stream",
          size: file.size,
          dataUrl,
        });
      } catch {
        failed += 1;
      } finally {
        setReading((n) => n - 1);
      }
    }
    inFlight.current = inFlight.current.filter((entry) => !claimed.includes(entry));
    setFiles((current) => [...current, ...read]);
    if (failed > 0) setNotes((current) => [...current, { text: "{{count}} files failed to read.", values: { count: failed } }]);
  };

  const modelsLoaded = models.state === "loaded" || models.state === "failed";
  const canSend =
    serviceOn && !sending && modelsLoaded && reading === 0 && model.trim() !== "" && (message.trim() !== "" || files.length > 0);

  const send = async () => {
    if (!canSend) return;
    setSending(true);
    const chosen = apiOf(api);
    try {
      const response = await serviceRequest(`${path}/${chosen.endpoint}`, {
        method: "POST",
        headers: { ...headers, "content-type": "application/json" },
        body: JSON.stringify(requestBody(api, model.trim(), message, files)),
      });
      const raw = await response.text();
      setResult({ status: response.status, text: resultText(api, response.ok, raw) });
    } catch (error) {
      setResult({ status: 0, text: errorText(error) });
    } finally {
      setSending(false);
    }
  };

  // A result below the fold is brought into view when it comes.
  useEffect(() => {
    if (result) resultView.current?.scrollIntoView({ block: "nearest" });
  }, [result]);

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter" || event.shiftKey || event.metaKey || event.ctrlKey) return;
    if (composing.current || event.nativeEvent.isComposing) return;
    event.preventDefault();
    void send();
  };

  const rotate = async () => {
    setConfirming(false);
    setKeyError(null);
    try {
      const answer = await commands.rotateLocalAgentApiToken();
      const token = typeof answer === "string" ? answer : (answer as { token?: string } | null)?.token;
      if (token) setKey(token);
    } catch (error) {
      setKeyError(errorText(error));
    }
  };

  const onDrop = (event: DragEvent<HTMLDivElement>) => {
    event.preventDefault();
    setDragging(false);
    void addFiles([...event.dataTransfer.files]);
  };

  const chosen = apiOf(api);
  const base = HTTP_BASE + path;
  const modelFallback =
    models.state === "off"
      ? t("Local API service disabled")
      : models.state === "loading"
        ? t("Loading…")
        : models.state === "failed"
          ? // The service's own reasons pass through the table unchanged.
            `${t("Failed to fetch model list")}: ${t(models.reason)} · ${model || route.agentId}`
          : model || route.agentId;

  return (
    <div className="space-y-5" data-testid="workbench">
      <section>
        <h3 className="text-sm font-semibold">{t("Manual configuration")}</h3>
        <div className="mb-2 text-xs text-neutral-500">{t("Click a value to copy.")}</div>
        <Field label="API">
          <div className="flex items-center gap-2">
            <div role="radiogroup" aria-label={t("API")} className="inline-flex rounded-md border border-neutral-300 p-0.5">
              {APIS.map((choice) => (
                <button
                  key={choice.id}
                  type="button"
                  role="radio"
                  aria-checked={api === choice.id}
                  onClick={() => setApi(choice.id)}
                  className={`rounded px-2 py-0.5 text-xs ${api === choice.id ? "bg-neutral-800 text-white" : "text-neutral-700"}`}
                >
                  {t(choice.short)}
                </button>
              ))}
            </div>
            <span className="text-xs text-neutral-500">{t(chosen.long)}</span>
          </div>
        </Field>
        <Field label="Endpoint" hint="This URL changes with the selected API.">
          <CopyValue value={`${base}/${chosen.endpoint}`} testId="endpoint" />
        </Field>
        <Field label="API key" hint="This key stays the same across restarts.">
          <div className="flex flex-wrap items-center gap-2">
            {key !== null && <CopyValue value={key} shown={maskKey(key)} testId="api-key" />}
            {confirming ? (
              <span role="alertdialog" className="flex flex-wrap items-center gap-2 rounded border border-amber-300 bg-amber-50 px-2 py-1 text-xs">
                {t("Generate a new API key? Profiles using the current key stop working until you paste the new one.")}
                <Button onClick={() => void rotate()}>{t("Generate")}</Button>
                <Button variant="ghost" onClick={() => setConfirming(false)}>
                  {t("Cancel")}
                </Button>
              </span>
            ) : (
              <Button onClick={() => setConfirming(true)}>
                <RefreshCw size={13} aria-hidden />
                {t("Generate a new API key")}
              </Button>
            )}
          </div>
          {keyError && (
            <div className="mt-1 text-xs text-red-600">
              {t("Could not generate a new API key.")} {keyError}
            </div>
          )}
        </Field>
        <Field label="Models">
          {models.state === "loaded" ? (
            <div className="flex flex-wrap gap-1" data-testid="models">
              {models.ids.map((id) => (
                <CopyValue key={id} value={id} />
              ))}
            </div>
          ) : (
            <span className="text-xs text-neutral-500" data-testid="models-fallback">
              {modelFallback}
            </span>
          )}
        </Field>
        <Field label="Models API">
          <CopyValue value={`${base}/models`} testId="models-api" />
        </Field>
      </section>

      <section>
        <h3 className="mb-2 text-sm font-semibold">{t("Test message")}</h3>
        <div className="grid gap-3 sm:grid-cols-2">
          <label className="text-sm">
            <span className="mb-1 block text-neutral-500">{t("Model")}</span>
            <input
              className="w-full rounded border border-neutral-300 px-2 py-1"
              list="local-api-models"
              value={model}
              onChange={(event) => setModel(event.target.value)}
            />
            <datalist id="local-api-models">
              {models.state === "loaded" && models.ids.map((id) => <option key={id} value={id} />)}
            </datalist>
          </label>
          <label className="text-sm">
            <span className="mb-1 block text-neutral-500">{t("Workspace")}</span>
            <input className="w-full rounded border border-neutral-200 bg-neutral-50 px-2 py-1" readOnly value={route.workspacePath} />
          </label>
        </div>
        <div
          className={`relative mt-3 rounded border ${dragging ? "border-primary bg-primary/5" : "border-neutral-300"}`}
          onDragOver={(event) => {
            event.preventDefault();
            setDragging(true);
          }}
          onDragLeave={() => setDragging(false)}
          onDrop={onDrop}
        >
          <textarea
            aria-label={t("Message")}
            placeholder={t("Message")}
            className="block h-24 w-full resize-y rounded bg-transparent px-2 py-1 text-sm outline-none"
            value={message}
            onChange={(event) => setMessage(event.target.value)}
            onKeyDown={onKeyDown}
            onCompositionStart={() => {
              composing.current = true;
            }}
            onCompositionEnd={() => {
              composing.current = false;
            }}
          />
          {dragging && (
            <div className="pointer-events-none absolute inset-0 flex items-center justify-center text-sm text-primary">
              {t("Drop files to attach")}
            </div>
          )}
        </div>
        {files.length > 0 && (
          <ul className="mt-2 space-y-1" data-testid="attachments">
            {files.map((file) => (
              <li key={file.id} className="flex items-center gap-2 text-sm">
                <Paperclip size={13} aria-hidden className="text-neutral-400" />
                <span className="truncate">{file.name}</span>
                <span className="text-xs text-neutral-500">{formatSize(file.size)}</span>
                <Button
                  variant="ghost"
                  aria-label={t("Remove attachment")}
                  title={t("Remove attachment")}
                  onClick={() => setFiles((current) => current.filter((f) => f.id !== file.id))}
                >
                  <X size={13} aria-hidden />
                </Button>
              </li>
            ))}
          </ul>
        )}
        {notes.length > 0 && (
          <div className="mt-2 text-xs text-amber-700" data-testid="attachment-notes">
            {notes.map((note) => t(note.text, note.values)).join(" ")}
          </div>
        )}
        <div className="mt-3 flex items-center gap-2">
          <input
            ref={fileInput}
            type="file"
            multiple
            hidden
            data-testid="file-input"
            onChange={(event) => {
              const list = [...(event.target.files ?? [])];
              event.target.value = "";
              void addFiles(list);
            }}
          />
          <Button onClick={() => fileInput.current?.click()}>
            <Paperclip size={13} aria-hidden />
            {t("Attach files")}
          </Button>
          <span className="flex-1" />
          <Button variant="primary" disabled={!canSend} onClick={() => void send()}>
            {sending ? t("Testing…") : t("Send test")}
          </Button>
        </div>
        {result && (
          <div ref={resultView} className="mt-3 rounded border border-neutral-200 p-2" data-testid="result">
            <div
              data-testid="result-status"
              className={`text-xs font-semibold ${result.status >= 200 && result.status < 300 ? "text-emerald-700" : "text-red-600"}`}
            >
              {t("HTTP {{status}}", { status: result.status })}
            </div>
            <pre className="mt-1 text-sm whitespace-pre-wrap break-words" data-testid="result-text">
              {result.text === "" ? t("Empty") : result.text}
            </pre>
          </div>
        )}
      </section>
    </div>
  );
}

export default function LocalApiWorkbench({ refreshCounter }: { refreshCounter: number }) {
  const { t } = useI18n();
  const [lists, setLists] = useState<Lists | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [agentId, setAgentId] = useState<string | null>(null);
  const [routeId, setRouteId] = useState<string | null>(null);
  const [switchError, setSwitchError] = useState<string | null>(null);
  const [reads, setReads] = useState(0);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    let current = true;
    void (async () => {
      try {
        const [agentsAnswer, profilesAnswer, preferences, document] = await Promise.all([
          commands.listAgents(),
          commands.profilesList(),
          commands.launcherGetPreferences(),
          commands.getSettings().catch(() => null),
        ]);
        if (!current) return;
        const workspace = document?.default_workspace;
        setLists({
          agents: list<AgentInfo>(agentsAnswer),
          profiles: list<ProfileSummary>(profilesAnswer),
          preferences: preferences as Preferences,
          defaultWorkspace: typeof workspace === "string" ? workspace : "",
        });
        setError(null);
      } catch (failure) {
        if (current) setError(errorText(failure));
      }
    })();
    return () => {
      current = false;
    };
  }, [refreshCounter, reads]);

  const reread = useCallback(() => setReads((n) => n + 1), []);
  const setPreferences = (change: (preferences: Preferences) => Preferences) =>
    setLists((current) => (current ? { ...current, preferences: change(current.preferences) } : current));

  const shown = lists ? exposableAgents(lists.agents, lists.preferences) : [];
  const preferences = lists?.preferences ?? null;
  const current =
    shown.find((agent) => agent.id === agentId) ??
    shown.find((agent) => agent.id === preferences?.selectedAgent) ??
    shown[0];
  const label = current ? agentLabel(current.id, lists?.agents ?? []) : "";
  const routes =
    current && lists
      ? routesFor(
          current.id,
          label,
          agentWorkspace(preferences, current.id, lists.defaultWorkspace),
          lists.profiles,
          preferences,
        )
      : [];
  const route = routes.find((r) => r.id === routeId) ?? routes[0];

  if (error) return <div className="p-6 text-sm text-red-600">{error}</div>;
  if (!lists) return <div className="p-6 text-sm text-neutral-500">{t("Loading…")}</div>;

  const serviceOn = preferences?.localAgentApiEnabled === true;
  const exposed = preferences?.localAgentApiAgents ?? [];
  const agentOn = current ? exposed.includes(current.id) : false;

  const toggleService = async (on: boolean) => {
    const before = serviceOn;
    setSwitchError(null);
    setPreferences((p) => ({ ...p, localAgentApiEnabled: on }));
    try {
      await commands.launcherSetLocalAgentApiEnabled(on);
      reread();
    } catch (failure) {
      if (!alive.current) return;
      setPreferences((p) => ({ ...p, localAgentApiEnabled: before }));
      setSwitchError(errorText(failure));
    }
  };

  const toggleAgent = async (on: boolean) => {
    if (!current) return;
    const before = exposed;
    setSwitchError(null);
    setPreferences((p) => ({
      ...p,
      localAgentApiAgents: on ? [...before.filter((id) => id !== current.id), current.id] : before.filter((id) => id !== current.id),
    }));
    try {
      await commands.launcherSetLocalAgentApiAgent(current.id, on);
      reread();
    } catch (failure) {
      if (!alive.current) return;
      setPreferences((p) => ({ ...p, localAgentApiAgents: before }));
      setSwitchError(errorText(failure));
    }
  };

  return (
    <div className="flex h-full flex-col">
      <div className="flex items-center gap-3 border-b border-neutral-200 px-6 py-3">
        <div>
          <div className="flex items-center gap-2">
            <h1 className="text-lg font-semibold">{t("Local API service")}</h1>
            <Badge className={serviceOn ? "border-emerald-300 text-emerald-700" : ""}>
              <span data-testid="service-state">{serviceOn ? t("Running") : t("Stopped")}</span>
            </Badge>
          </div>
          <div className="text-sm text-neutral-500">{t("Expose local agents as OpenAI / Anthropic compatible APIs.")}</div>
        </div>
        <span className="flex-1" />
        <span className="text-sm text-neutral-600">{serviceOn ? t("Service enabled") : t("Service disabled")}</span>
        <Toggle checked={serviceOn} label={t("Toggle local API service")} onChange={(on) => void toggleService(on)} />
      </div>
      {switchError && (
        <div role="alert" className="bg-red-50 px-6 py-1.5 text-sm text-red-700">
          {switchError}
        </div>
      )}
      {shown.length === 0 || !current || !route ? (
        <div className="p-6 text-sm text-neutral-500">{t("No local API agents enabled")}</div>
      ) : (
        <div
          data-testid="local-api-body"
          aria-disabled={!serviceOn}
          inert={!serviceOn}
          className={`flex min-h-0 flex-1 ${serviceOn ? "" : "pointer-events-none opacity-50"}`}
        >
          <aside className="w-72 shrink-0 overflow-auto border-r border-neutral-200 p-4">
            <div className="mb-3 flex items-center gap-2">
              <Logo kind="cli" id={current.id} />
              <span className="font-medium">{label}</span>
            </div>
            <div className="mb-3 flex items-center gap-2 text-sm">
              <Toggle
                checked={agentOn}
                disabled={!serviceOn}
                label={t("Toggle API access for this agent")}
                onChange={(on) => void toggleAgent(on)}
              />
              <span>{agentOn ? t("Agent API enabled") : t("Agent API disabled")}</span>
            </div>
            <div className="mb-4 flex flex-wrap gap-1">
              {shown.map((agent) => (
                <button
                  key={agent.id}
                  type="button"
                  aria-pressed={agent.id === current.id}
                  onClick={() => {
                    setAgentId(agent.id);
                    setRouteId(null);
                  }}
                  className={`rounded-full border px-2 py-0.5 text-xs ${agent.id === current.id ? "border-neutral-800 bg-neutral-800 text-white" : "border-neutral-300"}`}
                >
                  {agentLabel(agent.id, lists.agents)}
                </button>
              ))}
            </div>
            <h2 className="mb-1 text-xs font-semibold uppercase tracking-wide text-neutral-500">{t("Routes")}</h2>
            <ul>
              {routes.map((r) => (
                <li key={r.id}>
                  <button
                    type="button"
                    data-testid="route"
                    data-route={r.id}
                    onClick={() => setRouteId(r.id)}
                    className={`flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left ${r.id === route.id ? "bg-neutral-100" : "hover:bg-neutral-50"}`}
                  >
                    <Logo kind={r.profileId === "direct" ? "cli" : "provider"} id={r.profileId === "direct" ? r.agentId : r.profileId} size={16} />
                    <span className="min-w-0">
                      <span className="block truncate text-sm">{r.profileId === "direct" ? t("Direct") : r.profileLabel}</span>
                      <span className="block truncate font-mono text-xs text-neutral-500">
                        {routePath(r).replace(/^\/local-agent/, "")}
                      </span>
                    </span>
                  </button>
                </li>
              ))}
            </ul>
          </aside>
          <main className="min-w-0 flex-1 overflow-auto p-6">
            <div className="mb-4 flex items-center gap-3">
              <Logo kind={route.profileId === "direct" ? "cli" : "provider"} id={route.profileId === "direct" ? route.agentId : route.profileId} size={28} />
              <div className="min-w-0">
                <div className="flex items-center gap-2">
                  <h2 className="text-base font-semibold">{route.profileId === "direct" ? t("Direct") : route.profileLabel}</h2>
                  {route.profileId === "direct" && <Badge>{t("Default")}</Badge>}
                </div>
                <div className="text-xs text-neutral-500">
                  {route.profileId === "direct" ? t(route.providerLine) : route.providerLine}
                </div>
              </div>
              <span className="flex-1" />
              <Badge>{serviceOn ? t("Bridge enabled") : t("Bridge disabled")}</Badge>
            </div>
            <Workbench key={route.id} route={route} serviceOn={serviceOn} />
          </main>
        </div>
      )}
    </div>
  );
}
