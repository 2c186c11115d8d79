// Record values as base64 texts: the form a host route that carries only
// texts answers a record read in (the page's records otherwise cross as
// bytes), and the compact form the host also takes. The runtime's own codec
// is used where it has one.

interface NativeEncode {
  toBase64?: (this: Uint8Array) => string;
}
interface NativeDecode {
  fromBase64?: (text: string, options?: { lastChunkHandling?: string }) => Uint8Array;
}

const CHUNK = 0x8000;
// Standard alphabet, padded: what the host writes and accepts.
// (A flat class, not groups of four: the text may be megabytes.)
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

export function bytesToBase64(bytes: Uint8Array): string {
  const native = (bytes as unknown as NativeEncode).toBase64;
  if (typeof native === "function") return native.call(bytes);
  const parts: string[] = [];
  for (let i = 0; i < bytes.length; i += CHUNK) {
    parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK) as unknown as number[]));
  }
  return btoa(parts.join(""));
}

/** The bytes of a padded base64 text in the standard alphabet; null for any other text. */
export function base64ToBytes(text: string): Uint8Array | null {
  if (text.length % 4 !== 0) return null;
  try {
    const native = (Uint8Array as unknown as NativeDecode).fromBase64;
    // The runtime's decoder checks the alphabet and the padding itself (it
    // would pass ASCII white space, which the host never writes).
    if (typeof native === "function") return native(text, { lastChunkHandling: "strict" });
    if (!BASE64.test(text)) return null;
    const binary = atob(text);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}
