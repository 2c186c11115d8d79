import { useParams } from "react-router-dom";
import { ChatWindow } from "./ChatWindow";
import { EngineScope, useChatEngine } from "./engine";

function ChatRouteView() {
  const { chatId = "" } = useParams();
  const { views } = useChatEngine();
  const group = views.useGroup(chatId);
  // Only the conversation the route names: while the data view still holds
  // the previous one, nothing can be sent into it.
  if (!chatId || !group || group.id !== chatId) return <div className="zv-loading">Loading...</div>;
  return <ChatWindow key={group.id} group={group} />;
}

/** The element of the route "/chat/:chatId". */
export function ChatRoute() {
  return (
    <EngineScope>
      <ChatRouteView />
    </EngineScope>
  );
}
