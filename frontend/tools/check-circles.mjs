// Fails when the page's folders import each other in a circle, or when files
// of one folder do: each folder of src/ is a room that leans only on rooms
// below it; the rooms inside a folder's sub-folders may lean on each other,
// their files may not. main.tsx and boot.ts sit at the top (they start
// everything) and are left out; tests may import what they test.
// Usage: node tools/check-circles.mjs [SRC_DIR]   (exit 1 on a circle)
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const TOP = new Set(['main.tsx', 'boot.ts']);
const CODE = /\.tsx?$/;
const TEST = /\.(test|bench)\.tsx?$/;

// Import statements start a line; dynamic imports and workers may sit anywhere.
const IMPORTS = [
  /^[ \t]*(?:import|export)\b[^;'"]*?\bfrom\s*['"]([^'"]+)['"]/gm,
  /^[ \t]*import\s*['"]([^'"]+)['"]/gm,
  /\bimport\(\s*['"]([^'"]+)['"]\s*\)/g,
  /\bnew URL\(\s*['"]([^'"]+)['"]\s*,\s*import\.meta\.url\s*\)/g,
];

function code_files(dir, root = dir, out = []) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) code_files(p, root, out);
    else if (CODE.test(e.name) && !TEST.test(e.name)) out.push(relative(root, p));
  }
  return out.sort();
}

function is_file(p) {
  try {
    return statSync(p).isFile();
  } catch {
    return false;
  }
}

// Every import of one file of ours by another: { from, line, to }.
export function imports_of(src) {
  const files = new Set(code_files(src));
  const out = [];
  for (const from of files) {
    if (TOP.has(from)) continue;
    const text = readFileSync(join(src, from), 'utf8');
    for (const re of IMPORTS) {
      for (const m of text.matchAll(re)) {
        if (!m[1].startsWith('.')) continue;
        const base = resolve(src, dirname(from), m[1]);
        const hit = ['', '.ts', '.tsx', '/index.ts', '/index.tsx'].map((x) => base + x).find(is_file);
        const to = hit && relative(src, hit);
        if (!to || !files.has(to) || TOP.has(to) || to === from) continue;
        out.push({ from, line: text.slice(0, m.index).split('\n').length, to });
      }
    }
  }
  return out;
}

// Groups of nodes that reach each other (Tarjan), each of two or more.
function circles(edges) {
  const next = new Map();
  for (const [a, b] of edges) next.set(a, [...(next.get(a) ?? []), b]);
  const index = new Map();
  const low = new Map();
  const stack = [];
  const groups = [];
  const visit = (v) => {
    index.set(v, index.size);
    low.set(v, index.get(v));
    stack.push(v);
    for (const w of next.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (stack.includes(w)) low.set(v, Math.min(low.get(v), index.get(w)));
    }
    if (low.get(v) !== index.get(v)) return;
    const group = [];
    let w;
    do group.push((w = stack.pop()));
    while (w !== v);
    if (group.length > 1) groups.push(group.sort());
  };
  for (const v of [...next.keys()].sort()) if (!index.has(v)) visit(v);
  return groups.sort((a, b) => a[0].localeCompare(b[0]));
}

const folder = (f) => (f.includes('/') ? f.slice(0, f.indexOf('/')) : '.');

// One line per circle, then the imports that close it.
export function check(src) {
  const all = imports_of(src);
  const report = [];
  const tell = (what, group, key) => {
    const name = (n) => (n === '.' ? 'src' : `src/${n}`);
    report.push(`${what} import each other in a circle: ${group.map(name).join(', ')}`);
    const seen = new Set();
    for (const i of all) {
      const [a, b] = key(i);
      if (a === b || !group.includes(a) || !group.includes(b) || seen.has(a + '\0' + b)) continue;
      seen.add(a + '\0' + b);
      report.push(`  src/${i.from}:${i.line} imports src/${i.to}`);
    }
  };
  const by_folder = (i) => [folder(i.from), folder(i.to)];
  for (const g of circles(all.map(by_folder).filter(([a, b]) => a !== b))) tell('folders', g, by_folder);
  const same = all.filter((i) => folder(i.from) === folder(i.to));
  for (const g of circles(same.map((i) => [i.from, i.to]))) tell('files', g, (i) => [i.from, i.to]);
  return report;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const src = resolve(process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), '../src'));
  const report = check(src);
  for (const line of report) console.log(line);
  process.exit(report.length ? 1 : 0);
}
