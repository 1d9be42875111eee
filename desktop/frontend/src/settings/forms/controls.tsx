import { type InputHTMLAttributes, type ReactNode } from "react";
import { useI18n } from "../../lib/i18n";
import { openExternal } from "../../lib/service";
import { addTranslations } from "../../lib/zh";
import { settingsZhCN } from "../zh";

// The set-up forms' texts are added wherever a form is drawn (the Settings
// dialog and the wizard alike), with the module every form is built from.
addTranslations(settingsZhCN);

// The small controls the settings forms share.

export { Toggle } from "../../ui/Toggle";

export const inputClass =
  "w-full rounded-md border border-neutral-300 px-2 py-1 text-sm disabled:bg-neutral-50 disabled:opacity-60";

// `problem` says why the value cannot be applied as it stands.
export function Field({
  label,
  hint,
  problem,
  children,
}: {
  label: string;
  hint?: string;
  problem?: string;
  children: ReactNode;
}) {
  return (
    <label className="flex flex-col gap-1 text-sm">
      <span className="font-medium text-neutral-800">{label}</span>
      {children}
      {problem && (
        <span className="text-xs text-red-700" data-field-problem>
          {problem}
        </span>
      )}
      {hint && <span className="text-xs text-neutral-500">{hint}</span>}
    </label>
  );
}

// A masked input.
export function SecretInput(props: InputHTMLAttributes<HTMLInputElement>) {
  return <input {...props} type="password" autoComplete="off" spellCheck={false} className={inputClass} />;
}

export type Notice = { variant: "success" | "error" | "warning"; message: string };
const NOTICE_CLASS: Record<Notice["variant"], string> = {
  success: "border-green-200 bg-green-50 text-green-800",
  error: "border-red-200 bg-red-50 text-red-700",
  warning: "border-amber-200 bg-amber-50 text-amber-800",
};

// Notices are translated where they are shown; error texts from outside pass
// through unchanged when the table does not know them.
export function NoticeLine({ notice }: { notice: Notice | null | undefined }) {
  const { t } = useI18n();
  if (!notice) return null;
  return (
    <div role={notice.variant === "error" ? "alert" : "status"} className={`rounded-md border px-3 py-1.5 text-sm ${NOTICE_CLASS[notice.variant]}`}>
      {t(notice.message)}
    </div>
  );
}

// Web pages of plug-ins and search results leave for the user's browser; no
// other scheme is handed on.
export function openWeb(url: string): void {
  if (/^https?:\/\//i.test(url)) void openExternal(url);
}
