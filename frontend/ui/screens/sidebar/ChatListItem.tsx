import { Trash2, User as PersonIcon } from "../../icons";
import { useChatEngine, type ConversationRow } from "../conversation/engine";
import { MiniCopyButton } from "../dialogs/CopyButton";
import { Avatar, cleanName } from "../dialogs/display";

export interface ChatListItemProps {
  group: ConversationRow;
  onSelectGroup(id: string): void;
  onDeleteGroup(id: string): void;
  active?: boolean;
}

export function ChatListItem({ group, onSelectGroup, onDeleteGroup, active = false }: ChatListItemProps) {
  const { views } = useChatEngine();
  const peer = views.useUserByPubkey(group.recipient_pubkey ?? "");
  const label = cleanName(peer?.name) || cleanName(group.name);

  const askDelete = () => {
    if (window.confirm(`Are you sure you want to delete the chat with ${label}?`)) onDeleteGroup(group.id);
  };

  return (
    <li className={`zv-chat-item${active ? " zv-chat-item-active" : ""}`}>
      <button type="button" className="zv-chat-item-select" aria-current={active ? "page" : undefined} onClick={() => onSelectGroup(group.id)}>
        <Avatar className="zv-avatar zv-avatar-40" src={peer?.picture} fallback={<PersonIcon aria-hidden="true" />} />
        <span className="zv-chat-item-label" dir="auto">
          {label}
        </span>
      </button>
      <span className="zv-chat-item-actions">
        {group.recipient_pubkey && <MiniCopyButton text={group.recipient_pubkey} label="Copy public key" />}
        <button
          type="button"
          className="zv-mini-btn zv-mini-btn-danger"
          title="Delete conversation"
          aria-label="Delete conversation"
          onClick={askDelete}
        >
          <Trash2 aria-hidden="true" />
        </button>
      </span>
    </li>
  );
}
