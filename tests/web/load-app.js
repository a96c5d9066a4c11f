'use strict';
// Loads the page's modules under node the way a build ships them: the
// platform blocks are stripped as cmake/embed.cmake does, then the modules,
// joined in the order of their imports into one script (imports dropped,
// exports made plain), run in a fresh vm context without a document, so
// only their pure parts come alive. The modules share one name space that
// way, so no two of them may declare the same top-level name.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const ROOT = path.resolve(__dirname, '..', '..');
const STATIC = path.join(ROOT, 'static');
const APP_JS = path.join(STATIC, 'app.js');
const CATALOGUE_JS = path.join(STATIC, 'js', 'catalogue.js');

const IMPORT = /^import\s*\{[^}]*\}\s*from\s*'([^']+)';\n/gm;

// Every module the entry reaches, each after those it imports.
function moduleOrder(file, seen = new Set(), out = []) {
  if (seen.has(file)) return out;
  seen.add(file);
  const text = fs.readFileSync(file, 'utf8');
  for (const m of text.matchAll(IMPORT)) moduleOrder(path.resolve(path.dirname(file), m[1]), seen, out);
  out.push(file);
  return out;
}

function bundle(platform) {
  return moduleOrder(APP_JS).map((f) => {
    const text = stripBlocks(fs.readFileSync(f, 'utf8'), platform);
    return `// ${path.relative(STATIC, f)}\n` + text.replace(IMPORT, '').replace(/^export /gm, '');
  }).join('\n');
}

// The text between "/*@if-P*/" and "/*@end*/" stays (markers removed) when
// P is the chosen platform and goes otherwise.
function stripBlocks(text, platform) {
  let out = text;
  for (const p of ['linux', 'darwin']) {
    const begin = `/*@if-${p}*/`;
    const end = '/*@end*/';
    for (;;) {
      const b = out.indexOf(begin);
      if (b < 0) break;
      const e = out.indexOf(end, b);
      if (e < 0) throw new Error(`unterminated ${begin} block`);
      const inner = out.slice(b + begin.length, e);
      out = out.slice(0, b) + (p === platform ? inner : '') + out.slice(e + end.length);
    }
  }
  return out;
}

function loadApp(platform, extraGlobals) {
  const source = "'use strict';\n" + bundle(platform);
  const context = vm.createContext(Object.assign({ console, URLSearchParams }, extraGlobals || {}));
  vm.runInContext(source, context, { filename: `app.js (${platform})` });
  // Top-level const/let live in the context's script scope: reach them
  // through further scripts in the same context. The page's shared state
  // is the object `page`.
  const run = (code) => vm.runInContext(code, context);
  return {
    context,
    source,
    run,
    I18N: run('I18N'),
    setLang(l) { run(`page.lang = ${JSON.stringify(l)}`); },
    setCfg(c) { context.__cfg = c; run('page.cfg = __cfg'); },
    setLastStatus(s) { context.__s = s; run('page.lastStatus = __s'); },
  };
}

// index.html as the build serves it: every "{{key}}" filled with the
// catalogue's English text, escaped for HTML, as cmake/embed.cmake does.
function fillHtml(html, platform) {
  const en = loadApp(platform).I18N.en;
  return html.replace(/\{\{([a-zA-Z.]+)\}\}/g, (_, key) => {
    if (typeof en[key] !== 'string') throw new Error(`index.html: {{${key}}} is no plain English text`);
    return en[key].replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  });
}

module.exports = { stripBlocks, loadApp, fillHtml, moduleOrder, ROOT, APP_JS, CATALOGUE_JS };
