import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router-dom";
import { ArrowLeft, Key, Save, User as UserIcon } from "../../icons";
import { EngineScope, useChatEngine } from "../conversation/engine";
import { Avatar } from "../dialogs/display";
import { npubOf } from "./encodings";
import { ExportKeyModal } from "./ExportKeyModal";

type Notice = { type: "success" | "error"; text: string } | null;

interface LabeledFieldProps {
  id: string;
  label: string;
  type: "text" | "url";
  placeholder: string;
  value: string;
  onChange(value: string): void;
}

function LabeledField({ id, label, type, placeholder, value, onChange }: LabeledFieldProps) {
  return (
    <div>
      <label className="label" htmlFor={id}>
        {label}
      </label>
      <input id={id} className="field" type={type} placeholder={placeholder} value={value} onChange={(e) => onChange(e.target.value)} />
    </div>
  );
}

function ProfileSettingsView() {
  const { db, relays, keys, logger } = useChatEngine();
  const navigate = useNavigate();
  const publicKey = keys.getCurrentPublicKey();
  const [name, setName] = useState("");
  const [picture, setPicture] = useState("");
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState<Notice>(null);
  const [exportOpen, setExportOpen] = useState(false);
  const [revealed, setRevealed] = useState(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (!publicKey) return;
    let live = true;
    db.dbGetUserByPubkey(publicKey).then(
      (user) => {
        if (!live || !user) return;
        if (user.name) setName(user.name);
        if (user.picture) setPicture(user.picture);
      },
      (error) => logger.error("[Zelvor] Failed to load profile:", error),
    );
    return () => {
      live = false;
    };
  }, [publicKey, db, logger]);

  const updateProfile = async () => {
    const pk = keys.getCurrentPublicKey();
    const sk = keys.getCurrentPrivateKey();
    if (name.trim() === "" || !pk || !sk || saving) return;
    setSaving(true);
    setNotice(null);
    try {
      await relays.publishProfile({ name, picture }, sk);
      const own = await db.dbGetUserByPubkey(pk);
      if (own) await db.dbUpdateUser(own.id, name, picture);
      if (mounted.current) setNotice({ type: "success", text: "Profile updated successfully!" });
    } catch (error) {
      logger.error("Failed to update profile:", error);
      if (mounted.current) setNotice({ type: "error", text: "Failed to update profile. Please try again." });
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  const closeExport = () => {
    setExportOpen(false);
    setRevealed(false);
  };

  return (
    <div className="zv-settings">
      <div className="zv-settings-header">
        <button type="button" className="icon-btn zv-back-btn" aria-label="Back" onClick={() => navigate(-1)}>
          <ArrowLeft aria-hidden="true" />
        </button>
        <h1 className="zv-settings-title">Profile Settings</h1>
      </div>
      <div className="card zv-settings-card">
        <div className="zv-settings-avatar-wrap">
          <Avatar className="zv-settings-avatar" src={picture} alt="Avatar" fallback={<UserIcon aria-hidden="true" />} />
        </div>
        <div className="zv-settings-fields">
          <div>
            <span className="label">Public Key (Npub)</span>
            <div className="key-box zv-settings-pubkey" data-testid="settings-npub">
              {npubOf(publicKey)}
            </div>
          </div>
          <LabeledField id="zv-profile-name" label="Display Name (Alias)" type="text" placeholder="Enter your alias" value={name} onChange={setName} />
          <LabeledField
            id="zv-profile-picture"
            label="Avatar URL"
            type="url"
            placeholder="https://example.com/avatar.png"
            value={picture}
            onChange={setPicture}
          />
          {notice && (
            <div className={`zv-notice zv-notice-${notice.type}`} role={notice.type === "error" ? "alert" : "status"}>
              {notice.text}
            </div>
          )}
          <button type="button" className="btn btn-md btn-primary" disabled={saving || name.trim() === ""} onClick={() => void updateProfile()}>
            <Save aria-hidden="true" />
            {saving ? "Saving..." : "Save Changes"}
          </button>
          <div className="zv-settings-security">
            <h2 className="zv-settings-security-title">Backup &amp; Security</h2>
            <button type="button" className="btn btn-md btn-secondary" onClick={() => setExportOpen(true)}>
              <Key aria-hidden="true" />
              Export Private Key
            </button>
          </div>
        </div>
      </div>
      {exportOpen && (
        <ExportKeyModal
          publicKey={publicKey}
          privateKey={keys.getCurrentPrivateKey()}
          revealed={revealed}
          onToggleReveal={() => setRevealed((r) => !r)}
          onClose={closeExport}
        />
      )}
    </div>
  );
}

/** The screen at "/chat/settings". */
export function ProfileSettings() {
  return (
    <EngineScope>
      <ProfileSettingsView />
    </EngineScope>
  );
}
