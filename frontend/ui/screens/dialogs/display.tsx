// Showing what other users chose: names and pictures come from peers'
// profiles and from typed text, so they are drawn as plain text only and
// pictures load only from addresses that cannot run anything or leak where
// the user is.
import { useEffect, useState, type ReactNode } from "react";
import { User as UserIcon } from "lucide-react";

// Embedding, override and isolate controls (U+202A–U+202E, U+2066–U+2069):
// inside a name they could turn the rest of a line around ("Alice‮txt.exe").
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

/** A name of another user, safe to place among other text. */
export function cleanName(name: string | null | undefined): string {
  return (name ?? "").replace(BIDI_CONTROLS, "");
}

/**
 * The address an avatar may load from, or null: https: addresses and data:
 * addresses of images. Everything else (http:, javascript:, file:, relative
 * paths, data: of other types) shows the placeholder instead.
 */
export function safeImageSrc(address: string | null | undefined): string | null {
  const text = (address ?? "").trim();
  if (!text) return null;
  if (/^data:image\/[a-z0-9.+-]+[;,]/i.test(text)) return text;
  try {
    const url = new URL(text);
    if (url.protocol === "https:" && url.hostname) return url.href;
  } catch {
    // not an absolute address
  }
  return null;
}

/**
 * A circular picture with a fallback: the fallback shows while there is no
 * usable address and when the image fails to load. The image is fetched
 * without a referrer.
 */
export function Avatar(props: { src: string | null | undefined; className: string; fallback: ReactNode; alt?: string }) {
  const src = safeImageSrc(props.src);
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => setFailed(null), [src]);
  const showImage = src !== null && failed !== src;
  return (
    <span className={props.className}>
      {showImage ? (
        <img
          src={src}
          alt={props.alt ?? ""}
          referrerPolicy="no-referrer"
          decoding="async"
          draggable={false}
          onError={() => setFailed(src)}
        />
      ) : (
        props.fallback
      )}
    </span>
  );
}

export function PersonIcon(props: { size: number }) {
  return <UserIcon size={props.size} aria-hidden="true" />;
}

/** Keys longer than `limit` shown as their first and last `keep` characters. */
export function shortKey(key: string, limit = 20, keep = 10): string {
  return key.length > limit ? `${key.slice(0, keep)}...${key.slice(-keep)}` : key;
}
