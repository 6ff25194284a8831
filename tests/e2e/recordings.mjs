// The Record button in headless Chromium against the real core: the dummy
// rig of rigctld runs with a tone file as its sound, Record runs for 5 s,
// and the page's path prompt is answered with OUT_MP3.
//
//   node tests/e2e/recordings.mjs ADDRESS RIGCTLD_HOST:PORT TONE_WAV OUT_MP3
//
// Prints "RECORDINGS OK" and exits 0, or "RECORDINGS FAILED: <why>" and the page log.

import { existsSync } from 'node:fs';
import { check, core_only_page, open_program, run_browser_test, stage_clock } from './browser_common.mjs';

const [address, rigHost, toneWav, outMp3] = process.argv.slice(2);
if (!address || !rigHost || !toneWav || !outMp3) {
  console.error('usage: recordings.mjs ADDRESS RIGCTLD_HOST:PORT TONE_WAV OUT_MP3');
  process.exit(2);
}
const origin = new URL(address);
const WAIT = 30_000;
const logged = [];
const foreign = [];
const stage = stage_clock();

async function main(browser) {
  const { page } = await core_only_page(browser, origin, foreign, logged);
  const prompts = [];
  page.on('dialog', (d) => {
    prompts.push(d.defaultValue());
    void d.accept(outMp3);
  });
  await open_program(page, address, WAIT);
  await page.locator('[data-tab="sdr"]').click();
  await page.locator('.sdr .radio').waitFor({ timeout: WAIT });

  await page.evaluate(([host, wav]) => window.__kestrelon.store.getState().saveSettings({
    rig_protocol: 'rigctld', rig_host: host, rig_port: '', rig_audio_in: `file:${wav}`, rig_audio_out: 'file:/dev/null',
  }), [rigHost, toneWav]);
  await page.locator('.src-buttons button').nth(1).click();
  await page.locator('.source-group[data-kind="mine"]').waitFor({ timeout: WAIT });
  const record = page.locator('.rxc-actions button.rec').first();
  check(await record.isDisabled(), 'Record is enabled while the receiver is stopped');
  await page.locator('.listen-btn').click();
  await page.locator('.stop-btn').waitFor({ timeout: WAIT });
  stage('rig running');
  // The tab follows the dummy rig's dial to 145 MHz, which retunes the chain: sound counts after that.
  await page.waitForFunction(() => document.querySelector('.dial')?.textContent === '145.000.000', null, { timeout: WAIT });
  stage('dial followed');
  // Sound must reach the playback before the recording starts (the rig's
  // sound starts a while after its session on a loaded machine).
  // Two looks a second apart, so that a first burst alone does not count.
  const queued = () => page.evaluate(() => window.__kestrelon.invoke_command('audio_stats').then((s) => s.queued_ms, () => 0));
  const soundBy = Date.now() + WAIT * 2;
  for (let ok = 0; ok < 2; ) {
    check(Date.now() < soundBy, 'no sound reached the playback');
    ok = (await queued()) > 0 ? ok + 1 : 0;
    await page.waitForTimeout(ok ? 1000 : 200);
  }
  stage('sound');

  await record.click();
  const clicked = Date.now();
  await page.waitForFunction(() => /^● 0:0[1-9]$/.test(document.querySelector('.rxc-actions button.rec')?.textContent ?? ''), null, { timeout: WAIT });
  stage('recording');
  // 5 s by the clock; what the playback got meanwhile goes to the record for when this fails.
  while (Date.now() - clicked < 4600) {
    const st = await page.evaluate(() => window.__kestrelon.invoke_command('audio_stats').catch((e) => String(e)));
    console.log(`NOTE playback at ${((Date.now() - clicked) / 1000).toFixed(1)} s: ${JSON.stringify(st)}`);
    await page.waitForTimeout(Math.min(1000, Math.max(0, 4600 - (Date.now() - clicked))));
  }
  await page.waitForTimeout(Math.max(0, 5000 - (Date.now() - clicked)));
  await record.click();
  const toast = await page.waitForFunction(() => {
    const t = window.__kestrelon.store.getState().toast ?? '';
    return /^Recorded \d+ s$|Nothing recorded|failed/.test(t) ? t : null;
  }, null, { timeout: WAIT });
  const text = await toast.jsonValue();
  stage(`stopped: ${text}`);
  check(/^Recorded [4-6] s$/.test(text), `toast: ${text}`);
  check(prompts.length === 1 && /kestrelon_145\.000MHz_\w*_\d{4}-\d\d-\d\d-\d\d-\d\dUTC\.mp3$/.test(prompts[0]), `prompt: ${prompts.join(' | ')}`);
  check(existsSync(outMp3), 'no file saved');
  await page.locator('.stop-btn').click();
  await page.locator('.listen-btn').waitFor({ timeout: WAIT });
  check(foreign.length === 0, `requests left the machine: ${foreign.join(', ')}`);
}

await run_browser_test('RECORDINGS', WAIT * 4, main, () => [
  ...(foreign.length ? [`foreign requests: ${foreign.join(', ')}`] : []),
  ...logged.map((l) => `  ${l}`),
]);
