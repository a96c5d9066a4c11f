'use strict';
// The page in a real browser (Debian's chromium driven by playwright-core)
// against `vesk-vpn-gui -serve`, with a temporary HOME, the keyring of the
// D-Bus session (tests/keyring-session), and a fake openconnect in a bundle
// layout that, for "connected", brings up a real tun interface utun79 (run as
// root, in a network namespace of the suite's own: private-host.js).
//
// The tests run in order and share one server and one browser: first run,
// settings, code dialog, connect, language, disconnect, a refused connect,
// a failed session, then the dialogs' keyboard rules, a keyboard-only run
// and the reflow at small and zoomed sizes. Eight of the states are
// audited on the way (axe-core, contrast from pixels, text sizes; see
// audit.js). Screenshots of each main state go to $VESK_WEB_SHOTS
// (default: <tmp>/vesk-web-shots).
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const fx = require('./fixtures.js');
const au = require('./audit.js');
const { loadApp } = require('./load-app.js');

// The shipped (Linux) catalogue, for the longer texts.
const { en: EN, it: IT } = loadApp('linux').I18N;

// Never against a real user's keyring: outside its sandbox the suite fails
// with the reason rather than skipping.
require('./sandbox.js').refuseOutsideSandbox();
// The fake's utun79 only ever in a network namespace of the suite's own.
const host = require('./private-host.js');
host.enterPrivateNet();

const SKIP = fx.unavailable() || au.axeUnavailable();
const IS_ROOT = typeof process.getuid === 'function' && process.getuid() === 0;
const USER = `webtest-${process.pid}-${Date.now()}`;
const PASSWORD = 's3cret pass';
const SERVER = '127.0.0.1'; // loopback: the latency probe pings it
const PIN = fx.SERVER_PIN; // the fake server's own key
const OTHER_PIN = 'pin-sha256:WllYV1ZVVFNSUVBPTk1MS0pJSEdGRURDQkE=';
const VIEWPORT = { width: 420, height: 760 };

let tmp;
let bundle;
let server;
let browser;
let context;
let page;
let requests = [];
let foreign = [];
let shots;
const audited = [];
// Server-side pieces that have not landed yet: a reason per piece, or ''.
const missing = { config: '', session: '' };

// ---------------------------------------------------------------------------
// Helpers

async function apiCall(method, p, body) {
  const res = await fetch(server.origin + p, {
    method,
    headers: { Authorization: 'Bearer ' + server.token, 'Content-Type': 'application/json' },
    body,
  });
  let json = null;
  try {
    json = await res.json();
  } catch (_) {
    json = null;
  }
  return { status: res.status, json };
}

async function newPage(url) {
  const p = await context.newPage();
  await p.goto(url || server.url);
  return p;
}

async function shot(p, name) {
  await p.mouse.move(2, 2); // no hover look on the ring
  await p.waitForTimeout(450); // let entrances and transitions settle
  await p.screenshot({ path: path.join(shots, name + '.png') });
}

// No serious or critical axe-core finding, a level-one heading, and every
// visible text at least 12 px and 4.5:1 against what is behind it.
async function audit(p, name) {
  const found = await au.axe(p);
  for (const f of found) process.stderr.write(`# axe ${name}: ${f.impact} ${f.id} ${f.targets.join(', ')}\n`);
  assert.deepEqual(found.filter((f) => f.impact === 'serious' || f.impact === 'critical'), [], `${name}: axe-core`);
  assert.deepEqual(found.filter((f) => f.id === 'page-has-heading-one'), [], `${name}: a level-one heading`);
  const texts = await au.contrast(p);
  assert.ok(texts.length >= 5, `${name}: texts measured: ${JSON.stringify(texts)}`);
  const low = texts.reduce((a, b) => (b.ratio < a.ratio ? b : a));
  process.stderr.write(`# ${name}: ${texts.length} texts, lowest contrast ${low.ratio}:1 (${low.what})\n`);
  assert.deepEqual(texts.filter((x) => x.ratio < 4.5 || x.size < 12), [], `${name}: contrast and size`);
  audited.push(name);
}

const state = (p) => p.evaluate(() => document.body.dataset.state);
const txt = (p, sel) => p.evaluate((s) => document.querySelector(s).textContent, sel);
const bannerOf = (p) => p.evaluate(() => {
  const b = document.getElementById('banner');
  return { hidden: b.hidden, cls: b.className, text: b.textContent, shown: getComputedStyle(b).display !== 'none' };
});
const hiddenOf = (p, id) => p.evaluate((i) => document.getElementById(i).hidden, id);
const focusedCell = (p) => p.evaluate(() => Array.from(document.querySelectorAll('.otp__cell')).indexOf(document.activeElement));
const cells = (p) => p.evaluate(() => Array.from(document.querySelectorAll('.otp__cell')).map((c) => c.value).join(','));

async function waitState(p, want, timeout = 20000) {
  await p.waitForFunction((s) => document.body.dataset.state === s, want, { timeout });
}

async function paste(p, index, text) {
  await p.evaluate(([i, t]) => {
    const cell = document.querySelectorAll('.otp__cell')[i];
    cell.focus();
    const dt = new DataTransfer();
    dt.setData('text/plain', t);
    cell.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, [index, text]);
}

// Holds the answers to status polls until the returned function is
// called, so that a poll sent earlier cannot overtake a look the page
// shows by itself; the held polls then go through.
async function holdPolls(p) {
  let release;
  const gate = new Promise((r) => { release = r; });
  await p.route(/\/api\/status$/, async (route) => { await gate; await route.continue(); });
  await p.waitForTimeout(300); // a poll already under way lands first
  return release;
}

function apiRequests(pathname, method) {
  return requests.filter((r) => new URL(r.url).pathname === pathname && (!method || r.method === method));
}

function skipIf(t, ...reasons) {
  const r = [SKIP, ...reasons].find(Boolean);
  if (r) t.skip(r);
  return !!r;
}

function settingsFile() {
  return path.join(tmp, 'home', '.config', 'vesk', 'vpn.json');
}

async function openSettingsFromNode(p) {
  await p.click('#node');
  await p.waitForFunction(() => !document.getElementById('configOverlay').hidden);
}

async function openCodeDialog(p) {
  await p.click('#ring');
  await p.waitForFunction(() => !document.getElementById('otpOverlay').hidden);
}

async function typeCode(p, code) {
  await openCodeDialog(p);
  await p.keyboard.type(code);
}

// ---------------------------------------------------------------------------

describe('the page in a real browser', { concurrency: false }, () => {
  before(async () => {
    if (SKIP) return;
    shots = fx.shotsDir();
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-web-'));
    fs.mkdirSync(path.join(tmp, 'home'));
    bundle = fx.makeBundle(tmp);
    server = await fx.startServer(bundle.exe, path.join(tmp, 'home'));

    const cfg = await apiCall('GET', '/api/config');
    if (cfg.status !== 200) missing.config = `the server has no settings endpoint yet (${cfg.status} ${JSON.stringify(cfg.json)})`;
    const con = await apiCall('POST', '/api/connect', '');
    const dis = await apiCall('POST', '/api/disconnect', '');
    if (con.status !== 400 || dis.status !== 409) {
      missing.session = `the server has no connect/disconnect endpoints yet (${con.status} ${JSON.stringify(con.json)}, ${dis.status})`;
    } else if (!IS_ROOT) {
      missing.session = 'the fake openconnect needs root to create the tun interface';
    } else if (!host.inPrivateNet()) {
      missing.session = `the fake openconnect creates ${fx.IFACE}: only in a network namespace of the suite's own (unshare)`;
    } else if (fx.ifaceExists()) {
      missing.session = `an interface ${fx.IFACE} exists already; this suite will not touch it`;
    }

    browser = await fx.launchBrowser();
    // Twice the pixel density: the contrast measurement needs the solid
    // cores of thin glyphs (and the screenshots are sharper).
    context = await browser.newContext({ viewport: VIEWPORT, locale: 'en-US', deviceScaleFactor: 2 });
    context.on('request', (r) => requests.push({ method: r.method(), url: r.url(), body: r.postData(), headers: r.allHeaders().catch(() => ({})) }));
    // Anything not addressed to the server is recorded and never sent.
    await context.route((u) => !u.href.startsWith(server.origin + '/'), (route) => {
      foreign.push(route.request().url());
      return route.abort();
    });
    process.stderr.write(`# browser suite: screenshots in ${shots}\n`);
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
    if (!missing.session && IS_ROOT && tmp) {
      // The fake brings the interface down when its supervisor ends.
      await fx.waitFor(() => !fx.ifaceExists(), 10000, `${fx.IFACE} to go`).catch(() => fx.removeIface());
    }
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  it('without a token: only the token banner, and no request to the API', async (t) => {
    if (skipIf(t)) return;
    requests = [];
    const p = await newPage(server.origin + '/');
    await p.waitForTimeout(2500);
    assert.deepEqual(await bannerOf(p), {
      hidden: false, cls: 'banner banner--error', text: 'Session token missing: restart the application.', shown: true,
    });
    assert.equal(await state(p), 'loading');
    assert.equal(await txt(p, '#ringLabel'), '···');
    assert.equal(await hiddenOf(p, 'otpOverlay'), true);
    assert.equal(await hiddenOf(p, 'configOverlay'), true);
    const paths = requests.map((r) => new URL(r.url).pathname);
    assert.deepEqual(paths.filter((x) => x.startsWith('/api')), []);
    assert.ok(paths.includes('/app.js') && paths.includes('/app.css'), paths.join(' '));
    await shot(p, '00-no-token');
    // A save the user still asks for carries the empty token and shows the
    // API's refusal like any other.
    await p.click('#ring');
    assert.equal(await hiddenOf(p, 'configOverlay'), false);
    await p.fill('#server', SERVER);
    await p.fill('#username', 'nobody');
    await p.fill('#password', 'x');
    const sent = p.waitForRequest((r) => r.url().endsWith('/api/config'));
    await p.press('#password', 'Enter');
    // (the browser trims the value's trailing space: "Bearer" is what travels)
    assert.match((await (await sent).allHeaders()).authorization, /^Bearer ?$/);
    await p.waitForFunction(() => document.getElementById('banner').textContent === 'unauthorized');
    assert.equal((await bannerOf(p)).cls, 'banner banner--error');
    assert.equal(await hiddenOf(p, 'configOverlay'), false);
    await p.close();
  });

  it('the document: ids, classes, attributes and initial texts', async (t) => {
    if (skipIf(t)) return;
    // Fetched as served, before any script has run.
    const res = await fetch(server.origin + '/');
    assert.equal(res.status, 200);
    const html = await res.text();
    const p = await context.newPage();
    await p.setContent(html.replace(/<script[\s\S]*?<\/script>/, ''));
    const doc = await p.evaluate(() => {
      const q = (s) => document.querySelector(s);
      const attrs = (e) => Object.fromEntries(Array.from(e.attributes).map((a) => [a.name, a.value]));
      const ids = Array.from(document.querySelectorAll('[id]')).map((e) => e.id);
      return {
        ids,
        bodyState: document.body.dataset.state,
        lang: document.documentElement.lang,
        title: document.title,
        bolt: q('#bolt polygon').getAttribute('points'),
        boltBox: q('#bolt').getAttribute('viewBox'),
        svg: attrs(document.body.firstElementChild),
        app: q('main').className,
        order: Array.from(q('main.app').children).map((e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '.' + e.className)),
        brand: q('.brand .brand__name').textContent,
        h1: Array.from(document.querySelectorAll('h1')).map((h) => h.className),
        tag: q('.titlebar__end .brand__tag').textContent,
        langGroup: attrs(q('.lang')),
        langBtns: Array.from(document.querySelectorAll('.lang__btn')).map((b) => [b.textContent, b.dataset.lang, b.type]),
        stage: attrs(q('section.stage')),
        ring: attrs(q('#ring')),
        ringKids: Array.from(q('#ring').children).map((e) => e.className),
        ringInner: Array.from(q('.ring__inner').children).map((e) => e.getAttribute('class') + (e.id ? '#' + e.id : '')),
        ringBolt: attrs(q('.ring__bolt')),
        use: q('.ring__bolt use').getAttribute('href'),
        ringLabel: q('#ringLabel').textContent,
        hint: [q('#ringHint').className, q('#ringHint').textContent],
        node: [q('#node').className, q('#node').type, q('#nodeBadge').dataset.badge, q('#nodeName').textContent, q('#nodeHost').textContent],
        badge: q('#nodeBadge').getAttribute('aria-hidden'),
        stats: Array.from(document.querySelectorAll('.stats > .panel.stat')).map((s) => s.querySelector('.stat__label').textContent + '|' + s.querySelector('.stat__value').innerHTML),
        latency: [q('#latencyText').className, q('#latencyText').dataset.i18n],
        otp: attrs(q('#otpOverlay')),
        otpForm: attrs(q('#otpForm')),
        cells: Array.from(document.querySelectorAll('#otpCells .otp__cell')).map(attrs),
        otpCells: attrs(q('#otpCells')),
        closeBtns: Array.from(document.querySelectorAll('[data-close]')).map((b) => [b.className, b.type, b.dataset.close, b.dataset.i18n]),
        submitBtns: Array.from(document.querySelectorAll('button[type=submit]')).map((b) => [b.className, b.dataset.i18n]),
        config: attrs(q('#configOverlay')),
        log: attrs(q('#logOverlay')),
        configForm: attrs(q('#configForm')),
        inputs: ['server', 'username', 'password', 'servercert'].map((i) => attrs(q('#' + i))),
        labels: Array.from(document.querySelectorAll('#configForm label')).map((l) => l.htmlFor),
        advanced: [q('#advanced').className, q('#advanced').open, q('#advanced summary').dataset.i18n],
        hintEl: [q('#passwordHint').className, q('#passwordHint').dataset.i18n],
        banner: attrs(q('#banner')),
        i18n: Array.from(document.querySelectorAll('[data-i18n]')).map((e) => e.dataset.i18n),
        lastBody: document.body.lastElementChild.tagName,
      };
    });
    await p.close();
    for (const id of ['ring', 'ringLabel', 'ringHint', 'sessionText', 'node', 'nodeBadge', 'nodeName', 'nodeHost',
      'downValue', 'downUnit', 'upValue', 'upUnit', 'latencyText', 'otpOverlay', 'otpForm', 'configOverlay',
      'configForm', 'server', 'username', 'password', 'passwordHint', 'servercert', 'advanced', 'banner',
      'otpTitle', 'configTitle', 'otpCells', 'bolt',
      'logOpen', 'logOverlay', 'logTitle', 'logText', 'logCopy', 'logStatus', 'trouble', 'troubleHint', 'trust',
      'trustHost', 'trustPin', 'trustBtn', 'troubleLog']) {
      assert.ok(doc.ids.includes(id), id);
    }
    assert.equal(new Set(doc.ids).size, doc.ids.length, 'ids are unique');
    assert.equal(doc.bodyState, 'loading');
    assert.equal(doc.title, 'Stormglider · Vesk Vantu');
    assert.equal(doc.bolt, '52,0 20,52 45,52 30,100 80,40 55,40 70,0');
    assert.equal(doc.boltBox, '0 0 100 100');
    assert.equal(doc.svg.width, '0');
    assert.equal(doc.svg.height, '0');
    assert.equal(doc.svg['aria-hidden'], 'true');
    assert.equal(doc.app, 'app');
    assert.deepEqual(doc.order, ['header.titlebar', 'section.stage', 'section.readout', 'div#otpOverlay', 'div#configOverlay',
      'div#logOverlay', 'div#banner', 'div#trouble']);
    assert.equal(doc.brand, 'Stormglider');
    assert.deepEqual(doc.h1, ['brand__name']);
    assert.equal(doc.tag, 'VESK VANTU');
    assert.equal(doc.lang, 'en');
    assert.deepEqual(doc.langGroup, { class: 'lang', role: 'group', 'aria-label': 'Language' });
    assert.deepEqual(doc.langBtns, [['IT', 'it', 'button'], ['EN', 'en', 'button']]);
    assert.equal(doc.stage['aria-live'], 'polite');
    // The ring's name is its state and the hint under it; its description
    // the session line.
    assert.deepEqual(doc.ring, {
      type: 'button', id: 'ring', class: 'ring', 'aria-labelledby': 'ringLabel ringHint', 'aria-describedby': 'sessionText',
    });
    assert.deepEqual(doc.ringKids, ['ring__pulse', 'ring__inner']);
    assert.deepEqual(doc.ringInner, ['ring__bolt', 'ring__label#ringLabel']);
    assert.equal(doc.ringBolt.viewBox, '0 0 100 100');
    assert.equal(doc.ringBolt['aria-hidden'], 'true');
    assert.equal(doc.use, '#bolt');
    assert.equal(doc.ringLabel, '···');
    assert.deepEqual(doc.hint, ['ring-hint', 'Tap to connect']);
    assert.deepEqual(doc.node, ['node panel', 'button', 'VV', 'Vesk Vantu', '—']);
    assert.deepEqual(doc.stats, [
      '↓ Download|<b id="downValue">—</b> <em id="downUnit"></em>',
      '↑ Upload|<b id="upValue">—</b> <em id="upUnit"></em>',
    ]);
    assert.equal(doc.badge, 'true');
    assert.deepEqual(doc.latency, ['latency', 'latency.none']);
    for (const [o, f, title] of [[doc.otp, doc.otpForm, 'otpTitle'], [doc.config, doc.configForm, 'configTitle']]) {
      assert.equal(o.class, 'overlay');
      assert.equal(o.role, 'dialog');
      assert.equal(o['aria-modal'], 'true');
      assert.equal(o['aria-labelledby'], title);
      assert.ok('hidden' in o);
      assert.equal(f.class, 'sheet');
      assert.equal(f.autocomplete, 'off');
      assert.ok('novalidate' in f);
    }
    assert.deepEqual(doc.log, { id: 'logOverlay', class: 'overlay', role: 'dialog', 'aria-modal': 'true',
      'aria-labelledby': 'logTitle', hidden: '' });
    assert.equal(doc.cells.length, 6);
    // The first cell takes a whole code filled in by the system or a
    // password manager; the cells are named by their place.
    doc.cells.forEach((c, i) => assert.deepEqual(c, {
      class: 'otp__cell', type: 'text', inputmode: 'numeric', pattern: '[0-9]*', 'aria-label': `Digit ${i + 1} of 6`,
      ...(i === 0 ? { autocomplete: 'one-time-code', maxlength: '6' } : { maxlength: '1' }),
    }));
    assert.equal(doc.otpCells.role, 'group');
    assert.equal(doc.otpCells['aria-labelledby'], 'otpTitle');
    assert.deepEqual(doc.closeBtns, [['btn btn--ghost', 'button', 'otp', 'action.cancel'], ['btn btn--ghost', 'button', 'config', 'action.cancel'],
      ['btn btn--ghost', 'button', 'log', 'action.close']]);
    assert.deepEqual(doc.submitBtns, [['btn btn--primary', 'otp.connect'], ['btn btn--primary', 'config.save']]);
    const [srv, usr, pwd, pin] = doc.inputs;
    assert.equal(srv.name, 'server');
    assert.equal(srv.type, 'text');
    assert.equal(srv.inputmode, 'url');
    assert.equal(srv.spellcheck, 'false');
    assert.equal(srv.autocapitalize, 'off');
    assert.ok(srv.placeholder);
    assert.equal(usr.name, 'username');
    assert.ok(usr.placeholder);
    assert.equal(usr.spellcheck, 'false');
    assert.equal(pwd.type, 'password');
    assert.equal(pwd.placeholder, '••••••••');
    assert.equal(pwd.autocomplete, 'off');
    assert.equal(pin.name, 'servercert');
    assert.equal(pin.placeholder, 'pin-sha256:…');
    assert.equal(pin.autocapitalize, 'off');
    assert.deepEqual(doc.labels, ['server', 'username', 'password', 'servercert']);
    assert.deepEqual(doc.advanced, ['advanced', false, 'config.advanced']);
    assert.deepEqual(doc.hintEl, ['field__hint', 'config.keyringNote']);
    assert.deepEqual(doc.banner, { id: 'banner', class: 'banner', role: 'alert', hidden: '' });
    assert.deepEqual(doc.i18n, ['session.tagline', 'stats.download', 'stats.upload', 'latency.none', 'log.open', 'otp.title',
      'otp.subtitle', 'action.cancel', 'otp.connect', 'config.title', 'config.server', 'config.username',
      'config.password', 'config.keyringNote', 'config.advanced', 'config.cert', 'config.optional',
      'action.cancel', 'config.save', 'log.title', 'log.subtitle', 'log.empty', 'action.close', 'log.copy',
      'trust.title', 'trust.text', 'trust.host', 'trust.pin', 'trust.action', 'log.details']);
  });

  it('the served page is the static tree, with only the Linux blocks of its modules', async (t) => {
    if (skipIf(t)) return;
    const { ROOT, stripBlocks, fillHtml, moduleOrder, APP_JS } = require('./load-app.js');
    const file = (f) => fs.readFileSync(path.join(ROOT, 'static', f));
    const get = async (f) => {
      const res = await fetch(server.origin + '/' + f);
      assert.equal(res.status, 200, f);
      return { type: res.headers.get('content-type'), body: Buffer.from(await res.arrayBuffer()) };
    };
    for (const m of moduleOrder(APP_JS).map((f) => path.relative(path.join(ROOT, 'static'), f))) {
      const js = await get(m);
      assert.match(js.type, /^text\/javascript/, m);
      assert.equal(js.body.toString('utf8'), stripBlocks(file(m).toString('utf8'), 'linux'), m);
    }
    assert.equal((await get('')).body.toString('utf8'), fillHtml(file('index.html').toString('utf8'), 'linux'));
    assert.ok((await get('app.css')).body.equals(file('app.css')));
    const fonts = fs.readdirSync(path.join(ROOT, 'static', 'fonts')).filter((f) => f.endsWith('.woff2'));
    assert.equal(fonts.length, 10);
    for (const f of fonts) assert.ok((await get('fonts/' + f)).body.equals(file('fonts/' + f)), f);
  });

  it('the looks: sizes, state looks, hover, reduced motion, fonts, layers', async (t) => {
    if (skipIf(t)) return;
    // The page without a token makes no request and never polls, so the
    // state can be set by hand here.
    const p = await context.newPage();
    await p.setViewportSize({ width: 1024, height: 800 });
    await p.goto(server.origin + '/');
    await p.evaluate(() => document.fonts.ready);
    const look = async (s) => {
      if (s) await p.evaluate((st) => { document.body.dataset.state = st; }, s);
      return read();
    };
    const read = () => p.evaluate(() => {
      const cs = (sel) => getComputedStyle(document.querySelector(sel));
      return {
        inner: cs('.ring__inner').borderTopColor,
        shadow: cs('.ring__inner').boxShadow,
        bolt: cs('.ring__bolt').fill,
        label: cs('.ring__label').color,
        pulse: cs('.ring__pulse').animationName,
        pulseOpacity: cs('.ring__pulse').opacity,
        nodeEvents: cs('.node').pointerEvents,
        nodeCursor: cs('.node').cursor,
        number: cs('#downValue').color,
        transition: cs('.ring__inner').transitionDuration,
      };
    });
    await p.emulateMedia({ reducedMotion: 'reduce' });
    let l = await look('disconnected');
    assert.match(l.transition, /^0\.001s/, 'reduced motion: 1 ms transitions');
    // From here on no transition at all, so that end values read at once.
    await p.addStyleTag({ content: '*, *::before, *::after { transition: none !important; }' });
    l = await look('disconnected');
    assert.equal(l.inner, 'rgba(53, 224, 212, 0.28)');
    assert.equal(l.bolt, 'rgba(53, 224, 212, 0.55)');
    assert.equal(l.label, 'rgb(154, 173, 193)');
    assert.equal(l.pulse, 'none');
    assert.equal(l.nodeEvents, 'auto');
    assert.equal(l.nodeCursor, 'pointer');
    assert.equal(l.number, 'rgb(144, 163, 183)');
    l = await look('connecting');
    assert.equal(l.inner, 'rgba(53, 224, 212, 0.55)');
    assert.equal(l.bolt, 'rgb(53, 224, 212)');
    assert.equal(l.label, 'rgb(53, 224, 212)');
    assert.equal(l.pulse, 'none', 'reduced motion: no pulse animation');
    assert.equal(l.pulseOpacity, '0.4', 'reduced motion: a still ring');
    assert.equal(l.nodeEvents, 'none');
    assert.equal(l.nodeCursor, 'default');
    await p.emulateMedia({ reducedMotion: 'no-preference' });
    l = await look('connecting');
    assert.equal(l.pulse, 'pulseRing');
    await p.emulateMedia({ reducedMotion: 'reduce' });
    l = await look('connected');
    assert.equal(l.inner, 'rgba(53, 224, 212, 0.6)');
    assert.match(l.shadow, /rgba\(53, 224, 212, 0\.3\) 0px 0px 52px 0px, rgba\(53, 224, 212, 0\.12\) 0px 0px 40px 0px inset/);
    assert.equal(l.number, 'rgb(234, 242, 251)');
    assert.equal(l.nodeEvents, 'none');
    l = await look('error');
    assert.equal(l.inner, 'rgba(255, 107, 107, 0.5)');
    assert.equal(l.bolt, 'rgba(255, 107, 107, 0.7)');
    assert.equal(l.label, 'rgb(255, 107, 107)');
    assert.equal(l.number, 'rgb(144, 163, 183)');
    // Hover wins over every state look.
    for (const st of ['connected', 'error', 'disconnected']) {
      await p.evaluate((s) => { document.body.dataset.state = s; }, st);
      await p.hover('#ring');
      assert.equal((await look()).inner, 'rgba(53, 224, 212, 0.5)', st);
      await p.mouse.move(0, 790);
    }
    // Sizes and the column.
    const box = (sel) => p.evaluate((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return { x: r.x, y: r.y, w: r.width, h: r.height };
    }, sel);
    assert.deepEqual([(await box('#ring')).w, (await box('#ring')).h], [300, 300]);
    assert.deepEqual([(await box('.ring__inner')).w, (await box('.ring__inner')).h], [279, 279]);
    assert.deepEqual([(await box('.ring__bolt')).w, (await box('.ring__bolt')).h], [75, 75]);
    const app = await box('.app');
    assert.equal(app.w, 480);
    assert.equal(app.x, (1024 - 480) / 2);
    const [down, up] = await p.evaluate(() => Array.from(document.querySelectorAll('.stat')).map((s) => s.getBoundingClientRect().width));
    assert.equal(down, up);
    await p.setViewportSize({ width: 360, height: 720 });
    assert.equal((await box('.app')).w, 360);
    // The banner is the column's last item, under the readout.
    const [latency, banner] = await p.evaluate(() => ['latencyText', 'banner'].map((i) => {
      const r = document.getElementById(i).getBoundingClientRect();
      return { top: r.top, bottom: r.bottom };
    }));
    assert.ok(banner.top >= latency.bottom + 12, `banner below the latency line: ${JSON.stringify([latency, banner])}`);
    // Hidden overlays are not displayed; a shown one covers the page, its
    // sheet takes the width less 24 px each side, and the title bar stays
    // above it with a working language toggle.
    assert.equal(await p.evaluate(() => getComputedStyle(document.getElementById('configOverlay')).display), 'none');
    await p.evaluate(() => { document.getElementById('configOverlay').hidden = false; });
    assert.equal(await p.evaluate(() => getComputedStyle(document.getElementById('configOverlay')).display), 'flex');
    // (offsetWidth: the layout width, whatever the entrance's scale)
    assert.equal(await p.evaluate(() => document.getElementById('configForm').offsetWidth), 312);
    const itBtn = await box('.lang__btn[data-lang="it"]');
    assert.equal(await p.evaluate(([x, y]) => document.elementFromPoint(x, y).dataset.lang, [itBtn.x + itBtn.w / 2, itBtn.y + itBtn.h / 2]), 'it');
    await p.evaluate(() => { document.getElementById('configOverlay').hidden = true; });
    // The three families come from our own origin.
    const fonts = await p.evaluate(async () => {
      await document.fonts.ready;
      return ['600 17px "Space Grotesk"', '400 15px "IBM Plex Sans"', '400 11px "IBM Plex Mono"']
        .map((f) => document.fonts.check(f) && Array.from(document.fonts).some((ff) => ff.status === 'loaded' && f.includes(ff.family.replace(/"/g, ''))));
    });
    assert.deepEqual(fonts, [true, true, true]);
    await p.close();
  });

  it('a stored language other than "it" or "en" is ignored; "it" is kept', async (t) => {
    if (skipIf(t)) return;
    const p = await newPage(server.origin + '/');
    await p.evaluate(() => localStorage.setItem('vesk.lang', 'fr'));
    await p.reload();
    assert.equal(await p.evaluate(() => document.documentElement.lang), 'en');
    assert.equal(await txt(p, '#sessionText'), 'Dedicated tunnel · OpenConnect');
    await p.click('.lang__btn[data-lang="it"]');
    assert.equal(await p.evaluate(() => localStorage.getItem('vesk.lang')), 'it');
    await p.reload();
    assert.equal(await p.evaluate(() => document.documentElement.lang), 'it');
    assert.equal(await txt(p, '#sessionText'), 'Tunnel dedicato · OpenConnect');
    assert.equal(await txt(p, '#banner'), 'Token di sessione mancante: riavvia l’applicazione.');
    assert.deepEqual(await p.evaluate(() => Array.from(document.querySelectorAll('.lang__btn')).map((b) => b.getAttribute('aria-pressed'))), ['true', 'false']);
    await p.evaluate(() => localStorage.removeItem('vesk.lang'));
    await p.close();
  });

  it('first run: the setup hint, then the settings dialog from the ring', async (t) => {
    if (skipIf(t, missing.config)) return;
    requests = [];
    page = await newPage();
    await waitState(page, 'disconnected');
    assert.equal(await txt(page, '#ringLabel'), 'DISCONNECTED');
    assert.equal(await txt(page, '#ringHint'), 'Tap to set up');
    assert.equal(await txt(page, '#sessionText'), 'Dedicated tunnel · OpenConnect');
    assert.deepEqual(await page.evaluate(() => {
      const n = document.getElementById('node');
      return [n.classList.contains('node--empty'), n.getAttribute('aria-label'),
        document.getElementById('nodeBadge').dataset.badge, document.getElementById('nodeName').textContent,
        document.getElementById('nodeHost').textContent];
    }), [true, 'Unconfigured, Tap to set up — Settings', '–', 'Unconfigured', 'Tap to set up']);
    assert.equal(await txt(page, '#downValue'), '—');
    assert.equal(await txt(page, '#latencyText'), 'Latency —');
    // Running as root there is nothing to warn about at start.
    const b = await bannerOf(page);
    if (IS_ROOT) assert.equal(b.hidden, true, JSON.stringify(b));
    // Every request carries the bearer token and the JSON content type; the
    // status is asked for as an event stream.
    const statusReq = apiRequests('/api/status')[0];
    assert.ok(statusReq, 'a status request');
    const headers = await statusReq.headers;
    assert.equal(headers.authorization, 'Bearer ' + server.token);
    assert.equal(headers['content-type'], 'application/json');
    assert.equal(headers.accept, 'text/event-stream');
    await shot(page, '01-first-run');
    await audit(page, 'first run');

    await page.click('#ring');
    assert.equal(await hiddenOf(page, 'configOverlay'), false);
    assert.deepEqual(await bannerOf(page), { hidden: false, cls: 'banner banner--info', text: 'Set the server and your credentials to connect.', shown: true });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'server');
    assert.equal(await txt(page, '#passwordHint'), 'Stored in the system keyring.');
    await shot(page, '02-settings-first-run');
  });

  it('settings: the warnings, a refused save, a save, the stored-password hint', async (t) => {
    if (skipIf(t, missing.config)) return;
    const posts = () => apiRequests('/api/config', 'POST').length;
    // Server and user name are required; nothing is sent.
    await page.click('#configForm button[type=submit]');
    assert.deepEqual(await bannerOf(page), { hidden: false, cls: 'banner banner--warn', text: 'Server and username are required.', shown: true });
    // Every placeholder shows, the pin's too.
    await page.evaluate(() => { document.getElementById('advanced').open = true; });
    await audit(page, 'settings dialog with a warning');
    await page.evaluate(() => { document.getElementById('advanced').open = false; });
    await page.fill('#server', '   ');
    await page.fill('#username', USER);
    await page.press('#username', 'Enter');
    assert.equal((await bannerOf(page)).text, 'Server and username are required.');
    // A first save needs a password.
    await page.fill('#server', `  ${SERVER}  `);
    await page.press('#password', 'Enter');
    assert.deepEqual(await bannerOf(page), { hidden: false, cls: 'banner banner--warn', text: 'Enter your AD password.', shown: true });
    assert.equal(posts(), 0);
    // The API refuses a bad server with its own message; the dialog stays.
    await page.fill('#server', 'bad host');
    await page.fill('#password', PASSWORD);
    await page.click('#configForm button[type=submit]');
    await page.waitForFunction(() => document.getElementById('banner').classList.contains('banner--error'));
    assert.equal((await bannerOf(page)).text, 'the server is not a valid host name');
    assert.equal(await hiddenOf(page, 'configOverlay'), false);
    assert.equal(await page.inputValue('#password'), PASSWORD);
    // A good save, with a pin in the advanced section.
    await page.fill('#server', `  ${SERVER}  `);
    await page.click('#advanced summary');
    await page.fill('#servercert', ` ${PIN} `);
    await shot(page, '03-settings-filled');
    await page.click('#configForm button[type=submit]');
    await page.waitForFunction(() => document.getElementById('configOverlay').hidden);
    const post = apiRequests('/api/config', 'POST').pop();
    assert.equal(post.body, JSON.stringify({ server: SERVER, username: USER, password: PASSWORD, serverCert: PIN }));
    assert.deepEqual(await bannerOf(page), { hidden: false, cls: 'banner banner--info', text: 'Settings saved.', shown: true });
    assert.equal(await page.inputValue('#password'), '');
    assert.equal(await txt(page, '#ringHint'), 'Tap to connect');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('node').className,
      document.getElementById('nodeBadge').dataset.badge, document.getElementById('nodeName').textContent,
      document.getElementById('nodeHost').textContent, document.getElementById('node').getAttribute('aria-label')]),
    ['node panel', 'VV', 'Vesk Vantu', SERVER, `Vesk Vantu, ${SERVER} — Settings`]);
    const cfg = await apiCall('GET', '/api/config');
    assert.deepEqual(cfg.json, { server: SERVER, username: USER, serverCert: PIN, hasPassword: true, configured: true,
      root: IS_ROOT, openconnect: true, keyring: true, keyringLocked: false });

    // Reopened from the node: filled in, the pin section open, the stored
    // password hint, focus on the password; a save without a password keeps it.
    await openSettingsFromNode(page);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('server').value,
      document.getElementById('username').value, document.getElementById('servercert').value,
      document.getElementById('password').value, document.getElementById('advanced').open, document.activeElement.id]),
    [SERVER, USER, PIN, '', true, 'password']);
    assert.equal(await txt(page, '#passwordHint'), 'Leave blank to keep the current password.');
    // The title bar stays usable over the dialog; the hint follows the language.
    await page.click('.lang__btn[data-lang="it"]');
    assert.equal(await txt(page, '#passwordHint'), 'Lascia vuoto per non modificarla.');
    assert.equal(await txt(page, '#configTitle'), 'Impostazioni');
    await shot(page, '04-settings-stored-password-it');
    await page.click('.lang__btn[data-lang="en"]');
    await page.click('#configForm button[type=submit]');
    await page.waitForFunction(() => document.getElementById('configOverlay').hidden);
    assert.equal(apiRequests('/api/config', 'POST').pop().body,
      JSON.stringify({ server: SERVER, username: USER, password: '', serverCert: PIN }));
    assert.equal((await apiCall('GET', '/api/config')).json.hasPassword, true);
    await audit(page, 'configured');
  });

  it('settings: Escape, Cancel and the backdrop close the dialog', async (t) => {
    if (skipIf(t, missing.config)) return;
    await openSettingsFromNode(page);
    await page.fill('#password', 'typed');
    await page.keyboard.press('Escape');
    assert.equal(await hiddenOf(page, 'configOverlay'), true);
    assert.equal(await page.inputValue('#password'), '');
    await openSettingsFromNode(page);
    await page.fill('#password', 'typed');
    await page.click('#configForm [data-close="config"]');
    assert.equal(await hiddenOf(page, 'configOverlay'), true);
    assert.equal(await page.inputValue('#password'), '');
    await openSettingsFromNode(page);
    const title = await page.locator('#configTitle').boundingBox();
    await page.mouse.click(title.x + 5, title.y + 5); // inside the sheet: stays open
    assert.equal(await hiddenOf(page, 'configOverlay'), false);
    await page.mouse.click(6, VIEWPORT.height - 6); // the dimmed backdrop
    assert.equal(await hiddenOf(page, 'configOverlay'), true);
  });

  it('the code dialog: typing, backspace and arrows, paste, empty submit, closing', async (t) => {
    if (skipIf(t, missing.config)) return;
    await openCodeDialog(page);
    assert.equal(await focusedCell(page), 0);
    await page.keyboard.type('1');
    assert.equal(await focusedCell(page), 1);
    await page.keyboard.type('x'); // not a digit: dropped, focus stays
    assert.equal(await cells(page), '1,,,,,');
    assert.equal(await focusedCell(page), 1);
    await page.keyboard.type('2');
    assert.equal(await focusedCell(page), 2);
    await page.keyboard.press('Backspace'); // empty third cell: back to the second, emptied
    assert.equal(await focusedCell(page), 1);
    assert.equal(await cells(page), '1,,,,,');
    await page.keyboard.press('Backspace'); // empty second cell: back to the first, emptied
    assert.equal(await cells(page), ',,,,,');
    assert.equal(await focusedCell(page), 0);
    await page.keyboard.press('Backspace'); // the first cell: nothing to go back to
    assert.equal(await focusedCell(page), 0);
    await page.keyboard.type('7');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await focusedCell(page), 0);
    await page.keyboard.press('Backspace'); // a cell with a digit: deleted as usual
    assert.equal(await cells(page), ',,,,,');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await focusedCell(page), 0);
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    assert.equal(await focusedCell(page), 2);
    for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowRight');
    assert.equal(await focusedCell(page), 5);
    // Paste into any cell fills from the first.
    await paste(page, 3, '12 34 56');
    assert.equal(await cells(page), '1,2,3,4,5,6');
    assert.equal(await focusedCell(page), 5);
    await paste(page, 2, '9999999999');
    assert.equal(await cells(page), '9,9,9,9,9,9');
    await page.evaluate(() => document.querySelectorAll('.otp__cell').forEach((c, i) => { c.value = String(i); }));
    await paste(page, 3, '12');
    assert.equal(await cells(page), '1,2,2,3,4,5');
    assert.equal(await focusedCell(page), 2);
    await paste(page, 4, 'no digits');
    assert.equal(await cells(page), '1,2,2,3,4,5');
    assert.equal(await focusedCell(page), 0);
    // A code that the system or a password manager fills into the first
    // cell spreads over the six, as a paste does.
    await page.evaluate(() => {
      const c = document.querySelectorAll('.otp__cell')[0];
      c.value = '654321';
      c.dispatchEvent(new InputEvent('input', { inputType: 'insertReplacementText', bubbles: true }));
    });
    assert.equal(await cells(page), '6,5,4,3,2,1');
    assert.equal(await focusedCell(page), 5);
    await shot(page, '05-code-dialog');
    await audit(page, 'code dialog');
    // Cancel, then reopening empties the cells.
    await page.click('#otpForm [data-close="otp"]');
    assert.equal(await hiddenOf(page, 'otpOverlay'), true);
    await openCodeDialog(page);
    assert.equal(await cells(page), ',,,,,');
    // An empty code: the warn banner, the dialog stays, nothing is sent.
    await page.keyboard.press('Enter');
    assert.deepEqual(await bannerOf(page), { hidden: false, cls: 'banner banner--warn', text: 'Enter your one-time code.', shown: true });
    assert.equal(await hiddenOf(page, 'otpOverlay'), false);
    await page.click('#otpForm button[type=submit]');
    assert.equal(apiRequests('/api/connect').length, 0);
    // A banner already shown keeps its language.
    await page.click('.lang__btn[data-lang="it"]');
    assert.equal(await txt(page, '#otpTitle'), 'Codice OTP');
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('.otp__cell'), (c) => c.getAttribute('aria-label'))),
      [1, 2, 3, 4, 5, 6].map((n) => `Cifra ${n} di 6`));
    assert.equal((await bannerOf(page)).text, 'Enter your one-time code.');
    await page.click('.lang__btn[data-lang="en"]');
    // Escape and the backdrop close it.
    await page.keyboard.press('Escape');
    assert.equal(await hiddenOf(page, 'otpOverlay'), true);
    await openCodeDialog(page);
    await page.mouse.click(6, VIEWPORT.height - 6);
    assert.equal(await hiddenOf(page, 'otpOverlay'), true);
  });

  it('connecting, then connected with address, session time, rates and latency', { timeout: 60000 }, async (t) => {
    if (skipIf(t, missing.config, missing.session)) return;
    requests = [];
    await typeCode(page, '123456');
    assert.equal(await cells(page), '1,2,3,4,5,6');
    // Status answers wait while the page's own "connecting" is examined,
    // and the tunnel stays down meanwhile: the status stream would tell.
    const release = await holdPolls(page);
    const letUp = bundle.holdTunnel();
    try {
      await page.keyboard.press('Enter');
      // The page shows "connecting" at once.
      assert.equal(await state(page), 'connecting');
      assert.equal(await hiddenOf(page, 'otpOverlay'), true);
      assert.equal((await bannerOf(page)).hidden, true);
      assert.equal(await txt(page, '#ringLabel'), 'CONNECTING…');
      assert.equal(await txt(page, '#ringHint'), 'Connecting…');
      assert.equal(await txt(page, '#sessionText'), 'Authenticating…');
      assert.equal(await txt(page, '#downValue'), '—');
      await page.mouse.move(2, 2);
      await page.waitForTimeout(900); // into the pulse
      await page.screenshot({ path: path.join(shots, '06-connecting.png') });
      await audit(page, 'connecting');
    } finally {
      letUp();
      release(); // later answers pass straight through
    }
    const post = apiRequests('/api/connect', 'POST')[0];
    assert.equal(post.body, '{"otp":"123456"}');

    await waitState(page, 'connected', 30000);
    assert.equal(await txt(page, '#ringLabel'), 'CONNECTED');
    assert.equal(await txt(page, '#ringHint'), 'Tap to disconnect');
    assert.match(await txt(page, '#sessionText'), new RegExp(`^Session 00:00:\\d\\d · ${fx.TUN_ADDR.replace(/\./g, '\\.')}$`));
    assert.equal(await txt(page, '#nodeHost'), SERVER);
    // The fake got the supervisor's exact command line, environment and input.
    const log = bundle.readLog().split('\n');
    assert.deepEqual(log.filter((l) => l.startsWith('ARGS')), [
      `ARGS --protocol=anyconnect --user=${USER} --passwd-on-stdin --non-inter --interface=${fx.IFACE} --servercert=${PIN} -- ${SERVER}`]);
    assert.deepEqual(log.filter((l) => l.startsWith('ENV')), ['ENV LANG=C PATH=/usr/sbin:/usr/bin:/sbin:/bin ']);
    assert.deepEqual(log.filter((l) => l.startsWith('STDIN')), [`STDIN ${PASSWORD}123456`]);
    // The session time counts, the latency to the (loopback) server comes
    // one cycle later, and the rates are formatted.
    await page.waitForFunction(() => /^Latency \d+ ms$/.test(document.getElementById('latencyText').textContent), null, { timeout: 10000 });
    const t1 = await txt(page, '#sessionText');
    await page.waitForFunction((s) => document.getElementById('sessionText').textContent !== s, t1, { timeout: 5000 });
    const rate = /^(0 Mb\/s|\d+ kb\/s|\d+\.\d Mb\/s)$/;
    const rates = async () => page.evaluate(() => ['down', 'up'].map((k) =>
      document.getElementById(k + 'Value').textContent + ' ' + document.getElementById(k + 'Unit').textContent));
    for (const r of await rates()) assert.match(r, rate);
    if (fs.existsSync('/usr/bin/python3')) {
      // The fake feeds about 100 kb/s of received traffic into the tunnel.
      await page.waitForFunction(() => / kb\/s$/.test(document.getElementById('downValue').textContent + ' ' + document.getElementById('downUnit').textContent), null, { timeout: 10000 });
    }
    const status = (await apiCall('GET', '/api/status')).json;
    assert.equal(status.state, 'connected');
    assert.equal(status.ip, fx.TUN_ADDR);
    // The node is informational only.
    await page.click('#node', { force: true });
    await page.evaluate(() => document.getElementById('node').click());
    assert.equal(await hiddenOf(page, 'configOverlay'), true);
    await shot(page, '07-connected');
    await audit(page, 'connected with figures');
  });

  it('the language switch re-renders everything while connected', { timeout: 30000 }, async (t) => {
    if (skipIf(t, missing.config, missing.session)) return;
    assert.equal(await state(page), 'connected');
    t.after(() => page.click('.lang__btn[data-lang="en"]'));
    await page.click('.lang__btn[data-lang="it"]');
    const view = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      pressed: Array.from(document.querySelectorAll('.lang__btn')).map((b) => b.getAttribute('aria-pressed')),
      ring: document.getElementById('ringLabel').textContent,
      hint: document.getElementById('ringHint').textContent,
      session: document.getElementById('sessionText').textContent,
      latency: document.getElementById('latencyText').textContent,
      node: document.getElementById('node').getAttribute('aria-label'),
      labels: Array.from(document.querySelectorAll('[data-i18n]')).map((e) => e.textContent),
      stored: localStorage.getItem('vesk.lang'),
    }));
    assert.equal(view.lang, 'it');
    assert.deepEqual(view.pressed, ['true', 'false']);
    assert.equal(view.ring, 'CONNESSO');
    assert.equal(view.hint, 'Tocca per disconnetterti');
    assert.match(view.session, /^Sessione \d\d:\d\d:\d\d · 10\.201\.0\.50$/);
    assert.match(view.latency, /^Latenza \d+ ms$/);
    assert.equal(view.node, `Vesk Vantu, ${SERVER} — Impostazioni`);
    // The session text and the latency line carry keys too, and show the live texts.
    assert.deepEqual(view.labels, [view.session, 'Download', 'Upload',
      view.latency, 'Registro della connessione', 'Codice OTP', 'Inserisci il codice del tuo autenticatore', 'Annulla', 'Connetti', 'Impostazioni',
      'Server VPN', 'Utente', 'Password', 'Lascia vuoto per non modificarla.', 'Opzioni avanzate',
      'Pin certificato self-signed', '(facoltativo)', 'Annulla', 'Salva',
      'Registro della connessione', 'Cosa ha riportato il programma del tunnel per l’ultima connessione.',
      'Ancora nessun messaggio.', 'Chiudi', 'Copia', 'Non è stato possibile verificare l’identità del server',
      IT['trust.text'], 'Server', 'Pin del certificato', 'Considera attendibile e connetti',
      'Mostra il registro della connessione']);
    assert.equal(view.stored, 'it');
    // The time keeps counting, in Italian.
    await page.waitForFunction((s) => document.getElementById('sessionText').textContent !== s, view.session, { timeout: 5000 });
    assert.match(await txt(page, '#sessionText'), /^Sessione /);
    await shot(page, '08-connected-it');
    await audit(page, 'Italian');
    await page.click('.lang__btn[data-lang="en"]');
    assert.match(await txt(page, '#sessionText'), /^Session \d\d:\d\d:\d\d · /);
  });

  it('disconnect: back to the resting look; the fake removed the interface', { timeout: 30000 }, async (t) => {
    if (skipIf(t, missing.config, missing.session)) return;
    requests = [];
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/disconnect'));
    await page.click('#ring');
    await sent;
    await waitState(page, 'disconnected', 15000);
    assert.equal(apiRequests('/api/disconnect', 'POST').length, 1);
    assert.equal(await txt(page, '#ringLabel'), 'DISCONNECTED');
    assert.equal(await txt(page, '#ringHint'), 'Tap to connect');
    assert.equal(await txt(page, '#sessionText'), 'Dedicated tunnel · OpenConnect');
    assert.deepEqual(await page.evaluate(() => ['downValue', 'downUnit', 'upValue', 'upUnit', 'latencyText']
      .map((i) => document.getElementById(i).textContent)), ['—', '', '—', '', 'Latency —']);
    assert.equal((await bannerOf(page)).hidden, true);
    await fx.waitFor(() => bundle.readLog().includes('DOWN'), 10000, 'the fake to end');
    await fx.waitFor(() => !fx.ifaceExists(), 5000, `${fx.IFACE} to go`);
    await shot(page, '09-disconnected');
  });

  it('a refused connect shows the API message; the next poll clears it', { timeout: 30000 }, async (t) => {
    if (skipIf(t, missing.config, missing.session)) return;
    // The settings file now names a server that validation refuses.
    const file = settingsFile();
    const saved = fs.readFileSync(file, 'utf8');
    fs.writeFileSync(file, JSON.stringify({ server: 'bad host', username: USER }) + '\n');
    try {
      const before = bundle.readLog();
      // Status answers wait while the error look is examined.
      const release = await holdPolls(page);
      try {
        await typeCode(page, '123456');
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => document.body.dataset.state === 'error');
        assert.deepEqual(await bannerOf(page), { hidden: false, cls: 'banner banner--error', text: 'the server is not a valid host name', shown: true });
        assert.equal(await txt(page, '#ringLabel'), 'ERROR');
        assert.equal(await txt(page, '#sessionText'), 'Connection interrupted');
        await shot(page, '10-refused');
      } finally {
        release(); // later answers pass straight through
      }
      // The server is still disconnected: the next poll says so and clears it.
      await waitState(page, 'disconnected', 5000);
      assert.equal((await bannerOf(page)).hidden, true);
      assert.equal(bundle.readLog(), before, 'nothing was started');
    } finally {
      fs.writeFileSync(file, saved);
    }
  });

  it('a session that ends by itself shows its error until the next change of state', { timeout: 60000 }, async (t) => {
    if (skipIf(t, missing.config, missing.session)) return;
    await typeCode(page, fx.FAILING_OTP);
    await page.keyboard.press('Enter');
    await waitState(page, 'error', 20000);
    assert.deepEqual(await bannerOf(page), { hidden: false, cls: 'banner banner--error', text: 'Login failed.', shown: true });
    assert.equal(await txt(page, '#ringLabel'), 'ERROR');
    assert.equal(await txt(page, '#ringHint'), 'Tap to connect');
    assert.equal(await txt(page, '#sessionText'), 'Connection interrupted');
    await shot(page, '11-session-error');
    await audit(page, 'error');
    // Later polls of the same state leave it alone.
    await page.waitForTimeout(2200);
    assert.equal((await bannerOf(page)).text, 'Login failed.');
    // The next connect starts a new state and clears it.
    await typeCode(page, '654321');
    const release = await holdPolls(page);
    const letUp = bundle.holdTunnel();
    try {
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/connect'));
      await page.keyboard.press('Enter');
      assert.equal((await bannerOf(page)).hidden, true);
      assert.equal((await answered).status(), 202);
      assert.equal(await state(page), 'connecting');
      assert.equal((await bannerOf(page)).hidden, true);
    } finally {
      letUp();
      release();
    }
    await waitState(page, 'connected', 30000);
    assert.equal((await bannerOf(page)).hidden, true);
    await page.click('#ring');
    await waitState(page, 'disconnected', 15000);
    await fx.waitFor(() => !fx.ifaceExists(), 10000, `${fx.IFACE} to go`);
  });

  it('an environment warning at start stays through the first status render', { timeout: 30000 }, async (t) => {
    if (skipIf(t, missing.config)) return;
    for (const [flags, kind, text] of [
      [{ root: false }, 'info', 'Opening the VPN needs an administrator: the system will ask for an administrator password at every connect.'],
      [{ keyring: false, root: false }, 'error', 'The system keyring is not available, so the password cannot be stored.'],
      [{ openconnect: false, keyring: false }, 'error', 'openconnect was not found. Install it with the distribution’s package manager (on Debian or Ubuntu: apt install openconnect).'],
    ]) {
      const p = await context.newPage();
      // The real answer with flags that this machine cannot produce.
      await p.route(/\/api\/config$/, async (route) => {
        const res = await route.fetch();
        await route.fulfill({ response: res, json: { ...(await res.json()), ...flags } });
      });
      await p.goto(server.url);
      await p.waitForFunction(() => document.body.dataset.state !== 'loading');
      await p.waitForTimeout(1500);
      assert.deepEqual(await bannerOf(p), { hidden: false, cls: 'banner banner--' + kind, text, shown: true });
      if (kind === 'info') await shot(p, '12-note-root');
      await p.close();
    }
  });

  it('dialogs keep the keyboard: Tab stays inside, Escape gives the focus back, nothing opens beneath', async (t) => {
    if (skipIf(t, missing.config)) return;
    const inside = (id) => page.evaluate((i) => document.getElementById(i).contains(document.activeElement), id);
    const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.className);
    await page.focus('#node');
    await page.keyboard.press('Enter');
    assert.equal(await hiddenOf(page, 'configOverlay'), false);
    assert.equal(await focused(), 'password');
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await inside('configOverlay'), `Tab ${i + 1} left the dialog for ${await focused()}`);
    }
    await page.focus('#server');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'btn btn--primary');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'server');
    // The page behind is out of reach; the title bar's toggle is not.
    assert.deepEqual(await page.evaluate(() => ['.stage', '.readout', '.titlebar'].map((q) => document.querySelector(q).inert)),
      [true, true, false]);
    // The code dialog (also asked for from outside the page) does not open beneath.
    assert.equal(await page.evaluate(async () => (await import('/js/code.js')).openOtp()), false);
    assert.equal(await hiddenOf(page, 'otpOverlay'), true);
    await page.keyboard.press('Escape');
    assert.equal(await hiddenOf(page, 'configOverlay'), true);
    assert.equal(await focused(), 'node');
    assert.deepEqual(await page.evaluate(() => ['.stage', '.readout'].map((q) => document.querySelector(q).inert)), [false, false]);
    // From the ring: the code dialog, and back to the ring by Escape, by
    // Cancel and by the backdrop.
    for (const close of [() => page.keyboard.press('Escape'), () => page.click('#otpForm [data-close]'),
      () => page.mouse.click(6, VIEWPORT.height - 6)]) {
      await page.focus('#ring');
      await page.keyboard.press('Enter');
      assert.equal(await focusedCell(page), 0);
      await close();
      assert.equal(await hiddenOf(page, 'otpOverlay'), true);
      assert.equal(await focused(), 'ring');
    }
  });

  it('a banner raised while a dialog is open is the top element at its place, announced, and takes no focus', async (t) => {
    if (skipIf(t, missing.config)) return;
    const topAtBanner = () => page.evaluate(() => {
      const b = document.getElementById('banner');
      const r = b.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { top: !!hit && b.contains(hit), inView: r.top >= 0 && r.bottom <= innerHeight, dialog: b.closest('.overlay') && b.closest('.overlay').id, role: b.getAttribute('role') };
    });
    for (const size of [VIEWPORT, { width: 360, height: 560 }]) {
      await page.setViewportSize(size);
      // An empty code: the warning shows inside the code dialog, over the
      // dimmed layer, and the focus stays in the cells.
      await openCodeDialog(page);
      await page.keyboard.press('Enter');
      assert.equal((await bannerOf(page)).text, 'Enter your one-time code.');
      assert.deepEqual(await topAtBanner(), { top: true, inView: true, dialog: 'otpOverlay', role: 'alert' });
      assert.equal(await focusedCell(page), 0);
      await shot(page, `13-banner-over-code-dialog-${size.width}x${size.height}`);
      await page.keyboard.press('Escape');
      // Back in the column, its last item.
      assert.equal(await page.evaluate(() => document.querySelector('.app').lastElementChild.id), 'banner');
      // A refused save in the settings dialog.
      await openSettingsFromNode(page);
      await page.fill('#server', 'bad host');
      await page.click('#configForm button[type=submit]');
      await page.waitForFunction(() => document.getElementById('banner').textContent === 'the server is not a valid host name');
      assert.deepEqual(await topAtBanner(), { top: true, inView: true, dialog: 'configOverlay', role: 'alert' });
      assert.equal(await page.evaluate(() => document.activeElement.closest('.overlay').id), 'configOverlay');
      await shot(page, `14-banner-over-settings-${size.width}x${size.height}`);
      await page.keyboard.press('Escape');
    }
    await page.setViewportSize(VIEWPORT);
  });

  it('every dialog of the overlay pattern keeps these rules, also one opened over another', async (t) => {
    if (skipIf(t, missing.config)) return;
    // A further dialog in the page's own pattern, as the markup would carry it.
    const p = await context.newPage();
    await p.route((u) => u.pathname === '/', async (route) => {
      const res = await route.fetch();
      const html = (await res.text()).replace('<div id="banner"', `<div id="extraOverlay" class="overlay" role="dialog" aria-modal="true" aria-labelledby="extraTitle" hidden>
      <div class="sheet"><h2 id="extraTitle" class="sheet__title">Log</h2><pre>line one</pre>
        <div class="sheet__actions"><button type="button" class="btn btn--ghost" data-close="extra">Close</button><button type="button" class="btn btn--primary" id="extraCopy">Copy</button></div>
      </div></div>
    <div id="banner"`);
      await route.fulfill({ response: res, body: html });
    });
    await p.goto(server.url);
    await waitState(p, 'disconnected');
    const focused = () => p.evaluate(() => document.activeElement.id || document.activeElement.className);
    await p.focus('#node');
    await p.keyboard.press('Enter');
    await p.focus('#username');
    // Opened from within the settings: on top of them, with the focus.
    await p.evaluate(() => { document.getElementById('extraOverlay').hidden = false; });
    await p.waitForFunction(() => document.getElementById('extraOverlay').contains(document.activeElement));
    assert.deepEqual(await p.evaluate(() => ['configOverlay', 'extraOverlay'].map((i) => {
      const o = document.getElementById(i);
      return [Number(getComputedStyle(o).zIndex), o.inert];
    })), [[40, true], [41, false]]);
    for (let i = 0; i < 4; i++) {
      await p.keyboard.press('Tab');
      assert.match(await focused(), /^(btn btn--ghost|extraCopy)$/);
    }
    await p.evaluate(async () => (await import('/js/render.js')).banner('error', 'copy failed'));
    assert.equal(await p.evaluate(() => document.getElementById('banner').closest('.overlay').id), 'extraOverlay');
    await p.keyboard.press('Escape');
    assert.equal(await hiddenOf(p, 'extraOverlay'), true);
    assert.equal(await focused(), 'username');
    assert.equal(await p.evaluate(() => document.getElementById('banner').closest('.overlay').id), 'configOverlay');
    await p.keyboard.press('Escape');
    assert.equal(await focused(), 'node');
    await p.close();
  });

  it('in the window: the language comes from the window and every choice goes back to it', async (t) => {
    if (skipIf(t)) return;
    for (const [given, want] of [['it', 'it'], ['en', 'en'], ['fr', 'en'], [undefined, 'en']]) {
      const p = await context.newPage();
      // The two hooks the window gives the page, before any script of it runs.
      await p.addInitScript((lang) => {
        window.posted = [];
        window.webkit = { messageHandlers: { veskLang: { postMessage: (m) => window.posted.push(m) } } };
        if (lang) window.veskWindow = { lang };
      }, given);
      await p.goto(server.origin + '/');
      await p.evaluate(() => localStorage.setItem('vesk.lang', 'it'));
      await p.reload();
      assert.equal(await p.evaluate(() => document.documentElement.lang), want, String(given));
      assert.deepEqual(await p.evaluate(() => window.posted), [want]);
      await p.click(`.lang__btn[data-lang="${want === 'it' ? 'en' : 'it'}"]`);
      assert.deepEqual(await p.evaluate(() => window.posted), [want, want === 'it' ? 'en' : 'it']);
      // The page's own storage is not where the window's choice lives.
      assert.equal(await p.evaluate(() => localStorage.getItem('vesk.lang')), 'it');
      await p.evaluate(() => localStorage.removeItem('vesk.lang'));
      await p.close();
    }
  });

  it('keyboard only: first-run setup, save, connect with a code, disconnect; the focus always shows', { timeout: 90000 }, async (t) => {
    if (skipIf(t, missing.config, missing.session)) return;
    fs.rmSync(settingsFile());
    const user = USER + '-keys';
    const p = await newPage();
    await waitState(p, 'disconnected');
    assert.equal(await txt(p, '#ringHint'), 'Tap to set up');
    const focusShown = async (want) => {
      const f = await p.evaluate(() => {
        const a = document.activeElement;
        const cs = getComputedStyle(a);
        return {
          id: a.id || a.className,
          visible: a.matches(':focus-visible'),
          drawn: (cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 2) || cs.boxShadow !== 'none',
        };
      });
      assert.deepEqual(f, { id: want, visible: true, drawn: true });
    };
    for (let i = 0; i < 6 && (await p.evaluate(() => document.activeElement.id)) !== 'ring'; i++) {
      await p.keyboard.press('Tab');
    }
    await focusShown('ring');
    await p.keyboard.press('Enter');
    await focusShown('server');
    await p.keyboard.type(SERVER);
    await p.keyboard.press('Tab');
    await focusShown('username');
    await p.keyboard.type(user);
    await p.keyboard.press('Tab');
    await focusShown('password');
    await p.keyboard.type(PASSWORD);
    // The server's certificate pin, behind the advanced options.
    await p.keyboard.press('Tab');
    await focusShown('');
    await p.keyboard.press('Enter');
    await p.keyboard.press('Tab');
    await focusShown('servercert');
    await p.keyboard.type(PIN);
    await p.keyboard.press('Enter');
    await p.waitForFunction(() => document.getElementById('configOverlay').hidden);
    assert.equal((await bannerOf(p)).text, 'Settings saved.');
    await focusShown('ring');
    assert.equal(await txt(p, '#ringHint'), 'Tap to connect');
    await p.keyboard.press('Enter');
    await focusShown('otp__cell');
    await p.keyboard.type('123456');
    assert.equal(await focusedCell(p), 5);
    await p.keyboard.press('Enter');
    await focusShown('ring');
    await waitState(p, 'connected', 30000);
    await focusShown('ring');
    assert.deepEqual(bundle.readLog().split('\n').filter((l) => l.startsWith('STDIN')).pop(), `STDIN ${PASSWORD}123456`);
    assert.match(bundle.readLog().split('\n').filter((l) => l.startsWith('ARGS')).pop(), new RegExp(`--user=${user} `));
    await p.keyboard.press('Enter');
    await waitState(p, 'disconnected', 15000);
    await focusShown('ring');
    await shot(p, '15-keyboard-only-done');
    await fx.waitFor(() => !fx.ifaceExists(), 10000, `${fx.IFACE} to go`);
    await p.close();
  });

  it('reflow: nothing sideways at 360×560 or at 200 % zoom of a 480 px window; the four sizes on screen', { timeout: 60000 }, async (t) => {
    if (skipIf(t, missing.config)) return;
    // The figures of a live session come from a stand-in status answer: only
    // the layout is looked at here.
    const live = { state: 'connected', server: SERVER, ip: fx.TUN_ADDR, uptime: 3725, downBps: 12345678, upBps: 987654, latencyMs: 23.4 };
    for (const [name, width, height, scale] of [['360x560', 360, 560, 1], ['480x860', 480, 860, 1],
      ['1280x800', 1280, 800, 1], ['480x860-at-200pct', 240, 430, 2]]) {
      const ctx = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: scale, locale: 'en-US' });
      const p = await ctx.newPage();
      await p.route(/\/api\/status$/, (route) => route.fulfill({ json: live }));
      await p.goto(server.url);
      await waitState(p, 'connected');
      await p.evaluate(() => document.fonts.ready);
      for (const l of ['en', 'it']) {
        await p.click(`.lang__btn[data-lang="${l}"]`);
        assert.deepEqual(await au.overflow(p), [], `${name} connected ${l}`);
      }
      await shot(p, `16-reflow-${name}-connected-it`);
      await p.click('.lang__btn[data-lang="en"]');
      await p.route(/\/api\/status$/, (route) => route.fulfill({ json: { state: 'disconnected' } }));
      await waitState(p, 'disconnected');
      await p.evaluate(async () => {
        (await import('/js/settings.js')).openConfig();
        document.getElementById('advanced').open = true;
        (await import('/js/render.js')).banner('warn', 'Server and username are required.');
      });
      assert.deepEqual(await au.overflow(p), [], `${name} settings`);
      assert.deepEqual(await p.evaluate(() => {
        // The title bar never covers the sheet.
        const bar = document.querySelector('.titlebar').getBoundingClientRect();
        const sheet = document.getElementById('configForm').getBoundingClientRect();
        return sheet.top >= bar.bottom;
      }), true, `${name}: the sheet below the title bar`);
      await shot(p, `17-reflow-${name}-settings`);
      await p.keyboard.press('Escape');
      await p.evaluate(async () => (await import('/js/code.js')).openOtp());
      assert.deepEqual(await au.overflow(p), [], `${name} code dialog`);
      await shot(p, `18-reflow-${name}-code`);
      await ctx.close();
    }
  });

  it('reconnecting: the ring says so, the rates read 0, no latency, the session time runs on; in both languages', { timeout: 30000 }, async (t) => {
    if (skipIf(t, missing.config)) return;
    const base = { state: 'connected', server: SERVER, ip: fx.TUN_ADDR, uptime: 65, downBps: 0, upBps: 0, latencyMs: 0 };
    let answer = Object.assign({}, base, { reconnecting: true });
    const ctx = await browser.newContext({ locale: 'en-US' });
    const p = await ctx.newPage();
    await p.route(/\/api\/status$/, (route) => route.fulfill({ json: answer }));
    await p.goto(server.url);
    await waitState(p, 'connected');
    const view = () => p.evaluate(() => ({
      ring: document.getElementById('ringLabel').textContent,
      hint: document.getElementById('ringHint').textContent,
      session: document.getElementById('sessionText').textContent,
      down: document.getElementById('downValue').textContent + ' ' + document.getElementById('downUnit').textContent,
      latency: document.getElementById('latencyText').textContent,
      reconnecting: document.body.dataset.reconnecting,
    }));
    await p.waitForFunction(() => document.body.dataset.reconnecting === 'true');
    for (const [l, ring, hint, session, latency] of [
      ['en', 'Reconnecting…', 'Tap to disconnect', 'Session 00:01:05 · ' + fx.TUN_ADDR, 'Latency —'],
      ['it', 'Riconnessione…', 'Tocca per disconnetterti', 'Sessione 00:01:05 · ' + fx.TUN_ADDR, 'Latenza —'],
    ]) {
      await p.click(`.lang__btn[data-lang="${l}"]`);
      assert.deepEqual(await view(), { ring, hint, session, down: '0 Mb/s', latency, reconnecting: 'true' }, l);
    }
    await shot(p, '19-reconnecting-it');
    // Healed: the same session, its figures back.
    answer = Object.assign({}, base, { uptime: 70, downBps: 2000000, latencyMs: 12, reconnecting: false });
    await p.waitForFunction(() => document.body.dataset.reconnecting === 'false');
    assert.deepEqual(await view(), { ring: 'CONNESSO', hint: 'Tocca per disconnetterti', session: 'Sessione 00:01:10 · ' + fx.TUN_ADDR,
      down: '2,0 Mb/s', latency: 'Latenza 12 ms', reconnecting: 'false' });
    await ctx.close();
  });

  it('eight states were audited', (t) => {
    if (skipIf(t, missing.config, missing.session)) return;
    assert.deepEqual(audited, ['first run', 'settings dialog with a warning', 'configured', 'code dialog', 'connecting',
      'connected with figures', 'Italian', 'error']);
  });

  it('trust on first use: the host and the pin, one click, the code, connected', { timeout: 60000 }, async (t) => {
    if (skipIf(t, missing.config, missing.session)) return;
    const cleared = await apiCall('POST', '/api/config', JSON.stringify({ server: SERVER, username: USER, password: '', serverCert: '' }));
    assert.equal(cleared.status, 200);
    await page.reload();
    await waitState(page, 'disconnected');
    await typeCode(page, '123456');
    await page.keyboard.press('Enter');
    await waitState(page, 'error', 20000);
    await page.waitForFunction(() => !document.getElementById('trust').hidden);
    assert.equal((await bannerOf(page)).text, 'Server certificate verify failed: signer not found');
    const view = () => page.evaluate(() => ['troubleHint', 'trustHost', 'trustPin', 'trustBtn']
      .map((i) => document.getElementById(i).textContent));
    assert.deepEqual(await view(), [EN['trouble.certUntrusted'], SERVER, PIN, 'Trust this server and connect']);
    assert.equal(await txt(page, '.trust__title'), EN['trust.title']);
    await page.click('.lang__btn[data-lang="it"]');
    assert.deepEqual(await view(), [IT['trouble.certUntrusted'], SERVER, PIN, 'Considera attendibile e connetti']);
    assert.equal(await txt(page, '.trust__title'), IT['trust.title']);
    await shot(page, '20-trust-it');
    await page.click('.lang__btn[data-lang="en"]');
    // One click saves the pin, leaves the password as stored, and asks for the code.
    requests = [];
    await page.click('#trustBtn');
    await page.waitForFunction(() => !document.getElementById('otpOverlay').hidden);
    assert.equal(apiRequests('/api/config', 'POST').pop().body,
      JSON.stringify({ server: SERVER, username: USER, password: '', serverCert: PIN }));
    assert.equal(await focusedCell(page), 0);
    const cfg = (await apiCall('GET', '/api/config')).json;
    assert.deepEqual([cfg.serverCert, cfg.hasPassword], [PIN, true]);
    await page.keyboard.type('123456');
    await page.keyboard.press('Enter');
    await waitState(page, 'connected', 30000);
    assert.equal(await hiddenOf(page, 'trouble'), true);
    assert.equal(bundle.readLog().split('\n').filter((l) => l.startsWith('STDIN')).pop(), `STDIN ${PASSWORD}123456`);
    await page.click('#ring');
    await waitState(page, 'disconnected', 15000);
    await fx.waitFor(() => !fx.ifaceExists(), 10000, `${fx.IFACE} to go`);
  });

  it('a locked keyring is shown as locked, with how to unlock; the password is not asked for again', { timeout: 30000 }, async (t) => {
    if (skipIf(t, missing.config)) return;
    const p = await context.newPage();
    let locked = true;
    assert.equal((await apiCall('GET', '/api/status')).json.state, 'disconnected', 'no session error to show first');
    // The real answers, as a locked keyring makes them.
    await p.route(/\/api\/config$/, async (route) => {
      const res = await route.fetch();
      const json = await res.json();
      await route.fulfill({ response: res, json: locked ? { ...json, hasPassword: false, configured: false, keyringLocked: true } : json });
    });
    await p.goto(server.url);
    await p.waitForFunction(() => document.body.dataset.state !== 'loading');
    assert.deepEqual(await bannerOf(p), { hidden: false, cls: 'banner banner--warn', text: EN['err.keyringLocked'], shown: true });
    assert.equal(await txt(p, '#ringHint'), EN['hint.unlock']);
    // Still locked: a tap asks again and says so; no dialog opens.
    await p.evaluate(() => { document.getElementById('banner').hidden = true; });
    const asked = p.waitForRequest((r) => r.url().endsWith('/api/config'));
    await p.click('#ring');
    await asked;
    await p.waitForFunction(() => !document.getElementById('banner').hidden);
    assert.equal((await bannerOf(p)).text, EN['err.keyringLocked']);
    assert.deepEqual([await hiddenOf(p, 'otpOverlay'), await hiddenOf(p, 'configOverlay')], [true, true]);
    // The settings say it too, in both languages, and an empty password saves.
    await p.click('#node');
    assert.equal(await txt(p, '#passwordHint'), EN['config.keyringLocked']);
    await p.click('.lang__btn[data-lang="it"]');
    assert.equal(await txt(p, '#passwordHint'), IT['config.keyringLocked']);
    assert.equal(await txt(p, '#ringHint'), IT['hint.unlock']);
    await shot(p, '21-keyring-locked-it');
    await p.click('.lang__btn[data-lang="en"]');
    await p.click('#configForm button[type=submit]');
    await p.waitForFunction(() => document.getElementById('configOverlay').hidden);
    assert.equal((await bannerOf(p)).text, EN['ok.saved']);
    // Unlocked meanwhile: the next tap finds the password and asks for the code.
    await p.reload();
    await p.waitForFunction(() => document.body.dataset.state !== 'loading');
    locked = false;
    await p.click('#ring');
    await p.waitForFunction(() => !document.getElementById('otpOverlay').hidden);
    await p.close();
  });

  it('a changed certificate: a warning and no trust; the log view from the error, with Copy', { timeout: 60000 }, async (t) => {
    if (skipIf(t, missing.config, missing.session)) return;
    await apiCall('POST', '/api/config', JSON.stringify({ server: SERVER, username: USER, password: '', serverCert: OTHER_PIN }));
    try {
      await changedCertificate();
    } finally {
      await apiCall('POST', '/api/config', JSON.stringify({ server: SERVER, username: USER, password: '', serverCert: PIN }));
    }
  });

  async function changedCertificate() {
    await page.reload();
    await waitState(page, 'disconnected');
    await typeCode(page, '123456');
    await page.keyboard.press('Enter');
    await waitState(page, 'error', 20000);
    await page.waitForFunction((k) => document.getElementById('troubleHint').textContent === k, EN['trouble.certChanged']);
    assert.equal(await hiddenOf(page, 'trust'), true);
    const log = (await apiCall('GET', '/api/log')).json;
    assert.equal(log.cert, null);
    assert.ok(log.lines.some((l) => l.startsWith('None of the 1 fingerprint(s) specified via --servercert match')), log.lines.join('\n'));
    await page.click('.lang__btn[data-lang="it"]');
    assert.equal(await txt(page, '#troubleHint'), IT['trouble.certChanged']);
    await shot(page, '22-certificate-changed-it');
    await page.click('.lang__btn[data-lang="en"]');

    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    await page.click('#troubleLog');
    await page.waitForFunction(() => !document.getElementById('logOverlay').hidden);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'logText');
    const shown = await txt(page, '#logText');
    assert.equal(shown, log.lines.join('\n'));
    assert.ok(!shown.includes(PASSWORD));
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('logText')).fontFamily.includes('IBM Plex Mono')), true);
    await page.click('#logCopy');
    await page.waitForFunction(() => document.getElementById('logStatus').textContent !== '');
    assert.equal(await txt(page, '#logStatus'), EN['log.copied']);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), shown);
    await shot(page, '23-log');
    await page.keyboard.press('Escape');
    assert.equal(await hiddenOf(page, 'logOverlay'), true);
  }

  it('a wrong code: the hint in both languages; the log view from the main view by keyboard', { timeout: 60000 }, async (t) => {
    if (skipIf(t, missing.config, missing.session)) return;
    await page.reload();
    await page.waitForFunction(() => document.body.dataset.state !== 'loading');
    await typeCode(page, fx.FAILING_OTP);
    await page.keyboard.press('Enter');
    await waitState(page, 'error', 20000);
    await page.waitForFunction((k) => document.getElementById('troubleHint').textContent === k, EN['trouble.login']);
    assert.equal((await bannerOf(page)).text, 'Login failed.', 'the program\'s own words stay in the banner');
    await page.click('.lang__btn[data-lang="it"]');
    assert.equal(await txt(page, '#troubleHint'), IT['trouble.login']);
    assert.equal(await txt(page, '#logOpen'), IT['log.open']);
    await page.click('.lang__btn[data-lang="en"]');
    // Reached with the keyboard from the main view.
    await page.focus('#node');
    await page.keyboard.press('Tab');
    for (let i = 0; i < 6 && await page.evaluate(() => document.activeElement.id) !== 'logOpen'; i++) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'logOpen');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('logText').textContent.includes('Login failed.'));
    assert.equal(await txt(page, '#logTitle'), EN['log.title']);
    await page.click('#logOverlay [data-close="log"]');
    assert.equal(await hiddenOf(page, 'logOverlay'), true);
  });

  it('the status stream: changes made elsewhere show without a poll; a server without it is polled', { timeout: 60000 }, async (t) => {
    if (skipIf(t, missing.session)) return;
    // This page's own requests: the other pages keep their streams too.
    const asked = [];
    const p = await context.newPage();
    p.on('request', (r) => { if (new URL(r.url()).pathname === '/api/status') asked.push(r); });
    await p.goto(server.url);
    await p.waitForFunction(() => document.body.dataset.state !== 'loading');
    // Another client connects and disconnects; the page follows the stream.
    assert.equal((await apiCall('POST', '/api/connect', JSON.stringify({ otp: '123456' }))).status, 202);
    await waitState(p, 'connected', 30000);
    const off = await apiCall('POST', '/api/disconnect');
    assert.ok(off.status >= 200 && off.status < 300, JSON.stringify(off));
    await waitState(p, 'disconnected', 30000);
    assert.equal(asked.length, 1, 'the stream, and no poll');
    assert.equal((await asked[0].allHeaders()).accept, 'text/event-stream');
    await p.close();

    // A server that answers the stream's request with the plain status.
    const q = await context.newPage();
    await q.route(/\/api\/status$/, async (route) => {
      const h = route.request().headers();
      if (h.accept !== 'text/event-stream') return route.continue();
      return route.fulfill({ response: await route.fetch({ headers: Object.assign({}, h, { accept: 'application/json' }) }) });
    });
    await q.goto(server.url);
    await waitState(q, 'disconnected');
    const poll = await q.waitForRequest((r) => r.url().endsWith('/api/status') && r.headers().accept !== 'text/event-stream',
      { timeout: 5000 });
    assert.equal((await poll.allHeaders()).authorization, 'Bearer ' + server.token);
    await q.close();
  });

  it('no request left for any other host', async (t) => {
    if (skipIf(t)) return;
    assert.deepEqual(foreign, []);
    for (const r of requests) assert.ok(r.url.startsWith(server.origin + '/') || r.url.startsWith('data:'), r.url);
  });
});
