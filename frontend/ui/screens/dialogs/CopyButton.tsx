// The small copy button beside a public key: copies the text and shows a
// check mark for a moment.
import { Check, Copy } from "../../icons";
import { useCopiedFlag, writeClipboard } from "./clipboard";

export function MiniCopyButton({ text, label }: { text: string; label: string }) {
  const [copied, markCopied] = useCopiedFlag();
  const copy = () => {
    void writeClipboard(text);
    markCopied();
  };
  return (
    <button type="button" className="zv-mini-btn" title={label} aria-label={label} onClick={copy}>
      {copied ? <Check className="zv-copied" aria-hidden="true" /> : <Copy aria-hidden="true" />}
    </button>
  );
}
