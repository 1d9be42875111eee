import { useI18n } from "../lib/i18n";

// A screen whose own page is not part of this build yet.
export function StandIn({ title }: { title: string }) {
  const { t } = useI18n();
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 text-neutral-500">
      <div className="text-base font-medium text-neutral-700">{t(title)}</div>
      <div className="text-sm">{t("This page is not available yet.")}</div>
    </div>
  );
}
