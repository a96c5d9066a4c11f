// The page's language: the choice at start, where it is kept (the
// window's state or local storage), and applying it to the document.
import { OTP_LEN, page } from './state.js';
import { entry, tf } from './catalogue.js';
import { rerender } from './render.js';

// The language at start: a stored "it" or "en", else the browser's.
export function chooseLang(stored, browserLang) {
  if (stored === 'it' || stored === 'en') return stored;
  return String(browserLang || '').toLowerCase().startsWith('it') ? 'it' : 'en';
}


// ---------------------------------------------------------------------------
// Language.

// In the desktop window the page's own storage lasts one run (the port, and
// so the origin, changes every run): the window keeps the language in its
// own state instead, hands it in as `veskWindow.lang` and hears every
// choice on the message handler "veskLang", which also lets its menus
// follow. In a browser (-serve) the choice stays in local storage.
export function windowPort() {
  try {
    return (typeof window !== 'undefined' && window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.veskLang) || null;
  } catch (_) {
    return null;
  }
}

export function storedLang() {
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

export function keepLang() {
  const port = windowPort();
  if (port) {
    try {
      port.postMessage(page.lang);
    } catch (_) {
      // The window went away; nothing to keep.
    }
    return;
  }
  try {
    localStorage.setItem('vesk.lang', page.lang);
  } catch (_) {
    // Storage may be unavailable; the choice still holds for this page.
  }
}

export function setLang(l) {
  if (l !== 'it' && l !== 'en') return;
  page.lang = l;
  keepLang();
  applyI18n();
}

export function applyI18n() {
  document.documentElement.lang = page.lang;
  document.querySelectorAll('[data-i18n]').forEach((node) => {
    const e = entry(node.dataset.i18n);
    if (typeof e === 'string') node.textContent = e;
  });
  page.el.langBtns.forEach((b) => b.setAttribute('aria-pressed', b.dataset.lang === page.lang ? 'true' : 'false'));
  page.el.cells.forEach((c, i) => c.setAttribute('aria-label', tf('otp.digit', i + 1, OTP_LEN)));
  rerender();
}

