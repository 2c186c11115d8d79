import { useState, type FormEvent, type KeyboardEvent } from "react";
import { Plus, Users, X } from "../../icons";
import { shortKey } from "./display";
import { parsePublicKey } from "./publicKey";
import { GROUP_SETUP_MEMBER_LIMIT } from "../../../conversations/groupLimits";
import { GROUP_NAME_MAX, cleanGroupName } from "../../../nostr/peerText";

export const OWN_KEY_REFUSED = "That is your own key: you are in the group already.";
export const MEMBER_LIMIT_REFUSED = `A group can have at most ${GROUP_SETUP_MEMBER_LIMIT} members, you included: a larger group cannot be set up for end-to-end encryption.`;

export interface NewGroupDialogProps {
  isOpen: boolean;
  onClose(): void;
  /**
   * Gets the cleaned name and the other members' keys, each 64 lower-case hex
   * digits, never the own key, at most `GROUP_SETUP_MEMBER_LIMIT` - 1 of them.
   */
  onSubmit(name: string, memberKeys: string[]): void;
  /** The user's own public key, refused as a member. */
  ownKey?: string | null;
}

export function NewGroupDialog({ isOpen, onClose, onSubmit, ownKey }: NewGroupDialogProps) {
  const [name, setName] = useState("");
  const [memberInput, setMemberInput] = useState("");
  const [memberKeys, setMemberKeys] = useState<string[]>([]);
  const [refusal, setRefusal] = useState<string | null>(null);

  if (!isOpen) return null;

  const reset = () => {
    setName("");
    setMemberInput("");
    setMemberKeys([]);
    setRefusal(null);
  };

  const addMember = () => {
    const text = memberInput.trim();
    if (!text) return;
    const parsed = parsePublicKey(text);
    if (!parsed.ok) {
      setRefusal(parsed.error);
      return;
    }
    if (ownKey && parsed.key === ownKey.toLowerCase()) {
      setRefusal(OWN_KEY_REFUSED);
      return;
    }
    if (memberKeys.includes(parsed.key)) return;
    if (memberKeys.length + 1 >= GROUP_SETUP_MEMBER_LIMIT) {
      setRefusal(MEMBER_LIMIT_REFUSED);
      return;
    }
    setMemberKeys([...memberKeys, parsed.key]);
    setMemberInput("");
    setRefusal(null);
  };

  const cleanedName = cleanGroupName(name);
  const canCreate = cleanedName !== "" && memberKeys.length > 0;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!canCreate) return;
    onSubmit(cleanedName, [...memberKeys]);
    reset();
    onClose();
  };
  const onMemberKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      addMember();
    }
  };

  return (
    <div className="dialog-overlay">
      <form className="dialog zv-new-group" role="dialog" aria-modal="true" aria-label="New Group" onSubmit={submit} noValidate>
        <div className="zv-dialog-head zv-dialog-head-start">
          <span className="zv-group-badge" aria-hidden="true">
            <Users />
          </span>
          <h2 className="dialog-title">New Group</h2>
        </div>
        <label className="zv-dialog-label" htmlFor="zv-new-group-name">
          Group Name
        </label>
        <input
          id="zv-new-group-name"
          className="dialog-field"
          type="text"
          required
          autoFocus
          autoComplete="off"
          placeholder="My Group"
          maxLength={GROUP_NAME_MAX}
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
        <label className="zv-dialog-label" htmlFor="zv-new-group-member">
          Members ({memberKeys.length})
        </label>
        <div className="zv-member-add">
          <input
            id="zv-new-group-member"
            className="dialog-field zv-key-input"
            type="text"
            autoComplete="off"
            spellCheck={false}
            placeholder="npub... or hex public key"
            value={memberInput}
            aria-invalid={refusal ? true : undefined}
            onChange={(e) => {
              setMemberInput(e.target.value);
              setRefusal(null);
            }}
            onKeyDown={onMemberKey}
          />
          <button type="button" className="btn-small zv-member-add-btn" aria-label="Add member" disabled={memberInput.trim() === ""} onClick={addMember}>
            <Plus aria-hidden="true" />
          </button>
        </div>
        {refusal && (
          <p className="zv-field-refusal" role="alert">
            {refusal}
          </p>
        )}
        <div className="zv-key-list">
          {memberKeys.length === 0 ? (
            <p className="zv-key-list-empty">Add at least one member to create a group</p>
          ) : (
            <ul>
              {memberKeys.map((k) => (
                <li key={k} className="zv-key-list-row">
                  <span className="mono">{shortKey(k)}</span>
                  <button
                    type="button"
                    className="zv-mini-btn"
                    aria-label="Remove member"
                    onClick={() => setMemberKeys(memberKeys.filter((x) => x !== k))}
                  >
                    <X aria-hidden="true" />
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
        <div className="dialog-actions zv-dialog-actions-separated">
          <button
            type="button"
            className="btn-text"
            onClick={() => {
              reset();
              onClose();
            }}
          >
            Cancel
          </button>
          <button type="submit" className="btn-small" disabled={!canCreate}>
            Create Group
          </button>
        </div>
      </form>
    </div>
  );
}
