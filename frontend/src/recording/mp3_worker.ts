// The page's MP3 encoder thread: an hour of audio takes tens of seconds,
// which would otherwise freeze the waterfall and the sequencer's tick.
import { encode_mp3_any } from './mp3';

self.onmessage = async (ev: MessageEvent) => {
  const { id, samples, rate } = ev.data as { id: number; samples: Int16Array; rate: number };
  try {
    const bytes = await encode_mp3_any(samples, rate);
    (self as unknown as Worker).postMessage({ id, bytes }, [bytes.buffer]);
  } catch (e) {
    (self as unknown as Worker).postMessage({ id, error: e instanceof Error ? e.message : String(e) });
  }
};
