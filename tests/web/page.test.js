'use strict';
// The static files as text: the security policy, the one
// entry module, the design tokens, the self-hosted fonts, no other host, and the
// embedding step stripping the platform blocks as the node loader does.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { ROOT, stripBlocks, fillHtml, loadApp, moduleOrder, APP_JS, CATALOGUE_JS } = require('./load-app.js');

const read = (f) => fs.readFileSync(path.join(ROOT, 'static', f), 'utf8');
const html = read('index.html');
const css = read('app.css');
// The entry module and every module it reaches, by their path under static/.
const modules = moduleOrder(APP_JS).map((f) => [path.relative(path.join(ROOT, 'static'), f), fs.readFileSync(f, 'utf8')]);

test('document head: language, charset, viewport, title, security policy', () => {
  assert.match(html, /^<!doctype html>\n<html lang="en">/);
  assert.match(html, /<meta charset="utf-8">/);
  assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1">/);
  assert.match(html, /<title>Stormglider · Vesk Vantu<\/title>/);
  const m = html.match(/<meta http-equiv="Content-Security-Policy" content="([^"]*)">/);
  assert.ok(m, 'a CSP meta element');
  const directives = Object.fromEntries(m[1].split(';').map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v]));
  assert.deepEqual(directives, {
    'default-src': ["'none'"],
    'img-src': ["'self'", 'data:'],
    'style-src': ["'self'", "'unsafe-inline'"],
    'font-src': ["'self'"],
    'script-src': ["'self'"],
    'connect-src': ["'self'"],
    'base-uri': ["'none'"],
    'form-action': ["'none'"],
  });
});

test('one module script, app.js, the last element of the body; no inline script', () => {
  const scripts = html.match(/<script\b[^>]*>/g);
  assert.deepEqual(scripts, ['<script type="module" src="app.js">']);
  assert.match(html, /<script type="module" src="app.js"><\/script>\s*<\/body>\s*<\/html>\s*$/);
  // Every module of the page is one the entry reaches, imported by a
  // relative path from the page's own origin.
  const files = fs.readdirSync(path.join(ROOT, 'static', 'js')).map((f) => 'js/' + f).sort();
  assert.deepEqual(modules.map(([f]) => f).filter((f) => f !== 'app.js').sort(), files);
  for (const [f, text] of modules) {
    for (const m of text.matchAll(/^import .* from '([^']+)';$/gm)) assert.match(m[1], /^\.\/[a-z/]+\.js$/, f);
  }
  assert.doesNotMatch(html, /\son[a-z]+=/i, 'no inline event handlers');
  assert.match(html, /<link rel="stylesheet" href="app.css">/);
});

test('no other host: no absolute URL in the page, the style sheet or the script', () => {
  for (const [name, text] of [['index.html', html], ['app.css', css], ...modules]) {
    assert.doesNotMatch(text, /https?:\/\//, name);
    assert.doesNotMatch(text, /url\(\s*['"]?\/\//, name);
    assert.doesNotMatch(text, /@import/, name);
  }
});

test('design tokens are custom properties of the root with the given values', () => {
  const tokens = {
    '--bg-0': '#0b1424', '--bg-1': '#0a1a2e', '--bg-2': '#0c2740',
    '--surface': 'rgba(255, 255, 255, 0.05)', '--surface-hi': 'rgba(255, 255, 255, 0.08)',
    '--hairline': 'rgba(255, 255, 255, 0.08)', '--hairline-hi': 'rgba(255, 255, 255, 0.16)',
    '--ink': '#eaf2fb', '--ink-soft': '#a9bccf', '--ink-mute': '#9aadc1', '--ink-faint': '#90a3b7',
    '--cyan': '#35e0d4', '--cyan-ink': '#07131f', '--danger': '#ff6b6b',
    '--font-display': "'Space Grotesk', system-ui, sans-serif",
    '--font-body': "'IBM Plex Sans', system-ui, sans-serif",
    '--font-mono': "'IBM Plex Mono', ui-monospace, 'SF Mono', monospace",
    '--dur-fast': '150ms', '--dur-normal': '300ms', '--ease': 'cubic-bezier(0.16, 1, 0.3, 1)',
    '--radius': '16px',
  };
  const root = css.match(/:root\s*\{([^}]*)\}/);
  assert.ok(root);
  const declared = Object.fromEntries(root[1].split(';').map((d) => d.trim()).filter(Boolean)
    .map((d) => [d.slice(0, d.indexOf(':')).trim(), d.slice(d.indexOf(':') + 1).trim()]));
  assert.deepEqual(declared, tokens);
});

test('animations and reduced motion', () => {
  assert.match(css, /@keyframes pulseRing\s*\{\s*0% \{ transform: scale\(1\); opacity: 0\.55; \}\s*70% \{ transform: scale\(1\.3\); opacity: 0; \}\s*100% \{ opacity: 0; \}\s*\}/);
  assert.match(css, /animation: pulseRing 2\.6s ease-out infinite/);
  const rm = css.slice(css.indexOf('@media (prefers-reduced-motion: reduce)'));
  assert.match(rm, /\.ring__pulse \{ animation: none; opacity: 0\.4; \}/);
  assert.match(rm, /transition-duration: 1ms !important/);
  // The three animations change only transform and opacity.
  for (const m of css.matchAll(/@keyframes (\w+)\s*\{([\s\S]*?)\n\}/g)) {
    const props = [...m[2].matchAll(/([a-z-]+)\s*:/g)].map((p) => p[1]);
    assert.ok(props.every((p) => p === 'transform' || p === 'opacity'), `${m[1]}: ${props}`);
  }
});

test('fonts: @font-face rules name relative files that scripts/fonts provides', () => {
  const faces = [...css.matchAll(/@font-face \{([^}]*)\}/g)].map((m) => m[1]);
  const got = faces.map((f) => {
    const family = f.match(/font-family: '([^']+)'/)[1];
    const weight = f.match(/font-weight: (\d+)/)[1];
    const url = f.match(/src: url\(([^)]+)\) format\('woff2'\)/)[1];
    return `${family} ${weight} ${url}`;
  });
  const want = [];
  for (const [family, slug, weights] of [
    ['Space Grotesk', 'space-grotesk', [400, 500, 600, 700]],
    ['IBM Plex Sans', 'ibm-plex-sans', [400, 500, 600, 700]],
    ['IBM Plex Mono', 'ibm-plex-mono', [400, 500]],
  ]) {
    for (const w of weights) want.push(`${family} ${w} fonts/${slug}-latin-${w}-normal.woff2`);
  }
  assert.deepEqual(got, want);
  const script = fs.readFileSync(path.join(ROOT, 'scripts', 'fonts'), 'utf8');
  assert.match(script, /^#!\/bin\/sh\n/);
  const modules = path.join(ROOT, 'node_modules', '@fontsource');
  for (const line of want) {
    const file = line.split(' ').pop().replace('fonts/', '');
    const slug = file.replace(/-latin-.*/, '');
    const src = path.join(modules, slug, 'files', file);
    if (fs.existsSync(modules)) assert.ok(fs.existsSync(src), src);
  }
});

test('package.json pins the font packages, playwright-core and axe-core exactly', () => {
  const pkg = JSON.parse(fs.readFileSync(path.join(ROOT, 'package.json'), 'utf8'));
  const lock = JSON.parse(fs.readFileSync(path.join(ROOT, 'package-lock.json'), 'utf8'));
  const deps = { ...pkg.dependencies, ...pkg.devDependencies };
  for (const name of ['@fontsource/space-grotesk', '@fontsource/ibm-plex-sans', '@fontsource/ibm-plex-mono', 'playwright-core', 'axe-core']) {
    assert.match(deps[name] || '', /^\d+\.\d+\.\d+$/, name);
    assert.equal(lock.packages[`node_modules/${name}`].version, deps[name], name);
  }
});

// The build's own stripping (cmake/embed.cmake) must give what the node
// loader evaluates, byte for byte.
test('cmake/embed.cmake strips the catalogue exactly as the node loader does', (t) => {
  const embed = path.join(ROOT, 'cmake', 'embed.cmake');
  if (!fs.existsSync(embed)) return t.skip('cmake/embed.cmake is not there');
  if (spawnSync('cmake', ['--version']).status !== 0) return t.skip('cmake is not installed');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-embed-'));
  try {
    for (const platform of ['linux', 'darwin']) {
      const out = path.join(dir, `static_${platform}.cpp`);
      const r = spawnSync('cmake', [`-DSRC=${path.join(ROOT, 'static')}`, `-DOUT=${out}`,
        `-DPLATFORM=${platform}`, '-DFILES=js/catalogue.js', '-P', embed], { encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
      const gen = fs.readFileSync(out, 'utf8');
      const size = Number(gen.match(/\{"\/js\/catalogue\.js", std::string_view\(reinterpret_cast<const char\*>\(f0\), (\d+)\)\}/)[1]);
      const bytes = Buffer.from([...gen.matchAll(/0x([0-9a-f]{2}),/g)].map((m) => parseInt(m[1], 16)).slice(0, size));
      assert.equal(bytes.toString('utf8'), stripBlocks(fs.readFileSync(CATALOGUE_JS, 'utf8'), platform), platform);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The bytes of the file at `name` in a source that cmake/embed.cmake wrote.
function embedded(gen, name) {
  const escaped = name.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
  const m = gen.match(new RegExp(`\\{"/${escaped}", std::string_view\\(reinterpret_cast<const char\\*>\\((f\\d+)\\), (\\d+)\\)\\}`));
  const array = gen.match(new RegExp(`const unsigned char ${m[1]}\\[\\] = \\{([^}]*)\\}`))[1];
  return Buffer.from([...array.matchAll(/0x([0-9a-f]{2}),/g)].map((h) => parseInt(h[1], 16)).slice(0, Number(m[2])));
}

function cmakeMissing(t) {
  if (spawnSync('cmake', ['--version']).status !== 0) {
    t.skip('cmake is not installed');
    return true;
  }
  return false;
}

// The document names its English texts by key; the build fills them in, so
// the first paint shows them and the page keeps no copy that could drift.
test('index.html: its texts come from the catalogue, filled in by the build as the node loader does', (t) => {
  const keys = [...html.matchAll(/\{\{([^}]*)\}\}/g)].map((m) => m[1]);
  assert.ok(keys.includes('hint.connect') && keys.includes('session.tagline'), keys.join(' '));
  // No English text is written out where a key could stand.
  for (const m of html.matchAll(/<(\w+)[^>]*data-i18n="([^"]+)"[^>]*>([^<]*)</g)) {
    assert.ok(m[3] === '' || m[3] === `{{${m[2]}}}`, `${m[2]}: ${m[3]}`);
  }
  assert.match(fillHtml(html, 'linux'), /<p id="ringHint" class="ring-hint">Tap to connect<\/p>/);
  assert.throws(() => fillHtml('<p>{{no.such}}</p>', 'linux'), /no plain English text/);
  if (cmakeMissing(t)) return;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-embed-'));
  try {
    for (const platform of ['linux', 'darwin']) {
      const out = path.join(dir, `static_${platform}.cpp`);
      const r = spawnSync('cmake', [`-DSRC=${path.join(ROOT, 'static')}`, `-DOUT=${out}`,
        `-DPLATFORM=${platform}`, '-DFILES=index.html', '-P', path.join(ROOT, 'cmake', 'embed.cmake')], { encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
      const got = embedded(fs.readFileSync(out, 'utf8'), 'index.html').toString('utf8');
      assert.equal(got, fillHtml(html, platform), platform);
    }
    // A key the catalogue lacks stops the build.
    const bad = path.join(dir, 'bad');
    fs.mkdirSync(path.join(bad, 'js'), { recursive: true });
    fs.copyFileSync(CATALOGUE_JS, path.join(bad, 'js', 'catalogue.js'));
    fs.writeFileSync(path.join(bad, 'index.html'), '<p>{{no.such}}</p>');
    const r = spawnSync('cmake', [`-DSRC=${bad}`, `-DOUT=${path.join(dir, 'bad.cpp')}`, '-DPLATFORM=linux',
      '-DFILES=index.html', '-P', path.join(ROOT, 'cmake', 'embed.cmake')], { encoding: 'utf8' });
    assert.notEqual(r.status, 0);
    assert.match(r.stderr, /no\.such/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The window module's texts are generated from the same catalogue.
test('cmake/window_texts.cmake gives the window every text of WINDOW_TEXTS, byte for byte', (t) => {
  const { WINDOW_TEXTS } = loadApp('linux').run('({ WINDOW_TEXTS })');
  assert.deepEqual(Object.keys(WINDOW_TEXTS.it), Object.keys(WINDOW_TEXTS.en));
  if (cmakeMissing(t)) return;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-texts-'));
  try {
    const out = path.join(dir, 'window_texts.h');
    const r = spawnSync('cmake', [`-DCATALOGUE=${CATALOGUE_JS}`, `-DOUT=${out}`, '-P',
      path.join(ROOT, 'cmake', 'window_texts.cmake')], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    const header = fs.readFileSync(out, 'utf8');
    for (const [lang, struct] of [['en', 'En'], ['it', 'It']]) {
      const body = header.match(new RegExp(`struct ${struct} \\{\\n([\\s\\S]*?)\\n\\};`))[1];
      const got = Object.fromEntries([...body.matchAll(/static constexpr const char\* (\w+) = "((?:\\.|[^"\\])*)";/g)]
        .map((m) => [m[1], JSON.parse(`"${m[2]}"`)]));
      const want = Object.fromEntries(Object.entries(WINDOW_TEXTS[lang])
        .map(([k, v]) => [k.replace(/\.([a-z])/g, (_, c) => c.toUpperCase()), v]));
      assert.deepEqual(got, want, lang);
    }
    assert.match(header, /trayKeepRunning = "Resta attivo nell'area di notifica"/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
