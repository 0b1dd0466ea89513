import type { InputHTMLAttributes, Ref } from "react";
import { Input } from "./input";
import { Label } from "./label";

interface FormFieldProps extends InputHTMLAttributes<HTMLInputElement> {
  id: string;
  label: string;
  message?: string;
  ref?: Ref<HTMLInputElement>;
}

/** Label, input and a message line tall enough that a message does not move the form. */
export function FormField({ id, label, message, ref, ...inputProps }: FormFieldProps) {
  return (
    <div className="flex flex-col gap-1.5">
      <Label htmlFor={id}>{label}</Label>
      <Input id={id} ref={ref} aria-invalid={message ? true : undefined} {...inputProps} />
      <p className="min-h-5 text-sm font-medium text-destructive">{message}</p>
    </div>
  );
}
