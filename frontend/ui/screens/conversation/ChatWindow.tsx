import { useEffect, useReducer, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { GroupMembersDialog } from "../dialogs/GroupMembersDialog";
import { ChatHeader } from "./ChatHeader";
import { useChatEngine, type Group } from "./engine";
import { MessageBubble } from "./MessageBubble";
import { SecureSetup } from "./secureSetup";
import { chatMessageFits, longestChatMessageLike, tooLongText } from "./messageSize";
import { cleanGroupName } from "../../../nostr/peerText";
import { isDiskFullText } from "../../../conversations/storageProblems";

/** The view of one conversation; a new conversation gets a new view. */
export function ChatWindow({ group }: { group: Group }) {
  const engine = useChatEngine();
  const { views, keys, db, logger, outbox, drafts } = engine;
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
  // What reads "Sending..." comes from the engine's outbox, whichever view wrote it.
  const [, queueChanged] = useReducer((n: number) => n + 1, 0);
  useEffect(() => outbox.subscribe(queueChanged), [outbox]);

  const mounted = useRef(true);
  // The field's text as last typed, kept as the conversation's draft.
  const typed = useRef("");
  const keepDraft = (value: string, now = false) => {
    typed.current = value;
    void drafts.set(group.id, value, now);
  };

  // The draft of an earlier page comes back into an empty field.
  useEffect(() => {
    let live = true;
    void drafts.get(group.id).then((draft) => {
      if (!live || draft === "" || (inputRef.current?.value ?? "") !== "") return;
      typed.current = draft;
      setText(draft);
    });
    return () => {
      live = false;
    };
  }, [drafts, group.id]);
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

  /** Takes the field's text as the next message, unless it cannot be sent as one. */
  const sendMessage = () => {
    const value = inputRef.current?.value ?? text;
    const pk = keys.getCurrentPublicKey();
    if (value.trim() === "" || !pk || !keys.getCurrentPrivateKey()) return;
    const tags = groupTagsForSize();
    if (!chatMessageFits(value, group.id, tags)) {
      setRefusal(tooLongText(longestChatMessageLike(value, group.id, tags)));
      return;
    }
    setRefusal(null);
    setText("");
    typed.current = "";
    // The outbox stores the copy in the order written and sends it, through
    // outages and restarts; only a copy it could not store comes back.
    const groupId = group.id;
    outbox.send(groupId, value, pk).then(
      // Stored: the draft is what was typed since.
      () => void drafts.set(groupId, typed.current, true),
      (error) => {
        logger.error("[Zelvor] Failed to store message:", error);
        if (!mounted.current) return;
        setText((current) => {
          const back = current === "" ? value : `${value} ${current}`;
          keepDraft(back);
          return back;
        });
        setRefusal(notStoredText(error));
      },
    );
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
              inFlight={outbox.isQueued(m.id)}
              sent={outbox.wasSent?.(m.id) ?? false}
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
            keepDraft(e.target.value);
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

/** Why a message was not sent when its own copy could not be stored: a full disk is named as such. */
function notStoredText(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  if (isDiskFullText(text)) {
    return "disk full: the message could not be stored, so it was not sent. Free some space and send it again; its text is back in the field.";
  }
  return "The message could not be stored, so it was not sent. Its text is back in the field.";
}
