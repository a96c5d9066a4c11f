'use strict';
// Pure page logic under node's test runner: the catalogue, the look-ups,
// the formats and the texts chosen per state.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadApp, stripBlocks } = require('./load-app.js');

// The catalogue in its order, as a macOS build carries it.
const CATALOGUE = [
  ['ring.disconnected', 'DISCONNECTED', 'NON CONNESSO'],
  ['ring.connecting', 'CONNECTING…', 'CONNESSIONE…'],
  ['ring.connected', 'CONNECTED', 'CONNESSO'],
  ['ring.error', 'ERROR', 'ERRORE'],
  ['ring.loading', '···', '···'],
  ['hint.connect', 'Tap to connect', 'Tocca per connetterti'],
  ['hint.disconnect', 'Tap to disconnect', 'Tocca per disconnetterti'],
  ['hint.connecting', 'Connecting…', 'Connessione in corso…'],
  ['hint.setup', 'Tap to set up', 'Tocca per configurare'],
  ['session.tagline', 'Dedicated tunnel · OpenConnect', 'Tunnel dedicato · OpenConnect'],
  ['session.authenticating', 'Authenticating…', 'Autenticazione e handshake…'],
  ['session.interrupted', 'Connection interrupted', 'Connessione interrotta'],
  ['session.uptime', null, null],
  ['node.name', 'Vesk Vantu', 'Vesk Vantu'],
  ['node.unconfigured', 'Unconfigured', 'Non configurato'],
  ['stats.download', 'Download', 'Download'],
  ['stats.upload', 'Upload', 'Upload'],
  ['latency.none', 'Latency —', 'Latenza —'],
  ['latency.value', null, null],
  ['otp.title', 'One-time code', 'Codice OTP'],
  ['otp.subtitle', 'Enter the code from your authenticator', 'Inserisci il codice del tuo autenticatore'],
  ['otp.connect', 'Connect', 'Connetti'],
  ['otp.digit', null, null],
  ['action.cancel', 'Cancel', 'Annulla'],
  ['config.title', 'Settings', 'Impostazioni'],
  ['config.server', 'Server VPN', 'Server VPN'],
  ['config.username', 'User', 'Utente'],
  ['config.password', 'Password', 'Password'],
  ['config.keyringNote', 'Stored in your macOS Keychain.', 'Salvata nel Portachiavi di macOS.'],
  ['config.passwordKeep', 'Leave blank to keep the current password.', 'Lascia vuoto per non modificarla.'],
  ['config.advanced', 'Advanced options', 'Opzioni avanzate'],
  ['config.cert', 'Self-signed certificate pin', 'Pin certificato self-signed'],
  ['config.optional', '(optional)', '(facoltativo)'],
  ['config.save', 'Save', 'Salva'],
  ['err.serverUser', 'Server and username are required.', 'Server e utente sono obbligatori.'],
  ['err.password', 'Enter your AD password.', 'Inserisci la password AD.'],
  ['err.otp', 'Enter your one-time code.', 'Inserisci il codice OTP.'],
  ['err.noOpenconnect',
    'openconnect was not found inside the app. Reinstall VESK Stormglider (on an Intel Mac: brew install openconnect).',
    'openconnect non è stato trovato nell’app. Reinstalla VESK Stormglider (su un Mac Intel: brew install openconnect).'],
  ['err.noKeyring',
    'The Keychain is not available, so the password cannot be stored.',
    'Il Portachiavi non è disponibile: impossibile salvare la password.'],
  ['note.root',
    'Opening the VPN needs an administrator: macOS will ask for an administrator password at every connect.',
    'Aprire la VPN richiede un amministratore: macOS chiederà la password di un amministratore a ogni connessione.'],
  ['note.setup', 'Set the server and your credentials to connect.', 'Imposta il server e le credenziali per connetterti.'],
  ['err.token', 'Session token missing: restart the application.', 'Token di sessione mancante: riavvia l’applicazione.'],
  ['err.config', null, null],
  ['ok.saved', 'Settings saved.', 'Impostazioni salvate.'],
];
const KEYS = CATALOGUE.map((r) => r[0]);
// Troubleshooting's keys, after the page's own, in this order.
const TROUBLE_KEYS = ['log.open', 'log.details', 'log.title', 'log.subtitle', 'log.empty', 'log.copy', 'log.copied',
  'log.copyFailed', 'action.close', 'trust.title', 'trust.text', 'trust.host', 'trust.pin', 'trust.action',
  'trouble.certUntrusted', 'trouble.certChanged', 'trouble.login', 'trouble.unreachable', 'trouble.unknownHost',
  'trouble.elevation', 'trouble.polkitDismissed', 'trouble.polkitRefused', 'trouble.tun', 'err.keyringLocked', 'config.keyringLocked', 'hint.unlock'];
// The reconnecting state and the endings of a session that was up.
const RECONNECT_KEYS = ['ring.reconnecting', 'trouble.reconnectTimeout', 'trouble.reconnectAddress',
  'trouble.cookieRejected', 'trouble.serverEnded'];
const ALL_KEYS = KEYS.concat(TROUBLE_KEYS, RECONNECT_KEYS);
const PLATFORM_KEYS = ['err.noOpenconnect', 'err.noKeyring', 'note.root', 'config.keyringNote'];
const TROUBLE_PLATFORM_KEYS = ['trouble.tun', 'err.keyringLocked', 'config.keyringLocked'];
const INTERPOLATING = ['session.uptime', 'latency.value', 'otp.digit', 'err.config'];

const darwin = loadApp('darwin');
const linux = loadApp('linux');

function inLang(app, l, fn) {
  app.setLang(l);
  try {
    return fn(app.context);
  } finally {
    app.setLang('en');
  }
}

test('catalogue: both languages have the same keys, the 44 in catalogue order first, on both platforms', () => {
  assert.equal(KEYS.length, 44);
  for (const app of [darwin, linux]) {
    assert.deepEqual(Object.keys(app.I18N).sort(), ['en', 'it']);
    assert.deepEqual(Object.keys(app.I18N.en), ALL_KEYS);
    assert.deepEqual(Object.keys(app.I18N.it), ALL_KEYS);
  }
  assert.equal(darwin.I18N.en['trust.action'], 'Trust this server and connect');
});

test('catalogue: a macOS build carries every text exactly as given', () => {
  for (const [key, en, it] of CATALOGUE) {
    if (en === null) continue;
    assert.equal(darwin.I18N.en[key], en, key + ' (en)');
    assert.equal(darwin.I18N.it[key], it, key + ' (it)');
  }
});

test('catalogue: only the interpolating entries are functions', () => {
  for (const app of [darwin, linux]) {
    for (const l of ['en', 'it']) {
      for (const key of ALL_KEYS) {
        const want = INTERPOLATING.includes(key) ? 'function' : 'string';
        assert.equal(typeof app.I18N[l][key], want, `${l} ${key}`);
      }
    }
  }
});

test('catalogue: a Linux build has Linux wordings for the four macOS texts and the rest unchanged', () => {
  for (const l of ['en', 'it']) {
    for (const key of KEYS) {
      if (INTERPOLATING.includes(key)) continue;
      const d = darwin.I18N[l][key];
      const x = linux.I18N[l][key];
      if (!PLATFORM_KEYS.includes(key)) {
        assert.equal(x, d, `${l} ${key}`);
        continue;
      }
      assert.notEqual(x, d, `${l} ${key}`);
      assert.doesNotMatch(x, /macOS|Keychain|Portachiavi|Mac\b|brew|Homebrew/, `${l} ${key}`);
      // Same length and tone: within a third of the macOS text's length,
      // a full sentence ending like it.
      assert.ok(Math.abs(x.length - d.length) <= d.length / 3, `${l} ${key}: ${x.length} vs ${d.length}`);
      assert.equal(x.slice(-1), d.slice(-1), `${l} ${key}`);
    }
  }
  assert.match(linux.I18N.en['err.noKeyring'], /system keyring/);
  assert.match(linux.I18N.en['config.keyringNote'], /system keyring/);
  assert.match(linux.I18N.en['err.noOpenconnect'], /package manager/);
  assert.match(linux.I18N.en['note.root'], /the system will ask for an administrator password/);
  assert.match(linux.I18N.it['err.noKeyring'], /portachiavi di sistema/);
  assert.match(linux.I18N.it['err.noOpenconnect'], /gestore di pacchetti/);
  assert.match(linux.I18N.it['note.root'], /il sistema chiederà la password di un amministratore/);
  for (const l of ['en', 'it']) {
    for (const key of TROUBLE_KEYS) {
      const d = darwin.I18N[l][key];
      const x = linux.I18N[l][key];
      if (!TROUBLE_PLATFORM_KEYS.includes(key)) {
        assert.equal(x, d, `${l} ${key}`);
        continue;
      }
      assert.notEqual(x, d, `${l} ${key}`);
      assert.doesNotMatch(x, /macOS|Keychain|Portachiavi|Mac\b|brew|Homebrew/, `${l} ${key}`);
    }
  }
});

test('catalogue: the typographic characters are the exact ones', () => {
  const all = (app, l) => ALL_KEYS.filter((k) => !INTERPOLATING.includes(k)).map((k) => app.I18N[l][k]).join('\n');
  for (const app of [darwin, linux]) {
    for (const l of ['en', 'it']) {
      const text = all(app, l);
      assert.doesNotMatch(text, /\.\.\./, 'three full stops instead of the ellipsis');
      assert.doesNotMatch(text, /'/, 'a straight apostrophe');
      assert.doesNotMatch(text, /--/, 'two hyphens instead of the em dash');
    }
  }
  assert.equal(darwin.I18N.en['ring.connecting'].slice(-1), '\u2026');
  assert.equal(darwin.I18N.it['session.authenticating'].slice(-1), '\u2026');
  assert.equal(darwin.I18N.en['ring.loading'], '\u00b7\u00b7\u00b7');
  assert.ok(darwin.I18N.it['session.tagline'].includes(' \u00b7 '));
  assert.equal(darwin.I18N.en['latency.none'], 'Latency \u2014');
  assert.ok(darwin.I18N.it['err.token'].includes('l\u2019applicazione'));
  assert.ok(darwin.I18N.it['err.noOpenconnect'].includes('nell\u2019app'));
});

test('t: plain texts in the current language; a missing key yields the key itself', () => {
  const c = darwin.context;
  assert.equal(c.t('ring.connected'), 'CONNECTED');
  inLang(darwin, 'it', () => assert.equal(c.t('ring.connected'), 'CONNESSO'));
  for (const key of ['no.such.key', '', 'constructor', '__proto__', 'toString', 'hasOwnProperty']) {
    assert.equal(c.t(key), key);
    assert.equal(c.tf(key, 'x'), key);
  }
});

test('t: no fallback to the other language', () => {
  const app = loadApp('linux');
  app.run("delete I18N.it['ok.saved']");
  app.setLang('it');
  assert.equal(app.context.t('ok.saved'), 'ok.saved');
  assert.equal(app.context.tf('ok.saved'), 'ok.saved');
  app.setLang('en');
  assert.equal(app.context.t('ok.saved'), 'Settings saved.');
});

test('tf: the four interpolating entries, and plain entries as t', () => {
  const c = linux.context;
  assert.equal(c.tf('session.uptime', '00:10:00', '10.8.0.2'), 'Session 00:10:00 · 10.8.0.2');
  assert.equal(c.tf('session.uptime', '00:10:00', ''), 'Session 00:10:00');
  assert.equal(c.tf('latency.value', 13), 'Latency 13 ms');
  assert.equal(c.tf('otp.digit', 1, 6), 'Digit 1 of 6');
  assert.equal(c.tf('err.config', 'boom — <b>&'), 'Could not read configuration: boom — <b>&');
  assert.equal(c.tf('ring.error', 'ignored'), 'ERROR');
  inLang(linux, 'it', () => {
    assert.equal(c.tf('session.uptime', '00:10:00', '10.8.0.2'), 'Sessione 00:10:00 · 10.8.0.2');
    assert.equal(c.tf('session.uptime', '00:10:00', ''), 'Sessione 00:10:00');
    assert.equal(c.tf('latency.value', 13), 'Latenza 13 ms');
    assert.equal(c.tf('otp.digit', 6, 6), 'Cifra 6 di 6');
    assert.equal(c.tf('err.config', 'x'), 'Impossibile leggere la configurazione: x');
  });
});

test('setSpeed: number and unit in both languages', () => {
  const cases = [
    // bps, en value, it value, unit
    [999, '0', '0', 'Mb/s'],
    [1000, '1', '1', 'kb/s'],
    [999499, '999', '999', 'kb/s'],
    [999500, '1000', '1000', 'kb/s'],
    [1e6, '1.0', '1,0', 'Mb/s'],
    [12345678, '12.3', '12,3', 'Mb/s'],
    [1150000, '1.2', '1,2', 'Mb/s'], // halves upward
    [1049999, '1.0', '1,0', 'Mb/s'],
    [1500, '2', '2', 'kb/s'],
    [0, '0', '0', 'Mb/s'],
    [undefined, '0', '0', 'Mb/s'],
    [-5000, '0', '0', 'Mb/s'],
  ];
  for (const [bps, en, it, unit] of cases) {
    for (const [l, want] of [['en', en], ['it', it]]) {
      inLang(linux, l, (c) => {
        const v = { textContent: 'x' };
        const u = { textContent: 'x' };
        c.setSpeed(v, u, bps);
        assert.equal(v.textContent, want, `${bps} ${l}`);
        assert.equal(u.textContent, unit, `${bps} ${l}`);
      });
    }
  }
});

test('fmtUptime', () => {
  const c = linux.context;
  const cases = [[0, '00:00:00'], [5, '00:00:05'], [59.9, '00:00:59'], [3661, '01:01:01'], [3723, '01:02:03'],
    [359999, '99:59:59'], [360000, '100:00:00'], [-1, '00:00:00'], [-3661, '00:00:00'],
    [undefined, '00:00:00'], [NaN, '00:00:00']];
  for (const [s, want] of cases) assert.equal(c.fmtUptime(s), want, String(s));
});

test('latency line', () => {
  const c = linux.context;
  assert.equal(c.latencyTextFor(0), 'Latency —');
  assert.equal(c.latencyTextFor(undefined), 'Latency —');
  assert.equal(c.latencyTextFor(12.5), 'Latency 13 ms');
  assert.equal(c.latencyTextFor(12.49), 'Latency 12 ms');
  assert.equal(c.latencyTextFor(0.04), 'Latency 0 ms');
  inLang(linux, 'it', () => assert.equal(c.latencyTextFor(7), 'Latenza 7 ms'));
});

test('hint per state, configured or not', () => {
  const app = loadApp('linux');
  const c = app.context;
  const full = { server: 'vpn.example.com', username: 'u', hasPassword: true };
  const cases = [
    // cfg, state, en
    [null, 'disconnected', 'Tap to set up'],
    [null, 'loading', 'Tap to set up'],
    [null, 'error', 'Tap to set up'],
    [null, 'connected', 'Tap to disconnect'],
    [null, 'connecting', 'Connecting…'],
    [full, 'disconnected', 'Tap to connect'],
    [full, 'error', 'Tap to connect'],
    [full, 'connected', 'Tap to disconnect'],
    [full, 'connecting', 'Connecting…'],
    [{ ...full, hasPassword: false }, 'disconnected', 'Tap to set up'],
    [{ ...full, server: '' }, 'disconnected', 'Tap to set up'],
    [{ ...full, username: '' }, 'disconnected', 'Tap to set up'],
  ];
  for (const [cfg, state, want] of cases) {
    app.setCfg(cfg);
    assert.equal(c.hintFor(state), want, `${JSON.stringify(cfg)} ${state}`);
  }
  app.setCfg(full);
  app.setLang('it');
  assert.equal(c.hintFor('disconnected'), 'Tocca per connetterti');
  assert.equal(c.hintFor('connected'), 'Tocca per disconnetterti');
  assert.equal(c.hintFor('connecting'), 'Connessione in corso…');
  app.setCfg(null);
  assert.equal(c.hintFor('disconnected'), 'Tocca per configurare');
});

test('session text per state', () => {
  const c = linux.context;
  assert.equal(c.sessionTextFor('disconnected', {}), 'Dedicated tunnel · OpenConnect');
  assert.equal(c.sessionTextFor('loading', {}), 'Dedicated tunnel · OpenConnect');
  assert.equal(c.sessionTextFor('connecting', {}), 'Authenticating…');
  assert.equal(c.sessionTextFor('error', { error: 'x' }), 'Connection interrupted');
  assert.equal(c.sessionTextFor('connected', { uptime: 5 }), 'Session 00:00:05');
  assert.equal(c.sessionTextFor('connected', { uptime: 600, ip: '10.8.0.2' }), 'Session 00:10:00 · 10.8.0.2');
  inLang(linux, 'it', () => {
    assert.equal(c.sessionTextFor('connected', { uptime: 3661, ip: '10.8.0.2' }), 'Sessione 01:01:01 · 10.8.0.2');
    assert.equal(c.sessionTextFor('connecting', {}), 'Autenticazione e handshake…');
    assert.equal(c.sessionTextFor('error', {}), 'Connessione interrotta');
    assert.equal(c.sessionTextFor('disconnected', {}), 'Tunnel dedicato · OpenConnect');
  });
});

test('node panel per settings and state', () => {
  const app = loadApp('linux');
  const c = app.context;
  const view = () => JSON.parse(JSON.stringify(c.nodeView()));
  app.setCfg(null);
  assert.deepEqual(view(), {
    empty: true, badge: '–', name: 'Unconfigured', host: 'Tap to set up', label: 'Unconfigured, Tap to set up — Settings',
  });
  app.setCfg({ server: '', username: 'u', hasPassword: true });
  assert.equal(view().empty, true);
  app.setCfg({ server: 'vpn.example.com', username: '', hasPassword: false });
  assert.deepEqual(view(), {
    empty: false, badge: 'VV', name: 'Vesk Vantu', host: 'vpn.example.com', label: 'Vesk Vantu, vpn.example.com — Settings',
  });
  // The label names what the node shows, so it follows the live server.
  app.setLastStatus({ state: 'connected', server: 'other.example.com' });
  assert.equal(view().host, 'other.example.com');
  assert.equal(view().label, 'Vesk Vantu, other.example.com — Settings');
  app.setLastStatus({ state: 'connecting', server: 'other.example.com' });
  assert.equal(view().host, 'other.example.com');
  app.setLastStatus({ state: 'connecting', server: '' });
  assert.equal(view().host, 'vpn.example.com');
  app.setLastStatus({ state: 'disconnected', server: 'other.example.com' });
  assert.equal(view().host, 'vpn.example.com');
  app.setLang('it');
  assert.equal(view().label, 'Vesk Vantu, vpn.example.com — Impostazioni');
  app.setCfg(null);
  assert.equal(view().label, 'Non configurato, Tocca per configurare — Impostazioni');
  assert.equal(view().host, 'Tocca per configurare');
});

test('language choice at start', () => {
  const c = linux.context;
  assert.equal(c.chooseLang('it', 'en-US'), 'it');
  assert.equal(c.chooseLang('en', 'it-IT'), 'en');
  assert.equal(c.chooseLang('fr', 'it-IT'), 'it');
  assert.equal(c.chooseLang('IT', 'en-GB'), 'en');
  assert.equal(c.chooseLang(null, 'IT'), 'it');
  assert.equal(c.chooseLang(null, 'it'), 'it');
  assert.equal(c.chooseLang(null, 'de-DE'), 'en');
  assert.equal(c.chooseLang(null, undefined), 'en');
});

test('code cells: last digit, pasted digits and the focus after a paste', () => {
  const c = linux.context;
  assert.equal(c.lastDigit('7'), '7');
  assert.equal(c.lastDigit('78'), '8');
  assert.equal(c.lastDigit('7a'), '7');
  assert.equal(c.lastDigit('a'), '');
  assert.equal(c.lastDigit(''), '');
  assert.equal(c.pastedDigits('12 34 56'), '123456');
  assert.equal(c.pastedDigits('1234567890'), '123456');
  assert.equal(c.pastedDigits('code: 12'), '12');
  assert.equal(c.pastedDigits('none'), '');
  assert.equal(c.focusAfterPaste(6), 5);
  assert.equal(c.focusAfterPaste(2), 2);
  assert.equal(c.focusAfterPaste(0), 0);
  // What a one-time-code filling writes counts as a paste; typing never does.
  for (const [type, value, fill] of [
    ['insertReplacementText', '123456', true], [undefined, '123456', true], ['insertFromDrop', '12', true],
    ['insertText', '12', false], ['insertCompositionText', '12', false], ['insertReplacementText', '1', false],
    ['insertReplacementText', 'ab', false],
  ]) assert.equal(c.isFill(type, value), fill, `${type} ${value}`);
  assert.equal(c.OTP_LEN === undefined ? linux.run('OTP_LEN') : c.OTP_LEN, 6);
  assert.equal(linux.run('POLL_MS'), 1000);
});

test('without a document nothing starts and no token is read', () => {
  assert.equal(linux.run('page.el'), null);
  assert.equal(linux.run('TOKEN'), '');
  const app = loadApp('linux', { location: { search: '?token=abc123' } });
  assert.equal(app.run('TOKEN'), 'abc123');
});

test('stripBlocks keeps only the chosen platform and removes the markers', () => {
  const text = 'a/*@if-linux*/L/*@end*/b/*@if-darwin*/D/*@end*/c/*@if-linux*/L2/*@end*/';
  assert.equal(stripBlocks(text, 'linux'), 'aLbcL2');
  assert.equal(stripBlocks(text, 'darwin'), 'abDc');
  assert.throws(() => stripBlocks('x/*@if-linux*/y', 'linux'), /unterminated/);
  for (const app of [darwin, linux]) assert.doesNotMatch(app.source, /\/\*@(if-[a-z]+|end)\*\//);
});

test('api: token and content type on every request, caller headers last; failures', async () => {
  const calls = [];
  let reply = { status: 200, body: '{"state":"connected"}' };
  const fetch = async (p, o) => {
    calls.push({ p, o });
    if (reply === 'down') throw new TypeError('Failed to fetch');
    return { status: reply.status, text: async () => reply.body };
  };
  const app = loadApp('linux', { fetch, location: { search: '?x=1&token=abc' } });
  const api = app.context.api;
  const plain = (v) => JSON.parse(JSON.stringify(v));

  assert.deepEqual(plain(await api('/api/status')), { state: 'connected' });
  assert.equal(calls[0].p, '/api/status');
  assert.deepEqual(plain(calls[0].o.headers), { Authorization: 'Bearer abc', 'Content-Type': 'application/json' });
  await api('/api/connect', { method: 'POST', body: '{"otp":"1"}', headers: { 'Content-Type': 'text/plain', 'X-A': 'b' } });
  assert.equal(calls[1].o.method, 'POST');
  assert.equal(calls[1].o.body, '{"otp":"1"}');
  assert.deepEqual(plain(calls[1].o.headers), { Authorization: 'Bearer abc', 'Content-Type': 'text/plain', 'X-A': 'b' });

  reply = { status: 202, body: '' };
  assert.equal(await api('/api/connect', { method: 'POST' }), null);
  reply = { status: 200, body: 'not json' };
  assert.equal(await api('/api/status'), null);

  const failsWith = async (r, message, code = '') => {
    reply = r;
    await assert.rejects(api('/api/disconnect', { method: 'POST' }), (e) => e.message === message && (e.code || '') === code);
  };
  await failsWith({ status: 409, body: '{"error":"not connected","code":"not_connected"}\n' }, 'not connected', 'not_connected');
  await failsWith({ status: 400, body: '{"error":"already connected \u2014 disconnect first"}' }, 'already connected — disconnect first');
  await failsWith({ status: 400, body: '{"error":"x","code":5}' }, 'x');
  await failsWith({ status: 503, body: '' }, 'error 503');
  await failsWith({ status: 500, body: '<html>oops</html>' }, 'error 500');
  await failsWith({ status: 401, body: '{"error":""}' }, 'error 401');
  await failsWith({ status: 404, body: '{"message":"x"}' }, 'error 404');
  await failsWith({ status: 302, body: '' }, 'error 302');
  await failsWith('down', 'Failed to fetch');
});

test('troubleFor: the hint for a session error, and when a certificate may be trusted', () => {
  const c = linux.context;
  const PIN = 'pin-sha256:k80+/XaP+daiotES64ZNCxH+Sht7JnDDR86D6THxObk=';
  const CERT_ERR = 'Server certificate verify failed: signer not found';
  const noPin = { lines: ['SSL negotiation with 10.200.0.1', CERT_ERR, '', 'Certificate from VPN server "10.200.0.1" failed verification.',
    `    --servercert ${PIN}`, 'Failed to complete authentication'], cert: { host: '10.200.0.1', pin: PIN } };
  const cfg = (serverCert) => ({ server: '10.200.0.1:4443', username: 'alice', serverCert });
  const log = (...lines) => ({ lines, cert: null });
  const cases = [
    // name, error, log, config, session server, hint key, offered pin, refusal's code, errorCode
    ['no pin saved: trust offered', CERT_ERR, noPin, cfg(''), '10.200.0.1:4443', 'trouble.certUntrusted', PIN, undefined, 'session_failed'],
    ['no pin saved, but the settings name another server now', CERT_ERR, noPin, cfg(''), 'old.example.com', 'trouble.certUntrusted', null, undefined, 'session_failed'],
    ['another pin saved: changed, never offered', CERT_ERR, noPin, cfg('pin-sha256:AAAA'), '10.200.0.1:4443', 'trouble.certChanged', null, undefined, 'session_failed'],
    ['that very pin was just trusted', CERT_ERR, noPin, cfg(PIN), '10.200.0.1:4443', '', null, undefined, 'session_failed'],
    ['the pin does not match the server\'s key', CERT_ERR,
      log(CERT_ERR, `None of the 1 fingerprint(s) specified via --servercert match server's certificate: ${PIN}`), cfg('pin-sha256:AAAA'), '', 'trouble.certChanged', null, undefined, 'cert_changed'],
    ['wrong password or code', 'Login failed.', log('Login failed.', 'Failed to complete authentication'), cfg(PIN), '', 'trouble.login', null, undefined, 'login_failed'],
    ['unknown host: openconnect\'s telling line is not the error', 'Failed to complete authentication',
      log("getaddrinfo failed for host 'no-such-host.invalid': Name or service not known", 'Failed to complete authentication'), cfg(''), '', 'trouble.unknownHost', null, undefined, 'unknown_host'],
    ['server unreachable', 'Failed to connect to host 10.200.0.1',
      log('Failed to connect to 10.200.0.1:4444: Connection refused', 'Failed to connect to host 10.200.0.1'), cfg(''), '', 'trouble.unreachable', null, undefined, 'unreachable'],
    ['elevation cancelled', 'sudo: a password is required', log('sudo: a password is required'), cfg(''), '', 'trouble.elevation', null, undefined, 'elevation_refused'],
    ['elevation refused', 'sudo: 3 incorrect password attempts', log('Sorry, try again.', 'sudo: 3 incorrect password attempts'), cfg(''), '', 'trouble.elevation', null, undefined, 'elevation_refused'],
    ['polkit: the dialog was dismissed', 'authentication dismissed — the VPN tunnel needs administrator rights',
      log('Error executing command as another user: Request dismissed'), cfg(''), '', 'trouble.polkitDismissed', null, undefined, 'polkit_dismissed'],
    ['polkit: no agent', 'no authentication agent — polkit cannot ask for an administrator password',
      log('Error executing command as another user: No authentication agent found.'), cfg(''), '', 'trouble.polkitRefused', null, undefined, 'polkit_no_agent'],
    ['polkit: not authorised', 'not authorised to open the VPN tunnel',
      log('Error executing command as another user: Not authorized', '', 'This incident has been reported.'), cfg(''), '', 'trouble.polkitRefused', null, undefined, 'polkit_refused'],
    ['no tun device', 'Failed to open tun device: No such file or directory', log('Failed to open tun device: No such file or directory'), cfg(''), '', 'trouble.tun', null, undefined, 'tun_failed'],
    ['no right to the tun device', 'Failed to bind local tun device (TUNSETIFF): Operation not permitted',
      log('Failed to bind local tun device (TUNSETIFF): Operation not permitted'), cfg(''), '', 'trouble.tun', null, undefined, 'tun_failed'],
    ['a refused request: the last session\'s log is not about it', 'already connected — disconnect first', noPin, cfg(''), '10.200.0.1:4443', '', null, undefined, ''],
    ['connect refused: the keyring is locked', 'the keyring is locked — unlock it (log out and back in, or unlock the “Login” keyring in Passwords and Keys), then connect again',
      noPin, cfg(PIN), '10.200.0.1:4443', 'err.keyringLocked', null, 'keyring_locked'],
    ['connect refused: the Keychain is locked', 'the Keychain is locked — unlock it in Keychain Access, then connect again', null, cfg(''), '', 'err.keyringLocked', null, 'keyring_locked'],
    ['connect refused: no password stored', 'no stored password — open settings and save your credentials', null, cfg(''), '', '', null, 'no_password'],
    ['a refusal\'s words alone name no hint', 'the keyring is locked — unlock it, then connect again', null, cfg(''), '', '', null, undefined, ''],
    ['a refusal is not read against the log', 'Login failed.', log('Login failed.'), cfg(''), '', '', null, 'start_failed'],
    ['the server restarted: the cookie is refused', 'Cookie was rejected by server; exiting.',
      log('Cookie is no longer valid, ending session', 'Reconnect failed', 'Cookie was rejected by server; exiting.'), cfg(PIN), '', 'trouble.cookieRejected', null, undefined, 'cookie_rejected'],
    ['reconnecting timed out, past refused attempts', 'CSTP reconnect failed; exiting.',
      log('Failed to reconnect to host 10.200.0.1: Connection refused', 'sleep 100s, remaining timeout 20s', 'Reconnect failed',
        'CSTP reconnect failed; exiting.'), cfg(PIN), '', 'trouble.reconnectTimeout', null, undefined, 'reconnect_timeout'],
    ['another address on reconnect', 'Reconnect gave different Legacy IP address (10.201.0.9 != 10.201.0.50)',
      log('Reconnect gave different Legacy IP address (10.201.0.9 != 10.201.0.50)', 'Reconnect failed'), cfg(PIN), '', 'trouble.reconnectAddress', null, undefined, 'reconnect_address'],
    ['the server ended the session', 'Session terminated by server; exiting.',
      log('Session terminated by server; exiting.'), cfg(PIN), '', 'trouble.serverEnded', null, undefined, 'server_ended'],
    ['no error text: the log alone tells', '', log('Login failed.'), cfg(''), '', 'trouble.login', null, undefined, 'login_failed'],
    ['no log yet: the error alone tells', 'Login failed.', null, null, '', 'trouble.login', null, undefined, 'login_failed'],
    ['the code is what counts, never the words', 'Login failed.', log('Login failed.'), cfg(''), '', 'trouble.unreachable', null, undefined, 'unreachable'],
    ['a code without a hint', 'connection closed by the server', log('Login failed.'), cfg(''), '', '', null, undefined, 'session_failed'],
  ];
  for (const [name, error, l, config, server, key, pin, code, errorCode] of cases) {
    const got = c.troubleFor({ state: 'error', error, errorCode, server, code }, l, config);
    assert.equal(got.key, key, name);
    assert.equal(got.cert ? got.cert.pin : null, pin, name);
    if (key) {
      for (const lg of ['en', 'it']) inLang(linux, lg, () => assert.notEqual(c.t(key), key, `${name} (${lg})`));
    }
  }
});

test('the status stream: complete events are rendered, a partial one waits for the rest', () => {
  const app = loadApp('linux');
  const events = (text) => JSON.parse(JSON.stringify(app.run(`streamEvents(${JSON.stringify(text)})`)));
  const cases = [
    ['', [], ''],
    ['data: {"state":"connected"}\n\n', ['{"state":"connected"}'], ''],
    ['data: {"a":1}\n\ndata: {"a":2}\n\ndata: {"a', ['{"a":1}', '{"a":2}'], 'data: {"a'],
    ['data:{"a":1}\n\n', ['{"a":1}'], ''],                 // no space after the colon
    [': a comment\n\ndata: {"a":1}\n\n', ['{"a":1}'], ''], // comments carry no data
    ['event: status\ndata: {"a":\ndata: 1}\n\n', ['{"a":\n1}'], ''], // data lines join
  ];
  for (const [text, data, rest] of cases) {
    assert.deepEqual(events(text), { data, rest }, JSON.stringify(text));
  }
});
