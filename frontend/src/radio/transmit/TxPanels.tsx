// Transmit panels of the Radio tab: the FT8 exchange, RTTY/PSK31 text, SSTV,
// and the lamp, Tune and TALK controls.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { rx_api, type Qso } from '../../api';
import { invoke_command, listen_event } from '../../core_bridge';
import { app_store, useApp } from '../../store';
import {
  base_qso, call_cq, choose_tx_message, enrich_with_lookup, exchange_messages, exchange_mode, halt_exchange,
  log_qso_now, message_availability, open_log_prompt, period_info, setFt8, useExchange,
} from '../../tasks/sequencer';
import { log_mode_for } from '../../tables';
import { distance_suffix } from '../decode/decodes';
import {
  BAR_COLOURS, LABELLED_MACROS, MACRO_VARS, SSTV_TEMPLATES, SSTV_W, TalkButton, bytes_b64, default_macros, fit_picture,
  has_word, looks_like_call, macro_variables, overlay_blocks, read_macros, read_received, rgba_to_rgb, send_text_of,
  sstv_lines, sstv_overlay_texts, sstv_tx_modes, type Macro,
} from './txpanels';

type Rec = Record<string, any>;
const st = () => app_store.getState();
const toast = (e: unknown) => st().showToast(String(e));
const useTick = (ms: number) => {
  const [, set] = useState(0);
  useEffect(() => {
    const id = setInterval(() => set((n) => n + 1), ms);
    return () => clearInterval(id);
  }, [ms]);
};

export function ExchangePanel() {
  const { t } = useTranslation();
  useTick(200);
  const f = useExchange();
  const settings = useApp((s) => s.settings);
  const status = useApp((s) => s.rxStatus);
  const decodes = useApp((s) => s.rxDecodes);
  const myCall = String(settings.my_call ?? '').trim().toUpperCase();
  const mode = exchange_mode(settings);
  const msgs = exchange_messages(f, settings);
  const avail = message_availability(f);
  const p = period_info();
  const ptt = Boolean(status?.ptt);
  const noTx = !myCall || !status?.rig_connected;
  const stage =
    f.stage === 'calling' ? `${t('ft8.st_working')} ${f.dx}` : t(`ft8.st_${f.stage === 'cq' ? 'cq' : f.stage === 'done' ? 'done' : 'idle'}`);
  const dist = f.dxGrid ? distance_suffix(String(settings.my_grid ?? ''), f.dxGrid, t('rx.sameSquare')) : '';
  const bar = ptt
    ? t('ft8.txNow', { s: Math.max(0, Math.round(p.len - p.into)) })
    : f.enabled
      ? t('ft8.txIn', { s: Math.max(0, Math.round(p.nextOurs)) })
      : t('ft8.rxNow');
  const heardDecode = decodes.find((d) => String(d.to ?? '').toUpperCase() === myCall || (f.dx && d.call === f.dx));
  const last = f.lastSent ? `${t('ft8.sent')}: ${f.lastSent}` : heardDecode ? `${t('ft8.heard')}: ${heardDecode.text}` : '';
  return (
    <div className="exchange-panel">
      <div className={`ex-head${f.enabled ? ' lit' : ''}`}>
        <b>{t('ft8.title', { mode })}</b> <span>{stage}</span>
      </div>
      <div className="ex-dx">{f.dx ? `${f.dx}${f.dxGrid ? ` ${f.dxGrid}` : ''}${dist}` : t('ft8.station')}</div>
      <label>
        {t('ft8.tone')}{' '}
        <input
          type="number" min={200} max={2800} step={10} value={f.hz}
          onChange={(e) => {
            const n = Math.trunc(Number(e.target.value));
            setFt8({ hz: Number.isFinite(n) && e.target.value !== '' ? Math.max(200, Math.min(2800, n)) : 1500 });
          }}
        />
      </label>
      <div className="ex-buttons">
        <button disabled={noTx} onClick={call_cq}>CQ</button>
        <button
          disabled={noTx}
          onClick={() => (f.enabled ? halt_exchange() : setFt8({ enabled: true, stage: f.dx ? 'calling' : 'cq', unanswered: 0 }))}
        >
          {f.enabled ? t('ft8.halt') : t('ft8.enable')}
        </button>
        <label>
          <input type="checkbox" checked={f.auto} onChange={(e) => setFt8({ auto: e.target.checked })} /> {t('ft8.auto')}
        </label>
        <button disabled={!f.dx} onClick={() => void open_log_prompt()}>{t('ft8.logQso')}</button>
        <select value={f.even ? 'even' : 'odd'} onChange={(e) => setFt8({ even: e.target.value === 'even' })}>
          <option value="even">{t('ft8.even')}</option>
          <option value="odd">{t('ft8.odd')}</option>
        </select>
      </div>
      <div className={`ex-bar${ptt ? ' tx' : p.ours && f.enabled ? ' ours' : ''}`}>
        <div className="ex-fill" style={{ width: `${Math.min(100, (p.into / p.len) * 100)}%` }} />
        <span>{bar}</span>
      </div>
      <div className="ex-msgs">
        {msgs.map((m, i) => (
          <div
            key={i}
            className={`ex-msg${f.tx === i + 1 ? ' sel' : ''}${avail[i] ? '' : ' dim'}`}
            title={avail[i] ? undefined : t('ft8.notReached')}
            onClick={() => avail[i] && choose_tx_message(i + 1)}
          >
            <span>Tx{i + 1}</span> {m}
          </div>
        ))}
      </div>
      <div className="ex-last">
        {last}
        {f.unanswered > 0 && f.tx !== 6 ? ` · ${t('ft8.unanswered', { n: f.unanswered })}` : ''}
      </div>
    </div>
  );
}

interface Other { call: string; rst: string; rcvd: string; name: string; qth: string; grid: string; source: string }
const no_other = (rst: string): Other => ({ call: '', rst, rcvd: '', name: '', qth: '', grid: '', source: '' });

/** Call field that follows `fillCall` and runs the lookup for a new call. */
function useOther(defaultRst: string) {
  const [o, setO] = useState<Other>(no_other(defaultRst));
  const started = useRef(0);
  const fill = useApp((s) => s.fillCall);
  useEffect(() => {
    if (fill) setO((x) => ({ ...x, call: fill.toUpperCase().replace(/[^A-Z0-9/]/g, '').slice(0, 11) }));
  }, [fill]);
  const call = o.call;
  useEffect(() => {
    if (!looks_like_call(call)) return;
    started.current = Date.now();
    setO((x) => ({ ...x, rcvd: '', name: '', qth: '', grid: '', source: '' }));
    let live = true;
    void enrich_with_lookup({ qso_date: '', time_on: '', call } as Qso).then((q: Rec) => {
      if (!live || !q._source) return;
      setO((x) => (x.call !== call ? x : {
        ...x, name: x.name || q.name || '', qth: x.qth || q.qth || '', grid: x.grid || q.gridsquare || '', source: q._source,
      }));
    });
    return () => {
      live = false;
    };
  }, [call]);
  return { o, setO, started };
}

function OtherFields({ o, setO, rstLabel }: { o: Other; setO: (f: (x: Other) => Other) => void; rstLabel: [string, string] }) {
  const { t } = useTranslation();
  const myGrid = useApp((s) => String(s.settings.my_grid ?? ''));
  const field = (k: keyof Other, label: string, clean: (v: string) => string) => (
    <label className="field">
      <span className="label">{label}</span>
      <input name={k} value={o[k]} onChange={(e) => { const v = clean(e.target.value); setO((x) => ({ ...x, [k]: v })); }} />
    </label>
  );
  const digits = (v: string) => v.replace(/\D/g, '').slice(0, 3);
  return (
    <div className="tx-other">
      {field('call', t('sstvtx.call'), (v) => v.toUpperCase().replace(/[^A-Z0-9/]/g, '').slice(0, 11))}
      {o.grid ? <span className="tx-dist">{o.grid}{distance_suffix(myGrid, o.grid, t('rx.sameSquare'))}</span> : null}
      {field('rst', rstLabel[0], digits)}
      {field('rcvd', rstLabel[1], digits)}
      {field('name', t('txt.name'), (v) => v.slice(0, 20))}
      {field('qth', 'QTH', (v) => v.slice(0, 30))}
      {field('grid', t('txt.grid'), (v) => v.toUpperCase().slice(0, 6))}
      {o.source && <span className="tx-src">{o.source} ✓</span>}
    </div>
  );
}

async function log_panel_qso(q: Qso & { _source?: string }) {
  if (st().settings.log_prompt === '0') {
    const { _source, ...plain } = q;
    void _source;
    await log_qso_now(plain as Qso, { setFt8: () => {}, reload: () => st().reload(), showToast: toast });
  } else st().setLogPrompt(q);
}

const orNull = (v: string) => (v ? v : null);

export function TextTxPanel({ mode }: { mode: string }) {
  const { t } = useTranslation();
  const settings = useApp((s) => s.settings);
  const ptt = useApp((s) => Boolean(s.rxStatus?.ptt));
  const { o, setO, started } = useOther('599');
  const [free, setFree] = useState('');
  const [lastSent, setLastSent] = useState('');
  const [tone, setTone] = useState(0);
  const [editing, setEditing] = useState(false);
  const macros = read_macros(settings.tx_macros);
  const lastLogged = useRef('');
  const tail = useRef('');
  const oRef = useRef(o);
  oRef.current = o;
  const myCall = String(settings.my_call ?? '').trim().toUpperCase();
  const txHz = tone > 0 ? tone : mode === 'PSK31' ? 1000 : 2125;

  useEffect(() => {
    lastLogged.current = '';
    started.current = Date.now();
  }, [mode, started]);
  useEffect(() => {
    let gone = false;
    const un = listen_event('rx:text', ({ payload }) => {
      if (gone || !payload) return;
      const p = payload as Rec;
      if (Number(p.freq) > 0) setTone(Number(p.freq));
      tail.current = (tail.current + String(p.text ?? '').toUpperCase()).slice(-1500);
      const me = String(st().settings.my_call ?? '').trim().toUpperCase();
      const h = read_received(tail.current, me, oRef.current.call, lastLogged.current);
      if (h.caller) setO((x) => ({ ...x, call: h.caller! }));
      else if (h.rst || h.name || h.qth || h.grid)
        setO((x) => ({ ...x, rcvd: h.rst ?? x.rcvd, name: h.name ?? x.name, qth: h.qth ?? x.qth, grid: h.grid ?? x.grid }));
    });
    return () => {
      gone = true;
      void un.then((f) => f()).catch(() => {});
    };
  }, [setO]);

  const vars = () => macro_variables(st().settings, { call: o.call, rst: o.rst, name: o.name, qth: o.qth, grid: o.grid });
  const record = (): Qso & { _source?: string } => {
    const q: Rec = {
      ...base_qso(started.current, txHz), call: o.call, mode: mode === 'PSK31' ? 'PSK' : log_mode_for('RTTY'),
      submode: mode === 'PSK31' ? 'PSK31' : null, rst_sent: orNull(o.rst), rst_rcvd: orNull(o.rcvd), gridsquare: orNull(o.grid),
      name: orNull(o.name), qth: orNull(o.qth),
    };
    if (o.source) q._source = o.source;
    return q as Qso;
  };
  const logIt = () => {
    lastLogged.current = o.call;
    void log_panel_qso(record());
  };
  const send = async (template: string) => {
    const text = send_text_of(template, vars());
    if (!text) return;
    if (template.includes('{CALL}') && !o.call) return st().showToast(t('txt.needDx'));
    if (o.call && o.call === lastLogged.current && !has_word(text, '73')) {
      lastLogged.current = '';
      started.current = Date.now();
    }
    try {
      await rx_api.command({ cmd: 'tx', kind: mode === 'PSK31' ? 'psk31' : 'rtty', text, hz: txHz });
    } catch (e) {
      return toast(e);
    }
    setLastSent(text);
    if (o.call && text.includes(o.call) && has_word(text, '73') && o.call !== lastLogged.current) logIt();
  };
  const saveMacros = (list: Macro[]) => void st().saveSettings({ tx_macros: JSON.stringify(list) }).catch(toast);

  return (
    <div className="text-tx">
      <div className="dl-head">
        <b>{t('txt.title', { mode })}</b>
        <span>{ptt ? t('txt.tx') : `${t('txt.toneLc')} ${Math.round(txHz)} ${t('units.hz')}`}</span>
      </div>
      <OtherFields o={o} setO={setO} rstLabel={[t('txt.rstSent'), t('txt.rstRcvd')]} />
      <div className="tx-macros">
        {macros.map((m, i) =>
          editing ? (
            <span key={i} className="tx-macro-edit">
              <input value={m.name} maxLength={10} onChange={(e) => saveMacros(macros.map((x, j) => (j === i ? { ...x, name: e.target.value.slice(0, 10) } : x)))} />
              <input value={m.text} maxLength={300} onChange={(e) => saveMacros(macros.map((x, j) => (j === i ? { ...x, text: e.target.value.slice(0, 300) } : x)))} />
            </span>
          ) : (
            <button key={i} disabled={!myCall} title={send_text_of(m.text, vars())} onClick={() => void send(m.text)}>
              {LABELLED_MACROS.includes(m.name) ? t(`txt.m_${m.name}`) : m.name}
            </button>
          ),
        )}
        <button onClick={() => setEditing(!editing)}>{editing ? t('txt.done') : t('txt.macros')}</button>
      </div>
      {editing && (
        <div className="tx-hint">
          {t('txt.vars')} {MACRO_VARS.map((v) => `{${v}}`).join(' ')}. {t('txt.ownInSettings')}{' '}
          <button onClick={() => saveMacros(default_macros())}>{t('txt.standard')}</button>
        </div>
      )}
      <textarea
        value={free}
        placeholder={t('txt.placeholder')}
        onChange={(e) => setFree(e.target.value)}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === 'Enter' && !e.shiftKey) {
            e.preventDefault();
            if (myCall && free.trim()) void send(free).then(() => setFree(''));
          }
        }}
      />
      <div className="ex-buttons">
        <button disabled={!myCall || !free.trim()} onClick={() => void send(free).then(() => setFree(''))}>{t('txt.send')}</button>
        <button disabled={!ptt} onClick={() => void rx_api.command({ cmd: 'tx_stop' }).catch(() => {})}>{t('txt.stop')}</button>
        <button disabled={!o.call} onClick={logIt}>{t('txt.logQso')}</button>
      </div>
      {lastSent && <div className="ex-last">{t('txt.sent')}: {lastSent}</div>}
    </div>
  );
}

/** Draws the SSTV picture: the chosen image or colour bars, then the lettering. */
export function draw_sstv(ctx: CanvasRenderingContext2D, lines: number, img: CanvasImageSource & { width: number; height: number } | null, top: string[], bottom: string[]) {
  if (img) {
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, SSTV_W, lines);
    const f = fit_picture(img.width, img.height, lines);
    ctx.drawImage(img, f.x, f.y, f.w, f.h);
  } else {
    BAR_COLOURS.forEach((c, i) => {
      ctx.fillStyle = c;
      ctx.fillRect(Math.round(i * 40), 0, 40, lines);
    });
  }
  ctx.font = 'bold 22px Helvetica, Arial, sans-serif';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.lineJoin = 'round';
  for (const b of overlay_blocks(lines, top, bottom)) {
    ctx.fillStyle = 'rgba(0,0,0,0.62)';
    ctx.fillRect(0, b.y, SSTV_W, b.h);
    for (const l of b.lines) {
      ctx.lineWidth = 4;
      ctx.strokeStyle = '#000';
      ctx.strokeText(l.text, SSTV_W / 2, l.y);
      ctx.fillStyle = '#fff';
      ctx.fillText(l.text, SSTV_W / 2, l.y);
    }
  }
}

const TEMPLATE_KEY: Record<string, string> = { cq: 't_cq', answer: 't_answer', confirm: 't_confirm', '73': 't_73', plain: 't_picture' };

export function SstvTxPanel() {
  const { t } = useTranslation();
  const settings = useApp((s) => s.settings);
  const ptt = useApp((s) => Boolean(s.rxStatus?.ptt));
  const { o, setO, started } = useOther('595');
  const [template, setTemplate] = useState('cq');
  const [img, setImg] = useState<HTMLImageElement | null>(null);
  const [file, setFile] = useState('');
  const [lastSent, setLastSent] = useState('');
  const [sentAt, setSentAt] = useState(0);
  const lastLogged = useRef('');
  const canvas = useRef<HTMLCanvasElement>(null);
  useTick(ptt ? 1000 : 60_000);
  const code = String(settings.sstv_tx_mode || 'M1');
  const lines = sstv_lines(code);
  const myCall = String(settings.my_call ?? '').trim().toUpperCase();
  const myGrid = String(settings.my_grid ?? '');
  const myName = String(settings.my_name ?? '');
  const texts = sstv_overlay_texts(template, o.call, myCall, myGrid, myName, o.rst);

  useEffect(() => {
    const ctx = canvas.current?.getContext('2d');
    if (ctx) draw_sstv(ctx, lines, img, texts.top, texts.bottom);
  });

  const record = (): Qso => {
    const q: Rec = {
      ...base_qso(started.current, 1500), call: o.call, mode: 'SSTV', submode: null, rst_sent: orNull(o.rst),
      rst_rcvd: orNull(o.rcvd), gridsquare: orNull(o.grid), name: orNull(o.name), qth: orNull(o.qth),
    };
    if (o.source) q._source = o.source;
    return q as Qso;
  };
  const logIt = () => {
    lastLogged.current = o.call;
    void log_panel_qso(record());
  };
  const send = async () => {
    if (['answer', 'confirm', '73'].includes(template) && !o.call) return st().showToast(t('txt.needDx'));
    const ctx = canvas.current?.getContext('2d');
    if (!ctx) return;
    const data = bytes_b64(rgba_to_rgb(ctx.getImageData(0, 0, SSTV_W, lines).data));
    if (o.call && o.call === lastLogged.current && template !== '73') {
      lastLogged.current = '';
      started.current = Date.now();
    }
    try {
      await rx_api.command({ cmd: 'tx', kind: 'sstv', mode: code, data });
    } catch (e) {
      return toast(e);
    }
    setSentAt(Date.now());
    setLastSent(`${t(`sstvtx.${TEMPLATE_KEY[template]}`)}: ${[...texts.top, ...texts.bottom].join(' · ')}`);
    if (template === '73' && o.call && o.call !== lastLogged.current) logIt();
  };
  const pick = (f: File | undefined) => {
    if (!f) return;
    const url = URL.createObjectURL(f);
    const im = new Image();
    im.onload = () => {
      setImg(im);
      setFile(f.name);
    };
    im.onerror = () => st().showToast(t('sstvtx.cantOpen'));
    im.src = url;
  };
  const modeName = sstv_tx_modes.find((m) => m[0] === code)?.[1] ?? code;

  return (
    <div className="sstv-tx">
      <div className="dl-head" title={t('sstvtx.qso')}>
        <b>{t('sstvtx.qso')}</b>
        <span>{ptt && sentAt ? t('sstvtx.sending', { s: Math.floor((Date.now() - sentAt) / 1000) }) : modeName}</span>
      </div>
      <OtherFields o={o} setO={setO} rstLabel={[t('sstvtx.rsvSent'), t('sstvtx.rsvRcvd')]} />
      <div className="ex-buttons">
        <select value={code} onChange={(e) => void st().saveSettings({ sstv_tx_mode: e.target.value }).catch(toast)}>
          {sstv_tx_modes.map(([c, n]) => <option key={c} value={c}>{n}</option>)}
        </select>
        {SSTV_TEMPLATES.map((k) => (
          <button key={k} className={template === k ? 'sel' : ''} onClick={() => setTemplate(k)}>
            {t(`sstvtx.${TEMPLATE_KEY[k]}`)}
          </button>
        ))}
      </div>
      <div className="ex-buttons">
        <input type="file" accept="image/*" onChange={(e) => pick(e.target.files?.[0])} />
        <span>{file || t('sstvtx.colourBars')}</span>
        {img && <button onClick={() => { setImg(null); setFile(''); }}>×</button>}
      </div>
      <canvas ref={canvas} width={SSTV_W} height={lines} title={t('sstvtx.previewHint')} />
      <div className="ex-buttons">
        <button disabled={!myCall || ptt} onClick={() => void send()}>{t('sstvtx.send')}</button>
        <button disabled={!ptt} onClick={() => void rx_api.command({ cmd: 'tx_stop' }).catch(() => {})}>{t('sstvtx.stop')}</button>
        <button disabled={!o.call} onClick={logIt}>{t('sstvtx.logQso')}</button>
      </div>
      {lastSent && <div className="ex-last">{t('txt.sent')}: {lastSent}</div>}
    </div>
  );
}

const TALK_MODES = ['USB', 'LSB', 'AM', 'FM'];

export function TransmitControls({ canTx, mode }: { canTx: boolean; mode: string }) {
  const { t } = useTranslation();
  const ptt = useApp((s) => Boolean(s.rxStatus?.ptt));
  const [, redraw] = useState(0);
  const talk = useRef<TalkButton | null>(null);
  if (!talk.current) {
    talk.current = new TalkButton(
      () => void invoke_command('voice_start', { device: st().settings.voice_mic || '' }).catch(toast),
      () => void invoke_command('voice_stop').catch(toast),
    );
  }
  useEffect(() => {
    if (!ptt) talk.current?.pttOff();
  }, [ptt]);
  useEffect(() => {
    // Closing the tab or reloading must not leave the microphone on the air.
    const gone = () => {
      talk.current?.pageHide();
      if (st().rxStatus?.ptt) void rx_api.command({ cmd: 'tx_stop' }).catch(() => {});
    };
    window.addEventListener('pagehide', gone);
    return () => window.removeEventListener('pagehide', gone);
  }, []);
  if (!canTx) return null;
  const tb = talk.current;
  return (
    <span className="tx-controls">
      <button
        className={`tx-lamp${ptt ? ' lit' : ''}`}
        title={ptt ? t('rx.txLampOn') : t('rx.txLampOff')}
        onClick={() => ptt && void rx_api.command({ cmd: 'tx_stop' }).catch(toast)}
      >
        TX
      </button>
      <button disabled={ptt} title={t('rx.tuneHint')} onClick={() => void rx_api.command({ cmd: 'tx', kind: 'tone', hz: 1500, secs: 10 }).catch(toast)}>
        {t('rx.tune')}
      </button>
      {TALK_MODES.includes(mode) && (
        <button
          className={`tx-talk${ptt ? ' lit' : ''}${tb.latched ? ' latched' : ''}`}
          title={t('rx.talkHint')}
          onContextMenu={(e) => e.preventDefault()}
          onPointerDown={(e) => {
            (e.target as Element).setPointerCapture?.(e.pointerId);
            tb.press(Date.now());
            redraw((n) => n + 1);
          }}
          onPointerUp={() => {
            tb.release(Date.now());
            redraw((n) => n + 1);
          }}
          onPointerCancel={() => {
            tb.cancel();
            redraw((n) => n + 1);
          }}
        >
          {t('rx.talk')}
        </button>
      )}
    </span>
  );
}
