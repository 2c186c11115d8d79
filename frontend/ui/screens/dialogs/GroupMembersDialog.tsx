import { useEffect, useState } from "react";
import { Crown, X } from "../../icons";
import { useChatEngine, type GroupMember, type User } from "../conversation/engine";
import { MiniCopyButton } from "./CopyButton";
import { Avatar, cleanName } from "./display";

export interface GroupMembersDialogProps {
  isOpen: boolean;
  onClose(): void;
  groupId: string;
}

/** The first character of the name (of the key without one), upper-cased; "?" with neither. */
export function memberInitial(user: Pick<User, "name" | "public_key">): string {
  const source = cleanName(user.name) || user.public_key || "";
  const first = Array.from(source)[0];
  return first ? first.toUpperCase() : "?";
}

export function GroupMemberRow({ member, user, isMe }: { member: GroupMember; user: User | null; isMe: boolean }) {
  if (!user) return null;
  const key = user.public_key;
  const name = cleanName(user.name) || `${key.slice(0, 8)}...`;
  return (
    <li className="zv-member-row">
      <Avatar className="zv-avatar zv-avatar-32" src={user.picture} fallback={<span className="zv-avatar-initial">{memberInitial(user)}</span>} />
      <div className="zv-member-main">
        <div className="zv-member-name-line">
          <span className="zv-member-name" dir="auto">
            {name}
          </span>
          {isMe && <span className="zv-member-you">(you)</span>}
          {member.role === "admin" && (
            <span className="zv-member-admin" title="Admin">
              <Crown aria-label="Admin" />
            </span>
          )}
        </div>
        <div className="zv-member-key-line">
          <span className="zv-member-key">
            {key.slice(0, 12)}...{key.slice(-8)}
          </span>
          <MiniCopyButton text={key} label="Copy public key" />
        </div>
      </div>
    </li>
  );
}

/** The read-only list of one conversation's members. */
export function GroupMembersDialog({ isOpen, onClose, groupId }: GroupMembersDialogProps) {
  const { views, db, keys, logger } = useChatEngine();
  const members = views.useGroupMembers(groupId);
  const [users, setUsers] = useState<ReadonlyMap<string, User>>(() => new Map());

  useEffect(() => {
    if (!isOpen || members.length === 0) return;
    let live = true;
    (async () => {
      const found = new Map<string, User>();
      for (const userId of new Set(members.map((m) => m.user_id))) {
        const user = await db.dbGetUser(userId);
        if (user) found.set(userId, user);
      }
      if (live) setUsers(found);
    })().catch((error) => logger.error("[Zelvor] Failed to load members:", error));
    return () => {
      live = false;
    };
  }, [isOpen, members, db, logger]);

  if (!isOpen) return null;
  const myKey = (keys.getCurrentPublicKey() ?? "").toLowerCase();
  return (
    <div className="dialog-overlay">
      <div className="dialog zv-members-dialog" role="dialog" aria-modal="true" aria-label="Group Members">
        <div className="zv-dialog-head">
          <h2 className="dialog-title">Group Members</h2>
          <button type="button" className="icon-btn" aria-label="Close" onClick={onClose}>
            <X aria-hidden="true" />
          </button>
        </div>
        <ul className="zv-member-list">
          {members.map((m) => {
            const user = users.get(m.user_id) ?? null;
            return <GroupMemberRow key={m.id} member={m} user={user} isMe={!!user && !!myKey && user.public_key.toLowerCase() === myKey} />;
          })}
        </ul>
        <p className="zv-dialog-footnote">Member management coming soon</p>
      </div>
    </div>
  );
}
