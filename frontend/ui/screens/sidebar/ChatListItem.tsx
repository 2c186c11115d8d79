import { Check, Copy, Trash2, User as PersonIcon } from "../../icons";
import { useChatEngine, type ConversationRow } from "../conversation/engine";
import { useCopiedFlag, writeClipboard } from "../dialogs/clipboard";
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
  const [copied, markCopied] = useCopiedFlag();
  const label = cleanName(peer?.name) || cleanName(group.name);

  const copyKey = () => {
    if (!group.recipient_pubkey) return;
    void writeClipboard(group.recipient_pubkey);
    markCopied();
  };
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
        {group.recipient_pubkey && (
          <button type="button" className="zv-mini-btn" title="Copy public key" aria-label="Copy public key" onClick={copyKey}>
            {copied ? <Check className="zv-copied" aria-hidden="true" /> : <Copy aria-hidden="true" />}
          </button>
        )}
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
