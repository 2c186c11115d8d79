import { useRef, useState } from "react";

import { ErrorBox } from "../../components/ErrorBox";
import { Logo } from "../../components/Logo";
import { START_FAILED_MESSAGE } from "../../app/startup";

/**
 * Shown when the vault opened without a PIN but the identity key or the
 * database did not: the list would be empty and nothing would sync. "Try
 * again" repeats the start; the button stays busy until it has ended.
 */
export function StartFailedScreen({ onRetry }: { onRetry(): Promise<void> }) {
  const [retrying, setRetrying] = useState(false);
  const busy = useRef(false);

  const retry = async () => {
    if (busy.current) return;
    busy.current = true;
    setRetrying(true);
    try {
      await onRetry();
    } finally {
      busy.current = false;
      setRetrying(false);
    }
  };

  return (
    <div className="screen" data-screen="start-failed">
      <div className="stack gap-32 w-384 center-text">
        <Logo size={96} className="logo-centered" />
        <div className="stack gap-8">
          <h1 className="text-24 font-bold">Zelvor could not start</h1>
          <p className="text-14 text-secondary">Your messages and keys are still on this device.</p>
        </div>
        <div className="stack gap-16">
          <ErrorBox message={START_FAILED_MESSAGE} centered />
          <button type="button" className="btn btn-primary btn-lg" disabled={retrying} onClick={() => void retry()}>
            {retrying ? "Trying again..." : "Try again"}
          </button>
        </div>
        <p className="text-12 text-faint unlock-footer">Secure messaging over Nostr</p>
      </div>
    </div>
  );
}
