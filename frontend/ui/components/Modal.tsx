import type { ReactNode } from "react";
import { X } from "../icons";

/**
 * A modal of the full screens: the 70 % overlay with a centred card. A click
 * beside the card does not close it; only its close button does.
 */
export function Modal({ title, onClose, children }: { title: string; onClose(): void; children?: ReactNode }) {
  return (
    <div className="modal-overlay">
      <div className="modal" role="dialog" aria-modal="true" aria-label={title}>
        <div className="modal-header">
          <h2 className="modal-title">{title}</h2>
          <button type="button" className="icon-btn" aria-label="Close" onClick={onClose}>
            <X aria-hidden="true" />
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}
