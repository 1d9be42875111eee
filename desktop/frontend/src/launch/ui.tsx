import { Dialog, Popover } from "radix-ui";
import { X } from "lucide-react";
import type { InputHTMLAttributes, ReactNode } from "react";
import { useI18n } from "../lib/i18n";
import { Button } from "../ui/controls";

// The Launch page's dialogs: in-page (never the native, modal confirm of the
// web view), closed by Escape or the corner button.
export function LaunchDialog({
  title,
  description,
  onClose,
  children,
  footer,
  wide = false,
  full = false,
  headerExtra,
}: {
  title: string;
  description?: string;
  onClose: () => void;
  children: ReactNode;
  footer?: ReactNode;
  wide?: boolean;
  // Full-window, closed only by its corner button (not Escape or a click
  // outside), its body laid out by its children.
  full?: boolean;
  headerExtra?: ReactNode;
}) {
  const { t } = useI18n();
  const keep = (event: Event) => full && event.preventDefault();
  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/30" />
        <Dialog.Content
          className={
            full
              ? "fixed inset-2 z-50 flex flex-col rounded-lg bg-white shadow-xl"
              : `fixed top-1/2 left-1/2 z-50 flex max-h-[90vh] -translate-x-1/2 -translate-y-1/2 flex-col rounded-lg bg-white shadow-xl ${wide ? "w-[760px]" : "w-[520px]"} max-w-[95vw]`
          }
          onInteractOutside={keep}
          onEscapeKeyDown={keep}
        >
          <div className="flex items-start justify-between gap-2 border-b border-neutral-200 px-4 py-3">
            <div className={headerExtra ? "flex min-w-0 items-center gap-3" : "min-w-0"}>
              {/* A title made of a user's text (a long label) wraps anywhere rather than run off the dialog. */}
              <Dialog.Title className="text-base font-semibold [overflow-wrap:anywhere] text-neutral-900">{title}</Dialog.Title>
              {description ? (
                <Dialog.Description className="text-xs text-neutral-500">{description}</Dialog.Description>
              ) : (
                <Dialog.Description className="sr-only">{title}</Dialog.Description>
              )}
              {headerExtra}
            </div>
            <Dialog.Close asChild>
              <Button variant="ghost" aria-label={t("Close")}>
                <X size={14} aria-hidden />
              </Button>
            </Dialog.Close>
          </div>
          {full ? children : <div className="min-h-0 flex-1 overflow-auto px-4 py-3 text-sm">{children}</div>}
          {footer && <div className="border-t border-neutral-200 px-4 py-2">{footer}</div>}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function ConfirmDialog({
  text,
  onCancel,
  onConfirm,
}: {
  text: string;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const { t } = useI18n();
  return (
    <LaunchDialog
      title={text}
      onClose={onCancel}
      footer={
        <div className="flex justify-end gap-2">
          <Button onClick={onCancel}>{t("Cancel")}</Button>
          <Button variant="primary" onClick={onConfirm}>
            {t("Confirm")}
          </Button>
        </div>
      }
    >
      <span />
    </LaunchDialog>
  );
}

// A selector's pop-over: closed by a click outside or Escape, kept inside the
// window with an 8 px margin.
export function Selector({
  open,
  onOpenChange,
  trigger,
  disabled,
  children,
  label,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  trigger: ReactNode;
  disabled?: boolean;
  children: ReactNode;
  label: string;
}) {
  return (
    <Popover.Root open={open && !disabled} onOpenChange={onOpenChange}>
      <Popover.Trigger asChild disabled={disabled}>
        <button
          type="button"
          aria-label={label}
          className="flex min-w-0 flex-1 flex-col items-start rounded-md border border-neutral-300 px-2.5 py-1.5 text-left hover:bg-neutral-50 disabled:cursor-not-allowed disabled:opacity-50"
        >
          {trigger}
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          collisionPadding={8}
          sideOffset={4}
          align="start"
          className="z-30 max-h-[60vh] w-80 overflow-auto rounded-md border border-neutral-200 bg-white p-1 text-sm shadow-lg"
        >
          {children}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

export function TextInput(props: InputHTMLAttributes<HTMLInputElement>) {
  return (
    <input
      {...props}
      className={`w-full rounded-md border border-neutral-300 px-2 py-1 text-sm ${props.className ?? ""}`}
    />
  );
}

// `problem` says at once why the value cannot be saved as it stands.
export function Field({
  label,
  children,
  hint,
  problem,
}: {
  label: string;
  children: ReactNode;
  hint?: string;
  problem?: string | null;
}) {
  return (
    <label className="flex flex-col gap-1">
      <span className="text-xs font-medium text-neutral-700">{label}</span>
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

export function ErrorLine({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <div role="alert" className="rounded border border-red-200 bg-red-50 px-2 py-1 text-xs text-red-700">
      {text}
    </div>
  );
}
