// Drives the Radio tab in headless Chromium against the real core: Listen
// puts rx_start on the wire, a signal sent as "rx:wf" shows bright in the
// waterfall where it is, a click on the waterfall tunes there, a 1 kHz tone
// sent as "rx:audio" reaches the page's audio output, and volume 0 mutes the
// core's playback. Events are raised through the page's own emit_event, so
// they reach its listeners as the core's events do.
//
//   node tests/e2e/radio.mjs ADDRESS ARTIFACTS_DIR RIGCTLD_HOST:PORT TONE_WAV
//
// Prints "RADIO OK" and exits 0, or "RADIO FAILED: <why>" and the page log.

import { execFileSync } from 'node:child_process';
import { check, core_only_page, open_program, run_browser_test, stage_clock, until } from './browser_common.mjs';

const [address, artifacts, rigHost, toneWav] = process.argv.slice(2);
if (!address || !artifacts || !rigHost || !toneWav) {
  console.error('usage: radio.mjs ADDRESS ARTIFACTS_DIR RIGCTLD_HOST:PORT TONE_WAV');
  process.exit(2);
}
const origin = new URL(address);
const WAIT = 30_000;

const logged = [];
const foreign = [];
const sent = [];

// The page's calls of one command, as they went to the core.
const calls = (name) => sent.filter((m) => m.cmd === name || m.name === name || m.command === name);

const stage = stage_clock();

async function main(browser) {
  // The page's calls are kept as they go to the core.
  const { page } = await core_only_page(browser, origin, foreign, logged, {
    socket: (ws, server) => ws.onMessage((m) => {
      try {
        sent.push(JSON.parse(String(m)));
      } catch {
        // Not a call.
      }
      server.send(m);
    }),
  });
  await open_program(page, address, WAIT);
  await page.locator('[data-tab="sdr"]').click();
  await page.locator('.sdr .radio').waitFor({ timeout: WAIT });
  const frame0 = sent.length;

  // A web receiver on a closed port: Listen sends rx_start with its host and port.
  await page.locator('input[name="rx-address"]').fill('127.0.0.1:9');
  await page.locator('.listen-btn').click();
  const start = await until('rx_start', () => sent.slice(frame0).find((m) => JSON.stringify(m).includes('"rx_start"')));
  const params = JSON.stringify(start);
  check(params.includes('"host":"127.0.0.1"') && params.includes('"port":9'), `rx_start: ${params}`);

  stage('listen');
  // The receiver "runs": status and a line with a strong signal in columns 600 to 639 of 1024.
  // The failed start must be over first: the core's own status would undo ours.
  await page.locator('.listen-btn:not([disabled])').waitFor({ timeout: WAIT });
  const emit = (ev, payload) => page.evaluate(([e, p]) => window.__kestrelon.emit_event(e, p), [ev, payload]);
  const running = { running: true, message: 'receiving', source: 'kiwi', freq_khz: 14074, mode: 'usb', smeter_db: -70, max_freq_khz: 30000, ranges_khz: [] };
  await until('Stop', async () => {
    if (await page.locator('.stop-btn').count()) return true;
    await emit('rx:status', running);
    return false;
  });
  const bins = Buffer.from(Uint8Array.from({ length: 1024 }, (_, i) => (i >= 600 && i < 640 ? 215 : i % 7 === 0 ? 160 : 150))).toString('base64');
  for (let i = 0; i < 6; i++) await emit('rx:wf', { bins, zoom: 10, cf_khz: 14074, span_khz: 12 });
  const row = await until('a drawn row', () => page.evaluate(() => {
    const c = document.querySelector('canvas.waterfall');
    const d = c.getContext('2d').getImageData(0, 0, 1024, 1).data;
    const lum = (x) => d[x * 4] + d[x * 4 + 1] + d[x * 4 + 2];
    return lum(620) > 0 ? { sig: lum(620), noise: lum(300), alpha: d[620 * 4 + 3] } : null;
  }));
  check(row.sig > 600 && row.noise < 250 && row.alpha === 255, `waterfall row: ${JSON.stringify(row)}`);

  stage('waterfall');
  // In USB a click at three quarters of the width tunes 14077 kHz while running.
  await page.locator('.mode-card button[data-mode="USB"]').click();
  const box = await page.locator('canvas.waterfall').boundingBox();
  const before = sent.length;
  await page.mouse.click(box.x + box.width * 0.75, box.y + 40);
  const tune = await until('tune', () => sent.slice(before).find((m) => JSON.stringify(m).includes('"cmd":"tune"')));
  check(/"freq_khz":14077(\.0+)?[,}]/.test(JSON.stringify(tune)), `tune: ${JSON.stringify(tune)}`);

  stage('click');
  // The page's audio: an analyser beside the node that feeds the output hears the tone.
  await page.evaluate(() => {
    const p = window.__kestrelon.radio.player;
    window.__an = p.ctx.createAnalyser();
    window.__an.fftSize = 4096;
    p.gain.connect(window.__an);
  });
  await page.evaluate(async () => {
    const rate = 12000;
    const n = 1200;
    for (let b = 0; b < 15; b++) {
      const pcm = new Uint8Array(n * 2);
      for (let i = 0; i < n; i++) {
        const v = Math.round(12000 * Math.sin((2 * Math.PI * 1000 * (b * n + i)) / rate));
        pcm[2 * i] = v & 255;
        pcm[2 * i + 1] = (v >> 8) & 255;
      }
      let bin = '';
      for (const x of pcm) bin += String.fromCharCode(x);
      await window.__kestrelon.emit_event('rx:audio', { rate, pcm: btoa(bin) });
      await new Promise((r) => setTimeout(r, 100));
    }
  });
  const heard = await until('the tone', () => page.evaluate(() => {
    const an = window.__an;
    const f = new Float32Array(an.frequencyBinCount);
    an.getFloatFrequencyData(f);
    let best = 0;
    for (let i = 1; i < f.length; i++) if (f[i] > f[best]) best = i;
    const hz = (best * an.context.sampleRate) / an.fftSize;
    return f[best] > -60 && Math.abs(hz - 1000) < 30 ? { hz, db: f[best], state: an.context.state } : null;
  }), 10_000);
  check(heard.state === 'running', `context ${heard.state}`);

  stage('tone');
  // Volume 0 counts as muted for the core's playback.
  const mark = sent.length;
  await page.evaluate(() => {
    const el = document.querySelector('input[name="rx-volume"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, '0');
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await until('audio_set muted', () => sent.slice(mark).find((m) => /"audio_set"/.test(JSON.stringify(m)) && /"muted":true/.test(JSON.stringify(m))));

  stage('mute');
  // The real program with a real source: rigctld's dummy rig and a tone file as its sound.
  await emit('rx:status', { running: false });
  await page.locator('.listen-btn').waitFor({ timeout: WAIT });
  await page.evaluate(([host, wav]) => window.__kestrelon.store.getState().saveSettings({
    rig_protocol: 'rigctld', rig_host: host, rig_port: '', rig_audio_in: `file:${wav}`, rig_audio_out: 'file:/dev/null',
  }), [rigHost, toneWav]);
  await page.locator('.src-buttons button').nth(1).click();
  await page.locator('.source-group[data-kind="mine"]').waitFor({ timeout: WAIT });
  await page.locator('.listen-btn').click();
  await page.locator('.stop-btn').waitFor({ timeout: WAIT });
  await page.locator('.source-group .lamp.on').waitFor({ timeout: WAIT });
  stage('rig running');
  // The dummy rig sits at 145 MHz: the tab follows its dial.
  await page.waitForFunction(() => document.querySelector('.dial')?.textContent === '145.000.000', null, { timeout: WAIT });
  stage('dial followed');
  // Turned by hand (another program): the tab follows.
  execFileSync('rigctl', ['-m', '2', '-r', rigHost, 'F', '7076000', 'M', 'USB', '2400'], { timeout: 15_000 });
  stage('rig turned');
  await page.waitForFunction(() => document.querySelector('.dial')?.textContent === '7.076.000', null, { timeout: WAIT });
  stage('followed');
  await page.locator('.stop-btn').click();
  await until('rx_stop', () => sent.find((m) => m.cmd === 'rx_stop'));
  stage('stopped');
  await page.screenshot({ path: `${artifacts}/radio-tab.png` });

  const csp = logged.filter((l) => /Content Security Policy/i.test(l));
  check(csp.length === 0, `content-security violations: ${csp.join('; ')}`);
  check(foreign.length === 0, `requests left the machine: ${foreign.join(', ')}`);
  stage('end');
  console.log(`MEASURE tone heard at ${heard.hz.toFixed(0)} Hz, ${heard.db.toFixed(1)} dB`);
}

await run_browser_test('RADIO', WAIT * 3, main, () => [
  ...(foreign.length ? [`foreign requests: ${foreign.join(', ')}`] : []),
  ...logged.map((l) => `  ${l}`),
]);
