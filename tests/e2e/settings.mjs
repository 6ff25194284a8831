// The first-run setup and the settings dialog in headless Chromium against
// the real core and a loopback site (its requests are logged to SITE_LOG).
//
//   node tests/e2e/settings.mjs ADDRESS ARTIFACTS_DIR SITE_LOG DATA_DIR
//
// Prints "SETTINGS OK" and exits 0, or "SETTINGS FAILED: <why>" and the page log.
import { readFileSync } from 'node:fs';
import { check, log_page, run_browser_test } from './browser_common.mjs';

const [address, artifacts, siteLog, dataDir] = process.argv.slice(2);
if (!address || !artifacts || !siteLog || !dataDir) {
  console.error('usage: settings.mjs ADDRESS ARTIFACTS_DIR SITE_LOG DATA_DIR');
  process.exit(2);
}
const WAIT = 20_000;
const logged = [];
let at = 'start';

const site = () =>
  readFileSync(siteLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
// What sharing sends; update checks and their downloads go out whatever the consent.
const UPDATE = (r) => r.path.startsWith('/api/v1/app/update/') || r.path.startsWith('/files/');
const shared = () => site().filter((r) => !UPDATE(r));
const invoke = (page, name, args) =>
  page.evaluate(([n, a]) => window.__kestrelon.invoke_command(n, a).then((v) => ({ ok: v }), (e) => ({ err: String(e) })), [name, args]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function open(browser, options) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'en-US', ...options });
  const page = log_page(await context.newPage(), logged);
  await page.goto(address, { timeout: WAIT });
  return { context, page };
}

// Steps 1 to 3 of the setup; `grid` is typed, or taken from the position service when null.
async function through_setup(page, grid) {
  const wiz = page.locator('.modal.wiz');
  await wiz.waitFor({ timeout: WAIT });
  await wiz.locator('input[name=call]').fill('dl1abc');
  await wiz.locator('button[name=next]:not([disabled])').click({ timeout: WAIT });
  await wiz.locator('[data-step="2"]').waitFor();
  await wiz.locator('button[name=gps]').click();
  if (grid) {
    await wiz.locator('.loc-error').waitFor({ timeout: WAIT });
    const text = (await wiz.locator('.loc-error').textContent()) ?? '';
    check(text.startsWith('Could not locate: '), `location failure text: ${text}`);
    await wiz.locator('input[name=grid]').fill(grid);
  } else {
    const until = Date.now() + WAIT;
    while (Date.now() < until && (await wiz.locator('input[name=grid]').inputValue()) !== 'JO62QM' && !(await wiz.locator('.loc-error').count())) await sleep(100);
    const err = await wiz.locator('.loc-error').count() ? await wiz.locator('.loc-error').textContent() : '';
    check(!err, `the position service failed: ${err}`);
    check((await wiz.locator('input[name=grid]').inputValue()) === 'JO62QM', 'the position did not fill the locator');
  }
  await wiz.locator('button[name=next]').click();
  await wiz.locator('[data-step="3"]').waitFor();
  await wiz.getByRole('button', { name: 'Skip' }).click();
  await wiz.locator('[data-step="4"]').waitFor();
  return wiz;
}

async function main(browser) {
  // A fresh data folder, no position permission, consent not given.
  let { context, page } = await open(browser, {});
  let wiz = await through_setup(page, 'jo62qm');
  check(shared().length === 0, `the site was reached before Start: ${JSON.stringify(shared())}`);
  check(!(await wiz.locator('input[name=agree]').isChecked()), 'the consent box starts ticked');
  await wiz.locator('button[name=start]').click();
  await page.locator('.modal.wiz').waitFor({ state: 'detached' });
  await sleep(2500);
  check(shared().length === 0, `the site was reached after an unticked Start: ${JSON.stringify(shared())}`);
  let s = (await invoke(page, 'get_settings', null)).ok;
  check(s.setup_done === '1' && s.site_share === '0' && s.my_grid === 'JO62QM' && s.my_call === 'DL1ABC',
    `stored after an unticked Start: ${JSON.stringify(s)}`);
  await context.close();

  at = 'consent given';
  // Again with the position granted and consent given.
  ({ context, page } = await open(browser, { geolocation: { latitude: 52.52, longitude: 13.4 }, permissions: ['geolocation'] }));
  // Automatic update offers would cover the page; the manual check below still offers.
  await invoke(page, 'save_settings', {
    settings: { setup_done: '0', my_call: '', my_grid: '', auto_update: '0', update_snooze_until: '99999999999999' },
  });
  await page.goto('about:blank');
  await page.goto(address, { timeout: WAIT });
  wiz = await through_setup(page, null);
  await wiz.locator('input[name=agree]').check();
  await wiz.locator('button[name=start]').click();
  await page.locator('.modal.wiz').waitFor({ state: 'detached' });
  const until = Date.now() + WAIT;
  while (Date.now() < until && !site().some((r) => r.path === '/api/v1/app/ping')) await sleep(200);
  const reg = site().find((r) => r.path === '/api/v1/app/register');
  const ping = site().find((r) => r.path === '/api/v1/app/ping');
  check(reg && JSON.parse(reg.body).callsign === 'DL1ABC', `no registration: ${JSON.stringify(site())}`);
  check(ping && ping.t - reg.t >= 0.8, `no ping about 1 s after the registration: ${JSON.stringify(site())}`);
  s = (await invoke(page, 'get_settings', null)).ok;
  check(s.site_token === '••••••••', 'the token was not stored, or reached the page');

  at = 'settings save';
  // A key written elsewhere while the dialog is open survives its Save.
  await invoke(page, 'save_settings', { settings: { qrz_user: 'dl1abc', qrz_pass: 'e2e-secret-pw' } });
  await page.goto('about:blank');
  await page.goto(address, { timeout: WAIT });
  await page.locator('.settings-btn').click();
  const dlg = page.locator('.modal.settings');
  await dlg.locator('input[name=my_name]').fill('Erik');
  await invoke(page, 'save_settings', { settings: { map_layer: 'e2e-layer' } });
  await dlg.locator('button[name=save]').click();
  await dlg.waitFor({ state: 'detached' });
  s = (await invoke(page, 'get_settings', null)).ok;
  check(s.map_layer === 'e2e-layer' && s.my_name === 'Erik', `after Save: map_layer ${s.map_layer}, my_name ${s.my_name}`);

  at = 'secrets';
  // Stored secrets stay in the core: not in the page, not in the store hook.
  await page.locator('.settings-btn').click();
  await dlg.locator('[data-section="services"]').click();
  check((await dlg.locator('input[name=qrz_pass]').getAttribute('placeholder')) === 'saved', 'the stored password is not marked');
  check((await dlg.locator('input[name=qrz_pass]').inputValue()) === '', 'the password field is not empty');
  const html = await page.evaluate(() => document.documentElement.outerHTML);
  const state = await page.evaluate(() => JSON.stringify(window.__quorin.store.getState().settings));
  check(!html.includes('e2e-secret-pw') && !state.includes('e2e-secret-pw'), 'a stored secret reached the page');
  await dlg.locator('input[name=qrz_user]').fill('dl1abd');
  await dlg.locator('button[name=save]').click();
  await dlg.waitFor({ state: 'detached' });
  await page.screenshot({ path: `${artifacts}/settings.png` });

  at = 'update';
  // A manual update check offers the release; Update now fetches and checks it.
  await page.locator('.settings-btn').click();
  await dlg.locator('[data-section="general"]').click();
  await dlg.locator('button[name="check-update"]').click();
  const offer = page.locator('.modal.update');
  await offer.waitFor({ timeout: WAIT });
  check(/99\.0\.0/.test((await offer.locator('.modal-title').textContent()) ?? ''), 'the offer does not name 99.0.0');
  check((await offer.locator('.update-notes').textContent()) === 'Faster decoding\nNew maps', 'the notes are not shown');
  await offer.getByRole('button', { name: 'Update now' }).click();
  await page.locator('.modal.update .update-path').waitFor({ timeout: WAIT });
  const text = (await page.locator('.update-path').textContent()) ?? '';
  const want = `Version 99.0.0 is downloaded and checked: ${dataDir}/updates/kestrelon-99.0.0.tar.gz`;
  check(text === want, `after Update now: "${text}", wanted "${want}"`);
  check((await invoke(page, 'get_settings', null)).ok, 'the core stopped answering after the update');
  await context.close();
}

await run_browser_test('SETTINGS', WAIT, main, () => [`  at: ${at}`, ...logged.filter((l) => !l.startsWith('console.verbose')).map((l) => `  ${l}`)]);
