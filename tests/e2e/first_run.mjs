// A new user's first presses of Listen, in headless Chromium against the real
// core and loopback stand-ins of the public receiver lists and receivers
// (receivers_fake.py): the first-run list filled from the directory, the
// waterfall in sight on a 1440 × 900 window, sound from the default receiver,
// and the sentence beside Listen for a receiver that closes with and without
// a reason, one that cannot be reached, a rig that does not answer and a
// missing dongle.
//
//   node tests/e2e/first_run.mjs ADDRESS ARTIFACTS_DIR PORTS_JSON CLOSED_PORT
//
// Prints "FIRST RUN OK" and exits 0, or "FIRST RUN FAILED: <why>" and the page log.

import { readFileSync } from 'node:fs';
import { check, core_only_page, open_program, run_browser_test, stage_clock, until } from './browser_common.mjs';

const [address, artifacts, portsFile, closedPort] = process.argv.slice(2);
if (!address || !artifacts || !portsFile || !closedPort) {
  console.error('usage: first_run.mjs ADDRESS ARTIFACTS_DIR PORTS_JSON CLOSED_PORT');
  process.exit(2);
}
const ports = JSON.parse(readFileSync(portsFile, 'utf8'));
const origin = new URL(address);
const WAIT = 30_000;
const logged = [];
const foreign = [];
const kiwi = (name) => `127.0.0.1:${ports.kiwi[name]}`;

const stage = stage_clock();

async function main(browser) {
  const { context, page } = await core_only_page(browser, origin, foreign, logged, { viewport: { width: 1440, height: 900 } });
  await open_program(page, address, WAIT);
  await page.locator('[data-tab="sdr"]').click();
  await page.locator('.sdr .radio').waitFor({ timeout: WAIT });
  // Every sentence the note beside Listen shows, in order: some stand only
  // until the recovery has moved on.
  await page.evaluate(() => {
    window.__notes = [];
    const take = () => {
      const n = document.querySelector('.rx-note')?.textContent ?? '';
      if (n && window.__notes.at(-1) !== n) window.__notes.push(n);
    };
    new MutationObserver(take).observe(document.body, { subtree: true, childList: true, characterData: true });
    take();
  });
  const notes = () => page.evaluate(() => window.__notes);
  const note = () => page.locator('.rx-note').textContent();
  const settings = () => page.evaluate(() => window.__quorin.store.getState().settings);

  // The first-run list comes from the directory: its receivers, no placeholder.
  const source = await until('the default receiver', async () => page.locator('input[name="rx-address"]').inputValue(), 90_000);
  check(source === kiwi('Kiwi Near'), `default source ${source}`);
  const s = await settings();
  const favs = JSON.parse(s.rx_fav_receivers || '[]');
  check(s.rx_favorites_init === '1', 'first-run mark not set');
  check(favs.map((e) => e.name).join() === 'OpenWebRX Hill,Kiwi Near,Kiwi Second,Kiwi QO-100', `favourite receivers: ${favs.map((e) => e.name)}`);
  check(favs.every((e) => /^http:\/\/127\.0\.0\.1:\d+\/?$/.test(e.url)), `favourite hosts: ${favs.map((e) => e.url)}`);
  check(!JSON.stringify(s).includes('example.net'), 'a placeholder host in the settings');
  check(JSON.parse(s.rx_favorites)[0]?.src?.url === `http://${kiwi('Kiwi Near')}`, `default favourite: ${s.rx_favorites}`);
  const early = await notes();
  check(early.every((n) => n === 'Loading the public receivers…'), `notes before the list: ${early}`);
  stage('first-run list');

  // Stopped: the picture shows its scale and says so, inside the window.
  const inside = async () => {
    for (const sel of ['.wf-block .spectrum', '.wf-block .waterfall']) {
      const b = await page.locator(sel).boundingBox();
      check(b && b.y >= 0 && b.y + b.height <= 900 && b.height > 60, `${sel} at ${JSON.stringify(b)}`);
    }
  };
  await inside();
  check((await page.locator('.wf-idle').textContent()) === 'Not listening', 'no "Not listening"');
  check((await page.locator('.wf-scale span').count()) > 3, 'no frequency scale while stopped');
  await page.screenshot({ path: `${artifacts}/first-run.png` });

  // The default receiver plays.
  await page.locator('.listen-btn').click();
  await until('receiving', async () => (await page.locator('.rx-state').textContent()) === 'receiving');
  await until('a waterfall line', () => page.evaluate(() => window.__kestrelon.radio.waterfall.lines > 0));
  await inside();
  await page.screenshot({ path: `${artifacts}/first-run-listening.png` });
  await page.locator('.stop-btn').click();
  await until('stopped', async () => (await page.locator('.listen-btn').count()) === 1);
  stage('listening');

  // Web receivers that fail: a sentence stands beside Listen (the library's words made one) and the state says failed.
  const listen_to = async (addr) => {
    await page.locator('input[name="rx-address"]').fill(addr);
    await page.locator('.listen-btn').click();
  };
  const says = async (addr, text) => {
    await listen_to(addr);
    await until(`"${text}"`, async () => (await notes()).includes(text));
    if ((await page.locator('.stop-btn').count()) === 1) await page.locator('.stop-btn').click();
    await until('stopped', async () => (await page.locator('.listen-btn').count()) === 1);
  };
  await says(kiwi('Kiwi Closer'), `KiwiSDR ${kiwi('Kiwi Closer')} closed the connection (1000 going away now)`);
  await says(kiwi('Kiwi Bare'), `KiwiSDR ${kiwi('Kiwi Bare')} closed the connection`);
  check(!(await notes()).some((n) => /Operation canceled|timed out/i.test(n)), `library texts: ${await notes()}`);
  await listen_to(`127.0.0.1:${closedPort}`);
  await until('the refusal', async () => (await notes()).includes(`KiwiSDR 127.0.0.1:${closedPort} does not accept the connection: check the address and the port`));
  await until('the failover', async () => (await page.locator('input[name="rx-address"]').inputValue()) !== `127.0.0.1:${closedPort}`);
  await until('running', async () => (await page.locator('.stop-btn').count()) === 1);
  await page.locator('.stop-btn').click();
  stage('web receivers');

  // A rig that does not answer: the rig session's failure, as the tab says it.
  await page.evaluate((p) => window.__quorin.store.getState().saveSettings({ rig_port: `tcp:127.0.0.1:${p}`, rig_protocol: 'kenwood' }), closedPort);
  await page.getByRole('button', { name: 'My radio', exact: true }).click();
  await until('the transceiver', async () => (await page.locator('select[name="own-kind"]').count()) === 1);
  check((await page.locator('select[name="own-kind"]').inputValue()) === 'rig', 'My radio did not take the configured transceiver');
  await page.locator('.listen-btn').click();
  const rigSays = await until('the rig failure', async () => {
    const st = await page.evaluate(() => window.__quorin.store.getState().rxStatus);
    const n = await note();
    return !st?.running && st?.message && n && (await page.locator('.rx-state').textContent()) === 'failed' ? [n, st.message] : null;
  });
  check(rigSays[0] === `127.0.0.1:${closedPort} does not accept the connection: check the address and the port`, `the rig failure: ${rigSays[0]}`);
  console.log(`NOTE the rig says: ${rigSays[0]} (the core: ${rigSays[1]})`);

  // No dongle: the note under the row says none was found (once: the field
  // beside the picker does not repeat it), Listen says why it failed.
  await page.locator('select[name="own-kind"]').selectOption('sdr');
  await until('the dongle look', async () => (await note()) === 'no SDR dongle found on USB');
  check(!(await page.locator('.source-group .src-field').textContent()).includes('no SDR dongle'), 'the dongle sentence is said twice');
  await page.locator('.listen-btn').click();
  await until('the dongle failure', async () => (await note()) === 'no SDR dongle found on USB');
  stage('own devices');
  await page.screenshot({ path: `${artifacts}/first-run-failed.png` });

  check(foreign.length === 0, `requests outside the core: ${foreign.join(' ')}`);
  await context.close();
}

run_browser_test('FIRST RUN', 240_000, main, () => logged.slice(-30));
