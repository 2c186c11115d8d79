import { useEffect, useRef, useState } from "react";

import { ErrorBox } from "../../components/ErrorBox";
import { Logo } from "../../components/Logo";
import { PIN_LENGTH, PinField } from "../../components/PinField";
import { Lock } from "../../icons";
import { logger } from "../../../vault/logger";
import { saltMissingMessage, VAULT_UNREADABLE_MESSAGE } from "../../app/startup";
import { classifyVaultOpenFailure, missingSaltPath, useServices, type VaultOpenOutcome } from "../../services";
import { UNLOCK_FAILED_MESSAGE, wrongPinMessage } from "./messages";

/**
 * Opens the vault with the PIN. A wrong PIN counts; a vault file that cannot
 * be read at all is said so and does not count. There is no lockout.
 */
export function UnlockScreen({
  onUnlocked,
  initialMessage,
}: {
  onUnlocked(): Promise<void>;
  initialMessage?: string;
}) {
  const services = useServices();
  const { vault, keys } = services;
  const [pin, setPin] = useState("");
  const [message, setMessage] = useState(initialMessage ?? "");
  const [unlocking, setUnlocking] = useState(false);
  const busy = useRef(false);
  const failures = useRef(0);
  // Once this screen has opened the vault (and the database start failed),
  // a later try must give the same PIN: any other would re-key the vault.
  const openedWith = useRef<string | null>(null);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    field.current?.focus();
    // While the PIN is typed: what the start after it needs and no key.
    services.warmUp?.();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The salt file's path when the host said it is missing.
  const saltPath = useRef<string | null>(null);

  async function openVault(candidate: string): Promise<VaultOpenOutcome> {
    if (openedWith.current !== null && vault.isVaultUnlocked()) {
      return candidate === openedWith.current ? "opened" : "wrong-password";
    }
    try {
      await vault.initVault(candidate);
      openedWith.current = candidate;
      // A vault that opened under a PIN while its flag was missing gets the
      // flag back, so later starts ask for the PIN straight away.
      if (!(await vault.pinFlagExists())) {
        await vault.setPinFlag(true).catch((error) => logger.warn("[Unlock] Could not restore the PIN flag:", error));
      }
      return "opened";
    } catch (error) {
      const outcome = classifyVaultOpenFailure(error);
      if (outcome === "salt-missing") saltPath.current = missingSaltPath(error);
      logger.error("[Unlock] Vault did not open:", outcome === "wrong-password" ? "wrong PIN" : error);
      return outcome;
    }
  }

  const submitPin = async () => {
    if (pin.length !== PIN_LENGTH || busy.current) return;
    busy.current = true;
    setUnlocking(true);
    setMessage("");
    try {
      const outcome = await openVault(pin);
      if (outcome === "wrong-password") {
        failures.current += 1;
        setPin("");
        setMessage(wrongPinMessage(failures.current));
      } else if (outcome === "unreadable") {
        setMessage(VAULT_UNREADABLE_MESSAGE);
      } else if (outcome === "salt-missing") {
        // Not a wrong PIN: no PIN opens the vault without its salt.
        setMessage(saltMissingMessage(saltPath.current));
      } else {
        try {
          await keys.loadPrivateKey();
          await onUnlocked();
        } catch (error) {
          logger.error("[Unlock] Error:", error);
          setMessage(UNLOCK_FAILED_MESSAGE);
        }
      }
    } finally {
      busy.current = false;
      setUnlocking(false);
    }
  };

  return (
    <div className="screen" data-screen="unlock">
      <div className="stack gap-32 w-384 center-text">
        <Logo size={96} className="logo-centered" />
        <div className="stack gap-8">
          <h1 className="text-24 font-bold">Welcome back</h1>
          <p className="text-14 text-secondary">Enter your 6-digit PIN to unlock Zelvor.</p>
        </div>
        <div className="stack gap-16">
          <div className="badge-circle badge-circle-56">
            <Lock aria-hidden="true" />
          </div>
          <PinField
            ref={field}
            large
            aria-label="PIN"
            value={pin}
            onChange={setPin}
            onEnter={() => void submitPin()}
          />
          {message ? <ErrorBox message={message} centered /> : null}
          <button
            type="button"
            className="btn btn-primary btn-lg"
            disabled={unlocking || pin.length < PIN_LENGTH}
            onClick={() => void submitPin()}
          >
            {unlocking ? "Unlocking..." : "Unlock"}
          </button>
        </div>
        <p className="text-12 text-faint unlock-footer">Secure messaging over Nostr</p>
      </div>
    </div>
  );
}
