'use strict';
// Loads static/app.js under node the way a build ships it: the platform
// blocks are stripped as cmake/embed.cmake does, then the script runs in a
// fresh vm context without a document, so only its pure parts come alive.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const ROOT = path.resolve(__dirname, '..', '..');
const APP_JS = path.join(ROOT, 'static', 'app.js');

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
  const source = stripBlocks(fs.readFileSync(APP_JS, 'utf8'), platform);
  const context = vm.createContext(Object.assign({ console, URLSearchParams }, extraGlobals || {}));
  vm.runInContext(source, context, { filename: `app.js (${platform})` });
  // Top-level const/let live in the context's script scope: reach them
  // through further scripts in the same context.
  const run = (code) => vm.runInContext(code, context);
  return {
    context,
    source,
    run,
    I18N: run('I18N'),
    setLang(l) { run(`lang = ${JSON.stringify(l)}`); },
    setCfg(c) { context.__cfg = c; run('cfg = __cfg'); },
    setLastStatus(s) { context.__s = s; run('lastStatus = __s'); },
  };
}

module.exports = { stripBlocks, loadApp, ROOT, APP_JS };
