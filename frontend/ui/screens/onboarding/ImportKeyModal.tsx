import { useState } from "react";

import { ErrorBox } from "../../components/ErrorBox";
import { Modal } from "../../components/Modal";
import { LogIn } from "../../icons";
import { getPublicKey } from "../../../vault/keys";
import { logger } from "../../../vault/logger";
import { INVALID_KEY_MESSAGE, normalizeSecretKey, type PendingIdentity } from "./identity";

export interface ImportFields {
  alias: string;
  keyText: string;
}

/**
 * Import of an existing key. Its fields live in the onboarding screen, so a
 * successful import keeps them and the close button empties them.
 */
export function ImportKeyModal({
  fields,
  setFields,
  onClose,
  onImported,
}: {
  fields: ImportFields;
  setFields(next: ImportFields): void;
  onClose(): void;
  onImported(identity: PendingIdentity): void;
}) {
  const [message, setMessage] = useState("");
  const [importing, setImporting] = useState(false);

  const importKey = () => {
    if (importing) return;
    if (fields.alias.trim() === "") {
      setMessage("Please enter an alias");
      return;
    }
    const sk = normalizeSecretKey(fields.keyText);
    if (sk === null) {
      setMessage(INVALID_KEY_MESSAGE);
      return;
    }
    setImporting(true);
    setMessage("");
    try {
      const pk = getPublicKey(sk);
      onImported({ sk, pk, alias: fields.alias });
    } catch (error) {
      logger.error("Failed to import key:", error);
      setMessage("Failed to import key. Please try again.");
    } finally {
      setImporting(false);
    }
  };

  const close = () => {
    setFields({ alias: "", keyText: "" });
    setMessage("");
    onClose();
  };

  return (
    <Modal title="Import Key" onClose={close}>
      <div>
        <label className="label" htmlFor="import-alias">
          Alias (username)
        </label>
        <input
          id="import-alias"
          className="field"
          placeholder="Your name or alias"
          autoComplete="off"
          value={fields.alias}
          onChange={(e) => {
            setFields({ ...fields, alias: e.target.value });
            setMessage("");
          }}
        />
      </div>
      <div>
        <label className="label" htmlFor="import-key">
          Private Key (nsec or hex)
        </label>
        <textarea
          id="import-key"
          className="field field-mono"
          rows={3}
          spellCheck={false}
          autoComplete="off"
          placeholder="nsec1... or 64 character hex key"
          value={fields.keyText}
          onChange={(e) => {
            setFields({ ...fields, keyText: e.target.value });
            // A refusal speaks of the text as it was; it goes once the text changes.
            setMessage("");
          }}
        />
      </div>
      {message ? <ErrorBox message={message} /> : null}
      <button
        type="button"
        className="btn btn-primary btn-md"
        disabled={importing || fields.keyText.trim() === "" || fields.alias.trim() === ""}
        onClick={importKey}
      >
        <LogIn aria-hidden="true" />
        {importing ? "Importing..." : "Import and Continue"}
      </button>
      <p className="text-12 text-muted center-text">Your private key is stored locally and never sent to any server.</p>
    </Modal>
  );
}
