import { useSyncExternalStore } from "react";

import type { StorageProblems } from "../../../conversations/storageProblems";
import { ErrorBox } from "../../components/ErrorBox";

/** The problems of the local files the person must know of, one line each. */
export function StorageNotices({ problems }: { problems: StorageProblems }) {
  const items = useSyncExternalStore(
    (cb) => problems.subscribe(cb),
    () => problems.list(),
  );
  if (items.length === 0) return null;
  return (
    <div className="storage-notices" data-testid="storage-notices">
      {items.map((p) => (
        <ErrorBox key={`${p.kind}:${p.text}`} message={p.text} />
      ))}
    </div>
  );
}
