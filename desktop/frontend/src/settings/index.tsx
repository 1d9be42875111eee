import { X } from "lucide-react";
import { Dialog } from "radix-ui";
import { useI18n } from "../lib/i18n";
import type { SettingsTarget } from "./target";

export default function SettingsDialog({
  onClose,
}: {
  target: SettingsTarget | null;
  onClose: () => void;
  onServicesRestarted: () => void;
}) {
  const { t } = useI18n();
  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/30" />
        <Dialog.Content className="fixed top-1/2 left-1/2 z-50 w-[560px] -translate-x-1/2 -translate-y-1/2 rounded-lg bg-white p-5 shadow-xl">
          <div className="flex items-center justify-between">
            <Dialog.Title className="text-base font-semibold">{t("Settings")}</Dialog.Title>
            <Dialog.Close className="rounded p-1 hover:bg-neutral-100" aria-label={t("Close")}>
              <X size={16} aria-hidden />
            </Dialog.Close>
          </div>
          <Dialog.Description className="mt-3 text-sm text-neutral-500">
            {t("This page is not available yet.")}
          </Dialog.Description>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
