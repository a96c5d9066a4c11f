// The modal dialogs' rules: stacking, inertness, focus and the banner's
// place.
import { page } from './state.js';
import { closeOtp } from './code.js';
import { closeConfig } from './settings.js';
import { closeLog } from './trouble.js';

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

export const FOCUSABLE = 'a[href], button, input, select, textarea, summary, [tabindex]';

let dialogs = [];      // shown dialogs, oldest first: { overlay, opener }
let focusNow = null;   // the focused element, and the one focused before it
let focusBefore = null;

export function isDialog(node) {
  return !!(node && node.classList && node.classList.contains('overlay') &&
    node.getAttribute('role') === 'dialog');
}

export function topDialog() {
  syncDialogs();
  return dialogs.length ? dialogs[dialogs.length - 1].overlay : null;
}

export function focusables(root) {
  return Array.from(root.querySelectorAll(FOCUSABLE)).filter((e) =>
    !e.disabled && e.tabIndex >= 0 && !e.closest('[inert]') && e.getClientRects().length > 0);
}

// Whether the focus is lost: on the body, gone, or inside something hidden.
export function focusLost(closed) {
  const a = document.activeElement;
  return !a || a === document.body || closed.some((o) => o.contains(a));
}

export function focusable(node) {
  return !!(node && node.isConnected && !node.closest('[inert]') && !node.disabled &&
    node.getClientRects().length > 0);
}

// Brings the dialog bookkeeping up to date with the page; cheap enough to
// run on every relevant event.
export function syncDialogs() {
  if (!page.el) return;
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
  Array.from(page.el.app.children).forEach((c) => {
    if (!isDialog(c) && c !== page.el.banner && !c.classList.contains('titlebar')) c.inert = !!top;
  });
  clearTitlebar();
  placeBanner(top);

  if (top && opened.includes(top) && !top.contains(document.activeElement)) {
    const first = focusables(top)[0];
    if (first) first.focus();
  } else if (closed.length && focusLost(closed.map((d) => d.overlay))) {
    const back = [...closed].reverse().map((d) => d.opener).find(focusable);
    const fallback = top ? focusables(top)[0] : page.el.ring;
    if (back || fallback) (back || fallback).focus();
  }
}

export function placeBanner(top) {
  const home = top ? top.querySelector('.sheet') || top : page.el.app;
  // In a sheet: just above its buttons; in the column: its last item.
  const before = top ? home.querySelector(':scope > .sheet__actions') : null;
  if (page.el.banner.parentNode !== home || (before && page.el.banner.nextElementSibling !== before)) {
    home.insertBefore(page.el.banner, before);
  }
}

// The overlays' top padding keeps a sheet clear of the title bar, whose
// height changes with the width, the zoom and the language.
export function clearTitlebar() {
  const r = page.el.titlebar.getBoundingClientRect();
  document.documentElement.style.setProperty('--titlebar-clear', Math.max(0, Math.ceil(r.bottom + 12)) + 'px');
}

export const closers = {};

// Closes a dialog as its own Cancel would.
export function closeDialog(overlay) {
  if (!overlay) return;
  const close = closers[overlay.id];
  if (close) close();
  else overlay.hidden = true;
  syncDialogs();
}

// Keeps Tab inside the top dialog; Escape closes it.
export function dialogKeys(ev) {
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

export function trackFocus(ev) {
  if (ev.target === focusNow) return;
  focusBefore = focusNow;
  focusNow = ev.target;
}

export function watchDialogs() {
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


// A click on the dimmed backdrop closes; a press that began inside the
// sheet and ended outside it does not.
export function onBackdrop(overlay, close) {
  let downOnBackdrop = false;
  overlay.addEventListener('mousedown', (ev) => { downOnBackdrop = ev.target === overlay; });
  overlay.addEventListener('click', (ev) => {
    if (ev.target === overlay && downOnBackdrop) close();
    downOnBackdrop = false;
  });
}

