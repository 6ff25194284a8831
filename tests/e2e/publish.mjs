// Publishes a recorded signal from the Radio tab in headless Chromium against
// the real core and a loopback site: the upload carries the bearer token
// from the forced registration and the description header, the picture
// follows under the answered id, and the receiver starts again after Close.
// A second, short recording is answered with id 0: no picture, still done;
// its copy is saved to disk.
//
//   node tests/e2e/publish.mjs ADDRESS ARTIFACTS_DIR RIGCTLD_HOST:PORT TONE_WAV SITE_LOG
//
// Prints "PUBLISH OK" and exits 0, or "PUBLISH FAILED: <why>" and the page log.

import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { check, core_only_page, open_program, run_browser_test, stage_clock } from './browser_common.mjs';

const [address, artifacts, rigHost, toneWav, siteLog] = process.argv.slice(2);
if (!address || !artifacts || !rigHost || !toneWav || !siteLog) {
  console.error('usage: publish.mjs ADDRESS ARTIFACTS_DIR RIGCTLD_HOST:PORT TONE_WAV SITE_LOG');
  process.exit(2);
}
const origin = new URL(address);
const WAIT = 30_000;
const logged = [];
const foreign = [];

let step = 'start';
const stage = stage_clock((what) => (step = what));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const uploads = () => readFileSync(siteLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
  .filter((e) => e.path.startsWith('/api/v1/recordings'));

const META_KEYS = ['title', 'description', 'freq_khz', 'mode', 'started_at', 'duration_s', 'receiver', 'station',
  'station_ru', 'question', 'sha256', 'peaks', 'lang'];

function probe(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,sample_rate:format=duration',
    '-of', 'json', file], { timeout: 15_000 });
  const j = JSON.parse(String(out));
  return { codec: j.streams?.[0]?.codec_name, rate: Number(j.streams?.[0]?.sample_rate), seconds: Number(j.format?.duration) };
}

async function main(browser) {
  const { page } = await core_only_page(browser, origin, foreign, logged);
  await open_program(page, address, WAIT);
  // Sharing on, a call sign, no token yet: publishing registers first.
  await page.evaluate(([host, wav]) => window.__kestrelon.store.getState().saveSettings({
    language: 'en', my_call: 'DL1ABC', site_share: '1', rig_protocol: 'rigctld', rig_host: host, rig_port: '',
    rig_audio_in: `file:${wav}`, rig_audio_out: 'file:/dev/null',
  }), [rigHost, toneWav]);
  await page.locator('[data-tab="sdr"]').click();
  await page.locator('.src-buttons button').nth(1).click();
  await page.locator('.source-group[data-kind="mine"]').waitFor({ timeout: WAIT });
  await page.locator('.listen-btn').click();
  await page.locator('.stop-btn').waitFor({ timeout: WAIT });
  stage('receiver running');
  // The dummy rig sits at 145 MHz FM: the tab follows it, which starts the session again.
  await page.waitForFunction(() => {
    const s = window.__kestrelon.store.getState().rxStatus;
    return document.querySelector('.dial')?.textContent === '145.000.000' && s?.running && Number(s.freq_khz) === 145000
      && s.message === 'receiving';
  }, null, { timeout: WAIT, polling: 200 });
  stage('dial followed');

  const dialog = page.locator('.share-dialog');
  const mainButton = dialog.locator('.modal-footer button.primary');
  const empty = page.locator('.toast', { hasText: 'The recording is empty' });
  // A receiver just started again may not have sent sound yet: an empty
  // recording is said so and tried once more.
  const record = async (ms) => {
    for (let attempt = 1; ; attempt++) {
      // The rig's sound starts a while after its session on a loaded machine.
      step = `waiting for sound (${attempt})`;
      await page.waitForFunction(async () => {
        const s = await window.__kestrelon.invoke_command('audio_stats').catch(() => null);
        return (s?.queued_ms ?? 0) > 0;
      }, null, { timeout: WAIT, polling: 200 });
      step = `publish button pressed (${attempt})`;
      await page.locator('button.publish').click();
      await page.locator('button.publish.on').waitFor({ timeout: WAIT });
      step = `recording (${attempt})`;
      await sleep(ms);
      await page.locator('button.publish').click();
      await Promise.race([dialog.waitFor({ timeout: WAIT }), empty.waitFor({ timeout: WAIT })]);
      if (await dialog.count()) return;
      check(attempt < 3, 'three empty recordings');
      await empty.waitFor({ state: 'detached', timeout: WAIT });
    }
  };

  await record(6000);
  stage('recorded');
  // The receiver is stopped while the dialog is open.
  await page.locator('.listen-btn').waitFor({ timeout: WAIT });
  check(await dialog.locator('.share-shot').count() === 1, 'no waterfall picture in the dialog');
  await page.screenshot({ path: `${artifacts}/publish-dialog.png` });
  await dialog.locator('.share-agree input').check();
  await mainButton.click();
  await dialog.locator('.ok').waitFor({ timeout: 60_000 });
  stage('published');

  const [audio, image, ...more] = uploads();
  check(audio && image && more.length === 0, `uploads: ${JSON.stringify(uploads().map((u) => u.path))}`);
  check(audio.path === '/api/v1/recordings' && audio.content_type === 'audio/mpeg', `audio upload: ${audio.path} ${audio.content_type}`);
  check(audio.authorization === 'Bearer e2e-token', `authorization: ${audio.authorization}`);
  const meta = JSON.parse(Buffer.from(audio.meta, 'base64').toString('utf8'));
  check(JSON.stringify(Object.keys(meta)) === JSON.stringify(META_KEYS), `meta fields: ${Object.keys(meta)}`);
  check(meta.sha256 === audio.sha256, `sha256 ${meta.sha256} of a body that hashes to ${audio.sha256}`);
  check(Array.isArray(meta.peaks) && meta.peaks.length === 400 && Math.max(...meta.peaks) > 0.2, `peaks: ${meta.peaks?.length}`);
  // On a loaded machine the receive chain lags and catches up, so a 6 s press
  // holds less or more than 6 s (see the MEASURE line); what is sent must
  // agree with the MP3.
  check(meta.duration_s >= 1, `duration_s ${meta.duration_s}`);
  check(meta.mode && meta.freq_khz > 0 && meta.receiver && meta.lang === 'en' && meta.question === false, `meta: ${JSON.stringify({ ...meta, peaks: 0 })}`);
  const mp3 = probe(audio.file);
  check(mp3.codec === 'mp3' && Math.abs(mp3.seconds - meta.duration_s) < 1.2, `uploaded audio: ${JSON.stringify(mp3)}`);
  check(image.path === '/api/v1/recordings/17/image' && image.content_type === 'image/png', `picture upload: ${image.path} ${image.content_type}`);
  check(image.authorization === 'Bearer e2e-token' && image.meta === '', 'picture upload headers');
  check(readFileSync(image.file).subarray(0, 4).toString('latin1') === '\x89PNG', 'the picture is no PNG');
  check(await dialog.locator('a.ext').textContent() === 'https://site.example/r/17', 'no link to the published page');

  await mainButton.click();
  await dialog.waitFor({ state: 'detached', timeout: WAIT });
  await page.locator('.stop-btn').waitFor({ timeout: WAIT });
  stage('receiver again');

  // A short one: agreed already, a copy saved, then published under id 0.
  await record(2000);
  check(await dialog.locator('.share-agree input').isChecked(), 'the agreement was not kept');
  await dialog.locator('button.ghost').click();
  await page.locator('.toast', { hasText: 'Copy saved' }).waitFor({ timeout: WAIT });
  await mainButton.click();
  await dialog.locator('.ok').waitFor({ timeout: 60_000 });
  const after = uploads();
  check(after.length === 3 && after[2].path === '/api/v1/recordings', `uploads after id 0: ${JSON.stringify(after.map((u) => u.path))}`);
  check(await dialog.locator('a.ext').count() === 1, 'no link after id 0');
  await mainButton.click();
  await page.locator('.stop-btn').waitFor({ timeout: WAIT });
  await page.locator('.stop-btn').click();
  await page.locator('.listen-btn').waitFor({ timeout: WAIT });

  const csp = logged.filter((l) => /Content Security Policy/i.test(l));
  check(csp.length === 0, `content-security violations: ${csp.join('; ')}`);
  check(foreign.length === 0, `requests left the machine: ${foreign.join(', ')}`);
  stage('end');
  console.log(`MEASURE published ${meta.duration_s} s of a 6 s press as ${audio.size} bytes of MP3, picture ${image.size} bytes`);
}

await run_browser_test('PUBLISH', WAIT * 5, main, () => [
  `after: ${step}`,
  ...(foreign.length ? [`foreign requests: ${foreign.join(', ')}`] : []),
  ...logged.map((l) => `  ${l}`),
]);
