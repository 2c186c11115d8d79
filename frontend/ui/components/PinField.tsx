import { forwardRef, type KeyboardEvent } from "react";

export const PIN_LENGTH = 6;

/** Keeps only the decimal digits of a text, in order, and at most six of them. */
export function sanitizePin(text: string): string {
  return text.replace(/[^0-9]/g, "").slice(0, PIN_LENGTH);
}

export interface PinFieldProps {
  value: string;
  onChange(pin: string): void;
  onEnter?(): void;
  large?: boolean;
  disabled?: boolean;
  autoFocus?: boolean;
  id?: string;
  "aria-label"?: string;
}

/** A PIN field: hidden characters, numeric keyboard, six digits at most. */
export const PinField = forwardRef<HTMLInputElement, PinFieldProps>(function PinField(
  { value, onChange, onEnter, large = false, disabled, autoFocus, id, ...rest },
  ref,
) {
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && onEnter) {
      e.preventDefault();
      onEnter();
    }
  };
  return (
    <input
      ref={ref}
      id={id}
      className={large ? "field pin-field pin-field-lg" : "field pin-field"}
      type="password"
      inputMode="numeric"
      autoComplete="off"
      maxLength={PIN_LENGTH}
      placeholder={"\u2022".repeat(PIN_LENGTH)}
      value={value}
      disabled={disabled}
      autoFocus={autoFocus}
      aria-label={rest["aria-label"]}
      onChange={(e) => onChange(sanitizePin(e.target.value))}
      onKeyDown={onKeyDown}
    />
  );
});
