// The publish button beside the station strip and the dialog that trims,
// describes and publishes the recorded signal.
import { useEffect, useMemo, useRef, useState, type PointerEvent, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { useTranslation } from 'react-i18next';
import { SITE_BASE_URL } from '../site';
import { useApp } from '../store';
import {
  default_title, frequency_text, minutes_seconds, move_handle, nearer_handle, PEAK_COUNT, pointer_seconds,
  publish_dialog_opened, recording_peaks, rules_url, utc_time_text, wav_from_pcm, with_question,
  type PublishRecording, type Trim,
} from './publish';
import {
  close_publish_dialog, error_text, publish_press, publish_recording, save_copy, set_share_context,
  share_recording_active, useShare, type Phase, type ShareContext,
} from './share';
import { audio_recording_seconds } from './recordings';
import { open_link_on_click } from '../links';

const WAVE_W = 760;
const WAVE_H = 80;
const TITLE_MAX = 120;
const DESC_MAX = 2000;

export function PublishBlock(props: ShareContext): ReactNode {
  const { t } = useTranslation();
  set_share_context(props);
  const [on, setOn] = useState(share_recording_active);
  const [secs, setSecs] = useState(0);
  useEffect(() => {
    if (!on) return;
    const id = setInterval(() => {
      setSecs(audio_recording_seconds());
      if (!share_recording_active()) setOn(false);
    }, 500);
    return () => clearInterval(id);
  }, [on]);
  const press = async () => {
    setSecs(0);
    await publish_press(props);
    setOn(share_recording_active());
  };
  return (
    <div className="publish-block">
      <button type="button" className={on ? 'publish on' : 'publish'} title={t('share.shareHint')} onClick={() => void press()}>
        <span className="publish-face" style={{ visibility: on ? 'hidden' : 'visible' }}>
          <b>{t('share.publishBtn')}</b>
          <small>{t('share.publishSub')}</small>
        </span>
        <span className="publish-face" style={{ visibility: on ? 'visible' : 'hidden' }}>
          <b>{t('share.stopBtn')} {minutes_seconds(secs)}</b>
          <small>{t('share.stopSub')}</small>
        </span>
      </button>
    </div>
  );
}

/** Shows the dialog while a stopped share recording waits; lives as long as the Radio tab. */
export function PublishDialogHost(): ReactNode {
  const record = useShare((s) => s.record);
  if (!record || typeof document === 'undefined') return null;
  return createPortal(<PublishDialog rec={record} onClose={close_publish_dialog} />, document.body);
}

function object_url(bytes: Uint8Array | null, type: string): string {
  if (!bytes || typeof URL.createObjectURL !== 'function') return '';
  return URL.createObjectURL(new Blob([bytes as BlobPart], { type }));
}

function draw_wave(canvas: HTMLCanvasElement | null, peaks: number[], trim: Trim, seconds: number): void {
  const ctx = canvas?.getContext('2d');
  if (!canvas || !ctx) return;
  const w = canvas.width;
  const h = canvas.height;
  ctx.fillStyle = '#0f1115';
  ctx.fillRect(0, 0, w, h);
  const a = (trim.start / seconds) * w;
  const b = (trim.end / seconds) * w;
  const s = w / PEAK_COUNT;
  peaks.forEach((p, i) => {
    const x = i * s;
    const bh = Math.max(1, p * (h - 6));
    ctx.fillStyle = x >= a && x <= b ? '#e9a23b' : '#3a404a';
    ctx.fillRect(x, (h - bh) / 2, Math.max(1, s - 1), bh);
  });
  ctx.fillStyle = '#e8eaee';
  for (const pos of [a, b]) ctx.fillRect(Math.max(0, Math.min(w - 3, pos - 1.5)), 0, 3, h);
}

export function PublishDialog({ rec, onClose }: { rec: PublishRecording; onClose: () => void }): ReactNode {
  const { t, i18n } = useTranslation();
  const lang = i18n.language || 'en';
  const settings = useApp((s) => s.settings);
  const seconds = rec.seconds;
  const [phase, setPhase] = useState<Phase>('edit');
  const [title, setTitle] = useState(() => default_title(rec, lang, t('share.titleQ')));
  const [description, setDescription] = useState('');
  const [question, setQuestion] = useState(rec.question);
  const [agreed, setAgreed] = useState(settings.share_agreed === '1');
  const [trim, setTrim] = useState<Trim>({ start: 0, end: seconds });
  const [error, setError] = useState('');
  const [link, setLink] = useState('');
  const drag = useRef<'start' | 'end' | null>(null);
  const wave = useRef<HTMLCanvasElement>(null);
  const audio = useRef<HTMLAudioElement>(null);

  useEffect(() => publish_dialog_opened(), []);
  const peaks = useMemo(() => recording_peaks(rec.pcm), [rec]);
  const wavUrl = useMemo(() => object_url(wav_from_pcm(rec.pcm, rec.rate), 'audio/wav'), [rec]);
  const shotUrl = useMemo(() => object_url(rec.shot, 'image/png'), [rec]);
  useEffect(() => () => {
    if (wavUrl) URL.revokeObjectURL(wavUrl);
    if (shotUrl) URL.revokeObjectURL(shotUrl);
  }, [wavUrl, shotUrl]);
  useEffect(() => draw_wave(wave.current, peaks, trim, seconds), [peaks, trim, seconds]);

  const busy = phase === 'encoding' || phase === 'uploading';
  const date = utc_time_text(rec.startedAt, lang);
  const call = settings.my_call || settings.swl_id || '';
  const facts = [frequency_text(rec.freqKhz, lang), rec.mode, `${date} UTC`, minutes_seconds(trim.end - trim.start), rec.receiver, call]
    .filter(Boolean)
    .join(' · ');

  const at = (e: PointerEvent<HTMLCanvasElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    return pointer_seconds(e.clientX, r.left, r.width, seconds);
  };
  const down = (e: PointerEvent<HTMLCanvasElement>) => {
    if (busy) return;
    const tAt = at(e);
    drag.current = nearer_handle(tAt, trim);
    e.currentTarget.setPointerCapture?.(e.pointerId);
    setTrim(move_handle(drag.current, tAt, trim, seconds));
  };
  const move = (e: PointerEvent<HTMLCanvasElement>) => {
    if (!drag.current) return;
    const tAt = at(e);
    const handle = drag.current;
    setTrim((cur) => move_handle(handle, tAt, cur, seconds));
  };
  const release = () => {
    drag.current = null;
  };

  const played = () => {
    const a = audio.current;
    if (a && (a.currentTime < trim.start || a.currentTime >= trim.end)) a.currentTime = trim.start;
  };
  const progressed = () => {
    const a = audio.current;
    if (a && a.currentTime >= trim.end) {
      a.pause();
      a.currentTime = trim.start;
    }
  };

  const form = () => ({ title, description, question, trim });
  const publish = async () => {
    setError('');
    try {
      setLink(await publish_recording(rec, form(), setPhase));
    } catch (e) {
      setError(error_text(e));
      setPhase('error');
    }
  };
  const ask = (on: boolean) => {
    setQuestion(on);
    setTitle((cur) => with_question(cur, on, t('share.titleQ')));
  };

  const main = phase === 'encoding' ? t('share.encoding')
    : phase === 'uploading' ? t('share.uploading')
      : phase === 'error' ? t('share.retry')
        : question ? t('share.publishQ') : t('share.publish');

  return (
    <div className="modal-backdrop">
      <div className="modal share-dialog" role="dialog" aria-modal="true" aria-label={t('share.title')}>
        <h2 className="modal-title">{t('share.title')}</h2>
        {phase === 'done' ? (
          <>
            <div className="ok">✓ {t('share.done')}</div>
            {link && <a className="ext" href={link} onClick={open_link_on_click(link)}>{link}</a>}
            <div className="modal-footer">
              <button type="button" className="primary" onClick={onClose}>{t('share.close')}</button>
            </div>
          </>
        ) : (
          <>
            {shotUrl ? <img className="share-shot" src={shotUrl} alt="" /> : <div className="share-noshot dim">{t('share.noShot')}</div>}
            <canvas
              ref={wave}
              className="share-wave"
              width={WAVE_W}
              height={WAVE_H}
              onPointerDown={down}
              onPointerMove={move}
              onPointerUp={release}
              onPointerCancel={release}
            />
            <div className="share-trim mono dim">
              <span>{minutes_seconds(trim.start)}</span>
              <span>{t('share.trim')}</span>
              <span>{minutes_seconds(trim.end)}</span>
            </div>
            <audio ref={audio} className="share-audio" controls src={wavUrl || undefined} onPlay={played} onTimeUpdate={progressed} />
            <div className="share-facts mono">{facts}</div>
            <label className="field">
              <span className="label">{t('share.titleLabel')}</span>
              <input name="share-title" value={title} maxLength={TITLE_MAX} disabled={busy} onChange={(e) => setTitle(e.target.value)} />
            </label>
            <label className="field">
              <span className="label">{t('share.descLabel')}</span>
              <textarea
                name="share-desc"
                rows={3}
                maxLength={DESC_MAX}
                value={description}
                disabled={busy}
                placeholder={question ? t('share.descPhQ') : t('share.descPh')}
                onChange={(e) => setDescription(e.target.value)}
              />
            </label>
            <label className="check share-ask">
              <input type="checkbox" checked={question} disabled={busy} onChange={(e) => ask(e.target.checked)} />
              <span>{t('share.askCheck')}</span>
            </label>
            <label className="check share-agree">
              <input type="checkbox" checked={agreed} disabled={busy} onChange={(e) => setAgreed(e.target.checked)} />
              <span>
                {t('share.agree')}{' '}
                <a href={rules_url(SITE_BASE_URL, lang)} onClick={open_link_on_click(rules_url(SITE_BASE_URL, lang))}>{t('share.rules')} ↗</a>
              </span>
            </label>
            {phase === 'error' && <div className="error">{t('share.fail', { e: error })}</div>}
            <div className="modal-footer">
              <button type="button" className="danger" disabled={busy} onClick={onClose}>{t('share.delete')}</button>
              <button type="button" className="ghost" disabled={busy} onClick={() => void save_copy(rec, form())}>{t('share.saveCopy')}</button>
              <span className="grow" />
              <button type="button" className="primary" disabled={busy || !title.trim() || !agreed} onClick={() => void publish()}>
                {main}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
