import { Check, Copy, Eye, EyeOff, Key, TriangleAlert } from "../../icons";
import { useCopiedFlag, writeClipboard } from "../dialogs/clipboard";
import { NSEC_MASK, npubOf, nsecOf } from "./encodings";

export interface ExportKeyModalProps {
  publicKey: string | null;
  privateKey: string | null;
  revealed: boolean;
  onToggleReveal(): void;
  onClose(): void;
}

// The secret key is shown only on request and never written to the log.
export function ExportKeyModal({ publicKey, privateKey, revealed, onToggleReveal, onClose }: ExportKeyModalProps) {
  const [copied, markCopied] = useCopiedFlag();
  const npub = npubOf(publicKey);

  const copyPrivateKey = async () => {
    const nsec = nsecOf(privateKey);
    if (!nsec) return;
    if (await writeClipboard(nsec)) markCopied();
  };

  return (
    <div className="modal-overlay">
      <div className="modal zv-export" role="dialog" aria-modal="true" aria-label="Export Private Key">
        <div className="modal-header">
          <h2 className="modal-title zv-export-title">
            <Key aria-hidden="true" />
            Export Private Key
          </h2>
          <button type="button" className="zv-export-close" aria-label="Close" onClick={onClose}>
            {"\u2715"}
          </button>
        </div>
        <div className="zv-warning">
          <div className="zv-warning-head">
            <TriangleAlert aria-hidden="true" />
            <span>Important!</span>
          </div>
          <p>Your private key grants full access to your identity. Never share it with anyone and store it in a safe place.</p>
        </div>
        <div className="zv-export-fields">
          <div>
            <span className="label">Public Key (npub)</span>
            <div className="key-box zv-export-npub" data-testid="export-npub">
              {npub}
            </div>
          </div>
          <div>
            <span className="label">Private Key (nsec)</span>
            <div className="zv-secret-wrap">
              <div className="key-box zv-export-nsec" data-testid="export-nsec">
                {privateKey ? (revealed ? nsecOf(privateKey) : NSEC_MASK) : ""}
              </div>
              <button
                type="button"
                className="zv-reveal-btn"
                title={revealed ? "Hide" : "Show"}
                aria-label={revealed ? "Hide" : "Show"}
                onClick={onToggleReveal}
              >
                {revealed ? <EyeOff aria-hidden="true" /> : <Eye aria-hidden="true" />}
              </button>
            </div>
          </div>
          <button type="button" className="btn btn-md btn-primary" onClick={() => void copyPrivateKey()}>
            {copied ? <Check aria-hidden="true" /> : <Copy aria-hidden="true" />}
            {copied ? "Copied!" : "Copy Private Key"}
          </button>
          <p className="zv-export-hint">Use this key to restore your identity on another device or Nostr-compatible app.</p>
        </div>
      </div>
    </div>
  );
}
