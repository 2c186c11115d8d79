import { User as PersonIcon, Users } from "../../icons";
import { Avatar } from "../dialogs/display";
import { OfflineSign } from "../layout/OfflineSign";
import type { Group, GroupMember, User } from "./engine";
import { encryptionBadge, headerTitle, isGroupLike, memberCount, memberCountLabel } from "./headerRules";

export interface ChatHeaderProps {
  group: Group;
  members: GroupMember[];
  recipientUser: User | null;
  mlsMemberCount: number;
  isInitiatingE2EE: boolean;
  onMembersClick(): void;
}

export function ChatHeader({ group, members, recipientUser, mlsMemberCount, isInitiatingE2EE, onMembersClick }: ChatHeaderProps) {
  const groupLike = isGroupLike(group, members);
  const title = headerTitle(group, members, recipientUser);
  const badge = encryptionBadge({
    mlsMemberCount,
    isInitiatingE2EE,
    hasRecipient: !!group.recipient_pubkey,
    groupLike,
  });
  const count = memberCount(members, mlsMemberCount);
  return (
    <header className="zv-chat-header">
      <Avatar
        className="zv-avatar zv-avatar-40"
        src={groupLike ? null : recipientUser?.picture}
        fallback={groupLike ? <Users aria-hidden="true" /> : <PersonIcon aria-hidden="true" />}
      />
      <div className="zv-chat-header-main">
        <h2 className="zv-chat-title" dir="auto">
          {title}
        </h2>
        <div className="zv-chat-subline">
          {groupLike && (
            <button type="button" className="zv-link-btn" onClick={onMembersClick}>
              {memberCountLabel(count)}
            </button>
          )}
          <OfflineSign />
          {badge && (
            <span className={`zv-badge zv-badge-${badge.tone}`} title={badge.tooltip} data-testid="encryption-badge">
              {badge.text}
            </span>
          )}
        </div>
      </div>
      <div className="zv-chat-created">Created: {new Date(group.created_at).toLocaleDateString()}</div>
    </header>
  );
}
