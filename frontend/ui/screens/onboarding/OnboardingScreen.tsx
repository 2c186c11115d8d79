import { useRef, useState } from "react";
import { useNavigate } from "react-router-dom";

import { generatePrivateKey, getPublicKey } from "../../../vault/keys";
import { logger } from "../../../vault/logger";
import { useDatabase } from "../../app/DatabaseProvider";
import { useServices } from "../../services";
import { finalizeIdentity, pinChoiceError, type PendingIdentity } from "./identity";
import { ImportKeyModal, type ImportFields } from "./ImportKeyModal";
import { MainStep } from "./MainStep";
import { PinSetupStep, type PinSetupState } from "./PinSetupStep";

type OnboardingStep = "main" | "pin-setup";

const FRESH_PIN_STEP: PinSetupState = { enabled: false, pin: "", confirmation: "", message: "" };

/** Creates or imports an identity, optionally protects it with a PIN, and stores it. */
export function OnboardingScreen() {
  const services = useServices();
  const { initializeDb } = useDatabase();
  const navigate = useNavigate();

  const [step, setStep] = useState<OnboardingStep>("main");
  const [alias, setAlias] = useState("");
  const [creating, setCreating] = useState(false);
  const [importOpen, setImportOpen] = useState(false);
  const [importFields, setImportFields] = useState<ImportFields>({ alias: "", keyText: "" });
  const [pending, setPending] = useState<PendingIdentity | null>(null);
  const [pinStep, setPinStep] = useState<PinSetupState>(FRESH_PIN_STEP);
  const [finishing, setFinishing] = useState(false);
  // Guards against a second click arriving before the disabled state is drawn.
  const finishingRef = useRef(false);

  const toPinStep = (identity: PendingIdentity) => {
    setPending(identity);
    setPinStep(FRESH_PIN_STEP);
    setStep("pin-setup");
  };

  const createIdentity = () => {
    const trimmed = alias.trim();
    if (trimmed === "" || creating) return;
    setCreating(true);
    try {
      const sk = generatePrivateKey();
      const pk = getPublicKey(sk);
      toPinStep({ sk, pk, alias: trimmed });
    } catch (error) {
      logger.error("Failed to create identity:", error);
    } finally {
      setCreating(false);
    }
  };

  const finish = async () => {
    if (!pending || finishingRef.current) return;
    if (pinStep.enabled) {
      const problem = pinChoiceError(pinStep.pin, pinStep.confirmation);
      if (problem) {
        setPinStep({ ...pinStep, message: problem });
        return;
      }
    }
    finishingRef.current = true;
    setFinishing(true);
    setPinStep({ ...pinStep, message: "" });
    try {
      await finalizeIdentity(services, initializeDb, pending, pinStep.enabled ? pinStep.pin : undefined);
      navigate("/chat");
    } catch (error) {
      logger.error("Failed to finalize identity:", error);
      setPinStep((current) => ({ ...current, message: "Something went wrong. Please try again." }));
    } finally {
      finishingRef.current = false;
      setFinishing(false);
    }
  };

  if (step === "pin-setup") {
    return (
      <PinSetupStep
        state={pinStep}
        setState={setPinStep}
        finishing={finishing}
        onFinish={() => void finish()}
        onBack={() => {
          if (finishingRef.current) return;
          setPending(null);
          setStep("main");
        }}
      />
    );
  }

  return (
    <>
      <MainStep
        alias={alias}
        setAlias={setAlias}
        creating={creating}
        onCreate={createIdentity}
        onOpenImport={() => setImportOpen(true)}
      />
      {importOpen ? (
        <ImportKeyModal
          fields={importFields}
          setFields={setImportFields}
          onClose={() => setImportOpen(false)}
          onImported={(identity) => {
            setImportOpen(false);
            toPinStep(identity);
          }}
        />
      ) : null}
    </>
  );
}
