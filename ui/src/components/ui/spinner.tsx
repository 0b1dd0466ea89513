import { LoaderCircle } from "lucide-react";
import { cn } from "../../lib/cn";

/** A primary ring open at the top, turning once a second. */
export function RingSpinner({ className }: { className?: string }) {
  return (
    <div
      role="status"
      aria-label="Carregando"
      className={cn("animate-spin rounded-full border-2 border-primary border-t-transparent", className)}
    />
  );
}

export function IconSpinner({ className }: { className?: string }) {
  return <LoaderCircle aria-hidden="true" className={cn("animate-spin", className)} />;
}
