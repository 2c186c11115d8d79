import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { GroupMembersDialog } from "../dialogs/GroupMembersDialog";
import { ChatHeader } from "./ChatHeader";
import { useChatEngine, type Group } from "./engine";
import { MessageBubble } from "./MessageBubble";
import { SecureSetup } from "./secureSetup";
import { chatMessageFits, longestChatMessage, tooLongText } from "./messageSize";
import { sendChatMessage, storeOwnCopy, type SendOutcome } from "./sendMessage";
import { cleanGroupName } from "../../../nostr/peerText";

/** The view of one conversation; a new conversation gets a new view. */
export function ChatWindow({ group }: { group: Group }) {
  const engine = useChatEngine();
  const { views, keys, db, logger } = engine;
  const messages = views.useMessages(group.id);
  const members = views.useGroupMembers(group.id);
  const recipientUser = views.useUserByPubkey(group.recipient_pubkey ?? "");

  const [text, setText] = useState("");
  const [refusal, setRefusal] = useState<string | null>(null);
  const [isMlsReady, setMlsReady] = useState(false);
  const [mlsMemberCount, setMlsMemberCount] = useState(1);
  const [isInitiatingE2EE, setInitiating] = useState(false);
  const [membersOpen, setMembersOpen] = useState(false);
  const [userIdToPubkey, setUserIdToPubkey] = useState<ReadonlyMap<string, string>>(() => new Map());
  // Own copies stored by this view whose send has not ended: queued or under way.
  const [inFlight, setInFlight] = useState<ReadonlySet<string>>(() => new Set());

  const mounted = useRef(true);
  // Sends run one after another in the order they were asked for; the field
  // stays editable and focused meanwhile, so the next message can be typed.
  const sendQueue = useRef<Promise<void>>(Promise.resolve());
  const storeQueue = useRef<Promise<string | null>>(Promise.resolve(null));
  const inputRef = useRef<HTMLInputElement>(null);
  const mlsReadyRef = useRef(isMlsReady);
  mlsReadyRef.current = isMlsReady;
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

  /** The group tags a send would carry, with placeholder keys of the real length. */
  const groupTagsForSize = (): string[][] =>
    group.is_group
      ? [["group_name", cleanGroupName(group.name)], ["group_members", ...members.map(() => "0".repeat(64))]]
      : [];

  /** Stores the own copy at once; null when the store failed (the send then tries again). */
  const storeCopy = async (value: string, pk: string): Promise<string | null> => {
    try {
      const id = await storeOwnCopy(engine.db, pk, groupRef.current.id, value);
      if (mounted.current) setInFlight((now) => new Set(now).add(id));
      return id;
    } catch (error) {
      logger.error("[Zelvor] Failed to store message:", error);
      return null;
    }
  };

  /** Runs one queued send; a message that was not stored comes back to the field. */
  const runSend = async (value: string, stored: Promise<string | null>) => {
    const copyId = await stored;
    let shown = copyId;
    let outcome: SendOutcome = "pending";
    try {
      const pk = keys.getCurrentPublicKey();
      const sk = keys.getCurrentPrivateKey();
      if (!pk || !sk) return;
      logger.log("[Zelvor] Sending message:", groupRef.current.id);
      outcome = await sendChatMessage(
        { db: engine.db, mls: engine.mls, relays: engine.relays, logger },
        {
          group: groupRef.current,
          text: value,
          myPublicKey: pk,
          privateKey: sk,
          isMlsReady: mlsReadyRef.current,
          ...(copyId ? { storedCopyId: copyId } : {}),
        },
        {
          onStored: (id) => {
            shown = id;
            if (mounted.current) setInFlight((now) => new Set(now).add(id));
          },
        },
      );
    } finally {
      if (mounted.current) {
        setInFlight((now) => {
          const next = new Set(now);
          if (shown) next.delete(shown);
          return next;
        });
      }
    }
    if (!mounted.current) return;
    if (outcome === "too_long" || outcome === "failed") {
      // Back in front of whatever was typed since, so that nothing is lost.
      setText((current) => (current === "" ? value : `${value} ${current}`));
      setRefusal(
        outcome === "too_long"
          ? tooLongText(longestChatMessage(groupRef.current.id, groupTagsForSize()))
          : "The message could not be stored, so it was not sent. Its text is back in the field.",
      );
    }
  };

  /** Takes the field's text as the next message, unless it cannot be sent as one. */
  const sendMessage = () => {
    const value = inputRef.current?.value ?? text;
    const pk = keys.getCurrentPublicKey();
    if (value.trim() === "" || !pk || !keys.getCurrentPrivateKey()) return;
    const tags = groupTagsForSize();
    if (!chatMessageFits(value, group.id, tags)) {
      setRefusal(tooLongText(longestChatMessage(group.id, tags)));
      return;
    }
    setRefusal(null);
    setText("");
    // The copy is stored now, in the order written; the sends follow one by one.
    const stored = storeQueue.current.then(() => storeCopy(value, pk));
    storeQueue.current = stored;
    sendQueue.current = sendQueue.current
      .then(() => runSend(value, stored))
      .catch((error) => logger.error("[Zelvor] Failed to send message:", error));
  };

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    sendMessage();
    inputRef.current?.focus();
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter" || e.nativeEvent.isComposing) return;
    // The field has one line: Enter sends, and Shift+Enter does nothing
    // rather than submit the form with a half-written message.
    e.preventDefault();
    if (!e.shiftKey) sendMessage();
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
              inFlight={inFlight.has(m.id)}
            />
          ))
        )}
        <div ref={endRef} className="zv-messages-end" />
      </div>
      {refusal && (
        <p id="zv-composer-refusal" className="zv-field-refusal zv-composer-refusal" role="alert">
          {refusal}
        </p>
      )}
      <form className="zv-composer" onSubmit={onSubmit}>
        <input
          ref={inputRef}
          className="zv-composer-input"
          type="text"
          placeholder="Type a message..."
          value={text}
          onChange={(e) => {
            setText(e.target.value);
            if (refusal) setRefusal(null);
          }}
          onKeyDown={onKeyDown}
          aria-label="Message"
          aria-invalid={refusal ? true : undefined}
          aria-describedby={refusal ? "zv-composer-refusal" : undefined}
        />
        <button type="submit" className="btn-small zv-composer-send">
          Send
        </button>
      </form>
      <GroupMembersDialog isOpen={membersOpen} onClose={() => setMembersOpen(false)} groupId={group.id} />
    </div>
  );
}
