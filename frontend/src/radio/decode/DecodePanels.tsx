// The panels under the tuner that show what the receive chain decodes.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { invoke_command, listen_event, save_file_dialog, desktop_dir } from '../../core_bridge';
import { EntityFlag } from '../../geo/flags';
import { entity_name } from '../../geo/flag_codes';
import { i18n } from '../../i18n';
import { app_store, useApp } from '../../store';
import { answer_decode } from '../../tasks/sequencer';
import {
  append_text, aprs_kind, aprs_summary, b64_bytes, decode_rows, distance_suffix, is_call_word, picture_event,
  picture_file_name, push_gallery, row_marks, sender_of, slot_time, snr_text, utc_hms, type Picture,
} from './decodes';
import './decode-panels.css';

type Rec = Record<string, any>;

export const WATCH_DELAY_MS = 400;

export function DecodeList({ canTxDigital }: { canTxDigital: boolean }) {
  const { t } = useTranslation();
  const decodes = useApp((s) => s.rxDecodes);
  const spots = useApp((s) => s.spots);
  const worked = useApp((s) => s.worked);
  const watch = useApp((s) => s.watchCall);
  const settings = useApp((s) => s.settings);
  const status = useApp((s) => s.rxStatus);
  const myCall = String(settings.my_call ?? '').trim().toUpperCase();
  const myGrid = String(settings.my_grid ?? '');
  const rows = decode_rows(decodes, watch);
  const s = app_store.getState();

  // The watch filter reorders the rows; applied at once it would move another
  // row under the second click of a double-click, which then never fires.
  const watchTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (watchTimer.current) clearTimeout(watchTimer.current);
  }, []);
  const click = (d: Rec, sender: string) => {
    if (sender) {
      s.setFillCall(sender);
      if (watchTimer.current) clearTimeout(watchTimer.current);
      watchTimer.current = setTimeout(() => app_store.getState().setWatchCall(sender), WATCH_DELAY_MS);
    }
    s.setTuneRequest({ dial_khz: d.dial_khz, df: d.freq, call: sender });
  };

  return (
    <div className="decode-list">
      <div className="dl-head">
        <b>{t('rx.decodes')}</b>
        {watch && (
          <button className="dl-watch" onClick={() => s.setWatchCall(null)}>
            {watch}: {t('rx.allDecodes')} ×
          </button>
        )}
        <span className="dl-legend">
          {(['cq', 'me', 'newc', 'newg', 'wkd'] as const).map((k) => (
            <span key={k} className={`dl-dot m-${k}`}>{t(`rx.lg_${k}`)}</span>
          ))}
        </span>
        {status?.ft8 && (
          <span className="dl-slot">
            {t('rx.slot')} {t('units.slotSec', { n: Math.round(Number(status.slot_sec) || 0) })} · {status.decodes_total ?? 0}
          </span>
        )}
      </div>
      {rows.length === 0 ? (
        <div className="dl-empty">{t(canTxDigital ? 'rx.decEmptyTx' : 'rx.decEmpty')}</div>
      ) : (
        <table className="dl-rows">
          <tbody>
            {rows.map((d) => {
              const sender = sender_of(d.text);
              const spot = sender ? spots[sender] : undefined;
              const marks = row_marks(d, myCall, watch, spot, worked);
              const grid = String(spot?.grid || d.grid || '');
              const suffix = sender && sender !== myCall ? distance_suffix(myGrid, grid, t('rx.sameSquare')) : '';
              return (
                <tr
                  key={`${d.slot_utc}|${d.text}`}
                  className={marks.map((m) => `m-${m}`).join(' ')}
                  onClick={() => click(d, sender)}
                  onDoubleClick={() => canTxDigital && answer_decode(d)}
                >
                  <td>{slot_time(d.slot_utc)}</td>
                  <td>{snr_text(d.snr)}</td>
                  <td>{(Number(d.dt) || 0).toFixed(1)}</td>
                  <td>{Math.round(Number(d.freq) || 0)}</td>
                  <td className="dl-text">{d.text}</td>
                  <td className="dl-where">
                    {spot && (
                      <>
                        <EntityFlag entity={spot.entity} /> {entity_name(spot.entity, i18n.language)}
                        {spot.grid ? ` · ${spot.grid}` : ''}
                      </>
                    )}
                    {suffix}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}

interface GalleryItem { png: string; mode: string; at: number }

export function PicturePanel({ fax }: { fax: boolean }) {
  const { t } = useTranslation();
  const canvas = useRef<HTMLCanvasElement>(null);
  const geo = useRef({ pic: null as Picture | null, canvasW: 320, canvasH: 256 });
  const [pic, setPic] = useState<Picture | null>(null);
  const [gallery, setGallery] = useState<GalleryItem[]>([]);
  const [shown, setShown] = useState<GalleryItem | null>(null);
  const [large, setLarge] = useState(false);

  useEffect(() => {
    let gone = false;
    const un = listen_event('rx:sstv', ({ payload }) => {
      if (gone || !payload) return;
      const e = payload as Rec;
      const c = canvas.current;
      const ctx = c?.getContext('2d') ?? null;
      const r = picture_event(geo.current, e, fax, Date.now());
      if (r.toGallery && c && geo.current.pic) {
        const item = { png: c.toDataURL('image/png'), mode: geo.current.pic.mode, at: geo.current.pic.at };
        setGallery((g) => push_gallery(g, item));
      }
      if (e.kind === 'start') setShown(null);
      for (const op of r.ops) {
        if (!c) break;
        if (op.op === 'reset') {
          c.width = op.width;
          c.height = op.height;
          if (ctx) {
            ctx.fillStyle = '#000';
            ctx.fillRect(0, 0, op.width, op.height);
          }
        } else if (op.op === 'grow' || op.op === 'cut') {
          const keep = ctx ? ctx.getImageData(0, 0, c.width, Math.min(c.height, op.height)) : null;
          c.height = op.height;
          if (ctx && keep) ctx.putImageData(keep, 0, 0);
        } else if (ctx && e.rgb) {
          const rgb = b64_bytes(String(e.rgb));
          const w = Math.min(c.width, Math.floor(rgb.length / 3));
          if (w > 0) {
            const img = ctx.createImageData(w, 1);
            for (let i = 0; i < w; i++) {
              img.data[i * 4] = rgb[i * 3];
              img.data[i * 4 + 1] = rgb[i * 3 + 1];
              img.data[i * 4 + 2] = rgb[i * 3 + 2];
              img.data[i * 4 + 3] = 255;
            }
            ctx.putImageData(img, 0, op.y);
          }
        }
      }
      geo.current = { pic: r.pic, canvasW: r.canvasW, canvasH: r.canvasH };
      setPic(r.pic);
    });
    return () => {
      gone = true;
      void un.then((f) => f()).catch(() => {});
    };
  }, [fax]);

  const save = async (item: GalleryItem | null) => {
    const s = app_store.getState();
    const p = item ?? (pic ? { png: canvas.current?.toDataURL('image/png') ?? '', mode: pic.mode, at: pic.at } : null);
    if (!p || !p.png) return;
    const freq = s.rxStatus ? Number(s.rxStatus.freq_khz) || 0 : null;
    const name = picture_file_name(fax, p.mode, p.at, freq);
    try {
      const dir = await desktop_dir().catch(() => '');
      const path = await save_file_dialog({
        defaultPath: dir ? `${dir}/${name}` : name,
        filters: [{ name: 'PNG', extensions: ['png'] }],
      });
      if (!path) return;
      await invoke_command('save_bytes', { path: String(path), dataB64: p.png.split(',')[1] ?? '' });
      s.showToast(t('sstv.saved'));
    } catch (err) {
      s.showToast(String(err));
    }
  };

  let status: string;
  if (fax) status = pic ? (pic.done ? t('fax.done', { h: pic.height }) : t('fax.line', { y: pic.y })) : t('fax.waitTone');
  else if (pic) {
    const st = pic.done ? t('sstv.done') : t('sstv.line', { y: pic.y, h: pic.height });
    status = `${pic.mode} · ${pic.width}×${pic.height} · ${st}`;
  } else status = t('sstv.vis');

  return (
    <div className={`picture-panel${large ? ' large' : ''}`}>
      <div className="pp-head">
        <b>{fax ? 'WEFAX' : 'SSTV'}</b>
        <span className="pp-status">{status}</span>
        <button title={t('sstv.sizeTip')} onClick={() => setLarge(!large)}>
          {large ? t('sstv.smaller') : t('sstv.larger')}
        </button>
        <button disabled={!shown && (!pic || pic.y < 1)} onClick={() => void save(shown)}>
          {t('sstv.savePng')}
        </button>
      </div>
      <canvas ref={canvas} width={320} height={256} style={{ display: shown ? 'none' : undefined }} />
      {shown && <img className="pp-shown" src={shown.png} title={t('sstv.liveTip')} onClick={() => setShown(null)} />}
      {gallery.length > 0 && (
        <div className="pp-gallery">
          {gallery.map((g) => (
            <span key={g.at} className="pp-thumb">
              <img
                src={g.png}
                title={`${g.mode} · ${utc_hms(g.at).slice(0, 5)} UTC`}
                onClick={() => setShown(shown === g ? null : g)}
              />
              <button onClick={() => void save(g)}>↓</button>
            </span>
          ))}
        </div>
      )}
    </div>
  );
}

export function AprsList() {
  const { t } = useTranslation();
  const log = useApp((s) => s.aprsLog);
  const words = { wind: t('aprs.wind'), gust: t('aprs.gust'), rain: t('aprs.rain') };
  const hasPos = (p: Rec) => Number.isFinite(Number(p.lat)) && Number.isFinite(Number(p.lon)) && p.lat !== null && p.lon !== null;
  return (
    <div className="aprs-list">
      <div className="dl-head">
        <b>APRS</b>
        <span>{log.length ? t('aprs.count', { n: log.length }) : t('aprs.waitOn')}</span>
      </div>
      {log.length === 0 ? (
        <div className="dl-empty">{t('aprs.empty')}</div>
      ) : (
        <table className="dl-rows">
          <tbody>
            {log.map((p, i) => {
              const kind = aprs_kind(p.kind);
              return (
                <tr
                  key={`${p.at}|${p.src}|${i}`}
                  className={`k-${kind}`}
                  title={p.info ?? ''}
                  onClick={() =>
                    hasPos(p) &&
                    app_store.getState().setDx({ call: p.target || p.src, lat: Number(p.lat), lon: Number(p.lon), grid: null, country: null })
                  }
                >
                  <td>{utc_hms(Number(p.at) || 0)}</td>
                  <td>{p.src}</td>
                  <td>{t(kind === 'data' ? 'aprs.k_data' : `aprs.k_${kind}`)}</td>
                  <td>{hasPos(p) ? `${Number(p.lat).toFixed(3)} ${Number(p.lon).toFixed(3)}` : ''}</td>
                  <td>{aprs_summary(p, words)}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}

/** Text with every call-sign word as a button; blanks kept. */
export function CallText({ text, onCall }: { text: string; onCall: (c: string) => void }): ReactNode {
  const parts = text.split(/(\s+)/);
  return parts.map((w, i) =>
    is_call_word(w) ? (
      <button key={i} className="tp-call" onClick={() => onCall(w)}>
        {w}
      </button>
    ) : (
      w
    ),
  );
}

export function TextPanel({ mode }: { mode: string }) {
  const { t } = useTranslation();
  const [buf, setBuf] = useState('');
  const [tone, setTone] = useState(0);
  const view = useRef<HTMLDivElement>(null);

  useEffect(() => {
    setBuf('');
    let gone = false;
    const un = listen_event('rx:text', ({ payload }) => {
      if (gone || !payload) return;
      const p = payload as Rec;
      setBuf((b) => append_text(b, String(p.text ?? '')));
      if (Number(p.freq) > 0) setTone(Number(p.freq));
    });
    return () => {
      gone = true;
      void un.then((f) => f()).catch(() => {});
    };
  }, [mode]);
  useEffect(() => {
    const v = view.current;
    if (v) v.scrollTop = v.scrollHeight;
  }, [buf]);

  return (
    <div className="text-panel">
      <div className="dl-head">
        <b>{mode}</b>
        <span>{tone > 0 ? `${t('text.toneLc')} ${Math.round(tone)} ${t('units.hz')}` : t('text.looking')}</span>
        <button onClick={() => setBuf('')}>{t('text.clear')}</button>
      </div>
      <div className="tp-text" ref={view}>
        {buf ? <CallText text={buf} onCall={(c) => app_store.getState().setFillCall(c)} /> : <span className="dl-empty">{t('text.empty')}</span>}
      </div>
    </div>
  );
}
