// The receiver's DSP panel: filter, noise, AGC and squelch, and tone. Its
// settings live outside the component so the rules keep working while the
// panel is folded away.
import { createStore } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { useTranslation } from 'react-i18next';
import { rx_api } from '../../api';
import { app_store } from '../../store';
import { default_width, dsp_defaults, kiwi_dsp_lines, passband_from_dsp, read_dsp, type DspSettings } from './dsp';
import { set_playback_peak, set_playback_tone } from './playback';
import { set_passband, set_sam } from '../session/actions';
import { radio_store } from '../session/store';

export const dsp_store = createStore<{ dsp: DspSettings; taken: boolean }>()(() => ({ dsp: dsp_defaults(), taken: false }));

const running = () => Boolean(app_store.getState().rxStatus?.running);

export function send_dsp_lines(lines: string[]): void {
  if (!running()) return;
  for (const line of lines) rx_api.command({ cmd: 'raw', line }).catch(() => {});
}

export function change_dsp(changes: Partial<DspSettings>, send = true): void {
  const dsp = { ...dsp_store.getState().dsp, ...changes };
  dsp_store.setState({ dsp });
  app_store.getState().saveSettings({ rx_dsp: JSON.stringify(dsp) }).catch(() => {});
  if (send) send_dsp_lines(kiwi_dsp_lines(dsp));
}

export function reset_dsp(): void {
  const mode = radio_store.getState().mode;
  const dsp = { ...dsp_defaults(), width: default_width(mode) };
  dsp_store.setState({ dsp });
  app_store.getState().saveSettings({ rx_dsp: JSON.stringify(dsp) }).catch(() => {});
  send_dsp_lines(kiwi_dsp_lines(dsp));
  const pb = passband_from_dsp(mode, dsp.width, 0, dsp.pitch);
  set_passband(pb.lo, pb.hi);
  if (mode === 'AM') set_sam(false);
}

function follow_peak(): void {
  const { dsp } = dsp_store.getState();
  const cw = radio_store.getState().mode === 'CW';
  set_playback_peak(cw && dsp.peak, dsp.pitch, 8);
}

let wired = false;

/** The panel's rules that follow other state; once per page. */
export function wire_dsp(): void {
  if (wired) return;
  wired = true;
  dsp_store.subscribe((s, p) => {
    if (s.dsp.bass !== p.dsp.bass || s.dsp.treble !== p.dsp.treble) set_playback_tone(s.dsp.bass, s.dsp.treble);
    if (s.dsp.peak !== p.dsp.peak || s.dsp.pitch !== p.dsp.pitch) follow_peak();
  });
  radio_store.subscribe((s, p) => {
    // The mode read from the settings at start is no change of the user's.
    if (s.mode === p.mode || !p.primed) return;
    follow_peak();
    change_dsp({ width: default_width(s.mode), shift: 0 }, false);
  });
  const take = () => {
    const st = app_store.getState();
    if (dsp_store.getState().taken || st.settings.rx_dsp === undefined) return;
    dsp_store.setState({ dsp: read_dsp(st.settings.rx_dsp), taken: true });
  };
  take();
  app_store.subscribe((s, p) => {
    if (s.settings !== p.settings) take();
    const now = s.rxStatus;
    const was = p.rxStatus;
    const receiving = (x: any) => Boolean(x?.running) && x?.message === 'receiving';
    if (now !== was && receiving(now) && !receiving(was)) send_dsp_lines(kiwi_dsp_lines(dsp_store.getState().dsp));
  });
}

const signed = (v: number) => (v > 0 ? `+${v}` : String(v));

export function DspPanel({ mode, lo, hi }: { mode: string; lo: number; hi: number; running: boolean }) {
  const { t } = useTranslation();
  const dsp = useStore(dsp_store, (s) => s.dsp);
  const cw = mode === 'CW';
  const passband = (p: Partial<DspSettings>) => {
    change_dsp(p, false);
    const d = dsp_store.getState().dsp;
    const pb = passband_from_dsp(mode, d.width, d.shift, d.pitch);
    set_passband(pb.lo, pb.hi);
  };
  const num = (name: keyof DspSettings) => (e: React.ChangeEvent<HTMLInputElement>) => ({ [name]: Number(e.target.value) });
  return (
    <div className="dsp-panel">
      <div className="rcard dsp-filter">
        <div className="rcard-label">{t('rx.cardFilter')}</div>
        <label>
          {t('rx.width')}
          <input type="range" name="dsp-width" min={cw ? 50 : 200} max={mode === 'AM' ? 12000 : cw ? 1000 : 4000} step={cw ? 10 : 50}
            value={dsp.width} onChange={(e) => passband(num('width')(e))} />
          <span className="value">{dsp.width} {t('units.hz')}</span>
        </label>
        {cw ? (
          <label>
            {t('rx.pitch')}
            <input type="range" name="dsp-pitch" min={400} max={900} step={10} value={dsp.pitch} onChange={(e) => passband(num('pitch')(e))} />
            <span className="value">{dsp.pitch} {t('units.hz')}</span>
          </label>
        ) : (
          <label>
            {t('rx.shift')}
            <input type="range" name="dsp-shift" min={-1500} max={1500} step={50} value={dsp.shift} onChange={(e) => passband(num('shift')(e))} />
            <span className="value">{signed(dsp.shift)} {t('units.hz')}</span>
          </label>
        )}
        {cw && (
          <label>
            <input type="checkbox" name="dsp-peak" checked={dsp.peak} onChange={(e) => change_dsp({ peak: e.target.checked }, false)} />
            {t('rx.peak')}
          </label>
        )}
        {mode === 'AM' && (
          <label>
            <input type="checkbox" name="dsp-sam" checked={dsp.sam} onChange={(e) => {
              change_dsp({ sam: e.target.checked }, false);
              set_sam(e.target.checked);
            }} />
            {t('rx.sam')}
          </label>
        )}
        {!cw && mode !== 'AM' && <span className="value pb">{lo}…{hi} {t('units.hz')}</span>}
      </div>
      <div className="rcard dsp-noise">
        <div className="rcard-label">{t('rx.cardNoise')}</div>
        <select name="dsp-nr" value={dsp.nr} onChange={(e) => change_dsp({ nr: e.target.value as DspSettings['nr'] })}>
          <option value="off">{t('rx.off')}</option>
          <option value="lms">LMS</option>
          <option value="spectral">{t('rx.spectral')}</option>
        </select>
        <input type="range" name="dsp-nr-level" min={0} max={10} step={1} value={dsp.nrLevel} onChange={(e) => change_dsp(num('nrLevel')(e))} />
        <label>
          <input type="checkbox" name="dsp-nb" checked={dsp.nb} onChange={(e) => change_dsp({ nb: e.target.checked })} /> NB {t('rx.on')}
        </label>
        <input type="range" name="dsp-nb-level" min={10} max={100} step={1} value={dsp.nbLevel} onChange={(e) => change_dsp(num('nbLevel')(e))} />
        <label>
          <input type="checkbox" name="dsp-notch" checked={dsp.notch} onChange={(e) => change_dsp({ notch: e.target.checked })} /> {t('rx.notch')}
        </label>
      </div>
      <div className="rcard dsp-agc">
        <div className="rcard-label">{t('rx.cardAgc')}</div>
        <select name="dsp-agc" value={dsp.agc} onChange={(e) => change_dsp({ agc: e.target.value as DspSettings['agc'] })}>
          {(['fast', 'medium', 'slow', 'manual'] as const).map((a) => <option key={a} value={a}>{t(`rx.${a}`)}</option>)}
        </select>
        <label>
          {t('rx.gain')}
          <input type="range" name="dsp-gain" min={0} max={120} step={1} value={dsp.gain} onChange={(e) => change_dsp(num('gain')(e))} />
          <span className="value">{dsp.agc === 'manual' ? `${dsp.gain} ${t('units.db')}` : t('rx.auto')}</span>
        </label>
        <label>
          SQL
          <input type="range" name="dsp-squelch" min={0} max={40} step={1} value={dsp.squelch} onChange={(e) => change_dsp(num('squelch')(e))} />
          <span className="value">{dsp.squelch === 0 ? t('rx.off') : `+${dsp.squelch} ${t('units.db')}`}</span>
        </label>
      </div>
      <div className="rcard dsp-sound">
        <div className="rcard-label">{t('rx.cardSound')}</div>
        <label>
          {t('rx.bass')}
          <input type="range" name="dsp-bass" min={-12} max={12} step={1} value={dsp.bass} onChange={(e) => change_dsp(num('bass')(e), false)} />
          <span className="value">{signed(dsp.bass)} {t('units.db')}</span>
        </label>
        <label>
          {t('rx.treble')}
          <input type="range" name="dsp-treble" min={-12} max={12} step={1} value={dsp.treble} onChange={(e) => change_dsp(num('treble')(e), false)} />
          <span className="value">{signed(dsp.treble)} {t('units.db')}</span>
        </label>
        <button type="button" className="small dsp-reset" title={t('rx.resetHint')} onClick={reset_dsp}>↺ {t('rx.reset')}</button>
      </div>
    </div>
  );
}
