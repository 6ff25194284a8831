// Which stations are wanted, what a spot's status is, and whether a decode
// deserves an alert.
import type { Settings } from './tables';

export interface Worked {
  countries: Set<string>;
  grids: Set<string>;
  confirmed: Set<string>;
  conts: Set<string>;
  cqz: Set<string>;
}

export const empty_worked = (): Worked => ({
  countries: new Set(), grids: new Set(), confirmed: new Set(), conts: new Set(), cqz: new Set(),
});

export interface Station {
  call?: string | null;
  to?: string | null;
  grid?: string | null;
  is_cq?: boolean | null;
  cq_dx?: boolean | null;
  mode?: string | null;
  message?: string | null;
  entity?: string | null;
  cont?: string | null;
  cqz?: number | null;
}

const DEFAULTS: Record<string, boolean> = {
  hunt_country: true, hunt_grid: false, hunt_cont: true, hunt_cqz: false,
  alert_pota: false, alert_me: true, alert_new_country: true, alert_new_grid: false, alert_cqdx: false,
};

/** A switch: missing or empty gives its default, "0" is off, anything else on. */
export function switch_on(settings: Settings, key: string): boolean {
  const v = settings[key];
  if (v === undefined || v === null || v === '') return DEFAULTS[key] ?? false;
  return v !== '0';
}

export type WantedReason = 'country' | 'grid' | 'cont' | 'cqz';
export type AlertReason = 'pota' | 'me' | 'newCountry' | 'newGrid' | 'cqdx' | 'call' | 'text';

const square = (grid: string) => grid.slice(0, 4).toUpperCase();

export function wanted_reasons(st: Station, settings: Settings, worked: Worked): WantedReason[] {
  const out: WantedReason[] = [];
  if (switch_on(settings, 'hunt_country') && st.entity && !worked.countries.has(st.entity)) out.push('country');
  if (switch_on(settings, 'hunt_grid') && st.grid && !worked.grids.has(square(st.grid))) out.push('grid');
  if (switch_on(settings, 'hunt_cont') && st.cont && !worked.conts.has(st.cont)) out.push('cont');
  if (switch_on(settings, 'hunt_cqz') && st.cqz !== undefined && st.cqz !== null && !worked.cqz.has(String(st.cqz)))
    out.push('cqz');
  return out;
}

export const ALERT_REPEAT_MS = 600_000;

// Key (call|reasons) -> time it last alerted. Old keys are dropped as new ones
// come in and by the store's sweep, so a long session does not grow it.
export const alert_memory = new Map<string, number>();

export function prune_alert_memory(now = Date.now()): void {
  for (const [k, at] of alert_memory) if (now - at >= ALERT_REPEAT_MS) alert_memory.delete(k);
}

function call_entries(text: string | undefined): string[] {
  return (text ?? '').toUpperCase().split(/[\s,;]+/).filter(Boolean);
}

function text_entries(text: string | undefined): string[] {
  return (text ?? '').toUpperCase().split(/[,;]+/).map((s) => s.trim()).filter(Boolean);
}

export function alert_reasons(
  d: Station,
  settings: Settings,
  worked: Worked,
  myCall: string,
  pota: Record<string, unknown>,
  now = Date.now(),
): AlertReason[] | null {
  const call = String(d.call ?? '').toUpperCase();
  const message = String(d.message ?? '');
  const out: AlertReason[] = [];
  if (switch_on(settings, 'alert_pota') && ((call && call in pota) || /\bPOTA\b/.test(message))) out.push('pota');
  if (switch_on(settings, 'alert_me') && myCall && String(d.to ?? '').toUpperCase() === myCall) out.push('me');
  if (switch_on(settings, 'alert_new_country') && d.entity && !worked.countries.has(d.entity) && d.is_cq)
    out.push('newCountry');
  if (switch_on(settings, 'alert_new_grid') && d.grid && !worked.grids.has(square(d.grid)) && d.is_cq) out.push('newGrid');
  if (switch_on(settings, 'alert_cqdx') && d.cq_dx) out.push('cqdx');
  if (call && call_entries(settings.alert_calls).some((e) => (e.endsWith('*') ? call.startsWith(e.slice(0, -1)) : e === call)))
    out.push('call');
  const upper = message.toUpperCase();
  if (text_entries(settings.alert_text).some((e) => upper.includes(e))) out.push('text');
  if (out.length === 0) return null;

  const key = `${call}|${out.join(',')}`;
  const last = alert_memory.get(key);
  if (last !== undefined && now - last < ALERT_REPEAT_MS) return null;
  prune_alert_memory(now);
  alert_memory.set(key, now);
  return out;
}

export type SpotStatus = 'qrz' | 'wanted' | 'cqdx' | 'cq' | 'wspr' | 'qsx';

export const spot_status_rank: Record<SpotStatus, number> = { qrz: 5, wanted: 4, cqdx: 3, cq: 2, wspr: 1, qsx: 0 };

export function spot_status(spot: Station, myCall: string, settings: Settings = {}, worked?: Worked): SpotStatus {
  if (myCall && String(spot.to ?? '').toUpperCase() === myCall) return 'qrz';
  if (worked && wanted_reasons(spot, settings, worked).length > 0) return 'wanted';
  if (spot.cq_dx) return 'cqdx';
  if (spot.is_cq) return 'cq';
  if (spot.mode === 'WSPR') return 'wspr';
  return 'qsx';
}

let audio: AudioContext | null = null;

function tone(ctx: AudioContext, hz: number, start: number): void {
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  osc.type = 'sine';
  osc.frequency.value = hz;
  gain.gain.setValueAtTime(0, start);
  gain.gain.linearRampToValueAtTime(0.25, start + 0.01);
  gain.gain.linearRampToValueAtTime(0, start + 0.1);
  osc.connect(gain).connect(ctx.destination);
  osc.start(start);
  osc.stop(start + 0.12);
}

export function beep(): void {
  try {
    const Ctx = globalThis.AudioContext ?? (globalThis as any).webkitAudioContext;
    if (!Ctx) return;
    audio ??= new Ctx() as AudioContext;
    const now = audio.currentTime;
    tone(audio, 880, now);
    tone(audio, 1320, now + 0.12);
  } catch {
    // No sound on this page: stay silent.
  }
}
