import { useRef, useState, type FormEvent } from "react";
import { LoaderCircle } from "../../icons";
import { parsePublicKey } from "./publicKey";

export interface NewChatDialogProps {
  isOpen: boolean;
  onClose(): void;
  /** Gets the peer key as 64 lower-case hex digits. */
  onSubmit(publicKey: string): Promise<void>;
}

export function NewChatDialog({ isOpen, onClose, onSubmit }: NewChatDialogProps) {
  const [keyText, setKeyText] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);
  const busy = useRef(false);

  if (!isOpen) return null;

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy.current || keyText.trim() === "") return;
    const parsed = parsePublicKey(keyText);
    if (!parsed.ok) {
      setRefusal(parsed.error);
      return;
    }
    busy.current = true;
    setSubmitting(true);
    try {
      await onSubmit(parsed.key);
      setKeyText("");
      onClose();
    } catch {
      // the dialog stays open with the text; the caller has logged the failure
    } finally {
      busy.current = false;
      setSubmitting(false);
    }
  };

  return (
    <div className="dialog-overlay">
      <form className="dialog zv-new-chat" role="dialog" aria-modal="true" aria-label="New Chat" onSubmit={submit} noValidate>
        <h2 className="dialog-title">New Chat</h2>
        <label className="zv-dialog-label" htmlFor="zv-new-chat-key">
          User Public Key
        </label>
        <input
          id="zv-new-chat-key"
          className="dialog-field zv-key-input"
          type="text"
          required
          autoFocus
          autoComplete="off"
          spellCheck={false}
          placeholder="npub... or hex"
          value={keyText}
          disabled={submitting}
          aria-invalid={refusal ? true : undefined}
          aria-describedby={refusal ? "zv-new-chat-refusal" : undefined}
          onChange={(e) => {
            setKeyText(e.target.value);
            setRefusal(null);
          }}
        />
        {refusal && (
          <p id="zv-new-chat-refusal" className="zv-field-refusal" role="alert">
            {refusal}
          </p>
        )}
        <div className="dialog-actions">
          <button type="button" className="btn-text" disabled={submitting} onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn-small" disabled={submitting || keyText.trim() === ""}>
            {submitting ? (
              <>
                <LoaderCircle className="spin" aria-hidden="true" /> Connecting...
              </>
            ) : (
              "Start Chat"
            )}
          </button>
        </div>
      </form>
    </div>
  );
}
