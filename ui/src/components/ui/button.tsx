import type { ButtonHTMLAttributes } from "react";
import { cn } from "../../lib/cn";

const base =
  "inline-flex shrink-0 items-center justify-center whitespace-nowrap rounded-4xl border " +
  "text-sm font-medium outline-none select-none transition-[color,background-color,border-color,box-shadow] duration-150 " +
  "focus-visible:ring-[3px] focus-visible:ring-ring/30 active:translate-y-px " +
  "disabled:pointer-events-none disabled:opacity-50 " +
  "[&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4";

const variants = {
  default: "border-transparent bg-primary text-primary-foreground hover:bg-primary/80",
  outline: "border-border bg-background hover:bg-muted hover:text-foreground",
  ghost: "border-transparent hover:bg-muted",
  // Outline buttons of the certificate rows, coloured by what they do.
  "outline-primary": "border-border bg-background text-primary hover:bg-primary hover:text-primary-foreground",
  "outline-destructive":
    "border-border bg-background text-destructive hover:bg-destructive hover:text-primary-foreground",
  destructive: "border-transparent bg-destructive/10 text-destructive hover:bg-destructive/20",
} as const;

const sizes = {
  default: "h-9 gap-1.5 px-3",
  sm: "h-8 gap-1 px-3",
  icon: "size-9",
} as const;

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: keyof typeof variants;
  size?: keyof typeof sizes;
}

export function Button({ variant = "default", size = "default", className, type = "button", ...props }: ButtonProps) {
  return <button type={type} className={cn(base, variants[variant], sizes[size], className)} {...props} />;
}
