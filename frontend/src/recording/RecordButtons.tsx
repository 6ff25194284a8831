// Record, Video and Snapshot at the end of the DSP row, and the microphone
// dialog of the window video.
import { useEffect, useState, type ReactNode } from 'react';
import { t } from '../i18n';
import { Modal } from '../ui/Modal';
import {
  audio_recording_active,
  audio_recording_kind,
  audio_recording_seconds,
  elapsed_text,
  load_mic_choice,
  on_video_ended,
  record_press,
  save_snapshot,
  start_video_recording,
  stop_video_recording,
  video_recording_active,
  video_recording_started,
  type MicChoice,
} from './recordings';

const TICK_MS = 500;
const FX = ['none', 'announcer', 'radio'] as const;

function MicDialog({
  choice,
  onCancel,
  onGo,
}: {
  choice: MicChoice;
  onCancel: () => void;
  onGo: (mic: string, gain: number, fx: string) => void;
}): ReactNode {
  const [mic, setMic] = useState(choice.selected);
  const [gain, setGain] = useState(choice.gain);
  const [fx, setFx] = useState(choice.fx);
  return (
    <Modal className="mic-dialog" onBackdrop={onCancel} label={t('rx.videoDialogTitle')}>
      <h3 className="modal-title">{t('rx.videoDialogTitle')}</h3>
      <p className="mic-hint">{t('rx.videoDialogHint')}</p>
      <div className="mic-list">
        <label>
          <input type="radio" name="rec-mic" checked={mic === ''} onChange={() => setMic('')} /> {t('rx.micNone')}
        </label>
        {choice.devices.length === 0 ? (
          <div className="mic-none">{t('rx.micNoneFound')}</div>
        ) : (
          choice.devices.map((d) => (
            <label key={d.id}>
              <input type="radio" name="rec-mic" checked={mic === d.id} onChange={() => setMic(d.id)} /> {`🎙 ${d.name}`}
            </label>
          ))
        )}
      </div>
      {mic !== '' && (
        <div className="mic-opts">
          <label className="mic-gain">
            {t('rx.micGain')}
            <input type="range" min={1} max={12} step={0.5} value={gain} onChange={(e) => setGain(Number(e.target.value))} />
            <span>{`×${gain}`}</span>
          </label>
          <p className="mic-hint">{t('rx.micGainHint')}</p>
          <div className="mic-fx">
            <span>{t('rx.micFx')}</span>
            {FX.map((f) => (
              <button key={f} type="button" className={fx === f ? 'on' : ''} onClick={() => setFx(f)}>
                {t(`rx.micFx_${f}`)}
              </button>
            ))}
          </div>
          <p className="mic-hint">{t('rx.micFxHint')}</p>
        </div>
      )}
      <div className="modal-footer">
        <button type="button" onClick={onCancel}>{t('entry.cancel')}</button>
        <button type="button" className="primary" onClick={() => onGo(mic, gain, fx)}>{`● ${t('rx.videoGo')}`}</button>
      </div>
    </Modal>
  );
}

export function RecordButtons({
  running,
  waterfall,
}: {
  running: boolean;
  waterfall: () => HTMLCanvasElement | null;
}): ReactNode {
  // This button's own recording: a plain one (the video's receiver track counts too).
  const recording = () => audio_recording_active() && audio_recording_kind() === 'plain';
  const [recOn, setRecOn] = useState(recording);
  const [videoOn, setVideoOn] = useState(video_recording_active);
  const [dialog, setDialog] = useState<MicChoice | null>(null);
  const [, setTick] = useState(0);

  useEffect(() => on_video_ended(() => setVideoOn(false)), []);

  useEffect(() => {
    if (!recOn && !videoOn) return;
    const id = setInterval(() => {
      setTick((n) => n + 1);
      // A recording stopped elsewhere (the video's stop, publishing) ends the look here.
      setRecOn(recording());
      setVideoOn(video_recording_active());
    }, TICK_MS);
    return () => clearInterval(id);
  }, [recOn, videoOn]);

  const press_record = async () => {
    const p = record_press();
    // The flag changes before the first wait: the look follows at once.
    setRecOn(recording());
    await p;
    setRecOn(recording());
  };

  const press_video = async () => {
    if (video_recording_active()) {
      setVideoOn(false);
      await stop_video_recording();
      setRecOn(recording());
      return;
    }
    setDialog(await load_mic_choice());
  };

  const go = async (mic: string, gain: number, fx: string) => {
    setDialog(null);
    const ok = await start_video_recording(mic, gain, fx, running);
    setVideoOn(ok && video_recording_active());
    setRecOn(recording());
  };

  const videoSeconds = videoOn ? (Date.now() - video_recording_started()) / 1000 : 0;
  return (
    <div className="rxc-actions">
      <button
        type="button"
        className={recOn ? 'rec on' : 'rec'}
        disabled={!running && !recOn}
        onClick={() => void press_record()}
      >
        {`● ${recOn ? elapsed_text(audio_recording_seconds()) : t('rx.rec')}`}
      </button>
      <button type="button" className={videoOn ? 'rec on' : 'rec'} onClick={() => void press_video()}>
        {`■ ${videoOn ? elapsed_text(videoSeconds) : t('rx.video')}`}
      </button>
      <button type="button" onClick={() => void save_snapshot(waterfall())}>{t('rx.snapshot')}</button>
      {dialog && <MicDialog choice={dialog} onCancel={() => setDialog(null)} onGo={(m, g, f) => void go(m, g, f)} />}
    </div>
  );
}
