// The incoming event as message sync sees it, whichever road it came by, and
// the small readers of its tags that every part of the intake shares.

export interface IncomingEvent {
  kind?: number;
  content: string;
  tags: string[][];
  /** The sender: the seal's author for a gift wrap, the signer for a direct event. */
  pubkey: string;
  id?: string;
  created_at?: number;
  /** The road it came by: a gift wrap, or a plain event on the public relays. */
  via?: "wrap" | "direct";
}

export interface ResyncRequest {
  type: string;
  groupId: string;
  keyPackage: string;
}

export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** The first tag of that name: its value, or undefined. */
export function tagValue(tags: string[][], name: string): string | undefined {
  const tag = tags.find((t) => t[0] === name);
  return tag ? tag[1] : undefined;
}

/** Only well-formed tags (lists of texts) are read. */
export function cleanTags(tags: unknown): string[][] {
  if (!Array.isArray(tags)) return [];
  return tags.filter((t): t is string[] => Array.isArray(t) && t.length > 0 && t.every((v) => typeof v === "string"));
}

export const sameKey = (a: string | null | undefined, b: string | null | undefined) =>
  !!a && !!b && a.toLowerCase() === b.toLowerCase();

/** The event with its fields checked: text content, clean tags, an id and a time only when usable. */
export function normalizeEvent(raw: IncomingEvent): IncomingEvent {
  return {
    ...raw,
    content: typeof raw.content === "string" ? raw.content : "",
    tags: cleanTags(raw.tags),
    id: typeof raw.id === "string" && raw.id !== "" ? raw.id : undefined,
    created_at: typeof raw.created_at === "number" && Number.isFinite(raw.created_at) ? raw.created_at : undefined,
  };
}
