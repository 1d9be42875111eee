import { Check, X } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { commands } from "../lib/commands";
import { errorText } from "../lib/errorText";
import { useI18n } from "../lib/i18n";
import { Logo } from "../lib/brand";
import { Badge, Button } from "../ui/controls";
import type { Agent, AppEntry, Executable, Resolution } from "./types";
import { pick } from "./pick";
import { ErrorLine, Field, LaunchDialog, TextInput } from "./ui";
import { acpCommandWords, acpPreview, launchScriptPreview, parseFragment, terminalCommandWords, windowLabel } from "./words";

type Args = { terminal: string[]; acp: string[] };
const same = (a: string[], b: string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

export function LaunchSettingsDialog({
  agent,
  launchArgs,
  workspace,
  windowTitle,
  resume,
  onClose,
  onSave,
}: {
  agent: Agent;
  launchArgs: { terminal?: string[]; acp?: string[] } | null;
  workspace: string | null;
  windowTitle: string | null;
  resume: boolean;
  onClose: () => void;
  onSave: (args: Args) => Promise<void>;
}) {
  const { t } = useI18n();
  const initial: Args = { terminal: launchArgs?.terminal ?? [], acp: launchArgs?.acp ?? [] };
  const [args, setArgs] = useState<Args>(initial);
  const [tab, setTab] = useState<"terminal" | "acp">("terminal");
  const [fragment, setFragment] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const list = args[tab];
  const add = () => {
    const parsed = parseFragment(fragment);
    if (!parsed.ok) {
      setError(t(parsed.error));
      return;
    }
    setError(null);
    setArgs({ ...args, [tab]: [...list, ...parsed.words] });
    setFragment("");
  };
  const changed = !same(args.terminal, initial.terminal) || !same(args.acp, initial.acp);
  const label = windowLabel(windowTitle, agent.display_name, resume);
  const preview =
    tab === "terminal"
      ? launchScriptPreview([...terminalCommandWords(agent), ...args.terminal], workspace, label)
      : acpPreview([...acpCommandWords(agent), ...args.acp], workspace);
  return (
    <LaunchDialog
      title={t("{{agent}} launch settings", { agent: agent.display_name })}
      onClose={onClose}
      wide
      footer={
        <div className="flex flex-col gap-2">
          <ErrorLine text={error} />
          <div className="flex justify-end gap-2">
            <Button onClick={onClose}>{t("Cancel")}</Button>
            <Button
              variant="primary"
              disabled={!changed || saving}
              onClick={() => {
                setSaving(true);
                setError(null);
                onSave(args).then(onClose, (e: unknown) => {
                  setError(errorText(e));
                  setSaving(false);
                });
              }}
            >
              {saving ? t("Saving…") : t("Save")}
            </Button>
          </div>
        </div>
      }
    >
      <div className="flex flex-col gap-3">
        <div className="flex gap-1" role="tablist">
          {(
            [
              ["terminal", "Terminal"],
              ["acp", "Agent protocol"],
            ] as const
          ).map(([id, text]) => (
            <Button key={id} role="tab" aria-selected={tab === id} variant={tab === id ? "primary" : "ghost"} onClick={() => setTab(id)}>
              {t(text)}
            </Button>
          ))}
        </div>
        <div className="text-xs font-medium text-neutral-700">
          {tab === "terminal" ? t("Terminal arguments") : t("Agent protocol arguments")}
        </div>
        <div className="flex flex-wrap gap-1" data-args>
          {list.map((word, index) => (
            <span key={`${index}:${word}`} className="flex items-center gap-1 rounded bg-neutral-100 px-1.5 py-0.5 font-mono text-xs">
              {word}
              <button
                type="button"
                aria-label={t("Remove")}
                onClick={() => setArgs({ ...args, [tab]: list.filter((_, i) => i !== index) })}
              >
                <X size={11} aria-hidden />
              </button>
            </span>
          ))}
          {list.length > 0 && (
            <Button variant="ghost" className="text-xs" onClick={() => setArgs({ ...args, [tab]: [] })}>
              {t("Reset")}
            </Button>
          )}
        </div>
        <div className="flex gap-2">
          <TextInput
            placeholder={t("Argument or command-line fragment")}
            aria-label={t("Argument or command-line fragment")}
            value={fragment}
            onChange={(e) => setFragment(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") add();
            }}
          />
          <Button onClick={add}>{t("Add")}</Button>
        </div>
        <div>
          <div className="text-xs font-medium text-neutral-700">{tab === "terminal" ? t("Launch script") : t("ACP command")}</div>
          <pre className="mt-1 overflow-auto rounded bg-neutral-900 p-2 text-xs text-neutral-100" data-preview>
            {preview}
          </pre>
        </div>
      </div>
    </LaunchDialog>
  );
}

export function PathDialog({
  agent,
  saved,
  app,
  onClose,
  onSaved,
  onUpdated,
}: {
  agent: Agent;
  saved: Executable | null;
  app: AppEntry | null;
  onClose: () => void;
  onSaved: () => Promise<void>;
  onUpdated: () => void;
}) {
  const { t } = useI18n();
  const desktop = agent.direct_only === true;
  const [resolution, setResolution] = useState<Resolution | null>(null);
  const [resolving, setResolving] = useState(!desktop);
  const [value, setValue] = useState<string | null>(null);
  const [sourceLabel, setSourceLabel] = useState<string | null>(saved?.sourceLabel ?? null);
  const [updating, setUpdating] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const start = saved?.path || app?.entry?.path || "";

  const resolve = useCallback(
    async (scan: boolean) => {
      setResolving(true);
      try {
        const answer = (await commands.launcherAgentExecutableResolution(agent.id, scan)) as Resolution;
        setResolution(answer);
        setValue((v) => v ?? (answer?.configuredPath || answer?.selected?.path || start));
      } catch (e) {
        setError(errorText(e));
        setValue((v) => v ?? start);
      } finally {
        setResolving(false);
      }
    },
    [agent.id, start],
  );
  useEffect(() => {
    if (desktop) setValue(start);
    else void resolve(false);
  }, [desktop, resolve, start]);

  const text = value ?? "";
  const savedPath = saved?.path ?? "";
  const changed = text.trim() !== savedPath || (sourceLabel ?? null) !== (saved?.sourceLabel ?? null);
  return (
    <LaunchDialog
      title={desktop ? t("{{agent}} app path", { agent: agent.display_name }) : t("{{agent}} launch path", { agent: agent.display_name })}
      onClose={onClose}
      wide
      footer={
        <div className="flex flex-col gap-2">
          <ErrorLine text={error} />
          <div className="flex justify-between gap-2">
            <span>
              {!desktop && (
                <Button disabled={resolving} onClick={() => void resolve(true)}>
                  {t("Scan")}
                </Button>
              )}
            </span>
            <span className="flex gap-2">
              <Button onClick={onClose}>{t("Cancel")}</Button>
              <Button
                variant="primary"
                disabled={!changed || busy}
                onClick={() => {
                  setBusy(true);
                  setError(null);
                  const path = text.trim();
                  commands
                    .launcherSetAgentExecutablePath(agent.id, path === "" ? null : path, sourceLabel)
                    .then(onSaved)
                    .then(onClose, (e: unknown) => {
                      setError(errorText(e));
                      setBusy(false);
                    });
                }}
              >
                {t("Save")}
              </Button>
            </span>
          </div>
        </div>
      }
    >
      <div className="flex flex-col gap-3">
        {!desktop && (
          <div className="flex flex-col gap-1">
            {resolving && !resolution ? (
              <div className="text-neutral-500">{t("Scanning local CLIs")}</div>
            ) : (resolution?.candidates ?? []).length === 0 ? (
              <div className="text-neutral-500">{t("No executable candidates found")}</div>
            ) : (
              (resolution?.candidates ?? []).map((candidate) => {
                const checked = text === candidate.path || text === candidate.realpath;
                const upToDate = candidate.updateAvailable === false;
                return (
                  <div key={candidate.path} className="flex items-center gap-2 rounded border border-neutral-200 px-2 py-1">
                    <button type="button" className="flex min-w-0 flex-1 flex-col text-left" onClick={() => setValue(candidate.path)}>
                      <span className="truncate font-mono text-xs">{candidate.path}</span>
                      <span className="text-xs text-neutral-500">
                        {candidate.sourceLabel ?? candidate.source ?? ""}
                        {candidate.version ? ` · ${candidate.version}` : ""}
                      </span>
                    </button>
                    {checked && <Check size={13} aria-hidden />}
                    {updating === candidate.path ? (
                      <Badge>{t("Checking update")}</Badge>
                    ) : candidate.updateAvailable && candidate.latestVersion ? (
                      <Badge>{t("New {{version}}", { version: candidate.latestVersion })}</Badge>
                    ) : upToDate ? (
                      <Badge>{t("Up to date")}</Badge>
                    ) : candidate.latestVersion ? (
                      <Badge>{t("Latest {{version}}", { version: candidate.latestVersion })}</Badge>
                    ) : null}
                    {candidate.updateCommand && !upToDate && (
                      <Button
                        title={candidate.updateCommand}
                        disabled={updating !== null}
                        onClick={() => {
                          setUpdating(candidate.path);
                          setError(null);
                          commands
                            .launcherUpdateAgent(agent.id, candidate.path)
                            .then(() => resolve(false))
                            .then(onUpdated, (e: unknown) => setError(errorText(e)))
                            .finally(() => setUpdating(null));
                        }}
                      >
                        {t("Update")}
                      </Button>
                    )}
                  </div>
                );
              })
            )}
          </div>
        )}
        <Field label={t("Current selected path")}>
          <span className="flex gap-2">
            <TextInput
              name="agent-path"
              placeholder="/usr/local/bin/agent"
              value={text}
              onChange={(e) => {
                setValue(e.target.value);
                setSourceLabel(null);
              }}
            />
            <Button
              onClick={() => {
                setError(null);
                pick({ directory: false, title: desktop ? t("Choose desktop app executable") : t("Choose agent executable") }).then(
                  (path) => {
                    if (path) {
                      setValue(path);
                      setSourceLabel(null);
                    }
                  },
                  (e: unknown) => setError(errorText(e)),
                );
              }}
            >
              {t("Choose")}
            </Button>
          </span>
        </Field>
      </div>
    </LaunchDialog>
  );
}

export function AddDesktopAgentDialog({
  agents,
  onClose,
  onChoose,
}: {
  agents: Agent[];
  onClose: () => void;
  onChoose: (id: string) => void;
}) {
  const { t } = useI18n();
  return (
    <LaunchDialog title={t("Add desktop agent")} description={t("Choose a desktop agent to add manually.")} onClose={onClose}>
      <div className="flex flex-col gap-1">
        {agents.map((agent) => (
          <button
            key={agent.id}
            type="button"
            onClick={() => onChoose(agent.id)}
            className="flex items-center gap-2 rounded border border-neutral-200 px-2 py-1.5 text-left hover:bg-neutral-50"
          >
            <Logo kind="cli" id={agent.id} size={20} />
            <span className="flex flex-col">
              <span className="font-medium">{agent.display_name}</span>
              <span className="text-xs text-neutral-500">{agent.description}</span>
            </span>
          </button>
        ))}
      </div>
    </LaunchDialog>
  );
}
