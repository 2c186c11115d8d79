import { CircleAlert } from "../../icons";
import type { Message } from "./engine";

export interface MessageBubbleProps {
  message: Message;
  myPublicKey: string | null;
  userIdToPubkey: ReadonlyMap<string, string>;
  /** The view's send of this message is still under way. */
  inFlight?: boolean;
  /** The message went out though the row read here may still say "pending". */
  sent?: boolean;
}

export function isOwnMessage(message: Message, myPublicKey: string | null, userIdToPubkey: ReadonlyMap<string, string>): boolean {
  const author = userIdToPubkey.get(message.author_id);
  return !!author && !!myPublicKey && author.toLowerCase() === myPublicKey.toLowerCase();
}

// A peer chooses its event times; a time outside the calendar shows as blank.
function timeOf(ms: number): { label: string; iso: string | undefined } {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return { label: "", iso: undefined };
  return { label: d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" }), iso: d.toISOString() };
}

// Messages are drawn as plain text: no markup, no links, and a bubble's
// direction controls end inside the bubble.
export function MessageBubble({ message, myPublicKey, userIdToPubkey, inFlight = false, sent = false }: MessageBubbleProps) {
  const time = timeOf(message.created_at);
  const own = isOwnMessage(message, myPublicKey, userIdToPubkey);
  const status = own && sent && message.status === "pending" ? "sent" : message.status;
  const unsent = own && status === "pending" && !inFlight;
  const classes = ["zv-bubble", own ? "zv-bubble-own" : "zv-bubble-other"];
  if (status === "decryption_pending") classes.push("zv-bubble-decrypting");
  if (status === "decryption_failed") classes.push("zv-bubble-failed");
  if (unsent) classes.push("zv-bubble-unsent");

  let body;
  if (status === "decryption_pending") {
    body = (
      <p className="zv-bubble-text">
        <span className="pulse" aria-hidden="true">
          {"\u{1F512}"}
        </span>{" "}
        Decrypting message...
      </p>
    );
  } else if (status === "decryption_failed") {
    body = (
      <p className="zv-bubble-text zv-bubble-failed-text" dir="auto">
        <span aria-hidden="true">{"\u{1F513}"}</span> {message.content}
      </p>
    );
  } else {
    body = (
      <p className="zv-bubble-text" dir="auto">
        {message.content}
      </p>
    );
  }

  return (
    <div className={`zv-bubble-row ${own ? "zv-bubble-row-own" : "zv-bubble-row-other"}`} data-status={status}>
      <div className={classes.join(" ")}>
        {body}
        <div className="zv-bubble-meta">
          {own && status === "pending" && (
            <span className="zv-bubble-state">
              {inFlight ? (
                "Sending..."
              ) : (
                <>
                  <CircleAlert aria-hidden="true" /> Not sent
                </>
              )}
            </span>
          )}
          <time dateTime={time.iso}>{time.label}</time>
        </div>
      </div>
    </div>
  );
}
