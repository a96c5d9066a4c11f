// Rendering: the texts chosen per state and the writes that put a status
// snapshot, the node panel and the banner on screen.
import { page, isConfigured, keyringLocked } from './state.js';
import { t, tf } from './catalogue.js';
import { topDialog, syncDialogs } from './dialogs.js';
import { renderTrouble, loadLog } from './trouble.js';

// ---------------------------------------------------------------------------
// Pure formats and the texts chosen per state.

// Rate in bits per second → the number and unit shown in a throughput box.
export function speedParts(bps) {
  const r = Number(bps) || 0;
  if (r >= 1e6) {
    // One decimal, halves upward; integer tenths avoid binary surprises.
    const tenths = Math.round(r / 1e5);
    const sep = page.lang === 'it' ? ',' : '.';
    return { value: Math.floor(tenths / 10) + sep + (tenths % 10), unit: 'Mb/s' };
  }
  if (r >= 1000) return { value: String(Math.round(r / 1000)), unit: 'kb/s' };
  return { value: '0', unit: 'Mb/s' };
}

export function setSpeed(valueEl, unitEl, bps) {
  const p = speedParts(bps);
  setProp(valueEl, 'textContent', p.value);
  setProp(unitEl, 'textContent', p.unit);
  return p;
}

export function pad2(n) {
  return n < 10 ? '0' + n : String(n);
}

export function fmtUptime(seconds) {
  let s = Math.floor(Number(seconds) || 0);
  if (!(s > 0)) s = 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return pad2(h) + ':' + pad2(m) + ':' + pad2(s % 60);
}

export function hintFor(state) {
  if (state === 'connected') return t('hint.disconnect');
  if (state === 'connecting') return t('hint.connecting');
  if (isConfigured()) return t('hint.connect');
  return keyringLocked() ? t('hint.unlock') : t('hint.setup');
}

export function sessionTextFor(state, s) {
  if (state === 'connected') return tf('session.uptime', fmtUptime(s && s.uptime), (s && s.ip) || '');
  if (state === 'connecting') return t('session.authenticating');
  if (state === 'error') return t('session.interrupted');
  return t('session.tagline');
}

export function latencyTextFor(ms) {
  const v = Number(ms) || 0;
  return v > 0 ? tf('latency.value', Math.round(v)) : t('latency.none');
}

// The node's accessible label: the two lines it shows, then what it opens,
// so that a name spoken by voice control matches what is seen.
export function nodeLabel(name, host) {
  return name + ', ' + host + ' — ' + t('config.title');
}

// What the node panel shows, from `page.cfg` and the last snapshot.
export function nodeView() {
  if (!(page.cfg && page.cfg.server)) {
    return {
      empty: true,
      badge: '–',
      name: t('node.unconfigured'),
      host: t('hint.setup'),
      label: nodeLabel(t('node.unconfigured'), t('hint.setup')),
    };
  }
  const live = page.lastStatus && (page.lastStatus.state === 'connected' || page.lastStatus.state === 'connecting');
  const host = live && page.lastStatus.server ? page.lastStatus.server : page.cfg.server;
  return {
    empty: false,
    badge: 'VV',
    name: t('node.name'),
    host,
    label: nodeLabel(t('node.name'), host),
  };
}


// ---------------------------------------------------------------------------
// Rendering. A status arrives every second or so and mostly says what the
// page shows already: only what differs is written, since every write,
// even of the same text or attribute, costs the engine a style, layout and
// paint pass (and wakes the dialogs' observer).

export function setProp(obj, key, value) {
  if (obj[key] !== value) obj[key] = value;
}

export function setAttr(node, name, value) {
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}

export function render(snapshot) {
  const s = snapshot || {};
  page.lastStatus = s;
  const state = s.state || 'disconnected';
  setProp(document.body.dataset, 'state', state);
  // Still the same session, connected, while its connection is made again.
  const reconnecting = state === 'connected' && s.reconnecting === true;
  setProp(document.body.dataset, 'reconnecting', reconnecting ? 'true' : 'false');

  setProp(page.el.ringLabel, 'textContent', t(reconnecting ? 'ring.reconnecting' : 'ring.' + state));
  setProp(page.el.ringHint, 'textContent', hintFor(state));
  setProp(page.el.sessionText, 'textContent', sessionTextFor(state, s));

  if (state === 'connected') {
    setSpeed(page.el.downValue, page.el.downUnit, s.downBps);
    setSpeed(page.el.upValue, page.el.upUnit, s.upBps);
    setProp(page.el.latencyText, 'textContent', latencyTextFor(s.latencyMs));
  } else {
    setProp(page.el.downValue, 'textContent', '—');
    setProp(page.el.downUnit, 'textContent', '');
    setProp(page.el.upValue, 'textContent', '—');
    setProp(page.el.upUnit, 'textContent', '');
    setProp(page.el.latencyText, 'textContent', t('latency.none'));
  }

  renderNode();

  if (state === 'error' && page.lastState !== 'error') {
    banner('error', s.error || t('session.interrupted'));
  } else if (state !== 'error' && state !== page.lastState && page.lastState) {
    // The first render keeps a warning shown at start.
    clearBanner();
  }
  const enteredError = state === 'error' && page.lastState !== 'error';
  page.lastState = state;
  renderTrouble();
  if (enteredError) loadLog();
}

export function renderNode() {
  const v = nodeView();
  page.el.node.classList.toggle('node--empty', v.empty);
  setProp(page.el.nodeBadge.dataset, 'badge', v.badge);
  setProp(page.el.nodeName, 'textContent', v.name);
  setProp(page.el.nodeHost, 'textContent', v.host);
  setAttr(page.el.node, 'aria-label', v.label);
}

export function rerender() {
  if (page.lastStatus) render(page.lastStatus);
  else renderNode();
}

// Shown before its text is set, so that the alert region announces the
// text; it never takes the focus.
export function banner(kind, message) {
  page.el.banner.className = 'banner banner--' + kind;
  page.el.banner.hidden = false;
  page.el.banner.textContent = message;
  syncDialogs();
  if (topDialog()) page.el.banner.scrollIntoView({ block: 'nearest' });
}

export function clearBanner() {
  page.el.banner.hidden = true;
  page.el.banner.textContent = '';
}

