// Free text that other users choose (group names in chat payloads, names and
// pictures in kind-0 profiles) is bounded before it is stored or sent on:
// control characters and the bidirectional embedding, override and isolate
// controls are taken out, and the text is cut to a fixed length. Without the
// bound one peer's name of any size would be stored and would ride in every
// reply's rumor to every member.

/** Longest group name kept, in characters (code points). */
export const GROUP_NAME_MAX = 128;
/** Longest profile name kept, in characters (code points). */
export const PROFILE_NAME_MAX = 128;
/** Longest picture address kept, in characters; a longer one counts as no picture. */
export const PICTURE_MAX = 8192;

// C0 controls, DEL, C1 controls; the bidi marks, embeddings, overrides and
// isolates (U+061C, U+200E-U+200F, U+202A-U+202E, U+2066-U+2069); line and
// paragraph separators; the byte-order mark.
const REMOVED = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F-\u009F\u061C\u200E\u200F\u2028\u2029\u202A-\u202E\u2066-\u2069\uFEFF]/g;
const BREAKS = /[\t\n\r]+/g;
// Lone surrogates cannot be encoded as UTF-8 and are dropped too.
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

/** One line of text: controls out, tabs and line breaks as single spaces, trimmed, at most `max` code points. */
export function cleanLine(text: unknown, max: number): string {
  if (typeof text !== "string") return "";
  const cleaned = text.replace(BREAKS, " ").replace(REMOVED, "").replace(LONE_SURROGATE, "").trim();
  const points = Array.from(cleaned);
  return points.length > max ? points.slice(0, max).join("").trimEnd() : cleaned;
}

/** A group name as stored and sent: see `cleanLine`; absent stays absent. */
export function cleanGroupName(name: string): string;
export function cleanGroupName(name: string | undefined): string | undefined;
export function cleanGroupName(name: string | undefined): string | undefined {
  return name === undefined ? undefined : cleanLine(name, GROUP_NAME_MAX);
}

/** A picture address: trimmed; one with controls, spaces or above `PICTURE_MAX` characters is "". */
export function cleanPicture(picture: unknown): string {
  if (typeof picture !== "string") return "";
  const text = picture.trim();
  if (text.length > PICTURE_MAX || /[\s\u0000-\u001F\u007F-\u009F]/.test(text)) return "";
  return text;
}

/**
 * A kind-0 profile as read from a relay, with its `name` and `picture`
 * bounded (fields that are present and text stay present; others are left
 * as they came).
 */
export function cleanProfile(profile: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = { ...profile };
  if (typeof out.name === "string") out.name = cleanLine(out.name, PROFILE_NAME_MAX);
  if (typeof out.picture === "string") out.picture = cleanPicture(out.picture);
  return out;
}
