// Page-wide checks in headless Chromium against the real core, which this
// script starts (and starts again) itself: offline states as sentences, error
// texts in both languages, reconnecting after a restart by a new address in
// the old tab, check boxes beside their labels, and no English left on the
// Russian page.
//
//   node tests/e2e/page.mjs KESTRELON SOURCE_DIR ARTIFACTS_DIR
//
// Prints "PAGE OK" and exits 0, or "PAGE FAILED: <why>" and the page log.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { check, core_only_page, run_browser_test } from './browser_common.mjs';

const [kestrelon, src, artifacts] = process.argv.slice(2);
if (!kestrelon || !src || !artifacts) {
  console.error('usage: page.mjs KESTRELON SOURCE_DIR ARTIFACTS_DIR');
  process.exit(2);
}
const WAIT = 30_000;
const logged = [];
const foreign = [];
let core = null;

// The program without a window; answers its page address.
function start_core() {
  return new Promise((resolve, reject) => {
    const p = spawn(kestrelon, ['--serve'], { stdio: ['ignore', 'pipe', 'ignore'] });
    core = p;
    let out = '';
    p.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^Kestrelon page: (\S+)$/m);
      if (m) resolve(m[1]);
    });
    p.on('exit', (code) => reject(new Error(`the program ended (${code}) before its address: ${out}`)));
  });
}
function stop_core() {
  const p = core;
  core = null;
  if (!p || p.exitCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    p.once('exit', () => resolve());
    p.kill('SIGTERM');
  });
}
process.on('exit', () => core?.kill('SIGKILL'));

// "group.key" -> text of a translation file, and of the Satellites tab's own table.
function table(file) {
  const out = new Map();
  let group = '';
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const g = line.match(/^ {2}(\w+): \{$/);
    if (g) group = g[1];
    const k = line.match(/^ {4}(\w+): '((?:[^'\\]|\\.)*)',$/);
    if (k) out.set(`${group}.${k[1]}`, k[2].replace(/\\'/g, "'"));
  }
  return out;
}
function sat_tables() {
  const text = readFileSync(`${src}/frontend/src/sats/texts.ts`, 'utf8');
  const [en, ru] = text.split('const ru');
  const pairs = (part) => new Map([...part.matchAll(/(\w+): '((?:[^'\\]|\\.)*)'/g)].map((m) => [`sats.${m[1]}`, m[2]]));
  return [pairs(en), pairs(ru)];
}

// English texts meant to be translated: those whose Russian differs. Names
// and units the tables keep alike are left out by that.
function english_only() {
  const en = table(`${src}/frontend/src/i18n/en.ts`);
  const ru = table(`${src}/frontend/src/i18n/ru.ts`);
  const [sen, sru] = sat_tables();
  const out = new Set();
  for (const [a, b] of [[en, ru], [sen, sru]])
    for (const [k, v] of a) if (v !== b.get(k) && !v.includes('{{') && /[a-z]{3}/.test(v)) out.add(v.trim());
  return out;
}

// Every text the page shows: text nodes, and placeholders and titles of what is visible.
const shown_texts = (page) => page.evaluate(() => {
  const seen = new Set();
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const el = n.parentElement;
    if (!el || !el.checkVisibility?.() || el.closest('script,style,.maplibregl-ctrl')) continue;
    const t = n.textContent.trim();
    if (t) seen.add(t);
  }
  for (const el of document.querySelectorAll('[placeholder],[title],[aria-label]')) {
    if (!el.checkVisibility?.()) continue;
    for (const a of ['placeholder', 'title', 'aria-label']) if (el.getAttribute(a)) seen.add(el.getAttribute(a).trim());
  }
  return [...seen];
});

const store = (page, js, arg) => page.evaluate(js, arg);
const set_language = async (page, lang) => {
  await store(page, (l) => window.__quorin.store.getState().saveSettings({ language: l }), lang);
  await page.waitForFunction((l) => document.documentElement.lang === l, lang, { timeout: WAIT });
};
const toast = async (page) => {
  await page.locator('.toast').waitFor({ timeout: WAIT });
  return (await page.locator('.toast').textContent()).trim();
};

// Each labelled box must start its label within a few pixels, on the same line.
async function boxes_beside_labels(page, where) {
  const bad = await page.evaluate(() => {
    const out = [];
    for (const input of document.querySelectorAll('label input[type=checkbox], label input[type=radio]')) {
      const label = input.closest('label');
      if (!label.checkVisibility() || input.closest('label.switch')) continue;
      const text = [...label.childNodes].find((n) => n !== input && (n.textContent ?? '').trim());
      if (!text) continue;
      const box = input.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(text);
      const words = range.getBoundingClientRect();
      const gap = words.left - box.right;
      const drop = Math.abs((words.top + words.bottom) / 2 - (box.top + box.bottom) / 2);
      if (gap < 0 || gap > 12 || drop > 8) out.push(`${input.name || label.textContent.trim()}: gap ${gap.toFixed(0)} px, off ${drop.toFixed(0)} px`);
    }
    return out;
  });
  check(bad.length === 0, `${where}: boxes away from their labels: ${bad.join('; ')}`);
}

async function main(browser) {
  let address = await start_core();
  const { context, page } = await core_only_page(browser, new URL(address), foreign, logged);
  // The page's outside hosts (the forecast pages) are offline here: refused, not counted.
  await context.route(/^https:\/\/(prop\.kc2g\.com|www\.dxmaps\.com|www\.hamqsl\.com)\//, (r) => r.abort('internetdisconnected'));
  await page.goto(address, { timeout: WAIT });
  await page.locator('.modal.wiz').waitFor({ timeout: WAIT });

  // Setup: the header on one line, the closing page's box beside its label,
  // a refused position read as a sentence in both languages.
  for (const lang of ['en', 'ru']) {
    await set_language(page, lang);
    const head = await page.locator('.wiz-head .modal-title').evaluate((el) => el.getClientRects().length === 1 && el.getBoundingClientRect().height < 30);
    check(head, `${lang}: the setup title wraps`);
  }
  await store(page, () => window.__kestrelon.invoke_command('save_settings', { settings: { my_call: 'OK1PGE' } }));
  await page.fill('.wiz-step input', 'OK1PGE');
  await page.locator('.wiz button[name=next]:not([disabled])').click();
  await page.locator('.wiz-step[data-step="2"]').waitFor({ timeout: WAIT });
  const step2 = await page.locator('.wiz-step[data-step="2"]').textContent();
  check(!/Не удалось определить страну/.test(step2), `step 2 with an empty field: ${step2}`);
  for (const [lang, says] of [['ru', 'Компьютер не разрешает странице узнать положение'], ['en', 'The computer does not let the page know its position']]) {
    await set_language(page, lang);
    await page.locator('.wiz button[name=gps]').click();
    await page.locator('.loc-error').waitFor({ timeout: WAIT });
    const text = await page.locator('.loc-error').textContent();
    check(text.includes(says) && !/User denied/i.test(text), `${lang}: a refused position reads ${text}`);
  }
  // Pick on the map: the program's own map, a click gives a locator.
  await page.locator('.wiz button[name=pick-map]').click();
  await page.locator('.wiz-map[data-ready="1"]').waitFor({ timeout: WAIT });
  const mapBox = await page.locator('.wiz-map').boundingBox();
  await page.mouse.click(mapBox.x + mapBox.width * 0.55, mapBox.y + mapBox.height * 0.3);
  await page.waitForFunction(() => /^[A-R]{2}\d\d[A-X]{2}$/.test(document.querySelector('.wiz-step input')?.value ?? ''), null, { timeout: WAIT });
  await page.locator('.wiz button[name=next]:not([disabled])').click();
  await page.locator('.wiz-step[data-step="3"]').waitFor({ timeout: WAIT });
  await page.locator('.wiz-step[data-step="3"] .modal-footer button').nth(1).click();
  await page.locator('.wiz input[name=agree]').waitFor({ timeout: WAIT });
  await boxes_beside_labels(page, 'setup, closing page');
  await store(page, () => window.__quorin.store.getState().openSetup(false));

  // Settings: every section's boxes beside their labels; Escape closes.
  await set_language(page, 'ru');
  await store(page, () => window.__quorin.store.getState().openSettings(true));
  const ruTexts = new Set();
  for (const s of ['station', 'cloud', 'services', 'alerts', 'receivers', 'rig', 'general', 'about']) {
    await page.locator(`.settings-nav [data-section=${s}]`).click();
    await page.waitForTimeout(150);
    await boxes_beside_labels(page, `settings, ${s}`);
    for (const t of await shown_texts(page)) ruTexts.add(t);
  }
  await page.keyboard.press('Escape');
  await page.locator('.modal.settings').waitFor({ state: 'detached', timeout: WAIT });

  // Offline states, one sentence each, in Russian.
  await store(page, () => window.__quorin.store.getState().setTab('forecast'));
  await page.locator('.offline-note').waitFor({ timeout: WAIT });
  const fc = await page.locator('.offline-note').textContent();
  check(fc.includes('Нет подключения к интернету: prop.kc2g.com') && (await page.locator('iframe.forecast-frame').count()) === 0,
    `forecast offline: ${fc}`);
  for (const t of await shown_texts(page)) ruTexts.add(t);
  await store(page, () => window.__quorin.store.getState().setTab('dx'));
  await page.locator('.dx-notice').waitFor({ timeout: WAIT });
  check((await page.locator('.dx-notice').count()) === 1, 'more than one DX notice');
  // The empty table's header sits right under the notice, not at the window's foot.
  const dxNote = await page.locator('.dx-notice').boundingBox();
  const dxHead = await page.locator('.dx-table thead').boundingBox();
  check(dxHead.y - (dxNote.y + dxNote.height) < 20, `DX table header at y ${dxHead.y}, notice ends at ${dxNote.y + dxNote.height}`);
  for (const t of await shown_texts(page)) ruTexts.add(t);
  await store(page, () => window.__quorin.store.getState().setTab('sats'));
  await page.locator('.sats-list .offline-line, .offline-line').first().waitFor({ timeout: WAIT });
  const orbits = await page.evaluate(() => document.querySelector('.tab-pane.sats')?.textContent ?? '');
  check((orbits.match(/Орбит ещё нет/g) ?? []).length === 1, `the orbits sentence is not shown once: ${orbits.slice(0, 400)}`);
  // An unresolved host (the element-set service here is a name that cannot be found).
  await page.locator('.sats-bar button', { hasText: 'Обновить орбиты' }).click();
  const sat_err = await toast(page);
  check(/^Нет подключения к интернету: \S+ не найден$/.test(sat_err), `satellite refresh: ${sat_err}`);
  for (const t of await shown_texts(page)) ruTexts.add(t);
  for (const tab of ['log', 'sdr', 'phone']) {
    await store(page, (t) => window.__quorin.store.getState().setTab(t), tab);
    await page.waitForTimeout(400);
    for (const t of await shown_texts(page)) ruTexts.add(t);
  }

  // A missing file through serve mode's own path prompt, in both languages.
  await store(page, () => window.__quorin.store.getState().setTab('log'));
  for (const [lang, asks, says] of [['ru', 'Путь к открываемому файлу:', 'Файл не найден'], ['en', 'Path of the file to open:', 'not found']]) {
    await set_language(page, lang);
    let question = '';
    page.once('dialog', (d) => {
      question = d.message();
      void d.accept('/nonexistent/contacts.adi');
    });
    await page.locator('.import-btn').click();
    const text = await toast(page);
    check(question === asks, `${lang}: the path prompt asks ${question}`);
    check(text.includes(says) && !/os error|No such file/.test(text), `${lang}: a missing file reads ${text}`);
    await page.locator('.toast').waitFor({ state: 'detached', timeout: WAIT });
  }

  const english = english_only();
  // Values typed as they are, whatever the language: the SDR gain "auto".
  const kept = new Set(['auto']);
  const left = [...ruTexts].filter((t) => english.has(t) && !kept.has(t));
  check(left.length === 0, `English on the Russian page: ${left.map((t) => `"${t}"`).join(', ')}`);

  // A restart hands out a new address on the same port; pasting it into this tab reconnects.
  const before = new URL(address);
  await stop_core();
  await page.locator('.conn-notice').waitFor({ timeout: WAIT });
  address = await start_core();
  const after = new URL(address);
  check(after.port === before.port && after.hash !== before.hash, `the restart gave ${after} after ${before}`);
  await page.evaluate((h) => { window.location.hash = h; }, after.hash);
  await page.waitForFunction(() => window.__kestrelon.status() === 'open', null, { timeout: WAIT });
  await page.locator('.conn-notice').waitFor({ state: 'detached', timeout: WAIT });
  const call = await page.evaluate(() => window.__kestrelon.invoke_command('get_settings').then((s) => s.my_call));
  check(call === 'OK1PGE', `after reconnecting the core answers ${call}`);
  await page.screenshot({ path: `${artifacts}/page-ru.png` });
  await context.close();
}

run_browser_test('PAGE', WAIT, async (browser) => {
  try {
    await main(browser);
  } finally {
    await stop_core();
  }
  check(foreign.length === 0, `requests left the machine: ${foreign.join(', ')}`);
  const errors = logged.filter((l) => l.startsWith('page error:'));
  check(errors.length === 0, `page errors: ${errors.join('; ')}`);
}, () => logged.slice(-40).map((l) => `  ${l}`));
