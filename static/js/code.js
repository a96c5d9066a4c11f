// The one-time code dialog and its six cells: typing, pasting, filling.
import { OTP_LEN, page } from './state.js';
import { t } from './catalogue.js';
import { banner } from './render.js';
import { topDialog, syncDialogs } from './dialogs.js';
import { connect } from './session.js';


// Digits only; a cell keeps the last digit it holds.
export function lastDigit(text) {
  const d = String(text || '').replace(/[^0-9]/g, '');
  return d ? d[d.length - 1] : '';
}

// An input event that writes more than a typed character: the system's or
// a password manager's one-time-code filling, a drop. Its digits fill the
// cells as a paste does.
export function isFill(inputType, value) {
  return inputType !== 'insertText' && inputType !== 'insertCompositionText' &&
    String(value || '').replace(/[^0-9]/g, '').length > 1;
}

// The digits a paste writes into the cells, from the first cell onward.
export function pastedDigits(text) {
  return String(text || '').replace(/[^0-9]/g, '').slice(0, OTP_LEN);
}

// The cell focused after a paste that wrote n digits.
export function focusAfterPaste(n) {
  return Math.min(n, OTP_LEN - 1);
}


// ---------------------------------------------------------------------------
// One-time code dialog (i0).

// Refused while another dialog is open: nothing opens beneath it.
export function openOtp() {
  if (topDialog()) return false;
  page.el.cells.forEach((c) => { c.value = ''; });
  page.el.otpOverlay.hidden = false;
  page.el.cells[0].focus();
  return true;
}

export function closeOtp() {
  page.el.otpOverlay.hidden = true;
  syncDialogs();
}

// Writes digits into the cells from the first onward and focuses the cell
// after the last one written.
export function fillCells(digits) {
  const cells = page.el.cells;
  for (let k = 0; k < digits.length; k++) cells[k].value = digits[k];
  cells[focusAfterPaste(digits.length)].focus();
}

export function otpCode() {
  return page.el.cells.map((c) => c.value).join('').replace(/[^0-9]/g, '');
}

export function submitOtp() {
  const code = otpCode();
  if (!code) {
    banner('warn', t('err.otp'));
    return;
  }
  connect(code);
}

export function wireCell(cell, i) {
  const cells = page.el.cells;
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

