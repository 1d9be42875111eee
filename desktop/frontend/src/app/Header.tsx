import { Check, Languages } from "lucide-react";
import { DropdownMenu } from "radix-ui";
import { useEffect, useState, type ReactNode } from "react";
import { commands } from "../lib/commands";
import { LOCALE_NAMES, LOCALES, useI18n, type Locale } from "../lib/i18n";
import { PRODUCT_MARK } from "../lib/brand";
import { openExternal } from "../lib/service";
import { BUILD_VERSION, checkForUpdate, type UpdateState } from "../lib/updateCheck";
import { Button } from "../ui/controls";

const isMac = typeof navigator !== "undefined" && /mac/i.test(navigator.userAgent);

function UpdateNotice() {
  const { t } = useI18n();
  const [update, setUpdate] = useState<UpdateState | null>(null);
  useEffect(() => {
    let alive = true;
    void checkForUpdate().then((state) => {
      if (alive) setUpdate(state);
    });
    return () => {
      alive = false;
    };
  }, []);
  if (!update || update.state !== "updateAvailable") return null;
  const target = update.assetUrl ?? update.pageUrl;
  return (
    <button
      type="button"
      className="text-xs text-primary underline"
      title={t("Update to Hollowmere {{version}}", { version: update.latestVersion })}
      onClick={() => void openExternal(target)}
    >
      {t("Update")}
    </button>
  );
}

type PluginRow = { name?: unknown; status?: unknown; latestVersion?: unknown };

function PluginUpdateNotice({ onOpen }: { onOpen: () => void }) {
  const { t } = useI18n();
  const [outdated, setOutdated] = useState<PluginRow[]>([]);
  useEffect(() => {
    let alive = true;
    commands
      .refreshManagedPlugins()
      .then((rows) => {
        if (!alive || !Array.isArray(rows)) return;
        setOutdated((rows as PluginRow[]).filter((row) => row && row.status === "outdated"));
      })
      .catch((error: unknown) => console.error("[desktop-ui] plugin update check failed:", error));
    return () => {
      alive = false;
    };
  }, []);
  if (outdated.length === 0) return null;
  const plugins = outdated
    .map((row) => {
      const name = String(row.name ?? "");
      return typeof row.latestVersion === "string" && row.latestVersion !== "" ? `${name} ${row.latestVersion}` : name;
    })
    .join(", ");
  return (
    <button
      type="button"
      className="text-xs text-primary underline"
      title={t("Plugin updates available: {{plugins}}", { plugins })}
      onClick={onOpen}
    >
      {outdated.length === 1 ? t("Plugin update") : t("Plugin updates {{count}}", { count: outdated.length })}
    </button>
  );
}

export function LanguageMenu() {
  const { t, locale, setLocale } = useI18n();
  useEffect(() => {
    // The tray follows the window's language.
    commands.setUiLocale(locale).catch((error: unknown) => console.error("[desktop-ui] set_ui_locale failed:", error));
  }, [locale]);
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <Button variant="ghost" aria-label={t("Language")}>
          <Languages size={15} aria-hidden />
          {LOCALE_NAMES[locale]}
        </Button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content
          align="end"
          sideOffset={4}
          className="z-50 min-w-36 rounded-md border border-neutral-200 bg-white p-1 text-sm shadow-md"
        >
          <DropdownMenu.Label className="px-2 py-1 text-xs text-neutral-500">{t("Language")}</DropdownMenu.Label>
          <DropdownMenu.RadioGroup value={locale} onValueChange={(value) => setLocale(value as Locale)}>
            {LOCALES.map((option) => (
              <DropdownMenu.RadioItem
                key={option}
                value={option}
                className="flex cursor-default items-center gap-2 rounded px-2 py-1 outline-none data-[highlighted]:bg-neutral-100"
              >
                <span className="w-4">
                  <DropdownMenu.ItemIndicator>
                    <Check size={14} aria-hidden />
                  </DropdownMenu.ItemIndicator>
                </span>
                {LOCALE_NAMES[option]}
              </DropdownMenu.RadioItem>
            ))}
          </DropdownMenu.RadioGroup>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

export function Header({
  tabs,
  settingsButton,
  onPluginUpdates,
}: {
  tabs: ReactNode;
  settingsButton: ReactNode;
  onPluginUpdates: () => void;
}) {
  return (
    <header
      className="drag-region grid grid-cols-[minmax(0,1fr)_auto_minmax(0,1fr)] items-center gap-3 border-b border-neutral-200 py-2 pr-3"
      style={{ paddingLeft: isMac ? 82 : 12 }}
    >
      {/* Narrow windows cut the version short in its own column, never under the tabs. */}
      <div className="flex min-w-0 items-center gap-2 overflow-hidden">
        <img src={PRODUCT_MARK} width={22} height={22} alt="" className="shrink-0" />
        <span className="shrink-0 font-semibold">Hollowmere</span>
        <span className="min-w-0 truncate text-xs text-neutral-500" data-testid="version" title={`@${BUILD_VERSION}`}>
          @{BUILD_VERSION}
        </span>
        <UpdateNotice />
        <PluginUpdateNotice onOpen={onPluginUpdates} />
      </div>
      <div className="flex justify-center">{tabs}</div>
      <div className="flex items-center justify-end gap-1">
        <LanguageMenu />
        {settingsButton}
      </div>
    </header>
  );
}
