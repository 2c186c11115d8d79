import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { GroupMembersDialog } from "../dialogs/GroupMembersDialog";
import { ChatHeader } from "./ChatHeader";
import { useChatEngine, type Group } from "./engine";
import { MessageBubble } from "./MessageBubble";
import { SecureSetup } from "./secureSetup";
import { sendChatMessage } from "./sendMessage";

/** The view of one conversation; a new conversation gets a new view. */
export function ChatWindow({ group }: { group: Group }) {
  const engine = useChatEngine();
  const { views, keys, db, logger } = engine;
  const messages = views.useMessages(group.id);
  const members = views.useGroupMembers(group.id);
  const recipientUser = views.useUserByPubkey(group.recipient_pubkey ?? "");

  const [text, setText] = useState("");
  const [sending, setSending] = useState(false);
  const [isMlsReady, setMlsReady] = useState(false);
  const [mlsMemberCount, setMlsMemberCount] = useState(1);
  const [isInitiatingE2EE, setInitiating] = useState(false);
  const [membersOpen, setMembersOpen] = useState(false);
  const [userIdToPubkey, setUserIdToPubkey] = useState<ReadonlyMap<string, string>>(() => new Map());
  const [inFlightId, setInFlightId] = useState<string | null>(null);

  const mounted = useRef(true);
  const sendingNow = useRef(false);
  const endRef = useRef<HTMLDivElement>(null);
  const groupRef = useRef(group);
  groupRef.current = group;

  const myPublicKey = keys.getCurrentPublicKey();

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // The secure set-up runs once per view; closing the view stops its poll.
  useEffect(() => {
    const setup = new SecureSetup(
      { mls: engine.mls, db: engine.db, membership: engine.membership, logger: engine.logger },
      groupRef.current,
      {
        setMlsReady: () => setMlsReady(true),
        setMemberCount: (n) => setMlsMemberCount(n),
        setInitiating: (on) => setInitiating(on),
      },
    );
    void setup.start(keys.getCurrentPublicKey(), keys.getCurrentPrivateKey());
    return () => setup.close();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [group.id]);

  // Who wrote what: every stored user's id and key, read again when messages or members come and go.
  useEffect(() => {
    let live = true;
    db.dbGetAllUsers().then(
      (users) => {
        if (live) setUserIdToPubkey(new Map(users.map((u) => [u.id, u.public_key])));
      },
      (error) => logger.error("[Zelvor] Failed to load users:", error),
    );
    return () => {
      live = false;
    };
  }, [db, logger, messages.length, members.length]);

  useEffect(() => {
    endRef.current?.scrollIntoView?.({ behavior: "smooth" });
  }, [messages.length]);

  const sendMessage = async () => {
    const pk = keys.getCurrentPublicKey();
    const sk = keys.getCurrentPrivateKey();
    if (text.trim() === "" || !pk || !sk || sendingNow.current) return;
    sendingNow.current = true;
    setSending(true);
    logger.log("[Zelvor] Sending message:", group.id);
    try {
      await sendChatMessage(
        { db: engine.db, mls: engine.mls, relays: engine.relays, logger },
        { group: groupRef.current, text, myPublicKey: pk, privateKey: sk, isMlsReady },
        { onStored: (id) => mounted.current && setInFlightId(id) },
      );
    } finally {
      sendingNow.current = false;
      if (mounted.current) {
        setInFlightId(null);
        setSending(false);
        setText("");
      }
    }
  };

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    void sendMessage();
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      if (!sending) void sendMessage();
    }
  };

  return (
    <div className="zv-chat" data-chat-id={group.id}>
      <ChatHeader
        group={group}
        members={members}
        recipientUser={recipientUser}
        mlsMemberCount={mlsMemberCount}
        isInitiatingE2EE={isInitiatingE2EE}
        onMembersClick={() => setMembersOpen(true)}
      />
      <div className="zv-messages" role="log" aria-live="polite">
        {messages.length === 0 ? (
          <div className="zv-messages-empty">
            <p>No messages yet.</p>
            <p className="text-14">Start the conversation!</p>
          </div>
        ) : (
          messages.map((m) => (
            <MessageBubble
              key={m.id}
              message={m}
              myPublicKey={myPublicKey}
              userIdToPubkey={userIdToPubkey}
              inFlight={m.id === inFlightId}
            />
          ))
        )}
        <div ref={endRef} className="zv-messages-end" />
      </div>
      <form className="zv-composer" onSubmit={onSubmit}>
        <input
          className="zv-composer-input"
          type="text"
          placeholder="Type a message..."
          value={text}
          disabled={sending}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKeyDown}
          aria-label="Message"
        />
        <button type="submit" className="btn-small zv-composer-send" disabled={sending}>
          Send
        </button>
      </form>
      <GroupMembersDialog isOpen={membersOpen} onClose={() => setMembersOpen(false)} groupId={group.id} />
    </div>
  );
}
