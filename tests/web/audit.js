'use strict';
// Audits of the page as it stands in a browser tab, for the browser suite:
// axe-core (from npm, evaluated into the tab by the test, never served by
// the page), the contrast of every visible text measured from rendered
// pixels, the smallest text size, and sideways overflow.
const fs = require('node:fs');

let axeSource = null;

// Why axe-core cannot run here, or ''.
function axeUnavailable() {
  try {
    require.resolve('axe-core/axe.min.js');
    return '';
  } catch (_) {
    return 'axe-core is not installed (npm ci)';
  }
}

// The findings of axe-core, every rule including the experimental ones, as
// { id, impact, targets } per violated rule.
async function axe(page) {
  if (!axeSource) axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  // Evaluated, not added as a script element: the page's security policy
  // rightly refuses inline scripts.
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice', 'experimental'] },
      resultTypes: ['violations'],
    });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, targets: v.nodes.map((n) => n.target.join(' ')) }));
  });
}

// Every text the user can see at its place: text nodes (by their line
// boxes) and the value or placeholder of inputs (by their content box),
// each with its font size in CSS pixels. Text covered by something else
// (the page behind a dialog) is left out.
function visibleTexts(page) {
  return page.evaluate(() => {
    const out = [];
    const onTop = (elm, r) => {
      const x = Math.min(Math.max(r.left + r.width / 2, 0), innerWidth - 1);
      const y = Math.min(Math.max(r.top + r.height / 2, 0), innerHeight - 1);
      const hit = document.elementFromPoint(x, y);
      return !!hit && (hit === elm || elm.contains(hit) || hit.contains(elm));
    };
    const inView = (r) => r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth;
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.data.trim()) continue;
      const elm = n.parentElement;
      if (!elm || elm.closest('svg, script, style, [hidden]')) continue;
      const cs = getComputedStyle(elm);
      if (cs.visibility !== 'visible' || Number(cs.opacity) === 0) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const rects = Array.from(range.getClientRects()).filter(inView).filter((r) => onTop(elm, r));
      if (!rects.length) continue;
      out.push({
        what: `${elm.tagName.toLowerCase()}${elm.id ? '#' + elm.id : ''}.${elm.className} "${n.data.trim().slice(0, 40)}"`,
        size: parseFloat(cs.fontSize),
        rects: rects.map((r) => ({ x: r.left, y: r.top, w: r.width, h: r.height })),
      });
    }
    for (const input of document.querySelectorAll('input')) {
      const text = input.value || input.placeholder;
      if (!text || input.type === 'hidden') continue;
      const r = input.getBoundingClientRect();
      if (!inView(r) || !onTop(input, r)) continue;
      const cs = getComputedStyle(input);
      const px = (p) => parseFloat(cs[p]) || 0;
      const x = r.left + px('borderLeftWidth') + px('paddingLeft');
      const y = r.top + px('borderTopWidth') + px('paddingTop');
      out.push({
        what: `input#${input.id || input.className} ${input.value ? 'value' : 'placeholder'} "${text.slice(0, 40)}"`,
        size: parseFloat(cs.fontSize),
        rects: [{ x, y, w: r.right - px('borderRightWidth') - px('paddingRight') - x, h: r.bottom - px('borderBottomWidth') - px('paddingBottom') - y }],
      });
    }
    return out;
  });
}

// Both looks are taken with nothing moving and no caret; the second with
// every glyph transparent, which leaves exactly what lies behind the text.
const STILL = '*, *::before, *::after { transition: none !important; animation: none !important; caret-color: transparent !important; }';
const NO_TEXT = '*, *::before, *::after, *::placeholder { color: transparent !important; -webkit-text-fill-color: transparent !important; text-shadow: none !important; }';

async function addStyle(page, css) {
  // Through the CSS object model: the page's policy allows inline styles,
  // but a handle is needed to take it away again.
  return page.evaluateHandle((text) => {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(text);
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
    return sheet;
  }, css);
}

async function removeStyle(page, handle) {
  await page.evaluate((sheet) => {
    document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => s !== sheet);
  }, handle);
}

// The contrast of every visible text from the pixels: for each pixel that
// the text changes, the ratio between the pixel with the text and the same
// pixel without it; the text's contrast is the highest such ratio (the
// glyphs' solid cores, past their anti-aliased edges). Taken at twice the
// pixel density so that even thin stems have solid pixels.
async function contrast(page) {
  const still = await addStyle(page, STILL);
  try {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const texts = await visibleTexts(page);
    const dpr = await page.evaluate(() => devicePixelRatio);
    const withText = await page.screenshot({ animations: 'disabled', caret: 'hide' });
    const hide = await addStyle(page, NO_TEXT);
    let without;
    try {
      without = await page.screenshot({ animations: 'disabled', caret: 'hide' });
    } finally {
      await removeStyle(page, hide);
    }
    const lab = await page.context().newPage();
    try {
      return await lab.evaluate(async ({ a, b, texts, dpr }) => {
        const pixels = async (b64) => {
          const img = new Image();
          img.src = 'data:image/png;base64,' + b64;
          await img.decode();
          const c = document.createElement('canvas');
          c.width = img.width;
          c.height = img.height;
          const g = c.getContext('2d', { willReadFrequently: true });
          g.drawImage(img, 0, 0);
          return g.getImageData(0, 0, c.width, c.height);
        };
        const A = await pixels(a);
        const B = await pixels(b);
        const lin = (v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
        const lum = (d, i) => 0.2126 * lin(d[i]) + 0.7152 * lin(d[i + 1]) + 0.0722 * lin(d[i + 2]);
        return texts.map((t) => {
          let best = 0;
          let count = 0;
          for (const r of t.rects) {
            const x0 = Math.max(0, Math.floor(r.x * dpr));
            const y0 = Math.max(0, Math.floor(r.y * dpr));
            const x1 = Math.min(A.width, Math.ceil((r.x + r.w) * dpr));
            const y1 = Math.min(A.height, Math.ceil((r.y + r.h) * dpr));
            for (let y = y0; y < y1; y++) {
              for (let x = x0; x < x1; x++) {
                const i = (y * A.width + x) * 4;
                const d = Math.abs(A.data[i] - B.data[i]) + Math.abs(A.data[i + 1] - B.data[i + 1]) + Math.abs(A.data[i + 2] - B.data[i + 2]);
                if (d < 12) continue;
                count++;
                const la = lum(A.data, i);
                const lb = lum(B.data, i);
                best = Math.max(best, (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05));
              }
            }
          }
          return { what: t.what, size: t.size, ratio: Math.round(best * 100) / 100, pixels: count };
        });
      }, { a: withText.toString('base64'), b: without.toString('base64'), texts, dpr });
    } finally {
      await lab.close();
    }
  } finally {
    await removeStyle(page, still);
  }
}

// Whatever sticks out sideways: the document's own scroll width, and every
// visible element whose box leaves the viewport on the left or the right.
function overflow(page) {
  return page.evaluate(() => {
    const out = [];
    const root = document.documentElement;
    if (root.scrollWidth > root.clientWidth) out.push(`document scrolls sideways: ${root.scrollWidth} > ${root.clientWidth}`);
    for (const e of document.body.querySelectorAll('*')) {
      if (e.closest('[hidden], svg[width="0"]')) continue;
      const r = e.getBoundingClientRect();
      if (!r.width || !r.height) continue;
      if (r.left < -0.5 || r.right > root.clientWidth + 0.5) {
        out.push(`${e.tagName.toLowerCase()}${e.id ? '#' + e.id : ''}.${e.className}: ${Math.round(r.left)}..${Math.round(r.right)}`);
      }
    }
    // A box may fit while its own content is cut (overflow hidden).
    for (const e of document.body.querySelectorAll('button, .titlebar *, .sheet *:not(input)')) {
      if (e.closest('[hidden]') || !e.getClientRects().length) continue;
      if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).textOverflow !== 'ellipsis') {
        out.push(`${e.tagName.toLowerCase()}${e.id ? '#' + e.id : ''}.${e.className} cuts its content: ${e.scrollWidth} > ${e.clientWidth}`);
      }
    }
    return out;
  });
}

module.exports = { axeUnavailable, axe, contrast, overflow };
