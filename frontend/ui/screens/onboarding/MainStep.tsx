import { Logo } from "../../components/Logo";
import { LogIn, Shield } from "../../icons";

/** Onboarding's first step: choose an alias, then create or import. */
export function MainStep({
  alias,
  setAlias,
  creating,
  onCreate,
  onOpenImport,
}: {
  alias: string;
  setAlias(a: string): void;
  creating: boolean;
  onCreate(): void;
  onOpenImport(): void;
}) {
  return (
    <div className="screen" data-screen="onboarding">
      <div className="stack gap-32 w-448 center-text">
        <Logo size={144} className="logo-centered" />
        <h1 className="text-36 font-bold tracking-tight wordmark onboarding-wordmark">Zelvor</h1>
        <p className="text-18 text-secondary">Secure, private, and sovereign communication.</p>
        <div className="stack gap-16 onboarding-actions">
          <input
            className="field"
            placeholder="Choose your alias"
            aria-label="Choose your alias"
            autoComplete="off"
            value={alias}
            onChange={(e) => setAlias(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !creating && alias.trim() !== "") onCreate();
            }}
          />
          <button
            type="button"
            className="btn btn-primary btn-lg"
            disabled={creating || alias.trim() === ""}
            onClick={onCreate}
          >
            <Shield aria-hidden="true" />
            {creating ? "Generating Identity..." : "Create New Identity"}
          </button>
          <button type="button" className="btn btn-secondary btn-lg" onClick={onOpenImport}>
            <LogIn aria-hidden="true" />
            Import Key (Nostr)
          </button>
        </div>
        <p className="text-12 text-muted onboarding-footnote">Your private key never leaves this device.</p>
      </div>
    </div>
  );
}
