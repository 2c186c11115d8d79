import { useEffect, useRef, useState } from "react";

import { ErrorBox } from "../../components/ErrorBox";
import { Logo } from "../../components/Logo";
import { VAULT_MISSING_MESSAGE, VAULT_MISSING_TITLE } from "../../app/startup";
import { useServices } from "../../services";

/**
 * Shown when the data folder holds an earlier profile (its database or its
 * PIN flag) but no vault file: before anything offers a new identity, the
 * person learns what is gone and what a new identity would mean. "Try again"
 * looks for the vault file anew (after it was put back).
 */
export function VaultMissingScreen({ onRetry, onNewIdentity }: { onRetry(): Promise<void>; onNewIdentity(): void }) {
  const { vault } = useServices();
  const [where, setWhere] = useState<string | null>(null);
  const [retrying, setRetrying] = useState(false);
  const busy = useRef(false);

  useEffect(() => {
    let live = true;
    vault.getVaultPath().then(
      (p) => live && setWhere(p),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [vault]);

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
    <div className="screen" data-screen="vault-missing">
      <div className="stack gap-32 w-384 center-text">
        <Logo size={96} className="logo-centered" />
        <div className="stack gap-8">
          <h1 className="text-24 font-bold">{VAULT_MISSING_TITLE}</h1>
        </div>
        <div className="stack gap-16">
          <ErrorBox message={VAULT_MISSING_MESSAGE} />
          {where ? <p className="text-12 text-secondary">Expected at {where}</p> : null}
          <button type="button" className="btn btn-primary btn-lg" disabled={retrying} onClick={() => void retry()}>
            {retrying ? "Looking again..." : "Try again"}
          </button>
          <button type="button" className="btn btn-secondary btn-lg" disabled={retrying} onClick={onNewIdentity}>
            Start with a new identity
          </button>
        </div>
      </div>
    </div>
  );
}
