// Stormglider · Vesk Vantu — the page's controller.
//
// The one classic script of the page, loaded last in the body. Its pure
// parts (catalogue, look-ups, formats, the texts chosen per state) only
// read the page state below, so tests load this file under node; the
// start-up at the bottom runs only where a document exists.
//
// Platform wordings: four entries per language name macOS things. Each
// comes in two platform blocks (the "@if-linux" and "@if-darwin" comment
// markers, closed by "@end"); the embedding step (cmake/embed.cmake) keeps
// only the block of the platform being built. The Linux block comes last,
// so even an unstripped file reads the Linux wordings.
'use strict';

// ---------------------------------------------------------------------------
// Message catalogue: the same keys in both tables — the page's own in
// catalogue order, then those of troubleshooting. Entries that interpolate
// are functions.

const I18N = {
  en: {
    'ring.disconnected': 'DISCONNECTED',
    'ring.connecting': 'CONNECTING…',
    'ring.connected': 'CONNECTED',
    'ring.error': 'ERROR',
    'ring.loading': '···',
    'hint.connect': 'Tap to connect',
    'hint.disconnect': 'Tap to disconnect',
    'hint.connecting': 'Connecting…',
    'hint.setup': 'Tap to set up',
    'session.tagline': 'Dedicated tunnel · OpenConnect',
    'session.authenticating': 'Authenticating…',
    'session.interrupted': 'Connection interrupted',
    'session.uptime': (time, ip) => 'Session ' + str(time) + (str(ip) ? ' · ' + str(ip) : ''),
    'node.name': 'Vesk Vantu',
    'node.unconfigured': 'Unconfigured',
    'stats.download': 'Download',
    'stats.upload': 'Upload',
    'latency.none': 'Latency —',
    'latency.value': (ms) => 'Latency ' + str(ms) + ' ms',
    'otp.title': 'One-time code',
    'otp.subtitle': 'Enter the code from your authenticator',
    'otp.connect': 'Connect',
    'otp.digit': (n, total) => 'Digit ' + str(n) + ' of ' + str(total),
    'action.cancel': 'Cancel',
    'config.title': 'Settings',
    'config.server': 'Server VPN',
    'config.username': 'User',
    'config.password': 'Password',
    /*@if-darwin*/
    'config.keyringNote': 'Stored in your macOS Keychain.',
    /*@end*/
    /*@if-linux*/
    'config.keyringNote': 'Stored in the system keyring.',
    /*@end*/
    'config.passwordKeep': 'Leave blank to keep the current password.',
    'config.advanced': 'Advanced options',
    'config.cert': 'Self-signed certificate pin',
    'config.optional': '(optional)',
    'config.save': 'Save',
    'err.serverUser': 'Server and username are required.',
    'err.password': 'Enter your AD password.',
    'err.otp': 'Enter your one-time code.',
    /*@if-darwin*/
    'err.noOpenconnect': 'openconnect was not found inside the app. Reinstall VESK Stormglider (on an Intel Mac: brew install openconnect).',
    'err.noKeyring': 'The Keychain is not available, so the password cannot be stored.',
    'note.root': 'Opening the VPN needs an administrator: macOS will ask for an administrator password at every connect.',
    /*@end*/
    /*@if-linux*/
    'err.noOpenconnect': 'openconnect was not found. Install it with the distribution’s package manager (on Debian or Ubuntu: apt install openconnect).',
    'err.noKeyring': 'The system keyring is not available, so the password cannot be stored.',
    'note.root': 'Opening the VPN needs an administrator: the system will ask for an administrator password at every connect.',
    /*@end*/
    'note.setup': 'Set the server and your credentials to connect.',
    'err.token': 'Session token missing: restart the application.',
    'err.config': (msg) => 'Could not read configuration: ' + str(msg),
    'ok.saved': 'Settings saved.',

    // Troubleshooting: the log view, trust on first use, the hints under a
    // session's error, the locked keyring.
    'log.open': 'Connection log',
    'log.details': 'Show the connection log',
    'log.title': 'Connection log',
    'log.subtitle': 'What the tunnel program reported for the last connection.',
    'log.empty': 'Nothing was reported yet.',
    'log.copy': 'Copy',
    'log.copied': 'Copied to the clipboard.',
    'log.copyFailed': 'Could not copy: select the text and copy it by hand.',
    'action.close': 'Close',
    'trust.title': 'The server’s identity could not be verified',
    'trust.text': 'Its certificate is not signed by an authority this computer knows. Trust it only if your administrator confirms that this pin belongs to your VPN server: the pin is then saved and checked at every connection.',
    'trust.host': 'Server',
    'trust.pin': 'Certificate pin',
    'trust.action': 'Trust this server and connect',
    'trouble.certUntrusted': 'The server presented a certificate that this computer cannot verify.',
    'trouble.certChanged': 'The server’s certificate has changed: it no longer matches the pin you saved. Someone may be intercepting the connection. Connect only once your administrator confirms the new certificate, then replace or clear the pin in Settings.',
    'trouble.login': 'The password or the one-time code was not accepted. Enter a fresh code from your authenticator; if it keeps failing, save your AD password again in Settings.',
    'trouble.unreachable': 'The VPN server could not be reached. Check your internet connection and the server address in Settings; the server may also be down.',
    'trouble.unknownHost': 'The server’s name could not be found. Check the server address in Settings and your internet connection.',
    'trouble.elevation': 'Administrator rights were refused or the request was cancelled. Opening the VPN needs an administrator password at every connect: try again and enter it.',
    'trouble.polkitDismissed': 'The request for administrator rights was closed before it was answered. Opening the VPN needs them: tap again and authenticate in the dialog.',
    'trouble.polkitRefused': 'You may not open the VPN from this account, or no authentication agent could ask for a password. Start your desktop’s authentication agent (log out and back in to a graphical session), or ask an administrator to add you to the netdev group.',
    /*@if-darwin*/
    'trouble.tun': 'The tunnel interface could not be created. Restart the computer and try again.',
    'err.keyringLocked': 'Your macOS Keychain is locked, so the stored password cannot be read. Unlock it in Keychain Access, then try again.',
    'config.keyringLocked': 'The Keychain is locked: unlock it to use the stored password, or leave blank to keep it.',
    /*@end*/
    /*@if-linux*/
    'trouble.tun': 'The tunnel device could not be created. Check that the tun module is loaded (modprobe tun) and that /dev/net/tun exists.',
    'err.keyringLocked': 'Your system keyring is locked, so the stored password cannot be read. Unlock it (log out and back in, or unlock the “Login” keyring in Passwords and Keys), then try again.',
    'config.keyringLocked': 'The keyring is locked: unlock it to use the stored password, or leave blank to keep it.',
    /*@end*/
    'hint.unlock': 'Unlock the keyring, then tap',
    // A connected session whose connection to the server is made again,
    // and how such a session may end.
    'ring.reconnecting': 'Reconnecting…',
    'trouble.reconnectTimeout': 'The connection to the VPN server was lost and could not be restored in time. Check your network connection, then connect again.',
    'trouble.reconnectAddress': 'The connection was restored, but the server gave this computer a different tunnel address, so the session had to end. Connect again.',
    'trouble.cookieRejected': 'The VPN server no longer knows this session (it was probably restarted). Connect again with a fresh one-time code.',
    'trouble.serverEnded': 'The VPN server ended the session. Connect again; if it keeps happening, ask your administrator.',
  },
  it: {
    'ring.disconnected': 'NON CONNESSO',
    'ring.connecting': 'CONNESSIONE…',
    'ring.connected': 'CONNESSO',
    'ring.error': 'ERRORE',
    'ring.loading': '···',
    'hint.connect': 'Tocca per connetterti',
    'hint.disconnect': 'Tocca per disconnetterti',
    'hint.connecting': 'Connessione in corso…',
    'hint.setup': 'Tocca per configurare',
    'session.tagline': 'Tunnel dedicato · OpenConnect',
    'session.authenticating': 'Autenticazione e handshake…',
    'session.interrupted': 'Connessione interrotta',
    'session.uptime': (time, ip) => 'Sessione ' + str(time) + (str(ip) ? ' · ' + str(ip) : ''),
    'node.name': 'Vesk Vantu',
    'node.unconfigured': 'Non configurato',
    'stats.download': 'Download',
    'stats.upload': 'Upload',
    'latency.none': 'Latenza —',
    'latency.value': (ms) => 'Latenza ' + str(ms) + ' ms',
    'otp.title': 'Codice OTP',
    'otp.subtitle': 'Inserisci il codice del tuo autenticatore',
    'otp.connect': 'Connetti',
    'otp.digit': (n, total) => 'Cifra ' + str(n) + ' di ' + str(total),
    'action.cancel': 'Annulla',
    'config.title': 'Impostazioni',
    'config.server': 'Server VPN',
    'config.username': 'Utente',
    'config.password': 'Password',
    /*@if-darwin*/
    'config.keyringNote': 'Salvata nel Portachiavi di macOS.',
    /*@end*/
    /*@if-linux*/
    'config.keyringNote': 'Salvata nel portachiavi di sistema.',
    /*@end*/
    'config.passwordKeep': 'Lascia vuoto per non modificarla.',
    'config.advanced': 'Opzioni avanzate',
    'config.cert': 'Pin certificato self-signed',
    'config.optional': '(facoltativo)',
    'config.save': 'Salva',
    'err.serverUser': 'Server e utente sono obbligatori.',
    'err.password': 'Inserisci la password AD.',
    'err.otp': 'Inserisci il codice OTP.',
    /*@if-darwin*/
    'err.noOpenconnect': 'openconnect non è stato trovato nell’app. Reinstalla VESK Stormglider (su un Mac Intel: brew install openconnect).',
    'err.noKeyring': 'Il Portachiavi non è disponibile: impossibile salvare la password.',
    'note.root': 'Aprire la VPN richiede un amministratore: macOS chiederà la password di un amministratore a ogni connessione.',
    /*@end*/
    /*@if-linux*/
    'err.noOpenconnect': 'openconnect non è stato trovato. Installalo con il gestore di pacchetti della distribuzione (su Debian o Ubuntu: apt install openconnect).',
    'err.noKeyring': 'Il portachiavi di sistema non è disponibile: impossibile salvare la password.',
    'note.root': 'Aprire la VPN richiede un amministratore: il sistema chiederà la password di un amministratore a ogni connessione.',
    /*@end*/
    'note.setup': 'Imposta il server e le credenziali per connetterti.',
    'err.token': 'Token di sessione mancante: riavvia l’applicazione.',
    'err.config': (msg) => 'Impossibile leggere la configurazione: ' + str(msg),
    'ok.saved': 'Impostazioni salvate.',

    'log.open': 'Registro della connessione',
    'log.details': 'Mostra il registro della connessione',
    'log.title': 'Registro della connessione',
    'log.subtitle': 'Cosa ha riportato il programma del tunnel per l’ultima connessione.',
    'log.empty': 'Ancora nessun messaggio.',
    'log.copy': 'Copia',
    'log.copied': 'Copiato negli appunti.',
    'log.copyFailed': 'Copia non riuscita: seleziona il testo e copialo a mano.',
    'action.close': 'Chiudi',
    'trust.title': 'Non è stato possibile verificare l’identità del server',
    'trust.text': 'Il suo certificato non è firmato da un’autorità nota a questo computer. Consideralo attendibile solo se l’amministratore conferma che questo pin appartiene al tuo server VPN: il pin verrà salvato e controllato a ogni connessione.',
    'trust.host': 'Server',
    'trust.pin': 'Pin del certificato',
    'trust.action': 'Considera attendibile e connetti',
    'trouble.certUntrusted': 'Il server ha presentato un certificato che questo computer non può verificare.',
    'trouble.certChanged': 'Il certificato del server è cambiato: non corrisponde più al pin salvato. Qualcuno potrebbe intercettare la connessione. Connettiti solo dopo che l’amministratore ha confermato il nuovo certificato, poi sostituisci o cancella il pin nelle Impostazioni.',
    'trouble.login': 'La password o il codice OTP non sono stati accettati. Inserisci un codice nuovo dell’autenticatore; se continua a fallire, salva di nuovo la password AD nelle Impostazioni.',
    'trouble.unreachable': 'Il server VPN non è raggiungibile. Controlla la connessione a internet e l’indirizzo del server nelle Impostazioni; il server potrebbe anche essere spento.',
    'trouble.unknownHost': 'Il nome del server non è stato trovato. Controlla l’indirizzo del server nelle Impostazioni e la connessione a internet.',
    'trouble.elevation': 'I diritti di amministratore sono stati negati o la richiesta è stata annullata. Aprire la VPN richiede la password di un amministratore a ogni connessione: riprova e inseriscila.',
    'trouble.polkitDismissed': 'La richiesta dei diritti di amministratore è stata chiusa senza risposta. Aprire la VPN li richiede: tocca di nuovo e autenticati nella finestra.',
    'trouble.polkitRefused': 'Da questo account non puoi aprire la VPN, oppure nessun agente di autenticazione ha potuto chiedere una password. Avvia l’agente di autenticazione del desktop (esci e rientra in una sessione grafica), oppure chiedi a un amministratore di aggiungerti al gruppo netdev.',
    /*@if-darwin*/
    'trouble.tun': 'Non è stato possibile creare l’interfaccia del tunnel. Riavvia il computer e riprova.',
    'err.keyringLocked': 'Il Portachiavi di macOS è bloccato: la password salvata non può essere letta. Sbloccalo in Accesso Portachiavi, poi riprova.',
    'config.keyringLocked': 'Il Portachiavi è bloccato: sbloccalo per usare la password salvata, oppure lascia vuoto per mantenerla.',
    /*@end*/
    /*@if-linux*/
    'trouble.tun': 'Non è stato possibile creare il dispositivo del tunnel. Controlla che il modulo tun sia caricato (modprobe tun) e che /dev/net/tun esista.',
    'err.keyringLocked': 'Il portachiavi di sistema è bloccato: la password salvata non può essere letta. Sbloccalo (esci e rientra nella sessione, oppure sblocca il portachiavi “Login” in Password e chiavi), poi riprova.',
    'config.keyringLocked': 'Il portachiavi è bloccato: sbloccalo per usare la password salvata, oppure lascia vuoto per mantenerla.',
    /*@end*/
    'hint.unlock': 'Sblocca il portachiavi, poi tocca',
    'ring.reconnecting': 'Riconnessione…',
    'trouble.reconnectTimeout': 'La connessione al server VPN si è interrotta e non è stato possibile ripristinarla in tempo. Controlla la connessione di rete, poi connettiti di nuovo.',
    'trouble.reconnectAddress': 'La connessione è stata ripristinata, ma il server ha assegnato a questo computer un indirizzo del tunnel diverso, quindi la sessione è terminata. Connettiti di nuovo.',
    'trouble.cookieRejected': 'Il server VPN non riconosce più questa sessione (probabilmente è stato riavviato). Connettiti di nuovo con un nuovo codice OTP.',
    'trouble.serverEnded': 'Il server VPN ha terminato la sessione. Connettiti di nuovo; se succede ancora, rivolgiti all’amministratore.',
  },
};

// ---------------------------------------------------------------------------
// Constants and page state.

const TOKEN = readToken();
const POLL_MS = 1000;
const OTP_LEN = 6;

let lang = 'en';
let cfg = null;        // last configResp; never holds a password
let lastStatus = null; // last rendered snapshot
let lastState = '';    // state of the last rendered snapshot
let el = null;         // elements by id, the cells and the language buttons
let lastLog = null;    // last answer of GET /api/log: { lines, cert }
let logTimer = null;   // refreshes the open log view
let configLoad = null; // the first settings read, which the ring's choice needs

function str(v) {
  return v === undefined || v === null ? '' : String(v);
}

function readToken() {
  try {
    if (typeof location === 'undefined') return '';
    return new URLSearchParams(location.search).get('token') || '';
  } catch (_) {
    return '';
  }
}

// ---------------------------------------------------------------------------
// Message look-up. A key missing from the current language's table yields
// the key itself; the other language is never consulted.

function entry(key) {
  const table = I18N[lang];
  return table && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

function t(key) {
  const e = entry(key);
  if (e === undefined) return key;
  return typeof e === 'function' ? e() : e;
}

function tf(key, ...args) {
  const e = entry(key);
  if (e === undefined) return key;
  return typeof e === 'function' ? e(...args) : e;
}

// ---------------------------------------------------------------------------
// Pure formats and the texts chosen per state.

// Rate in bits per second → the number and unit shown in a throughput box.
function speedParts(bps) {
  const r = Number(bps) || 0;
  if (r >= 1e6) {
    // One decimal, halves upward; integer tenths avoid binary surprises.
    const tenths = Math.round(r / 1e5);
    const sep = lang === 'it' ? ',' : '.';
    return { value: Math.floor(tenths / 10) + sep + (tenths % 10), unit: 'Mb/s' };
  }
  if (r >= 1000) return { value: String(Math.round(r / 1000)), unit: 'kb/s' };
  return { value: '0', unit: 'Mb/s' };
}

function setSpeed(valueEl, unitEl, bps) {
  const p = speedParts(bps);
  setProp(valueEl, 'textContent', p.value);
  setProp(unitEl, 'textContent', p.unit);
  return p;
}

function pad2(n) {
  return n < 10 ? '0' + n : String(n);
}

function fmtUptime(seconds) {
  let s = Math.floor(Number(seconds) || 0);
  if (!(s > 0)) s = 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return pad2(h) + ':' + pad2(m) + ':' + pad2(s % 60);
}

function isConfigured() {
  return !!(cfg && cfg.server && cfg.username && cfg.hasPassword);
}

function hintFor(state) {
  if (state === 'connected') return t('hint.disconnect');
  if (state === 'connecting') return t('hint.connecting');
  if (isConfigured()) return t('hint.connect');
  return keyringLocked() ? t('hint.unlock') : t('hint.setup');
}

function sessionTextFor(state, s) {
  if (state === 'connected') return tf('session.uptime', fmtUptime(s && s.uptime), (s && s.ip) || '');
  if (state === 'connecting') return t('session.authenticating');
  if (state === 'error') return t('session.interrupted');
  return t('session.tagline');
}

function latencyTextFor(ms) {
  const v = Number(ms) || 0;
  return v > 0 ? tf('latency.value', Math.round(v)) : t('latency.none');
}

// The node's accessible label: the two lines it shows, then what it opens,
// so that a name spoken by voice control matches what is seen.
function nodeLabel(name, host) {
  return name + ', ' + host + ' — ' + t('config.title');
}

// What the node panel shows, from `cfg` and the last snapshot.
function nodeView() {
  if (!(cfg && cfg.server)) {
    return {
      empty: true,
      badge: '–',
      name: t('node.unconfigured'),
      host: t('hint.setup'),
      label: nodeLabel(t('node.unconfigured'), t('hint.setup')),
    };
  }
  const live = lastStatus && (lastStatus.state === 'connected' || lastStatus.state === 'connecting');
  const host = live && lastStatus.server ? lastStatus.server : cfg.server;
  return {
    empty: false,
    badge: 'VV',
    name: t('node.name'),
    host,
    label: nodeLabel(t('node.name'), host),
  };
}

// The language at start: a stored "it" or "en", else the browser's.
function chooseLang(stored, browserLang) {
  if (stored === 'it' || stored === 'en') return stored;
  return String(browserLang || '').toLowerCase().startsWith('it') ? 'it' : 'en';
}

// Digits only; a cell keeps the last digit it holds.
function lastDigit(text) {
  const d = String(text || '').replace(/[^0-9]/g, '');
  return d ? d[d.length - 1] : '';
}

// An input event that writes more than a typed character: the system's or
// a password manager's one-time-code filling, a drop. Its digits fill the
// cells as a paste does.
function isFill(inputType, value) {
  return inputType !== 'insertText' && inputType !== 'insertCompositionText' &&
    String(value || '').replace(/[^0-9]/g, '').length > 1;
}

// The digits a paste writes into the cells, from the first cell onward.
function pastedDigits(text) {
  return String(text || '').replace(/[^0-9]/g, '').slice(0, OTP_LEN);
}

// The cell focused after a paste that wrote n digits.
function focusAfterPaste(n) {
  return Math.min(n, OTP_LEN - 1);
}

// ---------------------------------------------------------------------------
// Troubleshooting, pure: which plain-language hint an error gets, and
// whether the server's certificate can be offered for trust.

// Words of openconnect, sudo and the client itself that tell a failure
// apart; the first row with a match wins. The session's error is one line
// of the log, so the whole log is searched: openconnect's most telling
// line is not always the one that says what the user can do about it.
const TROUBLE_SIGNS = [
  ['trouble.certChanged', ['fingerprint(s) specified via --servercert match']],
  // How a session that was up ends while openconnect makes its connection
  // again; each ending also prints "Reconnect failed", so that comes last.
  ['trouble.reconnectAddress', ['Reconnect gave different']],
  ['trouble.cookieRejected', ['Cookie was rejected by server', 'Cookie is no longer valid']],
  ['trouble.serverEnded', ['Session terminated by server']],
  ['trouble.reconnectTimeout', ['CSTP reconnect failed', 'Reconnect failed']],
  ['trouble.elevation', ['sudo: ', 'incorrect password attempt']],
  // The client's own words for pkexec's refusals.
  ['trouble.polkitDismissed', ['authentication dismissed — ']],
  ['trouble.polkitRefused', ['no authentication agent — ', 'not authorised to open the VPN tunnel']],
  ['trouble.tun', ['Failed to open tun device', 'Failed to bind local tun device', '/dev/net/tun']],
  ['trouble.login', ['Login failed', 'Authentication failed']],
  ['trouble.unknownHost', ['getaddrinfo failed', 'Failed to resolve host', 'Unknown host', 'Name or service not known']],
  ['trouble.unreachable', ['Failed to connect to host', 'Connection refused', 'No route to host',
    'Network is unreachable', 'Connection timed out']],
];

// The client's own refusals of a request, by the "code" of the API's error
// answer (its text is for reading, never for matching).
const CODE_HINTS = new Map([
  ['keyring_locked', 'err.keyringLocked'], // the password is behind a lock
]);

// The log tells about this error only when the error is one of its lines;
// a refused request, say, has nothing to do with the last session's log.
function logTellsOf(error, log) {
  const lines = (log && Array.isArray(log.lines)) ? log.lines : [];
  const e = str(error).trim();
  return !e || lines.some((l) => str(l).trim() === e) ? lines : [];
}

// { key, cert }: the hint's message key ('' for none), and the certificate
// to offer for trust (null for none). A certificate is offered only while
// no pin is saved for a server; with another pin saved the certificate
// changed, and trusting it must take a deliberate visit to the settings.
// code is that of a refused request: the hint is then its code's alone.
function troubleFor(error, log, config, sessionServer, code) {
  if (code) return { key: CODE_HINTS.get(code) || '', cert: null };
  const lines = logTellsOf(error, log);
  const cert = lines.length && log.cert && log.cert.pin ? log.cert : null;
  const pin = (config && config.serverCert) || '';
  if (cert && !pin) {
    const sameServer = config && config.server && config.server === sessionServer;
    return { key: 'trouble.certUntrusted', cert: sameServer ? cert : null };
  }
  if (cert && pin === cert.pin) return { key: '', cert: null };
  if (cert) return { key: 'trouble.certChanged', cert: null };
  const text = [str(error)].concat(lines.map(str));
  for (const [key, signs] of TROUBLE_SIGNS) {
    if (text.some((l) => signs.some((sign) => l.includes(sign)))) return { key, cert: null };
  }
  return { key: '', cert: null };
}

// A password may be stored, but the keyring is locked.
function keyringLocked() {
  return !!(cfg && cfg.server && cfg.username && !cfg.hasPassword && cfg.keyringLocked);
}

// ---------------------------------------------------------------------------
// API wrapper: every request carries the bearer token.

async function api(path, opts) {
  const o = opts || {};
  const headers = Object.assign(
    { Authorization: 'Bearer ' + TOKEN, 'Content-Type': 'application/json' },
    o.headers || {});
  const res = await fetch(path, Object.assign({}, o, { headers }));
  let body = null;
  try {
    const text = await res.text();
    body = text ? JSON.parse(text) : null;
  } catch (_) {
    body = null;
  }
  if (res.status < 200 || res.status > 299) {
    const msg = body && typeof body.error === 'string' && body.error ? body.error : 'error ' + res.status;
    const err = new Error(msg);
    err.code = body && typeof body.code === 'string' ? body.code : '';
    throw err;
  }
  return body;
}

// ---------------------------------------------------------------------------
// Rendering. A status arrives every second or so and mostly says what the
// page shows already: only what differs is written, since every write,
// even of the same text or attribute, costs the engine a style, layout and
// paint pass (and wakes the dialogs' observer).

function setProp(obj, key, value) {
  if (obj[key] !== value) obj[key] = value;
}

function setAttr(node, name, value) {
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}

function render(snapshot) {
  const s = snapshot || {};
  lastStatus = s;
  const state = s.state || 'disconnected';
  setProp(document.body.dataset, 'state', state);
  // Still the same session, connected, while its connection is made again.
  const reconnecting = state === 'connected' && s.reconnecting === true;
  setProp(document.body.dataset, 'reconnecting', reconnecting ? 'true' : 'false');

  setProp(el.ringLabel, 'textContent', t(reconnecting ? 'ring.reconnecting' : 'ring.' + state));
  setProp(el.ringHint, 'textContent', hintFor(state));
  setProp(el.sessionText, 'textContent', sessionTextFor(state, s));

  if (state === 'connected') {
    setSpeed(el.downValue, el.downUnit, s.downBps);
    setSpeed(el.upValue, el.upUnit, s.upBps);
    setProp(el.latencyText, 'textContent', latencyTextFor(s.latencyMs));
  } else {
    setProp(el.downValue, 'textContent', '—');
    setProp(el.downUnit, 'textContent', '');
    setProp(el.upValue, 'textContent', '—');
    setProp(el.upUnit, 'textContent', '');
    setProp(el.latencyText, 'textContent', t('latency.none'));
  }

  renderNode();

  if (state === 'error' && lastState !== 'error') {
    banner('error', s.error || t('session.interrupted'));
  } else if (state !== 'error' && state !== lastState && lastState) {
    // The first render keeps a warning shown at start.
    clearBanner();
  }
  const enteredError = state === 'error' && lastState !== 'error';
  lastState = state;
  renderTrouble();
  if (enteredError) loadLog();
}

function renderNode() {
  const v = nodeView();
  el.node.classList.toggle('node--empty', v.empty);
  setProp(el.nodeBadge.dataset, 'badge', v.badge);
  setProp(el.nodeName, 'textContent', v.name);
  setProp(el.nodeHost, 'textContent', v.host);
  setAttr(el.node, 'aria-label', v.label);
}

function rerender() {
  if (lastStatus) render(lastStatus);
  else renderNode();
}

// Shown before its text is set, so that the alert region announces the
// text; it never takes the focus.
function banner(kind, message) {
  el.banner.className = 'banner banner--' + kind;
  el.banner.hidden = false;
  el.banner.textContent = message;
  syncDialogs();
  if (topDialog()) el.banner.scrollIntoView({ block: 'nearest' });
}

function clearBanner() {
  el.banner.hidden = true;
  el.banner.textContent = '';
}

// ---------------------------------------------------------------------------
// Language.

// In the desktop window the page's own storage lasts one run (the port, and
// so the origin, changes every run): the window keeps the language in its
// own state instead, hands it in as `veskWindow.lang` and hears every
// choice on the message handler "veskLang", which also lets its menus
// follow. In a browser (-serve) the choice stays in local storage.
function windowPort() {
  try {
    return (typeof window !== 'undefined' && window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.veskLang) || null;
  } catch (_) {
    return null;
  }
}

function storedLang() {
  if (windowPort()) {
    try {
      return window.veskWindow ? window.veskWindow.lang : null;
    } catch (_) {
      return null;
    }
  }
  try {
    return localStorage.getItem('vesk.lang');
  } catch (_) {
    return null;
  }
}

function keepLang() {
  const port = windowPort();
  if (port) {
    try {
      port.postMessage(lang);
    } catch (_) {
      // The window went away; nothing to keep.
    }
    return;
  }
  try {
    localStorage.setItem('vesk.lang', lang);
  } catch (_) {
    // Storage may be unavailable; the choice still holds for this page.
  }
}

function setLang(l) {
  if (l !== 'it' && l !== 'en') return;
  lang = l;
  keepLang();
  applyI18n();
}

function applyI18n() {
  document.documentElement.lang = lang;
  document.querySelectorAll('[data-i18n]').forEach((node) => {
    const e = entry(node.dataset.i18n);
    if (typeof e === 'string') node.textContent = e;
  });
  el.langBtns.forEach((b) => b.setAttribute('aria-pressed', b.dataset.lang === lang ? 'true' : 'false'));
  el.cells.forEach((c, i) => c.setAttribute('aria-label', tf('otp.digit', i + 1, OTP_LEN)));
  rerender();
}

// ---------------------------------------------------------------------------
// Ring, connect, disconnect.

function ringTapped() {
  const st = document.body.dataset.state;
  if (st === 'connected' || st === 'connecting') {
    disconnect();
  } else if (keyringLocked()) {
    recheckKeyring();
  } else if (!isConfigured()) {
    openConfig();
    banner('info', t('note.setup'));
  } else {
    openOtp();
  }
}

// The window's "Connect…" in its panel item asks through this: a tap on the
// ring while no session runs. The status is read first: the item may have
// ended a session a moment ago, before this page's next poll.
function requestCode() {
  return Promise.resolve(configLoad)
    .then(() => api('/api/status'))
    .then(render, () => {})
    .then(() => {
      const st = document.body.dataset.state;
      if (st !== 'connected' && st !== 'connecting') ringTapped();
    });
}

async function connect(code) {
  closeOtp();
  clearBanner();
  lastLog = null; // the last session's output says nothing of this one
  render(Object.assign({}, lastStatus || {}, { state: 'connecting' }));
  const seen = streamSeen;
  try {
    renderUnlessNewer(seen, await api('/api/connect', { method: 'POST', body: JSON.stringify({ otp: code }) }));
  } catch (err) {
    render({ state: 'error', error: err.message, code: err.code });
  }
  recheckSoon();
}

async function disconnect() {
  const seen = streamSeen;
  try {
    renderUnlessNewer(seen, await api('/api/disconnect', { method: 'POST' }));
  } catch (err) {
    banner('error', err.message);
  }
  recheckSoon();
}

// ---------------------------------------------------------------------------
// Dialogs. Every element of class "overlay" with role "dialog" is a modal
// dialog, however it comes to be shown: its hidden attribute is watched,
// so these rules hold for every such dialog in the page.
//
// - The newest shown dialog is on top; the ones beneath it and the page
//   behind (all of the column but the title bar, whose language toggle
//   stays usable) are inert.
// - Tab and Shift+Tab cycle inside the top dialog; Escape closes it.
// - A dialog that closes gives the focus back to what had it before the
//   dialog opened, when the focus has nowhere else to be.
// - The banner lives in the top dialog's sheet, above the dimmed layer.

const FOCUSABLE = 'a[href], button, input, select, textarea, summary, [tabindex]';

let dialogs = [];      // shown dialogs, oldest first: { overlay, opener }
let focusNow = null;   // the focused element, and the one focused before it
let focusBefore = null;

function isDialog(node) {
  return !!(node && node.classList && node.classList.contains('overlay') &&
    node.getAttribute('role') === 'dialog');
}

function topDialog() {
  syncDialogs();
  return dialogs.length ? dialogs[dialogs.length - 1].overlay : null;
}

function focusables(root) {
  return Array.from(root.querySelectorAll(FOCUSABLE)).filter((e) =>
    !e.disabled && e.tabIndex >= 0 && !e.closest('[inert]') && e.getClientRects().length > 0);
}

// Whether the focus is lost: on the body, gone, or inside something hidden.
function focusLost(closed) {
  const a = document.activeElement;
  return !a || a === document.body || closed.some((o) => o.contains(a));
}

function focusable(node) {
  return !!(node && node.isConnected && !node.closest('[inert]') && !node.disabled &&
    node.getClientRects().length > 0);
}

// Brings the dialog bookkeeping up to date with the page; cheap enough to
// run on every relevant event.
function syncDialogs() {
  if (!el) return;
  const shown = Array.from(document.querySelectorAll('.overlay[role="dialog"]')).filter((o) => !o.hidden);
  const closed = dialogs.filter((d) => !shown.includes(d.overlay));
  dialogs = dialogs.filter((d) => shown.includes(d.overlay));
  const opened = shown.filter((o) => !dialogs.some((d) => d.overlay === o));
  for (const o of opened) {
    const opener = [focusNow, focusBefore].find((e) => e && e !== document.body && e.isConnected && !o.contains(e));
    dialogs.push({ overlay: o, opener: opener || null });
  }
  if (!closed.length && !opened.length) return;

  const top = dialogs.length ? dialogs[dialogs.length - 1].overlay : null;
  dialogs.forEach((d, i) => {
    d.overlay.style.zIndex = String(40 + i);
    d.overlay.inert = d.overlay !== top;
  });
  for (const d of closed) {
    d.overlay.style.zIndex = '';
    d.overlay.inert = false;
  }
  Array.from(el.app.children).forEach((c) => {
    if (!isDialog(c) && c !== el.banner && !c.classList.contains('titlebar')) c.inert = !!top;
  });
  clearTitlebar();
  placeBanner(top);

  if (top && opened.includes(top) && !top.contains(document.activeElement)) {
    const first = focusables(top)[0];
    if (first) first.focus();
  } else if (closed.length && focusLost(closed.map((d) => d.overlay))) {
    const back = [...closed].reverse().map((d) => d.opener).find(focusable);
    const fallback = top ? focusables(top)[0] : el.ring;
    if (back || fallback) (back || fallback).focus();
  }
}

function placeBanner(top) {
  const home = top ? top.querySelector('.sheet') || top : el.app;
  // In a sheet: just above its buttons; in the column: its last item.
  const before = top ? home.querySelector(':scope > .sheet__actions') : null;
  if (el.banner.parentNode !== home || (before && el.banner.nextElementSibling !== before)) {
    home.insertBefore(el.banner, before);
  }
}

// The overlays' top padding keeps a sheet clear of the title bar, whose
// height changes with the width, the zoom and the language.
function clearTitlebar() {
  const r = el.titlebar.getBoundingClientRect();
  document.documentElement.style.setProperty('--titlebar-clear', Math.max(0, Math.ceil(r.bottom + 12)) + 'px');
}

const closers = {};

// Closes a dialog as its own Cancel would.
function closeDialog(overlay) {
  if (!overlay) return;
  const close = closers[overlay.id];
  if (close) close();
  else overlay.hidden = true;
  syncDialogs();
}

// Keeps Tab inside the top dialog; Escape closes it.
function dialogKeys(ev) {
  const top = topDialog();
  if (!top) return;
  if (ev.key === 'Escape') {
    ev.preventDefault();
    closeDialog(top);
    return;
  }
  if (ev.key !== 'Tab') return;
  const items = focusables(top);
  const first = items[0];
  const last = items[items.length - 1];
  const at = document.activeElement;
  let to = null;
  if (!items.length) to = top;
  else if (!top.contains(at)) to = ev.shiftKey ? last : first;
  else if (ev.shiftKey && at === first) to = last;
  else if (!ev.shiftKey && at === last) to = first;
  if (to) {
    ev.preventDefault();
    to.focus();
  }
}

function trackFocus(ev) {
  if (ev.target === focusNow) return;
  focusBefore = focusNow;
  focusNow = ev.target;
}

function watchDialogs() {
  closers.otpOverlay = closeOtp;
  closers.configOverlay = closeConfig;
  closers.logOverlay = closeLog;
  document.addEventListener('focusin', trackFocus, true);
  document.addEventListener('keydown', dialogKeys);
  document.querySelectorAll('.overlay[role="dialog"]').forEach((o) => onBackdrop(o, () => closeDialog(o)));
  document.querySelectorAll('[data-close]').forEach((b) => {
    b.addEventListener('click', () => closeDialog(b.closest('.overlay')));
  });
  new MutationObserver(syncDialogs).observe(document.body, {
    subtree: true, attributes: true, attributeFilter: ['hidden'],
  });
  window.addEventListener('resize', () => { if (dialogs.length) clearTitlebar(); });
}

// ---------------------------------------------------------------------------
// One-time code dialog (i0).

// Refused while another dialog is open: nothing opens beneath it.
function openOtp() {
  if (topDialog()) return false;
  el.cells.forEach((c) => { c.value = ''; });
  el.otpOverlay.hidden = false;
  el.cells[0].focus();
  return true;
}

function closeOtp() {
  el.otpOverlay.hidden = true;
  syncDialogs();
}

// Writes digits into the cells from the first onward and focuses the cell
// after the last one written.
function fillCells(digits) {
  const cells = el.cells;
  for (let k = 0; k < digits.length; k++) cells[k].value = digits[k];
  cells[focusAfterPaste(digits.length)].focus();
}

function otpCode() {
  return el.cells.map((c) => c.value).join('').replace(/[^0-9]/g, '');
}

function submitOtp() {
  const code = otpCode();
  if (!code) {
    banner('warn', t('err.otp'));
    return;
  }
  connect(code);
}

function wireCell(cell, i) {
  const cells = el.cells;
  cell.addEventListener('input', (ev) => {
    if (isFill(ev.inputType, cell.value)) {
      fillCells(pastedDigits(cell.value));
      return;
    }
    cell.value = lastDigit(cell.value);
    if (cell.value && i < OTP_LEN - 1) cells[i + 1].focus();
  });
  cell.addEventListener('keydown', (ev) => {
    if (ev.key === 'Backspace') {
      if (!cell.value && i > 0) {
        ev.preventDefault();
        cells[i - 1].focus();
        cells[i - 1].value = '';
      }
    } else if (ev.key === 'ArrowLeft') {
      if (i > 0) {
        ev.preventDefault();
        cells[i - 1].focus();
      }
    } else if (ev.key === 'ArrowRight') {
      if (i < OTP_LEN - 1) {
        ev.preventDefault();
        cells[i + 1].focus();
      }
    }
  });
  cell.addEventListener('paste', (ev) => {
    ev.preventDefault();
    const data = ev.clipboardData || (typeof window !== 'undefined' && window.clipboardData);
    fillCells(pastedDigits(data ? data.getData('text') : ''));
  });
}

// ---------------------------------------------------------------------------
// Settings dialog (h0).

function setPasswordHint() {
  let key = cfg && cfg.hasPassword ? 'config.passwordKeep' : 'config.keyringNote';
  if (cfg && !cfg.hasPassword && cfg.keyringLocked) key = 'config.keyringLocked';
  // The key goes into data-i18n too, so a language switch keeps this hint.
  el.passwordHint.dataset.i18n = key;
  el.passwordHint.textContent = t(key);
}

function openConfig() {
  if (topDialog()) return false;
  el.server.value = (cfg && cfg.server) || '';
  el.username.value = (cfg && cfg.username) || '';
  el.servercert.value = (cfg && cfg.serverCert) || '';
  el.password.value = '';
  if (cfg && cfg.serverCert) el.advanced.open = true;
  setPasswordHint();
  el.configOverlay.hidden = false;
  const first = !el.server.value ? el.server : !el.username.value ? el.username : el.password;
  first.focus();
  return true;
}

function closeConfig() {
  el.password.value = '';
  el.configOverlay.hidden = true;
  syncDialogs();
}

async function saveConfig() {
  const server = el.server.value.trim();
  const username = el.username.value.trim();
  if (!server || !username) {
    banner('warn', t('err.serverUser'));
    return;
  }
  // Behind a locked keyring a password may well be stored: an empty field
  // keeps it, as it does for one that can be read.
  if (!(cfg && (cfg.hasPassword || cfg.keyringLocked)) && el.password.value === '') {
    banner('warn', t('err.password'));
    return;
  }
  const body = JSON.stringify({
    server,
    username,
    password: el.password.value,
    serverCert: el.servercert.value.trim(),
  });
  try {
    cfg = await api('/api/config', { method: 'POST', body });
  } catch (err) {
    banner('error', err.message);
    return;
  }
  closeConfig();
  rerender();
  banner('info', t('ok.saved'));
}

// ---------------------------------------------------------------------------
// Troubleshooting: the hint and the trust offer under a session's error,
// the log view, the locked keyring.

function renderTrouble() {
  const s = lastStatus || {};
  if (lastState !== 'error') {
    setProp(el.trouble, 'hidden', true);
    setProp(el.trust.dataset, 'shown', '');
    return;
  }
  const tr = troubleFor(s.error, lastLog, cfg, s.server, s.code);
  setProp(el.troubleHint, 'textContent', tr.key ? t(tr.key) : '');
  setProp(el.trust, 'hidden', !tr.cert);
  setProp(el.trustHost, 'textContent', tr.cert ? str(tr.cert.host) : '');
  setProp(el.trustPin, 'textContent', tr.cert ? str(tr.cert.pin) : '');
  setProp(el.trust.dataset, 'pin', tr.cert ? str(tr.cert.pin) : '');
  const appearing = el.trouble.hidden || (tr.cert && el.trust.dataset.shown !== 'true');
  setProp(el.trust.dataset, 'shown', tr.cert ? 'true' : '');
  setProp(el.trouble, 'hidden', false);
  // In a short window the block sits below the fold; bring it in once.
  if (appearing && el.trouble.scrollIntoView) el.trouble.scrollIntoView({ block: 'nearest' });
}

async function loadLog() {
  let log;
  try {
    log = await api('/api/log');
  } catch (err) {
    if (!el.logOverlay.hidden) el.logStatus.textContent = err.message;
    return;
  }
  lastLog = log && Array.isArray(log.lines) ? log : { lines: [], cert: null };
  renderLogView();
  renderTrouble();
}

function renderLogView() {
  const lines = (lastLog && lastLog.lines) || [];
  const text = lines.join('\n');
  el.logEmpty.hidden = lines.length > 0;
  if (el.logText.textContent === text) return;
  // Follow the newest lines unless the reader has scrolled up.
  const pre = el.logText;
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  pre.textContent = text;
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

function openLog() {
  el.logStatus.textContent = '';
  renderLogView();
  el.logOverlay.hidden = false;
  el.logText.scrollTop = el.logText.scrollHeight;
  el.logText.focus();
  loadLog();
  clearInterval(logTimer);
  logTimer = setInterval(() => {
    if (el.logOverlay.hidden) {
      clearInterval(logTimer);
      logTimer = null;
    } else {
      loadLog();
    }
  }, POLL_MS);
}

function closeLog() {
  el.logOverlay.hidden = true;
  clearInterval(logTimer);
  logTimer = null;
}

async function copyLog() {
  const text = el.logText.textContent;
  let ok = false;
  try {
    await navigator.clipboard.writeText(text);
    ok = true;
  } catch (_) {
    // Without the clipboard API: the selection and the copy command.
    const range = document.createRange();
    range.selectNodeContents(el.logText);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    try {
      ok = document.execCommand('copy');
    } catch (__) {
      ok = false;
    }
  }
  el.logStatus.textContent = t(ok ? 'log.copied' : 'log.copyFailed');
}

// Saves the pin openconnect named (the password stays as stored) and asks
// for the code at once.
async function trustAndConnect() {
  const pin = el.trust.dataset.pin;
  if (!pin || !cfg) return;
  el.trustBtn.disabled = true;
  try {
    cfg = await api('/api/config', {
      method: 'POST',
      body: JSON.stringify({ server: cfg.server, username: cfg.username, password: '', serverCert: pin }),
    });
  } catch (err) {
    banner('error', err.message);
    return;
  } finally {
    el.trustBtn.disabled = false;
  }
  rerender();
  openOtp();
}

// Reads the settings into `cfg`; false, with the error shown, when they
// could not be read.
async function readConfig() {
  try {
    cfg = await api('/api/config');
    return true;
  } catch (err) {
    banner('error', tf('err.config', err.message));
    return false;
  }
}

// The user may have unlocked the keyring since the settings were read.
async function recheckKeyring() {
  if (!(await readConfig())) return;
  rerender();
  if (isConfigured()) {
    openOtp();
  } else if (keyringLocked()) {
    banner('warn', t('err.keyringLocked'));
  } else {
    openConfig();
    banner('info', t('note.setup'));
  }
}

// ---------------------------------------------------------------------------
// Start-up.

async function loadConfig() {
  if (!(await readConfig())) return;
  renderNode();
  warnEnvironment();
}

function warnEnvironment() {
  if (!cfg) return;
  if (cfg.openconnect === false) banner('error', t('err.noOpenconnect'));
  else if (cfg.keyring === false) banner('error', t('err.noKeyring'));
  else if (keyringLocked()) banner('warn', t('err.keyringLocked'));
  else if (cfg.root === false) banner('info', t('note.root'));
}

function poll() {
  api('/api/status').then(render, () => {
    // A failed poll changes nothing on screen.
  });
}

// The status as an event stream, where the server offers one: it sends a
// snapshot when one differs from the last, so a page on which nothing
// changes costs nothing, not even a request. Where the server answers
// with the plain status, the page polls every POLL_MS for good; while a
// stream is down (the client restarting, say), it polls and tries the
// stream again every STREAM_RETRY_MS.
const STREAM_RETRY_MS = 5000;
let streaming = false;
let streamSeen = 0; // snapshots the stream has brought
let pollTimer = null;

function startPolling() {
  if (!pollTimer) pollTimer = setInterval(poll, POLL_MS);
}

function stopPolling() {
  clearInterval(pollTimer);
  pollTimer = null;
}

// The snapshots in a piece of the stream: the data of every complete
// event; what follows the last blank line is left for the next piece.
function streamEvents(text) {
  const events = text.split('\n\n');
  const rest = events.pop();
  const data = events.map((ev) => ev.split('\n')
    .filter((l) => l.startsWith('data:'))
    .map((l) => l.slice(l.startsWith('data: ') ? 6 : 5))
    .join('\n')).filter(Boolean);
  return { data, rest };
}

async function watchStatus() {
  let res = null;
  try {
    res = await fetch('/api/status', {
      headers: { Authorization: 'Bearer ' + TOKEN, 'Content-Type': 'application/json', Accept: 'text/event-stream' },
      cache: 'no-store',
    });
  } catch (_) {
    res = null;
  }
  const type = (res && res.headers.get('Content-Type')) || '';
  if (res && res.ok && !type.startsWith('text/event-stream')) {
    // A server without the stream: this was a plain status.
    res.json().then(render, () => {});
    startPolling();
    return;
  }
  if (!res || !res.ok || !res.body) {
    poll();
    startPolling();
    setTimeout(watchStatus, STREAM_RETRY_MS);
    return;
  }
  stopPolling();
  streaming = true;
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let rest = '';
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      const got = streamEvents(rest + decoder.decode(value, { stream: true }).replace(/\r\n?/g, '\n'));
      rest = got.rest;
      for (const d of got.data) {
        let snapshot;
        try {
          snapshot = JSON.parse(d);
        } catch (_) {
          continue;
        }
        streamSeen++;
        render(snapshot);
      }
    }
  } catch (_) {
    // The stream broke off: as if it had ended.
  }
  streaming = false;
  startPolling();
  setTimeout(watchStatus, STREAM_RETRY_MS);
}

// An answer sent before the stream's latest snapshot is older than it: the
// stream runs on a connection of its own, so a connect's answer can arrive
// after the event of the session's failure.
function renderUnlessNewer(seen, snapshot) {
  if (streamSeen === seen) render(snapshot);
}

// A stream speaks only when the server's state changes, so a look the page
// showed by itself (a refused connect) is checked against the server as
// the next poll would.
function recheckSoon() {
  if (!streaming) return;
  setTimeout(() => {
    const seen = streamSeen;
    api('/api/status').then((s) => renderUnlessNewer(seen, s), () => {});
  }, POLL_MS);
}

// A click on the dimmed backdrop closes; a press that began inside the
// sheet and ended outside it does not.
function onBackdrop(overlay, close) {
  let downOnBackdrop = false;
  overlay.addEventListener('mousedown', (ev) => { downOnBackdrop = ev.target === overlay; });
  overlay.addEventListener('click', (ev) => {
    if (ev.target === overlay && downOnBackdrop) close();
    downOnBackdrop = false;
  });
}

function collectElements() {
  const ids = ['ring', 'ringLabel', 'ringHint', 'sessionText', 'node', 'nodeBadge', 'nodeName',
    'nodeHost', 'downValue', 'downUnit', 'upValue', 'upUnit', 'latencyText', 'otpOverlay',
    'otpForm', 'configOverlay', 'configForm', 'server', 'username', 'password', 'passwordHint',
    'servercert', 'advanced', 'banner',
    'logOpen', 'logOverlay', 'logText', 'logEmpty', 'logStatus', 'logCopy', 'trouble', 'troubleHint',
    'trust', 'trustHost', 'trustPin', 'trustBtn', 'troubleLog'];
  const out = {};
  ids.forEach((id) => { out[id] = document.getElementById(id); });
  out.app = document.querySelector('.app');
  out.titlebar = document.querySelector('.titlebar');
  out.cells = Array.from(document.querySelectorAll('.otp__cell'));
  out.langBtns = Array.from(document.querySelectorAll('.lang__btn'));
  return out;
}

function start() {
  el = collectElements();
  window.veskRequestCode = requestCode;

  el.ring.addEventListener('click', ringTapped);
  el.node.addEventListener('click', () => {
    const st = document.body.dataset.state;
    if (st !== 'connected' && st !== 'connecting') openConfig();
  });
  el.otpForm.addEventListener('submit', (ev) => { ev.preventDefault(); submitOtp(); });
  el.configForm.addEventListener('submit', (ev) => { ev.preventDefault(); saveConfig(); });
  el.langBtns.forEach((b) => b.addEventListener('click', () => setLang(b.dataset.lang)));
  watchDialogs();
  el.cells.forEach(wireCell);
  el.logOpen.addEventListener('click', openLog);
  el.troubleLog.addEventListener('click', openLog);
  el.logCopy.addEventListener('click', copyLog);
  el.trustBtn.addEventListener('click', trustAndConnect);

  lang = chooseLang(storedLang(), typeof navigator !== 'undefined' ? navigator.language : '');
  // The window learns the language the page starts in, chosen or not.
  if (windowPort()) keepLang();
  applyI18n();

  if (!TOKEN) {
    banner('error', t('err.token'));
    return;
  }
  configLoad = loadConfig();
  configLoad.finally(watchStatus);
}

if (typeof document !== 'undefined' && document.getElementById('ring')) start();
