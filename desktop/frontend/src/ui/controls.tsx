import type { ButtonHTMLAttributes, ReactNode } from "react";

type Variant = "primary" | "ghost" | "outline";
const VARIANTS: Record<Variant, string> = {
  primary: "bg-primary text-primary-foreground hover:opacity-90",
  ghost: "hover:bg-neutral-100 text-neutral-700",
  outline: "border border-neutral-300 hover:bg-neutral-50 text-neutral-800",
};

export function Button({
  variant = "outline",
  className = "",
  ...props
}: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: Variant }) {
  return (
    <button
      type="button"
      className={`inline-flex items-center gap-1.5 rounded-md px-2.5 py-1 text-sm disabled:cursor-not-allowed disabled:opacity-50 ${VARIANTS[variant]} ${className}`}
      {...props}
    />
  );
}

export function Badge({
  children,
  className = "",
  ...rest
}: { children: ReactNode; className?: string } & Record<`data-${string}`, string>) {
  return (
    <span
      {...rest}
      className={`inline-flex items-center rounded border px-1.5 text-xs ${className || "border-neutral-300 text-neutral-600"}`}
    >
      {children}
    </span>
  );
}
