import type { ReactNode } from 'react';

/** A dialog on a dimmed backdrop; a press on the backdrop closes it when asked to. */
export function Modal({
  children,
  onBackdrop,
  className = '',
  label,
}: {
  children: ReactNode;
  onBackdrop?: () => void;
  className?: string;
  label?: string;
}) {
  return (
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onBackdrop?.();
      }}
    >
      <div className={`modal ${className}`} role="dialog" aria-modal="true" aria-label={label}>
        {children}
      </div>
    </div>
  );
}
