import { AlertTriangle, ArrowDown, ArrowUp, Star, Trash2, X } from "lucide-react";
import { useEffect, useId, useMemo, useState } from "react";
import { commands } from "../lib/commands";
import { errorText } from "../lib/errorText";
import { useI18n } from "../lib/i18n";
import { Logo } from "../lib/brand";
import { Badge, Button } from "../ui/controls";
import { KIND_LABELS, type ApiKind } from "./launchModel";
import {
  CUSTOM_PROVIDER,
  addCustomModel,
  buildDraft,
  credentialFields,
  editedProfileState,
  endpointFor,
  endpointGroups,
  endpointKey,
  formatContext,
  freeKinds,
  baseUrlProblem,
  hasGroups,
  knownEndpoints,
  labelProblem,
  MAX_FALLBACK_CHAIN,
  movedFallback,
  needsBaseUrl,
  needsModel,
  newProfileState,
  offeredAuthModes,
  providerMatches,
  setDeepseekThinking,
  setEnabledModels,
  withOwnModel,
  switchEndpoint,
  testDraft,
  toggleKind,
  validate,
  withEndpoints,
  type CatalogProvider,
  type Draft,
  type FormState,
  type StoredProfile,
} from "./profileDraft";
import { ErrorLine, Field, LaunchDialog, TextInput } from "./ui";

export type EditorResult = { type: "create"; draft: Draft } | { type: "update"; id: string; draft: Draft };

const EXAMPLE_URLS: Record<string, string> = {
  azure: "https://<resource>.openai.azure.com/openai/v1",
  gemini: "https://generativelanguage.googleapis.com/v1beta",
};
const exampleUrl = (provider: string) => EXAMPLE_URLS[provider] ?? "https://api.example.com/v1";
const hostOf = (url: string | null | undefined) => {
  try {
    return url ? new URL(url).host : "";
  } catch {
    return "";
  }
};
const KINDS_OF = (provider: CatalogProvider) => [
  ...new Set(knownEndpoints(provider).map((e) => e.api_type as ApiKind)),
];

export function ProfileEditor({
  catalog,
  profile,
  onClose,
  onSave,
}: {
  catalog: CatalogProvider[];
  profile: StoredProfile | null;
  onClose: () => void;
  onSave: (result: EditorResult) => Promise<void>;
}) {
  const { t, say } = useI18n();
  const opened = useMemo(() => (profile ? editedProfileState(profile, catalog) : null), [profile, catalog]);
  const [state, setState] = useState<FormState | null>(opened?.state ?? null);
  const [missing] = useState(opened?.missingProvider ?? null);
  const [step, setStep] = useState<"pick" | "form">(profile ? "form" : "pick");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [modelsFor, setModelsFor] = useState<ApiKind | null>(null);

  const pick = (provider: CatalogProvider) => {
    setError(null);
    if (state?.provider.id === provider.id) {
      setStep("form");
      return;
    }
    setState({ ...newProfileState(provider, state?.label ?? ""), connections: state?.connections });
    setStep("form");
  };

  const save = async () => {
    const problem = validate(state, "save");
    if (problem || !state) {
      setError(problem ? say(problem) : null);
      return;
    }
    setSaving(true);
    setError(null);
    const draft = buildDraft(state, { update: Boolean(profile) });
    try {
      await onSave(profile ? { type: "update", id: profile.id, draft } : { type: "create", draft });
      onClose();
    } catch (e) {
      setError(errorText(e));
      setSaving(false);
    }
  };

  const title =
    step === "pick" || !state
      ? t("Pick a provider")
      : profile
        ? t("Edit profile · {{provider}}", { provider: state.provider.label })
        : t("New profile · {{provider}}", { provider: state.provider.label });

  return (
    <LaunchDialog
      title={title}
      onClose={onClose}
      wide
      footer={
        step === "form" && state ? (
          <div className="flex flex-col gap-2">
            <ErrorLine text={error} />
            <div className="flex items-center justify-between gap-2">
              <Button variant="ghost" onClick={() => setStep("pick")}>
                {t("Change provider")}
              </Button>
              <div className="flex gap-2">
                <Button onClick={onClose}>{t("Cancel")}</Button>
                <Button variant="primary" disabled={saving} onClick={() => void save()}>
                  {saving ? t("Saving…") : profile ? t("Save changes") : t("Create profile")}
                </Button>
              </div>
            </div>
          </div>
        ) : undefined
      }
    >
      {step === "pick" || !state ? (
        <ProviderPicker catalog={catalog} onPick={pick} />
      ) : (
        <>
          <ProfileForm state={state} setState={setState} missing={missing} onModels={setModelsFor} />
          <FallbackList state={state} setState={setState} ownId={profile?.id ?? null} />
        </>
      )}
      {modelsFor && state && state.configs[modelsFor] && (
        <ModelCatalog state={state} kind={modelsFor} setState={setState} onClose={() => setModelsFor(null)} />
      )}
    </LaunchDialog>
  );
}

type ProfileChoice = { id: string; label: string };

function profileChoices(listed: unknown): ProfileChoice[] {
  if (!Array.isArray(listed)) return [];
  const out: ProfileChoice[] = [];
  for (const item of listed) {
    if (!item || typeof item !== "object") continue;
    const { id, label } = item as { id?: unknown; label?: unknown };
    if (typeof id === "string") out.push({ id, label: typeof label === "string" && label !== "" ? label : id });
  }
  return out;
}

// The profiles asked, in this order, when this one's provider is out.
function FallbackList({
  state,
  setState,
  ownId,
}: {
  state: FormState;
  setState: (s: FormState) => void;
  ownId: string | null;
}) {
  const { t } = useI18n();
  const [choices, setChoices] = useState<ProfileChoice[]>([]);
  useEffect(() => {
    let live = true;
    commands
      .profilesList()
      .then((listed) => live && setChoices(profileChoices(listed)))
      .catch(() => live && setChoices([]));
    return () => {
      live = false;
    };
  }, []);
  const list = state.fallbackProfiles;
  const labelOf = (id: string) => choices.find((c) => c.id === id)?.label ?? id;
  const addable = choices.filter((c) => c.id !== ownId && !list.includes(c.id));
  const full = list.length >= MAX_FALLBACK_CHAIN - 1;
  const set = (next: string[]) => setState({ ...state, fallbackProfiles: next });
  return (
    <section className="mt-4 flex flex-col gap-2" aria-label={t("Fallback profiles")}>
      <h3 className="text-xs font-semibold text-neutral-600">{t("Fallback profiles")}</h3>
      <p className="text-xs text-neutral-500">
        {t("When this profile's provider is rate-limited, overloaded or down, the bridge asks these, in order.")}
      </p>
      {list.length === 0 && <p className="text-xs text-neutral-500">{t("No fallback profiles.")}</p>}
      <ol className="flex flex-col gap-1">
        {list.map((id, index) => (
          <li key={id} data-fallback={id} className="flex items-center gap-2 rounded border border-neutral-200 px-2 py-1">
            <span className="w-5 text-xs text-neutral-500">{index + 1}.</span>
            <span className="flex-1 text-sm">
              {labelOf(id)}
              {choices.length > 0 && !choices.some((c) => c.id === id) && (
                <span className="ml-2 text-xs text-red-600">{t("no longer exists")}</span>
              )}
            </span>
            <Button
              variant="ghost"
              aria-label={t("Move {{name}} up", { name: labelOf(id) })}
              disabled={index === 0}
              onClick={() => set(movedFallback(list, index, -1))}
            >
              <ArrowUp size={14} />
            </Button>
            <Button
              variant="ghost"
              aria-label={t("Move {{name}} down", { name: labelOf(id) })}
              disabled={index === list.length - 1}
              onClick={() => set(movedFallback(list, index, 1))}
            >
              <ArrowDown size={14} />
            </Button>
            <Button
              variant="ghost"
              aria-label={t("Remove {{name}}", { name: labelOf(id) })}
              onClick={() => set(movedFallback(list, index, 0))}
            >
              <X size={14} />
            </Button>
          </li>
        ))}
      </ol>
      <div className="flex items-center gap-2">
        <select
          aria-label={t("Add a fallback profile")}
          className="rounded border border-neutral-300 px-2 py-1 text-sm"
          value=""
          disabled={full || addable.length === 0}
          onChange={(e) => e.target.value && set([...list, e.target.value])}
        >
          <option value="">{full ? t("At most 4 fallback profiles") : t("Add a fallback profile…")}</option>
          {addable.map((c) => (
            <option key={c.id} value={c.id}>
              {c.label}
            </option>
          ))}
        </select>
        {list.length > 0 && (
          <Button variant="ghost" onClick={() => set([])}>
            {t("Clear")}
          </Button>
        )}
      </div>
    </section>
  );
}

function ProviderPicker({ catalog, onPick }: { catalog: CatalogProvider[]; onPick: (p: CatalogProvider) => void }) {
  const { t } = useI18n();
  const [query, setQuery] = useState("");
  const matches = catalog.filter((provider) => providerMatches(provider, query));
  const card = (provider: CatalogProvider, detail: string) => (
    <button
      key={provider.id}
      type="button"
      onClick={() => onPick(provider)}
      data-provider={provider.id}
      className="flex flex-col items-start gap-1 rounded-md border border-neutral-200 p-2 text-left hover:border-neutral-400"
    >
      <span className="flex items-center gap-2 font-medium">
        <Logo kind="provider" id={provider.id} iconText={provider.icon ?? undefined} size={18} />
        {provider.label}
      </span>
      <span className="flex flex-wrap gap-1">
        {KINDS_OF(provider).map((kind) => (
          <Badge key={kind}>{KIND_LABELS[kind].badge}</Badge>
        ))}
      </span>
      <span className="text-xs text-neutral-500">{detail}</span>
    </button>
  );
  return (
    <div className="flex flex-col gap-3">
      <TextInput
        placeholder={t("Search providers")}
        aria-label={t("Search providers")}
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      {catalog.length === 0 ? (
        <div className="text-neutral-500">
          {t("No providers found. The catalog ships with the desktop binary; if you see this, the install is broken.")}
        </div>
      ) : (
        <section>
          <h3 className="mb-1 text-xs font-semibold text-neutral-600">
            {t("Preset providers")} <span className="text-neutral-400">{matches.length}</span>
          </h3>
          {matches.length === 0 ? (
            <div className="text-neutral-500">{t("No matching providers")}</div>
          ) : (
            <div className="grid grid-cols-3 gap-2">{matches.map((p) => card(p, hostOf(p.homepage)))}</div>
          )}
        </section>
      )}
      <section>
        <h3 className="mb-1 text-xs font-semibold text-neutral-600">{t("Custom")}</h3>
        <div className="grid grid-cols-3 gap-2">{card(CUSTOM_PROVIDER, t("Bring your own URL + key"))}</div>
      </section>
    </div>
  );
}

function ProfileForm({
  state,
  setState,
  missing,
  onModels,
}: {
  state: FormState;
  setState: (s: FormState) => void;
  missing: string | null;
  onModels: (kind: ApiKind) => void;
}) {
  const { t, say } = useI18n();
  const shown = (problem: ReturnType<typeof labelProblem>) => (problem ? say(problem) : null);
  const [revealed, setRevealed] = useState<Record<string, boolean>>({});
  const provider = state.provider;
  const groups = hasGroups(provider) ? endpointGroups(provider) : null;
  const currentGroup = groups
    ? [...groups.keys()].find((key) => state.kinds.some((kind) => state.configs[kind]?.endpoint_id === key))
    : undefined;
  const offered = offeredAuthModes(state);
  const fields = credentialFields(state);
  const free = freeKinds(provider);
  const kinds = KINDS_OF(provider);
  const googlePanel =
    provider.id === "gemini" &&
    (state.authMode === "google_oauth" || state.authMode === "oauth_via_cli") &&
    state.kinds.some((kind) => state.configs[kind]?.endpoint_id === "google-accounts");
  const urlLabel = provider.id === "azure" || provider.id === "gemini" ? t("Endpoint") : t("Base URL");
  const deepseek = state.providerSettings.deepseek;

  return (
    <div className="flex flex-col gap-4">
      {missing && (
        <div role="status" className="flex items-start gap-2 rounded border border-amber-300 bg-amber-50 p-2 text-xs text-amber-800">
          <AlertTriangle size={14} aria-hidden className="shrink-0" />
          {t(
            "The provider {{provider}} is no longer in the catalog. Form fell back to a custom endpoint — re-pick a provider via Back, or edit the URL/key and save.",
            { provider: missing },
          )}
        </div>
      )}
      <section className="flex flex-col gap-3">
        <h3 className="text-xs font-semibold text-neutral-600">{t("Profile")}</h3>
        <Field label={t("Label")} problem={shown(labelProblem(state.label))}>
          <TextInput
            value={state.label}
            placeholder={`${provider.label} (work)`}
            onChange={(e) => setState({ ...state, label: e.target.value })}
          />
        </Field>
        {groups && (
          <Field label={t("Endpoint")}>
            <select
              className="rounded-md border border-neutral-300 px-2 py-1"
              value={currentGroup ?? ""}
              onChange={(e) => setState(withEndpoints(state, groups.get(e.target.value) ?? []))}
            >
              {[...groups.entries()].map(([key, list]) => (
                <option key={key} value={key}>
                  {list[0]?.label ?? key}
                </option>
              ))}
            </select>
          </Field>
        )}
        <div className="flex flex-col gap-1">
          <span className="text-xs font-medium text-neutral-700">{t("API kinds")}</span>
          <div className="flex flex-wrap gap-3">
            {(free ? kinds : state.kinds).map((kind) => (
              <span key={kind} className="flex items-center gap-1.5">
                {free ? (
                  <label className="flex items-center gap-1">
                    <input
                      type="checkbox"
                      checked={state.kinds.includes(kind)}
                      onChange={(e) => setState(toggleKind(state, kind, e.target.checked))}
                    />
                    {KIND_LABELS[kind].long}
                  </label>
                ) : (
                  <Badge>{KIND_LABELS[kind].long}</Badge>
                )}
                {state.kinds.includes(kind) && (
                  <Button variant="ghost" className="text-xs" onClick={() => onModels(kind)} data-models={kind}>
                    {t("Models")}
                  </Button>
                )}
              </span>
            ))}
          </div>
        </div>
        {offered.length > 1 && (
          <Field label={t("Auth method")}>
            <select
              className="rounded-md border border-neutral-300 px-2 py-1"
              value={state.authMode}
              onChange={(e) => setState({ ...state, authMode: e.target.value })}
            >
              {offered.map((m) => (
                <option key={m.mode} value={m.mode}>
                  {m.label ?? m.mode}
                </option>
              ))}
            </select>
          </Field>
        )}
        {googlePanel && <GoogleAccount />}
        {fields.map((field) => (
          <Field key={field.name} label={`${field.label ?? field.name}${field.required ? " *" : ""}`}>
            <span className="flex gap-1">
              <TextInput
                name={`credential-${field.name}`}
                type={field.secret && !revealed[field.name] ? "password" : "text"}
                autoComplete={field.secret ? "new-password" : "off"}
                spellCheck={false}
                placeholder={field.placeholder ?? ""}
                value={state.credentials[field.name] ?? ""}
                onChange={(e) => setState({ ...state, credentials: { ...state.credentials, [field.name]: e.target.value } })}
              />
              {field.secret && (
                <Button onClick={() => setRevealed({ ...revealed, [field.name]: !revealed[field.name] })}>
                  {revealed[field.name] ? t("Hide") : t("Reveal")}
                </Button>
              )}
            </span>
          </Field>
        ))}
      </section>
      {state.kinds.length > 0 && (
        <section className="flex flex-col gap-3">
          <h3 className="text-xs font-semibold text-neutral-600">{t("Endpoint settings")}</h3>
          {state.kinds.map((kind) => {
            const config = state.configs[kind];
            if (!config) return null;
            const endpoint = endpointFor(provider, kind, config);
            const ofKind = knownEndpoints(provider).filter((e) => e.api_type === kind);
            const fallback = endpoint?.default_base_url ?? "";
            const showUrl = provider.id === "custom" || !fallback || config.base_url !== fallback;
            return (
              <div key={kind} className="flex flex-col gap-2 rounded border border-neutral-200 p-2">
                <div className="text-xs">
                  <Badge>{KIND_LABELS[kind].badge}</Badge> {KIND_LABELS[kind].long}
                </div>
                {!groups && ofKind.length > 1 && (
                  <Field label={t("Endpoint type")}>
                    <select
                      className="rounded-md border border-neutral-300 px-2 py-1"
                      value={config.endpoint_id}
                      onChange={(e) => {
                        const next = ofKind.find((x) => endpointKey(x) === e.target.value);
                        if (next) setState({ ...state, configs: { ...state.configs, [kind]: switchEndpoint(next, config) } });
                      }}
                    >
                      {ofKind.map((x) => (
                        <option key={endpointKey(x)} value={endpointKey(x)}>
                          {x.label ?? endpointKey(x)}
                        </option>
                      ))}
                    </select>
                  </Field>
                )}
                {showUrl && (
                  <Field
                    label={`${urlLabel}${needsBaseUrl(state, kind) ? " *" : ""}`}
                    problem={shown(baseUrlProblem(config.base_url))}
                    hint={t(
                      "Enter it as your provider documents it, usually ending in /v1. Some clients append /v1 themselves — if requests fail on a doubled /v1 path, drop the trailing /v1 here.",
                    )}
                  >
                    <TextInput
                      name={`base-url-${kind}`}
                      value={config.base_url}
                      placeholder={fallback || exampleUrl(provider.id)}
                      onChange={(e) =>
                        setState({ ...state, configs: { ...state.configs, [kind]: { ...config, base_url: e.target.value } } })
                      }
                    />
                  </Field>
                )}
                {needsModel(state, kind) && (
                  <Field label={t("Model")}>
                    <TextInput
                      name={`model-${kind}`}
                      value={config.model}
                      onChange={(e) =>
                        setState({ ...state, configs: { ...state.configs, [kind]: { ...config, model: e.target.value } } })
                      }
                    />
                  </Field>
                )}
              </div>
            );
          })}
          <label className="flex items-center gap-2">
            <input
              type="checkbox"
              checked={state.useSettingsProxy}
              onChange={(e) => setState({ ...state, useSettingsProxy: e.target.checked })}
            />
            {t("Use HTTP proxy")}
          </label>
        </section>
      )}
      {provider.id === "deepseek" && state.kinds.includes("openai-chat") && (
        <section className="flex flex-col gap-2">
          <h3 className="text-xs font-semibold text-neutral-600">{t("DeepSeek API bridge")}</h3>
          <label className="flex items-center gap-2">
            <input
              type="checkbox"
              checked={deepseek?.thinking === true}
              onChange={(e) => setState(setDeepseekThinking(state, e.target.checked))}
            />
            {t("Thinking mode")}
          </label>
          <label className="flex items-center gap-2">
            <input
              type="checkbox"
              disabled={deepseek?.thinking !== true}
              checked={deepseek?.replay_reasoning_content === true}
              onChange={(e) =>
                setState({
                  ...state,
                  providerSettings: { deepseek: { ...deepseek, replay_reasoning_content: e.target.checked } },
                })
              }
            />
            {t("Replay reasoning content")}
          </label>
        </section>
      )}
      {provider.homepage && (
        <a
          href={provider.homepage}
          className="text-xs text-blue-700 underline"
          onClick={(e) => {
            e.preventDefault();
            void commands.openExternalUrl(provider.homepage as string);
          }}
        >
          {provider.homepage}
        </a>
      )}
    </div>
  );
}

function GoogleAccount() {
  const { t } = useI18n();
  const [signedIn, setSignedIn] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    commands.profilesGoogleOauthStatus().then(
      (answer) => live && setSignedIn(Boolean((answer as { signedIn?: boolean } | null)?.signedIn)),
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <div className="flex flex-col gap-1 rounded border border-neutral-200 p-2">
      <div className="flex items-center justify-between">
        <span>{signedIn ? t("Signed in with Google") : t("Google account not connected")}</span>
        <Button
          disabled={busy}
          onClick={() => {
            setBusy(true);
            setError(null);
            commands
              .profilesGoogleOauthLogin()
              .then(
                (answer) => setSignedIn(Boolean((answer as { signedIn?: boolean } | null)?.signedIn)),
                (e: unknown) => setError(errorText(e)),
              )
              .finally(() => setBusy(false));
          }}
        >
          {signedIn ? t("Reconnect") : t("Sign in")}
        </Button>
      </div>
      <ErrorLine text={error} />
    </div>
  );
}

type TestState = { state: "testing" } | { state: "passed" } | { state: "failed"; error: string };

function ModelCatalog({
  state,
  kind,
  setState,
  onClose,
}: {
  state: FormState;
  kind: ApiKind;
  setState: (s: FormState) => void;
  onClose: () => void;
}) {
  const { t, say } = useI18n();
  // Shown with the profile's own model; the form takes that in only when
  // something here changes.
  const listed = withOwnModel(state, kind);
  const config = listed.configs[kind];
  const endpoint = endpointFor(state.provider, kind, config);
  const [custom, setCustom] = useState("");
  const [tests, setTests] = useState<Record<string, TestState>>({});
  const [testedUrl, setTestedUrl] = useState<string | null>(null);
  const [testing, setTesting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const boxes = useId();
  if (!config) return null;
  const enabled = config.models.filter((m) => m.enabled).map((m) => m.id);
  const defaultModel = config.model || endpoint?.models?.[0]?.id || "";
  const url = config.base_url || endpoint?.default_base_url || "";
  const update = (next: typeof config | undefined) =>
    next && setState({ ...listed, configs: { ...listed.configs, [kind]: next } });
  const setEnabled = (ids: string[], chosen?: string) => update(setEnabledModels(listed, kind, ids, chosen ?? defaultModel));
  const add = () => {
    update(addCustomModel(config, custom));
    setCustom("");
  };
  const testOne = async (model: string) => {
    const problem = validate(state, "test");
    if (problem) {
      setTests((s) => ({ ...s, [model]: { state: "failed", error: say(problem) } }));
      return;
    }
    setTests((s) => ({ ...s, [model]: { state: "testing" } }));
    try {
      const answer = (await commands.profilesTestConnection(testDraft(state, kind, model))) as {
        testedEndpoints?: { url?: string }[];
      } | null;
      setTests((s) => ({ ...s, [model]: { state: "passed" } }));
      const first = answer?.testedEndpoints?.[0]?.url;
      if (first) setTestedUrl(first);
    } catch (e) {
      setTests((s) => ({ ...s, [model]: { state: "failed", error: errorText(e) } }));
    }
  };
  const capabilityText = (caps: unknown) => {
    const content = ((caps as { content?: Record<string, unknown> } | undefined)?.content ??
      endpoint?.capabilities?.content ??
      {}) as Record<string, unknown>;
    const parts = [
      content.image_input === true ? t("images") : null,
      content.file_input === true ? t("files") : null,
      content.web_search === true ? t("web search") : null,
    ].filter(Boolean);
    return parts.length > 0 ? parts.join(", ") : t("text");
  };
  const ordered = [...enabled.filter((id) => id === defaultModel), ...enabled.filter((id) => id !== defaultModel)];
  return (
    <LaunchDialog
      title={`${state.provider.label} · ${KIND_LABELS[kind].badge} · ${KIND_LABELS[kind].long}`}
      description={url || t("Endpoint URL required")}
      onClose={onClose}
      wide
      footer={
        <div className="flex items-center justify-between gap-2">
          <span className="text-xs text-neutral-600">{t("{{count}} enabled", { count: enabled.length })}</span>
          <div className="flex gap-2">
            <Button onClick={onClose}>{t("Close")}</Button>
            <Button
              variant="primary"
              disabled={testing || enabled.length === 0}
              onClick={() => {
                setTesting(true);
                setError(null);
                void (async () => {
                  for (const id of ordered) await testOne(id);
                })()
                  .catch((e: unknown) => setError(errorText(e)))
                  .finally(() => setTesting(false));
              }}
            >
              {t("Test selected")}
            </Button>
          </div>
        </div>
      }
    >
      <div className="flex flex-col gap-2">
        {testedUrl && (
          <div className="text-xs text-neutral-600">
            {t("Tested")} {testedUrl}
          </div>
        )}
        <ErrorLine text={error} />
        <div className="flex gap-2">
          <TextInput
            placeholder={t("custom model")}
            aria-label={t("custom model")}
            value={custom}
            onChange={(e) => setCustom(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") add();
            }}
          />
          <Button onClick={add}>{t("Add")}</Button>
        </div>
        {config.models.length === 0 ? (
          <div className="text-neutral-500">{t("No models")}</div>
        ) : (
          <table className="w-full text-left text-xs">
            <thead>
              <tr className="text-neutral-500">
                <th>{t("Default")}</th>
                <th>
                  <label className="flex items-center gap-1 font-normal" title={t("Enable all models")}>
                    <input
                      type="checkbox"
                      checked={enabled.length === config.models.length}
                      onChange={(e) => setEnabled(e.target.checked ? config.models.map((m) => m.id) : [])}
                    />
                    {t("Enabled")}
                  </label>
                </th>
                <th>{t("Model")}</th>
                <th>{t("Context")}</th>
                <th>{t("Capabilities")}</th>
                <th>{t("Test")}</th>
              </tr>
            </thead>
            <tbody>
              {config.models.map((model) => {
                const test = tests[model.id];
                return (
                  <tr key={model.id} className="border-t border-neutral-100">
                    <td>
                      <button
                        type="button"
                        aria-label={t("Default")}
                        onClick={() => setEnabled([...new Set([...enabled, model.id])], model.id)}
                      >
                        <Star size={13} className={model.id === defaultModel ? "fill-amber-400 text-amber-500" : "text-neutral-300"} />
                      </button>
                    </td>
                    <td>
                      <input
                        type="checkbox"
                        id={`${boxes}-${model.id}`}
                        checked={model.enabled}
                        onChange={(e) =>
                          setEnabled(e.target.checked ? [...enabled, model.id] : enabled.filter((id) => id !== model.id))
                        }
                      />
                    </td>
                    <td>
                      {/* The model's name in its own column is its box's label. */}
                      <label htmlFor={`${boxes}-${model.id}`}>{model.label || model.id}</label>
                      {model.custom && (
                        <button
                          type="button"
                          aria-label={t("Delete")}
                          className="ml-1 align-middle"
                          onClick={() => update({ ...config, models: config.models.filter((m) => m.id !== model.id) })}
                        >
                          <Trash2 size={12} />
                        </button>
                      )}
                    </td>
                    <td>{formatContext(model.context_window)}</td>
                    <td>
                      {model.custom ? (
                        <CustomCapabilities
                          value={model.capabilities}
                          onChange={(capabilities) =>
                            update({ ...config, models: config.models.map((m) => (m.id === model.id ? { ...m, capabilities } : m)) })
                          }
                        />
                      ) : (
                        capabilityText(model.capabilities)
                      )}
                    </td>
                    <td title={test?.state === "failed" ? test.error : undefined}>
                      {!test
                        ? "-"
                        : test.state === "testing"
                          ? t("Testing…")
                          : test.state === "passed"
                            ? t("Test passed")
                            : t("Failed")}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </div>
    </LaunchDialog>
  );
}

function CustomCapabilities({ value, onChange }: { value: unknown; onChange: (v: unknown) => void }) {
  const { t } = useI18n();
  const content = ((value as { content?: Record<string, boolean> } | undefined)?.content ?? {}) as Record<string, boolean>;
  const flags: [string, string][] = [
    ["image_input", "Img"],
    ["file_input", "File"],
    ["web_search", "Web"],
  ];
  return (
    <span className="flex gap-1">
      {flags.map(([flag, text]) => (
        <label key={flag} className="flex items-center gap-0.5">
          <input
            type="checkbox"
            checked={content[flag] === true}
            onChange={(e) => onChange({ content: { ...content, [flag]: e.target.checked } })}
          />
          {t(text)}
        </label>
      ))}
    </span>
  );
}
