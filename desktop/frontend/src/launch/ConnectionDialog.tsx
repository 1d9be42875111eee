import { Switch } from "radix-ui";
import { Plus, Trash2 } from "lucide-react";
import { lazy, Suspense, useEffect, useState } from "react";
import { commands } from "../lib/commands";
import { errorText } from "../lib/errorText";
import { useI18n, type Translate } from "../lib/i18n";
import { Logo } from "../lib/brand";
import { bridgeToken, knownBridgeToken, onTokensRenewed } from "../lib/service";
import { Badge, Button } from "../ui/controls";
import { useCopied } from "../ui/useCopied";
import {
  bridgeBaseUrl,
  contextText,
  defaultHeaders,
  headersFromRows,
  manualGuide,
  manualModel,
  resolveWorking,
  savedModelList,
  savedPreference,
  switched,
  withEntry,
  withTarget,
  workingCopy,
  type HeaderRow,
  type WorkingPreference,
} from "./connections";
import {
  CONNECTION_AGENTS,
  KIND_LABELS,
  isApiKind,
  longLabel,
  shortLabel,
  type ApiKind,
  type BridgeModel,
  type ClientKindState,
  type ModelOption,
  type ProfileConnections,
  type ProfileSummary,
} from "./launchModel";
import { ErrorLine, LaunchDialog, TextInput } from "./ui";

const BridgeRecorder = lazy(() => import("./BridgeRecorder").then((m) => ({ default: m.BridgeRecorder })));

const WARNINGS: Record<string, string> = {
  claude: "If Claude login overrides this profile, run claude auth logout first.",
  codex: "If Codex login overrides this profile, run codex logout first.",
  gemini: "If Gemini uses OAuth, run /auth and choose Gemini API key first.",
};
const STATUS_TEXT = { via_bridge: "Via API bridge", native: "Native", unsupported: "Unsupported" } as const;

export function ConnectionDialog({
  profile,
  agentId,
  connections,
  onClose,
  onSaved,
}: {
  profile: ProfileSummary;
  agentId: string;
  connections: ProfileConnections | undefined;
  onClose: () => void;
  onSaved: () => Promise<void>;
}) {
  const { t } = useI18n();
  const [all, setAll] = useState(() => workingCopy(profile, connections));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [editor, setEditor] = useState<{ kind: "headers" | "models"; clientKind: ApiKind } | null>(null);
  const [guideFor, setGuideFor] = useState<ApiKind | null>(null);
  const [recording, setRecording] = useState(false);
  const agent = CONNECTION_AGENTS[agentId]!;
  const working = all[agentId]!;
  const setWorking = (next: WorkingPreference) => setAll({ ...all, [agentId]: next });
  const resolution = resolveWorking(profile, working, agentId);
  const state = resolution.selected;
  const provider = profile.providerLabel ?? profile.provider ?? "";
  const bridgedStates = resolution.states.filter((s) => s.bridgeEnabled && s.targetApiType);
  const editedState = editor ? resolution.states.find((s) => s.apiType === editor.clientKind) : undefined;
  const guideState = guideFor ? resolution.states.find((s) => s.apiType === guideFor) : undefined;

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      await commands.launcherSetProfileConnection(profile.id, agentId, savedPreference(working));
      await onSaved();
      onClose();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSaving(false);
    }
  };

  const selectedRoute = !state
    ? t("Unsupported")
    : state.status === "native"
      ? `${provider} · ${longLabel(state.apiType)}`
      : state.status === "via_bridge" && state.targetApiType
        ? `${longLabel(state.apiType)} -> ${provider} ${shortLabel(state.targetApiType)}`
        : t("Unsupported");
  return (
    <>
      <LaunchDialog
        wide
        title={t("{{label}} Connections", { label: profile.label })}
        description={t("Choose how coding agents connect through this profile.")}
        onClose={onClose}
        footer={
          <div className="flex items-center justify-between gap-2">
            <div>{bridgedStates.length > 0 && <Button onClick={() => setRecording(true)}>{t("Record")}</Button>}</div>
            <div className="flex gap-2">
              <Button onClick={onClose}>{t("Cancel")}</Button>
              <Button variant="primary" disabled={saving} onClick={() => void save()}>
                {saving ? t("Saving…") : t("Save")}
              </Button>
            </div>
          </div>
        }
      >
        <div className="flex flex-col gap-3" data-connection-agent={agentId}>
          <ErrorLine text={error} />
          <div className="flex flex-col gap-2 rounded-md border border-neutral-200 p-3">
            <div className="flex items-center gap-2">
              <Logo kind="cli" id={agentId} size={18} />
              <span className="font-medium">{agent.label}</span>
              <span className="ml-auto" data-status>
                <Badge>{t(STATUS_TEXT[resolution.status])}</Badge>
              </span>
            </div>
            {WARNINGS[agentId] && resolution.status !== "unsupported" && (
              <p className="rounded bg-amber-50 px-2 py-1 text-xs text-amber-800">{t(WARNINGS[agentId])}</p>
            )}
            {state && <p className="text-xs">{t("Client API: {{protocol}}", { protocol: longLabel(state.apiType) })}</p>}
            <p className="text-xs" data-selected-route>
              {t("Selected route")}: {selectedRoute}
            </p>
            {agent.clientKinds.length > 1 && (
              <label className="flex items-center gap-2 text-xs">
                {t("Client API")}
                <select
                  className="rounded border border-neutral-300 px-1"
                  value={working.selectedApiType}
                  onChange={(e) => isApiKind(e.target.value) && setWorking({ ...working, selectedApiType: e.target.value })}
                >
                  {agent.clientKinds.map((kind) => (
                    <option key={kind} value={kind}>
                      {KIND_LABELS[kind].long}
                    </option>
                  ))}
                </select>
              </label>
            )}
            {state && (
              <label className="flex items-center gap-2 text-sm">
                <Switch.Root
                  aria-label={t("Enable API bridge")}
                  checked={state.bridgeEnabled}
                  disabled={resolution.targetOptions.length === 0}
                  onCheckedChange={(on) => setWorking(switched(working, profile, state, resolution.targetOptions, on))}
                  className="relative h-5 w-9 rounded-full bg-neutral-300 disabled:opacity-50 data-[state=checked]:bg-green-600"
                >
                  <Switch.Thumb className="block h-4 w-4 translate-x-0.5 rounded-full bg-white transition-transform data-[state=checked]:translate-x-[18px]" />
                </Switch.Root>
                {t("Enable API bridge")}
              </label>
            )}
          </div>
          {bridgedStates.map((bridged) => (
            <BridgedKind
              key={bridged.apiType}
              profile={profile}
              agentId={agentId}
              state={bridged}
              working={working}
              provider={provider}
              onTarget={(target) => setWorking(withTarget(working, profile, bridged.apiType, target))}
              onEdit={(kind) => setEditor({ kind, clientKind: bridged.apiType })}
              onGuide={() => setGuideFor(bridged.apiType)}
            />
          ))}
        </div>
      </LaunchDialog>
      {editor?.kind === "headers" && editedState?.targetApiType && (
        <HeadersEditor
          agentLabel={agent.label}
          state={editedState}
          defaults={defaultHeaders(profile, editedState.targetApiType)}
          added={working.bridge[editedState.apiType]?.headers ?? {}}
          onClose={() => setEditor(null)}
          onSave={(headers) => {
            setWorking(withEntry(working, editedState.apiType, { headers }));
            setEditor(null);
          }}
        />
      )}
      {editor?.kind === "models" && editedState?.targetApiType && (
        <ModelListEditor
          agentLabel={agent.label}
          provider={provider}
          state={editedState}
          options={profile.apiTypeModelOptions?.[editedState.targetApiType] ?? []}
          onClose={() => setEditor(null)}
          onSave={(models) => {
            setWorking(withEntry(working, editedState.apiType, { models }));
            setEditor(null);
          }}
        />
      )}
      {guideState?.targetApiType && (
        <GuideDialog profile={profile} agentId={agentId} state={guideState} onClose={() => setGuideFor(null)} />
      )}
      {recording && (
        <Suspense fallback={null}>
          <BridgeRecorder onClose={() => setRecording(false)} />
        </Suspense>
      )}
    </>
  );
}

function modelDescription(t: Translate, model: BridgeModel, options: ModelOption[]): string {
  const option = findOption(options, model.upstreamModel);
  if (!option) {
    const inputs = inputsOf(model.capabilities);
    return `${t("Custom model metadata")} · ${t("Input: {{inputs}}", { inputs: inputs.map((i) => t(i)).join(", ") })}`;
  }
  const context = contextText(option.context_window);
  const head = context ? t("{{count}} context", { count: context }) : t("Context unknown");
  return `${head} · ${t("Input: {{inputs}}", { inputs: inputsOf(option.capabilities).map((i) => t(i)).join(", ") })}`;
}
function inputsOf(capabilities: unknown): string[] {
  const flags = new Set<string>();
  if (Array.isArray(capabilities)) for (const c of capabilities) if (typeof c === "string") flags.add(c);
  if (capabilities && typeof capabilities === "object" && !Array.isArray(capabilities))
    for (const [k, v] of Object.entries(capabilities)) if (v === true) flags.add(k);
  const out = ["text"];
  if (flags.has("image_input") || flags.has("images") || flags.has("vision")) out.push("images");
  if (flags.has("file_input") || flags.has("files")) out.push("files");
  if (flags.has("web_search")) out.push("web search");
  return out;
}
function findOption(options: ModelOption[], id: string): ModelOption | undefined {
  const wanted = id.trim();
  if (!wanted) return undefined;
  return options.find((o) => o.id === wanted || (o.aliases ?? []).includes(wanted));
}

function BridgedKind({
  profile,
  agentId,
  state,
  working,
  provider,
  onTarget,
  onEdit,
  onGuide,
}: {
  profile: ProfileSummary;
  agentId: string;
  state: ClientKindState;
  working: WorkingPreference;
  provider: string;
  onTarget: (target: ApiKind) => void;
  onEdit: (kind: "headers" | "models") => void;
  onGuide: () => void;
}) {
  const { t } = useI18n();
  const target = state.targetApiType!;
  const added = Object.keys(working.bridge[state.apiType]?.headers ?? {}).length;
  const total = Object.keys(defaultHeaders(profile, target)).length + added;
  const models = state.models.filter((m) => m.upstreamModel);
  const first = state.models[0];
  const options = profile.apiTypeModelOptions?.[target] ?? [];
  const modelSummary =
    models.length === 0
      ? t("{{count}} models", { count: 0 })
      : `${first!.fakeModelId || first!.upstreamModel}${models.length > 1 ? ` ${t("+{{count}} more", { count: models.length - 1 })}` : ""} · ${modelDescription(t, first!, options)}`;
  let route = `${longLabel(state.apiType)} -> ${t("API bridge")} -> ${provider} ${shortLabel(target)}`;
  route += ` · ${models.length === 1 ? models[0]!.upstreamModel : t("{{count}} models", { count: models.length })}`;
  if (state.fakeModelId) route += ` ${t("as")} ${state.fakeModelId}`;
  const model = manualModel(profile, state);
  return (
    <div className="flex flex-col gap-2 rounded-md border border-neutral-200 p-3" data-bridged={state.apiType}>
      <label className="flex items-center gap-2 text-xs">
        {t("Target API")}
        <select
          aria-label={t("Target API")}
          className="rounded border border-neutral-300 px-1"
          value={target}
          onChange={(e) => isApiKind(e.target.value) && onTarget(e.target.value)}
        >
          {state.targetOptions.map((kind) => (
            <option key={kind} value={kind}>
              {provider} · {KIND_LABELS[kind].long}
            </option>
          ))}
        </select>
      </label>
      <div className="flex flex-wrap items-center gap-2 text-xs">
        <Button onClick={() => onEdit("headers")} data-headers-button>
          {t("Headers")} {total}
          {added > 0 ? ` · +${added}` : ""}
        </Button>
        <Button onClick={() => onEdit("models")} data-models-button>
          {t("Model list")}
        </Button>
        <span data-model-summary>{modelSummary}</span>
      </div>
      <p className="font-mono text-xs" data-route-line>
        {route}
      </p>
      {model && <ManualSetup profile={profile} agentId={agentId} state={state} model={model} onGuide={onGuide} />}
    </div>
  );
}

// The bridge key, read again whenever the page finds the tokens renewed. A
// key read before is shown meanwhile: a guide opened from the manual set-up
// would otherwise show its snippet with an empty key until its own read.
function useBridgeKey(): string | null {
  const [key, setKey] = useState<string | null>(() => knownBridgeToken() ?? null);
  useEffect(() => {
    let live = true;
    const read = () =>
      void bridgeToken().then(
        (token) => live && setKey(token ?? null),
        () => live && setKey(null),
      );
    read();
    const stop = onTokensRenewed(read);
    return () => {
      live = false;
      stop();
    };
  }, []);
  return key;
}

function ManualSetup({
  profile,
  agentId,
  state,
  model,
  onGuide,
}: {
  profile: ProfileSummary;
  agentId: string;
  state: ClientKindState;
  model: string;
  onGuide: () => void;
}) {
  const { t } = useI18n();
  const key = useBridgeKey();
  const [copied, copy] = useCopied();
  const baseUrl = bridgeBaseUrl(profile.id, agentId, state.apiType, state.targetApiType!);
  const rows: [string, string, string][] = [
    ["base", t("Base URL"), baseUrl],
    ["model", t("Model"), model],
    ["key", t("API key"), key ?? ""],
  ];
  return (
    <div className="flex flex-col gap-1 rounded bg-neutral-50 p-2 text-xs" data-manual-setup>
      <div className="flex items-center justify-between">
        <span className="font-medium">{t("Manual setup")}</span>
        <Button onClick={onGuide}>{t("Setup guide")}</Button>
      </div>
      <span className="text-neutral-500">{t("Click a value to copy.")}</span>
      {rows.map(([id, label, value]) => (
        <div key={id} className="flex items-center gap-2">
          <span className="w-20 shrink-0 text-neutral-600">{label}</span>
          <button
            type="button"
            data-manual={id}
            disabled={!value}
            onClick={() => void copy(id, value)}
            className="min-w-0 flex-1 truncate rounded border border-neutral-200 bg-white px-1 text-left font-mono hover:bg-neutral-100"
          >
            {value || t("Unavailable")}
          </button>
          {copied === id && <span className="text-green-700">{t("Copied")}</span>}
        </div>
      ))}
      <span className="text-neutral-500">{t("This key changes when services restart.")}</span>
    </div>
  );
}

function GuideDialog({
  profile,
  agentId,
  state,
  onClose,
}: {
  profile: ProfileSummary;
  agentId: string;
  state: ClientKindState;
  onClose: () => void;
}) {
  const { t } = useI18n();
  const key = useBridgeKey();
  const [copied, copy] = useCopied();
  const guide = manualGuide({
    profileId: profile.id,
    agentId,
    clientKind: state.apiType,
    targetKind: state.targetApiType!,
    providerLabel: profile.providerLabel ?? profile.provider ?? "",
    baseUrl: bridgeBaseUrl(profile.id, agentId, state.apiType, state.targetApiType!),
    model: manualModel(profile, state),
    key: key ?? "",
  });
  const agentName = CONNECTION_AGENTS[agentId]?.label ?? agentId;
  return (
    <LaunchDialog wide title={t("{{agent}} manual setting", { agent: agentName })} description={t(guide.description)} onClose={onClose}>
      <div className="flex flex-col gap-3 text-sm" data-guide={agentId}>
        <div>
          <div className="text-xs font-medium text-neutral-700">{t("Configuration file")}</div>
          <code className="text-xs" data-guide-file>
            {guide.file}
          </code>
        </div>
        <div>
          <div className="text-xs font-medium text-neutral-700">{t("How to modify")}</div>
          <ol className="list-decimal pl-5 text-xs">
            {guide.steps.map((step) => (
              <li key={step}>{t(step)}</li>
            ))}
          </ol>
        </div>
        <div>
          <div className="flex items-center justify-between">
            <span className="text-xs font-medium text-neutral-700">{t(guide.snippetTitle)}</span>
            <Button disabled={!key} onClick={() => void copy("snippet", guide.snippet)}>
              {copied === "snippet" ? t("Copied") : t("Copy config")}
            </Button>
          </div>
          <pre className="mt-1 overflow-auto rounded bg-neutral-50 p-2 font-mono text-xs whitespace-pre" data-snippet>
            {guide.snippet}
          </pre>
        </div>
      </div>
    </LaunchDialog>
  );
}

function HeadersEditor({
  agentLabel,
  state,
  defaults,
  added,
  onClose,
  onSave,
}: {
  agentLabel: string;
  state: ClientKindState;
  defaults: Record<string, string>;
  added: Record<string, string>;
  onClose: () => void;
  onSave: (headers: Record<string, string>) => void;
}) {
  const { t } = useI18n();
  const [rows, setRows] = useState<HeaderRow[]>(() => Object.entries(added).map(([name, value]) => ({ name, value })));
  const set = (index: number, change: Partial<HeaderRow>) =>
    setRows(rows.map((row, i) => (i === index ? { ...row, ...change } : row)));
  return (
    <LaunchDialog
      title={t("Headers")}
      onClose={onClose}
      footer={
        <div className="flex justify-end gap-2">
          <Button onClick={onClose}>{t("Cancel")}</Button>
          <Button variant="primary" onClick={() => onSave(headersFromRows(rows))}>
            {t("Save")}
          </Button>
        </div>
      }
    >
      <div className="flex flex-col gap-3 text-xs" data-headers-editor>
        <p>
          {agentLabel} · {longLabel(state.apiType)} -&gt; {shortLabel(state.targetApiType!)}
        </p>
        <div>
          <div className="font-medium text-neutral-700">{t("Default headers")}</div>
          {Object.keys(defaults).length === 0 ? (
            <p className="text-neutral-500">{t("None")}</p>
          ) : (
            <ul className="font-mono">
              {Object.entries(defaults).map(([name, value]) => (
                <li key={name}>
                  {name}: {value}
                </li>
              ))}
            </ul>
          )}
        </div>
        <div className="flex flex-col gap-1">
          <div className="font-medium text-neutral-700">{t("Append headers")}</div>
          {rows.map((row, index) => (
            <div key={index} className="flex gap-2" data-header-row={index}>
              <TextInput
                aria-label={t("Header name")}
                placeholder="HTTP-Referer"
                value={row.name}
                onChange={(e) => set(index, { name: e.target.value })}
              />
              <TextInput
                aria-label={t("Header value")}
                placeholder="Bearer $apiKey"
                value={row.value}
                onChange={(e) => set(index, { value: e.target.value })}
              />
              <Button variant="ghost" aria-label={t("Remove")} onClick={() => setRows(rows.filter((_, i) => i !== index))}>
                <Trash2 size={14} aria-hidden />
              </Button>
            </div>
          ))}
          <Button className="self-start" onClick={() => setRows([...rows, { name: "", value: "" }])}>
            <Plus size={14} aria-hidden />
            {t("Add header")}
          </Button>
        </div>
      </div>
    </LaunchDialog>
  );
}

type ModelRow = { fakeModelId: string; upstreamModel: string; capabilities?: BridgeModel["capabilities"] };

function ModelListEditor({
  agentLabel,
  provider,
  state,
  options,
  onClose,
  onSave,
}: {
  agentLabel: string;
  provider: string;
  state: ClientKindState;
  options: ModelOption[];
  onClose: () => void;
  onSave: (models: BridgeModel[]) => void;
}) {
  const { t } = useI18n();
  const [rows, setRows] = useState<ModelRow[]>(() =>
    state.models.map((m) => ({ fakeModelId: m.fakeModelId ?? "", upstreamModel: m.upstreamModel, capabilities: m.capabilities })),
  );
  const saved = savedModelList(rows);
  const set = (index: number, change: Partial<ModelRow>) =>
    setRows(rows.map((row, i) => (i === index ? { ...row, ...change } : row)));
  const listId = `models-${state.apiType}`;
  const suggestions = [...new Set(options.flatMap((o) => [o.id, ...(o.aliases ?? [])]))];
  return (
    <LaunchDialog
      wide
      title={t("{{agent}} model list", { agent: agentLabel })}
      description={t("Configure the model names exposed to the agent and the upstream model each name routes to.")}
      onClose={onClose}
      footer={
        <div className="flex justify-end gap-2">
          <Button onClick={onClose}>{t("Cancel")}</Button>
          <Button variant="primary" disabled={!saved} onClick={() => saved && onSave(saved)}>
            {t("Save")}
          </Button>
        </div>
      }
    >
      <div className="flex flex-col gap-3 text-xs" data-models-editor>
        <p>
          {longLabel(state.apiType)} -&gt; {longLabel(state.targetApiType!)} · {provider}
        </p>
        <datalist id={listId}>
          {suggestions.map((id) => (
            <option key={id} value={id} />
          ))}
        </datalist>
        {rows.map((row, index) => {
          const known = findOption(options, row.upstreamModel);
          const model: BridgeModel = { upstreamModel: row.upstreamModel, capabilities: row.capabilities };
          const caps = row.capabilities ?? {};
          return (
            <div key={index} className="flex flex-col gap-1 rounded border border-neutral-200 p-2" data-model-row={index}>
              <div className="flex gap-2">
                <TextInput
                  aria-label={t("Agent model id")}
                  placeholder={row.upstreamModel.trim() || t("Optional")}
                  value={row.fakeModelId}
                  onChange={(e) => set(index, { fakeModelId: e.target.value })}
                />
                <TextInput
                  aria-label={t("Upstream model")}
                  list={listId}
                  value={row.upstreamModel}
                  onChange={(e) => {
                    const value = e.target.value;
                    // A known model brings its own metadata.
                    set(index, findOption(options, value) ? { upstreamModel: value, capabilities: undefined } : { upstreamModel: value });
                  }}
                />
                {rows.length > 1 && (
                  <Button variant="ghost" aria-label={t("Remove")} onClick={() => setRows(rows.filter((_, i) => i !== index))}>
                    <Trash2 size={14} aria-hidden />
                  </Button>
                )}
              </div>
              <span className="text-neutral-600">{modelDescription(t, model, options)}</span>
              <span className="text-neutral-600">
                {t("Agent sees {{model}}", { model: row.fakeModelId.trim() || row.upstreamModel.trim() })}
              </span>
              {!known && (
                <div className="flex items-center gap-3">
                  <span>{t("Input support")}</span>
                  {(
                    [
                      ["image_input", "Images"],
                      ["file_input", "Files"],
                      ["web_search", "Web search"],
                    ] as const
                  ).map(([flag, text]) => (
                    <label key={flag} className="flex items-center gap-1">
                      <input
                        type="checkbox"
                        checked={caps[flag] === true}
                        onChange={(e) => {
                          const next = { ...caps };
                          if (e.target.checked) next[flag] = true;
                          else delete next[flag];
                          set(index, { capabilities: next });
                        }}
                      />
                      {t(text)}
                    </label>
                  ))}
                </div>
              )}
            </div>
          );
        })}
        <Button className="self-start" onClick={() => setRows([...rows, { fakeModelId: "", upstreamModel: "" }])}>
          <Plus size={14} aria-hidden />
          {t("Add model")}
        </Button>
      </div>
    </LaunchDialog>
  );
}
