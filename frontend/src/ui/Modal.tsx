import { useEffect, useRef, type ReactNode } from 'react';

/**
 * A dialog on a dimmed backdrop. One that a press on the backdrop closes
 * closes with Escape too, unless something inside took the key first.
 */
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
  const close = useRef(onBackdrop);
  close.current = onBackdrop;
  const closable = Boolean(onBackdrop);
  useEffect(() => {
    if (!closable) return;
    const esc = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      e.preventDefault();
      close.current?.();
    };
    window.addEventListener('keydown', esc);
    return () => window.removeEventListener('keydown', esc);
  }, [closable]);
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
