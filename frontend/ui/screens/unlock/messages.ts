export const PIN_WARNING_THRESHOLD = 3;

/** The message after the n-th wrong PIN of this screen. */
export function wrongPinMessage(failures: number): string {
  return failures < PIN_WARNING_THRESHOLD
    ? "Incorrect PIN. Please try again."
    : `Incorrect PIN. ${failures} failed attempts. Please verify your PIN carefully.`;
}

export const UNLOCK_FAILED_MESSAGE = "Failed to unlock vault. Please try again.";
