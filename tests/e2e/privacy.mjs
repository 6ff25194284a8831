// A fresh installation in headless Chromium against the real core and a
// loopback site (its requests are logged to SITE_LOG): nothing goes out
// before the user agrees, and turning sharing on is what starts it.
//
//   node tests/e2e/privacy.mjs ADDRESS ARTIFACTS_DIR SITE_LOG
//
// Prints "PRIVACY OK" and exits 0, or "PRIVACY FAILED: <why>" and the page log.
import { readFileSync } from 'node:fs';
import { check, log_page, run_browser_test, until as wait_until } from './browser_common.mjs';

const [address, artifacts, siteLog] = process.argv.slice(2);
if (!address || !artifacts || !siteLog) {
  console.error('usage: privacy.mjs ADDRESS ARTIFACTS_DIR SITE_LOG');
  process.exit(2);
}
const WAIT = 20_000;
const logged = [];
let at = 'start';

const site = () => readFileSync(siteLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
const paths = () => site().map((r) => `${r.method} ${r.path}`);
const invoke = (page, name, args) =>
  page.evaluate(([n, a]) => window.__kestrelon.invoke_command(n, a).then((v) => ({ ok: v }), (e) => ({ err: String(e) })), [name, args]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// What the site was asked is shown beside a wait that runs out.
const until = (what, cond) => wait_until(what, cond, WAIT).catch(() => check(false, `${what}: ${JSON.stringify(paths())}`));

async function main(browser) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'en-US' });
  const page = log_page(await context.newPage(), logged);
  await page.goto(address, { timeout: WAIT });

  at = 'setup';
  const wiz = page.locator('.modal.wiz');
  await wiz.waitFor({ timeout: WAIT });
  await wiz.locator('input[name=call]').fill('dl1abc');
  await wiz.locator('button[name=next]:not([disabled])').click({ timeout: WAIT });
  await wiz.locator('[data-step="2"]').waitFor();
  await wiz.locator('input[name=grid]').fill('jo62qm');
  await wiz.locator('button[name=next]').click();
  await wiz.locator('[data-step="3"]').waitFor();
  await wiz.getByRole('button', { name: 'Skip' }).click();
  await wiz.locator('[data-step="4"]').waitFor();
  const note = (await wiz.textContent()) ?? '';
  check(note.includes('Without it nothing is sent'), `the closing page does not say what is shared: ${note}`);
  check(!(await wiz.locator('input[name=agree]').isChecked()), 'the consent box starts ticked');
  await wiz.locator('button[name=start]').click();
  await wiz.waitFor({ state: 'detached' });

  at = 'declined';
  // Something for site sync and the cloud to carry, and time for every
  // first round: check-in (3 s), update check (20 s), cloud and sync (3 s, then 2 s and 5 s).
  const added = await invoke(page, 'add_qso', {
    qso: { qso_date: '20260101', time_on: '1200', call: 'DL2XYZ', band: '20m', mode: 'FT8' },
  });
  check(added.ok !== undefined, `add_qso: ${added.err}`);
  await sleep(26_000);
  check(site().length === 0, `the site was reached without consent: ${JSON.stringify(paths())}`);
  const settings = page.locator('.modal.settings');
  await page.locator('.settings-btn').click();
  await settings.locator('[data-section="general"]').click();
  const share = settings.locator('input[name=site_share]');
  check(!(await share.isChecked()), '"Share with the site" shows on');
  await settings.locator('[data-section="services"]').click();
  const spots = settings.locator('input[name=dx_share]');
  check(!(await spots.isChecked()) && (await spots.isDisabled()), '"Share my spots" is on while sharing is off');
  await settings.locator('[data-section="cloud"]').click();
  check(!(await settings.locator('input[name=cloud_on]').isChecked()), 'cloud copies show on');
  await page.screenshot({ path: `${artifacts}/privacy-declined.png` });

  at = 'turned on';
  await settings.locator('[data-section="general"]').click();
  await share.check();
  await settings.locator('[data-section="services"]').click();
  check((await spots.isChecked()) && !(await spots.isDisabled()), '"Share my spots" does not follow the site switch');
  await settings.locator('button[name=save]').click();
  await settings.waitFor({ state: 'detached' });
  await until('no registration after sharing was turned on', () => paths().includes('POST /api/v1/app/register'));
  await until('no update check after sharing was turned on', () => paths().some((p) => p.startsWith('GET /api/v1/app/update/')));
  await until('no check-in after the registration', () => paths().includes('POST /api/v1/app/ping'));
  // Automatic cloud copies stay off until their own switch is turned on.
  await sleep(8000);
  const cloud = paths().filter((p) => p.includes('/api/v1/cloud') || p.includes('/api/v1/backup'));
  check(cloud.length === 0, `cloud requests with copies off: ${JSON.stringify(cloud)}`);
  const s = (await invoke(page, 'get_settings', null)).ok;
  check(s.site_share === '1' && s.cloud_on === undefined, `stored: site_share ${s.site_share}, cloud_on ${s.cloud_on}`);
  check(s.site_token === '••••••••', `the site token reached the page: ${s.site_token}`);
  await context.close();
}

await run_browser_test('PRIVACY', WAIT, main, () => [`  at: ${at}`, ...logged.filter((l) => !l.startsWith('console.verbose')).map((l) => `  ${l}`)]);
