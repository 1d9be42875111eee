import { Switch } from "radix-ui";

// The on/off switch of the pages' settings rows. A row that says the state in
// words beside the switch leaves out its tooltip.
export function Toggle({
  checked,
  onChange,
  label,
  disabled,
  tooltip = true,
}: {
  checked: boolean;
  onChange: (on: boolean) => void;
  label: string;
  disabled?: boolean;
  tooltip?: boolean;
}) {
  return (
    <Switch.Root
      checked={checked}
      disabled={disabled}
      aria-label={label}
      title={tooltip ? label : undefined}
      onCheckedChange={onChange}
      className="relative h-5 w-9 shrink-0 rounded-full bg-neutral-300 disabled:opacity-50 data-[state=checked]:bg-primary"
    >
      <Switch.Thumb className="block h-4 w-4 translate-x-0.5 rounded-full bg-white transition data-[state=checked]:translate-x-[18px]" />
    </Switch.Root>
  );
}
