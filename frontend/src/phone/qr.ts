// The pairing link and its QR picture.
import { generate } from 'lean-qr';
import { SITE_BASE_URL } from '../site';

export interface RemoteInfo {
  lan?: string[];
  port?: number;
  phones?: { name?: string; via?: string; secs?: number }[];
  /** Whether the home-network listener is open, its switch, and why it cannot open. */
  listening?: boolean;
  lan_on?: boolean;
  listen_error?: string;
  /** Seconds left of open pairing (0: closed) and the phones paired with this computer. */
  pairing?: number;
  paired?: number;
  code?: string;  // the stored pairing code
}

/** The site's "/m/" link with the code, and the home addresses when known. */
export function pairing_link(code: string, info: RemoteInfo | null): string {
  const base = `${SITE_BASE_URL}/m/${encodeURIComponent(code)}`;
  const lan = info?.lan ?? [];
  if (lan.length === 0) return base;
  return `${base}?lan=${lan.map(encodeURIComponent).join(',')}&p=${info?.port ?? ''}`;
}

export const QR_WIDTH = 260;
export const QR_COLOURS = { on: [17, 17, 17, 255], off: [255, 255, 255, 255] } as const;

/** The picture's options: dark #111111 on white, a margin of one module, about 260 px wide. */
export function qr_options(size: number) {
  const pad = 1;
  return { on: QR_COLOURS.on, off: QR_COLOURS.off, pad, scale: Math.max(1, Math.floor(QR_WIDTH / (size + 2 * pad))) };
}

/** A data URL of the link's QR code; null when it cannot be drawn. */
export function qr_data_url(link: string): string | null {
  try {
    const code = generate(link);
    return code.toDataURL(qr_options(code.size) as any);
  } catch {
    return null;
  }
}
