import { useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router-dom";
import logoUrl from "../../assets/zelvor.svg";
import { MessageSquarePlus, Settings, Users } from "../../icons";
import { EngineScope, useChatEngine } from "../conversation/engine";
import { MiniCopyButton } from "../dialogs/CopyButton";
import { NewChatDialog } from "../dialogs/NewChatDialog";
import { NewGroupDialog } from "../dialogs/NewGroupDialog";
import { OfflineSign } from "../layout/OfflineSign";
import { ChatListItem } from "./ChatListItem";
import { conversationActions } from "./actions";

function openConversationId(path: string): string | null {
  const m = /^\/chat\/([^/]+)$/.exec(path);
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return null;
  }
}

function SidebarView() {
  const engine = useChatEngine();
  const groups = engine.views.useGroups();
  const navigate = useNavigate();
  const location = useLocation();
  const pathRef = useRef(location.pathname);
  pathRef.current = location.pathname;
  const [myPublicKey] = useState(() => engine.keys.getCurrentPublicKey());
  const [newChatOpen, setNewChatOpen] = useState(false);
  const [newGroupOpen, setNewGroupOpen] = useState(false);

  const { startDirectChat, createGroupChat, deleteChat } = conversationActions({
    engine,
    myPublicKey,
    navigate,
    currentPath: () => pathRef.current,
    closeNewChat: () => setNewChatOpen(false),
    closeNewGroup: () => setNewGroupOpen(false),
  });

  const openId = openConversationId(location.pathname);

  return (
    <aside className="zv-sidebar">
      <div className="zv-sidebar-header">
        <h1 className="zv-sidebar-title wordmark">Zelvor</h1>
        <div className="zv-sidebar-header-actions">
          <button type="button" className="icon-btn" title="New Direct Message" aria-label="New Direct Message" onClick={() => setNewChatOpen(true)}>
            <MessageSquarePlus aria-hidden="true" />
          </button>
          <button type="button" className="icon-btn" title="New Group" aria-label="New Group" onClick={() => setNewGroupOpen(true)}>
            <Users aria-hidden="true" />
          </button>
        </div>
      </div>
      <OfflineSign className="zv-sidebar-offline" />
      <div className="zv-chat-list">
        {groups.length === 0 ? (
          <div className="zv-chat-list-empty">
            <img className="logo zv-logo-64" src={logoUrl} alt="Zelvor" draggable={false} />
            <p>No chats yet.</p>
          </div>
        ) : (
          <ul>
            {groups.map((g) => (
              <ChatListItem
                key={g.id}
                group={g}
                active={openId === g.id}
                onSelectGroup={(id) => navigate(`/chat/${encodeURIComponent(id)}`)}
                onDeleteGroup={(id) => void deleteChat(id)}
              />
            ))}
          </ul>
        )}
      </div>
      {myPublicKey && (
        <div className="zv-sidebar-footer">
          <div className="zv-sidebar-footer-head">
            <span className="zv-sidebar-footer-label">My Public Key:</span>
            <button type="button" className="zv-mini-btn" title="Settings" aria-label="Settings" onClick={() => navigate("/chat/settings")}>
              <Settings aria-hidden="true" />
            </button>
          </div>
          <div className="zv-own-key">
            <span className="zv-own-key-text" data-testid="own-public-key">
              {myPublicKey}
            </span>
            <MiniCopyButton text={myPublicKey} label="Copy Public Key" />
          </div>
        </div>
      )}
      <NewChatDialog isOpen={newChatOpen} onClose={() => setNewChatOpen(false)} onSubmit={startDirectChat} />
      <NewGroupDialog
        isOpen={newGroupOpen}
        ownKey={myPublicKey}
        onClose={() => setNewGroupOpen(false)}
        onSubmit={(name, keys) => void createGroupChat(name, keys)}
      />
    </aside>
  );
}

/** The conversation list: the left column of the main layout. */
export function Sidebar() {
  return (
    <EngineScope>
      <SidebarView />
    </EngineScope>
  );
}
