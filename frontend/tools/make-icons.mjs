// Renders the page icons (favicon.ico, apple-touch-icon.png) from
// public/favicon.svg with the system Chromium. Run by hand after the mark
// changes: node tools/make-icons.mjs (needs ImageMagick for the .ico).
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');
const pub = new URL('../public/', import.meta.url).pathname;
const svg = readFileSync(pub + 'favicon.svg', 'utf8');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run'],
});
const page = await browser.newPage();
const shots = [];
for (const size of [16, 32, 48, 180]) {
  await page.setViewportSize({ width: size, height: size });
  await page.setContent(`<style>html,body{margin:0;background:transparent}svg{display:block;width:${size}px;height:${size}px}</style>${svg}`);
  const out = size === 180 ? pub + 'apple-touch-icon.png' : `/tmp/kestrelon-icon-${size}.png`;
  await page.screenshot({ path: out, omitBackground: true });
  if (size !== 180) shots.push(out);
}
await browser.close();
execFileSync('convert', [...shots, pub + 'favicon.ico']);
