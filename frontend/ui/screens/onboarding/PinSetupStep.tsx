import { ErrorBox } from "../../components/ErrorBox";
import { PIN_LENGTH, PinField } from "../../components/PinField";
import { Switch } from "../../components/Switch";
import { ChevronLeft, Lock, Shield } from "../../icons";

export interface PinSetupState {
  enabled: boolean;
  pin: string;
  confirmation: string;
  message: string;
}

/** Onboarding's second step: an optional PIN, then the finish. */
export function PinSetupStep({
  state,
  setState,
  finishing,
  onFinish,
  onBack,
}: {
  state: PinSetupState;
  setState(next: PinSetupState): void;
  finishing: boolean;
  onFinish(): void;
  onBack(): void;
}) {
  const incomplete = state.enabled && (state.pin.length < PIN_LENGTH || state.confirmation.length < PIN_LENGTH);
  const label = finishing
    ? "Setting up..."
    : state.enabled
      ? "Create Identity with PIN"
      : "Create Identity without PIN";
  return (
    <div className="screen" data-screen="pin-setup">
      <div className="stack gap-24 w-448 center-text">
        <div className="badge-circle badge-circle-80">
          <Lock aria-hidden="true" />
        </div>
        <h1 className="text-24 font-bold">Protect your account</h1>
        <p className="text-14 text-secondary">
          Your private key will be encrypted and stored securely on this device. You can optionally add a 6-digit
          PIN for extra protection.
        </p>
        <div className="pin-toggle-row">
          <span>Enable PIN protection</span>
          <Switch
            label="Enable PIN protection"
            checked={state.enabled}
            disabled={finishing}
            onChange={(enabled) => setState({ ...state, enabled, message: "" })}
          />
        </div>
        {state.enabled ? (
          <div className="stack gap-16">
            <div>
              <label className="label" htmlFor="pin-new">
                Enter 6-digit PIN
              </label>
              <PinField
                id="pin-new"
                value={state.pin}
                disabled={finishing}
                onChange={(pin) => setState({ ...state, pin })}
              />
            </div>
            <div>
              <label className="label" htmlFor="pin-confirm">
                Confirm PIN
              </label>
              <PinField
                id="pin-confirm"
                value={state.confirmation}
                disabled={finishing}
                onChange={(confirmation) => setState({ ...state, confirmation })}
                onEnter={() => {
                  if (!finishing && !incomplete) onFinish();
                }}
              />
            </div>
          </div>
        ) : null}
        {state.message ? <ErrorBox message={state.message} centered /> : null}
        <div className="stack gap-12">
          <button
            type="button"
            className="btn btn-primary btn-lg"
            disabled={finishing || incomplete}
            onClick={onFinish}
          >
            <Shield aria-hidden="true" />
            {label}
          </button>
          <button type="button" className="btn-text" disabled={finishing} onClick={onBack}>
            <ChevronLeft aria-hidden="true" />
            Back
          </button>
        </div>
        <p className="text-12 text-muted pin-step-hint">
          {state.enabled
            ? "You will need this PIN every time you open Zelvor."
            : "Your key will be encrypted on disk, but no PIN will be required to open the app."}
        </p>
      </div>
    </div>
  );
}
